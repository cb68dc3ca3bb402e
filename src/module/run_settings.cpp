#include "module/run_settings.h"

#include <cstdlib>
#include <cstring>

#ifndef RILLWARD_DATA_DIR
#define RILLWARD_DATA_DIR ""
#endif

namespace {

// Defaults in the order of RunFileField.
const char* const kDefaultNames[kRunFileCount] = {
    "RawSDPs.txt",        "DEMxyz.txt",           "LogFile.txt",   "OrderedPlysFile.txt",
    "OrderedVtxsFile.txt", "DrainFeasNetwork.txt", "QueuedEdit.txt",
};

struct RunSettings {
    char* paths[kRunFileCount];
    bool loaded;  // the defaults are in place
};

RunSettings gRunSettings = {};

char* copyText(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    char* copy = static_cast<char*>(malloc(la + lb + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, a, la);
    memcpy(copy + la, b, lb + 1);
    return copy;
}

// The defaults join the build's data directory and the file name; an empty
// directory leaves the name relative to the working directory.
void loadDefaults() {
    if (gRunSettings.loaded) return;
    gRunSettings.loaded = true;
    const char* dir = RILLWARD_DATA_DIR;
    size_t n = strlen(dir);
    const char* sep = (n > 0 && dir[n - 1] != '/') ? "/" : "";
    for (int f = 0; f < kRunFileCount; ++f) {
        char* withSep = copyText(dir, sep);
        gRunSettings.paths[f] = withSep ? copyText(withSep, kDefaultNames[f]) : nullptr;
        free(withSep);
    }
}

}  // namespace

bool setRunPath(RunFileField field, const char* text) {
    loadDefaults();
    char* copy = nullptr;
    if (text != nullptr) {
        copy = copyText(text, "");
        if (copy == nullptr) return false;
    }
    free(gRunSettings.paths[field]);
    gRunSettings.paths[field] = copy;
    return true;
}

const char* runPath(RunFileField field) {
    loadDefaults();
    return gRunSettings.paths[field];
}
