// The raw SDP vertices file: one vertex a line, polylines one after another,
// a distance of exactly 0 starting each polyline.
#pragma once

#include <cstdint>
#include <cstdio>

#include "terrain/line_reader.h"

// Results of reading one vertex line.
enum VertexRead {
    kVertexContinues = 0,  // stored; continues the open polyline
    kVertexStarts = 1,     // stored; distance 0 starts a new polyline
    kVertexBadLine = 2,    // fewer than eight tokens
    kVertexEndOfFile = 3,
    kVertexOutsideTile = 5,  // refused; the run stops
};

// Reads the next line into gVertices[gVertexCount] and sets network to token 5.
// The vertex's elevation is interpolated a few vertices later, and at the latest
// when loadSDPVertices returns.
int readSDPVertex(LineReader* reader, int32_t* network);

// Loads the whole file into the drainage store. Returns a LoadStatus.
int loadSDPVertices(FILE* sdps);
