// One, two or four channels spread to the four microphones: one channel reaches every
// microphone, two alternate, four stay as they are; no other count is taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "NamedCases.h"
#include "pipeline/BlockSource.h"

namespace zirir::test {
namespace {

using zirir::host::kMicrophones;

struct SpreadCase {
    const char* name;
    size_t channels;
    std::vector<int32_t> microphonesOfFrame0; // frame f holds the samples 100 f + channel
};

ZIRIR_NAMED_CASE(SpreadCase, name)

class Spreading : public testing::TestWithParam<SpreadCase> {};

TEST_P(Spreading, GivesEachMicrophoneItsChannel)
{
    const SpreadCase& c = GetParam();
    constexpr size_t kFrames = 5;
    std::vector<int32_t> samples;
    for (size_t f = 0; f < kFrames; ++f)
        for (size_t ch = 0; ch < c.channels; ++ch)
            samples.push_back(static_cast<int32_t>(100 * f + ch));
    // One frame more than given, which must stay as it was.
    std::vector<int32_t> block((kFrames + 1) * kMicrophones, -7);

    zirir::host::SpreadToMicrophones(samples.data(), c.channels, kFrames, block.data());

    for (size_t f = 0; f < kFrames; ++f)
        for (size_t m = 0; m < kMicrophones; ++m)
            EXPECT_EQ(block[f * kMicrophones + m],
                      static_cast<int32_t>(100 * f) + c.microphonesOfFrame0[m])
                << "frame " << f << ", microphone " << m;
    for (size_t m = 0; m < kMicrophones; ++m)
        EXPECT_EQ(block[kFrames * kMicrophones + m], -7) << "past the frames given";
}

INSTANTIATE_TEST_SUITE_P(Channels, Spreading,
                         testing::Values(SpreadCase{"One", 1, {0, 0, 0, 0}},
                                         SpreadCase{"Two", 2, {0, 1, 0, 1}},
                                         SpreadCase{"Four", 4, {0, 1, 2, 3}}),
                         CaseName());

TEST(Spreading, TakesOneTwoOrFourChannelsOnly)
{
    for (int channels = 0; channels <= 8; ++channels)
        EXPECT_EQ(zirir::host::Spreads(channels), channels == 1 || channels == 2 || channels == 4)
            << channels << " channels";
}

} // namespace
} // namespace zirir::test
