// Zero-filled memory for the large per-run stores, asked for in huge pages where
// the system offers them: lookups land anywhere in tens of megabytes, and small
// pages would make nearly each of them a TLB miss.
#pragma once

#include <cstddef>

// Null when the memory cannot be had.
void* obtainRunMemory(size_t bytes);
void releaseRunMemory(void* block, size_t bytes);

// Asks for huge pages over an existing page-aligned region (the elevation grid).
void adviseHugePages(void* region, size_t bytes);
