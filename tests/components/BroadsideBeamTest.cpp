// The reference effect's filter and beam on their own: frequency response, block seams, bypass.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "NamedCases.h"
#include "components/reference-effect/BroadsideBeam.h"

namespace {

constexpr double kRate = 16000.0;
constexpr double kCutoff = 80.0;
constexpr uint32_t kMics = CBroadsideBeam::kMicrophones;
constexpr uint32_t kOuts = CBroadsideBeam::kOutputChannels;
const double kPi = std::acos(-1.0);

// Interleaved four-microphone input with one sine on microphone 0 and silence elsewhere.
std::vector<float> SineOnMicZero(double frequency, uint32_t frames)
{
    std::vector<float> input(frames * kMics, 0.0f);
    for (uint32_t n = 0; n < frames; ++n)
        input[n * kMics] = static_cast<float>(0.5 * std::sin(2.0 * kPi * frequency * n / kRate));
    return input;
}

// Amplitude of one frequency in one output channel over [first, first + count) frames, by
// correlation with a sine and a cosine over a whole number of periods.
double Amplitude(const std::vector<float>& output, uint32_t channel, double frequency,
                 uint32_t first, uint32_t count)
{
    double re = 0.0;
    double im = 0.0;
    for (uint32_t n = first; n < first + count; ++n) {
        const double phase = 2.0 * kPi * frequency * n / kRate;
        re += output[n * kOuts + channel] * std::cos(phase);
        im += output[n * kOuts + channel] * std::sin(phase);
    }
    return 2.0 * std::sqrt(re * re + im * im) / count;
}

struct ResponseCase {
    const char* name;
    double frequency;
    double expectedDb;
    double toleranceDb;
};

ZIRIR_NAMED_CASE(ResponseCase, name)

class HighPassResponse : public testing::TestWithParam<ResponseCase> {};

// One second to settle, one second measured: every frequency here fits a whole number of periods.
TEST_P(HighPassResponse, MatchesASecondOrderButterworthAt80Hz)
{
    const ResponseCase& c = GetParam();
    const uint32_t frames = 2 * static_cast<uint32_t>(kRate);
    const std::vector<float> input = SineOnMicZero(c.frequency, frames);
    std::vector<float> output(frames * kOuts);
    CBroadsideBeam beam(kRate, kCutoff);
    for (uint32_t block = 0; block < frames / 800; ++block)
        beam.Process(input.data() + block * 800 * kMics, output.data() + block * 800 * kOuts, 800);

    const uint32_t settled = static_cast<uint32_t>(kRate);
    const double single = Amplitude(output, 1, c.frequency, settled, settled);
    const double beamed = Amplitude(output, 0, c.frequency, settled, settled);
    EXPECT_NEAR(20.0 * std::log10(single / 0.5), c.expectedDb, c.toleranceDb);
    // Only microphone 0 carries the tone, so the beam holds a quarter of it.
    EXPECT_NEAR(beamed / single, 0.25, 1e-6);
}

// |H|^2 = r^4 / (1 + r^4) with r = f / 80 Hz.
INSTANTIATE_TEST_SUITE_P(Frequencies, HighPassResponse,
                         testing::Values(ResponseCase{"At20Hz", 20.0, -24.1, 0.3},
                                         ResponseCase{"At40Hz", 40.0, -12.3, 0.2},
                                         ResponseCase{"AtCutoff", 80.0, -3.01, 0.05},
                                         ResponseCase{"At440Hz", 440.0, 0.0, 0.02},
                                         ResponseCase{"At1kHz", 1000.0, 0.0, 0.01}),
                         zirir::test::CaseName());

// The filter history carries over from one block to the next: blocks of any size give the same
// samples as one long call.
TEST(BroadsideBeam, BlockSeamsLeaveNoTrace)
{
    const uint32_t frames = 2400;
    std::vector<float> input(frames * kMics);
    for (uint32_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(std::sin(0.37 * i) + 0.3);

    std::vector<float> whole(frames * kOuts);
    CBroadsideBeam once(kRate, kCutoff);
    once.Process(input.data(), whole.data(), frames);

    const uint32_t sizes[] = {800, 1, 799, 37, 763};
    std::vector<float> pieces(frames * kOuts);
    CBroadsideBeam blocks(kRate, kCutoff);
    uint32_t done = 0;
    for (uint32_t size : sizes) {
        blocks.Process(input.data() + done * kMics, pieces.data() + done * kOuts, size);
        done += size;
    }
    ASSERT_EQ(done, frames);
    EXPECT_EQ(pieces, whole);
}

TEST(BroadsideBeam, ResetForgetsTheHistory)
{
    std::vector<float> input(800 * kMics, 0.75f);
    std::vector<float> fresh(800 * kOuts);
    std::vector<float> again(800 * kOuts);
    CBroadsideBeam beam(kRate, kCutoff);
    beam.Process(input.data(), fresh.data(), 800);
    beam.Process(input.data(), again.data(), 800);
    EXPECT_NE(again, fresh);
    beam.Reset();
    beam.Process(input.data(), again.data(), 800);
    EXPECT_EQ(again, fresh);
}

TEST(BroadsideBeam, PassThroughCopiesMicrophonesZeroAndOneUnchanged)
{
    std::vector<float> input(800 * kMics);
    for (uint32_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(i) * (i % 2 == 0 ? 1.0f : -1.0f);
    std::vector<float> output(800 * kOuts, 99.0f);
    CBroadsideBeam::PassThrough(input.data(), output.data(), 800);
    for (uint32_t n = 0; n < 800; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(output[n * kOuts], input[n * kMics]);
        ASSERT_EQ(output[n * kOuts + 1], input[n * kMics + 1]);
    }
}

} // namespace
