// The test seam's faults of a capture device.
#include "capture/FaultSeam.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "LibraryFormat.h"

namespace zirir::host {

namespace {

// Reads a test's list of faults into a FaultSeam and acts out the device's faults. SeamDevice
// wraps the real device and is read in its place: a read passes through to the wrapped device
// unless a fault is due, when it first pauses, throws frames away or reports the device gone. A
// fault's block is turned into a count of device frames and compared with what the wrapper has
// delivered. The writer's faults are parsed here too, but alone they leave the device unwrapped.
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

namespace {

// "NAME@A" or "NAME@A+B" with each number of digits only, from 1 to its bound.
bool Numbers(const std::string& item, const std::string& name, std::vector<int64_t> bounds,
             std::vector<int64_t>& values)
{
    const std::string prefix = name + "@";
    if (item.compare(0, prefix.size(), prefix) != 0)
        return false;
    values.clear();
    size_t at = prefix.size();
    // The bounds set how many numbers must follow: with two of them "overrun@5" fails for want of
    // a "+", and "overrun@5+100+7" fails at the end because text is left over.
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (i > 0 && (at >= item.size() || item[at++] != '+'))
            return false;
        const size_t end = item.find_first_not_of("0123456789", at);
        const std::string digits = item.substr(at, end == std::string::npos ? end : end - at);
        // Nineteen digits would overflow before the bound is checked.
        if (digits.empty() || digits.size() > 18)
            return false;
        const int64_t value = std::stoll(digits);
        if (value < 1 || value > bounds[i])
            return false;
        values.push_back(value);
        at += digits.size();
    }
    return at == item.size();
}

} // namespace

// An item given twice keeps its last numbers. On failure `seam` holds the items read before the
// bad one.
bool FaultSeam::Parse(const std::string& items, FaultSeam& seam, std::string& error)
{
    seam = FaultSeam();
    size_t start = 0;
    while (start <= items.size()) {
        // With no further comma find gives npos, the largest value, so the item runs to the end of
        // the text.
        const size_t end = std::min(items.find(',', start), items.size());
        const std::string item = items.substr(start, end - start);
        std::vector<int64_t> values;
        if (item.empty()) {
        } else if (Numbers(item, "overrun", {kMostBlock, kMostFrames}, values)) {
            seam.overrunBlock = values[0];
            seam.overrunFrames = values[1];
        } else if (Numbers(item, "lost", {kMostBlock}, values)) {
            seam.lostBlock = values[0];
        } else if (Numbers(item, "stall", {kMostBlock, kMostMs}, values)) {
            seam.stallBlock = values[0];
            seam.stallMs = values[1];
        } else if (item == "hold-writer") {
            seam.holdWriter = true;
        } else if (item == "slow-writer") {
            seam.slowWriter = true;
        } else {
            error = "'" + item +
                    "' is no fault: overrun@BLOCK+FRAMES, lost@BLOCK, "
                    "stall@BLOCK+MS (BLOCK 1 to " +
                    std::to_string(kMostBlock) + ", FRAMES 1 to " + std::to_string(kMostFrames) +
                    ", MS 1 to " + std::to_string(kMostMs) + "), hold-writer or slow-writer";
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool FaultSeam::FromEnvironment(FaultSeam& seam, std::string& error)
{
    const char* text = std::getenv("ZIRIR_HOST_TEST_SEAM");
    seam = FaultSeam();
    if (text == nullptr || Parse(text, seam, error))
        return true;
    // Named here, so that a build without the seam holds no word of it.
    error = "ZIRIR_HOST_TEST_SEAM: " + error;
    return false;
}

std::unique_ptr<CaptureDevice> WithFaults(std::unique_ptr<CaptureDevice> device,
                                          const FaultSeam& seam)
{
    if (!seam.FaultsDevice())
        return device;
    return std::make_unique<SeamDevice>(std::move(device), seam);
}

// The base is built before the members, so the name is read before `device` is moved into
// m_device.
SeamDevice::SeamDevice(std::unique_ptr<CaptureDevice> device, const FaultSeam& seam)
    : CaptureDevice(device->Name()), m_device(std::move(device)), m_seam(seam)
{
}

size_t SeamDevice::ReadDevice(int32_t* samples, size_t frames)
{
    const int64_t overrunAt = StartOf(m_seam.overrunBlock);
    const int64_t lostAt = StartOf(m_seam.lostBlock);
    const int64_t stallAt = StartOf(m_seam.stallBlock);
    // The order decides when faults share a block: the stall comes first, and a loss returns
    // before the overrun, which then drops nothing.
    if (m_seam.stallBlock > 0 && Delivered() == stallAt && !m_stalled) {
        m_stalled = true;
        // In slices, so that an interrupt or the end of the capture is heard meanwhile.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_seam.stallMs);
        while (std::chrono::steady_clock::now() < until && !Interrupted() && !Stopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (m_seam.lostBlock > 0 && Delivered() == lostAt) {
        End(CaptureEvent::Kind::DeviceLost, "it was removed");
        return 0;
    }
    if (m_seam.overrunBlock > 0 && Delivered() == overrunAt && !m_overran) {
        m_overran = true;
        // Read and dropped a chunk at a time, however many the seam asks for.
        constexpr size_t kChunk = 4096;
        std::vector<int32_t> dropped(kChunk * static_cast<size_t>(Format().channels));
        const auto wanted = static_cast<size_t>(m_seam.overrunFrames);
        size_t skipped = 0;
        // These reads do not move Delivered(), since their frames are not returned. For 10000
        // frames they ask for 4096, 4096 and 1808 when each is filled; a shorter read only adds
        // turns.
        while (skipped < wanted) {
            const size_t n = m_device->Read(dropped.data(), std::min(kChunk, wanted - skipped));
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
    // The tests above compare for equality, so a read must end on a fault's frame. With 1500
    // frames delivered, a fault at 1600 and 800 asked for, this asks for 100.
    const size_t n = m_device->Read(samples, frames);
    // Callers hold the wrapper and take its events, so the wrapped device's are passed on, after a
    // read of 0 too, which may carry the reason for the end.
    for (CaptureEvent& event : m_device->Events().Take())
        Events().Add(event);
    return n;
}

int64_t SeamDevice::StartOf(int64_t block) const
{
    // No fault gives -1, which a count of frames never equals. Blocks are counted in library
    // frames, so they are scaled to the device's rate, multiplying first to keep the fraction: at
    // three times the library rate block 3 starts after 6 * kBlockFrames frames.
    return block <= 0 ? -1
                      : (block - 1) * static_cast<int64_t>(kBlockFrames) * Format().sampleRate /
                            kLibraryRate;
}

} // namespace zirir::host
