// The histogram of the library's call times: its percentiles within 1/16 above the true ones,
// the longest call, and the longest after the first, which includes the library's one-time wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "NamedCases.h"
#include "pipeline/BlockTimes.h"

namespace zirir::test {
namespace {

using std::chrono::nanoseconds;
using zirir::host::BlockTimes;

struct DistributionCase {
    const char* name;
    std::function<std::vector<int64_t>()> calls; // nanoseconds, in block order
};

ZIRIR_NAMED_CASE(DistributionCase, name)

// The call a fraction of the calls did not exceed, as the summary means it: of the calls sorted,
// the one at the fraction's rounded rank.
int64_t TruePercentile(std::vector<int64_t> calls, double fraction)
{
    std::sort(calls.begin(), calls.end());
    const auto rank =
        static_cast<size_t>(std::llround(fraction * static_cast<double>(calls.size())));
    return calls[std::max<size_t>(rank, 1) - 1];
}

class Percentiles : public testing::TestWithParam<DistributionCase> {};

TEST_P(Percentiles, AreWithinASixteenthAboveTheTrueOnes)
{
    const std::vector<int64_t> calls = GetParam().calls();
    BlockTimes times;
    for (size_t i = 0; i < calls.size(); ++i)
        times.Add(static_cast<int64_t>(i + 1), nanoseconds(calls[i]));

    EXPECT_EQ(times.Count(), calls.size());
    for (double fraction : {0.01, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        const int64_t truth = TruePercentile(calls, fraction);
        const int64_t given = times.Percentile(fraction).count();
        SCOPED_TRACE(testing::Message() << "p" << fraction * 100 << ": true " << truth << " ns");
        EXPECT_GE(given, truth);
        EXPECT_LE(static_cast<double>(given), static_cast<double>(truth) * (1.0 + 1.0 / 16));
    }
    EXPECT_EQ(times.Longest().count(), *std::max_element(calls.begin(), calls.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Percentiles,
    testing::Values(DistributionCase{"AllAlike", [] { return std::vector<int64_t>(1000, 41000); }},
                    // Below 16 ns every nanosecond has a bucket of its own.
                    DistributionCase{"BelowSixteenNanoseconds",
                                     [] {
                                         std::vector<int64_t> calls;
                                         for (int64_t ns = 0; ns < 16; ++ns)
                                             calls.insert(calls.end(), 10, ns);
                                         return calls;
                                     }},
                    // Every power of two from 16 ns to a second, and the values just beside it.
                    DistributionCase{"AcrossTheBucketEdges",
                                     [] {
                                         std::vector<int64_t> calls;
                                         for (int64_t edge = 16; edge <= 1'000'000'000; edge *= 2)
                                             calls.insert(calls.end(), {edge - 1, edge, edge + 1});
                                         return calls;
                                     }},
                    DistributionCase{"Spread",
                                     [] {
                                         std::vector<int64_t> calls;
                                         for (int64_t ns = 1000; ns < 2'000'000; ns += 997)
                                             calls.push_back(ns);
                                         return calls;
                                     }},
                    DistributionCase{"OneSlowCallAmongFastOnes",
                                     [] {
                                         std::vector<int64_t> calls(999, 12000);
                                         calls.push_back(100'000'000);
                                         return calls;
                                     }}),
    CaseName());

TEST(BlockTimes, TheLongestAfterTheFirstLeavesOutTheLibrarysFirstWait)
{
    BlockTimes times;
    const int64_t calls[] = {100'000'000, 1'000'000, 3'000'000, 2'000'000};
    for (int64_t i = 0; i < 4; ++i)
        times.Add(i + 1, nanoseconds(calls[i]));

    EXPECT_EQ(times.Longest(), nanoseconds(100'000'000));
    EXPECT_EQ(times.LongestBlock(), 1);
    EXPECT_EQ(times.LongestAfterFirst(), nanoseconds(3'000'000));
    EXPECT_EQ(times.LongestAfterFirstBlock(), 3);
}

// A clock that stepped back gives a call of no time, not a huge one.
TEST(BlockTimes, ANegativeCallCountsAsNone)
{
    BlockTimes times;
    times.Add(1, nanoseconds(-5));

    EXPECT_EQ(times.Count(), 1u);
    EXPECT_EQ(times.Percentile(1.0), nanoseconds(0));
}

} // namespace
} // namespace zirir::test
