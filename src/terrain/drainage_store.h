// The vertices and polylines of one run, in fixed-capacity arrays whose
// records refer to each other directly.
#pragma once

#include <cstdint>

struct PLYEntity;
struct NODEntity;

struct VTXEntity {
    double x;
    double y;
    double z;         // interpolated from the elevation grid
    double normDist;  // raw distance while loading, then divided by the length
    PLYEntity* owner;
    VTXEntity* next;
    VTXEntity* prev;
};

struct PLYEntity {
    int32_t id;  // index in gPolylines
    int32_t network;
    double length;
    VTXEntity* rootVtx;
    VTXEntity* termVtx;
    NODEntity* downNode;  // node at rootVtx
    NODEntity* upNode;    // node at termVtx
};

constexpr int32_t kVertexCapacity = 250000;
constexpr int32_t kVertexLimit = 249998;  // the loader stores at most this many
constexpr int32_t kPolylineCapacity = 50000;

extern VTXEntity* gVertices;
extern PLYEntity* gPolylines;
extern int32_t gVertexCount;
extern int32_t gPolylineCount;

// Obtains zero-filled memory for both stores. Returns false when it cannot.
bool obtainDrainageStores();

// Puts the stores of the run in their initial state: ids, empty references, counts 0.
void prepareStores();

// Gives the memory back; safe to call when nothing is held.
void releaseDrainageStores();
