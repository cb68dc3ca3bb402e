// The seven open files of one run: opened in a fixed order, closed on every path.
#pragma once

#include <cstdio>

#include "module/run_settings.h"

struct RunFiles {
    FILE* streams[kRunFileCount];  // indexed by RunFileField; null when not open
};

// Opens the seven files in order. At the first one that cannot be opened it
// prints that file's message, closes the others and returns false.
bool openRunFiles(RunFiles* files);

// Closes every open file. Returns the first output field, in opening order,
// whose writes or closing failed, or kRunFileCount when all went well.
RunFileField closeRunFiles(RunFiles* files);

// The message for a failed write of an output field.
const char* writeFailureMessage(RunFileField field);
