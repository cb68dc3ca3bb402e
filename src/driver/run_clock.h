// The run's two clocks: wall time from a monotonic clock, CPU time of the process.
#pragma once

struct RunClock {
    double wallSeconds;
    double cpuSeconds;
};

RunClock readRunClock();
