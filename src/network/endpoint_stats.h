// Elevation differences between the end cells of every polyline, their
// statistics, and the run's threshold.
#pragma once

#include <cstdio>

#include "terrain/drainage_store.h"

// Sample standard deviation of the endpoint differences of the run.
extern double gThresholdDiff;

// Terminal cell's elevation minus the root cell's, for each polyline as it was
// loaded; set with gThresholdDiff. Orientation reads them: no endpoint has
// moved when a polyline is oriented.
extern double gEndpointDifferences[kPolylineCapacity];

// Sets gThresholdDiff and gEndpointDifferences, writes one row per polyline to
// the queued-edit file and prints the statistics line.
void analyzeEndpointDifferences(FILE* queueEdit);
