// Live capture: a capture device through the library into an output file, and the device list.
#pragma once

#include <string>

#include "commands/ProcessFile.h"

namespace zirir::host {

// The longest --duration: about 115 days, far beyond any capture, well within the frame counts.
constexpr double kLongestCaptureSeconds = 1e7;

struct CaptureOptions {
    ProcessOptions process;     // output, library, effect and debug output as for a file
    std::string device;         // empty: the default capture device
    double durationSeconds = 0; // 0: until stopped
    int realtimeWarningMs = 25; // half a block
};

// Both return the program's exit code.
int RunCapture(const CaptureOptions& options);
int RunDevices();

} // namespace zirir::host
