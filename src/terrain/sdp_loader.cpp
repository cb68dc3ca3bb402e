#include "terrain/sdp_loader.h"

#include "terrain/drainage_store.h"
#include "terrain/elevation_grid.h"
#include "terrain/load_status.h"
#include "terrain/number_conversion.h"
#include "terrain/read_ahead.h"

namespace {

// The vertices whose elevations are still to be interpolated, oldest first.
// Vertices arrive in no spatial order, so the grid cells of each are fetched
// while the next lines are read, and its elevation is formed a few lines later
// (or at the end of the load), before anything reads it.
constexpr int kPendingZ = 4;
VTXEntity* gPendingZ[kPendingZ];
int gPendingZCount = 0;

void settleZ(VTXEntity* v) { v->z = interpolatedElevation(v->x, v->y); }

void settlePendingZ() {
    for (int k = 0; k < gPendingZCount; ++k) settleZ(gPendingZ[k]);
    gPendingZCount = 0;
}

// V's cells have just been asked for; the oldest pending vertex is settled when
// V takes its place.
void deferZ(VTXEntity* v) {
    if (gPendingZCount == kPendingZ) {
        settleZ(gPendingZ[0]);
        for (int k = 1; k < kPendingZ; ++k) gPendingZ[k - 1] = gPendingZ[k];
        gPendingZ[kPendingZ - 1] = v;
    } else {
        gPendingZ[gPendingZCount++] = v;
    }
}

void prefetchInterpolationCells(double x, double y) {
    int32_t j = static_cast<int32_t>(x - kCentreWest);
    int32_t i = static_cast<int32_t>(kCentreNorth - y);
    readAhead(&gDEM[i][j]);
    readAhead(&gDEM[i + 1][j]);
}

// Q gets L as its last vertex; distances become fractions of Q's length.
void finishPolyline(PLYEntity* q, VTXEntity* last) {
    last->next = nullptr;
    q->termVtx = last;
    q->length = last->normDist;
    for (VTXEntity* v = q->rootVtx; v != nullptr; v = v->next) v->normDist /= q->length;
}

}  // namespace

int readSDPVertex(LineReader* reader, int32_t* network) {
    const char* tokens[8];
    int found;
    if (nextLineTokens(reader, tokens, 8, &found) == nullptr) {
        if (reader->outOfMemory) return kVertexEndOfFile;
        printf(" Reached EOF on attempted read for Vertex %d", gVertexCount);
        return kVertexEndOfFile;
    }
    if (found < 8) {
        printf(" Failed to successfully sscanf 8 fields for Vertex %d", gVertexCount);
        return kVertexBadLine;
    }
    double x = convertDecimal(tokens[0]);
    double y = convertDecimal(tokens[1]);
    // The grid has no data outside the tile.
    if (!insideTile(x, y)) {
        printf("\n Vertex %d at x = %lf y = %lf lies outside the DEM tile. \n STOP \n", gVertexCount, x, y);
        return kVertexOutsideTile;
    }
    VTXEntity* v = &gVertices[gVertexCount];
    v->x = x;
    v->y = y;
    prefetchInterpolationCells(x, y);
    deferZ(v);
    *network = convertInteger(tokens[4]);
    double d = convertDecimal(tokens[6]);
    v->normDist = d;
    return d == 0 ? kVertexStarts : kVertexContinues;
}

int loadSDPVertices(FILE* sdps) {
    LineReader reader;
    if (!openLineReader(&reader, sdps)) return kLoadNoMemory;
    int status = kLoadDone;
    PLYEntity* open = nullptr;
    gPendingZCount = 0;
    nextLine(&reader);  // the header, unread
    int32_t network = 0;
    int code;
    while ((code = readSDPVertex(&reader, &network)) == kVertexContinues || code == kVertexStarts) {
        int32_t i = gVertexCount;
        VTXEntity* v = &gVertices[i];
        if (i >= kVertexLimit) {
            printf("\n Out of allocated memory limits for vertices. \n");
            status = kLoadVertexLimit;
            break;
        }
        if (code == kVertexStarts) {
            if (gPolylineCount >= kPolylineCapacity) {
                printf("\n Out of allocated memory limits for polylines. \n");
                status = kLoadPolylineLimit;
                break;
            }
            PLYEntity* p = &gPolylines[gPolylineCount];
            p->rootVtx = v;
            v->prev = nullptr;
            v->next = &gVertices[i + 1];
            v->owner = p;
            p->network = network;
            if (open != nullptr) finishPolyline(open, &gVertices[i - 1]);
            gPolylineCount += 1;
            open = p;
        } else {
            v->prev = i == 0 ? nullptr : &gVertices[i - 1];
            v->next = &gVertices[i + 1];
            v->owner = open;
        }
        gVertexCount += 1;
    }
    settlePendingZ();
    if (reader.outOfMemory) {
        status = kLoadNoMemory;
    } else if (code == kVertexOutsideTile) {
        status = kLoadOutsideTile;
    } else if (status == kLoadDone) {
        if (open != nullptr) finishPolyline(open, &gVertices[gVertexCount - 1]);
        printf("\n Loaded %d SDP vertices and %d Polylines \n", gVertexCount, gPolylineCount);
    }
    closeLineReader(&reader);
    return status;
}
