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

const uint64_t kPowersOfTen[20] = {1u,
                                   10u,
                                   100u,
                                   1000u,
                                   10000u,
                                   100000u,
                                   1000000u,
                                   10000000u,
                                   100000000u,
                                   1000000000u,
                                   10000000000u,
                                   100000000000u,
                                   1000000000000u,
                                   10000000000000u,
                                   100000000000000u,
                                   1000000000000000u,
                                   10000000000000000u,
                                   100000000000000000u,
                                   1000000000000000000u,
                                   10000000000000000000u};

// The digits go straight to their places, last pair first: the count comes first.
int formatUnsigned(uint64_t v, char* out) {
    int n = 1;
    while (n < 20 && v >= kPowersOfTen[n]) ++n;
    int at = n;
    while (v >= 100) {
        at -= 2;
        putPair(out + at, v % 100);
        v /= 100;
    }
    if (v >= 10) {
        putPair(out, v);
    } else {
        out[0] = static_cast<char>('0' + v);
    }
    return n;
}

// One when the rest of the scaled fraction rounds the millionths up: above half,
// or at half with an odd last digit (half to even). Added, not branched on: it
// is up as often as not.
template <typename Word>
inline uint64_t roundsUp(Word rest, Word half, uint64_t micros) {
    return static_cast<uint64_t>((rest > half) | ((rest == half) & ((micros & 1) != 0)));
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
    } else if (shift < 64) {
        // The common case: the fraction fits one word, and its product with
        // 10^6 two, so the shifts and the rounding stay within words.
        whole = mantissa >> shift;
        uint64_t mask = (uint64_t{1} << shift) - 1;
        unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa & mask) * 1000000u;
        uint64_t low = static_cast<uint64_t>(scaled);
        uint64_t high = static_cast<uint64_t>(scaled >> 64);  // below 2^20
        micros = (low >> shift) | (high << (63 - shift) << 1);
        uint64_t rest = low & mask;
        micros += roundsUp(rest, uint64_t{1} << (shift - 1), micros);
        if (micros == 1000000) {
            micros = 0;
            ++whole;
        }
    } else {
        // 64 to 100: all fraction, below 2^-11, so a few hundred millionths at
        // most; only the product with 10^6 needs two words.
        using u128 = unsigned __int128;
        whole = 0;
        u128 scaled = u128{mantissa} * 1000000u;
        micros = static_cast<uint64_t>(scaled >> shift);
        micros += roundsUp(scaled & ((u128{1} << shift) - 1), u128{1} << (shift - 1), micros);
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
