// Whole runs over a valid DEM with any bytes spliced into it. The input's first four
// bytes give the place (little-endian, modulo the DEM's size), the fifth whether the
// rest is inserted there (even) or overwrites the text there (odd).
#include <cstdint>
#include <cstring>
#include <string>

#include "driver/731ProcessB_Rillward_Checks.h"
#include "fuzz_run_files.h"

namespace {

std::string gValidDEM;
const char kNetwork[] =
    "X Y Z VtxIndex Network Segment Distance Flag\n"
    "308100.5 4408899.5 0 0 1 0 0 1\n"
    "308150.5 4408899.5 0 1 1 0 50 1\n"
    "308200.5 4408899.5 0 2 1 0 100 1\n"
    "308200.5 4408899.5 0 3 2 0 0 1\n"
    "308200.5 4408799.5 0 4 2 0 100 1\n"
    "308501.25 4408498.75 0 5 3 0 0 1\n"
    "308501.75 4408498.25 0 6 3 0 0.7 1\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    prepareScratch();
    gValidDEM = validDEMText(false);
    writeScratchFile(kRawSDPs, kNetwork, sizeof kNetwork - 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    uint32_t place;
    memcpy(&place, data, 4);
    size_t at = place % gValidDEM.size();
    bool overwrite = data[4] & 1;
    const char* splice = reinterpret_cast<const char*>(data + 5);
    size_t length = size - 5;
    std::string dem = gValidDEM;
    if (overwrite) {
        dem.replace(at, length, splice, length);
    } else {
        dem.insert(at, splice, length);
    }
    writeScratchFile(kDEM, dem.data(), dem.size());
    int32_t status = runMain();
    if (status != 0 && status != 1) abort();
    return 0;
}
