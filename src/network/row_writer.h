// Rows of an output file built in one buffer and written in large blocks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

struct RowWriter {
    FILE* file;
    int used;
    char text[1 << 16];
};

void startRows(RowWriter* w, FILE* file);
void flushRows(RowWriter* w);

// A literal part of a row format. Inline, so that the length of a literal is
// known where it is written.
inline void putText(RowWriter* w, const char* text) {
    size_t n = strlen(text);
    if (w->used + n > sizeof w->text) flushRows(w);
    memcpy(w->text + w->used, text, n);
    w->used += static_cast<int>(n);
}

void putFixed(RowWriter* w, double v);        // "%lf"
void putInt(RowWriter* w, int32_t v);         // "%d"
void finishRows(RowWriter* w);
