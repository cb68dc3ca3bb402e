// Whole lines of a text file, read in large blocks, and the tokens on them.
//
// A line is handed out in place: it ends at its line feed, or at a NUL written
// after the last line of the file. Tokens are runs of characters that are not
// white space, as a "%s" scan splits them; a NUL inside a line ends its text,
// as it ends the string that a scan sees.
#pragma once

#include <cstddef>
#include <cstdio>

struct LineReader {
    FILE* file;
    char* data;       // block buffer; grows only for a line longer than itself
    size_t capacity;  // bytes usable for data, one more is kept for the final NUL
    size_t begin;     // start of the first line not yet handed out
    size_t end;       // end of the bytes read so far
    bool atEof;
    bool outOfMemory;
};

// Returns false when the buffer cannot be had.
bool openLineReader(LineReader* reader, FILE* file);
void closeLineReader(LineReader* reader);

// The next line, or null at the end of the file (or when a longer buffer
// cannot be had: then outOfMemory is set).
const char* nextLine(LineReader* reader);

// Character classes of a line: 0 inside a token, 1 white space, 2 end of line.
extern const unsigned char kCharClass[256];

inline const char* skipSpace(const char* p) {
    while (kCharClass[static_cast<unsigned char>(*p)] == 1) ++p;
    return p;
}

inline const char* skipToken(const char* p) {
    while (kCharClass[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
}

inline bool atLineEnd(const char* p) { return kCharClass[static_cast<unsigned char>(*p)] == 2; }

// Finds the starts of the first count tokens of a line. Returns how many were found.
inline int findTokens(const char* line, const char** starts, int count) {
    const char* p = line;
    for (int k = 0; k < count; ++k) {
        p = skipSpace(p);
        if (atLineEnd(p)) return k;
        starts[k] = p;
        p = skipToken(p);
    }
    return count;
}
