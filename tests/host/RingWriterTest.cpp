// The capture's writer: blocks that find the ring full are lost from the output, counted and
// said, one warning for a run of them and one for runs less than a second apart, said once that
// second has passed; the blocks kept reach the file in order, and a file that refuses a write
// ends the writing at that batch.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "NamedCases.h"
#include "capture/RingWriter.h"

namespace zirir::test {
namespace {

using namespace std::chrono_literals;
using zirir::host::FaultSeam;
using zirir::host::OutputLosses;
using zirir::host::RingWriter;

const std::string kWarning = "zirir-host: warning: the output file fell behind and ";

// One step of the capture as the writer and the status line see it: block `number` lost or
// kept, the clock moved on (`number` milliseconds), the capture over after block `number`, or
// the status line's check of what it was given since the last check: one warning (`said`, up to
// "); capture went on\n") or none (null).
struct Step {
    enum Kind { Lost, Kept, Wait, Finish, Said } kind;
    int64_t number = 0;
    const char* said = nullptr;
};

Step SaidNothing()
{
    return {Step::Said};
}

Step Said(const char* warning)
{
    return {Step::Said, 0, warning};
}

struct LossCase {
    const char* name;
    std::vector<Step> steps;
    int64_t blocks;
};

ZIRIR_NAMED_CASE(LossCase, name)

class Losses : public testing::TestWithParam<LossCase> {};

// The status line takes what is due after every step of the capture, as its thread would at any
// moment; each Said step checks what it took since the one before, and nothing is left at the end.
TEST_P(Losses, AreCountedAndSaidOnceARunEnds)
{
    const LossCase& c = GetParam();
    OutputLosses::Clock::time_point now{};
    OutputLosses losses([&] { return now; });
    std::vector<std::string> taken;
    for (size_t s = 0; s < c.steps.size(); ++s) {
        const Step& step = c.steps[s];
        if (step.kind == Step::Lost)
            losses.Lost(step.number, 800);
        else if (step.kind == Step::Kept)
            losses.Kept(step.number);
        else if (step.kind == Step::Wait)
            now += std::chrono::milliseconds(step.number);
        else if (step.kind == Step::Finish)
            losses.Finish(step.number);
        else {
            std::vector<std::string> expected;
            if (step.said != nullptr)
                expected.push_back(kWarning + step.said + "); capture went on\n");
            EXPECT_EQ(taken, expected) << "at step " << s;
            taken.clear();
        }
        if (std::string line = losses.TakeWarning(); !line.empty())
            taken.push_back(std::move(line));
    }
    EXPECT_EQ(taken, std::vector<std::string>{}) << "said after the last check";
    EXPECT_EQ(losses.TakeWarning(), "");
    EXPECT_EQ(losses.Blocks(), c.blocks);
    EXPECT_EQ(losses.Frames(), c.blocks * 800);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Losses,
    testing::Values(
        LossCase{"None", {{Step::Kept, 1}, {Step::Kept, 2}, {Step::Finish, 2}, SaidNothing()}, 0},
        LossCase{"OneRunSaidWhenItEnds",
                 {{Step::Kept, 1},
                  {Step::Lost, 2},
                  {Step::Lost, 3},
                  {Step::Lost, 4},
                  SaidNothing(),
                  {Step::Kept, 5},
                  Said("blocks 2 to 4 are lost from the output (3 blocks"),
                  {Step::Finish, 9},
                  SaidNothing()},
                 3},
        LossCase{"ARunAtTheEnd",
                 {{Step::Kept, 1},
                  {Step::Lost, 2},
                  {Step::Lost, 3},
                  {Step::Finish, 3},
                  Said("blocks 2 to 3 are lost from the output (2 blocks")},
                 2},
        LossCase{
            "OneBlockIsNamedAlone",
            {{Step::Lost, 1}, {Step::Kept, 2}, Said("block 1 is lost from the output (1 block")},
            1},
        // The first run is said at once; those within the second after it share one warning,
        // said once that second has passed, while the capture goes on.
        LossCase{"RunsWithinASecondShareAWarning",
                 {{Step::Lost, 2},
                  {Step::Kept, 3},
                  Said("block 2 is lost from the output (1 block"),
                  {Step::Wait, 100},
                  {Step::Lost, 5},
                  {Step::Lost, 6},
                  {Step::Kept, 7},
                  {Step::Wait, 100},
                  {Step::Lost, 9},
                  {Step::Kept, 10},
                  {Step::Wait, 799},
                  SaidNothing(),
                  {Step::Wait, 1},
                  Said("3 blocks from 5 to 9 are lost from the output (3 blocks"),
                  {Step::Wait, 60000},
                  {Step::Kept, 11},
                  SaidNothing(),
                  {Step::Finish, 12},
                  SaidNothing()},
                 4},
        // A run still being lost is not said until it ends, however long it takes.
        LossCase{"ARunIsSaidWhenItEndsNotWhileItGoesOn",
                 {{Step::Lost, 2},
                  {Step::Kept, 3},
                  Said("block 2 is lost from the output (1 block"),
                  {Step::Lost, 4},
                  {Step::Wait, 5000},
                  {Step::Lost, 5},
                  SaidNothing(),
                  {Step::Kept, 6},
                  Said("blocks 4 to 5 are lost from the output (2 blocks")},
                 3},
        // Withheld lines are all said when the capture ends, however soon.
        LossCase{"TheEndSaysWhatIsWithheld",
                 {{Step::Lost, 2},
                  {Step::Kept, 3},
                  Said("block 2 is lost from the output (1 block"),
                  {Step::Lost, 5},
                  {Step::Kept, 6},
                  SaidNothing(),
                  {Step::Lost, 8},
                  {Step::Finish, 8},
                  Said("2 blocks from 5 to 8 are lost from the output (2 blocks")},
                 3},
        LossCase{"RunsASecondApartHaveTheirOwn",
                 {{Step::Lost, 2},
                  {Step::Kept, 3},
                  Said("block 2 is lost from the output (1 block"),
                  {Step::Wait, 1000},
                  {Step::Lost, 5},
                  {Step::Kept, 6},
                  Said("block 5 is lost from the output (1 block"),
                  {Step::Finish, 6},
                  SaidNothing()},
                 2}),
    CaseName());

// A file that takes the blocks, each sample the number of the block it came in.
class BlockFile : public zirir::host::AudioWriter {
public:
    explicit BlockFile(size_t refuseAfter = SIZE_MAX) : m_refuseAfter(refuseAfter) {}

    bool Write(const void* samples, size_t frames) override
    {
        if (m_frames.size() + frames > m_refuseAfter) {
            m_error = "No space left on device";
            return false;
        }
        const auto* in = static_cast<const int16_t*>(samples);
        m_frames.insert(m_frames.end(), in, in + frames);
        return true;
    }
    bool Close() override { return true; }
    int64_t FramesHeld() const override { return static_cast<int64_t>(m_frames.size()); }
    const std::string& Error() const override { return m_error; }

    const std::vector<int16_t>& Frames() const { return m_frames; }

private:
    size_t m_refuseAfter;
    std::vector<int16_t> m_frames;
    std::string m_error;
};

FaultSeam HeldWriter()
{
    FaultSeam seam;
    seam.holdWriter = true;
    return seam;
}

// Blocks 1 to `blocks` of 800 frames into `writer`.
void WriteBlocks(RingWriter& writer, int blocks)
{
    for (int n = 1; n <= blocks; ++n) {
        const std::vector<int16_t> block(800, static_cast<int16_t>(n));
        ASSERT_TRUE(writer.Write(block.data(), block.size())) << "block " << n;
    }
}

TEST(RingWriter, AFullRingLosesTheBlocksBeyondItAndKeepsTheRestInOrder)
{
    BlockFile file;
    RingWriter writer(file, HeldWriter());
    const int blocks = static_cast<int>(zirir::host::kOutputRingBlocks) + 50;
    WriteBlocks(writer, blocks);

    EXPECT_EQ(writer.Finish(), RingWriter::Outcome::Written);
    EXPECT_EQ(writer.LostBlocks(), 50);
    EXPECT_EQ(writer.LostFrames(), 50 * 800);
    EXPECT_EQ(writer.TakeLossWarning(), kWarning + "blocks 201 to 250 are lost from the output (50 "
                                                   "blocks); capture went on\n");
    EXPECT_EQ(writer.TakeLossWarning(), "");
    ASSERT_EQ(file.Frames().size(), zirir::host::kOutputRingBlocks * 800);
    for (size_t f = 0; f < file.Frames().size(); ++f)
        ASSERT_EQ(file.Frames()[f], static_cast<int16_t>(f / 800 + 1)) << "frame " << f;
}

TEST(RingWriter, AFileThatRefusesEndsTheWriting)
{
    BlockFile file(10 * 800);
    RingWriter writer(file, HeldWriter());
    WriteBlocks(writer, 20);

    EXPECT_EQ(writer.Finish(), RingWriter::Outcome::WriteFailed);
    EXPECT_TRUE(writer.Failed());
    // The whole batch the file refused, from its first block.
    EXPECT_EQ(writer.FailedAtBlock(), 1);
    EXPECT_FALSE(writer.Close());
    EXPECT_EQ(writer.Error(), "No space left on device");
    EXPECT_EQ(file.Frames().size(), 0u);
}

} // namespace
} // namespace zirir::test
