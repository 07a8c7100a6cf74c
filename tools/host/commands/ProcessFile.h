// The main form: a recording file through the library into an output file.
#pragma once

#include "pipeline/BlockLoop.h"
#include "pipeline/FileRecording.h"
#include "pipeline/LoadedLibrary.h"

namespace zirir::host {

struct FileOptions {
    RecordingFiles files;
    Pace pace = Pace::Fast; // or RealTime (--realtime)
};

// Returns the program's exit code.
int RunProcessFile(const LibraryOptions& library, const FileOptions& options);

} // namespace zirir::host
