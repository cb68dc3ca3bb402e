#include "terrain/run_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr uintptr_t kHugePage = uintptr_t{1} << 21;

// Whole huge pages: a store that ends inside one would have its last pages small.
size_t hugeRounded(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

// The block starts on a huge-page boundary: huge pages cover only aligned 2 MB
// ranges, so an unaligned store would have its first and last megabytes in
// small pages, each its own fault.
void* obtainRunMemory(size_t bytes) {
    size_t length = hugeRounded(bytes);
    size_t spare = length + kHugePage;
    void* mapped = mmap(nullptr, spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    uintptr_t end = start + spare;
    if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    void* block = reinterpret_cast<void*>(aligned);
    adviseHugePages(block, length);
    return block;
}

void releaseRunMemory(void* block, size_t bytes) {
    if (block != nullptr) munmap(block, hugeRounded(bytes));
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
