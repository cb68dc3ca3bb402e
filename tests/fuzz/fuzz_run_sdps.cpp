// Whole runs with any bytes as the raw SDP vertices file, over a valid DEM.
#include <cstdint>
#include <string>

#include "driver/731ProcessB_Rillward_Checks.h"
#include "fuzz_run_files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    prepareScratch();
    std::string dem = validDEMText(true);
    writeScratchFile(kDEM, dem.data(), dem.size());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    writeScratchFile(kRawSDPs, reinterpret_cast<const char*>(data), size);
    int32_t status = runMain();
    if (status != 0 && status != 1) abort();
    return 0;
}
