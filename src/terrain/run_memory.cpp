#include "terrain/run_memory.h"

#include <sys/mman.h>

void* obtainRunMemory(size_t bytes) {
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    adviseHugePages(block, bytes);
    return block;
}

void releaseRunMemory(void* block, size_t bytes) {
    if (block != nullptr) munmap(block, bytes);
}

void adviseHugePages(void* region, size_t bytes) {
#ifdef MADV_HUGEPAGE
    madvise(region, bytes, MADV_HUGEPAGE);
#else
    (void)region;
    (void)bytes;
#endif
}
