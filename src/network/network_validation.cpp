#include "network/network_validation.h"

#include <cstring>

#include "network/node_assignment.h"
#include "network/row_writer.h"

int32_t gMismatchCount = 0;
int32_t gMismatchPolylineCount = 0;

namespace {

bool gNamedInMismatch[kPolylineCapacity];
RowWriter gRows;

void countPolyline(const PLYEntity* p) {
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

}  // namespace

void validateNetwork(FILE* queueEdit) {
    gMismatchCount = 0;
    gMismatchPolylineCount = 0;
    memset(gNamedInMismatch, 0, sizeof gNamedInMismatch);
    startRows(&gRows, queueEdit);
    for (int32_t n = 0; n < gNodeCount; ++n) {
        const NODEntity& node = gNodes[n];
        for (const PLYLink* rl = node.rootPlys; rl != nullptr && rl->ply != nullptr; rl = rl->next) {
            for (const PLYLink* tl = node.termPlys; tl != nullptr && tl->ply != nullptr; tl = tl->next) {
                double zR = rl->ply->rootVtx->z;
                double zT = tl->ply->termVtx->z;
                if (zR <= zT) continue;  // false also when either is NaN
                ++gMismatchCount;
                writeMismatch(rl->ply, tl->ply);
                countPolyline(rl->ply);
                countPolyline(tl->ply);
            }
        }
    }
    finishRows(&gRows);
}
