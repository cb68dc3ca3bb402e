/*
 * Runs the test functions one after another in one process and exits 1 if a check failed. Their
 * checks add to two shared counters. Loading vertex text obtains and prepares the stores first,
 * silences the console for the load alone, and leaves the stores filled for the caller to inspect.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "check.h"
#include "terrain/drainage_store.h"
#include "terrain/sdp_loader.h"

int gChecks = 0;
int gFailures = 0;

FILE* textFile(const char* text) {
    FILE* f = tmpfile();
    fwrite(text, 1, strlen(text), f);
    rewind(f);
    return f;
}

void silenceStdout(bool quiet) {
    static int saved = -1;
    // Text still buffered must leave before descriptor 1 changes, or it would come out at the
    // wrong destination. A saved descriptor of -1 means not silenced, so repeating a call changes
    // nothing.
    fflush(stdout);
    if (quiet && saved < 0) {
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    } else if (!quiet && saved >= 0) {
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }
}

int loadVertexText(const char* text) {
    FILE* f = textFile(text);
    CHECK(obtainDrainageStores());
    prepareStores();
    silenceStdout(true);
    int status = loadSDPVertices(f);
    silenceStdout(false);
    fclose(f);
    return status;
}

int main() {
    testNumberConversion();
    testFixedFormat();
    testLineReader();
    testElevationGrid();
    testSDPLoader();
    testVertexElevations();
    testNodeAssignment();
    printf("%d checks, %d failures\n", gChecks, gFailures);
    return gFailures == 0 ? 0 : 1;
}
