// What the comparison makes of a transcript before it compares two: the normalisations between the
// builds touch only the lines their README entries are about, and a transcript that is not that of
// a whole run is told from one that is, so that two runs that failed alike do not compare equal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NamedCases.h"
#include "Normalisations.h"
#include "Sequence.h"

namespace zirir::differential {

namespace {

using zirir::test::CaseName;

struct LineEndCase {
    const char* name;
    const char* line;
    const char* normalised;
};

ZIRIR_NAMED_CASE(LineEndCase, name)

class LineEnds : public testing::TestWithParam<LineEndCase> {};

// Standard output's "\r\n" is its text mode's; anywhere else it is what the library wrote.
TEST_P(LineEnds, OnlyStandardOutputsLineEndsAreNormalised)
{
    EXPECT_EQ(Normalised({GetParam().line}), std::vector<std::string>{GetParam().normalised});
}

const LineEndCase kLineEndCases[] = {
    {"StandardOutput", R"(S "one\r\ntwo\r\n")", R"(S "one\ntwo\n")"},
    {"StandardOutputPlainLineEnds", R"(S "one\ntwo\n")", R"(S "one\ntwo\n")"},
    {"DebuggerText", R"(D main "ZirirSstPreProcGetSize \r\n")",
     R"(D main "ZirirSstPreProcGetSize \r\n")"},
    {"DebuggerTextOfAnotherThread", R"(D w1 "text\r\n")", R"(D w1 "text\r\n")"},
    {"SkippedStep", R"(skip "text\r\n")", R"(skip "text\r\n")"},
    {"CarriageReturnEndingALine", "D main \"text\"\r", "D main \"text\"\r"},
    // A backslash the text holds, then an "r": no line end.
    {"EscapedBackslashBeforeR", R"(S "C:\\r\n")", R"(S "C:\\r\n")"},
    {"CarriageReturnAlone", R"(S "one\rtwo\r")", R"(S "one\rtwo\r")"},
    {"CarriageReturnAfterEscape", R"(S "\x01\r\n\t\r\n")", R"(S "\x01\n\t\n")"},
};

INSTANTIATE_TEST_SUITE_P(Lines, LineEnds, testing::ValuesIn(kLineEndCases), CaseName());

struct TranscriptCase {
    const char* name;
    std::vector<std::string> lines;
    size_t steps;
    bool whole;
};

ZIRIR_NAMED_CASE(TranscriptCase, name)

class Transcripts : public testing::TestWithParam<TranscriptCase> {};

TEST_P(Transcripts, OnlyAWholeRunsTranscriptHasNoProblem)
{
    const TranscriptCase& c = GetParam();
    const std::string problem = TranscriptProblem(c.lines, c.steps);
    EXPECT_EQ(problem.empty(), c.whole) << problem;
}

const TranscriptCase kTranscriptCases[] = {
    {"Whole", {SequenceHeader(2), "step 0 setup", "step 1 load", "end", kExitLine}, 2, true},
    {"WholeWithTheProcessEndsTexts",
     {SequenceHeader(1), "step 0 setup", "end", kExitLine,
      R"(D main "<Orvandel> DllMain, DLL_PROCESS_DETACH")"},
     1,
     true},
    {"WholeWithoutSteps", {SequenceHeader(0), "end", kExitLine}, 0, true},
    {"Empty", {}, 2, false},
    {"NoHeader", {"step 0 setup", "step 1 load", "end", kExitLine}, 2, false},
    {"HeaderOfOtherSteps", {SequenceHeader(3), "step 0 setup", "end", kExitLine}, 2, false},
    {"HeaderOnly", {SequenceHeader(2)}, 2, false},
    {"EndsBeforeExit", {SequenceHeader(2), "step 0 setup", "step 1 load", "end"}, 2, false},
    {"EndsWithinASequence", {SequenceHeader(2), "step 0 setup", R"(D main "text")"}, 2, false},
    {"GoesOnAfterExit",
     {SequenceHeader(1), "step 0 setup", "end", kExitLine, "step 1 load"},
     1,
     false},
};

INSTANTIATE_TEST_SUITE_P(Runs, Transcripts, testing::ValuesIn(kTranscriptCases), CaseName());

} // namespace

} // namespace zirir::differential
