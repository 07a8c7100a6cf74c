// The test seam's list of faults as the capture tests write it into ZIRIR_HOST_TEST_SEAM.
#include <gtest/gtest.h>

#include "NamedCases.h"
#include "capture/FaultSeam.h"

namespace zirir::test {
namespace {

using zirir::host::FaultSeam;

struct SeamCase {
    const char* name;
    const char* items;
    FaultSeam expected;
};

ZIRIR_NAMED_CASE(SeamCase, name)

FaultSeam Seam(int64_t overrunBlock, int64_t overrunFrames, int64_t lostBlock, int64_t stallBlock,
               int64_t stallMs, bool holdWriter, bool slowWriter)
{
    FaultSeam seam;
    seam.overrunBlock = overrunBlock;
    seam.overrunFrames = overrunFrames;
    seam.lostBlock = lostBlock;
    seam.stallBlock = stallBlock;
    seam.stallMs = stallMs;
    seam.holdWriter = holdWriter;
    seam.slowWriter = slowWriter;
    return seam;
}

class SeamItems : public testing::TestWithParam<SeamCase> {};

TEST_P(SeamItems, GiveTheirFaults)
{
    const SeamCase& c = GetParam();
    const FaultSeam seam = FaultSeam::Parse(c.items);

    EXPECT_EQ(seam.overrunBlock, c.expected.overrunBlock);
    EXPECT_EQ(seam.overrunFrames, c.expected.overrunFrames);
    EXPECT_EQ(seam.lostBlock, c.expected.lostBlock);
    EXPECT_EQ(seam.stallBlock, c.expected.stallBlock);
    EXPECT_EQ(seam.stallMs, c.expected.stallMs);
    EXPECT_EQ(seam.holdWriter, c.expected.holdWriter);
    EXPECT_EQ(seam.slowWriter, c.expected.slowWriter);
    EXPECT_EQ(seam.FaultsDevice(), c.expected.FaultsDevice());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SeamItems,
    testing::Values(
        SeamCase{"Nothing", "", Seam(0, 0, 0, 0, 0, false, false)},
        SeamCase{"Overrun", "overrun@5+1234", Seam(5, 1234, 0, 0, 0, false, false)},
        SeamCase{"Lost", "lost@8", Seam(0, 0, 8, 0, 0, false, false)},
        SeamCase{"Stall", "stall@10+700", Seam(0, 0, 0, 10, 700, false, false)},
        SeamCase{"HeldWriter", "hold-writer", Seam(0, 0, 0, 0, 0, true, false)},
        SeamCase{"SlowWriter", "slow-writer", Seam(0, 0, 0, 0, 0, false, true)},
        SeamCase{"Several", "overrun@2+10,lost@9,hold-writer", Seam(2, 10, 9, 0, 0, true, false)},
        // What it does not know is left out, the rest still taken.
        SeamCase{"UnknownItem", "bogus,lost@3", Seam(0, 0, 3, 0, 0, false, false)},
        SeamCase{"OverrunWithoutFrames", "overrun@5", Seam(0, 0, 0, 0, 0, false, false)},
        SeamCase{"EmptyItems", ",,lost@4,", Seam(0, 0, 4, 0, 0, false, false)}),
    CaseName());

} // namespace
} // namespace zirir::test
