// Every text converts exactly as the C library converts it: any difference is a finding.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "terrain/number_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    double ours = convertDecimal(text.c_str());
    double theirs = strtod(text.c_str(), nullptr);
    if (memcmp(&ours, &theirs, sizeof ours) != 0) abort();
    if (convertInteger(text.c_str()) != static_cast<int>(strtol(text.c_str(), nullptr, 10))) abort();
    return 0;
}
