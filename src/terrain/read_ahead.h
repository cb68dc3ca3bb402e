// A hint to start reading a cache line that a later step will need.
#pragma once

// The empty volatile statement keeps the compiler from judging a function that
// only starts reads to have no effect and dropping its calls altogether.
inline void readAhead(const void* line) {
    __builtin_prefetch(line);
    asm volatile("");
}
