// Lines are handed out whole, whatever their length; tokens split as "%s" splits.
#include <cstdint>
#include <cstring>
#include <string>

#include "check.h"
#include "terrain/line_reader.h"

namespace {

std::string lineText(const char* line) {
    const char* end = line;
    while (!atLineEnd(end)) ++end;
    return std::string(line, end);
}

}  // namespace

void testLineReader() {
    // A line longer than the block buffer, CRLF, a NUL inside a line, no final line feed.
    std::string longLine(3u << 20, 'a');
    longLine[1u << 20] = ' ';
    std::string text = "first\r\n" + longLine + "\n" + std::string("x\0y z\n", 6) + "\nlast";
    FILE* f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    LineReader r;
    CHECK(openLineReader(&r, f));
    const char* line = nextLine(&r);
    CHECK(line != nullptr && lineText(line) == "first\r");
    line = nextLine(&r);
    CHECK(line != nullptr && lineText(line) == longLine);
    const char* tokens[3];
    CHECK(line != nullptr && findTokens(line, tokens, 3) == 2);
    line = nextLine(&r);
    CHECK(line != nullptr && lineText(line) == "x");  // the text ends at the NUL
    line = nextLine(&r);
    CHECK(line != nullptr && lineText(line).empty());
    line = nextLine(&r);
    CHECK(line != nullptr && lineText(line) == "last");
    CHECK(nextLine(&r) == nullptr);
    CHECK(nextLine(&r) == nullptr);
    CHECK(!r.outOfMemory);
    closeLineReader(&r);
    fclose(f);

    // Tokens: any run of white space separates, CR included; the count stops at what is asked.
    struct Case {
        const char* line;
        int ask;
        int found;
    } cases[] = {
        {"a\tb\tc\n", 3, 3},      {"  a  \t b\t\tc  d\n", 3, 3}, {"a b\r\n", 3, 2}, {"\n", 3, 0},
        {" \t \r\n", 3, 0},       {"1 2 3 4 5 6 7\n", 8, 7},    {"1 2 3 4 5 6 7 8 9\n", 8, 8},
        {"a\vb\fc\n", 3, 3},
    };
    for (const Case& c : cases) {
        const char* starts[8];
        CHECK_MSG(findTokens(c.line, starts, c.ask) == c.found, "tokens of \"%s\"", c.line);
    }

    // Reading a line with its tokens in one pass finds the same starts, also for
    // tokens across 16-byte blocks and for lines longer than its 64 bytes.
    std::string wide = std::string(70, 'x') + " y z\n";
    const char* blockCases[] = {"a\tb\tc\n", "  a  \t b\t\tc  d\n", "a b\r\n", "\n", " \t \r\n",
                                "1 2 3 4 5 6 7\n", "1 2 3 4 5 6 7 8 9\n", "a\vb\fc\n",
                                "308000.50\t4408999.50\t310.164\n", "               abcdefghij   k l\n",
                                "0123456789abcde f\n", "a b\0c d e f g h\n", wide.c_str()};
    for (const char* sample : blockCases) {
        char padded[256] = {};
        memcpy(padded, sample, strlen(sample));
        for (int ask : {1, 3, 8}) {
            FILE* one = tmpfile();
            fwrite(sample, 1, strlen(sample), one);
            rewind(one);
            LineReader sampleReader;
            CHECK(openLineReader(&sampleReader, one));
            const char* plain[8];
            const char* block[8];
            int n = findTokens(padded, plain, ask);
            int found = -1;
            const char* read = nextLineTokens(&sampleReader, block, ask, &found);
            CHECK_MSG(read != nullptr && found == n, "count of \"%s\"", sample);
            for (int k = 0; read != nullptr && k < n; ++k) {
                CHECK_MSG(block[k] - read == plain[k] - padded, "token %d of \"%s\"", k, sample);
            }
            closeLineReader(&sampleReader);
            fclose(one);
        }
    }

    // Reading lines with their tokens in one pass gives what nextLine and the token
    // scan give, across the reader's block ends too: short and long lines, NULs, CRs,
    // empty lines, runs of blanks, no final line feed.
    const char* pieces[] = {"308000.50", "\t", " ", "4408999.50", "310.164", "\r", "  ", "-0.000", "x"};
    std::string many;
    uint32_t seed = 12345;
    while (many.size() < (5u << 19)) {
        seed = seed * 1103515245u + 12345u;
        int parts = static_cast<int>((seed >> 16) % 24);
        if ((seed >> 8) % 97 == 0) many += std::string((seed >> 4) % 300, 'w');
        if ((seed >> 9) % 89 == 0) many.push_back('\0');
        for (int k = 0; k < parts; ++k) many += pieces[(seed >> (k % 13)) % 9];
        many.push_back('\n');
    }
    many += "tail without a line feed";
    FILE* plainFile = tmpfile();
    FILE* fusedFile = tmpfile();
    fwrite(many.data(), 1, many.size(), plainFile);
    fwrite(many.data(), 1, many.size(), fusedFile);
    rewind(plainFile);
    rewind(fusedFile);
    LineReader plainReader;
    LineReader fusedReader;
    CHECK(openLineReader(&plainReader, plainFile) && openLineReader(&fusedReader, fusedFile));
    int lines = 0;
    bool same = true;
    for (;;) {
        const char* plainTokens[8];
        const char* fusedTokens[8];
        const char* plainLine = nextLine(&plainReader);
        int found = -1;
        const char* fusedLine = nextLineTokens(&fusedReader, fusedTokens, 8, &found);
        if (plainLine == nullptr || fusedLine == nullptr) {
            same = same && plainLine == fusedLine;
            break;
        }
        ++lines;
        int n = findTokens(plainLine, plainTokens, 8);
        same = same && lineText(plainLine) == lineText(fusedLine) && n == found;
        for (int k = 0; same && k < n; ++k) same = plainTokens[k] - plainLine == fusedTokens[k] - fusedLine;
        if (!same) break;
    }
    CHECK_MSG(same, "line %d read in one pass differs", lines);
    // The bytes after the last read ones are left from the block before: a line
    // feed among them ends no line.
    std::string stale;
    for (int k = 0; k < (1 << 19); ++k) stale += "a\n";
    stale += "b\nzzz";
    FILE* staleFile = tmpfile();
    fwrite(stale.data(), 1, stale.size(), staleFile);
    rewind(staleFile);
    LineReader staleReader;
    CHECK(openLineReader(&staleReader, staleFile));
    std::string last;
    int staleLines = 0;
    int staleFound;
    const char* staleTokens[3];
    while (const char* l = nextLineTokens(&staleReader, staleTokens, 3, &staleFound)) {
        last = lineText(l);
        ++staleLines;
    }
    CHECK(staleLines == (1 << 19) + 2 && last == "zzz");
    closeLineReader(&staleReader);
    fclose(staleFile);
    CHECK_MSG(lines > 20000, "only %d lines", lines);
    closeLineReader(&plainReader);
    closeLineReader(&fusedReader);
    fclose(plainFile);
    fclose(fusedFile);
}
