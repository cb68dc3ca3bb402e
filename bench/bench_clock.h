// Wall time of a monotonic clock, in seconds, for the benchmark programs.
#pragma once

#include <time.h>

inline double benchSeconds() {
    timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
