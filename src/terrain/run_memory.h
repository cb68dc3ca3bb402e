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

// Has the system supply the pages of a region that a run is about to fill, all
// at once and zero-filled, instead of one fault per page as they are first
// written (the first read of a page would also map a shared zero page that the
// first write then has to replace). Only a hint: the contents do not change.
void fillRunMemory(void* region, size_t bytes);
