// Whole runs of both builds compared: the Windows zirir-host.exe under Wine against the Linux
// zirir-host on the same 16 kHz WAV files (one at a time, and all in one Linux batch), the same
// prepared capture devices and the same dump files. Run by ./build.sh with the Windows build's bin
// folder in ZIRIR_WINDOWS_BIN and a warm WINEPREFIX; not a ctest entry, since the Linux tree alone
// cannot run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "Library.h"
#include "NamedCases.h"
#include "Normalisations.h"
#include "Sequence.h"
#include "ToolsSupport.h"

namespace zirir::differential {

using namespace zirir::test;
namespace fs = std::filesystem;

namespace {

fs::path WindowsBin()
{
    const char* bin = std::getenv("ZIRIR_WINDOWS_BIN");
    return bin != nullptr ? fs::path(bin) : fs::path();
}

fs::path WineDriveC()
{
    const char* prefix = std::getenv("WINEPREFIX");
    return prefix != nullptr ? fs::path(prefix) / "drive_c" : fs::path();
}

std::string Wine()
{
    const char* wine = std::getenv("WINE");
    return wine != nullptr && *wine != 0 ? wine : "/usr/lib/wine/wine64";
}

// Any run of a host still going after this is ended and fails its case: none takes more than a
// few seconds, and a hang must not hold the caller (CI) until its own limit.
constexpr int kRunSeconds = 60;

// A program run as RunProgram runs it, for at most kRunSeconds; `timedOut` says it was ended.
ProgramResult RunAtMost(const std::vector<std::string>& argv, const ChildOptions& options,
                        bool& timedOut)
{
    TempDir scratch;
    const fs::path stdoutPath = scratch.Path() / "stdout";
    const fs::path stderrPath = scratch.Path() / "stderr";
    Child child = StartChild(argv, options, stdoutPath, stderrPath);
    const BoundedEnd end = WaitChildAtMost(child, kRunSeconds);
    timedOut = end.killed;
    return {end.end.ShellCode(), ReadFileBytes(stdoutPath), ReadFileBytes(stderrPath)};
}

// What to say of a run that was ended.
std::string TimedOut(const char* build)
{
    return std::string("the ") + build + " run timed out after " + std::to_string(kRunSeconds) +
           " s";
}

// One run of a host: what it said, and the bytes of its output and of the dumps it reported.
struct HostRun {
    bool timedOut = false;
    ProgramResult result;
    std::string output;
    std::vector<std::string> dumps; // MIC_IN first
    std::vector<std::string> dumpNames;
};

// Standard output as a transcript's standard-output lines: one each, its line end included.
std::vector<std::string> StandardOutputLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(kStandardOutputTag + Quoted(text.substr(start, end - start)));
        start = end;
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The counts of a run's summary, without its times, speeds and paths.
std::string SummaryCounts(const std::string& errors)
{
    static const std::regex counted(
        R"((processed \d+ blocks? \([0-9.]+ s of audio\)|output peak [^\r\n]*|)"
        R"(captured [^,\r\n]*|overruns: [^\r\n]*|\(\d+ frames, [^)]*\)|\(\d+ bytes\)))");
    std::string counts;
    for (auto it = std::sregex_iterator(errors.begin(), errors.end(), counted);
         it != std::sregex_iterator(); ++it)
        counts += it->str() + "\n";
    return counts;
}

// The library's texts on standard output, normalised as the call sequences' are.
std::string LibraryTexts(const std::string& output)
{
    return Joined(Normalised(StandardOutputLines(output)));
}

// An ALSA configuration of no capture device.
void WriteNoDevice(const fs::path& path)
{
    WriteBytes(path, "# No capture device at all: not even a default.\n");
}

ChildOptions Options(const fs::path& directory, const fs::path& alsa)
{
    ChildOptions options;
    options.workingDirectory = directory.string();
    options.environment = {{"ALSA_CONFIG_PATH", alsa.string()}, {"WINEDEBUG", "-all"}};
    return options;
}

// The Linux host, in a directory of its own that is its drive C.
HostRun RunLinux(const std::vector<std::string>& args, const fs::path& directory,
                 const fs::path& alsa)
{
    std::vector<std::string> argv = {HostProgram().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options = Options(directory, alsa);
    options.environment.emplace_back("ZIRIR_DRIVE_C", directory.string());
    HostRun run;
    run.result = RunAtMost(argv, options, run.timedOut);
    for (const fs::path& dump : ReportedDumps(run.result.errors)) {
        run.dumps.push_back(ReadFileBytes(dump));
        run.dumpNames.push_back(dump.filename().string());
    }
    return run;
}

// The Windows host under Wine: every process of the prefix shares its drive C, emptied first so
// that no run waits for a free second.
HostRun RunWindows(const std::vector<std::string>& args, const fs::path& directory,
                   const fs::path& alsa)
{
    fs::remove_all(WineDriveC() / "KORVDll_dump");
    std::vector<std::string> argv = {Wine(), (WindowsBin() / "zirir-host.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    HostRun run;
    run.result = RunAtMost(argv, Options(directory, alsa), run.timedOut);
    for (const fs::path& dump : ReportedDumps(run.result.errors)) {
        const std::string windowsPath = dump.string();
        const std::string name = windowsPath.substr(windowsPath.rfind('\\') + 1);
        run.dumps.push_back(ReadFileBytes(WineDriveC() / "KORVDll_dump" / name));
        run.dumpNames.push_back(name);
    }
    return run;
}

// Where two byte strings first differ.
std::string FirstDifference(const std::string& a, const std::string& b)
{
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first differing byte " + std::to_string(at);
}

// Whether two WAV files hold the same audio: the same format and the same samples. Where the
// writers' headers differ (libsndfile's fact and PEAK chunks and channel mask for float files,
// the extensible header a capture of unknown length starts with on Linux), the files do too.
testing::AssertionResult SameAudio(const std::string& a, const std::string& b,
                                   const fs::path& scratch)
{
    WriteBytes(scratch / "a.wav", a);
    WriteBytes(scratch / "b.wav", b);
    const WavFile left = ReadWav(scratch / "a.wav");
    const WavFile right = ReadWav(scratch / "b.wav");
    if (left.channels == 0 || right.channels == 0)
        return testing::AssertionFailure()
               << "not both WAV files (" << a.size() << " and " << b.size() << " bytes)";
    if (left.formatTag != right.formatTag || left.channels != right.channels ||
        left.sampleRate != right.sampleRate || left.bitsPerSample != right.bitsPerSample)
        return testing::AssertionFailure()
               << "formats " << left.formatTag << "/" << left.channels << "/" << left.sampleRate
               << "/" << left.bitsPerSample << " and " << right.formatTag << "/" << right.channels
               << "/" << right.sampleRate << "/" << right.bitsPerSample;
    if (left.data != right.data)
        return testing::AssertionFailure()
               << "the samples differ: " << FirstDifference(left.data, right.data);
    return testing::AssertionSuccess();
}

// Whether two files are the same byte for byte.
testing::AssertionResult SameBytes(const std::string& a, const std::string& b)
{
    if (a != b)
        return testing::AssertionFailure() << FirstDifference(a, b);
    return testing::AssertionSuccess();
}

// Whether both runs got through, and if not which was ended.
testing::AssertionResult BothFinished(const HostRun& onLinux, const HostRun& onWindows)
{
    if (onLinux.timedOut || onWindows.timedOut)
        return testing::AssertionFailure()
               << TimedOut(onLinux.timedOut ? "linux" : "windows")
               << (onLinux.timedOut && onWindows.timedOut ? ", and so did the windows run" : "");
    return testing::AssertionSuccess();
}

// Whether the two runs wrote the same: the output byte for byte (its audio only, where
// `sameAudioOnly`), and the same dumps under the same names but for their time stamps.
testing::AssertionResult SameFiles(const HostRun& onLinux, const HostRun& onWindows,
                                   const fs::path& scratch, bool sameAudioOnly = false)
{
    if (const testing::AssertionResult output =
            sameAudioOnly ? SameAudio(onLinux.output, onWindows.output, scratch)
                          : SameBytes(onLinux.output, onWindows.output);
        !output)
        return testing::AssertionFailure() << "the outputs differ: " << output.message();
    if (onLinux.dumps.size() != 2 || onWindows.dumps.size() != 2)
        return testing::AssertionFailure()
               << "dumps: " << onLinux.dumps.size() << " and " << onWindows.dumps.size();
    if (Normalised(onLinux.dumpNames) != Normalised(onWindows.dumpNames))
        return testing::AssertionFailure()
               << "the dumps' names differ: " << onLinux.dumpNames[0] << ", "
               << onLinux.dumpNames[1] << " and " << onWindows.dumpNames[0] << ", "
               << onWindows.dumpNames[1];
    for (size_t i = 0; i < 2; ++i)
        if (onLinux.dumps[i] != onWindows.dumps[i])
            return testing::AssertionFailure()
                   << onLinux.dumpNames[i] << " and " << onWindows.dumpNames[i]
                   << " differ: " << FirstDifference(onLinux.dumps[i], onWindows.dumps[i]);
    return testing::AssertionSuccess();
}

// Whether the two runs did the same: the same exit code, files, counts in the summary and
// library texts; otherwise the first thing that differs.
testing::AssertionResult SameRun(const HostRun& onLinux, const HostRun& onWindows,
                                 const fs::path& scratch, bool sameAudioOnly = false)
{
    if (onLinux.result.exitCode != onWindows.result.exitCode)
        return testing::AssertionFailure() << "exit codes " << onLinux.result.exitCode << " and "
                                           << onWindows.result.exitCode << "\nlinux:\n"
                                           << onLinux.result.errors << "windows:\n"
                                           << onWindows.result.errors;
    if (const testing::AssertionResult files =
            SameFiles(onLinux, onWindows, scratch, sameAudioOnly);
        !files)
        return files;
    const std::string countsLinux = SummaryCounts(onLinux.result.errors);
    const std::string countsWindows = SummaryCounts(onWindows.result.errors);
    if (countsLinux != countsWindows)
        return testing::AssertionFailure() << "the summaries differ:\nlinux:\n"
                                           << countsLinux << "windows:\n"
                                           << countsWindows;
    const std::string textsLinux = LibraryTexts(onLinux.result.output);
    const std::string textsWindows = LibraryTexts(onWindows.result.output);
    if (textsLinux != textsWindows)
        return testing::AssertionFailure() << "the library's texts differ:\nlinux:\n"
                                           << textsLinux << "windows:\n"
                                           << textsWindows;
    return testing::AssertionSuccess();
}

// Both builds' folders, and an ALSA configuration for both: no device at all, or one prepared.
class WholeRuns : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(WindowsBin().empty())
            << "ZIRIR_WINDOWS_BIN names no Windows bin folder (./build.sh runs this program)";
        ASSERT_TRUE(fs::exists(WindowsBin() / "zirir-host.exe")) << WindowsBin();
        ASSERT_FALSE(WineDriveC().empty()) << "WINEPREFIX is not set";
        WriteNoDevice(NoDevice());
        fs::create_directories(m_linuxDir.Path() / "run");
        fs::create_directories(m_windowsDir.Path() / "run");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(WineDriveC() / "KORVDll_dump", ignored);
    }

    fs::path NoDevice() const { return m_scratch.Path() / "no-device.conf"; }

    // Both hosts on the same arguments, side by side (their dump folders are their own);
    // `output` names a file that each writes in its own directory.
    void RunBoth(const std::vector<std::string>& args, const std::string& output,
                 const fs::path& alsa, HostRun& onLinux, HostRun& onWindows)
    {
        auto withOutput = [&](const TempDir& dir) {
            std::vector<std::string> all = args;
            if (!output.empty())
                all.push_back((dir.Path() / output).string());
            return all;
        };
        std::thread native(
            [&] { onLinux = RunLinux(withOutput(m_linuxDir), m_linuxDir.Path() / "run", alsa); });
        onWindows = RunWindows(withOutput(m_windowsDir), m_windowsDir.Path() / "run", alsa);
        native.join();
        if (!output.empty()) {
            onLinux.output = ReadFileBytes(m_linuxDir.Path() / output);
            onWindows.output = ReadFileBytes(m_windowsDir.Path() / output);
        }
    }

    TempDir m_scratch;
    TempDir m_linuxDir;
    TempDir m_windowsDir;
};

// ---- Files ----

enum class Encoding { Unsigned8, Signed16, Signed24, Signed32, Float32, Float64 };

struct FileCase {
    const char* name;
    Encoding encoding;
    int channels;
    bool extensible;
};

ZIRIR_NAMED_CASE(FileCase, name)

// Five blocks and a short one: silence, a full-scale square, a sine past full scale (clipped
// in the integer formats, beyond ±1 in the float ones), noise, and a sweep cut short.
constexpr size_t kFrames = 5 * 800 + 317;

double Sample(size_t frame, int channel)
{
    const size_t block = frame / 800;
    const double t = static_cast<double>(frame) / 16000.0;
    switch (block) {
    case 0:
        return 0.0;
    case 1:
        return (frame / 20 + static_cast<size_t>(channel)) % 2 == 0 ? 1.0 : -1.0;
    case 2:
        return 1.6 * std::sin(2 * 3.14159265358979 * (300.0 + 100.0 * channel) * t);
    case 3:
    case 4: {
        uint32_t state =
            static_cast<uint32_t>(frame * 4 + static_cast<size_t>(channel)) * 2654435761u + 12345u;
        state ^= state >> 13;
        state *= 0x5bd1e995u;
        state ^= state >> 15;
        return (static_cast<double>(state) / 4294967295.0 - 0.5);
    }
    default:
        return 0.8 * std::sin(2 * 3.14159265358979 * (100.0 + 3000.0 * t) * t + channel);
    }
}

void PutLe(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

int64_t Scaled(double x, int bits)
{
    const double full = std::ldexp(1.0, bits - 1);
    return static_cast<int64_t>(std::fmax(-full, std::fmin(full - 1, std::round(x * full))));
}

void WriteCase(const fs::path& path, const FileCase& c)
{
    std::string data;
    int bits = 0;
    for (size_t frame = 0; frame < kFrames; ++frame) {
        for (int channel = 0; channel < c.channels; ++channel) {
            const double x = Sample(frame, channel);
            switch (c.encoding) {
            case Encoding::Unsigned8:
                PutLe(data, static_cast<uint64_t>(Scaled(x, 8) + 128), 1);
                bits = 8;
                break;
            case Encoding::Signed16:
                PutLe(data, static_cast<uint64_t>(Scaled(x, 16)), 2);
                bits = 16;
                break;
            case Encoding::Signed24:
                PutLe(data, static_cast<uint64_t>(Scaled(x, 24)), 3);
                bits = 24;
                break;
            case Encoding::Signed32:
                PutLe(data, static_cast<uint64_t>(Scaled(x, 32)), 4);
                bits = 32;
                break;
            case Encoding::Float32: {
                const float value = static_cast<float>(x);
                uint32_t word;
                std::memcpy(&word, &value, 4);
                PutLe(data, word, 4);
                bits = 32;
                break;
            }
            case Encoding::Float64: {
                uint64_t word;
                std::memcpy(&word, &x, 8);
                PutLe(data, word, 8);
                bits = 64;
                break;
            }
            }
        }
    }
    const bool isFloat = c.encoding == Encoding::Float32 || c.encoding == Encoding::Float64;
    WriteWav(path, isFloat ? 3 : 1, c.extensible, c.channels, 16000, bits, data);
}

// Every sample format and channel count the Windows host reads, and the extensible header.
const FileCase kFileCases[] = {
    {"Mono8", Encoding::Unsigned8, 1, false},
    {"Stereo8", Encoding::Unsigned8, 2, false},
    {"Four8", Encoding::Unsigned8, 4, false},
    {"Mono16", Encoding::Signed16, 1, false},
    {"Stereo16", Encoding::Signed16, 2, false},
    {"Four16", Encoding::Signed16, 4, false},
    {"Mono24", Encoding::Signed24, 1, false},
    {"Stereo24", Encoding::Signed24, 2, false},
    {"Four24", Encoding::Signed24, 4, false},
    {"Mono32", Encoding::Signed32, 1, false},
    {"Stereo32", Encoding::Signed32, 2, false},
    {"Four32", Encoding::Signed32, 4, false},
    {"MonoFloat", Encoding::Float32, 1, false},
    {"StereoFloat", Encoding::Float32, 2, false},
    {"FourFloat", Encoding::Float32, 4, false},
    {"MonoDouble", Encoding::Float64, 1, false},
    {"StereoDouble", Encoding::Float64, 2, false},
    {"FourDouble", Encoding::Float64, 4, false},
    {"Four16Extensible", Encoding::Signed16, 4, true},
    {"StereoFloatExtensible", Encoding::Float32, 2, true},
};

// A file of the table in `folder`, by its case's name.
fs::path Named(const fs::path& folder, const FileCase& c)
{
    return folder / (std::string(c.name) + ".wav");
}

// Every file of the table in one folder, and the Linux batch over it with its dumps kept: run
// once, for all the rows, each of which compares it with the Windows host on its file alone.
class TableBatch {
public:
    TableBatch()
    {
        fs::create_directories(m_dir.Path() / "in");
        for (const FileCase& c : kFileCases)
            WriteCase(Input(c), c);
        WriteNoDevice(m_dir.Path() / "no-device.conf");
        m_result = RunAtMost(
            {HostProgram().string(), "batch", "in", "--output-dir", "out", "--dumps", "keep"},
            Options(m_dir.Path(), m_dir.Path() / "no-device.conf"), m_timedOut);
        std::istringstream lines(ReadFileBytes(m_dir.Path() / "out" / "batch-report.tsv"));
        std::string line;
        std::getline(lines, line); // the header
        while (std::getline(lines, line))
            m_rows[line.substr(0, line.find('\t'))].push_back(line);
    }

    fs::path Input(const FileCase& c) const { return Named(m_dir.Path() / "in", c); }
    const ProgramResult& Result() const { return m_result; }
    bool TimedOut() const { return m_timedOut; }

    // What the batch wrote for a file: its output, and the dumps it kept, MIC_IN first.
    HostRun Run(const FileCase& c) const
    {
        HostRun run;
        run.output = ReadFileBytes(Named(m_dir.Path() / "out", c));
        const fs::path kept = m_dir.Path() / "out" / "dumps" / c.name;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(kept, error))
            run.dumpNames.push_back(entry.path().filename().string());
        std::stable_partition(
            run.dumpNames.begin(), run.dumpNames.end(),
            [](const std::string& name) { return name.find("_MIC_IN_") != std::string::npos; });
        for (const std::string& name : run.dumpNames)
            run.dumps.push_back(ReadFileBytes(kept / name));
        return run;
    }

    // The report's rows of a file, as written.
    std::vector<std::string> Rows(const FileCase& c) const
    {
        const auto found = m_rows.find(Named("in", c).string());
        return found != m_rows.end() ? found->second : std::vector<std::string>();
    }

private:
    TempDir m_dir;
    ProgramResult m_result;
    bool m_timedOut = false;
    std::map<std::string, std::vector<std::string>> m_rows; // by input
};

const TableBatch& TheTableBatch()
{
    static const TableBatch batch;
    return batch;
}

// The row a batch's report should hold for a file a single run's summary describes: the counts
// both give (the blocks, the audio's length, the peak) and no reason; the wall time aside.
std::string ExpectedRow(const std::string& input, const std::string& output,
                        const std::string& summary)
{
    static const std::regex blocks(R"(processed (\d+) blocks? \()");
    static const std::regex frames(R"(\((\d+) frames?, 16 kHz)");
    static const std::regex peak(R"(output peak (-inf|-?[0-9]+\.[0-9]) dBFS)");
    std::smatch b;
    std::smatch f;
    std::smatch p;
    if (!std::regex_search(summary, b, blocks) || !std::regex_search(summary, f, frames) ||
        !std::regex_search(summary, p, peak))
        return "(no counts in the summary:\n" + summary + ")";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", std::stod(f[1].str()) / 16000.0);
    return input + "\t" + output + "\tdone\t" + seconds + "\t" + b[1].str() + "\t" + p[1].str() +
           "\t<wall>\t";
}

// A report row with its wall time as <wall>, which differs from run to run.
std::string WithoutWallTime(const std::string& row)
{
    static const std::regex wall(R"(^((?:[^\t]*\t){6})[0-9.]+\t)");
    return std::regex_replace(row, wall, "$1<wall>\t");
}

class Files : public WholeRuns, public testing::WithParamInterface<FileCase> {};

// Each file alone on both hosts, and in the Linux batch of the whole table against the Windows
// host's run of it alone.
TEST_P(Files, SameOutputDumpsAndCounts)
{
    const TableBatch& batch = TheTableBatch();
    HostRun onLinux;
    HostRun onWindows;
    RunBoth({batch.Input(GetParam()).string()}, "out.wav", NoDevice(), onLinux, onWindows);
    ASSERT_TRUE(BothFinished(onLinux, onWindows));
    ASSERT_EQ(onLinux.result.exitCode, 0) << onLinux.result.errors;
    EXPECT_TRUE(SameRun(onLinux, onWindows, m_scratch.Path()));

    ASSERT_FALSE(batch.TimedOut()) << TimedOut("linux batch");
    ASSERT_EQ(batch.Result().exitCode, 0) << batch.Result().errors;
    EXPECT_TRUE(SameFiles(batch.Run(GetParam()), onWindows, m_scratch.Path()))
        << "the Linux batch against the Windows host";
    const std::vector<std::string> rows = batch.Rows(GetParam());
    ASSERT_EQ(rows.size(), 1u) << batch.Result().errors;
    EXPECT_EQ(WithoutWallTime(rows[0]),
              ExpectedRow(Named("in", GetParam()).string(), Named("out", GetParam()).string(),
                          onWindows.result.errors))
        << "the Linux batch's row against the Windows host's summary";
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, Files, testing::ValuesIn(kFileCases), CaseName());

// ---- The dump converter ----

struct ConversionCase {
    const char* name;
    size_t dump; // 0 MIC_IN, 1 DSP_OUT
    bool restoreSign;
    // A float WAV (MIC_IN's), whose headers the two writers write each their own way: its format
    // and samples are compared; the 16-bit DSP_OUT file, byte for byte.
    bool floatFile;
};

ZIRIR_NAMED_CASE(ConversionCase, name)

class Conversions : public WholeRuns, public testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversions, SameWav)
{
    const ConversionCase& c = GetParam();
    const fs::path in = m_scratch.Path() / "in.wav";
    WriteCase(in, {"Four24", Encoding::Signed24, 4, false});
    HostRun linuxRun;
    HostRun ignored;
    RunBoth({in.string()}, "out.wav", NoDevice(), linuxRun, ignored);
    ASSERT_TRUE(BothFinished(linuxRun, ignored));
    ASSERT_EQ(linuxRun.dumps.size(), 2u) << linuxRun.result.errors;

    // One dump, under the name the library gave it, converted by each build.
    const fs::path dump = m_scratch.Path() / linuxRun.dumpNames[c.dump];
    WriteBytes(dump, linuxRun.dumps[c.dump]);
    std::vector<std::string> args = {"convert-dump", dump.string()};
    if (c.restoreSign)
        args.push_back("--restore-sign");
    HostRun onLinux;
    HostRun onWindows;
    RunBoth(args, "converted.wav", NoDevice(), onLinux, onWindows);
    ASSERT_TRUE(BothFinished(onLinux, onWindows));
    ASSERT_EQ(onLinux.result.exitCode, 0) << onLinux.result.errors;
    EXPECT_EQ(onWindows.result.exitCode, 0) << onWindows.result.errors;
    EXPECT_TRUE(c.floatFile ? SameAudio(onLinux.output, onWindows.output, m_scratch.Path())
                            : SameBytes(onLinux.output, onWindows.output));
}

INSTANTIATE_TEST_SUITE_P(BothDumps, Conversions,
                         testing::Values(ConversionCase{"MicIn", 0, false, true},
                                         ConversionCase{"MicInSignRestored", 0, true, true},
                                         ConversionCase{"DspOut", 1, false, false}),
                         CaseName());

// ---- Capture ----

// A prepared device as ALSA's default, at a microphone's pace: the one device Wine's driver
// makes an endpoint of, and the default the Linux host takes too. It holds its samples for a
// reader that falls behind, as the capture tests' devices do: Wine gives ALSA a buffer of 40 ms,
// which a loaded machine overruns, and recovers without a word to the host, whose check of the
// delivered rate then refuses the device. The device reads its samples itself, since a late
// reader catches up in reads of more than a buffer, which the file plugin answers with silence.
struct DeviceCase {
    const char* name;
    const char* format; // ALSA's name
    int channels;
    int bits;
};

ZIRIR_NAMED_CASE(DeviceCase, name)

class Capture : public WholeRuns, public testing::WithParamInterface<DeviceCase> {};

fs::path FixedNullPcm()
{
    return ExecutablePath().parent_path().parent_path() / "tests" / "tools" / "prepared" /
           "libasound_module_pcm_zirir_fixed.so";
}

// The device's frame the Windows capture began with, found by its MIC_IN dump in the Linux
// capture's, whose first read gets the device's first frame: Wine's engine, as it starts the
// stream, drops what the device has captured by then, which is nothing unless a frame passes
// first, as it may on a loaded machine. It is looked for among the frames of the engine's 200 ms
// buffer; 0 where it is not found there.
size_t WindowsCaptureBegan(const HostRun& onLinux, const HostRun& onWindows)
{
    constexpr size_t kFrameBytes = 4 * sizeof(float); // the MIC_IN dump's four microphones
    constexpr size_t kCompared = 16 * kFrameBytes;
    constexpr size_t kEngineBufferFrames = 3200;
    if (onLinux.dumps.empty() || onWindows.dumps.empty() || onWindows.dumps[0].size() < kCompared)
        return 0;
    const std::string& native = onLinux.dumps[0];
    const std::string first = onWindows.dumps[0].substr(0, kCompared);
    for (size_t began = 0; began < kEngineBufferFrames; ++began)
        if (native.size() >= began * kFrameBytes + kCompared &&
            native.compare(began * kFrameBytes, kCompared, first) == 0)
            return began;
    return 0;
}

TEST_P(Capture, SameOutputDumpsAndCounts)
{
    const DeviceCase& c = GetParam();
    ASSERT_TRUE(fs::exists(FixedNullPcm())) << FixedNullPcm();
    const fs::path raw = m_scratch.Path() / "samples.raw";
    std::string bytes;
    uint32_t state = 1;
    for (size_t i = 0; i < size_t{16000} * 3 * static_cast<size_t>(c.channels); ++i) {
        state = state * 1664525u + 1013904223u;
        PutLe(bytes, c.bits == 16 ? state >> 16 : state, c.bits / 8);
    }
    WriteBytes(raw, bytes);
    const auto device = [&](const fs::path& samples) {
        const fs::path alsa = m_scratch.Path() / (samples.stem().string() + ".conf");
        std::ofstream(alsa) << "pcm_type.zirir_fixed { lib \"" << FixedNullPcm().string()
                            << "\" }\n"
                            << "pcm.!default {\n  type zirir_fixed\n  format " << c.format
                            << "\n  channels " << c.channels
                            << "\n  rate 16000\n  realtime hold\n  infile \"" << samples.string()
                            << "\"\n}\n";
        return alsa;
    };

    HostRun onLinux;
    HostRun onWindows;
    RunBoth({"capture", "--duration", "2"}, "out.wav", device(raw), onLinux, onWindows);
    ASSERT_TRUE(BothFinished(onLinux, onWindows));
    // Where the Windows capture began later, the Linux host captures again from there.
    if (const size_t began = WindowsCaptureBegan(onLinux, onWindows); began > 0) {
        const fs::path later = m_scratch.Path() / "later.raw";
        WriteBytes(later, bytes.substr(began * static_cast<size_t>(c.channels * c.bits / 8)));
        fs::remove_all(m_linuxDir.Path() / "run" / "KORVDll_dump");
        onLinux = RunLinux({"capture", "--duration", "2", (m_linuxDir.Path() / "out.wav").string()},
                           m_linuxDir.Path() / "run", device(later));
        ASSERT_FALSE(onLinux.timedOut);
        onLinux.output = ReadFileBytes(m_linuxDir.Path() / "out.wav");
    }
    ASSERT_EQ(onLinux.result.exitCode, 0) << onLinux.result.errors;
    EXPECT_TRUE(SameRun(onLinux, onWindows, m_scratch.Path(), true));
}

// 16 kHz devices only: Wine 8 delivers a 48 kHz device's samples as if they were 16 kHz, which
// the host refuses (README.md, "Live capture").
INSTANTIATE_TEST_SUITE_P(PreparedDevices, Capture,
                         testing::Values(DeviceCase{"FourChannels32Bit", "S32_LE", 4, 32},
                                         DeviceCase{"TwoChannels16Bit", "S16_LE", 2, 16},
                                         DeviceCase{"OneChannel32Bit", "S32_LE", 1, 32}),
                         CaseName());

} // namespace

} // namespace zirir::differential
