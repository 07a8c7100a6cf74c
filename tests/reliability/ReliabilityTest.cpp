// The library under load and faults: no allocation per block, a soak against an independent
// computation, a full disk, unusable dump directories, many cycles, and misbehaving effects.
// Each case runs in a child process of its own, in a fresh working directory (drive C on Linux).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "DumpDirectory.h"
#include "Files.h"
#include "Library.h"
#include "NamedCases.h"
#include "Platform.h"
#include "Reference.h"
#include "Scenario.h"
#include "SleepSpy.h"
#include "System.h"
#include "TestEffect.h"
#include "api/SampleConversion.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFrames = 800;
constexpr size_t kSamples = 4 * kFrames;
constexpr size_t kMicInBlockBytes = kSamples * sizeof(float);
constexpr size_t kDspOutBlockBytes = kFrames * sizeof(int16_t);

// A scenario's failure: the message goes to the parent through standard output.
[[noreturn]] void Fail(const std::string& message)
{
    std::printf("\nFAILED: %s\n", message.c_str());
    std::fflush(stdout);
    std::_Exit(3);
}

void Require(bool condition, const std::string& message)
{
    if (!condition)
        Fail(message);
}

fs::path DumpDirectory()
{
    return fs::absolute(LocalPath(kDumpDirectory));
}

// The dump files of the directory with this extension (".in" or ".out").
std::vector<fs::path> DumpFiles(const std::string& extension)
{
    std::vector<fs::path> files;
    std::error_code error;
    if (!fs::is_directory(DumpDirectory(), error))
        return files;
    for (const auto& entry : fs::directory_iterator(DumpDirectory()))
        if (entry.path().extension() == extension)
            files.push_back(entry.path());
    return files;
}

void ClearDumpDirectory()
{
    std::error_code error;
    fs::remove_all(DumpDirectory(), error);
}

// Host blocks: random full-scale samples, with the extremes at the start of every block.
void MakeBlock(uint32_t block, std::vector<int32_t>& samples)
{
    uint32_t state = 0x9E3779B9u ^ (block * 0x85EBCA6Bu);
    for (size_t i = 0; i < kSamples; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        samples[i] = static_cast<int32_t>(state);
    }
    const int32_t extremes[] = {INT32_MIN, -2147483647, INT32_MAX, 0, 1, -1, 1073741824, 0};
    std::memcpy(samples.data(), extremes, sizeof extremes);
}

// What the host must get back for a block, computed without the library.
void ExpectedOutput(TestOutput mode, uint32_t block, const std::vector<int32_t>& samples,
                    std::vector<int16_t>& expected)
{
    for (size_t f = 0; f < kFrames; ++f) {
        const float v = mode == TestOutput::SumOfFirstTwo
                            ? ReferenceInput(samples[4 * f]) + ReferenceInput(samples[4 * f + 1])
                            : SpecialValue(static_cast<uint32_t>(f) + block);
        expected[f] = ReferenceOutput(v);
    }
}

// COM on the calling thread, in the multithreaded apartment.
struct ComScope {
    ComScope() { Require(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), "COM"); }
    ~ComScope() { CoUninitialize(); }
};

// One child's library, with COM, the test effect's class and the one-time wait skipped.
struct Session {
    explicit Session(const TestEffectOptions& options = {})
        : effectClass(options), sleep(preproc.library)
    {
        Require(SUCCEEDED(effectClass.RegisterResult()), "CoRegisterClassObject");
    }

    int32_t Initialize()
    {
        void* instance = nullptr;
        return preproc.exports.Initialize(&instance);
    }
    int32_t Process(const std::vector<int32_t>& samples, std::vector<int16_t>& output)
    {
        const PreProcIoRecord io = {samples.data(), samples.data(), samples.data()};
        return preproc.exports.Process(nullptr, &io, output.data());
    }
    int32_t Release() { return preproc.exports.Release(nullptr); }

    // Processes blocks first..first+count-1 and checks each status and output.
    void ProcessChecked(TestOutput mode, uint32_t first, uint32_t count)
    {
        std::vector<int32_t> samples(kSamples);
        std::vector<int16_t> output(kFrames), expected(kFrames);
        for (uint32_t block = first; block < first + count; ++block) {
            MakeBlock(block, samples);
            ExpectedOutput(mode, block - first, samples, expected);
            Require(Process(samples, output) == 0, "block " + std::to_string(block) + " refused");
            Require(output == expected, "block " + std::to_string(block) + ": wrong output");
        }
    }

    ComScope com;
    TestEffectClass effectClass;
    LoadedPreProc preproc;
    SleepSpy sleep;
};

// The MIC_IN and DSP_OUT bytes of blocks first..first+count-1, computed without the library.
std::string ExpectedMicIn(uint32_t first, uint32_t count)
{
    std::string bytes;
    std::vector<int32_t> samples(kSamples);
    std::vector<float> floats(kSamples);
    for (uint32_t block = first; block < first + count; ++block) {
        MakeBlock(block, samples);
        for (size_t i = 0; i < kSamples; ++i)
            floats[i] = ReferenceInput(samples[i]);
        bytes.append(reinterpret_cast<const char*>(floats.data()), kMicInBlockBytes);
    }
    return bytes;
}

std::string ExpectedDspOut(TestOutput mode, uint32_t first, uint32_t count)
{
    std::string bytes;
    std::vector<int32_t> samples(kSamples);
    std::vector<int16_t> expected(kFrames);
    for (uint32_t block = first; block < first + count; ++block) {
        MakeBlock(block, samples);
        ExpectedOutput(mode, block - first, samples, expected);
        bytes.append(reinterpret_cast<const char*>(expected.data()), kDspOutBlockBytes);
    }
    return bytes;
}

// The one dump file of each kind, compared with what it must hold.
void RequireDumps(const std::string& micIn, const std::string& dspOut)
{
    const auto in = DumpFiles(".in");
    const auto out = DumpFiles(".out");
    Require(in.size() == 1 && out.size() == 1, "expected one dump file of each kind");
    Require(ReadFileBytes(in[0]) == micIn,
            "MIC_IN dump differs (" + std::to_string(fs::file_size(in[0])) + " bytes)");
    Require(ReadFileBytes(out[0]) == dspOut,
            "DSP_OUT dump differs (" + std::to_string(fs::file_size(out[0])) + " bytes)");
}

// Runs the scenario in a fresh working directory; a failure carries its exit code and output, and
// is reported at the caller's line.
testing::AssertionResult ScenarioPasses(const std::string& name, ChildOptions options = {})
{
    TempDir directory;
    if (options.workingDirectory.empty())
        options.workingDirectory = directory.Path().string();
    const ScenarioResult result = RunScenario(name, options);
    if (result.exitCode == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "scenario " << name << " ended with " << result.exitCode << ":\n"
           << result.output;
}

// --- No allocation per block -------------------------------------------------------------------

ZIRIR_SCENARIO(ThousandBlocksAllocateNothing)
{
    ClearDumpDirectory();
    Session session;
    Require(session.Initialize() == 0, "Initialize");
    session.ProcessChecked(TestOutput::SumOfFirstTwo, 0, 1); // locks the effect
    std::vector<int32_t> samples(kSamples);
    MakeBlock(1, samples);
    std::vector<int16_t> output(kFrames);
    StartCountingAllocations();
    int32_t status = 0;
    for (int block = 0; block < 1000; ++block)
        status |= session.Process(samples, output);
    const long allocations = StopCountingAllocations();
    Require(status == 0, "a block was refused");
    Require(allocations == 0, std::to_string(allocations) + " allocations in 1000 blocks");
    // The counter sees what it should: the release frees, the next initialisation allocates.
    session.Release();
    StartCountingAllocations();
    session.Initialize();
    Require(StopCountingAllocations() > 0, "the counter saw no allocation in Initialize");
    session.Release();
}

TEST(Reliability, NoAllocationAfterTheFirstBlock)
{
    if (!AllocationCountingAvailable())
        GTEST_SKIP() << "the DLL's allocator cannot be replaced from the test executable";
    ChildOptions options;
    options.record = false; // the recorder of debugger texts allocates for every text
    EXPECT_TRUE(ScenarioPasses("ThousandBlocksAllocateNothing", options));
}

// --- Soak --------------------------------------------------------------------------------------

constexpr uint32_t kSoakBlocks = 7200; // six minutes of audio

ZIRIR_SCENARIO(Soak)
{
    ClearDumpDirectory();
    {
        Session session;
        Require(session.Initialize() == 0, "Initialize");
        session.ProcessChecked(TestOutput::SumOfFirstTwo, 0, kSoakBlocks);
        Require(session.Release() == 0, "Release");
        Require(LiveTestEffects() == 0, "the effect was not released");
    }
    RequireDumps(ExpectedMicIn(0, kSoakBlocks),
                 ExpectedDspOut(TestOutput::SumOfFirstTwo, 0, kSoakBlocks));
}

TEST(Reliability, SoakOutputAndDumpsEqualAnIndependentComputation)
{
    EXPECT_TRUE(ScenarioPasses("Soak"));
}

// --- Disk full ---------------------------------------------------------------------------------

constexpr size_t kFileSizeLimit = 40000; // three MIC_IN blocks and a part; 25 DSP_OUT blocks

ZIRIR_SCENARIO(DiskFull)
{
    ClearDumpDirectory();
    Require(LimitFileSize(kFileSizeLimit), "limiting the file size");
    Session session;
    Require(session.Initialize() == 0, "Initialize");
    session.ProcessChecked(TestOutput::SumOfFirstTwo, 0, 40);
    Require(session.Release() == 0, "Release");
    // What fitted, the last write partly.
    RequireDumps(ExpectedMicIn(0, 40).substr(0, kFileSizeLimit),
                 ExpectedDspOut(TestOutput::SumOfFirstTwo, 0, 40).substr(0, kFileSizeLimit));

    // The next initialisation starts new files and works as before.
    ClearDumpDirectory();
    Require(session.Initialize() == 0, "second Initialize");
    session.ProcessChecked(TestOutput::SumOfFirstTwo, 100, 5);
    Require(session.Release() == 0, "second Release");
    RequireDumps(ExpectedMicIn(100, 5).substr(0, kFileSizeLimit),
                 ExpectedDspOut(TestOutput::SumOfFirstTwo, 100, 5));
}

TEST(Reliability, DiskFullStopsTheDumpsButNotTheBlocks)
{
    if (!kCanLimitFileSize)
        GTEST_SKIP() << "no cap on a process's file sizes here to fill the disk with";
    ChildOptions options;
    options.record = false; // the file-size limit would hit the record file too
    EXPECT_TRUE(ScenarioPasses("DiskFull", options));
}

// --- Unusable dump directory -------------------------------------------------------------------

void BlocksUnaffectedAndNothingDumped()
{
    Session session;
    Require(session.Initialize() == 0, "Initialize");
    session.ProcessChecked(TestOutput::SumOfFirstTwo, 0, 20);
    Require(session.Release() == 0, "Release");
    Require(LiveTestEffects() == 0, "the effect was not released");
}

ZIRIR_SCENARIO(FileInPlaceOfTheDumpDirectory)
{
    ClearDumpDirectory();
    std::ofstream(DumpDirectory()) << "not a directory";
    BlocksUnaffectedAndNothingDumped();
    Require(ReadFileBytes(DumpDirectory()) == "not a directory", "the file was changed");
    fs::remove(DumpDirectory());
}

// Drive C is the working directory; once it is gone, the dump directory cannot be created.
ZIRIR_SCENARIO(DumpDirectoryCannotBeCreated)
{
    const fs::path gone = fs::current_path() / "gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    fs::remove(gone);
    BlocksUnaffectedAndNothingDumped();
    std::error_code error;
    Require(!fs::exists(gone, error), "something was created");
}

// Dump files of the names the next seconds give, held open by another opener without sharing.
ZIRIR_SCENARIO(DumpFilesHeldOpen)
{
    ClearDumpDirectory();
    fs::create_directory(DumpDirectory());
    std::vector<HANDLE> held;
    const time_t now = time(nullptr);
    for (time_t t = now; t < now + 4; ++t) {
        wchar_t stamp[64];
        wcsftime(stamp, 64, L"KORVDll_%y%m%d_%H%M%S", gmtime(&t));
        for (const std::wstring suffix :
             {L"_MIC_IN_4ch_float_16000.in", L"_DSP_OUT_1ch_short_16000.out"}) {
            const std::wstring path = L"c:\\KORVDll_dump\\" + std::wstring(stamp) + suffix;
            const HANDLE h =
                CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            Require(h != INVALID_HANDLE_VALUE, "holding a dump file");
            held.push_back(h);
        }
    }
    BlocksUnaffectedAndNothingDumped();
    for (HANDLE h : held)
        CloseHandle(h);
    for (const auto& file : DumpFiles(".in"))
        Require(fs::file_size(file) == 0, "a held MIC_IN file was written");
    for (const auto& file : DumpFiles(".out"))
        Require(fs::file_size(file) == 0, "a held DSP_OUT file was written");
    ClearDumpDirectory();
}

struct UnusableCase {
    const char* scenario;
    bool removesDriveC; // takes the working directory away, which must be drive C
};

ZIRIR_NAMED_CASE(UnusableCase, scenario)

class UnusableDumpDirectory : public testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableDumpDirectory, LeavesEveryBlockUnaffected)
{
    if (GetParam().removesDriveC && !kDriveCIsTheWorkingDirectory)
        GTEST_SKIP() << "drive C is not the working directory here";
    EXPECT_TRUE(ScenarioPasses(GetParam().scenario));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableDumpDirectory,
                         testing::Values(UnusableCase{"FileInPlaceOfTheDumpDirectory", false},
                                         UnusableCase{"DumpDirectoryCannotBeCreated", true},
                                         UnusableCase{"DumpFilesHeldOpen", false}),
                         CaseName());

// --- Cycles ------------------------------------------------------------------------------------

// Open descriptors of files in the dump directory (Linux: /proc/self/fd; -1 where unknown).
int OpenDumpFiles()
{
    return OpenFilesUnder(DumpDirectory());
}

void RequireOpenDumpFiles(int expected, const std::string& when)
{
    const int open = OpenDumpFiles();
    Require(open == -1 || open == expected, std::to_string(open) + " dump files open " + when +
                                                ", not " + std::to_string(expected));
}

ZIRIR_SCENARIO(InitialiseAndReleaseCycles)
{
    ClearDumpDirectory();
    Session session;
    for (int cycle = 0; cycle < 200; ++cycle) {
        Require(session.Initialize() == 0, "Initialize in cycle " + std::to_string(cycle));
        RequireOpenDumpFiles(2, "after an initialisation");
        session.ProcessChecked(TestOutput::SumOfFirstTwo, cycle, 1);
        Require(session.Release() == 0, "Release");
        RequireOpenDumpFiles(0, "after a release");
        Require(LiveTestEffects() == 0, "an effect outlived the release");
    }
}

ZIRIR_SCENARIO(RepeatedInitialisations)
{
    ClearDumpDirectory();
    Session session;
    for (int round = 0; round < 200; ++round) {
        Require(session.Initialize() == 0, "Initialize " + std::to_string(round));
        RequireOpenDumpFiles(2, "after an initialisation");
        Require(LiveTestEffects() == 1, "an earlier effect outlived its context");
        session.ProcessChecked(TestOutput::SumOfFirstTwo, round, 1);
    }
    Require(session.Release() == 0, "Release");
    RequireOpenDumpFiles(0, "after the release");
    Require(LiveTestEffects() == 0, "the effect outlived the release");
}

// Leaks show in the asan build, whose leak check fails the child at its exit.
class Cycles : public testing::TestWithParam<const char*> {};

TEST_P(Cycles, LeaveNothingBehind)
{
    EXPECT_TRUE(ScenarioPasses(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, Cycles,
                         testing::Values("InitialiseAndReleaseCycles", "RepeatedInitialisations"),
                         CaseName());

// --- Misbehaving effects -----------------------------------------------------------------------

void RunMisbehavingEffect(const TestEffectOptions& options)
{
    ClearDumpDirectory();
    {
        Session session(options);
        Require(session.Initialize() == 0, "Initialize");
        session.ProcessChecked(options.output, 0, 50);
        if (options.storeThread) {
            // Blocks go on while the effect's thread calls the store.
            const long before = StoreThreadCalls();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (StoreThreadCalls() == before && std::chrono::steady_clock::now() < deadline)
                session.ProcessChecked(options.output, 50, 1);
            Require(StoreThreadCalls() > before, "the store thread never ran");
            session.ProcessChecked(options.output, 0, 50);
        }
        Require(session.Release() == 0, "Release");
        Require(LiveTestEffects() == 0, "the effect outlived the release");
        // A new context works as before.
        Require(session.Initialize() == 0, "second Initialize");
        session.ProcessChecked(options.output, 0, 5);
        Require(session.Release() == 0, "second Release");
    }
    Require(LiveTestEffects() == 0, "the effect outlived the release");
}

ZIRIR_SCENARIO(SpecialValuesInTheOutput)
{
    TestEffectOptions options;
    options.output = TestOutput::SpecialValues;
    RunMisbehavingEffect(options);
}

ZIRIR_SCENARIO(LockAndUnlockFail)
{
    TestEffectOptions options;
    options.lockResult = E_FAIL;
    options.unlockResult = static_cast<HRESULT>(0x887D0006); // APOERR_ALREADY_UNLOCKED
    RunMisbehavingEffect(options);
}

ZIRIR_SCENARIO(ReferencesKeptOnTheStores)
{
    TestEffectOptions options;
    options.keepStores = true;
    RunMisbehavingEffect(options);
}

ZIRIR_SCENARIO(StoreCalledFromAnotherThread)
{
    TestEffectOptions options;
    options.storeThread = true;
    RunMisbehavingEffect(options);
}

class MisbehavingEffect : public testing::TestWithParam<const char*> {};

TEST_P(MisbehavingEffect, LeavesTheOutputsAsDefinedAndNothingLeaks)
{
    EXPECT_TRUE(ScenarioPasses(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, MisbehavingEffect,
                         testing::Values("SpecialValuesInTheOutput", "LockAndUnlockFail",
                                         "ReferencesKeptOnTheStores",
                                         "StoreCalledFromAnotherThread"),
                         CaseName());

} // namespace
} // namespace zirir::test
