// Lines and tokens of any bytes match a plain reading: lines end at a line feed, a
// NUL ends a line's text, tokens are runs of characters that are not white space.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "terrain/line_reader.h"

namespace {

bool white(char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f' || ch == '\r'; }

std::vector<std::string> referenceTokens(const std::string& text) {
    std::vector<std::string> tokens;
    size_t k = 0;
    while (k < text.size()) {
        while (k < text.size() && white(text[k])) ++k;
        size_t start = k;
        while (k < text.size() && !white(text[k])) ++k;
        if (k > start) tokens.push_back(text.substr(start, k - start));
    }
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = size == 0 ? fopen("/dev/null", "r") : fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f == nullptr) abort();
    LineReader reader;
    if (!openLineReader(&reader, f)) abort();
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t at = 0;
    while (const char* line = nextLine(&reader)) {
        if (at >= size) abort();  // a line the input does not have
        const char* lf = static_cast<const char*>(memchr(bytes + at, '\n', size - at));
        size_t length = lf ? static_cast<size_t>(lf - (bytes + at)) : size - at;
        std::string expected(bytes + at, strnlen(bytes + at, length));
        at += length + 1;
        size_t got = 0;
        while (!atLineEnd(line + got)) ++got;
        if (std::string(line, got) != expected) abort();
        std::vector<std::string> reference = referenceTokens(expected);
        const char* starts[12];
        int n = findTokens(line, starts, 12);
        if (n != static_cast<int>(reference.size() < 12 ? reference.size() : 12)) abort();
        for (int k = 0; k < n; ++k) {
            if (std::string(starts[k], static_cast<size_t>(skipToken(starts[k]) - starts[k])) != reference[k]) abort();
        }
    }
    if (reader.outOfMemory || at < size) abort();  // a line left unread
    closeLineReader(&reader);
    fclose(f);

    // Lines with their tokens in one pass: the same lines and starts as a plain reading.
    FILE* plainFile = size == 0 ? fopen("/dev/null", "r") : fmemopen(const_cast<uint8_t*>(data), size, "r");
    FILE* fusedFile = size == 0 ? fopen("/dev/null", "r") : fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (plainFile == nullptr || fusedFile == nullptr) abort();
    LineReader plain;
    LineReader fused;
    if (!openLineReader(&plain, plainFile) || !openLineReader(&fused, fusedFile)) abort();
    for (int lineNumber = 0;; ++lineNumber) {
        const char* plainLine = nextLine(&plain);
        const char* fusedStarts[8];
        int found = -1;
        int ask = lineNumber % 2 == 0 ? 8 : 3;  // the count stops at what is asked
        const char* fusedLine = nextLineTokens(&fused, fusedStarts, ask, &found);
        if (plainLine == nullptr || fusedLine == nullptr) {
            if (plainLine != fusedLine) abort();
            break;
        }
        if (fusedLine - fused.data != plainLine - plain.data) abort();
        const char* plainStarts[8];
        int n = findTokens(plainLine, plainStarts, ask);
        if (found != n) abort();
        for (int k = 0; k < n; ++k) {
            if (fusedStarts[k] - fusedLine != plainStarts[k] - plainLine) abort();
        }
    }
    closeLineReader(&plain);
    closeLineReader(&fused);
    fclose(plainFile);
    fclose(fusedFile);
    return 0;
}
