// Shared by the whole-run fuzz targets: a scratch folder, the run's seven paths in it,
// and a valid DEM text for the tile.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module/run_settings.h"

inline std::string gScratch;
inline const char* kScratchNames[kRunFileCount] = {"RawSDPs.txt",         "DEMxyz.txt",           "LogFile.txt",
                                                   "OrderedPlysFile.txt", "OrderedVtxsFile.txt", "DrainFeasNetwork.txt",
                                                   "QueuedEdit.txt"};

inline void removeScratch() {
    for (const char* name : kScratchNames) remove((gScratch + "/" + name).c_str());
    remove(gScratch.c_str());
}

// A scratch folder in memory where possible; every run's console goes to /dev/null.
inline void prepareScratch() {
    char pattern[] = "/dev/shm/rillward-fuzz-XXXXXX";
    char fallback[] = "/tmp/rillward-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) dir = mkdtemp(fallback);
    if (dir == nullptr) abort();
    gScratch = dir;
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    atexit(removeScratch);
    for (int k = 0; k < kRunFileCount; ++k) {
        if (!setRunPath(static_cast<RunFileField>(k), (gScratch + "/" + kScratchNames[k]).c_str())) abort();
    }
}

inline void writeScratchFile(RunFileField field, const char* data, size_t size) {
    FILE* f = fopen(runPath(field), "wb");
    if (f == nullptr || fwrite(data, 1, size, f) != size || fclose(f) != 0) abort();
}

// Cell (r, c) holds (1000 r + c) / 8, exact in binary and in text; two cells hold nan.
// Compact lines carry 0 for both coordinates, which the load does not read.
inline std::string validDEMText(bool compact) {
    std::string text = "X Y Z\n";
    text.reserve(16000000);
    char line[64];
    for (int r = 0; r < 1000; ++r) {
        for (int c = 0; c < 1000; ++c) {
            bool hole = (r == 501 && c == 501) || (r == 201 && c == 201);
            double z = hole ? NAN : (1000.0 * r + c) / 8;
            int n = compact ? snprintf(line, sizeof line, "0 0 %g\n", z)
                            : snprintf(line, sizeof line, "%.2f %.2f %g\n", 308000.5 + c, 4408999.5 - r, z);
            text.append(line, static_cast<size_t>(n));
        }
    }
    return text;
}
