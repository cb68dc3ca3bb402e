// Orientation, the flat list and nodes, on polylines loaded from small files.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "network/endpoint_stats.h"
#include "network/node_assignment.h"
#include "terrain/drainage_store.h"
#include "terrain/elevation_grid.h"
#include "terrain/load_status.h"
#include "terrain/sdp_loader.h"

namespace {

struct Point {
    double x, y;
};

// Offsets in metres from the tile's north-west corner, east and south.
Point at(double east, double south) { return {308000.0 + east, 4409000.0 - south}; }

// Loads polylines into fresh stores and takes their endpoint differences from
// gDEM as the run does; distances count 1 per vertex.
void load(const std::vector<std::vector<Point>>& polylines) {
    std::string text = "header\n";
    char line[200];
    for (const auto& points : polylines) {
        for (size_t k = 0; k < points.size(); ++k) {
            // The loader takes the fifth field as network and the seventh as distance, so k = 0
            // starts a new polyline. Seventeen digits bring a double back exactly, which keeps an
            // endpoint shared by two polylines at identical coordinates after the trip through
            // text.
            snprintf(line, sizeof line, "%.17g %.17g 0 0 1 0 %zu 0\n", points[k].x, points[k].y, k);
            text += line;
        }
    }
    CHECK(loadVertexText(text.c_str()) == kLoadDone);
    FILE* rows = textFile("");
    silenceStdout(true);
    analyzeEndpointDifferences(rows);
    silenceStdout(false);
    fclose(rows);
    // The node stores are prepared once the polylines and their endpoint differences exist. Cells
    // that matter to a test must be set before load is called, since the differences are taken in
    // here.
    CHECK(prepareNodeStores());
}

// Treats every polyline; returns the first failing status.
int32_t assignAll() {
    for (int32_t i = 0; i < gPolylineCount; ++i) {
        if (assignPolylineNodes(i) != 0) return 1;
    }
    return 0;
}

std::vector<int32_t> listIds(const PLYLink* head) {
    std::vector<int32_t> ids;
    // A link without a polyline ends the walk just as a null link does, so a head that holds
    // nothing yet reads as an empty list.
    for (const PLYLink* l = head; l != nullptr && l->ply != nullptr; l = l->next) ids.push_back(l->ply->id);
    return ids;
}

void setCell(Point p, double z) {
    int32_t r, c;
    cellOfPoint(p.x, p.y, &r, &c);
    gDEM[r][c] = z;
}

void testTwoPolylineNode() {
    Point a = at(10.5, 10.5), b = at(20.5, 10.5), c = at(30.5, 40.5);
    load({{a, at(15.5, 10.5), b}, {c, at(20.5, 30.5), a}});
    // No comparison with NaN is true, so with this threshold no polyline is reversed or counted
    // flat, and roots and terminals stay as loaded.
    gThresholdDiff = NAN;
    CHECK(assignAll() == 0);
    // Polyline 0 runs from a to b and polyline 1 from c to a. Nodes are numbered as they are first
    // met, root before terminal: a is 0, b is 1, c is 2. The second visit to a joins node 0
    // instead of making a fourth.
    CHECK(gNodeCount == 3);
    CHECK(listIds(gNodes[0].rootPlys) == std::vector<int32_t>{0});
    CHECK(listIds(gNodes[0].termPlys) == std::vector<int32_t>{1});
    // downNode belongs to the root end and upNode to the terminal end, so the two polylines meet
    // at a through different members.
    CHECK(gPolylines[0].downNode == gPolylines[1].upNode);
    CHECK(gPolylines[1].downNode == &gNodes[2]);
    CHECK(listIds(gNodes[1].termPlys) == std::vector<int32_t>{0});
    CHECK(listIds(gNodes[1].rootPlys).empty());
}

void testSharedRootAndClosedPolyline() {
    Point a = at(100.25, 100.25);
    load({{a, at(101.5, 90.5)}, {a, at(110.5, 90.5)}, {a, at(120.5, 90.5)}, {at(300.5, 300.5), at(301.5, 301.5), at(300.5, 300.5)}});
    gThresholdDiff = NAN;
    CHECK(assignAll() == 0);
    CHECK(listIds(gNodes[0].rootPlys) == (std::vector<int32_t>{0, 1, 2}));
    const PLYEntity& closed = gPolylines[3];
    CHECK(closed.downNode == closed.upNode);
    CHECK(listIds(closed.downNode->rootPlys) == std::vector<int32_t>{3});
    CHECK(listIds(closed.downNode->termPlys) == std::vector<int32_t>{3});
    // One node for the shared root, three for the separate terminals and one for the closed
    // polyline, whose two ends coincide: five.
    CHECK(gNodeCount == 5);
}

void testReversal() {
    memset(gDEM, 0, sizeof gDEM);
    Point p0 = at(50.5, 50.5), p1 = at(60.5, 50.5), p2 = at(70.5, 50.5), p3 = at(90.5, 50.5);
    setCell(p0, 10.0);
    setCell(p3, 5.0);
    load({{p0, p1, p2, p3}});
    // The terminal cell lies 5 - 10 = -5 against the root cell, well below minus 5% of this
    // threshold, -0.05, so the polyline must be turned round.
    gThresholdDiff = 1.0;
    VTXEntity* v = gVertices;
    CHECK(assignAll() == 0);
    const PLYEntity& p = gPolylines[0];
    // Reversal swaps the ends and relinks the chain; the vertices keep their places in the array,
    // so v[0] is still the point p0.
    CHECK(p.rootVtx == &v[3] && p.termVtx == &v[0]);
    CHECK(v[3].prev == nullptr && v[3].next == &v[2]);
    CHECK(v[2].prev == &v[3] && v[2].next == &v[1]);
    CHECK(v[1].prev == &v[2] && v[1].next == &v[0]);
    CHECK(v[0].prev == &v[1] && v[0].next == nullptr);
    // The loaded distances 0, 1, 2, 3 became 0, 1/3, 2/3, 1 and each is then subtracted from 1.
    // The expected values are formed by the same operations, so exact equality can be asked for.
    const double expected[4] = {1.0, 1.0 - 1.0 / 3, 1.0 - 2.0 / 3, 0.0};
    for (int k = 0; k < 4; ++k) CHECK_MSG(v[k].normDist == expected[k], "normDist %d = %.17g", k, v[k].normDist);
    CHECK(gFlatPolylineCount == 0);
    CHECK(listIds(gNodes[0].rootPlys) == std::vector<int32_t>{0});  // new root placed first, at p3
    int32_t r, c;
    cellOfPoint(p3.x, p3.y, &r, &c);
    // The node grid is one flat array, row times stride plus column. The entry in p3's cell must
    // name the vertex that is the root after the reversal.
    CHECK(gNodeGrid[r * kGridStride + c]->entry->vertex == &v[3]);
    memset(gDEM, 0, sizeof gDEM);
}

// d is the terminal cell's elevation minus the root cell's; e is 5% of the threshold.
void testOrientationTable() {
    // With threshold 20 the margin is 1: -1 and 1 are still flat, -1.5 reverses, 1.5 is kept. With
    // threshold 0 only a difference of exactly 0 is flat, and -0.25 already reverses. A NaN
    // threshold does neither, even for -3.
    struct Case {
        double d, threshold;
        bool reversed, flat;
    } cases[] = {
        {-1.0, 20.0, false, true}, {1.0, 20.0, false, true},  {-1.5, 20.0, true, false},
        {1.5, 20.0, false, false}, {-3.0, NAN, false, false}, {0.0, NAN, false, false},
        {0.0, 0.0, false, true},   {-0.25, 0.0, true, false}, {0.25, 0.0, false, false},
    };
    for (const Case& k : cases) {
        memset(gDEM, 0, sizeof gDEM);
        Point root = at(200.5, 200.5), term = at(210.5, 200.5);
        setCell(root, 100.0);
        setCell(term, 100.0 + k.d);
        load({{root, term}});
        gThresholdDiff = k.threshold;
        CHECK(assignAll() == 0);
        // The root was loaded as vertex 0, so finding vertex 1 there shows a reversal. The flat
        // count is compared with 1 in each round, which relies on load starting it afresh.
        bool reversed = gPolylines[0].rootVtx == &gVertices[1];
        CHECK_MSG(reversed == k.reversed && (gFlatPolylineCount == 1) == k.flat, "d %g threshold %g", k.d,
                  k.threshold);
    }
    memset(gDEM, 0, sizeof gDEM);
}

void testNoMatch() {
    // A second position in a cell that holds another polyline's endpoint.
    load({{at(10.25, 10.25), at(20.5, 20.5)}, {at(10.75, 10.75), at(30.5, 30.5)}});
    gThresholdDiff = NAN;
    silenceStdout(true);
    // Offsets 10.25 and 10.75 fall in the same one-metre cell, row 10 and column 10, but are
    // different positions. Sharing a cell is not enough to share a node, so the second polyline
    // fails.
    CHECK(assignAll() == 1);
    silenceStdout(false);
    // Its own terminal in the cell of its own root, at another position.
    load({{at(40.25, 40.25), at(40.5, 40.5), at(40.75, 40.75)}});
    gThresholdDiff = NAN;
    silenceStdout(true);
    CHECK(assignPolylineNodes(0) == 1);
    silenceStdout(false);
    // The root is placed before the terminal is tried, so a failure at the terminal leaves
    // downNode set and upNode null.
    CHECK(gPolylines[0].downNode == &gNodes[0] && gPolylines[0].upNode == nullptr);
}

}  // namespace

void testNodeAssignment() {
    memset(gDEM, 0, sizeof gDEM);
    testTwoPolylineNode();
    testSharedRootAndClosedPolyline();
    testReversal();
    testOrientationTable();
    testNoMatch();
    // Node lists point at polylines, so the node stores are released before the stores that hold
    // those.
    releaseNodeStores();
    releaseDrainageStores();
}
