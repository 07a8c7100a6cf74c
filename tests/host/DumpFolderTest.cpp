// The library's dump names: what they tell of a file's contents, the names they refuse, and how
// the names of one UTC second begin.
#include <gtest/gtest.h>

#include <string>

#include "NamedCases.h"
#include "pipeline/DumpFolder.h"

namespace zirir::test {
namespace {

using zirir::host::DumpName;
using zirir::host::ParseDumpName;
using zirir::host::SampleType;

// Each row feeds one file name to ParseDumpName and holds either the fields it must yield or,
// where `stream` is null, the exact text of the refusal. The rows run as separate tests through
// one body that branches on that null. The time in a name is tested on its own, from the other
// side: DumpNamePrefix builds the beginning of a name from seconds since 1970.
struct NameCase {
    const char* name;
    const char* fileName;
    const char* stream; // nullptr: refused, with `error`
    int channels;
    SampleType sampleType;
    int sampleRate;
    size_t bytesPerFrame;
    const char* error;
};

ZIRIR_NAMED_CASE(NameCase, name)

const char* const kNotThePattern =
    "the name does not follow the dump pattern "
    "KORVDll_YYMMDD_HHMMSS_<MIC_IN|DSP_OUT>_<N>ch_<float|short>_<rate>.<in|out>";

class DumpNames : public testing::TestWithParam<NameCase> {};

TEST_P(DumpNames, TellTheContentsOrAreRefused)
{
    const NameCase& c = GetParam();
    DumpName name;
    std::string error;
    const bool parsed = ParseDumpName(c.fileName, name, error);

    // A refused row ends here, so the zeros and Int16 it carries only fill the struct and are not
    // compared.
    if (c.stream == nullptr) {
        EXPECT_FALSE(parsed);
        EXPECT_EQ(error, c.error);
        return;
    }
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(name.stream, c.stream);
    EXPECT_EQ(name.channels, c.channels);
    EXPECT_EQ(name.sampleType, c.sampleType);
    EXPECT_EQ(name.sampleRate, c.sampleRate);
    // The size is derived, not read from the name: 4 channels of 4-byte floats make 16, and 999
    // channels of 2-byte shorts make 1998.
    EXPECT_EQ(name.BytesPerFrame(), c.bytesPerFrame);
}

// The accepted rows reach 999 channels and a rate of 999999, while 0 and 1000 channels are
// refused. A stream paired with the wrong extension has an error of its own; the other refusals
// share the pattern's text.
INSTANTIATE_TEST_SUITE_P(
    Names, DumpNames,
    testing::Values(
        NameCase{"MicIn", "KORVDll_210303_070409_MIC_IN_4ch_float_16000.in", "MIC_IN", 4,
                 SampleType::Float32, 16000, 16, ""},
        NameCase{"DspOut", "KORVDll_210303_070409_DSP_OUT_1ch_short_16000.out", "DSP_OUT", 1,
                 SampleType::Int16, 16000, 2, ""},
        NameCase{"LargestCounts", "KORVDll_991231_235959_MIC_IN_999ch_short_999999.in", "MIC_IN",
                 999, SampleType::Int16, 999999, 1998, ""},
        NameCase{"StreamOfTheOtherExtension", "KORVDll_210303_070409_MIC_IN_4ch_float_16000.out",
                 nullptr, 0, SampleType::Int16, 0, 0,
                 "the name's stream MIC_IN does not go with the extension .out"},
        NameCase{"NoChannels", "KORVDll_210303_070409_MIC_IN_0ch_float_16000.in", nullptr, 0,
                 SampleType::Int16, 0, 0, kNotThePattern},
        NameCase{"ThousandChannels", "KORVDll_210303_070409_MIC_IN_1000ch_float_16000.in", nullptr,
                 0, SampleType::Int16, 0, 0, kNotThePattern},
        NameCase{"RateWithALeadingZero", "KORVDll_210303_070409_DSP_OUT_1ch_short_016000.out",
                 nullptr, 0, SampleType::Int16, 0, 0, kNotThePattern},
        NameCase{"OtherSampleType", "KORVDll_210303_070409_DSP_OUT_1ch_int_16000.out", nullptr, 0,
                 SampleType::Int16, 0, 0, kNotThePattern},
        NameCase{"ShortDate", "KORVDll_2103_070409_DSP_OUT_1ch_short_16000.out", nullptr, 0,
                 SampleType::Int16, 0, 0, kNotThePattern},
        NameCase{"CopiedWithASuffix", "KORVDll_210303_070409_DSP_OUT_1ch_short_16000.out.bak",
                 nullptr, 0, SampleType::Int16, 0, 0, kNotThePattern}),
    CaseName());

TEST(DumpNamePrefix, IsTheUtcSecondInTheLibrarysForm)
{
    // Second 0 is midnight of 1 January 1970, which shows the two-digit year and the zero padding.
    // 1614755049 is 07:04:09 UTC on 3 March 2021, so a conversion to local time would fail
    // wherever the zone is not at UTC.
    EXPECT_EQ(zirir::host::DumpNamePrefix(0), "KORVDll_700101_000000_");
    EXPECT_EQ(zirir::host::DumpNamePrefix(1614755049), "KORVDll_210303_070409_");
}

} // namespace
} // namespace zirir::test
