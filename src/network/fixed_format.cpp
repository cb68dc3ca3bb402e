#include "network/fixed_format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// "00" to "99": two digits per table look-up.
struct DigitPairs {
    char text[200];
};

constexpr DigitPairs makeDigitPairs() {
    DigitPairs pairs{};
    for (int k = 0; k < 100; ++k) {
        pairs.text[2 * k] = static_cast<char>('0' + k / 10);
        pairs.text[2 * k + 1] = static_cast<char>('0' + k % 10);
    }
    return pairs;
}

constexpr DigitPairs kDigitPairs = makeDigitPairs();

inline void putPair(char* out, uint64_t pair) { memcpy(out, &kDigitPairs.text[2 * pair], 2); }

// Writes the digits of v, and up to 20 bytes in all: the callers' buffers have
// room for that, and a fixed-length copy is cheaper than a counted one.
int formatUnsigned(uint64_t v, char* out) {
    char digits[40];
    int at = 20;
    while (v >= 100) {
        at -= 2;
        putPair(digits + at, v % 100);
        v /= 100;
    }
    if (v >= 10) {
        at -= 2;
        putPair(digits + at, v);
    } else {
        digits[--at] = static_cast<char>('0' + v);
    }
    memcpy(out, digits + at, 20);
    return 20 - at;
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
    putPair(out + n, micros / 10000);
    putPair(out + n + 2, micros / 100 % 100);
    putPair(out + n + 4, micros % 100);
    return n + 6;
}

int formatInt(int32_t v, char* out) {
    int n = 0;
    uint64_t magnitude = static_cast<uint64_t>(v < 0 ? -static_cast<int64_t>(v) : v);
    if (v < 0) out[n++] = '-';
    return n + formatUnsigned(magnitude, out + n);
}
