// The read floor: one pass over both input files through a single 1 MiB buffer,
// counting newlines. No run can read its input faster.
#include <cstdio>
#include <cstring>

#include "bench_clock.h"

static char gBuffer[1 << 20];

static long countLines(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return -1;
    long lines = 0;
    size_t n;
    while ((n = fread(gBuffer, 1, sizeof gBuffer, f)) > 0) {
        for (const char* p = gBuffer; (p = static_cast<const char*>(memchr(p, '\n', gBuffer + n - p))); ++p) ++lines;
    }
    fclose(f);
    return lines;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    double start = benchSeconds();
    long lines = countLines(argv[1]) + countLines(argv[2]);
    printf("%.6f %ld\n", benchSeconds() - start, lines);
    return 0;
}
