// The two lookups on the grid, with the figures of a hand-worked example.
#include <cstring>

#include "check.h"
#include "terrain/elevation_grid.h"

void testElevationGrid() {
    memset(gDEM, 0, sizeof gDEM);
    gDEM[0][0] = 10;
    gDEM[0][1] = 12;
    gDEM[1][0] = 14;
    gDEM[1][1] = 20;
    gDEM[0][999] = 100;
    gDEM[999][999] = 7;
    gDEM[999][0] = 3;
    struct Case {
        double x, y, expected;
    } interpolated[] = {
        {308001.0, 4408999.0, 14.0},   // between four centres
        {308000.5, 4408999.5, 10.0},   // on a centre
        {308000.25, 4408999.5, 9.5},   // west strip, extended linearly
        {308000.5, 4409000.0, 8.0},    // north strip
        {308999.75, 4408999.5, 75.0},  // east strip blends with column 1000
    };
    for (const Case& c : interpolated) {
        double z = interpolatedElevation(c.x, c.y);
        CHECK_MSG(z == c.expected, "interpolatedElevation(%.2f, %.2f) = %.17g", c.x, c.y, z);
    }
    Case cells[] = {
        {308000.0, 4409000.0, 10.0},     {308999.99, 4408000.01, 7.0}, {309000.0, 4408000.0, 7.0},
        {309000.0, 4409000.0, 100.0},    {308000.0, 4408000.0, 3.0},   {308001.0, 4408999.0, 20.0},
        {308000.999, 4408999.001, 10.0},
    };
    for (const Case& c : cells) {
        double z = cellElevation(c.x, c.y);
        CHECK_MSG(z == c.expected, "cellElevation(%.3f, %.3f) = %.17g", c.x, c.y, z);
    }
    memset(gDEM, 0, sizeof gDEM);
}
