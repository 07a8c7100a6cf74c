// The lines between a batch and its worker processes: a result comes back as it was sent, and
// anything else is told apart rather than read as a result (or thrown).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "batch/WorkerLines.h"

namespace zirir::test {
namespace {

using host::ParseJobLine;
using host::ParseWorkerLine;
using host::RecordingResult;
using host::WorkerLine;

// Sends results, refusals and job numbers through the functions that write a line and the parsers
// that read one, and compares both ends. The writers end a line with a newline and the parsers are
// given it without, so the tests cut the last character in between. Results are built by one
// helper and compared field by field; malformed lines must come back marked as garbled.
RecordingResult Result(RecordingResult::Outcome outcome, double peak, std::string reason,
                       std::vector<std::string> notes)
{
    RecordingResult result;
    result.outcome = outcome;
    result.audioSeconds = 3.0625;
    result.blocks = 61;
    result.peakDbfs = peak;
    // The sum is 0.30000000000000004; printed with 16 digits it would read back as 0.3, a
    // different double, and fail the exact comparison.
    result.wallSeconds = 0.1 + 0.2; // one that only 17 digits keep
    result.stopsTheBatch = outcome == RecordingResult::Outcome::Failed;
    result.reason = std::move(reason);
    result.notes = std::move(notes);
    return result;
}

TEST(WorkerLines, AResultComesBackAsItWasSent)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Infinite and NaN peaks must survive as text, and so must tabs, newlines and a trailing
    // backslash inside the reason and notes, though tabs separate fields and a newline ends the
    // line.
    const RecordingResult results[] = {
        Result(RecordingResult::Outcome::Done, -6.020599913279624, "", {}),
        Result(RecordingResult::Outcome::Done, -inf, "", {"a\tnote", "line\nends\\"}),
        Result(RecordingResult::Outcome::Failed, NAN, "cannot read 'a\tb.wav': it is cut\nshort",
               {}),
        Result(RecordingResult::Outcome::Interrupted, NAN, "SIGTERM (Terminated)", {"x"}),
    };
    for (size_t index : {size_t(0), size_t(7), std::numeric_limits<size_t>::max()})
        for (const RecordingResult& sent : results) {
            const std::string line = host::ResultLine(index, sent);
            SCOPED_TRACE(line);
            ASSERT_EQ(line.back(), '\n');
            // A newline inside a note or reason must be escaped, or the reader would take one
            // result for two lines.
            ASSERT_EQ(line.find('\n'), line.size() - 1);
            const WorkerLine said = ParseWorkerLine(line.substr(0, line.size() - 1));
            ASSERT_EQ(said.kind, WorkerLine::Kind::Result);
            EXPECT_EQ(said.index, index);
            const RecordingResult& got = said.result;
            EXPECT_EQ(got.outcome, sent.outcome);
            EXPECT_EQ(got.audioSeconds, sent.audioSeconds);
            EXPECT_EQ(got.blocks, sent.blocks);
            // NaN compares unequal to itself, so two NaN peaks need their own test.
            EXPECT_TRUE(got.peakDbfs == sent.peakDbfs ||
                        (std::isnan(got.peakDbfs) && std::isnan(sent.peakDbfs)));
            EXPECT_EQ(got.wallSeconds, sent.wallSeconds);
            EXPECT_EQ(got.stopsTheBatch, sent.stopsTheBatch);
            EXPECT_EQ(got.reason, sent.reason);
            EXPECT_EQ(got.notes, sent.notes);
        }
}

TEST(WorkerLines, ARefusalCarriesItsReason)
{
    const std::string reason = "cannot make /dev/shm/x/worker-0: No space\tleft on device";
    const std::string line = host::RefusalLine(reason);
    const WorkerLine said = ParseWorkerLine(line.substr(0, line.size() - 1));
    EXPECT_EQ(said.kind, WorkerLine::Kind::Refusal);
    EXPECT_EQ(said.reason, reason);
}

TEST(WorkerLines, WhatIsNoResultIsGarbled)
{
    // Completes a line to eight fields, the last an empty reason, so rows that use it go wrong in
    // the index or the outcome alone.
    const std::string tail = "\t1.5\t30\t-3\t0.2\tgo\t";
    // Numbers must fill their whole field: signs, spaces, units, fractions of a block, an empty
    // field and an index too large for 64 bits are all refused.
    const std::vector<std::string> lines = {
        "",
        "garbage",
        "7",
        "7\tdone",
        "7\tdone\t1.5\t30\t-3\t0.2\tgo", // one field short
        "x\tdone" + tail,
        "-1\tdone" + tail,
        "+7\tdone" + tail,
        "7 \tdone" + tail,
        "99999999999999999999999999\tdone" + tail,
        "7\tfinished" + tail,
        "7\tdone\tabc\t30\t-3\t0.2\tgo\t",
        "7\tdone\t1.5\t30.5\t-3\t0.2\tgo\t",
        "7\tdone\t1.5\t30\t-3dB\t0.2\tgo\t",
        "7\tdone\t1.5\t30\t-3\t\tgo\t",
        "7\tdone\t1.5\t30\t-3\t0.2\tmaybe\t",
        "!",
        "!\ta\tb",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(ParseWorkerLine(line).kind, WorkerLine::Kind::Garbled);
    }
}

TEST(WorkerLines, AJobIsAWholeNumber)
{
    size_t index = 0;
    const std::string line = host::JobLine(12);
    EXPECT_TRUE(ParseJobLine(line.substr(0, line.size() - 1), index));
    EXPECT_EQ(index, 12u);
    // A trailing space or a fraction must fail the line rather than leave the digits before it as
    // a job.
    for (const char* garbled : {"", "x", "-1", "1.5", "12 ", "99999999999999999999999999"}) {
        SCOPED_TRACE(garbled);
        EXPECT_FALSE(ParseJobLine(garbled, index));
    }
}

} // namespace
} // namespace zirir::test
