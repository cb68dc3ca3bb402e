/*
 * Carries one run from obtaining the stores to its final status. runMain opens the files, hands
 * them to runSteps, then closes them and releases the stores whatever the outcome. The steps pass
 * their results on through global stores, so their order matters: the endpoint statistics give
 * node assignment its differences and threshold, and validation walks the node lists that
 * assignment fills. A step that fails ends the run with status 1.
 */
#include "driver/731ProcessB_Rillward_Checks.h"

#include <cstdio>

#include "driver/run_clock.h"
#include "driver/run_files.h"
#include "network/endpoint_stats.h"
#include "network/network_validation.h"
#include "network/node_assignment.h"
#include "terrain/drainage_store.h"
#include "terrain/elevation_grid.h"
#include "terrain/load_status.h"
#include "terrain/sdp_loader.h"

namespace {

const char kNoMemoryMessage[] = "\n Could not obtain memory for the run's stores. \n";
const char kOrderedPlyHeader[] =
    "ID \t Network \t Length \t RootVtxIndex \t Term Vtx Index \t Down Node \t Up Node \t Owner SHL \n";
const char kOrderedVtxHeader[] = "Network \t Vtx Index \t X \t Y \t Z \t Norm Dist \n";

// A load that did not go through has printed its message, except for memory.
bool loadWentThrough(int loadStatus) {
    if (loadStatus == kLoadDone) return true;
    if (loadStatus == kLoadNoMemory) fputs(kNoMemoryMessage, stdout);
    return false;
}

// The steps between opening and closing the files. Returns the run's status.
int32_t runSteps(RunFiles* files, const RunClock& start) {
    prepareStores();
    if (!loadWentThrough(loadDEMGrid(files->streams[kDEM]))) return 1;
    if (!loadWentThrough(loadSDPVertices(files->streams[kRawSDPs]))) return 1;
    printf("\n %d Vertices read and processed for %d polylines. \n", gVertexCount, gPolylineCount);

    // These rows go to the same stream as the mismatch rows of validateNetwork, which therefore
    // follow them.
    analyzeEndpointDifferences(files->streams[kQueueEditFile]);
    printf(" \n Endpoint elevation differences successfully analyzed and a Threshold value of %lf was developed. \n",
           gThresholdDiff);

    // Has to come after the vertices are loaded, because it supplies memory pages according to
    // gPolylineCount.
    if (!prepareNodeStores()) {
        fputs(kNoMemoryMessage, stdout);
        return 1;
    }
    fputs(kOrderedPlyHeader, files->streams[kOrderedPlyFile]);
    fputs(kOrderedVtxHeader, files->streams[kOrderedVtxFile]);
    for (int32_t i = 0; i < gPolylineCount; ++i) {
        // Index order decides the node numbers. A failing call has already printed its reason.
        if (assignPolylineNodes(i) != 0) return 1;
    }

    validateNetwork(files->streams[kQueueEditFile]);

    fputs("\n Congratulations! Overall monotonicity of the network has been validated by a cumulative piecewise procedure. \n",
          stdout);
    printf(" \n %d treated SDP polylines created. \n", gPolylineCount);
    printf(" \n %d treated polylines with monotonicity errors. \n", gMismatchPolylineCount);
    fputs(" \n Program 731ProcessB_Rillward_Checks successfully completed. \n", stdout);

    // The time includes obtaining the stores and opening the files, but not closing them.
    RunClock end = readRunClock();
    printf("\n Executed in %lf seconds wall time and %lf CPU seconds", end.wallSeconds - start.wallSeconds,
           end.cpuSeconds - start.cpuSeconds);
    return 0;
}

}  // namespace

int32_t runMain() {
    RunClock start = readRunClock();
    // Stays 1 when the stores or the files cannot be had.
    int32_t status = 1;
    if (!obtainDrainageStores()) {
        fputs(kNoMemoryMessage, stdout);
    } else {
        RunFiles files;
        if (openRunFiles(&files)) {
            status = runSteps(&files, start);
            // Closing writes out what is still buffered, so a write failure may show only here,
            // after all steps have succeeded.
            RunFileField failed = closeRunFiles(&files);
            // Output lost on a full disk must not pass for a finished run.
            if (status == 0 && failed != kRunFileCount) {
                fputs(writeFailureMessage(failed), stdout);
                status = 1;
            }
        }
    }
    releaseNodeStores();
    releaseDrainageStores();
    fflush(stdout);
    return status;
}
