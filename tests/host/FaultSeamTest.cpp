// The test seam's list of faults as the capture tests write it into ZIRIR_HOST_TEST_SEAM.
#include <gtest/gtest.h>

#include "NamedCases.h"
#include "capture/FaultSeam.h"

namespace zirir::test {
namespace {

using zirir::host::FaultSeam;

// Two tables drive FaultSeam::Parse over comma-separated items, where a block follows `@` and an
// amount follows `+`. Accepted lists are compared field by field with a seam that Seam() builds,
// and refused lists by the text of the error. A fault the list does not mention is expected as 0
// or false.
struct SeamCase {
    const char* name;
    const char* items;
    FaultSeam expected;
};

ZIRIR_NAMED_CASE(SeamCase, name)

FaultSeam Seam(int64_t overrunBlock, int64_t overrunFrames, int64_t lostBlock, int64_t stallBlock,
               int64_t stallMs, bool holdWriter, bool slowWriter)
{
    // Five of the arguments are int64_t, so two swapped in a row still compile; the order is block
    // then frames for an overrun, the lost block, then block and milliseconds for a stall.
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
    FaultSeam seam;
    std::string error;
    // The assertion stops the test on a refusal, so the fields below are compared only after a
    // parse that succeeded, and the error is printed.
    ASSERT_TRUE(FaultSeam::Parse(c.items, seam, error)) << error;

    EXPECT_EQ(seam.overrunBlock, c.expected.overrunBlock);
    EXPECT_EQ(seam.overrunFrames, c.expected.overrunFrames);
    EXPECT_EQ(seam.lostBlock, c.expected.lostBlock);
    EXPECT_EQ(seam.stallBlock, c.expected.stallBlock);
    EXPECT_EQ(seam.stallMs, c.expected.stallMs);
    EXPECT_EQ(seam.holdWriter, c.expected.holdWriter);
    EXPECT_EQ(seam.slowWriter, c.expected.slowWriter);
    EXPECT_EQ(seam.FaultsDevice(), c.expected.FaultsDevice());
}

// Empty items are skipped: ",,lost@4," gives lostBlock 4 and nothing else. The last row takes the
// largest block, frame count and stall together with the smallest block, so narrowing one of those
// limits fails it.
INSTANTIATE_TEST_SUITE_P(
    Lists, SeamItems,
    testing::Values(SeamCase{"Nothing", "", Seam(0, 0, 0, 0, 0, false, false)},
                    SeamCase{"Overrun", "overrun@5+1234", Seam(5, 1234, 0, 0, 0, false, false)},
                    SeamCase{"Lost", "lost@8", Seam(0, 0, 8, 0, 0, false, false)},
                    SeamCase{"Stall", "stall@10+700", Seam(0, 0, 0, 10, 700, false, false)},
                    SeamCase{"HeldWriter", "hold-writer", Seam(0, 0, 0, 0, 0, true, false)},
                    SeamCase{"SlowWriter", "slow-writer", Seam(0, 0, 0, 0, 0, false, true)},
                    SeamCase{"Several", "overrun@2+10,lost@9,hold-writer",
                             Seam(2, 10, 9, 0, 0, true, false)},
                    SeamCase{"EmptyItems", ",,lost@4,", Seam(0, 0, 4, 0, 0, false, false)},
                    SeamCase{"AtTheBounds", "overrun@200000000+10000000,stall@1+60000",
                             Seam(200000000, 10000000, 0, 1, 60000, false, false)}),
    CaseName());

// Every number has its bounds, and an item the seam does not know is refused with the item: the
// seam once allocated what an overrun's count said, waited for any stall and overflowed.
struct RefusedCase {
    const char* name;
    const char* items;
    const char* item; // the one the refusal names
};

ZIRIR_NAMED_CASE(RefusedCase, name)

class SeamRefusals : public testing::TestWithParam<RefusedCase> {};

TEST_P(SeamRefusals, NameTheItem)
{
    const RefusedCase& c = GetParam();
    FaultSeam seam;
    std::string error;

    EXPECT_FALSE(FaultSeam::Parse(c.items, seam, error));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the error opens with the quoted item.
    EXPECT_EQ(error.rfind(std::string("'") + c.item + "' is no fault: overrun@BLOCK+FRAMES, ", 0),
              0u)
        << error;
    // These limits are spelled out in the message, so changing one means changing this text as
    // well as the rows at and beyond the bounds.
    EXPECT_NE(error.find("(BLOCK 1 to 200000000, FRAMES 1 to 10000000, MS 1 to 60000)"),
              std::string::npos)
        << error;
}

// The long numbers for blocks and frames still fit in int64_t, 9223372036854775807 being its
// largest value, so it is the bounds that must refuse them. In "lost@3,bogus" the good first item
// does not save the list, and the error names only the bad one.
INSTANTIATE_TEST_SUITE_P(
    Lists, SeamRefusals,
    testing::Values(RefusedCase{"FramesBeyondMemory", "overrun@2+1000000000000000000",
                                "overrun@2+1000000000000000000"},
                    RefusedCase{"NegativeFrames", "overrun@2+-1", "overrun@2+-1"},
                    RefusedCase{"StallBeyondAMinute", "stall@2+99999999999", "stall@2+99999999999"},
                    RefusedCase{"BlockThatOverflows", "overrun@9223372036854775807+1",
                                "overrun@9223372036854775807+1"},
                    RefusedCase{"ZeroBlock", "lost@0", "lost@0"},
                    RefusedCase{"TrailingText", "lost@3x", "lost@3x"},
                    RefusedCase{"OverrunWithoutFrames", "overrun@5", "overrun@5"},
                    RefusedCase{"UnknownItem", "lost@3,bogus", "bogus"}),
    CaseName());

} // namespace
} // namespace zirir::test
