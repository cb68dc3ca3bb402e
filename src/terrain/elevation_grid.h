// The elevation grid of the one tile: 1000 by 1000 cells of 1 m, north-west
// corner at easting 308000, northing 4409000; row 1000 and column 1000 stay 0.0.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int kGridCells = 1000;
constexpr int kGridStride = 1001;
constexpr int32_t kDEMDataLines = 1000000;

constexpr double kTileWest = 308000.0;
constexpr double kTileEast = 309000.0;
constexpr double kTileNorth = 4409000.0;
constexpr double kTileSouth = 4408000.0;
constexpr double kCentreWest = 308000.5;   // centres of column 0
constexpr double kCentreNorth = 4408999.5;  // centres of row 0

extern double gDEM[kGridStride][kGridStride];

// Fills rows and columns 0 to 999 from the DEM points file, one data line per
// cell in row-major order. Returns a LoadStatus; a short or malformed file has
// printed its message.
int loadDEMGrid(FILE* dem);

// The cell of a point inside the tile. Points on the east and south edges fall
// in column and row 999, where the data ends.
inline void cellOfPoint(double x, double y, int32_t* row, int32_t* column) {
    int32_t r = static_cast<int32_t>(kTileNorth - y);
    int32_t c = static_cast<int32_t>(x - kTileWest);
    *row = r < kGridCells - 1 ? r : kGridCells - 1;
    *column = c < kGridCells - 1 ? c : kGridCells - 1;
}

inline bool insideTile(double x, double y) {
    return x >= kTileWest && x <= kTileEast && y >= kTileSouth && y <= kTileNorth;
}

double cellElevation(double x, double y);
double interpolatedElevation(double x, double y);
