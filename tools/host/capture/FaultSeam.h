// The faults a test asks of a capture through ZIRIR_HOST_TEST_SEAM, a comma-separated list of
// "overrun@BLOCK+FRAMES" (the device drops FRAMES frames once block BLOCK is due),
// "lost@BLOCK" (the device is gone there), "stall@BLOCK+MS" (the capture thread stops reading
// for MS milliseconds there, so that a real device overruns), "hold-writer" (the output is
// written only once the capture is over) and "slow-writer" (each block's write takes 100 ms
// longer, twice a block). Only builds for the tests have the seam (the CMake option
// ZIRIR_HOST_TEST_SEAM); in others nothing reads the variable and no device is faulted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/CaptureDevice.h"

namespace zirir::host {

struct FaultSeam {
    int64_t overrunBlock = 0;
    int64_t overrunFrames = 0;
    int64_t lostBlock = 0;
    int64_t stallBlock = 0;
    int64_t stallMs = 0;
    bool holdWriter = false;
    bool slowWriter = false;

    // The most of each number an item takes: a block of the longest capture, ten minutes of
    // frames, a minute of stall.
    static constexpr int64_t kMostBlock = 200000000;
    static constexpr int64_t kMostFrames = 10000000;
    static constexpr int64_t kMostMs = 60000;

    // False with `error` naming the item where one is unknown or a number is out of its bounds;
    // empty items are none.
    static bool Parse(const std::string& items, FaultSeam& seam, std::string& error);
    // The same of ZIRIR_HOST_TEST_SEAM, the error starting with its name.
    static bool FromEnvironment(FaultSeam& seam, std::string& error);
    bool FaultsDevice() const { return overrunBlock > 0 || lostBlock > 0 || stallBlock > 0; }
};

// The device, or where the seam faults it, one that overruns, stalls or vanishes where the seam
// says around it.
std::unique_ptr<CaptureDevice> WithFaults(std::unique_ptr<CaptureDevice> device,
                                          const FaultSeam& seam);

} // namespace zirir::host
