/*
 * Reads two system clocks as seconds in a double; only differences between two wall readings have
 * a meaning.
 */
#include "driver/run_clock.h"

#include <time.h>

namespace {

double seconds(clockid_t id) {
    timespec t = {};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

RunClock readRunClock() {
    RunClock c;
    c.wallSeconds = seconds(CLOCK_MONOTONIC);
    c.cpuSeconds = seconds(CLOCK_PROCESS_CPUTIME_ID);
    return c;
}
