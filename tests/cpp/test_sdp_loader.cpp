// Grouping into polylines, chains and normalised distances of a small vertex file.
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "check.h"
#include "terrain/drainage_store.h"
#include "terrain/elevation_grid.h"
#include "terrain/load_status.h"
#include "terrain/sdp_loader.h"

void testSDPLoader() {
    // Distances 0 5 10 | 0 | 0 4, networks 7 7 7 8 9 9; the header looks like a vertex line.
    const char* text =
        "308001 4408001 0 0 5 0 0 0\n"
        "308010.5 4408990.5 z 0 7 0 0 x\n"
        "308011.5\t4408990.5 z 1 7 0 5 x extra tokens\n"
        "308012.5  4408990.5 z 2 7 0 10 x\r\n"
        "308020.5 4408980.5 z 3 8 0 -0 x\n"
        "308030.5 4408970.5 z 4 9 0 none x\n"
        "308031.5 4408970.5 z 5 9 0 4.0 x\n";
    CHECK(loadVertexText(text) == kLoadDone);
    VTXEntity* v = gVertices;
    PLYEntity* p = gPolylines;
    // Six vertices, not seven: the first line is skipped as the header although it would parse.
    // Three polylines start, at distances "0", "-0" and "none"; the last two also convert to a
    // value equal to 0.
    CHECK(gVertexCount == 6 && gPolylineCount == 3);
    CHECK(p[0].network == 7 && p[1].network == 8 && p[2].network == 9);
    CHECK(p[0].rootVtx == &v[0] && p[0].termVtx == &v[2] && p[0].length == 10);
    CHECK(p[1].rootVtx == &v[3] && p[1].termVtx == &v[3] && p[1].length == 0);
    CHECK(p[2].rootVtx == &v[4] && p[2].termVtx == &v[5] && p[2].length == 4);
    CHECK(v[0].normDist == 0 && v[1].normDist == 0.5 && v[2].normDist == 1);
    // A polyline of one vertex has length 0, so normalising its distance divides zero by zero and
    // leaves NaN.
    CHECK(std::isnan(v[3].normDist));
    CHECK(v[4].normDist == 0 && v[5].normDist == 1);
    CHECK(v[0].next == &v[1] && v[1].next == &v[2] && v[4].next == &v[5]);
    // While loading, each vertex is linked to the next array slot; closing a polyline cuts that
    // link at its last vertex.
    CHECK(v[2].next == nullptr && v[3].next == nullptr && v[5].next == nullptr);
    CHECK(v[0].prev == nullptr && v[3].prev == nullptr && v[4].prev == nullptr);
    CHECK(v[1].prev == &v[0] && v[2].prev == &v[1] && v[5].prev == &v[4]);
    for (int k = 0; k < 6; ++k) CHECK(v[k].owner == &p[k < 3 ? 0 : (k == 3 ? 1 : 2)]);
    // Slots beyond the loaded polylines already carry their index as id and have no root.
    CHECK(p[3].id == 3 && p[49999].id == 49999 && p[3].rootVtx == nullptr);
    releaseDrainageStores();
}

// Every stored vertex, the last included, carries the interpolated elevation of its position.
void testVertexElevations() {
    // The grid is filled before the load, which reads it to form elevations. The slopes differ by
    // row and column and the remainder term is not linear, so a wrong or swapped cell shows up in
    // the result.
    for (int r = 0; r < kGridCells; ++r) {
        for (int c = 0; c < kGridCells; ++c) gDEM[r][c] = 100.0 + r * 0.37 - c * 0.011 + ((r * c) % 7) * 0.5;
    }
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> east(308000.0, 309000.0), north(4408000.0, 4409000.0);
    std::string text = "header\n";
    char line[160];
    for (int k = 0; k < 3000; ++k) {
        snprintf(line, sizeof line, "%.17g %.17g 0 0 1 0 %d 0\n", east(rng), north(rng), k % 5);
        text += line;
    }
    // The tile's south-east corner counts as inside. As the last line, it has no later vertex to
    // push it out of the pending queue, so its elevation comes from the settling at the end of the
    // load.
    text += "309000 4408000 0 0 1 0 1 0\n";
    CHECK(loadVertexText(text.c_str()) == kLoadDone);
    CHECK(gVertexCount == 3001);
    for (int32_t k = 0; k < gVertexCount; ++k) {
        const VTXEntity& v = gVertices[k];
        double z = interpolatedElevation(v.x, v.y);
        // Both values come from the same function at the same stored position, so they must agree
        // bit for bit, with no tolerance.
        CHECK_MSG(memcmp(&z, &v.z, sizeof z) == 0, "vertex %d z %.17g, expected %.17g", k, v.z, z);
    }
    releaseDrainageStores();
    memset(gDEM, 0, sizeof gDEM);
}
