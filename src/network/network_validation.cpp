/*
 * Checks the network node by node, comparing the root height of each polyline in a node's root
 * list with the terminal height of each one in its terminal list. The lists come from
 * assignPolylineNodes, so every polyline must be assigned first. A pair out of order becomes a
 * numbered row, and its polylines are counted through a flag for each, reset at the start of a
 * run.
 */
#include "network/network_validation.h"

#include <cstring>

#include "network/node_assignment.h"
#include "network/row_writer.h"
#include "terrain/read_ahead.h"

int32_t gMismatchCount = 0;
int32_t gMismatchPolylineCount = 0;

namespace {

// Indexed by polyline id, so ids must stay below kPolylineCapacity.
bool gNamedInMismatch[kPolylineCapacity];
RowWriter gRows;

void countPolyline(const PLYEntity* p) {
    // A polyline named in three rows still adds one to the count.
    if (gNamedInMismatch[p->id]) return;
    gNamedInMismatch[p->id] = true;
    ++gMismatchPolylineCount;
}

void writeMismatch(const PLYEntity* r, const PLYEntity* t) {
    putText(&gRows, "Mismatch ");
    putInt(&gRows, gMismatchCount);
    putText(&gRows, " for downstream ID = ");
    putInt(&gRows, r->id);
    putText(&gRows, " at x = ");
    putFixed(&gRows, r->rootVtx->x);
    putText(&gRows, " y = ");
    putFixed(&gRows, r->rootVtx->y);
    putText(&gRows, " and z = ");
    putFixed(&gRows, r->rootVtx->z);
    putText(&gRows, " and upstream ID = ");
    putInt(&gRows, t->id);
    putText(&gRows, " at x = ");
    putFixed(&gRows, t->termVtx->x);
    putText(&gRows, " y = ");
    putFixed(&gRows, t->termVtx->y);
    putText(&gRows, " and z = ");
    putFixed(&gRows, t->termVtx->z);
    putText(&gRows, " \n");
}

// The polylines met at a node, and their end vertices, lie anywhere in their
// stores: those of the first polyline of each list of a later node are asked for
// while this node is checked, the polylines eight nodes ahead, their vertices four.
constexpr int32_t kPolylinesAhead = 8;
// Finding a vertex means reading its polyline first, hence the shorter distance: at node 10 the
// vertices of node 14 are requested, whose polylines were requested at node 6.
constexpr int32_t kVerticesAhead = 4;

void readPolylinesAhead(const NODEntity& node) {
    // A null ply in the head marks an empty list.
    if (node.rootPlys->ply != nullptr) readAhead(node.rootPlys->ply);
    if (node.termPlys->ply != nullptr) readAhead(node.termPlys->ply);
}

void readVerticesAhead(const NODEntity& node) {
    if (node.rootPlys->ply != nullptr) readAhead(node.rootPlys->ply->rootVtx);
    if (node.termPlys->ply != nullptr) readAhead(node.termPlys->ply->termVtx);
}

}  // namespace

void validateNetwork(FILE* queueEdit) {
    gMismatchCount = 0;
    gMismatchPolylineCount = 0;
    memset(gNamedInMismatch, 0, sizeof gNamedInMismatch);
    startRows(&gRows, queueEdit);
    for (int32_t n = 0; n < gNodeCount; ++n) {
        if (n + kPolylinesAhead < gNodeCount) readPolylinesAhead(gNodes[n + kPolylinesAhead]);
        if (n + kVerticesAhead < gNodeCount) readVerticesAhead(gNodes[n + kVerticesAhead]);
        const NODEntity& node = gNodes[n];
        // Two roots and three terminals make six comparisons; an empty list makes none.
        for (const PLYLink* rl = node.rootPlys; rl != nullptr && rl->ply != nullptr; rl = rl->next) {
            for (const PLYLink* tl = node.termPlys; tl != nullptr && tl->ply != nullptr; tl = tl->next) {
                double zR = rl->ply->rootVtx->z;
                double zT = tl->ply->termVtx->z;
                // Equal heights pass: a root at 101.5 meeting a terminal at 101.5 gives no row,
                // while a root at 101.6 does.
                if (zR <= zT) continue;  // false also when either is NaN
                // Raised before the row is written, so rows are numbered from 1.
                ++gMismatchCount;
                writeMismatch(rl->ply, tl->ply);
                countPolyline(rl->ply);
                countPolyline(tl->ply);
            }
        }
    }
    finishRows(&gRows);
}
