#include "terrain/number_conversion.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Powers of ten that are exact doubles.
const double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The digit's value, or 10 or more for any other character.
constexpr unsigned digitValue(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0'; }
inline bool isDigit(char c) { return digitValue(c) < 10; }

// Appends the run of digits at p to *mantissa and returns its length; *stop is
// the digit value of the character that ends it. The first eight are read at
// fixed offsets, so a step carries the mantissa and nothing else: the position
// is formed, and the ending character judged, only where the run ends.
inline int appendDigits(const char* p, uint64_t* mantissa, unsigned* stop) {
    uint64_t m = *mantissa;
    unsigned d;
#pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
        if ((d = digitValue(p[k])) >= 10) {
            *mantissa = m;
            *stop = d;
            return k;
        }
        m = m * 10 + d;
    }
    int k = 8;
    for (; (d = digitValue(p[k])) < 10; ++k) m = m * 10 + d;
    *mantissa = m;
    *stop = d;
    return k;
}

}  // namespace

// A mantissa of at most 2^53 and a power of ten up to 10^22 are both exact
// doubles, so one multiplication or division rounds exactly as strtod does.
// Anything else (hex, inf, nan, long mantissas, big exponents) goes to strtod.
double convertDecimal(const char* text) {
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    // The mantissa may wrap past 19 digits: such texts go to strtod.
    uint64_t mantissa = 0;
    unsigned stop;
    int digits = appendDigits(p, &mantissa, &stop);
    const char* q = p + digits;
    if (digits == 1 && *p == '0' && (stop == digitValue('x') || stop == digitValue('X'))) return strtod(text, nullptr);
    int exponent = 0;
    if (stop == digitValue('.')) {
        int decimals = appendDigits(q + 1, &mantissa, &stop);
        q += 1 + decimals;
        exponent = -decimals;
        digits += decimals;
    }
    bool exponentPart = stop == digitValue('e') || stop == digitValue('E');
    // The common text: up to 15 digits and no exponent part. The mantissa is
    // then below 2^53 and the power of ten at most 10^15, both exact.
    if (!exponentPart && static_cast<unsigned>(digits - 1) < 15) {
        double v = static_cast<double>(mantissa) / kExactPow10[-exponent];
        return negative ? -v : v;
    }
    if (digits == 0 || digits > 19) return strtod(text, nullptr);
    if (exponentPart) {
        const char* r = q + 1;
        bool negativeExp = false;
        if (*r == '+' || *r == '-') {
            negativeExp = *r == '-';
            ++r;
        }
        if (isDigit(*r)) {  // "1e" and "1e+" leave the exponent out, as strtod does
            int e = 0;
            for (int n = 0; isDigit(*r); ++r) {
                if (++n > 4) return strtod(text, nullptr);
                e = e * 10 + (*r - '0');
            }
            exponent += negativeExp ? -e : e;
        }
    }
    if (mantissa > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return strtod(text, nullptr);
    double v = static_cast<double>(mantissa);
    v = exponent < 0 ? v / kExactPow10[-exponent] : v * kExactPow10[exponent];
    return negative ? -v : v;
}

int convertInteger(const char* text) {
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    int value = 0;
    int digits = 0;
    for (; isDigit(*p); ++p) {
        if (++digits > 9) return static_cast<int>(strtol(text, nullptr, 10));
        value = value * 10 + (*p - '0');
    }
    // No digit at once: leading white space and the like are strtol's to judge.
    if (digits == 0) return static_cast<int>(strtol(text, nullptr, 10));
    return negative ? -value : value;
}
