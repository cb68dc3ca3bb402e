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

// Flushes when the next need bytes would not fit.
inline void makeRoom(RowWriter* w, int need) {
    if (w->used + need > static_cast<int>(sizeof w->text)) flushRows(w);
}

// A literal part of a row format. Inline, so that the length of a literal is
// known where it is written.
inline void putText(RowWriter* w, const char* text) {
    int n = static_cast<int>(strlen(text));
    makeRoom(w, n);
    memcpy(w->text + w->used, text, static_cast<size_t>(n));
    w->used += n;
}

void putFixed(RowWriter* w, double v);        // "%lf"
void putInt(RowWriter* w, int32_t v);         // "%d"
void finishRows(RowWriter* w);
