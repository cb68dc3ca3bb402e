// formatFixed must print what printf's "%lf" prints for every double.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "check.h"
#include "network/fixed_format.h"

namespace {

void compareFixed(double v) {
    // The longest text is that of a double near 1.8e308: a sign, 309 digits, the point and six
    // decimals, 317 characters, so 400 bytes leave room for the NUL.
    char expected[400];
    char got[400];
    snprintf(expected, sizeof expected, "%lf", v);
    int n = formatFixed(v, got);
    // formatFixed returns the length of its text; the NUL that strcmp needs is added here.
    got[n] = '\0';
    CHECK_MSG(strcmp(expected, got) == 0, "formatFixed(%.17g) = \"%s\", printf gives \"%s\"", v, got, expected);
}

void compareInt(int32_t v) {
    char expected[32];
    char got[32];
    snprintf(expected, sizeof expected, "%d", v);
    int n = formatInt(v, got);
    got[n] = '\0';
    CHECK_MSG(strcmp(expected, got) == 0, "formatInt(%d) = \"%s\"", v, got);
}

}  // namespace

void testFixedFormat() {
    // Being volatile, zero is read at run time, so 0/0 and sqrt(-1) are computed by the machine
    // and carry the NaN sign it gives.
    volatile double zero = 0.0;
    const double table[] = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-7, -1e-7, 0.0000005, 0.0000015, 0.0078125, 0.0234375,
                            0.9999995, 0.99999949999, 999999.9999995, 2.5e-6, 4.5e-6, 1.0 / 3, 2.0 / 3,
                            4408999.5, 308000.25, 99999.0, -99999.0, 9007199254740991.0, 9007199254740992.0,
                            1e300, -1e300, 5e-324, 2.2250738585072014e-308, INFINITY, -INFINITY, NAN, -NAN,
                            zero / zero, std::sqrt(-1.0 + zero)};
    for (double v : table) compareFixed(v);
    std::mt19937_64 rng(7);
    for (int k = 0; k < 300000; ++k) {
        uint64_t b = rng();
        double v;
        memcpy(&v, &b, sizeof v);
        compareFixed(v);                                           // any bit pattern
        compareFixed(static_cast<double>(b % 100000000000) / 1e6);  // decimal-looking values
        // Dividing a small integer by a power of two gives values that can end exactly on a 5 in
        // the seventh decimal, such as 1/128 = 0.0078125, where rounding must choose a neighbour.
        compareFixed(std::ldexp(static_cast<double>(b % 4096), -static_cast<int>(rng() % 30)));  // ties
        compareFixed(static_cast<double>(static_cast<int64_t>(b)) * 1e-9);
    }
    const int32_t ints[] = {0, 1, -1, 9, 10, 2147483647, -2147483647 - 1, 123456};
    for (int32_t v : ints) compareInt(v);
}
