#include "terrain/drainage_store.h"

#include "terrain/run_memory.h"

VTXEntity* gVertices = nullptr;
PLYEntity* gPolylines = nullptr;
int32_t gVertexCount = 0;
int32_t gPolylineCount = 0;

bool obtainDrainageStores() {
    releaseDrainageStores();
    gVertices = static_cast<VTXEntity*>(obtainRunMemory(sizeof(VTXEntity) * kVertexCapacity));
    gPolylines = static_cast<PLYEntity*>(obtainRunMemory(sizeof(PLYEntity) * kPolylineCapacity));
    if (gVertices == nullptr || gPolylines == nullptr) {
        releaseDrainageStores();
        return false;
    }
    // The loader fills them front to back, most runs nearly to capacity.
    fillRunMemory(gVertices, sizeof(VTXEntity) * kVertexCapacity);
    fillRunMemory(gPolylines, sizeof(PLYEntity) * kPolylineCapacity);
    return true;
}

// The memory comes zero-filled from obtainDrainageStores, once per run, so
// only the ids remain to be set.
void prepareStores() {
    for (int32_t k = 0; k < kPolylineCapacity; ++k) gPolylines[k].id = k;
    gVertexCount = 0;
    gPolylineCount = 0;
}

void releaseDrainageStores() {
    releaseRunMemory(gVertices, sizeof(VTXEntity) * kVertexCapacity);
    releaseRunMemory(gPolylines, sizeof(PLYEntity) * kPolylineCapacity);
    gVertices = nullptr;
    gPolylines = nullptr;
}
