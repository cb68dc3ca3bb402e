// Whole lines of a text file, read in large blocks, and the tokens on them.
//
// A line is handed out in place: it ends at its line feed, or at a NUL written
// after the last line of the file. Tokens are runs of characters that are not
// white space, as a "%s" scan splits them; a NUL inside a line ends its text,
// as it ends the string that a scan sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct LineReader {
    FILE* file;
    char* data;       // block buffer; grows only for a line longer than itself
    size_t capacity;  // bytes usable for data, one more is kept for the final NUL
    size_t begin;     // start of the first line not yet handed out
    size_t end;       // end of the bytes read so far
    bool atEof;
    bool outOfMemory;
};

// Bytes that can be read past the end of the bytes read so far: nextLineTokens
// reads a line's first 64 bytes in blocks of 16 whatever its length.
constexpr size_t kLineSlack = 64;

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

#if defined(__SSE2__)
// Bit i of each mask stands for byte i of a 16-byte block.
struct ByteMasks {
    uint32_t lineFeeds;
    uint32_t nuls;
    uint32_t separators;  // white space and NUL
};

inline ByteMasks classifyBlock(const char* p) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i nul = _mm_cmpeq_epi8(b, _mm_setzero_si128());
    __m128i lf = _mm_cmpeq_epi8(b, _mm_set1_epi8('\n'));
    __m128i space = _mm_cmpeq_epi8(b, _mm_set1_epi8(' '));
    __m128i fromTab = _mm_sub_epi8(b, _mm_set1_epi8('\t'));  // \t \n \v \f \r are 0 to 4
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(fromTab, _mm_set1_epi8(4)), fromTab);
    ByteMasks m;
    m.lineFeeds = static_cast<uint32_t>(_mm_movemask_epi8(lf));
    m.nuls = static_cast<uint32_t>(_mm_movemask_epi8(nul));
    m.separators = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(space, control), nul)));
    return m;
}
#endif

// nextLine and findTokens in one pass over a short line: the same line and
// token starts, *found of them. The masks of up to 64 bytes are put together and
// read at once, 32 bytes first since most lines are shorter. A line that does not
// end within 64 bytes of the bytes already read, or that holds a NUL, takes the
// two calls.
inline const char* nextLineTokens(LineReader* reader, const char** starts, int count, int* found) {
#if defined(__SSE2__)
    const char* line = reader->data + reader->begin;
    size_t held = reader->end - reader->begin;
    uint64_t read = held >= 64 ? ~uint64_t{0} : (uint64_t{1} << held) - 1;  // bytes past the end are stale
    ByteMasks a = classifyBlock(line);
    ByteMasks b = classifyBlock(line + 16);
    uint64_t lineFeeds = a.lineFeeds | uint64_t{b.lineFeeds} << 16;
    uint64_t nuls = a.nuls | uint64_t{b.nuls} << 16;
    uint64_t separators = a.separators | uint64_t{b.separators} << 16;
    if ((lineFeeds & read) == 0) {
        ByteMasks c = classifyBlock(line + 32);
        ByteMasks d = classifyBlock(line + 48);
        lineFeeds |= uint64_t{c.lineFeeds} << 32 | uint64_t{d.lineFeeds} << 48;
        nuls |= uint64_t{c.nuls} << 32 | uint64_t{d.nuls} << 48;
        separators |= uint64_t{c.separators} << 32 | uint64_t{d.separators} << 48;
    }
    lineFeeds &= read;
    uint64_t live = (lineFeeds & (0 - lineFeeds)) - 1;
    if (lineFeeds != 0 && (nuls & live) == 0) {
        uint64_t chars = ~separators & live;
        uint64_t firsts = chars & ~(chars << 1);
        int n = 0;
        for (; firsts != 0 && n < count; firsts &= firsts - 1) starts[n++] = line + __builtin_ctzll(firsts);
        reader->begin += static_cast<size_t>(__builtin_ctzll(lineFeeds)) + 1;
        *found = n;
        return line;
    }
#endif
    const char* plain = nextLine(reader);
    if (plain != nullptr) *found = findTokens(plain, starts, count);
    return plain;
}
