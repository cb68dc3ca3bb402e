/*
 * Gathers fields in one buffer and hands it to the file in blocks; startRows must come first and
 * finishRows last, since text still held reaches the file only through a flush.
 */
#include "network/row_writer.h"

#include "network/fixed_format.h"

namespace {

const int kRoom = kFixedTextMax + 64;  // any one field fits after a flush

}  // namespace

void flushRows(RowWriter* w) {
    if (w->used > 0) fwrite(w->text, 1, static_cast<size_t>(w->used), w->file);
    w->used = 0;
}

void startRows(RowWriter* w, FILE* file) {
    w->file = file;
    w->used = 0;
}

void putFixed(RowWriter* w, double v) {
    makeRoom(w, kRoom);
    w->used += formatFixed(v, w->text + w->used);
}

void putInt(RowWriter* w, int32_t v) {
    makeRoom(w, kRoom);
    w->used += formatInt(v, w->text + w->used);
}

void finishRows(RowWriter* w) { flushRows(w); }
