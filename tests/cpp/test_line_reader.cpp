// Lines are handed out whole, whatever their length; tokens split as "%s" splits.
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
}
