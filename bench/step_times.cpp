// Wall time of each step of a run on the given files, on the same machine in
// the same process: the loaders, the statistics rows and the node stores.
#include <cstdio>

#include "bench_clock.h"
#include "network/endpoint_stats.h"
#include "network/network_validation.h"
#include "network/node_assignment.h"
#include "terrain/drainage_store.h"
#include "terrain/elevation_grid.h"
#include "terrain/sdp_loader.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    FILE* dem = fopen(argv[1], "r");
    FILE* sdps = fopen(argv[2], "r");
    FILE* rows = tmpfile();
    if (dem == nullptr || sdps == nullptr || rows == nullptr || !obtainDrainageStores()) return 1;
    FILE* quiet = freopen("/dev/null", "w", stdout);
    if (quiet == nullptr) return 1;
    double t0 = benchSeconds();
    prepareStores();
    int demStatus = loadDEMGrid(dem);
    double t1 = benchSeconds();
    int sdpStatus = loadSDPVertices(sdps);
    double t2 = benchSeconds();
    analyzeEndpointDifferences(rows);
    fflush(rows);
    double t3 = benchSeconds();
    bool nodes = prepareNodeStores();
    double t4 = benchSeconds();
    int assigned = 0;
    for (int32_t i = 0; nodes && i < gPolylineCount && assignPolylineNodes(i) == 0; ++i) ++assigned;
    double t5 = benchSeconds();
    validateNetwork(rows);
    fflush(rows);
    double t6 = benchSeconds();
    fprintf(stderr, "dem %.6f sdp %.6f stats %.6f nodeprep %.6f assign %.6f validate %.6f status %d %d %d\n",
            t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4, t6 - t5, demStatus, sdpStatus, assigned);
    releaseNodeStores();
    releaseDrainageStores();
    return 0;
}
