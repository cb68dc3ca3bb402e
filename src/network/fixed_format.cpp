#include "network/fixed_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

int formatUnsigned(uint64_t v, char* out) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int k = 0; k < n; ++k) out[k] = digits[n - 1 - k];
    return n;
}

}  // namespace

// A finite double below 2^53 is M * 2^-s exactly; its six decimals are the
// fraction bits times 10^6, rounded half to even on the exact value as printf
// rounds. Larger values, infinities and NaNs go to printf itself.
int formatFixed(double v, char* out) {
    double magnitude = std::fabs(v);
    if (!(magnitude < 9007199254740992.0)) return snprintf(out, kFixedTextMax + 1, "%f", v);
    uint64_t bits;
    memcpy(&bits, &magnitude, sizeof bits);
    int biased = static_cast<int>(bits >> 52);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int shift;  // magnitude = mantissa * 2^-shift
    if (biased == 0) {
        shift = 1074;
    } else {
        mantissa |= uint64_t{1} << 52;
        shift = 1075 - biased;
    }
    uint64_t whole;
    uint64_t micros;
    if (shift <= 0) {
        whole = mantissa << -shift;
        micros = 0;
    } else if (shift > 100) {  // below 2^-47: far under half a millionth
        whole = 0;
        micros = 0;
    } else {
        using u128 = unsigned __int128;
        whole = shift >= 64 ? 0 : mantissa >> shift;
        u128 fraction = shift >= 64 ? u128{mantissa} : u128{mantissa & ((uint64_t{1} << shift) - 1)};
        u128 scaled = fraction * 1000000u;
        u128 mask = (u128{1} << shift) - 1;
        u128 half = u128{1} << (shift - 1);
        u128 rest = scaled & mask;
        micros = static_cast<uint64_t>(scaled >> shift);
        if (rest > half || (rest == half && (micros & 1) != 0)) ++micros;
        if (micros == 1000000) {
            micros = 0;
            ++whole;
        }
    }
    int n = 0;
    if (std::signbit(v)) out[n++] = '-';
    n += formatUnsigned(whole, out + n);
    out[n++] = '.';
    for (int k = 5; k >= 0; --k) {
        out[n + k] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    return n + 6;
}

int formatInt(int32_t v, char* out) {
    int n = 0;
    uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -static_cast<int64_t>(v) : v);
    if (v < 0) out[n++] = '-';
    return n + formatUnsigned(magnitude, out + n);
}
