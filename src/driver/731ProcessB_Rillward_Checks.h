// One run from start to end: files, steps, console summary, status.
#pragma once

#include <cstdint>

// Status of a run: 0 when it went through all its steps, 1 otherwise.
int32_t runMain();
