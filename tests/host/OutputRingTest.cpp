// The capture's ring of output blocks: it holds its capacity and no more, gives blocks back in
// the order they were put, and counts what waits across its wrap-around.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "capture/OutputRing.h"

namespace zirir::test {
namespace {

using zirir::host::OutputBlock;
using zirir::host::OutputRing;

class Rings : public testing::TestWithParam<size_t> {};

TEST_P(Rings, HoldTheirCapacityInOrderAcrossTheWrapAround)
{
    const size_t capacity = GetParam();
    OutputRing ring(capacity);
    ASSERT_EQ(ring.Capacity(), capacity);
    int64_t put = 0;
    int64_t taken = 0;
    // Three times round, each time filled, then emptied but for one block (a ring of one: all).
    for (int round = 0; round < 3; ++round) {
        while (OutputBlock* slot = ring.Claim()) {
            slot->number = ++put;
            ring.Publish();
        }
        EXPECT_EQ(ring.Waiting(), capacity) << "round " << round;
        for (size_t i = 0; i < std::max<size_t>(capacity - 1, 1); ++i) {
            const OutputBlock* block = ring.Peek();
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->number, ++taken);
            ring.Release();
        }
        EXPECT_EQ(ring.Waiting(), static_cast<size_t>(put - taken)) << "round " << round;
    }
    while (const OutputBlock* block = ring.Peek()) {
        EXPECT_EQ(block->number, ++taken);
        ring.Release();
    }
    EXPECT_EQ(taken, put);
    EXPECT_EQ(ring.Waiting(), 0u);
    EXPECT_EQ(ring.Peek(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Capacities, Rings, testing::Values(1, 3, 200),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return "Of" + std::to_string(info.param);
                         });

TEST(OutputRing, AClaimedSlotIsNotGivenBeforeItIsPublished)
{
    OutputRing ring(4);
    OutputBlock* slot = ring.Claim();
    ASSERT_NE(slot, nullptr);
    slot->number = 1;

    EXPECT_EQ(ring.Peek(), nullptr);
    EXPECT_EQ(ring.Waiting(), 0u);
    ring.Publish();
    ASSERT_NE(ring.Peek(), nullptr);
    EXPECT_EQ(ring.Peek()->number, 1);
}

} // namespace
} // namespace zirir::test
