// zirir-host convert-dump: the format comes from the dump's name; bad names and sizes are refused.
#include <gtest/gtest.h>

#include <cstring>

#include "ChildProcess.h"
#include "Files.h"
#include "NamedCases.h"
#include "ToolsSupport.h"

namespace zirir::test {
namespace {

// The expected values below rest on this name: 4ch and float make a frame of 4 x 4 = 16 bytes, so
// the 12 samples of kMicSamples are 48 bytes, or three frames.
const std::string kMicIn = "KORVDll_210303_070409_MIC_IN_4ch_float_16000.in";
const std::string kDspOut = "KORVDll_210303_070409_DSP_OUT_1ch_short_16000.out";

// Copies the values' memory as it lies, in the machine's own byte order, so T must be trivially
// copyable. Comparing such strings is stricter than comparing floats: -0.0f equals 0.0f as a
// number but differs in its bytes.
template <typename T> std::string Bytes(const std::vector<T>& values)
{
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Three frames of four microphones, with both zeros and both full scales.
const std::vector<float> kMicSamples = {-0.0f, 0.0f,   1.0f,  -1.0f, 0.5f, -0.25f,
                                        1e-9f, -1e-9f, 0.75f, -0.5f, 0.1f, -0.1f};
// Takes its vector by value, so kMicSamples itself stays as it is for the other cases. Unary minus
// also flips the sign of a zero; subtracting from 0 would turn 0.0f into 0.0f again and the byte
// comparison would no longer match.
std::vector<float> Negated(std::vector<float> values)
{
    for (float& v : values)
        v = -v;
    return values;
}
// Five mono samples of two bytes, both ends of the 16-bit range among them. At 16000 Hz they last
// about 0.0003 s, which is why the message expected for them says 0.00 s.
const std::vector<int16_t> kOutSamples = {0, 1, -1, 32767, -32768};

// What the WAV's header and data must hold. A formatTag of 1 is integer PCM and 3 is IEEE float.
struct Expected {
    int formatTag;
    int channels;
    int sampleRate;
    int bits;
    std::string data;
};

struct ConvertCase {
    // The test body compares this with "DumpMissing" to leave the dump unwritten. Were that case
    // renamed alone, it would get an empty dump, which converts with exit code 0 as in EmptyDump.
    const char* name;
    std::string dumpName;
    std::string content;
    // In the options and the message, "{dir}" stands for the dump's folder, "{dump}" for its path.
    std::vector<std::string> options; // after the dump
    // In these cases 0 is a conversion, 1 a refused dump or output name, and 2 an option that does
    // not apply to the dump's stream.
    int exitCode;
    // A part of standard error, not the whole of it; successful cases have one too.
    std::string message;
    std::string outputName; // the WAV expected in the folder; empty when none
    // Left at its default by the refused cases, whose test ends before reading it.
    Expected wav = {};
};

ZIRIR_NAMED_CASE(ConvertCase, name)

class ConvertDump : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertDump, WritesTheWavTheNameAnnouncesOrRefuses)
{
    const ConvertCase& c = GetParam();
    TempDir dir;
    const auto dump = dir.Path() / c.dumpName;
    if (c.name != std::string("DumpMissing"))
        WriteBytes(dump, c.content);
    // Puts the real paths in, since the temporary folder is known only at run time. Only the first
    // occurrence of each token is replaced, and a text without tokens comes back unchanged.
    const auto substitute = [&](std::string text) {
        for (const auto& [token, value] :
             {std::pair<std::string, std::string>{"{dump}", dump.string()},
              {"{dir}", dir.Path().string()}}) {
            const size_t at = text.find(token);
            if (at != std::string::npos)
                text.replace(at, token.size(), value);
        }
        return text;
    };
    std::vector<std::string> args = {"convert-dump", dump.string()};
    for (const std::string& option : c.options)
        args.push_back(substitute(option));
    const std::string message = substitute(c.message);
    // Must be taken before the host runs: listed afterwards, a stray file would be expected as
    // well as found. It holds the dump, or nothing for DumpMissing, and a refused case adds no
    // name to it.
    std::set<std::string> expectedFiles = ListTree(dir.Path());
    if (!c.outputName.empty())
        expectedFiles.insert(c.outputName);

    const ProgramResult result = RunHost(args, dir.Path());

    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_NE(result.errors.find(message), std::string::npos)
        << "expected: " << message << "\nstandard error:\n"
        << result.errors;
    // Notes and summaries go to standard error even when the conversion succeeds.
    EXPECT_EQ(result.output, "");
    // Comparing the whole listing catches a WAV left by a refusal, a leftover beside a good one,
    // and a dump that was removed.
    EXPECT_EQ(ListTree(dir.Path()), expectedFiles);
    if (c.outputName.empty())
        return;
    const WavFile wav = ReadWav(dir.Path() / c.outputName);
    EXPECT_EQ(wav.formatTag, c.wav.formatTag);
    EXPECT_EQ(wav.channels, c.wav.channels);
    EXPECT_EQ(wav.sampleRate, c.wav.sampleRate);
    EXPECT_EQ(wav.bitsPerSample, c.wav.bits);
    // Compared as bytes, so a lost sign of zero or a rescaled sample fails here.
    EXPECT_EQ(wav.data, c.wav.data);
}

// FormatFromTheName gives the same 48 bytes as MicInAsItIs another name: with 2 channels a frame
// is 8 bytes, so they become 6 frames instead of 3. The partial cases sit just past a whole frame:
// 49 bytes are three 16-byte frames and one byte, 3 bytes are one 2-byte frame and one byte. An
// empty dump is no such error and gives a WAV without samples.
INSTANTIATE_TEST_SUITE_P(
    Dumps, ConvertDump,
    testing::Values(
        ConvertCase{"MicInAsItIs",
                    kMicIn,
                    Bytes(kMicSamples),
                    {"{dir}/mic.wav"},
                    0,
                    "zirir-host: note: MIC_IN holds the library's sign-inverted samples, written "
                    "as they are; --restore-sign writes them with the recording's own polarity",
                    "mic.wav",
                    {3, 4, 16000, 32, Bytes(kMicSamples)}},
        ConvertCase{"MicInWithItsSignRestored",
                    kMicIn,
                    Bytes(kMicSamples),
                    {"{dir}/mic.wav", "--restore-sign"},
                    0,
                    "MIC_IN holds the library's sign-inverted samples; their sign was restored",
                    "mic.wav",
                    {3, 4, 16000, 32, Bytes(Negated(kMicSamples))}},
        ConvertCase{"DspOutBesideTheDump",
                    kDspOut,
                    Bytes(kOutSamples),
                    {},
                    0,
                    "(5 frames, 0.00 s, 1 ch 16-bit at 16000 Hz)",
                    "KORVDll_210303_070409_DSP_OUT_1ch_short_16000.wav",
                    {1, 1, 16000, 16, Bytes(kOutSamples)}},
        ConvertCase{"FormatFromTheName",
                    "KORVDll_991231_235959_MIC_IN_2ch_float_48000.in",
                    Bytes(kMicSamples),
                    {"{dir}/two.wav"},
                    0,
                    "(6 frames, 0.00 s, 2 ch 32-bit float at 48000 Hz)",
                    "two.wav",
                    {3, 2, 48000, 32, Bytes(kMicSamples)}},
        ConvertCase{"EmptyDump",
                    kDspOut,
                    "",
                    {"{dir}/empty.wav"},
                    0,
                    "(0 frames",
                    "empty.wav",
                    {1, 1, 16000, 16, ""}},
        ConvertCase{"NotADumpName",
                    "recording.raw",
                    Bytes(kOutSamples),
                    {"{dir}/out.wav"},
                    1,
                    "zirir-host: error: cannot convert '{dump}': the name does not "
                    "follow the dump pattern "
                    "KORVDll_YYMMDD_HHMMSS_<MIC_IN|DSP_OUT>_<N>ch_<float|short>_<rate>.<in|out>",
                    ""},
        ConvertCase{"StreamAgainstExtension",
                    "KORVDll_210303_070409_MIC_IN_4ch_float_16000.out",
                    Bytes(kMicSamples),
                    {"{dir}/out.wav"},
                    1,
                    "the name's stream MIC_IN does not go with the extension .out",
                    ""},
        ConvertCase{"PartialMicInFrame",
                    kMicIn,
                    Bytes(kMicSamples) + "x",
                    {"{dir}/out.wav"},
                    1,
                    "its 49 bytes are not a whole number of 16-byte frames (4 channels of 32-bit "
                    "float)",
                    ""},
        ConvertCase{"PartialDspOutFrame",
                    kDspOut,
                    "abc",
                    {"{dir}/out.wav"},
                    1,
                    "its 3 bytes are not a whole number of 2-byte frames (1 channel of 16-bit)",
                    ""},
        ConvertCase{"DumpMissing",
                    kDspOut,
                    "",
                    {"{dir}/out.wav"},
                    1,
                    "zirir-host: error: cannot read '{dump}': no such file",
                    ""},
        ConvertCase{"RestoreSignOfTheOutput",
                    kDspOut,
                    Bytes(kOutSamples),
                    {"{dir}/out.wav", "--restore-sign"},
                    2,
                    "--restore-sign applies to MIC_IN dumps only",
                    ""},
        ConvertCase{"OutputNotWav",
                    kDspOut,
                    Bytes(kOutSamples),
                    {"{dir}/out.flac"},
                    1,
                    "the converter writes WAV; name it .wav",
                    ""}),
    CaseName());

} // namespace
} // namespace zirir::test
