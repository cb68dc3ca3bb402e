/*
 * Opens and closes the files of a run by walking one table, kFileRoles, which gives each field its
 * mode and messages. The table's order is the opening order and also decides which failure is
 * reported first, while the streams are stored by field. When an opening fails, openRunFiles calls
 * closeRunFiles, so no stream stays open.
 */
#include "driver/run_files.h"

#include <sys/stat.h>

namespace {

struct FileRole {
    RunFileField field;
    const char* mode;
    const char* openMessage;
    // Null for the two inputs, which is how closeRunFiles leaves them out of its result.
    const char* writeMessage;
};

// Opening order of a run.
const FileRole kFileRoles[kRunFileCount] = {
    {kRawSDPs, "r", "Could not open the Raw SDP Vertices file \n", nullptr},
    {kDEM, "r", "Could not open the LiDAR DEM points file. \n", nullptr},
    {kLogFile, "w", "Could not create the Log file. \n", "\n Could not write the Log file. \n"},
    {kOrderedPlyFile, "w",
     "Could not create the output Ordered Surface Drainage PLY Features file. \n",
     "\n Could not write the output Ordered Surface Drainage PLY Features file. \n"},
    {kOrderedVtxFile, "w",
     "Could not create the output Ordered Surface Drainage VTX Features file. \n",
     "\n Could not write the output Ordered Surface Drainage VTX Features file. \n"},
    {kDrainFeatureFile, "w", "Could not create the Drain Lines file. \n",
     "\n Could not write the Drain Lines file. \n"},
    {kQueueEditFile, "w", "Could not create the output Queued Edit Features file. \n",
     "\n Could not write the output Queued Edit Features file. \n"},
};

const char kDrainLinesHeader[] = "ID Num UpstreamPLYNbrs DownstreamPLYNbrs \n";

// A directory opens for reading on Linux and would read as an empty file.
FILE* openRegular(const char* path, const char* mode) {
    // An absent path counts as a file that cannot be opened and gets the same message.
    if (path == nullptr) return nullptr;
    FILE* f = fopen(path, mode);
    if (f == nullptr) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(f);
        return nullptr;
    }
    return f;
}

}  // namespace

bool openRunFiles(RunFiles* files) {
    // Lets closeRunFiles pass over the fields not yet reached when an opening fails.
    for (int f = 0; f < kRunFileCount; ++f) files->streams[f] = nullptr;
    for (const FileRole& role : kFileRoles) {
        FILE* stream = openRegular(runPath(role.field), role.mode);
        if (stream == nullptr) {
            fputs(role.openMessage, stdout);
            closeRunFiles(files);
            return false;
        }
        files->streams[role.field] = stream;
        if (role.field == kDrainFeatureFile) fputs(kDrainLinesHeader, stream);
    }
    return true;
}

RunFileField closeRunFiles(RunFiles* files) {
    RunFileField failed = kRunFileCount;
    for (const FileRole& role : kFileRoles) {
        FILE* stream = files->streams[role.field];
        if (stream == nullptr) continue;
        // The error flag must be read before fclose ends the stream; fclose can fail by itself
        // while flushing, so either one counts.
        bool bad = ferror(stream) != 0;
        if (fclose(stream) != 0) bad = true;
        files->streams[role.field] = nullptr;
        // The first failure is kept: if the Ply and the queued-edit file both fail, the Ply field
        // is returned.
        if (bad && role.writeMessage != nullptr && failed == kRunFileCount) failed = role.field;
    }
    return failed;
}

const char* writeFailureMessage(RunFileField field) {
    for (const FileRole& role : kFileRoles) {
        if (role.field == field) return role.writeMessage;
    }
    return nullptr;
}
