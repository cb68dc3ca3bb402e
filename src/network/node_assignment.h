// Orientation of every polyline (root at its low end), the flat list, and the
// network nodes at the polylines' endpoints, found through a grid of 1 m cells.
#pragma once

#include <cstdint>

#include "terrain/drainage_store.h"

struct CellEntry {
    VTXEntity* vertex;  // endpoint placed in the cell
};

struct NodeCell {
    CellEntry* entry;  // null while empty
    NodeCell* next;    // takes the next endpoint of the same cell
};

struct PLYLink {
    PLYEntity* ply;  // null in an empty link
    PLYLink* next;
};

struct NODEntity {
    int32_t id;
    PLYLink* rootPlys;  // polylines whose root vertex lies here
    PLYLink* termPlys;  // polylines whose terminal vertex lies here
};

constexpr int32_t kNodeCapacity = 100000;
constexpr int32_t kFlatCapacity = 20000;

extern NodeCell** gNodeGrid;  // 1001 x 1001 slots, row-major; null until the cell takes an endpoint
extern NODEntity* gNodes;     // the first gNodeCount are in use, in the order they were made
extern int32_t gNodeCount;
extern PLYEntity* gFlatPolylines[kFlatCapacity];
extern int32_t gFlatPolylineCount;

// Builds the node grid and node table of the run. Returns false when the
// memory cannot be had.
bool prepareNodeStores();

// Orients polyline index and gives its two endpoints their nodes, by the
// threshold and endpoint differences that analyzeEndpointDifferences set for
// the loaded polylines. Returns 0, or 1 after printing why the run stops.
int32_t assignPolylineNodes(int32_t index);

// Gives back every record of the node stores; safe when nothing is held.
void releaseNodeStores();
