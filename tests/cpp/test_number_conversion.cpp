// Every conversion must equal the C library's, bit for bit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "check.h"
#include "terrain/number_conversion.h"

namespace {

// Comparing bits tells -0 from 0, which == treats as equal, and lets a NaN match an identical NaN,
// which == never does.
uint64_t bitsOf(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

void compareDecimal(const char* token) {
    double expected = strtod(token, nullptr);
    double got = convertDecimal(token);
    CHECK_MSG(bitsOf(expected) == bitsOf(got), "convertDecimal(\"%s\") = %.17g, strtod gives %.17g", token, got,
              expected);
}

void compareInteger(const char* token) {
    // Where long has 64 bits, the cast keeps the low 32: 4294967301 becomes 5 and 2147483648
    // becomes -2147483648. convertInteger must wrap the same way, not clamp.
    int expected = static_cast<int>(strtol(token, nullptr, 10));
    int got = convertInteger(token);
    CHECK_MSG(expected == got, "convertInteger(\"%s\") = %d, strtol gives %d", token, got, expected);
}

// Conversion stops at the first character that cannot continue the number: "12.5abc" gives 12.5,
// "1e+" gives 1, "0xg" gives 0, and "abc" gives 0. Other tokens test rounding: 9007199254740993 is
// 2^53 + 1, halfway between two doubles, and goes to the even one, 9007199254740992.
const char* const kAwkwardTokens[] = {
    "0", "-0", "+0", "0.000", "-0.000", "00012.5000", ".5", "5.", ".", "-.", "+", "-", "", "e5", "1e", "1e+",
    "1e-", "1E5", "1e-5x", "-12.5e1", "12.5abc", "1.2.3", "abc", "none", "nan", "NaN", "-nan", "nan(123)",
    "inf", "-Infinity", "INFINITY", "infinit", "0x1p3", "0X1A", "-0x.8p1", "0x", "0xg", "00x1", "1e400",
    "-1e400", "1e-400", "4.9e-324", "2.4703282292062327e-324", "2.2250738585072011e-308",
    "9007199254740993", "9007199254740992", "9007199254740991.5", "123456789012345678901234567890",
    "0.1234567890123456789", "1e22", "1e23", "9007199254740992e22", "1e-22", "3e-23", "4408999.50",
    "308000.50", "312.347", "-99999", "1e99999", "0e99999", "1e0000000000005", "2147483647", "2147483648",
    "-2147483649", "99999999999", "+12", "-0012", "4294967301", "1\t2", "7 ", "12,5",
};

// Decimal text of the kinds survey files hold, and some they should not.
std::string randomToken(std::mt19937_64& rng) {
    static const char kChars[] = "0123456789.eE+-x";
    std::string s;
    switch (rng() % 4) {
    case 0: {  // plain fixed-point
        if (rng() % 3 == 0) s += '-';
        s += std::to_string(rng() % 10000000);
        s += '.';
        int decimals = static_cast<int>(rng() % 12);
        for (int k = 0; k < decimals; ++k) s += static_cast<char>('0' + rng() % 10);
        break;
    }
    case 1: {  // mantissa and exponent
        s += std::to_string(rng() % 100000000000ull);
        s += (rng() % 2) ? 'e' : 'E';
        if (rng() % 2) s += '-';
        s += std::to_string(rng() % 40);
        break;
    }
    case 2: {  // any double written out
        double v;
        uint64_t b = rng();
        memcpy(&v, &b, sizeof v);
        char text[64];
        // A large double needs over 300 characters with "%.6f". snprintf cuts the text to 63 and
        // still terminates it, and both converters then see the same shortened token.
        snprintf(text, sizeof text, (rng() % 2) ? "%.17g" : "%.6f", v);
        s = text;
        break;
    }
    default: {  // junk of number characters
        int n = 1 + static_cast<int>(rng() % 12);
        // sizeof counts the terminating NUL of kChars; taking one off keeps it from being drawn
        // and ending the token early.
        for (int k = 0; k < n; ++k) s += kChars[rng() % (sizeof kChars - 1)];
    }
    }
    return s;
}

}  // namespace

void testNumberConversion() {
    for (const char* token : kAwkwardTokens) {
        compareDecimal(token);
        compareInteger(token);
    }
    // The fixed seed gives the same tokens on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261218);
    for (int k = 0; k < 500000; ++k) {
        std::string token = randomToken(rng);
        compareDecimal(token.c_str());
        // Decimal text goes through the integer conversion too: "123.45" must stop at the point
        // and give 123.
        compareInteger(token.c_str());
    }
}
