#include "terrain/drainage_store.h"

#include "terrain/run_memory.h"

VTXEntity* gVertices = nullptr;
PLYEntity* gPolylines = nullptr;
int32_t gVertexCount = 0;
int32_t gPolylineCount = 0;

namespace {

// Both stores in one block, vertices first (a multiple of 64 bytes): the block
// is mapped in whole huge pages, and one block leaves one partly used page.
constexpr size_t kVertexBytes = sizeof(VTXEntity) * kVertexCapacity;
constexpr size_t kPolylineBytes = sizeof(PLYEntity) * kPolylineCapacity;
static_assert(kVertexBytes % 64 == 0, "the polyline store starts on a cache line");

}  // namespace

bool obtainDrainageStores() {
    releaseDrainageStores();
    char* block = static_cast<char*>(obtainRunMemory(kVertexBytes + kPolylineBytes));
    if (block == nullptr) return false;
    gVertices = reinterpret_cast<VTXEntity*>(block);
    gPolylines = reinterpret_cast<PLYEntity*>(block + kVertexBytes);
    // The loader fills them front to back, most runs nearly to capacity.
    fillRunMemory(block, kVertexBytes + kPolylineBytes);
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
    releaseRunMemory(gVertices, kVertexBytes + kPolylineBytes);
    gVertices = nullptr;
    gPolylines = nullptr;
}
