// The faults a test asks of a capture through ZIRIR_HOST_TEST_SEAM, a comma-separated list of
// "overrun@BLOCK+FRAMES" (the device drops FRAMES frames once block BLOCK is due),
// "lost@BLOCK" (the device is gone there), "stall@BLOCK+MS" (the capture thread stops reading
// for MS milliseconds there, so that a real device overruns), "hold-writer" (the output is
// written only once the capture is over) and "slow-writer" (each block's write takes 100 ms
// longer, twice a block).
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

    // Items it does not know are left out.
    static FaultSeam Parse(const std::string& items);
    static FaultSeam FromEnvironment();
    bool FaultsDevice() const { return overrunBlock > 0 || lostBlock > 0 || stallBlock > 0; }
};

// A device that overruns, stalls or vanishes where the seam says, around the real one.
class SeamDevice : public CaptureDevice {
public:
    SeamDevice(std::unique_ptr<CaptureDevice> device, const FaultSeam& seam);

    const InputFormat& Format() const override { return m_device->Format(); }

private:
    size_t ReadDevice(int32_t* samples, size_t frames) override;
    int64_t StartOf(int64_t block) const;

    std::unique_ptr<CaptureDevice> m_device;
    FaultSeam m_seam;
    bool m_overran = false;
    bool m_stalled = false;
};

} // namespace zirir::host
