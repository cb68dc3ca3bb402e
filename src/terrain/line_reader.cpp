#include "terrain/line_reader.h"

#include <cstdlib>
#include <cstring>

namespace {

const size_t kBlockSize = size_t{1} << 20;


// Moves the unread tail to the front and reads more; grows the buffer when a
// single line fills it. Returns false when nothing more can be read.
bool refill(LineReader* r) {
    if (r->begin > 0) {
        memmove(r->data, r->data + r->begin, r->end - r->begin);
        r->end -= r->begin;
        r->begin = 0;
    }
    if (r->end == r->capacity) {
        size_t grown = r->capacity * 2;
        char* data = static_cast<char*>(realloc(r->data, grown + 1 + kLineSlack));
        if (data == nullptr) {
            r->outOfMemory = true;
            return false;
        }
        memset(data + r->capacity, 0, grown - r->capacity + 1 + kLineSlack);
        r->data = data;
        r->capacity = grown;
    }
    size_t n = fread(r->data + r->end, 1, r->capacity - r->end, r->file);
    r->end += n;
    if (n == 0) r->atEof = true;
    return n > 0;
}

}  // namespace

// NUL and line feed end a line; space, \t, \v, \f and \r separate tokens.
const unsigned char kCharClass[256] = {
    2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 1, 1, 1, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    1,  // the rest are token characters
};

bool openLineReader(LineReader* r, FILE* file) {
    r->file = file;
    r->data = static_cast<char*>(calloc(kBlockSize + 1 + kLineSlack, 1));
    r->capacity = kBlockSize;
    r->begin = 0;
    r->end = 0;
    r->atEof = false;
    r->outOfMemory = r->data == nullptr;
    return !r->outOfMemory;
}

void closeLineReader(LineReader* r) {
    free(r->data);
    r->data = nullptr;
}

const char* nextLine(LineReader* r) {
    size_t scanned = r->begin;  // no line feed lies in [begin, scanned)
    for (;;) {
        char* nl = static_cast<char*>(memchr(r->data + scanned, '\n', r->end - scanned));
        if (nl != nullptr) {
            const char* line = r->data + r->begin;
            r->begin = static_cast<size_t>(nl - r->data) + 1;
            return line;
        }
        size_t pending = r->end - r->begin;
        if (r->atEof || !refill(r)) {
            if (r->outOfMemory || r->end == r->begin) return nullptr;
            // The last line has no line feed: end its text with a NUL.
            const char* line = r->data + r->begin;
            r->data[r->end] = '\0';
            r->begin = r->end;
            return line;
        }
        scanned = r->begin + pending;
    }
}
