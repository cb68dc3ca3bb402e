// At every node, each polyline rooted there against each polyline ending there:
// a root lying higher than the terminal it meets is a mismatch row.
#pragma once

#include <cstdint>
#include <cstdio>

extern int32_t gMismatchCount;          // rows written in the run, also their numbers
extern int32_t gMismatchPolylineCount;  // distinct polylines named in those rows

// Appends the mismatch rows to the queued-edit file.
void validateNetwork(FILE* queueEdit);
