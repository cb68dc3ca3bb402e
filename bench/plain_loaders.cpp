// The straightforward rendering of the two loaders: fgets, sscanf and atof into
// arrays of the same shape, with the same bilinear elevation per vertex.
#include <cstdio>
#include <cstdlib>

#include "bench_clock.h"

// One row and column more than the 1000 by 1000 cells loaded: interpolate reads i + 1 and j + 1,
// so a point in cell 999 still reads inside the array, where the extra cells stay zero.
static double gGrid[1001][1001];
struct Vertex {
    double x, y, z, dist;
    int network;
};
static Vertex gVerts[250000];

static double interpolate(double x, double y) {
    // Rows count down from the largest y. For x = 308010.75 and y = 4408990.25, a is 10.25 and b
    // is 9.25, giving j = 10, i = 9 and both fractions 0.25; the four weights are 0.5625, 0.1875,
    // 0.0625 and 0.1875.
    double a = x - 308000.5, b = 4408999.5 - y;
    int j = static_cast<int>(a), i = static_cast<int>(b);
    double fa = a - j, fb = b - i;
    return (1 - fa) * (1 - fb) * gGrid[i][j] + fa * (1 - fb) * gGrid[i][j + 1] + fa * fb * gGrid[i + 1][j + 1] +
           fb * (1 - fa) * gGrid[i + 1][j];
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    double start = benchSeconds();
    // Each token buffer is as long as the line, so no %s can outgrow it.
    char line[1024], t[8][1024];
    FILE* dem = fopen(argv[1], "r");
    if (dem == nullptr || fgets(line, sizeof line, dem) == nullptr) return 1;
    for (int k = 0; k < 1000000 && fgets(line, sizeof line, dem); ++k) {
        // The cell follows from the line number alone.
        if (sscanf(line, "%s\t%s\t%s", t[0], t[1], t[2]) == 3) gGrid[k / 1000][k % 1000] = atof(t[2]);
    }
    fclose(dem);
    double demDone = benchSeconds();
    FILE* sdps = fopen(argv[2], "r");
    if (sdps == nullptr || fgets(line, sizeof line, sdps) == nullptr) return 1;
    int n = 0;
    while (n < 249998 && fgets(line, sizeof line, sdps)) {
        if (sscanf(line, "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s", t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]) != 8) break;
        Vertex& v = gVerts[n++];
        v.x = atof(t[0]);
        v.y = atof(t[1]);
        v.z = interpolate(v.x, v.y);
        v.network = atoi(t[4]);
        v.dist = atof(t[6]);
    }
    fclose(sdps);
    double end = benchSeconds();
    printf("%.6f %.6f %d %.3f\n", end - start, demDone - start, n, gGrid[999][999] + gVerts[n - 1].z);
    return 0;
}
