// "%lf" and "%d" without printf: the same characters, digit for digit.
#pragma once

#include <cstdint>

// Longest text formatFixed can write: "%lf" of the largest double.
constexpr int kFixedTextMax = 320;

// Writes v as printf's "%lf" writes it (no NUL) into kFixedTextMax + 1 bytes of
// room. Returns the length.
int formatFixed(double v, char* out);

// Writes v as printf's "%d" writes it (no NUL). Returns the length.
int formatInt(int32_t v, char* out);
