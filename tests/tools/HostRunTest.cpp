// zirir-host running recordings through the library and the copying test effect: the output and
// both dump files against an independent computation, channel spreading, texts, pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "DumpDirectory.h"
#include "Files.h"
#include "NamedCases.h"
#include "ToolsSupport.h"

namespace zirir::test {
namespace {

constexpr size_t kBlock = 800;

// Deterministic samples over the whole 32-bit range.
std::vector<int32_t> NoiseSamples(size_t count, uint32_t seed)
{
    std::vector<int32_t> samples(count);
    uint32_t state = seed;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<int32_t>(state);
    }
    return samples;
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A working directory for one run; on Windows the dumps go to the prefix's drive C instead, and
// the ones this run reported are removed at the end.
class HostRun : public testing::Test {
protected:
    // Under Wine every run shares drive C's dump folder. What an earlier test left there with the
    // current second's name would make the host wait for the next second and say so, which the
    // cases that expect no notice would take for a fault. The suite holds the dump folder's lock,
    // so nothing there belongs to a run still going.
    void SetUp() override
    {
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(HostDumpFolder(m_dir.Path()), ignored))
            if (entry.path().filename().string().rfind("KORVDll_", 0) == 0)
                std::filesystem::remove(entry.path(), ignored);
    }

    ProgramResult Run(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {In().string(), Out().string(), "--effect",
                                         CopyEffectModule().string()};
        args.insert(args.end(), options.begin(), options.end());
        ProgramResult result = RunHost(args, m_dir.Path());
        m_dumps = ReportedDumps(result.errors);
        return result;
    }
    void TearDown() override
    {
        std::error_code ignored;
        for (const auto& dump : m_dumps)
            std::filesystem::remove(dump, ignored);
    }
    std::filesystem::path In() const { return m_dir.Path() / "in.wav"; }
    std::filesystem::path Out() const { return m_dir.Path() / "out.wav"; }

    // Checks the MIC_IN dump against the block the library was given, padding included. Its
    // callers wrap it in ASSERT_NO_FATAL_FAILURE: without two dumps nothing after it can hold.
    void ExpectMicInDump(const std::vector<int32_t>& fourChannels, size_t blocks)
    {
        ASSERT_EQ(m_dumps.size(), 2u);
        const std::string bytes = ReadFileBytes(m_dumps[0]);
        ASSERT_EQ(bytes.size(), blocks * kBlock * 4 * sizeof(float));
        for (size_t i = 0; i < blocks * kBlock * 4; ++i) {
            const float expected = ExpectedMicIn(i < fourChannels.size() ? fourChannels[i] : 0);
            if (std::memcmp(bytes.data() + 4 * i, &expected, 4) != 0) {
                float got;
                std::memcpy(&got, bytes.data() + 4 * i, 4);
                FAIL() << "MIC_IN sample " << i << ": " << got << " instead of " << expected;
            }
        }
    }

    TempDir m_dir;
    std::vector<std::filesystem::path> m_dumps;
};

TEST_F(HostRun, OutputAndDumpsFollowTheChain)
{
    // 2.5 blocks, so that the last one is padded and the output trimmed; channel 0 holds the
    // extremes of the conversions among noise.
    const size_t frames = 2000;
    std::vector<int32_t> input = NoiseSamples(frames * 4, 7);
    const int32_t extremes[] = {INT32_MIN,  INT32_MIN + 1, INT32_MAX, 0,     1,
                                -1,         65535,         -65536,    65536, 1 << 30,
                                -(1 << 30), 16777217,      -16777217};
    for (size_t k = 0; k < std::size(extremes); ++k)
        input[4 * k] = extremes[k];
    WritePcmWav(In(), 4, 16000, input);
    WriteBytes(Out(), "an earlier output, replaced");

    const ProgramResult result = Run({});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const WavFile wav = ReadWav(Out());
    EXPECT_EQ(wav.formatTag, 1);
    EXPECT_FALSE(wav.extensible); // the plain header every reader knows
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sampleRate, 16000);
    EXPECT_EQ(wav.bitsPerSample, 16);
    const std::vector<int16_t> output = wav.Samples<int16_t>();
    ASSERT_EQ(output.size(), frames);
    for (size_t f = 0; f < frames; ++f)
        ASSERT_EQ(output[f], ExpectedOutput(input[4 * f])) << "frame " << f;

    ASSERT_NO_FATAL_FAILURE(ExpectMicInDump(input, 3)) << result.errors;
    std::string dspOut = wav.data + std::string((3 * kBlock - frames) * 2, '\0');
    EXPECT_EQ(ReadFileBytes(m_dumps[1]), dspOut);
    EXPECT_NE(m_dumps[0].filename().string().find("_MIC_IN_4ch_float_16000.in"), std::string::npos);
    EXPECT_NE(m_dumps[1].filename().string().find("_DSP_OUT_1ch_short_16000.out"),
              std::string::npos);

    // Standard output carries the library's own texts only.
    EXPECT_EQ(Count(result.output, "Created a WAVE file at "), 2u) << result.output;
    EXPECT_EQ(result.output.find("zirir-host"), std::string::npos) << result.output;
    // The speed as the audio's length over the wall time.
    EXPECT_TRUE(std::regex_search(
        result.errors, std::regex("zirir-host: processed 3 blocks \\(0\\.12 s of audio\\) in "
                                  "[0-9]+\\.[0-9]{2} s, [0-9]+\\.[0-9]\u00d7 real time\n")))
        << result.errors;
    EXPECT_NE(result.errors.find("wrote '" + Out().string() + "' (2000 frames"), std::string::npos)
        << result.errors;
    EXPECT_EQ(ListTree(m_dir.Path()).count("out.wav"), 1u);
}

// A copy cut short is processed only when asked for, and the run says how much was missing.
TEST_F(HostRun, ShortInputWhenAllowed)
{
    std::vector<int32_t> input = NoiseSamples(4 * 1000, 3);
    WritePcmWav(In(), 4, 16000, input);
    WriteBytes(In(), ReadFileBytes(In()).substr(0, 44 + 300 * 16));

    const ProgramResult result = Run({"--allow-short-input"});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("zirir-host: note: '" + In().string() +
                                 "' announces 1000 frames but holds 300 (700 missing; is it cut "
                                 "short?); processing what is there"),
              std::string::npos)
        << result.errors;
    const std::vector<int16_t> output = ReadWav(Out()).Samples<int16_t>();
    ASSERT_EQ(output.size(), 300u);
    for (size_t f = 0; f < output.size(); ++f)
        ASSERT_EQ(output[f], ExpectedOutput(input[4 * f])) << "frame " << f;
}

// A run in a second whose dump names another run took waits for the next, and says so.
TEST_F(HostRun, DumpsOfAnotherRunInTheSameSecondStay)
{
    WritePcmWav(In(), 4, 16000, std::vector<int16_t>(4 * kBlock, 100));
    const std::filesystem::path folder = HostDumpFolder(m_dir.Path());
    std::filesystem::create_directories(folder);
    // The names of this second and the next are planted again and again until the host says
    // something, so that it meets them however long it takes to start (seconds, under Wine on a
    // loaded machine). A name is taken only where no file has it: through a hard link, which
    // fails on a name that is there, as the host's own dumps would be once they are created.
    const std::filesystem::path bytes = m_dir.Path() / "another-run.bin";
    WriteBytes(bytes, "another run's dump");
    std::vector<std::filesystem::path> planted;
    const auto plant = [&] {
        const time_t now = time(nullptr);
        for (const char* stream : {"MIC_IN", "DSP_OUT"})
            for (const std::string& name : DumpPathsFrom(stream, now, 2)) {
                const std::filesystem::path path = folder / name.substr(name.rfind('\\') + 1);
                std::error_code taken;
                std::filesystem::create_hard_link(bytes, path, taken);
                if (!taken)
                    planted.push_back(path);
            }
    };
    plant();
    ChildOptions options;
    options.workingDirectory = m_dir.Path().string();
    const std::filesystem::path said = m_dir.Path() / "errors.txt";
    Child child = StartChild({HostProgram().string(), In().string(), Out().string(), "--effect",
                              CopyEffectModule().string()},
                             options, m_dir.Path() / "output.txt", said);
    // Its first message is the note, or shows that it went on without one; the bound only keeps
    // a host that never speaks from holding the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ReadFileBytes(said).find("zirir-host: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        plant();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const ChildEnd end = WaitChild(child);
    const std::string errors = ReadFileBytes(said);
    m_dumps = ReportedDumps(errors);

    std::error_code ignored;
    for (const auto& path : planted) {
        EXPECT_EQ(ReadFileBytes(path), "another run's dump") << path;
        std::filesystem::remove(path, ignored);
    }
    ASSERT_FALSE(planted.empty());
    ASSERT_EQ(end.ShellCode(), 0) << errors;
    EXPECT_NE(errors.find("zirir-host: note: '" + folder.string() +
                          "' holds dump files of this second (KORVDll_"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("...); waiting for the next second, so that they are not replaced\n"),
              std::string::npos)
        << errors;
    // The filter the other tests use takes out this note and keeps the summary.
    const std::string filtered = WithoutDumpSecondWait(errors);
    EXPECT_EQ(filtered.find("note:"), std::string::npos) << errors;
    EXPECT_NE(filtered.find("zirir-host: processed 1 block"), std::string::npos) << errors;
    ASSERT_EQ(m_dumps.size(), 2u) << errors;
    for (const auto& dump : m_dumps)
        EXPECT_EQ(std::count(planted.begin(), planted.end(), dump), 0) << dump;
}

// A recorder that streams a WAV file writes the sizes it cannot know yet as 0xFFFFFFFF; such a
// file is read to its end, not taken for one cut short.
TEST_F(HostRun, StreamedWavOfOpenLength)
{
    std::vector<int32_t> input = NoiseSamples(4 * 1000, 5);
    WritePcmWav(In(), 4, 16000, input);
    std::string bytes = ReadFileBytes(In());
    for (const size_t at : {4, 40})
        bytes.replace(at, 4, "\xFF\xFF\xFF\xFF");
    WriteBytes(In(), bytes);

    const ProgramResult result = Run({});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(WithoutDumpSecondWait(result.errors).find("note:"), std::string::npos)
        << result.errors;
    const std::vector<int16_t> output = ReadWav(Out()).Samples<int16_t>();
    ASSERT_EQ(output.size(), 1000u) << result.errors;
    for (size_t f = 0; f < output.size(); ++f)
        ASSERT_EQ(output[f], ExpectedOutput(input[4 * f])) << "frame " << f;
}

TEST_F(HostRun, SilenceHasNoLevel)
{
    WritePcmWav(In(), 4, 16000, std::vector<int16_t>(4 * kBlock, 0));

    const ProgramResult result = Run({});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("output peak -inf dBFS (silence), RMS -inf dBFS (silence)"),
              std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("zirir-host: processed 1 block (0.05 s of audio) in "),
              std::string::npos)
        << result.errors;
}

TEST_F(HostRun, LevelsOfTheOutput)
{
    // Outputs -16384 and 8192 in turn: peak at half scale, RMS sqrt(0.15625) of full scale.
    std::vector<int32_t> input(4 * kBlock);
    for (size_t f = 0; f < kBlock; ++f)
        for (size_t m = 0; m < 4; ++m)
            input[4 * f + m] = f % 2 == 0 ? (1 << 30) : -(1 << 29);
    WritePcmWav(In(), 4, 16000, input);

    const ProgramResult result = Run({});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("output peak -6.0 dBFS, RMS -8.1 dBFS"), std::string::npos)
        << result.errors;
}

struct SpreadCase {
    int channels;
    const char* notice; // "{in}" stands for the input's path; empty: no notice at all
};

class HostSpreading : public HostRun, public testing::WithParamInterface<SpreadCase> {};

TEST_P(HostSpreading, EveryMicrophoneGetsItsChannel)
{
    const int channels = GetParam().channels;
    const size_t frames = 1000;
    std::vector<int16_t> input(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<int16_t>((i % static_cast<size_t>(channels) + 1) * 1000 +
                                        static_cast<int>(i / static_cast<size_t>(channels)) % 500);
    WritePcmWav(In(), channels, 16000, input);

    const ProgramResult result = Run({});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    std::string notice = GetParam().notice;
    if (notice.empty())
        EXPECT_EQ(WithoutDumpSecondWait(result.errors).find("note:"), std::string::npos)
            << result.errors;
    else
        EXPECT_NE(result.errors.find(notice.replace(notice.find("{in}"), 4, In().string())),
                  std::string::npos)
            << result.errors;
    std::vector<int32_t> expected(frames * 4);
    for (size_t f = 0; f < frames; ++f)
        for (size_t m = 0; m < 4; ++m)
            expected[4 * f + m] = static_cast<int32_t>(
                static_cast<uint32_t>(static_cast<uint16_t>(
                    input[f * static_cast<size_t>(channels) + m % static_cast<size_t>(channels)]))
                << 16);
    ASSERT_NO_FATAL_FAILURE(ExpectMicInDump(expected, 2)) << result.errors;
    const std::vector<int16_t> output = ReadWav(Out()).Samples<int16_t>();
    ASSERT_EQ(output.size(), frames);
    for (size_t f = 0; f < frames; ++f)
        ASSERT_EQ(output[f], -static_cast<int>(input[f * static_cast<size_t>(channels)]))
            << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(
    Channels, HostSpreading,
    testing::Values(SpreadCase{1, "note: '{in}' has 1 channel; all four microphones get it"},
                    SpreadCase{2, "note: '{in}' has 2 channels; microphones 0 and 2 get the "
                                  "first, 1 and 3 the second"},
                    SpreadCase{4, ""}),
    [](const testing::TestParamInfo<SpreadCase>& info) {
        return std::to_string(info.param.channels) + "Channels";
    });

// WAV files of every sample format both builds read; channel 0 as the library receives it.
struct WavCase {
    const char* name;
    int formatTag;
    bool extensible;
    int bits;
    std::string data;              // 4 channels
    std::vector<int32_t> channel0; // left-justified into 32 bits
};

ZIRIR_NAMED_CASE(WavCase, name)

WavCase MakeWavCase(const char* name, int formatTag, bool extensible, int bits)
{
    WavCase c{name, formatTag, extensible, bits, {}, {}};
    const size_t frames = 1000;
    for (size_t i = 0; i < frames * 4; ++i) {
        // Walks the whole range of the format, both ends included.
        const double position = static_cast<double>(i % 97) / 96.0 * 2.0 - 1.0;
        int32_t value = 0;
        if (formatTag == 3) {
            const float f = static_cast<float>(std::ldexp(std::round(position * 64.0), -6));
            char bytes[4];
            std::memcpy(bytes, &f, 4);
            c.data.append(bytes, 4);
            value = f >= 1.0f ? INT32_MAX : static_cast<int32_t>(f * 2147483648.0);
        } else {
            const int64_t top = (int64_t{1} << (bits - 1)) - 1;
            const int64_t v = position >= 1.0 ? top : static_cast<int64_t>(position * (top + 1));
            const uint32_t raw =
                bits == 8 ? static_cast<uint32_t>(v + 128) : static_cast<uint32_t>(v);
            for (int b = 0; b < bits / 8; ++b)
                c.data += static_cast<char>((raw >> (8 * b)) & 0xFF);
            value = static_cast<int32_t>(static_cast<uint32_t>(v) << (32 - bits));
        }
        if (i % 4 == 0)
            c.channel0.push_back(value);
    }
    return c;
}

class HostWavFormats : public HostRun, public testing::WithParamInterface<WavCase> {};

TEST_P(HostWavFormats, ReachTheLibraryAtFullScale)
{
    const WavCase& c = GetParam();
    WriteWav(In(), c.formatTag, c.extensible, 4, 16000, c.bits, c.data);

    const ProgramResult result = Run({});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const std::vector<int16_t> output = ReadWav(Out()).Samples<int16_t>();
    ASSERT_EQ(output.size(), c.channel0.size());
    for (size_t f = 0; f < output.size(); ++f)
        ASSERT_EQ(output[f], ExpectedOutput(c.channel0[f])) << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(
    Wav, HostWavFormats,
    testing::Values(MakeWavCase("Pcm8", 1, false, 8), MakeWavCase("Pcm16", 1, false, 16),
                    MakeWavCase("Pcm16Extensible", 1, true, 16), MakeWavCase("Pcm24", 1, false, 24),
                    MakeWavCase("Pcm32Extensible", 1, true, 32), MakeWavCase("Float", 3, false, 32),
                    MakeWavCase("FloatExtensible", 3, true, 32)),
    CaseName());

TEST_F(HostRun, DebugOutputShowsTheLibrarysTexts)
{
    WritePcmWav(In(), 4, 16000, std::vector<int16_t>(4 * 3 * kBlock, 100));

    const ProgramResult result = Run({"--debug-output"});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const std::string& e = result.errors;
    const size_t attach = e.find("[debugger] <Orvandel> DllMain, DLL_PROCESS_ATTACH\n");
    const size_t initialize = e.find("[debugger] ZirirSstPreProcInitialize \n");
    const size_t release = e.find("[debugger] ZirirSstPreProcRelease\n");
    const size_t detach = e.find("[debugger] <Orvandel> DllMain, DLL_PROCESS_DETACH\n");
    ASSERT_NE(attach, std::string::npos) << e;
    EXPECT_LT(attach, initialize) << e;
    EXPECT_LT(initialize, release) << e;
    EXPECT_LT(release, detach) << e;
    EXPECT_NE(detach, std::string::npos) << e;
    EXPECT_EQ(Count(e, "[debugger] ZirirSstPreProcProcess \n"), 3u) << e;
    // The record carries no loopback: the library says so once per block.
    EXPECT_EQ(Count(e, "[debugger] ZirirSstPreProcProcess, loopback_data_ is NULL \n"), 3u) << e;
}

TEST_F(HostRun, WithoutDebugOutputNoTextIsShown)
{
    WritePcmWav(In(), 4, 16000, std::vector<int16_t>(4 * kBlock, 100));

    const ProgramResult result = Run({});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.errors.find("[debugger]"), std::string::npos) << result.errors;
}

TEST_F(HostRun, RealtimePacesTheBlocks)
{
    WritePcmWav(In(), 4, 16000, std::vector<int16_t>(4 * 6 * kBlock, 100));

    const auto start = std::chrono::steady_clock::now();
    const ProgramResult result = Run({"--realtime"});
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    // Six blocks handed over 50 ms apart: the last one no sooner than 250 ms after the first.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_NE(result.errors.find("processed 6 blocks (0.30 s of audio)"), std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("(paced)"), std::string::npos) << result.errors;
}

// Names of any characters and of paths past 260 characters, each in a folder of its own.
const std::string kDeepFolder = std::string(120, 'd') + "/" + std::string(120, 'e');
const std::vector<std::string> kAnyNames = {std::string("in_\u65E5\u672C"),
                                            std::string("in_\u03A9"), std::string("in_\U0001F3A4"),
                                            kDeepFolder + "/in"};

void MakeDeepFolder(const std::filesystem::path& dir)
{
    std::filesystem::create_directory(LongForm(dir / std::string(120, 'd')));
    std::filesystem::create_directory(LongForm(dir / std::filesystem::u8path(kDeepFolder)));
}

// Names of any characters and paths of any length reach the file, in and out (the Windows host
// once said "mmio error 257" for characters outside the ANSI code page and "File not found" past
// 260 characters).
TEST(HostPaths, AnyNameAndAnyLengthReachTheFile)
{
    TempDir dir;
    MakeDeepFolder(dir.Path());
    for (const std::string& name : kAnyNames) {
        SCOPED_TRACE(name);
        const std::filesystem::path in = dir.Path() / std::filesystem::u8path(name + ".wav");
        const std::filesystem::path out = dir.Path() / std::filesystem::u8path(name + "_out.wav");
        WritePcmWav(LongForm(in), 4, 16000, std::vector<int16_t>(4 * kBlock, 1000));

        const ProgramResult result = RunHost(
            {in.u8string(), out.u8string(), "--effect", CopyEffectModule().string()}, dir.Path());

        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(ReadWav(LongForm(out)).Frames(), kBlock) << result.errors;
    }
}

// The same for the dump converter, whose dump is named as the library names it, in a folder of
// any name: read and written beside it, or where the user says.
TEST(HostPaths, AnyNameAndAnyLengthReachTheDumpConverter)
{
    TempDir dir;
    MakeDeepFolder(dir.Path());
    const std::string dumpName = "KORVDll_210303_070409_DSP_OUT_1ch_short_16000.out";
    std::string samples;
    for (int i = 0; i < 1000; ++i)
        samples += {static_cast<char>(i), static_cast<char>(i >> 8)};
    for (const std::string& name : kAnyNames) {
        SCOPED_TRACE(name);
        const std::filesystem::path folder = dir.Path() / std::filesystem::u8path(name + "_dumps");
        std::filesystem::create_directory(LongForm(folder));
        const std::filesystem::path dump = folder / dumpName;
        WriteBytes(LongForm(dump), samples);
        const std::filesystem::path beside =
            folder / (dumpName.substr(0, dumpName.size() - 4) + ".wav");
        const std::filesystem::path named =
            folder / std::filesystem::u8path(name.substr(name.rfind('/') + 1) + ".wav");

        for (const std::filesystem::path& out : {beside, named}) {
            std::vector<std::string> args = {"convert-dump", dump.u8string()};
            if (out == named)
                args.push_back(out.u8string());
            const ProgramResult result = RunHost(args, dir.Path());

            EXPECT_EQ(result.exitCode, 0) << result.errors;
            EXPECT_EQ(ReadWav(LongForm(out)).data, samples) << result.errors;
        }
    }
}

// However the process ends, even killed at once, it leaves no temporary file and an earlier
// output as it was: on Linux the file being written has no name, on Windows the system deletes
// it with the process (it was delete-pending from its creation).
TEST(HostPaths, AKilledRunLeavesNothingBehind)
{
    TempDir dir;
    TempDir logs;
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * kBlock * 200, 100));
    const std::string earlier = "an earlier output";
    WriteBytes(dir.Path() / "out.wav", earlier);
    const std::set<std::string> before = ListTree(dir.Path());
    ChildOptions options;
    options.workingDirectory = dir.Path().string();
    Child child = StartChild({HostProgram().string(), (dir.Path() / "in.wav").string(),
                              (dir.Path() / "out.wav").string(), "--effect",
                              CopyEffectModule().string(), "--realtime"},
                             options, logs.Path() / "stdout", logs.Path() / "stderr");
    // The library says it created its second dump file once initialised: the output is staged
    // before that, and blocks are being processed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFileBytes(logs.Path() / "stdout").find("_DSP_OUT_") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KillChild(child);
    WaitChild(child);

    EXPECT_NE(ReadFileBytes(logs.Path() / "stdout").find("_DSP_OUT_"), std::string::npos)
        << ReadFileBytes(logs.Path() / "stderr");
    EXPECT_EQ(ReadFileBytes(dir.Path() / "out.wav"), earlier);
    std::set<std::string> after = ListTree(dir.Path());
    after.erase("KORVDll_dump");
    for (auto it = after.begin(); it != after.end();)
        it = it->rfind("KORVDll_dump/", 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, before);
}

} // namespace
} // namespace zirir::test
