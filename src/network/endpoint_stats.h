// Elevation differences between the end cells of every polyline, their
// statistics, and the run's threshold.
#pragma once

#include <cstdio>

// Sample standard deviation of the endpoint differences of the run.
extern double gThresholdDiff;

// Sets gThresholdDiff, writes one row per polyline to the queued-edit file and
// prints the statistics line.
void analyzeEndpointDifferences(FILE* queueEdit);
