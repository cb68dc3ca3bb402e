// Rows of an output file built in one buffer and written in large blocks.
#pragma once

#include <cstdint>
#include <cstdio>

struct RowWriter {
    FILE* file;
    int used;
    char text[1 << 16];
};

void startRows(RowWriter* w, FILE* file);
void putText(RowWriter* w, const char* text);  // a literal part of a row format
void putFixed(RowWriter* w, double v);        // "%lf"
void putInt(RowWriter* w, int32_t v);         // "%d"
void finishRows(RowWriter* w);
