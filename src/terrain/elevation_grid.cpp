/*
 * Loads the elevations from text, then serves lookups by coordinates; loadDEMGrid must have
 * returned kLoadDone before them. cellElevation takes the value of the containing cell, while
 * interpolatedElevation weighs four neighbouring cell centres.
 */
#include "terrain/elevation_grid.h"

#include "terrain/line_reader.h"
#include "terrain/load_status.h"
#include "terrain/number_conversion.h"
#include "terrain/run_memory.h"

// Aligned so that the grid can live in huge pages.
alignas(1 << 21) double gDEM[kGridStride][kGridStride];

int loadDEMGrid(FILE* dem) {
    static bool advised = false;
    if (!advised) {
        adviseHugePages(gDEM, sizeof gDEM);
        fillRunMemory(gDEM, sizeof gDEM);  // every run writes all of it
        advised = true;
    }
    LineReader reader;
    if (!openLineReader(&reader, dem)) return kLoadNoMemory;
    int status = kLoadDone;
    int32_t read = 0;
    if (nextLine(&reader) != nullptr) {  // the header, unread
        for (; read < kDEMDataLines; ++read) {
            const char* tokens[3];
            int found;
            if (nextLineTokens(&reader, tokens, 3, &found) == nullptr) break;
            if (found < 3) {
                printf("\n LiDAR DEM points line %d holds fewer than 3 fields. \n STOP \n", read + 2);
                status = kLoadShortDEM;
                break;
            }
            // Order alone picks the cell: read 1234 lands in row 1, column 234.
            gDEM[read / kGridCells][read % kGridCells] = convertDecimal(tokens[2]);
        }
    }
    // Tested first, since a failed buffer growth also ends the loop early and would pass for a
    // short file.
    if (reader.outOfMemory) {
        status = kLoadNoMemory;
    } else if (status == kLoadDone && read < kDEMDataLines) {
        printf("\n LiDAR DEM points file holds only %d of its 1000000 data lines. \n STOP \n", read);
        status = kLoadShortDEM;
    }
    closeLineReader(&reader);
    return status;
}

double cellElevation(double x, double y) {
    int32_t r, c;
    cellOfPoint(x, y, &r, &c);
    return gDEM[r][c];
}

double interpolatedElevation(double x, double y) {
    double a = x - kCentreWest;
    double b = kCentreNorth - y;
    // Truncation keeps the index at 0 within half a metre of the west edge: x = 308000.25 gives a
    // = -0.25, j = 0 and fa = -0.25, which extrapolates.
    int32_t j = static_cast<int32_t>(a);
    int32_t i = static_cast<int32_t>(b);
    double fa = a - j;
    double fb = b - i;
    double w00 = (1 - fa) * (1 - fb);
    double w01 = fa * (1 - fb);
    double w11 = fa * fb;
    double w10 = fb * (1 - fa);
    return w00 * gDEM[i][j] + w01 * gDEM[i][j + 1] + w11 * gDEM[i + 1][j + 1] + w10 * gDEM[i + 1][j];
}
