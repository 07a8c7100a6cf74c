// Live capture: a capture device through the library into an output file.
#pragma once

#include <filesystem>
#include <string>

#include "pipeline/LoadedLibrary.h"

namespace zirir::host {

// The longest --duration: about 115 days, far beyond any capture, well within the frame counts.
constexpr double kLongestCaptureSeconds = 1e7;

struct CaptureOptions {
    std::filesystem::path output;
    std::string device;         // empty: the default capture device
    double durationSeconds = 0; // 0: until stopped
    int realtimeWarningMs = 25; // half a block
};

// Returns the program's exit code.
int RunCapture(const LibraryOptions& library, const CaptureOptions& options);

} // namespace zirir::host
