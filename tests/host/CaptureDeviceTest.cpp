// What every capture device gets from its base, whatever counts its API delivers in: a limit that
// stops the capture at exactly its frame, frames in order at the channels' stride, and one end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "NamedCases.h"
#include "capture/CaptureDevice.h"

namespace zirir::test {
namespace {

using zirir::host::CaptureEvent;

constexpr int kChannels = 2;

// A device API that delivers the counts of a script, in turn, never more than asked; each frame's
// samples are its number and its number negated. At frame `lostAt` it reports the device lost,
// twice, as an API might.
class ScriptedDevice : public zirir::host::CaptureDevice {
public:
    ScriptedDevice(std::vector<size_t> counts, int64_t lostAt)
        : CaptureDevice("scripted"), m_counts(std::move(counts)), m_lostAt(lostAt)
    {
        m_format.channels = kChannels;
        m_format.sampleRate = 16000;
    }
    const zirir::host::InputFormat& Format() const override { return m_format; }

    struct Call {
        int64_t before; // frames delivered before it
        size_t asked;   // what it was allowed
    };
    std::vector<Call> calls;
    int ends = 0;

protected:
    size_t ReadDevice(int32_t* samples, size_t frames) override
    {
        calls.push_back({m_next, frames});
        if (m_lostAt >= 0 && m_next >= m_lostAt) {
            End(CaptureEvent::Kind::DeviceLost, "it was unplugged");
            End(CaptureEvent::Kind::DeviceLost, "it was unplugged again");
            return 0;
        }
        size_t n = std::min(frames, m_counts[m_turn++ % m_counts.size()]);
        if (m_lostAt >= 0)
            n = std::min<size_t>(n, static_cast<size_t>(m_lostAt - m_next));
        for (size_t f = 0; f < n; ++f, ++m_next) {
            samples[f * kChannels] = static_cast<int32_t>(m_next);
            samples[f * kChannels + 1] = -static_cast<int32_t>(m_next);
        }
        return n;
    }
    void Ended() override { ++ends; }

private:
    zirir::host::InputFormat m_format;
    std::vector<size_t> m_counts;
    int64_t m_lostAt;
    size_t m_turn = 0;
    int64_t m_next = 0;
};

struct LimitCase {
    const char* name;
    std::vector<size_t> counts; // what the API delivers per call
    int64_t limit;              // 0: none
    int64_t lostAt;             // -1: never
    size_t readFrames;          // what each Read asks for
    int64_t expectedFrames;
    bool toldLost; // the capture ended by the device's loss, not by the limit
};

ZIRIR_NAMED_CASE(LimitCase, name)

class CaptureLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(CaptureLimit, DeliversExactlyWhatTheLimitOrTheDeviceAllows)
{
    const LimitCase& c = GetParam();
    ScriptedDevice device(c.counts, c.lostAt);
    device.LimitFrames(c.limit);

    std::vector<int32_t> read;
    std::vector<int32_t> buffer(c.readFrames * kChannels);
    for (int call = 0; call < 1000; ++call) {
        const size_t n = device.Read(buffer.data(), c.readFrames);
        ASSERT_LE(n, c.readFrames);
        read.insert(read.end(), buffer.begin(),
                    buffer.begin() + static_cast<std::ptrdiff_t>(n * kChannels));
        if (n < c.readFrames)
            break; // the end: a shorter read comes only there
    }

    ASSERT_EQ(static_cast<int64_t>(read.size()), c.expectedFrames * kChannels);
    for (int64_t f = 0; f < c.expectedFrames; ++f) {
        ASSERT_EQ(read[static_cast<size_t>(f * kChannels)], f) << "frame " << f;
        ASSERT_EQ(read[static_cast<size_t>(f * kChannels + 1)], -f) << "frame " << f;
    }
    EXPECT_EQ(device.FileFramesRead(), c.expectedFrames);
    // The API is asked for at least a frame, and never for one past the limit.
    for (const ScriptedDevice::Call& call : device.calls) {
        EXPECT_GE(call.asked, 1u) << "after " << call.before << " frames";
        if (c.limit > 0) {
            EXPECT_LE(call.before + static_cast<int64_t>(call.asked), c.limit)
                << "after " << call.before << " frames";
        }
    }
    // Over is over: later reads give nothing and ask the API for nothing.
    const size_t callsAtTheEnd = device.calls.size();
    EXPECT_EQ(device.Read(buffer.data(), c.readFrames), 0u);
    EXPECT_EQ(device.calls.size(), callsAtTheEnd);
    EXPECT_GE(device.ends, 1);

    const std::vector<CaptureEvent> events = device.Events().Take();
    if (c.toldLost) {
        ASSERT_EQ(events.size(), 1u) << "a device lost twice is told once";
        EXPECT_EQ(events[0].kind, CaptureEvent::Kind::DeviceLost);
        EXPECT_EQ(events[0].framesBefore, c.lostAt);
        EXPECT_EQ(events[0].reason, "it was unplugged");
    } else {
        EXPECT_TRUE(events.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, CaptureLimit,
    testing::Values(
        // The limit falls inside a delivery, inside a read, and on a read's boundary.
        LimitCase{"LimitInsideADelivery", {7}, 10, -1, 4, 10, false},
        LimitCase{"OddDeliveriesSmallReads", {3, 1, 5, 2}, 11, -1, 4, 11, false},
        LimitCase{"OneFrameAtATime", {1}, 9, -1, 800, 9, false},
        LimitCase{"LimitOnAReadBoundary", {800}, 1600, -1, 800, 1600, false},
        LimitCase{"LimitOfOneFrame", {800}, 1, -1, 800, 1, false},
        // The device's loss ends it: the frames before it, and one event.
        LimitCase{"LostWithoutALimit", {3, 5}, 0, 13, 4, 13, true},
        LimitCase{"LostBeforeTheLimit", {6}, 100, 8, 5, 8, true},
        LimitCase{"LimitBeforeTheLoss", {6}, 7, 20, 5, 7, false}),
    CaseName());

TEST(CaptureStop, EndsTheCaptureAtTheNextRead)
{
    ScriptedDevice device({4}, -1);
    std::vector<int32_t> buffer(8 * kChannels);
    ASSERT_EQ(device.Read(buffer.data(), 8), 8u);
    device.Stop();
    const size_t calls = device.calls.size();
    EXPECT_EQ(device.Read(buffer.data(), 8), 0u);
    EXPECT_EQ(device.calls.size(), calls) << "the API was read after the stop";
    EXPECT_EQ(device.FileFramesRead(), 8);
    EXPECT_TRUE(device.Events().Take().empty());
}

} // namespace
} // namespace zirir::test
