#include "terrain/run_memory.h"

#include <sys/mman.h>

#include <cstdint>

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

void fillRunMemory(void* region, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    // Page-aligned start, as madvise needs; a failure leaves the pages to faults.
    uintptr_t start = reinterpret_cast<uintptr_t>(region) & ~uintptr_t{4095};
    size_t length = bytes + (reinterpret_cast<uintptr_t>(region) - start);
    if (length > 0) madvise(reinterpret_cast<void*>(start), length, MADV_POPULATE_WRITE);
#else
    (void)region;
    (void)bytes;
#endif
}
