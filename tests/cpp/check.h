// A minimal check harness: failures are counted and printed, the program exits 1 if any.
#pragma once

#include <cstdio>

extern int gChecks;
extern int gFailures;

#define CHECK(cond)                                                              \
    do {                                                                         \
        ++gChecks;                                                               \
        if (!(cond)) {                                                           \
            ++gFailures;                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                        \
    } while (0)

#define CHECK_MSG(cond, ...)                                 \
    do {                                                     \
        ++gChecks;                                           \
        if (!(cond)) {                                       \
            ++gFailures;                                     \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__); \
            fprintf(stderr, __VA_ARGS__);                    \
            fputc('\n', stderr);                             \
        }                                                    \
    } while (0)

void testNumberConversion();
void testFixedFormat();
void testLineReader();
void testElevationGrid();
void testNodeAssignment();
void testSDPLoader();
void testVertexElevations();

// Sends the console lines of the code under test to /dev/null, or back.
void silenceStdout(bool quiet);

// Loads vertex-file text into fresh drainage stores, quietly. Returns the load's status.
int loadVertexText(const char* text);

// A FILE* holding text, positioned at its start.
FILE* textFile(const char* text);
