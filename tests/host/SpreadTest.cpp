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

// The counts around the ones taken: none, the one between two and four, the next above four,
// and counts a file may hold (5.1, 7.1) or a broken header announce.
struct CountCase {
    const char* name;
    int channels;
    bool spreads;
};

ZIRIR_NAMED_CASE(CountCase, name)

class ChannelCounts : public testing::TestWithParam<CountCase> {};

TEST_P(ChannelCounts, AreTakenOnlyWhenTheySpread)
{
    EXPECT_EQ(zirir::host::Spreads(GetParam().channels), GetParam().spreads);
}

INSTANTIATE_TEST_SUITE_P(Counts, ChannelCounts,
                         testing::Values(CountCase{"None", 0, false}, CountCase{"One", 1, true},
                                         CountCase{"Two", 2, true}, CountCase{"Three", 3, false},
                                         CountCase{"Four", 4, true}, CountCase{"Five", 5, false},
                                         CountCase{"FivePointOne", 6, false},
                                         CountCase{"SevenPointOne", 8, false},
                                         CountCase{"Negative", -1, false}),
                         CaseName());

} // namespace
} // namespace zirir::test
