// RunSettings: the seven file paths of a run, the only state kept between runs.
#pragma once

enum RunFileField {
    kRawSDPs = 0,
    kDEM,
    kLogFile,
    kOrderedPlyFile,
    kOrderedVtxFile,
    kDrainFeatureFile,
    kQueueEditFile,
    kRunFileCount
};

// Replaces one path with a copy of text; a null text makes the path absent.
// Returns false, with the path unchanged, when the copy cannot be made.
bool setRunPath(RunFileField field, const char* text);

// The current path of a field, or null when it is absent.
const char* runPath(RunFileField field);
