// zirir-host on Linux against the system around a run: a file-size limit (a full disk as a
// process meets it), signals, and both output streams in one file. No outcome is a lie, and
// nothing is left behind.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "Files.h"
#include "NamedCases.h"
#include "ToolsSupport.h"

namespace zirir::test {
namespace {

constexpr size_t kBlock = 800;

struct Launched {
    Child child;
    std::filesystem::path errors; // its standard error
};

struct LaunchOptions {
    uint64_t fileSizeLimit = 0; // bytes, as `ulimit -f` sets it; 0: none
    bool oneFile = false;       // standard output and error to one file, as `2>&1` does
    std::vector<std::pair<std::string, std::string>> environment = {};
    int64_t userId = -1; // the user the host runs as; -1: this process's
    int64_t groupId = -1;
};

// Starts the host in `directory` with its output streams to files outside it, its signals at
// their defaults as a shell starts it.
Launched Launch(const std::vector<std::string>& args, const std::filesystem::path& directory,
                const std::filesystem::path& logs, const LaunchOptions& launch = {})
{
    std::vector<std::string> argv = {HostProgram().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.workingDirectory = directory.string();
    options.fileSizeLimit = launch.fileSizeLimit;
    options.defaultSignals = true;
    options.environment = launch.environment;
    options.userId = launch.userId;
    options.groupId = launch.groupId;
    Launched launched;
    launched.errors = logs / (launch.oneFile ? "stdout.txt" : "stderr.txt");
    launched.child = StartChild(argv, options, logs / "stdout.txt", launched.errors);
    return launched;
}

// Everything in `root` but the library's dump folder.
std::set<std::string> OutsideTheDumps(const std::filesystem::path& root)
{
    std::set<std::string> entries = ListTree(root);
    for (auto it = entries.begin(); it != entries.end();)
        it = it->rfind("KORVDll_dump", 0) == 0 ? entries.erase(it) : std::next(it);
    return entries;
}

// Noise, which no encoder compresses: the output's size follows its length.
std::vector<int16_t> Noise(size_t frames)
{
    std::vector<int16_t> samples(frames * 4);
    uint32_t state = 1;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(state >> 16);
    }
    return samples;
}

class HostLimits : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override { WritePcmWav(m_dir.Path() / "in.wav", 4, 16000, Noise(kFrames)); }

    std::filesystem::path Out() const { return m_dir.Path() / (std::string("out.") + GetParam()); }

    // Standard error in `errors`.
    ChildEnd Run(uint64_t fileSizeLimit, std::string& errors)
    {
        Launched launched = Launch({(m_dir.Path() / "in.wav").string(), Out().string(), "--effect",
                                    CopyEffectModule().string()},
                                   m_dir.Path(), m_logs.Path(), {fileSizeLimit, false});
        const ChildEnd end = WaitChild(launched.child);
        errors = ReadFileBytes(launched.errors);
        return end;
    }

    static constexpr size_t kFrames = 16000 * 2;
    TempDir m_dir;
    TempDir m_logs;
};

// Every limit below the output's size fails the run with the reason, and the earlier output stays;
// FLAC used to pass at some, its header rewritten over a file cut short.
TEST_P(HostLimits, AFullDiskFailsTheRunAndKeepsTheEarlierOutput)
{
    std::string errors;
    const ChildEnd first = Run(0, errors);
    ASSERT_TRUE(first.exited && first.code == 0) << first.code << "\n" << errors;
    const uintmax_t size = std::filesystem::file_size(Out());
    const std::string earlier = "an earlier output";
    for (const uintmax_t limit :
         {uintmax_t{512}, size / 4, size / 2, size - 4096, size - 512, size - 1}) {
        SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(size) + " bytes");
        WriteBytes(Out(), earlier);
        std::filesystem::remove_all(m_dir.Path() / "KORVDll_dump");
        const std::set<std::string> before = OutsideTheDumps(m_dir.Path());

        const ChildEnd end = Run(limit, errors);

        ASSERT_TRUE(end.exited) << "signal " << end.code << "\n" << errors;
        EXPECT_EQ(end.code, 1) << errors;
        EXPECT_NE(errors.find("zirir-host: error: cannot write '" + Out().string() + "': "),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find(": File too large"), std::string::npos) << errors;
        EXPECT_EQ(ReadFileBytes(Out()), earlier);
        EXPECT_EQ(OutsideTheDumps(m_dir.Path()), before);
    }
}

// The dumps are diagnostics: one that reaches the limit fails its writes, and the run goes on.
TEST_P(HostLimits, ADumpAtTheLimitLeavesTheRunAlone)
{
    std::string errors;
    // Room for the output and for DSP_OUT (2 bytes a frame), not for MIC_IN (16).
    const ChildEnd end = Run(kFrames * 4, errors);

    ASSERT_TRUE(end.exited) << "signal " << end.code << "\n" << errors;
    ASSERT_EQ(end.code, 0) << errors;
    SF_INFO info{};
    SNDFILE* file = sf_open(Out().c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    EXPECT_EQ(info.frames, static_cast<sf_count_t>(kFrames));
    const std::vector<std::filesystem::path> dumps = ReportedDumps(errors);
    ASSERT_EQ(dumps.size(), 2u) << errors;
    EXPECT_EQ(std::filesystem::file_size(dumps[0]), kFrames * 4);
    // The summary names the dump that lost blocks, and only that one.
    EXPECT_NE(errors.find(dumps[0].string() + " (128000 bytes; it holds 10 of the 40 blocks "
                                              "processed, as writes to it failed)\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(dumps[1].string() + " (64000 bytes)\n"), std::string::npos) << errors;
    EXPECT_EQ(OutsideTheDumps(m_dir.Path()),
              (std::set<std::string>{"in.wav", Out().filename().string()}));
}

INSTANTIATE_TEST_SUITE_P(Outputs, HostLimits, testing::Values("wav", "flac"), CaseName());

struct SignalCase {
    const char* name;
    int signal;
    int exitCode; // -1: the signal ends the process
    const char* message;
};

ZIRIR_NAMED_CASE(SignalCase, name)

class HostSignals : public testing::TestWithParam<SignalCase> {};

// Whatever ends a run, the earlier output stays as it was and no temporary file is left.
TEST_P(HostSignals, EndTheRunAndLeaveNothingBehind)
{
    const SignalCase& c = GetParam();
    TempDir dir;
    TempDir logs;
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * 200 * kBlock, 100));
    const std::string earlier = "an earlier output";
    WriteBytes(dir.Path() / "out.wav", earlier);
    const std::set<std::string> before = ListTree(dir.Path());

    Launched launched = Launch({(dir.Path() / "in.wav").string(), (dir.Path() / "out.wav").string(),
                                "--effect", CopyEffectModule().string(), "--realtime"},
                               dir.Path(), logs.Path());
    // Blocks are being processed once the library's MIC_IN dump holds one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool processing = false;
    while (!processing && std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(dir.Path() / "KORVDll_dump", ignored))
            processing = processing || (entry.path().extension() == ".in" &&
                                        entry.file_size(ignored) >= kBlock * 16);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(static_cast<pid_t>(launched.child.id), c.signal);
    const ChildEnd end = WaitChild(launched.child);
    ASSERT_TRUE(processing) << "the run did not start: " << ReadFileBytes(launched.errors);

    const std::string errors = ReadFileBytes(launched.errors);
    if (c.exitCode < 0) {
        ASSERT_FALSE(end.exited) << "exit code " << end.code << "\n" << errors;
        EXPECT_EQ(end.code, c.signal);
    } else {
        ASSERT_TRUE(end.exited) << "signal " << end.code << "\n" << errors;
        EXPECT_EQ(end.code, c.exitCode) << errors;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
    EXPECT_EQ(ReadFileBytes(dir.Path() / "out.wav"), earlier);
    EXPECT_EQ(OutsideTheDumps(dir.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HostSignals,
    testing::Values(
        SignalCase{"Interrupt", SIGINT, 130,
                   "zirir-host: error: Ctrl-C (SIGINT) ended the run at block "},
        SignalCase{"Terminate", SIGTERM, 143, "zirir-host: error: SIGTERM ended the run at block "},
        SignalCase{"HangUp", SIGHUP, 129, "zirir-host: error: SIGHUP ended the run at block "},
        SignalCase{"BrokenPipe", SIGPIPE, 141,
                   "zirir-host: error: SIGPIPE ended the run at block "},
        SignalCase{"User1", SIGUSR1, -1, ""}, SignalCase{"Kill", SIGKILL, -1, ""}),
    CaseName());

// A signal after the last block, while the output is completed and made durable (an fsync that
// takes its time), or one that the library holds up: until the output has taken its name every
// interrupt abandons the run, the earlier output stays and nothing is left. One interrupt gives
// the run two seconds to end by itself, a second ends it at once.
struct LateSignalCase {
    const char* name;
    std::vector<int> signals;
    int exitCode;
    const char* hangIn; // the library call that never returns; "": the output's fsync is slow
};

ZIRIR_NAMED_CASE(LateSignalCase, name)

class HostLateSignals : public testing::TestWithParam<LateSignalCase> {};

TEST_P(HostLateSignals, AbandonTheRunUntilTheOutputTookItsName)
{
    const LateSignalCase& c = GetParam();
    TempDir dir;
    TempDir logs;
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * 20 * kBlock, 100));
    const std::string earlier = "an earlier output";
    WriteBytes(dir.Path() / "out.wav", earlier);
    const std::set<std::string> before = ListTree(dir.Path());
    const std::filesystem::path marker = logs.Path() / "reached";

    std::vector<std::string> args = {(dir.Path() / "in.wav").string(),
                                     (dir.Path() / "out.wav").string()};
    LaunchOptions launch;
    if (*c.hangIn == '\0') {
        args.insert(args.end(), {"--effect", CopyEffectModule().string()});
        launch.environment = SlowSyncEnvironment(dir.Path(), marker);
    } else {
        args.insert(args.end(), {"--library", RefusingLibrary().string(), "--registered-effect"});
        launch.environment = {{"ZIRIR_TEST_HANG_IN", c.hangIn},
                              {"ZIRIR_TEST_HANG_MARKER", marker.string()}};
    }
    Launched launched = Launch(args, dir.Path(), logs.Path(), launch);
    const bool reached = AwaitFile(marker);
    for (size_t i = 0; i < c.signals.size(); ++i) {
        // Apart, so that the second is not merged into the first while it is pending.
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(static_cast<pid_t>(launched.child.id), c.signals[i]);
    }
    const BoundedEnd bounded = WaitChildAtMost(launched.child, 20);

    const std::string errors = ReadFileBytes(launched.errors);
    ASSERT_TRUE(reached) << errors;
    ASSERT_FALSE(bounded.killed) << "the host did not end\n" << errors;
    ASSERT_TRUE(bounded.end.exited) << "signal " << bounded.end.code << "\n" << errors;
    EXPECT_EQ(bounded.end.code, c.exitCode) << errors;
    EXPECT_NE(errors.find("zirir-host: error: "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("zirir-host: wrote "), std::string::npos) << errors;
    EXPECT_EQ(ReadFileBytes(dir.Path() / "out.wav"), earlier);
    EXPECT_EQ(OutsideTheDumps(dir.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HostLateSignals,
    testing::Values(LateSignalCase{"InterruptWhileSyncing", {SIGINT}, 130, ""},
                    LateSignalCase{"TerminateWhileSyncing", {SIGTERM}, 143, ""},
                    LateSignalCase{"HangUpWhileSyncing", {SIGHUP}, 129, ""},
                    LateSignalCase{"InterruptTwiceWhileSyncing", {SIGINT, SIGINT}, 130, ""},
                    LateSignalCase{"TerminateInAStuckInitialize", {SIGTERM}, 143, "Initialize"},
                    LateSignalCase{
                        "InterruptTwiceInAStuckInitialize", {SIGINT, SIGINT}, 130, "Initialize"},
                    LateSignalCase{"InterruptInAStuckRelease", {SIGINT}, 130, "Release"}),
    CaseName());

// What an output replaces belongs to the user: a file they may not write is refused, a replaced
// one keeps its mode and owner, and a link at the output's name leads the output to its target
// (the link stays), as redirection does. Root may write anything, so the host runs as an ordinary
// user: `nobody`, from a test run as root, else this user.
struct OwnedCase {
    const char* name;
    mode_t mode; // of the earlier out.wav, 0 for none
    int link;    // 0: out.wav itself; 1: out.wav is a link to real/out.wav; 2: a dangling one
    int exitCode;
    const char* message;
};

ZIRIR_NAMED_CASE(OwnedCase, name)

class HostOwnedOutputs : public testing::TestWithParam<OwnedCase> {};

TEST_P(HostOwnedOutputs, KeepWhatTheUserOwns)
{
    const OwnedCase& c = GetParam();
    LaunchOptions launch;
    uid_t user = geteuid();
    gid_t group = getegid();
    if (user == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "no user 'nobody' to run the host as";
        user = nobody->pw_uid;
        group = nobody->pw_gid;
        launch.userId = user;
        launch.groupId = group;
    }
    TempDir dir;
    TempDir logs;
    const std::filesystem::path real = dir.Path() / "real";
    std::filesystem::create_directory(real);
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * kBlock, 100));
    const std::filesystem::path target = c.link != 0 ? real / "out.wav" : dir.Path() / "out.wav";
    const std::string earlier = "an earlier output";
    if (c.mode != 0)
        WriteBytes(target, earlier);
    if (c.link != 0)
        std::filesystem::create_symlink(target, dir.Path() / "out.wav");
    for (const std::filesystem::path& path : {dir.Path(), real, dir.Path() / "in.wav", target}) {
        std::error_code none;
        if (std::filesystem::exists(path, none)) {
            ASSERT_EQ(chown(path.c_str(), user, group), 0) << path;
        }
    }
    if (c.mode != 0) {
        ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    }
    ASSERT_EQ(chmod(logs.Path().c_str(), 0777), 0);

    Launched launched = Launch({(dir.Path() / "in.wav").string(), (dir.Path() / "out.wav").string(),
                                "--effect", CopyEffectModule().string()},
                               dir.Path(), logs.Path(), launch);
    const ChildEnd end = WaitChild(launched.child);

    const std::string errors = ReadFileBytes(launched.errors);
    ASSERT_TRUE(end.exited) << "signal " << end.code << "\n" << errors;
    EXPECT_EQ(end.code, c.exitCode) << errors;
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    if (c.link != 0) {
        EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "out.wav"));
    }
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    if (c.exitCode != 0) {
        EXPECT_EQ(ReadFileBytes(target), earlier);
        EXPECT_EQ(status.st_mode & 0777, c.mode);
        return;
    }
    EXPECT_EQ(ReadWav(target).Frames(), kBlock);
    EXPECT_EQ(status.st_uid, user);
    if (c.mode != 0) {
        EXPECT_EQ(status.st_mode & 0777, c.mode);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, HostOwnedOutputs,
    testing::Values(OwnedCase{"ReadOnlyIsRefused", 0444, 0, 1, "': Permission denied\n"},
                    OwnedCase{"ReplacedKeepsItsMode", 0640, 0, 0, "zirir-host: wrote '"},
                    OwnedCase{"ReplacedGroupWritableKeepsItsMode", 0664, 0, 0,
                              "zirir-host: wrote '"},
                    OwnedCase{"LinkLeadsToItsTarget", 0644, 1, 0, "zirir-host: wrote '"},
                    OwnedCase{"LinkToAReadOnlyFileIsRefused", 0444, 1, 1, "': Permission denied\n"},
                    OwnedCase{"DanglingLinkMakesItsTarget", 0, 2, 0, "zirir-host: wrote '"}),
    CaseName());

// A link that another user planted in a folder all may write (/tmp) is not followed by a run of
// root's, as the kernel refuses to follow it, so it cannot lead the output over a file of root's.
TEST(HostOwnedOutputs, APlantedLinkInASharedFolderIsNotFollowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only a run of root's shows it, and this test does not run as root";
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user 'nobody' to plant the link";
    TempDir dir;
    TempDir shared;
    ASSERT_EQ(chmod(shared.Path().c_str(), 01777), 0);
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * kBlock, 100));
    const std::string precious = "root's own file";
    WriteBytes(dir.Path() / "precious", precious);
    const std::filesystem::path link = shared.Path() / "out.wav";
    std::filesystem::create_symlink(dir.Path() / "precious", link);
    ASSERT_EQ(lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    const ProgramResult result = RunHost(
        {(dir.Path() / "in.wav").string(), link.string(), "--effect", CopyEffectModule().string()},
        dir.Path());

    EXPECT_EQ(result.exitCode, 1) << result.errors;
    EXPECT_NE(result.errors.find("zirir-host: error: cannot write '" + link.string() +
                                 "': it is a symbolic link that another user made in a folder "
                                 "every user may write; it is not followed"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(ReadFileBytes(dir.Path() / "precious"), precious);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The dump files in `folder`, by name.
std::set<std::string> DumpsIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> Names(const std::vector<std::filesystem::path>& paths)
{
    std::set<std::string> names;
    for (const auto& path : paths)
        names.insert(path.filename().string());
    return names;
}

// Plants an empty file in the dump folder for every second from one ago to a minute ahead, as
// anyone who may write the folder can; returns their names' prefixes.
std::set<std::string> PlantEverySecond(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    std::set<std::string> prefixes;
    const std::time_t now = std::time(nullptr);
    for (std::time_t second = now - 1; second < now + 60; ++second) {
        char prefix[32];
        std::strftime(prefix, sizeof prefix, "KORVDll_%y%m%d_%H%M%S_", std::gmtime(&second));
        WriteBytes(folder / (std::string(prefix) + "planted"), "");
        prefixes.insert(prefix);
    }
    return prefixes;
}

// The wait for a free second ends after a few seconds, says so, and the run goes on in a planted
// second (whose names it may then replace).
TEST(HostDumpFolder, TheWaitForAFreeSecondIsBounded)
{
    TempDir dir;
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * kBlock, 100));
    const std::set<std::string> planted = PlantEverySecond(dir.Path() / "KORVDll_dump");

    const ProgramResult result =
        RunHost({(dir.Path() / "in.wav").string(), (dir.Path() / "out.wav").string(), "--effect",
                 CopyEffectModule().string()},
                dir.Path());

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("' held dump files of every second for 3 s; going on, so this "
                                 "second's dumps (KORVDll_"),
              std::string::npos)
        << result.errors;
    const std::vector<std::filesystem::path> dumps = ReportedDumps(result.errors);
    ASSERT_EQ(dumps.size(), 2u) << result.errors;
    // Named after a second that was taken: the run did not wait for a free one.
    EXPECT_EQ(planted.count(dumps[0].filename().string().substr(0, 22)), 1u) << dumps[0];
}

// Runs at once in one folder, which all wait out the planted seconds and so start their libraries
// together: the library of at most one of them at a time gets each second's names (and one that
// starts after another let go may replace its files). Each summary lists only dumps its own
// library created, with the sizes its own blocks gave them (each run has its own length), or says
// that it created none; and every dump is some run's.
TEST(HostDumpFolder, EachSummaryListsItsOwnDumps)
{
    TempDir dir;
    const std::filesystem::path folder = dir.Path() / "KORVDll_dump";
    PlantEverySecond(folder);
    constexpr size_t kRuns = 6;
    std::vector<std::unique_ptr<TempDir>> logs;
    std::vector<Launched> runs;
    for (size_t i = 0; i < kRuns; ++i) {
        const std::string in = "in" + std::to_string(i) + ".wav";
        WritePcmWav(dir.Path() / in, 4, 16000, std::vector<int16_t>(4 * kBlock * (i + 2), 100));
        logs.push_back(std::make_unique<TempDir>());
        runs.push_back(Launch({(dir.Path() / in).string(),
                               (dir.Path() / ("out" + std::to_string(i) + ".wav")).string(),
                               "--effect", CopyEffectModule().string()},
                              dir.Path(), logs.back()->Path()));
    }
    static const std::regex line(R"(zirir-host:   .*/(KORVDll_[^/ ]+) \((\d+) bytes\))");
    std::set<std::string> listed;
    for (size_t i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const ChildEnd end = WaitChild(runs[i].child);
        const std::string errors = ReadFileBytes(runs[i].errors);
        ASSERT_TRUE(end.exited && end.code == 0) << errors;
        size_t found = 0;
        for (auto it = std::sregex_iterator(errors.begin(), errors.end(), line);
             it != std::sregex_iterator(); ++it, ++found) {
            const std::string name = (*it)[1];
            const size_t frameBytes =
                name.size() > 3 && name.substr(name.size() - 3) == ".in" ? 16 : 2;
            EXPECT_EQ(std::stoull((*it)[2]), kBlock * (i + 2) * frameBytes) << name;
            listed.insert(name);
        }
        EXPECT_EQ(found, ReportedDumps(errors).size()) << errors;
        if (found == 0) {
            EXPECT_NE(errors.find("the library created no dump file in "), std::string::npos)
                << errors;
        }
    }
    for (const std::string& name : DumpsIn(folder))
        if (name.find("planted") == std::string::npos) {
            EXPECT_EQ(listed.count(name), 1u) << name;
        }
}

// Few descriptors: the library gets its two dumps and the host has none left to list the folder
// with. Whatever the limit, a run that succeeds lists exactly the dumps there are.
TEST(HostDumpFolder, TheSummaryListsTheDumpsUnderATightDescriptorLimit)
{
    int succeeded = 0;
    for (uint64_t limit = 6; limit <= 24; ++limit) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " open files");
        TempDir dir;
        TempDir logs;
        WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * kBlock, 100));
        ChildOptions options;
        options.workingDirectory = dir.Path().string();
        options.openFilesLimit = limit;
        Child child =
            StartChild({HostProgram().string(), (dir.Path() / "in.wav").string(),
                        (dir.Path() / "out.wav").string(), "--effect", CopyEffectModule().string()},
                       options, logs.Path() / "stdout", logs.Path() / "stderr");
        const ChildEnd end = WaitChild(child);
        const std::string errors = ReadFileBytes(logs.Path() / "stderr");
        if (!end.exited || end.code != 0)
            continue;
        ++succeeded;
        EXPECT_EQ(Names(ReportedDumps(errors)), DumpsIn(dir.Path() / "KORVDll_dump")) << errors;
    }
    EXPECT_GT(succeeded, 0);
}

// Little memory (an address-space limit): a run either succeeds or fails saying it is out of
// memory, never ends by a signal (the resampler's library once crashed), and an earlier output
// stays. From the least limit the program starts at, over three megabytes.
TEST(HostMemory, TooLittleMemoryFailsTheRunWithTheReason)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory takes more address space than any limit";
#endif
    TempDir dir;
    WritePcmWav(dir.Path() / "in.wav", 4, 48000, std::vector<int16_t>(4 * 48000, 100));
    const std::string earlier = "an earlier output";
    auto run = [&](uint64_t limit, std::vector<std::string> args, std::string& errors) {
        TempDir logs;
        ChildOptions options;
        options.workingDirectory = dir.Path().string();
        options.addressSpaceLimit = limit;
        args.insert(args.begin(), HostProgram().string());
        Child child = StartChild(args, options, logs.Path() / "stdout", logs.Path() / "stderr");
        const ChildEnd end = WaitChild(child);
        errors = ReadFileBytes(logs.Path() / "stderr");
        return end;
    };
    // The least limit `--version` runs at, to a quarter megabyte.
    uint64_t low = 4u << 20;
    uint64_t high = 64u << 20;
    std::string errors;
    while (high - low > (256u << 10)) {
        const uint64_t middle = (low + high) / 2;
        (run(middle, {"--version"}, errors).code == 0 ? high : low) = middle;
    }
    const uint64_t start = high;
    int failed = 0;
    for (uint64_t limit = start; limit < start + (3u << 20); limit += 384u << 10) {
        SCOPED_TRACE("address space " + std::to_string(limit) + " bytes");
        WriteBytes(dir.Path() / "out.wav", earlier);
        const ChildEnd end =
            run(limit,
                {(dir.Path() / "in.wav").string(), (dir.Path() / "out.wav").string(), "--effect",
                 CopyEffectModule().string()},
                errors);
        ASSERT_TRUE(end.exited) << "signal " << end.code << "\n" << errors;
        if (end.code == 0)
            continue;
        ++failed;
        EXPECT_EQ(end.code, 1) << errors;
        EXPECT_NE(errors.find("out of memory"), std::string::npos) << errors;
        EXPECT_EQ(ReadFileBytes(dir.Path() / "out.wav"), earlier);
    }
    EXPECT_GT(failed, 0) << "no limit was tight enough";
}

// A file system of `bytes` at `folder` for this test's process and its children only (a mount
// namespace of its own), until it goes; Mounted() is false where the machine does not allow it
// (not root, a container without the right).
class SmallFileSystem {
public:
    SmallFileSystem(const std::filesystem::path& folder, uint64_t bytes) : m_folder(folder)
    {
        const std::string size = "size=" + std::to_string(bytes);
        m_mounted = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }

private:
    std::filesystem::path m_folder;
    bool m_mounted = false;
};

// An hour of silence in a small file (here a sparse one) makes a run write over a gigabyte: the
// run says so before it starts, and an output that cannot fit on its file system is refused then,
// before the library is loaded or anything written.
TEST(HostAmplification, ALargeRunSaysWhatItWillWriteAndAnOutputThatCannotFitIsRefused)
{
    TempDir dir;
    TempDir small;
    const SmallFileSystem mounted(small.Path(), 10 << 20);
    if (!mounted.Mounted())
        GTEST_SKIP() << "no small file system can be mounted here (it takes root and a mount "
                        "namespace)";
    constexpr uint32_t kHour = 16000 * 3600;
    WriteWav(dir.Path() / "in.wav", 1, false, 1, 16000, 16, "");
    std::string header = ReadFileBytes(dir.Path() / "in.wav");
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<char>(((36 + kHour * 2) >> (8 * i)) & 0xFF);
        header[40 + i] = static_cast<char>(((kHour * 2) >> (8 * i)) & 0xFF);
    }
    WriteBytes(dir.Path() / "in.wav", header);
    std::filesystem::resize_file(dir.Path() / "in.wav", header.size() + kHour * 2);
    const std::set<std::string> before = ListTree(dir.Path());
    const std::filesystem::path out = small.Path() / "out.wav";

    const ProgramResult result = RunHost(
        {(dir.Path() / "in.wav").string(), out.string(), "--effect", CopyEffectModule().string()},
        dir.Path());

    EXPECT_EQ(result.exitCode, 1) << result.errors;
    EXPECT_NE(result.errors.find("zirir-host: note: this run will write about 1.15 GB: 115.2 MB of "
                                 "output in '" +
                                 out.string() + "' and 1.04 GB of dump files in '"),
              std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find("zirir-host: error: cannot write '" + out.string() +
                                 "': it takes 115.2 MB (57600000 frames of '" +
                                 (dir.Path() / "in.wav").string() +
                                 "'), more than the 10.5 MB free on its file system\n"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(ListTree(dir.Path()), before);
    EXPECT_TRUE(ListTree(small.Path()).empty());
}

// A FIFO named as a dump is said to be one (it once read "no such file"), and nothing waits for a
// writer to open it.
TEST(HostMessages, ADumpThatIsAFifoIsSaidToBeOne)
{
    TempDir dir;
    const std::filesystem::path fifo =
        dir.Path() / "KORVDll_210303_070409_MIC_IN_4ch_float_16000.in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    const ProgramResult result = RunHost({"convert-dump", fifo.string()}, dir.Path());

    EXPECT_EQ(result.exitCode, 1) << result.errors;
    EXPECT_EQ(result.errors, "zirir-host: error: cannot read '" + fifo.string() +
                                 "': it is no regular file (a FIFO, a socket or a device)\n");
}

// With `2>&1` the library's last text, which has no line end, and the summary after it stay on
// lines of their own.
TEST(HostStreams, OneFileForBothKeepsTheLinesApart)
{
    TempDir dir;
    TempDir logs;
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * kBlock, 100));
    Launched launched = Launch({(dir.Path() / "in.wav").string(), (dir.Path() / "out.wav").string(),
                                "--effect", CopyEffectModule().string()},
                               dir.Path(), logs.Path(), {0, true});
    const ChildEnd end = WaitChild(launched.child);

    const std::string both = ReadFileBytes(launched.errors);
    ASSERT_TRUE(end.exited && end.code == 0) << both;
    EXPECT_NE(both.find("_DSP_OUT_1ch_short_16000.out\nzirir-host: processed 1 block"),
              std::string::npos)
        << both;
}

} // namespace
} // namespace zirir::test
