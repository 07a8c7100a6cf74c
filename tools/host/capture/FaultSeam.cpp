// The test seam's faults of a capture device.
#include "capture/FaultSeam.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "LibraryFormat.h"

namespace zirir::host {

namespace {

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

} // namespace

FaultSeam FaultSeam::Parse(const std::string& items)
{
    FaultSeam seam;
    size_t start = 0;
    while (start <= items.size()) {
        const size_t end = std::min(items.find(',', start), items.size());
        const std::string item = items.substr(start, end - start);
        long long block = 0, frames = 0;
        if (std::sscanf(item.c_str(), "overrun@%lld+%lld", &block, &frames) == 2) {
            seam.overrunBlock = block;
            seam.overrunFrames = frames;
        } else if (std::sscanf(item.c_str(), "lost@%lld", &block) == 1) {
            seam.lostBlock = block;
        } else if (std::sscanf(item.c_str(), "stall@%lld+%lld", &block, &frames) == 2) {
            seam.stallBlock = block;
            seam.stallMs = frames;
        } else if (item == "hold-writer") {
            seam.holdWriter = true;
        } else if (item == "slow-writer") {
            seam.slowWriter = true;
        }
        start = end + 1;
    }
    return seam;
}

FaultSeam FaultSeam::FromEnvironment()
{
    const char* text = std::getenv("ZIRIR_HOST_TEST_SEAM");
    return text == nullptr ? FaultSeam() : Parse(text);
}

std::unique_ptr<CaptureDevice> WithFaults(std::unique_ptr<CaptureDevice> device,
                                          const FaultSeam& seam)
{
    if (!seam.FaultsDevice())
        return device;
    return std::make_unique<SeamDevice>(std::move(device), seam);
}

SeamDevice::SeamDevice(std::unique_ptr<CaptureDevice> device, const FaultSeam& seam)
    : CaptureDevice(device->Name()), m_device(std::move(device)), m_seam(seam)
{
}

size_t SeamDevice::ReadDevice(int32_t* samples, size_t frames)
{
    const int64_t overrunAt = StartOf(m_seam.overrunBlock);
    const int64_t lostAt = StartOf(m_seam.lostBlock);
    const int64_t stallAt = StartOf(m_seam.stallBlock);
    if (m_seam.stallBlock > 0 && Delivered() == stallAt && !m_stalled) {
        m_stalled = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(m_seam.stallMs));
    }
    if (m_seam.lostBlock > 0 && Delivered() == lostAt) {
        End(CaptureEvent::Kind::DeviceLost, "it was removed");
        return 0;
    }
    if (m_seam.overrunBlock > 0 && Delivered() == overrunAt && !m_overran) {
        m_overran = true;
        std::vector<int32_t> dropped(static_cast<size_t>(m_seam.overrunFrames) *
                                     static_cast<size_t>(Format().channels));
        size_t skipped = 0;
        while (skipped < static_cast<size_t>(m_seam.overrunFrames)) {
            const size_t n =
                m_device->Read(dropped.data(), static_cast<size_t>(m_seam.overrunFrames) - skipped);
            if (n == 0)
                break;
            skipped += n;
        }
        Overrun(static_cast<int64_t>(skipped));
    }
    // Never read past the next fault, so that it happens at its frame.
    for (int64_t at : {overrunAt, lostAt, stallAt})
        if (at > Delivered() && at - Delivered() < static_cast<int64_t>(frames))
            frames = static_cast<size_t>(at - Delivered());
    const size_t n = m_device->Read(samples, frames);
    for (CaptureEvent& event : m_device->Events().Take())
        Events().Add(event);
    return n;
}

int64_t SeamDevice::StartOf(int64_t block) const
{
    return block <= 0 ? -1
                      : (block - 1) * static_cast<int64_t>(kBlockFrames) * Format().sampleRate /
                            kLibraryRate;
}

} // namespace zirir::host
