#include "network/endpoint_stats.h"

#include <cmath>

#include "network/row_writer.h"
#include "terrain/drainage_store.h"
#include "terrain/elevation_grid.h"
#include "terrain/read_ahead.h"

double gThresholdDiff = 0.0;
double gEndpointDifferences[kPolylineCapacity];

namespace {

RowWriter gRows;

// Endpoints lie anywhere on the tile: the grid cells of a later polyline are asked
// for while this one is measured.
constexpr int32_t kReadAhead = 8;

void readCellsAhead(const PLYEntity& p) {
    int32_t r, c;
    cellOfPoint(p.rootVtx->x, p.rootVtx->y, &r, &c);
    readAhead(&gDEM[r][c]);
    cellOfPoint(p.termVtx->x, p.termVtx->y, &r, &c);
    readAhead(&gDEM[r][c]);
}

}  // namespace

// Sums run in index order with one accumulator each, and the deviations are
// taken from the finished mean, so the figures do not depend on the method.
void analyzeEndpointDifferences(FILE* queueEdit) {
    const int32_t n = gPolylineCount;
    double sum = 0.0;
    double minimum = 99999.0;
    double maximum = -99999.0;
    for (int32_t i = 0; i < n; ++i) {
        if (i + kReadAhead < n) readCellsAhead(gPolylines[i + kReadAhead]);
        const PLYEntity& p = gPolylines[i];
        double er = cellElevation(p.rootVtx->x, p.rootVtx->y);
        double et = cellElevation(p.termVtx->x, p.termVtx->y);
        gEndpointDifferences[i] = et - er;
        double d = std::fabs(gEndpointDifferences[i]);
        sum = sum + d;
        if (d < minimum) minimum = d;
        if (d > maximum) maximum = d;
    }
    double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        double dev = std::fabs(gEndpointDifferences[i]) - mean;
        ss = ss + dev * dev;
    }
    double variance = ss / static_cast<double>(n - 1);
    gThresholdDiff = std::sqrt(variance);

    startRows(&gRows, queueEdit);
    for (int32_t i = 0; i < n; ++i) {
        const PLYEntity& p = gPolylines[i];
        double dy = p.termVtx->y - p.rootVtx->y;
        double dx = p.termVtx->x - p.rootVtx->x;
        double length = std::sqrt(dy * dy + dx * dx);
        double d = std::fabs(gEndpointDifferences[i]);
        putFixed(&gRows, d);
        putText(&gRows, "\t ");
        putFixed(&gRows, length);
        putText(&gRows, " \t ");
        putFixed(&gRows, d / length);
        putText(&gRows, " \n");
    }
    finishRows(&gRows);
    printf(" For %d gPolylines Mean = %lf Min = %lf Max = %lf and gThresholdDiff = %lf \n", n, mean, minimum,
           maximum, gThresholdDiff);
}
