// zirir-host batch on Linux against what happens to its processes: an effect that crashes its
// worker, the batch killed and started again, interrupts, and a disk that fills.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "BatchSupport.h"
#include "ChildProcess.h"
#include "Files.h"
#include "Library.h"
#include "NamedCases.h"
#include "ToolsSupport.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The first sample the aborting effect ends its process on (as 16 bits).
constexpr int kAbortMark = 12345;

fs::path Effect(const char* name)
{
    return ModulePath(name);
}

class BatchProcesses : public testing::Test {
protected:
    fs::path In() const { return m_dir.Path() / "in"; }
    fs::path Out() const { return m_dir.Path() / "out"; }

    // `count` recordings of a second, one channel at 16 kHz: in/take-00.wav, ...
    void Corpus(int count, int marked = -1)
    {
        for (int i = 0; i < count; ++i)
            WriteRecording(In() / Name(i), Kind::Wav16, 1, 16000, 16000,
                           static_cast<uint32_t>(i + 1), i == marked ? kAbortMark : 0);
    }
    static std::string Name(int i)
    {
        return std::string("take-") + (i < 10 ? "0" : "") + std::to_string(i) + ".wav";
    }

    // The batch started as a shell starts it; its standard error goes to logs/stderr.txt. With
    // `ownGroup`, in a process group of its own, as a terminal's shell starts a job: the group's
    // id is the batch's.
    Child Start(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& environment = {},
                bool ownGroup = false)
    {
        std::vector<std::string> argv = {HostProgram().string(), "batch"};
        if (ownGroup)
            argv.insert(argv.begin(), OnPath("setsid"));
        argv.insert(argv.end(), args.begin(), args.end());
        ChildOptions options;
        options.workingDirectory = m_dir.Path().string();
        options.defaultSignals = true;
        options.environment = environment;
        return StartChild(argv, options, m_logs.Path() / "stdout.txt",
                          m_logs.Path() / "stderr.txt");
    }
    std::string Errors() const { return ReadFileBytes(m_logs.Path() / "stderr.txt"); }

    // Waits until the report holds `rows` rows; false after a minute.
    bool WaitForRows(const fs::path& report, size_t rows)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
        while (CountRows(report) < rows) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // A shell script in the working directory, in a mount namespace of its own, which takes the
    // file systems it mounts with it at its end; one that exits with 77 could not mount them.
    ProgramResult InAMountNamespace(const std::string& script) const
    {
        ChildOptions options;
        options.workingDirectory = m_dir.Path().string();
        return RunProgram({OnPath("unshare"), "--mount", OnPath("sh"), "-c", script}, options);
    }

    // The gated effect's folder: the test waits for its recording to reach the gate, and opens it.
    fs::path Gate() const { return m_logs.Path() / "gate"; }
    std::vector<std::pair<std::string, std::string>> GateEnvironment() const
    {
        fs::create_directories(Gate());
        return {{"ZIRIR_TEST_GATE", Gate().string()}};
    }
    bool WaitAtTheGate() const
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
        while (!fs::exists(Gate() / "waiting")) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void OpenTheGate() const { WriteBytes(Gate() / "open", ""); }

    TempDir m_dir;
    TempDir m_logs;
};

bool OnMemory(const fs::path& path)
{
    struct statfs info {};
    return statfs(path.c_str(), &info) == 0 &&
           (info.f_type == TMPFS_MAGIC ||
            info.f_type == static_cast<decltype(info.f_type)>(RAMFS_MAGIC));
}

// The library's dump files below `folder`, not following links.
std::vector<fs::path> DumpsBelow(const fs::path& folder)
{
    std::vector<fs::path> dumps;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("KORVDll_", 0) == 0)
            dumps.push_back(entry.path());
    return dumps;
}

// Waits until no `signal` sent to the process is pending; false after a minute.
bool WaitUntilTaken(const Child& process, int signal)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
    for (;;) {
        std::istringstream status(ReadFileBytes("/proc/" + std::to_string(process.id) + "/status"));
        uint64_t pending = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("ShdPnd:", 0) == 0)
                pending = std::stoull(line.substr(7), nullptr, 16);
        if ((pending & (uint64_t(1) << (signal - 1))) == 0)
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The worker processes of the batch `batch`.
std::vector<pid_t> Workers(const Child& batch)
{
    const std::string id = std::to_string(batch.id);
    std::istringstream children(ReadFileBytes("/proc/" + id + "/task/" + id + "/children"));
    std::vector<pid_t> workers;
    for (pid_t worker; children >> worker;)
        workers.push_back(worker);
    return workers;
}

// While one batch runs, a second on the same folder and shard is refused (after waiting for the
// first's workers, as for a batch just killed) and writes nothing; the first completes.
TEST_F(BatchProcesses, ASecondBatchOnTheFolderIsRefusedWhileOneRuns)
{
    Corpus(2);
    const std::vector<std::string> args = {"in",
                                           "--output-dir",
                                           "out",
                                           "--jobs",
                                           "1",
                                           "--effect",
                                           Effect("ZirirTestGatedCopyEffect").string()};
    Child first = Start(args, GateEnvironment());
    ASSERT_TRUE(WaitAtTheGate()) << Errors();
    const std::string report = ReadFileBytes(Out() / "batch-report.tsv");

    const ProgramResult second = RunBatch(args, m_dir.Path(), GateEnvironment());

    EXPECT_EQ(second.exitCode, 1) << second.errors;
    EXPECT_NE(second.errors.find("zirir-host: error: cannot write the report '" +
                                 (fs::path("out") / "batch-report.tsv").string() +
                                 "': another batch is writing it\n"),
              std::string::npos)
        << second.errors;
    EXPECT_EQ(ReadFileBytes(Out() / "batch-report.tsv"), report);
    OpenTheGate();
    EXPECT_EQ(WaitChild(first).ShellCode(), 0) << Errors();
    EXPECT_EQ(CountRows(Out() / "batch-report.tsv"), 2u);
}

// With DIR/dumps linked to another file system, the kept dumps are copied there: each whole under
// the library's name, the same bytes as where the dumps are kept on the outputs' own, and no
// hidden copy left.
TEST_F(BatchProcesses, KeptDumpsReachAnotherFileSystemWhole)
{
    char pattern[] = "/dev/shm/zirir-kept-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        GTEST_SKIP() << "no memory file system to link the dumps to";
    const fs::path elsewhere = pattern;
    struct stat here {};
    struct stat there {};
    if (stat(m_dir.Path().c_str(), &here) != 0 || stat(pattern, &there) != 0 ||
        here.st_dev == there.st_dev) {
        fs::remove_all(elsewhere);
        GTEST_SKIP() << "the test's folder and /dev/shm are one file system";
    }
    Corpus(4);
    fs::create_directories(Out());
    fs::create_directory_symlink(elsewhere, Out() / "dumps");
    const std::vector<std::string> keep = {"--dumps", "keep", "--effect",
                                           CopyEffectModule().string()};
    std::vector<std::string> args = {"in", "--output-dir", "out"};
    args.insert(args.end(), keep.begin(), keep.end());
    const ProgramResult linked = RunBatch(args, m_dir.Path());
    args[2] = "reference";
    const ProgramResult reference = RunBatch(args, m_dir.Path());
    // Seen through the link, with the stream part of each name (its date and time aside).
    const auto kept = [](const fs::path& folder) {
        std::map<std::string, std::string> dumps;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) {
                const std::string name = entry.path().filename().string();
                dumps[fs::relative(entry.path().parent_path(), folder).generic_string() + "/" +
                      (name.rfind("KORVDll_", 0) == 0
                           ? name.substr(name.find('_', name.find('_', 8) + 1) + 1)
                           : name)] = ReadFileBytes(entry.path());
            }
        return dumps;
    };
    const std::map<std::string, std::string> copied = kept(elsewhere);
    const std::map<std::string, std::string> expected = kept(m_dir.Path() / "reference" / "dumps");
    fs::remove_all(elsewhere);

    ASSERT_EQ(linked.exitCode, 0) << linked.errors;
    ASSERT_EQ(reference.exitCode, 0) << reference.errors;
    EXPECT_EQ(expected.size(), 8u);
    EXPECT_TRUE(SameFiles(copied, expected));
}

TEST_F(BatchProcesses, AnEffectThatCrashesItsWorkerFailsOnlyItsRecording)
{
    Corpus(6, 3);

    const ProgramResult result = RunBatch({"in", "--output-dir", "out", "--jobs", "2", "--effect",
                                           Effect("ZirirTestAbortingCopyEffect").string()},
                                          m_dir.Path());

    EXPECT_EQ(result.exitCode, 1) << result.errors;
    const std::string reason =
        "the worker processing 'in/take-03.wav' was ended by SIGABRT (Aborted)";
    EXPECT_NE(result.errors.find("zirir-host: error: " + reason + "\n"), std::string::npos)
        << result.errors;
    const ReportRows rows = ReadReport(Out() / "batch-report.tsv");
    ASSERT_EQ(rows.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(Name(i));
        const std::vector<std::string>& row = rows.at("in/" + Name(i));
        EXPECT_EQ(row[2], i == 3 ? "failed" : "done");
        EXPECT_EQ(row[7], i == 3 ? reason : "");
        EXPECT_EQ(fs::exists(Out() / Name(i)), i != 3);
    }
}

// Killed with SIGKILL after some recordings and started again, the batch gives the outputs and
// rows of one that ran through, and processes no finished recording again.
TEST_F(BatchProcesses, KilledAndStartedAgainItGivesWhatOneRunGives)
{
    Corpus(24);
    const std::vector<std::string> slow = {"--jobs", "3", "--effect",
                                           Effect("ZirirTestSlowCopyEffect").string()};
    std::vector<std::string> reference = {"in", "--output-dir", "reference"};
    reference.insert(reference.end(), slow.begin(), slow.end());
    ASSERT_EQ(RunBatch(reference, m_dir.Path()).exitCode, 0);
    std::vector<std::string> args = {"in", "--output-dir", "out"};
    args.insert(args.end(), slow.begin(), slow.end());

    Child batch = Start(args);
    ASSERT_TRUE(WaitForRows(Out() / "batch-report.tsv", 5)) << Errors();
    kill(static_cast<pid_t>(batch.id), SIGKILL);
    WaitChild(batch);
    // What was finished when it died, with its file's identity.
    std::map<std::string, std::pair<ino_t, int64_t>> finished;
    for (int i = 0; i < 24; ++i) {
        struct stat info {};
        if (stat((Out() / Name(i)).c_str(), &info) == 0)
            finished[Name(i)] = {info.st_ino, static_cast<int64_t>(info.st_mtim.tv_nsec) +
                                                  info.st_mtim.tv_sec * 1000000000ll};
    }
    ASSERT_LT(finished.size(), 24u);

    const ProgramResult again = RunBatch(args, m_dir.Path());

    ASSERT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_TRUE(SameFiles(FilesBelow(Out()), FilesBelow(m_dir.Path() / "reference")));
    ReportRows expectedRows;
    for (auto [input, row] :
         WithoutWallTime(ReadReport(m_dir.Path() / "reference" / "batch-report.tsv"))) {
        row[1].replace(0, std::string("reference").size(), "out");
        expectedRows[input] = row;
    }
    EXPECT_EQ(WithoutWallTime(ReadReport(Out() / "batch-report.tsv")), expectedRows);
    EXPECT_EQ(CountRows(Out() / "batch-report.tsv"), 24u);
    for (const auto& [name, identity] : finished) {
        SCOPED_TRACE(name);
        struct stat info {};
        ASSERT_EQ(stat((Out() / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, identity.first);
        EXPECT_EQ(static_cast<int64_t>(info.st_mtim.tv_nsec) + info.st_mtim.tv_sec * 1000000000ll,
                  identity.second);
    }
}

// Shards started at once into one output folder, as a GNU parallel line or array tasks on one node
// start them, each finish their part, again and again: none removes the scratch folder another is
// making.
TEST_F(BatchProcesses, ShardsStartedAtOnceIntoOneFolderEachFinish)
{
    constexpr int kShards = 8;
    constexpr int kRounds = 6;
    Corpus(16);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Child> shards;
        for (int shard = 0; shard < kShards; ++shard) {
            ChildOptions options;
            options.workingDirectory = m_dir.Path().string();
            const fs::path log = m_logs.Path() / ("shard-" + std::to_string(shard) + ".txt");
            shards.push_back(StartChild({HostProgram().string(), "batch", "in", "--output-dir",
                                         "out", "--overwrite", "--jobs", "2", "--shard",
                                         std::to_string(shard) + "/" + std::to_string(kShards),
                                         "--effect", CopyEffectModule().string()},
                                        options, log, log));
        }
        for (int shard = 0; shard < kShards; ++shard) {
            const ChildEnd end = WaitChild(shards[static_cast<size_t>(shard)]);
            EXPECT_EQ(end.ShellCode(), 0)
                << ReadFileBytes(m_logs.Path() / ("shard-" + std::to_string(shard) + ".txt"));
        }
        size_t rows = 0;
        for (int shard = 0; shard < kShards; ++shard)
            rows += CountRows(Out() / ("batch-report.shard-" + std::to_string(shard) + "-of-" +
                                       std::to_string(kShards) + ".tsv"));
        EXPECT_EQ(rows, 16u);
        EXPECT_EQ(FilesBelow(Out()).size(), 16u);
        // Nothing of the shards' scratch folders is left.
        for (const auto& entry : fs::directory_iterator(Out()))
            EXPECT_NE(entry.path().filename().string().rfind(".zirir-batch.", 0), 0u)
                << entry.path();
        if (HasFailure())
            break;
    }
}

// While a recording runs, its dumps to be discarded lie on the memory-backed file system the batch
// names, and nothing of them beside the outputs.
TEST_F(BatchProcesses, DiscardedDumpsAreWrittenOnTheMemoryFileSystem)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!OnMemory("/dev/shm") && (runtime == nullptr || !OnMemory(runtime)))
        GTEST_SKIP() << "this machine has no memory-backed file system for the dumps";
    Corpus(2);
    Child batch = Start({"in", "--output-dir", "out", "--jobs", "1", "--effect",
                         Effect("ZirirTestGatedCopyEffect").string()},
                        GateEnvironment());
    ASSERT_TRUE(WaitAtTheGate()) << Errors();

    const fs::path folder = QuotedAfter(Errors(), "the library's dumps go to ");
    EXPECT_TRUE(OnMemory(folder)) << folder;
    // The recording's two dumps, opened at its start.
    const std::vector<fs::path> dumps = DumpsBelow(folder);
    EXPECT_EQ(dumps.size(), 2u) << folder;
    for (const fs::path& dump : dumps)
        EXPECT_TRUE(OnMemory(dump)) << dump;
    EXPECT_TRUE(DumpsBelow(Out()).empty());

    OpenTheGate();
    const ChildEnd end = WaitChild(batch);
    EXPECT_EQ(end.ShellCode(), 0) << Errors();
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_EQ(FilesBelow(Out()).size(), 2u);
}

// A recording whose dumps do not fit in half of the memory file system has its dump folder on
// disk beside the outputs: a link there from the worker's drive C, which stays on memory.
TEST_F(BatchProcesses, DumpsThatDoNotFitInMemoryGoToDiskBesideTheOutputs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small memory file system needs root";
    Corpus(2);
    GateEnvironment();
    const fs::path logs = m_logs.Path();
    // In a mount namespace of its own, with a /dev/shm of 64 KiB: a second's dumps take 288,000
    // bytes.
    const std::string script =
        "mount -t tmpfs -o size=64k tmpfs /dev/shm || exit 77\n"
        "unset XDG_RUNTIME_DIR\n"
        "ZIRIR_TEST_GATE='" +
        Gate().string() + "' '" + HostProgram().string() +
        "' batch in --output-dir out --jobs 1 --effect '" +
        Effect("ZirirTestGatedCopyEffect").string() + "' 2>'" + (logs / "batch.txt").string() +
        "' &\n"
        "i=0; while [ ! -e '" +
        (Gate() / "waiting").string() +
        "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
        "find /dev/shm -type l -printf '%p\\t%l\\n' >'" +
        (logs / "links.txt").string() +
        "'\n"
        "find /dev/shm -type f -name 'KORVDll_*' >'" +
        (logs / "on-memory.txt").string() + "'\nfind \"$PWD/out\" -type f -name 'KORVDll_*' >'" +
        (logs / "on-disk.txt").string() + "'\ntouch '" + (Gate() / "open").string() +
        "'\nwait $!; echo $? >'" + (logs / "code.txt").string() + "'\n";
    const ProgramResult run = InAMountNamespace(script);
    if (run.exitCode == 77)
        GTEST_SKIP() << "this system mounts no file system here: " << run.errors;
    ASSERT_EQ(run.exitCode, 0) << run.errors;

    const std::string errors = ReadFileBytes(logs / "batch.txt");
    EXPECT_EQ(ReadFileBytes(logs / "code.txt"), "0\n") << errors;
    EXPECT_EQ(QuotedAfter(errors, "the library's dumps go to ").rfind("/dev/shm/", 0), 0u)
        << errors;
    EXPECT_EQ(ReadFileBytes(logs / "on-memory.txt"), "");
    // One link, from the worker's dump folder to a folder beside the outputs, which held the
    // recording's dumps while it ran and is gone with the batch.
    const std::string links = ReadFileBytes(logs / "links.txt");
    const size_t tab = links.find('\t');
    ASSERT_NE(tab, std::string::npos) << links;
    EXPECT_EQ(links.find('\n'), links.size() - 1) << links;
    EXPECT_EQ(fs::path(links.substr(0, tab)).filename(), "KORVDll_dump");
    const fs::path target = links.substr(tab + 1, links.size() - tab - 2);
    EXPECT_EQ(fs::weakly_canonical(target.parent_path().parent_path()), fs::canonical(Out()))
        << target;
    std::istringstream onDisk(ReadFileBytes(logs / "on-disk.txt"));
    size_t dumps = 0;
    for (std::string dump; std::getline(onDisk, dump); ++dumps)
        EXPECT_EQ(fs::path(dump).parent_path(), target) << dump;
    EXPECT_EQ(dumps, 2u);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(FilesBelow(Out()).size(), 2u);
}

struct Interrupt {
    const char* name;
    int signal;
    int exitCode;
    const char* said;
    // To the batch's process group, as a terminal's Ctrl-C and a scheduler's cancel reach every
    // process of the job; otherwise to the batch alone.
    bool toTheGroup;
};

ZIRIR_NAMED_CASE(Interrupt, name)

class BatchInterrupts : public BatchProcesses, public testing::WithParamInterface<Interrupt> {};

// Sent to the batch alone or to its workers too, it ends the batch with the shell's exit code:
// the workers stop between blocks (one interrupt is not taken for two where it reached them
// twice), the recordings in flight write nothing, every output there has its row, and a batch
// started again finishes the rest.
TEST_P(BatchInterrupts, EndTheBatchAndLeaveNothingHalfWritten)
{
    Corpus(24);
    const std::vector<std::string> args = {"in",
                                           "--output-dir",
                                           "out",
                                           "--jobs",
                                           "3",
                                           "--effect",
                                           Effect("ZirirTestSlowCopyEffect").string()};
    Child batch = Start(args, {}, GetParam().toTheGroup);
    ASSERT_TRUE(WaitForRows(Out() / "batch-report.tsv", 3)) << Errors();

    const pid_t id = static_cast<pid_t>(batch.id);
    kill(GetParam().toTheGroup ? -id : id, GetParam().signal);
    const ChildEnd end = WaitChild(batch);

    ASSERT_TRUE(end.exited) << "signal " << end.code;
    EXPECT_EQ(end.code, GetParam().exitCode) << Errors();
    EXPECT_NE(
        Errors().find(std::string("zirir-host: error: ") + GetParam().said + " ended the batch; "),
        std::string::npos)
        << Errors();
    EXPECT_EQ(Errors().find("second interrupt"), std::string::npos) << Errors();
    const ReportRows rows = ReadReport(Out() / "batch-report.tsv");
    EXPECT_LT(rows.size(), 24u);
    for (const auto& [name, bytes] : FilesBelow(Out())) {
        SCOPED_TRACE(name);
        ASSERT_EQ(rows.count("in/" + name), 1u);
        EXPECT_EQ(rows.at("in/" + name)[2], "done");
        EXPECT_EQ(bytes.size(), 44u + 2 * 16000);
    }
    EXPECT_EQ(FilesBelow(Out()).size(), rows.size());

    const ProgramResult again = RunBatch(args, m_dir.Path());
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(CountRows(Out() / "batch-report.tsv"), 24u);
    EXPECT_EQ(FilesBelow(Out()).size(), 24u);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, BatchInterrupts,
    testing::Values(Interrupt{"SIGINT", SIGINT, 130, "Ctrl-C (SIGINT)", false},
                    Interrupt{"SIGTERM", SIGTERM, 143, "SIGTERM", false},
                    Interrupt{"SIGINT_to_the_group", SIGINT, 130, "Ctrl-C (SIGINT)", true},
                    Interrupt{"SIGTERM_to_the_group", SIGTERM, 143, "SIGTERM", true}),
    CaseName());

// An interrupt that reaches one worker alone (an administrator's kill, a scheduler that signals
// a job's processes one by one) fails that worker's recording, which a batch started again
// processes; the batch goes on with a new worker and ends with the failure's exit code.
TEST_F(BatchProcesses, AnInterruptToOneWorkerFailsItsRecordingOnly)
{
    Corpus(12);
    const std::vector<std::string> args = {"in",
                                           "--output-dir",
                                           "out",
                                           "--jobs",
                                           "2",
                                           "--effect",
                                           Effect("ZirirTestGatedCopyEffect").string()};
    // Both workers hold their first recording at the gate, so the signal comes before its end.
    Child batch = Start(args, GateEnvironment());
    ASSERT_TRUE(WaitAtTheGate()) << Errors();
    const std::vector<pid_t> workers = Workers(batch);
    ASSERT_EQ(workers.size(), 2u);
    kill(workers[0], SIGTERM);
    OpenTheGate();
    const ChildEnd end = WaitChild(batch);

    EXPECT_EQ(end.ShellCode(), 1) << Errors();
    const ReportRows rows = ReadReport(Out() / "batch-report.tsv");
    EXPECT_EQ(CountRows(Out() / "batch-report.tsv"), 12u);
    std::vector<std::string> failed;
    for (const auto& [input, row] : rows) {
        if (row[2] == "done")
            continue;
        failed.push_back(input);
        EXPECT_EQ(row[7],
                  "the worker processing '" + input + "' was ended by SIGTERM (Terminated)");
        EXPECT_NE(Errors().find("zirir-host: error: " + row[7] + "\n"), std::string::npos)
            << Errors();
    }
    ASSERT_EQ(failed.size(), 1u) << Errors();
    EXPECT_EQ(FilesBelow(Out()).size(), 11u);
    EXPECT_EQ(Errors().find(" not processed"), std::string::npos) << Errors();

    const ProgramResult again = RunBatch(args, m_dir.Path());
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_NE(again.errors.find("12 in all: 1 done, 11 skipped"), std::string::npos)
        << again.errors;
    EXPECT_EQ(ReadReport(Out() / "batch-report.tsv").at(failed[0])[2], "done");
}

// A second interrupt to the batch alone ends at once a worker that does not stop between blocks
// (its effect is stuck), as a second Ctrl-C ends a single run, instead of its two seconds' bound.
TEST_F(BatchProcesses, ASecondInterruptToTheBatchEndsAStuckWorkerAtOnce)
{
    Corpus(3);
    Child batch = Start({"in", "--output-dir", "out", "--jobs", "1", "--effect",
                         Effect("ZirirTestGatedCopyEffect").string()},
                        GateEnvironment());
    ASSERT_TRUE(WaitAtTheGate()) << Errors();

    // Two of one signal pending at once are one: the second is sent once the first is taken.
    kill(static_cast<pid_t>(batch.id), SIGTERM);
    ASSERT_TRUE(WaitUntilTaken(batch, SIGTERM));
    kill(static_cast<pid_t>(batch.id), SIGTERM);
    const BoundedEnd end = WaitChildAtMost(batch, 60);

    ASSERT_FALSE(end.killed) << Errors();
    EXPECT_EQ(end.end.ShellCode(), 143) << Errors();
    EXPECT_NE(Errors().find("zirir-host: error: stopped at once by a second interrupt; nothing "
                            "written to 'out/take-00.wav'\n"),
              std::string::npos)
        << Errors();
    EXPECT_EQ(Errors().find("did not stop within"), std::string::npos) << Errors();
    EXPECT_TRUE(FilesBelow(Out()).empty());
    EXPECT_EQ(CountRows(Out() / "batch-report.tsv"), 0u);
}

// An input replaced by a FIFO after the batch found it would hold its worker, and the batch,
// forever: it fails with the reason the batch gives a FIFO it finds, and the rest completes.
TEST_F(BatchProcesses, AnInputThatBecameAFifoFailsWhenItsTurnComes)
{
    Corpus(3);
    Child batch = Start({"in", "--output-dir", "out", "--jobs", "1", "--effect",
                         Effect("ZirirTestGatedCopyEffect").string()},
                        GateEnvironment());
    ASSERT_TRUE(WaitAtTheGate()) << Errors();
    fs::remove(In() / Name(2));
    MakeFifo(In() / Name(2));
    OpenTheGate();
    const BoundedEnd end = WaitChildAtMost(batch, 60);

    ASSERT_FALSE(end.killed) << Errors();
    EXPECT_EQ(end.end.ShellCode(), 1) << Errors();
    const ReportRows rows = ReadReport(Out() / "batch-report.tsv");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at("in/" + Name(0))[2], "done");
    EXPECT_EQ(rows.at("in/" + Name(1))[2], "done");
    EXPECT_EQ(rows.at("in/" + Name(2))[2], "failed");
    EXPECT_EQ(rows.at("in/" + Name(2))[7],
              "cannot read 'in/" + Name(2) + "': it is a FIFO, not a file");
}

// A worker that cannot make its drive C (a memory file system out of room) would fail every
// input in turn: the batch stops with the worker's own reason, fails no recording for it, and
// once there is room a second run processes them all.
TEST_F(BatchProcesses, AWorkerThatCannotStartStopsTheBatchWithItsReason)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a memory file system for the dumps needs root";
    Corpus(6);
    const fs::path logs = m_logs.Path();
    const std::string batch = "env -u XDG_RUNTIME_DIR '" + HostProgram().string() +
                              "' batch in --output-dir out --jobs 3 --effect '" +
                              CopyEffectModule().string() + "'";
    // Room on /dev/shm for the batch's folder and its lock, and for no worker's folder.
    const std::string script =
        "mount -t tmpfs -o size=64m,nr_inodes=3 tmpfs /dev/shm || exit 77\n" + batch + " 2>'" +
        (logs / "first.txt").string() + "'; echo $? >'" + (logs / "first.code").string() +
        "'\ncp out/batch-report.tsv '" + (logs / "first.tsv").string() +
        "'\nmount -o remount,nr_inodes=1000 /dev/shm && " + batch + " 2>'" +
        (logs / "second.txt").string() + "'; echo $? >'" + (logs / "second.code").string() + "'\n";
    const ProgramResult run = InAMountNamespace(script);
    if (run.exitCode == 77)
        GTEST_SKIP() << "this system mounts no file system here: " << run.errors;
    ASSERT_EQ(run.exitCode, 0) << run.errors;

    const std::string first = ReadFileBytes(logs / "first.txt");
    EXPECT_EQ(ReadFileBytes(logs / "first.code"), "1\n") << first;
    const size_t stopped =
        first.find("zirir-host: error: the batch stopped: cannot make /dev/shm/");
    ASSERT_NE(stopped, std::string::npos) << first;
    EXPECT_NE(first.find("No space left on device; 6 recordings remain", stopped),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("the worker processing"), std::string::npos) << first;
    EXPECT_EQ(CountRows(logs / "first.tsv"), 0u);

    const std::string second = ReadFileBytes(logs / "second.txt");
    EXPECT_EQ(ReadFileBytes(logs / "second.code"), "0\n") << second;
    EXPECT_EQ(FilesBelow(Out()).size(), 6u);
}

// A group of the pids cgroup that allows `most` tasks (processes and threads), removed with it.
class PidsLimit {
public:
    explicit PidsLimit(int most)
    {
        const fs::path controller = "/sys/fs/cgroup/pids";
        if (geteuid() != 0 || !fs::exists(controller / "cgroup.procs"))
            return;
        static int made = 0;
        const fs::path group =
            controller / ("zirir-test-" + std::to_string(getpid()) + "-" + std::to_string(++made));
        std::error_code error;
        if (!fs::create_directory(group, error))
            return;
        m_group = group;
        WriteBytes(m_group / "pids.max", std::to_string(most));
    }
    ~PidsLimit()
    {
        std::error_code ignored;
        if (!m_group.empty())
            fs::remove(m_group, ignored);
    }
    bool Made() const { return !m_group.empty(); }
    // A shell line that runs the program of `argv` in the group.
    std::vector<std::string> Within(const std::vector<std::string>& argv) const
    {
        std::string line = "echo $$ >'" + (m_group / "cgroup.procs").string() + "' && exec";
        for (const std::string& arg : argv)
            line += " '" + arg + "'";
        return {OnPath("sh"), "-c", line};
    }

private:
    fs::path m_group;
};

const char* const kNoPidsLimit = "limiting the batch's processes needs root and the pids cgroup";

// Where the system gives the batch fewer processes than jobs (a cgroup's pids.max, RLIMIT_NPROC),
// it goes on with the workers it could start, says so once, and processes every recording.
TEST_F(BatchProcesses, FewerWorkersThanJobsStillProcessEveryRecording)
{
    // The batch and two or three tasks of its workers.
    const PidsLimit limit(4);
    if (!limit.Made())
        GTEST_SKIP() << kNoPidsLimit;
    Corpus(12);
    ChildOptions options;
    options.workingDirectory = m_dir.Path().string();
    const ProgramResult run =
        RunProgram(limit.Within({HostProgram().string(), "batch", "in", "--output-dir", "out",
                                 "--jobs", "8", "--effect", CopyEffectModule().string()}),
                   options);

    EXPECT_EQ(run.exitCode, 0) << run.errors;
    const std::string warning = "zirir-host: warning: cannot start more workers (";
    const size_t said = run.errors.find(warning);
    EXPECT_NE(said, std::string::npos) << run.errors;
    EXPECT_EQ(run.errors.find(warning, said + 1), std::string::npos) << run.errors;
    // The summary counts the workers that ran, not the jobs asked for.
    const size_t atOnce = run.errors.find(" at once\n");
    ASSERT_NE(atOnce, std::string::npos) << run.errors;
    const size_t figure = run.errors.rfind(", ", atOnce) + 2;
    EXPECT_LT(std::stoi(run.errors.substr(figure, atOnce - figure)), 8) << run.errors;
    const ReportRows rows = ReadReport(Out() / "batch-report.tsv");
    ASSERT_EQ(rows.size(), 12u);
    for (const auto& [input, row] : rows)
        EXPECT_EQ(row[2], "done") << input;
}

// A worker that outlives its own bound after an interrupt (here it has no thread for its
// watchdog, and its effect is stuck) is killed by the batch, which then ends.
TEST_F(BatchProcesses, TheBatchKillsAWorkerThatOutlivesItsBound)
{
    // The batch and its one worker, which cannot start a thread.
    const PidsLimit limit(2);
    if (!limit.Made())
        GTEST_SKIP() << kNoPidsLimit;
    Corpus(3);
    ChildOptions options;
    options.workingDirectory = m_dir.Path().string();
    options.environment = GateEnvironment();
    options.defaultSignals = true;
    Child batch = StartChild(
        limit.Within({HostProgram().string(), "batch", "in", "--output-dir", "out", "--jobs", "1",
                      "--effect", Effect("ZirirTestGatedCopyEffect").string()}),
        options, m_logs.Path() / "stdout.txt", m_logs.Path() / "stderr.txt");
    ASSERT_TRUE(WaitAtTheGate()) << Errors();
    const std::vector<pid_t> workers = Workers(batch);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(std::distance(fs::directory_iterator("/proc/" + std::to_string(workers[0]) + "/task"),
                            fs::directory_iterator()),
              1)
        << "the worker has a watchdog thread";

    kill(static_cast<pid_t>(batch.id), SIGTERM);
    // Well before the gate gives up on its own (a minute).
    const BoundedEnd end = WaitChildAtMost(batch, 30);

    ASSERT_FALSE(end.killed) << Errors();
    EXPECT_EQ(end.end.ShellCode(), 143) << Errors();
    EXPECT_NE(Errors().find("zirir-host: error: SIGTERM ended the batch; 3 recordings remain"),
              std::string::npos)
        << Errors();
    EXPECT_TRUE(FilesBelow(Out()).empty());
    EXPECT_EQ(kill(workers[0], 0), -1);
}

struct ReportRewrite {
    const char* name;
    int madeElsewhere; // outputs there without a row, each of which adds a skipped row
};

ZIRIR_NAMED_CASE(ReportRewrite, name)

class BatchReportRewrites : public BatchProcesses,
                            public testing::WithParamInterface<ReportRewrite> {};

// A batch started again rewrites its report with the rows it keeps before anything runs. Made to
// fail there (its file-size limit is half the report), it leaves every earlier row in place, and
// one with nothing to change writes nothing at all; a run without the limit then completes.
TEST_P(BatchReportRewrites, KeepEveryRowWhenTheRewriteFails)
{
    // Enough rows that half the report takes more than what the batch says on standard error, which
    // the limit holds to as well.
    constexpr int kDone = 40;
    Corpus(kDone);
    const std::vector<std::string> args = {"in", "--output-dir", "out", "--effect",
                                           CopyEffectModule().string()};
    ASSERT_EQ(RunBatch(args, m_dir.Path()).exitCode, 0);
    const fs::path report = Out() / "batch-report.tsv";
    const std::string before = ReadFileBytes(report);
    for (int i = kDone; i < kDone + GetParam().madeElsewhere; ++i) {
        WriteRecording(In() / Name(i), Kind::Wav16, 1, 16000, 1600, static_cast<uint32_t>(i));
        WriteBytes(Out() / Name(i), "made by another program");
    }

    std::vector<std::string> limited = {OnPath("prlimit"),
                                        "--fsize=" + std::to_string(before.size() / 2),
                                        HostProgram().string(), "batch"};
    limited.insert(limited.end(), args.begin(), args.end());
    ChildOptions options;
    options.workingDirectory = m_dir.Path().string();
    const ProgramResult cut = RunProgram(limited, options);

    EXPECT_EQ(cut.exitCode == 0, GetParam().madeElsewhere == 0) << cut.errors;
    EXPECT_EQ(ReadFileBytes(report), before);
    const ProgramResult again = RunBatch(args, m_dir.Path());
    ASSERT_EQ(again.exitCode, 0) << again.errors;
    const ReportRows rows = ReadReport(report);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kDone + GetParam().madeElsewhere));
    for (const auto& [input, row] : rows)
        EXPECT_EQ(row[2], input < "in/" + Name(kDone) ? "done" : "skipped") << input;
}

INSTANTIATE_TEST_SUITE_P(Reports, BatchReportRewrites,
                         testing::Values(ReportRewrite{"NothingChanges", 0},
                                         ReportRewrite{"RowsAdded", 4}),
                         CaseName());

struct FullDisk {
    const char* name;
    const char* format;
    int jobs;
    int recordings;
    int seconds; // of each, mono at 16 kHz
    // The file system's size, in outputs: what is left once the outputs that fit are in place is
    // less than one more, and for long recordings more than a megabyte, so that a test of the
    // room left after a failure cannot stand in for the failure's own reason.
    double outputs;
};

ZIRIR_NAMED_CASE(FullDisk, name)

class BatchFullDisks : public BatchProcesses, public testing::WithParamInterface<FullDisk> {};

// On a file system with room for a few outputs, the batch stops at the first that does not fit
// (a write that failed, or refused in advance) instead of failing every one after it; once there
// is room, a second run finishes the rest with the outputs of a batch that had room throughout.
TEST_P(BatchFullDisks, StopTheBatchAndAnotherRunFinishes)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system for the outputs needs root";
    const FullDisk& c = GetParam();
    for (int i = 0; i < c.recordings; ++i)
        WriteRecording(In() / Name(i), Kind::Wav16, 1, 16000, 16000 * c.seconds,
                       static_cast<uint32_t>(i + 1));
    const std::string batch = "'" + HostProgram().string() + "' batch in --format " + c.format +
                              " --jobs " + std::to_string(c.jobs) + " --effect '" +
                              CopyEffectModule().string() + "' --output-dir ";
    const ProgramResult reference =
        RunBatch({"in", "--format", c.format, "--effect", CopyEffectModule().string(),
                  "--output-dir", "reference"},
                 m_dir.Path());
    ASSERT_EQ(reference.exitCode, 0) << reference.errors;
    const std::map<std::string, std::string> expected = FilesBelow(m_dir.Path() / "reference");
    size_t largest = 0;
    for (const auto& [name, bytes] : expected)
        largest = std::max(largest, bytes.size());
    const auto kib = [](double bytes) { return std::to_string(std::llround(bytes / 1024)) + "k"; };

    const fs::path logs = m_logs.Path();
    // In a mount namespace of its own, which takes the small file system with it at its end.
    const std::string script =
        "mkdir out && mount -t tmpfs -o size=" + kib(c.outputs * static_cast<double>(largest)) +
        " tmpfs out || exit 77\n" + batch + "out 2>'" + (logs / "first.txt").string() +
        "'; echo $? >'" + (logs / "first.code").string() + "'\ncp out/batch-report.tsv '" +
        (logs / "first.tsv").string() + "'\nmount -o remount,size=" +
        kib(1.5 * c.recordings * static_cast<double>(largest) + (1 << 20)) + " out && " + batch +
        "out 2>'" + (logs / "second.txt").string() + "'; echo $? >'" +
        (logs / "second.code").string() + "'\ncp -r out '" + (logs / "out").string() + "'\n";
    const ProgramResult run = InAMountNamespace(script);
    if (run.exitCode == 77)
        GTEST_SKIP() << "this system mounts no file system here: " << run.errors;
    ASSERT_EQ(run.exitCode, 0) << run.errors;

    const std::string first = ReadFileBytes(logs / "first.txt");
    EXPECT_EQ(ReadFileBytes(logs / "first.code"), "1\n") << first;
    const size_t stopped = first.find("zirir-host: error: the batch stopped: ");
    ASSERT_NE(stopped, std::string::npos) << first;
    // A write that failed, or the file mode's refusal in advance of an output that cannot fit.
    const size_t full = std::min(first.find("No space left on device", stopped),
                                 first.find("free on its file system", stopped));
    EXPECT_NE(full, std::string::npos) << first;
    // The recordings in flight when it filled may fail with it; the others were never started.
    int done = 0;
    int failed = 0;
    for (const auto& [input, row] : ReadReport(logs / "first.tsv")) {
        done += row[2] == "done";
        failed += row[2] == "failed";
    }
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, c.jobs);
    const int remain = c.recordings - done - failed;
    EXPECT_NE(first.find("; " + std::to_string(remain) +
                             (remain == 1 ? " recording remains" : " recordings remain") +
                             "; run it again once that is mended to finish them",
                         stopped),
              std::string::npos)
        << first;

    const std::string second = ReadFileBytes(logs / "second.txt");
    EXPECT_EQ(ReadFileBytes(logs / "second.code"), "0\n") << second;
    const ReportRows rows = ReadReport(logs / "out" / "batch-report.tsv");
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.recordings));
    for (int i = 0; i < c.recordings; ++i)
        EXPECT_EQ(rows.at("in/" + Name(i))[2], "done") << Name(i);
    EXPECT_TRUE(SameFiles(FilesBelow(logs / "out"), expected));
}

INSTANTIATE_TEST_SUITE_P(Outputs, BatchFullDisks,
                         testing::Values(FullDisk{"ShortWav", "wav", 2, 20, 1, 7.5},
                                         FullDisk{"WavOneJob", "wav", 1, 8, 90, 2.6},
                                         FullDisk{"WavThreeJobs", "wav", 3, 8, 90, 2.6},
                                         FullDisk{"FlacOneJob", "flac", 1, 8, 90, 2.6},
                                         FullDisk{"FlacThreeJobs", "flac", 3, 8, 90, 2.6}),
                         CaseName());

} // namespace
} // namespace zirir::test
