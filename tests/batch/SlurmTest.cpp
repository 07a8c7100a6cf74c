// zirir-host batch across a real Slurm: a 4-task array job of the shipped job script over a corpus
// of mixed formats and rates gives what one machine gives, each input in exactly one shard's
// report; a task cancelled mid-run (held at a gate, so that it is) is finished by the same array
// submitted again, which processes nothing twice.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "BatchSupport.h"
#include "Files.h"
#include "Library.h"
#include "SingleNodeSlurm.h"
#include "ToolsSupport.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTasks = 4;
constexpr int kRecordings = 32;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rows of a report that say done.
size_t Done(const fs::path& report)
{
    size_t done = 0;
    for (const auto& [input, row] : ReadReport(report))
        done += row.size() > 2 && row[2] == "done";
    return done;
}

// The inode and modification time of every output below `folder`, the reports aside.
std::map<std::string, std::pair<ino_t, int64_t>> Identities(const fs::path& folder)
{
    std::map<std::string, std::pair<ino_t, int64_t>> identities;
    for (const auto& [name, bytes] : FilesBelow(folder)) {
        struct stat info {};
        if (stat((folder / name).c_str(), &info) == 0)
            identities[name] = {info.st_ino,
                                info.st_mtim.tv_sec * 1000000000ll + info.st_mtim.tv_nsec};
    }
    return identities;
}

class Slurm : public testing::Test {
protected:
    void SetUp() override
    {
        const Clock::time_point start = Clock::now();
        std::string whyNot;
        m_slurm = SingleNodeSlurm::Start(whyNot);
        if (m_slurm == nullptr) {
            // CI here runs as root with the packages installed: there the test must run.
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true")
                FAIL() << "CI must run the Slurm test, but Slurm cannot start: " << whyNot;
            GTEST_SKIP() << "Slurm cannot start on this machine: " << whyNot;
        }
        std::cout << "[ timing   ] the cluster started in " << Since(start) << " s\n";
        // Slurm makes no folder for a job's output: a task without one fails before it starts.
        fs::create_directories(Work() / "logs");
        // Four formats and rates, round the speakers' folders.
        const struct {
            Kind kind;
            int channels;
            int rate;
            const char* extension;
        } kinds[] = {{Kind::Wav16, 4, 16000, ".wav"},
                     {Kind::Flac24, 2, 48000, ".flac"},
                     {Kind::Aiff16, 1, 44100, ".aiff"},
                     {Kind::WavFloat, 1, 22050, ".wav"}};
        for (int i = 0; i < kRecordings; ++i) {
            const auto& kind = kinds[i % 4];
            const std::string name =
                "spk" + std::to_string(i % 5) + "/take" + std::to_string(i) + kind.extension;
            WriteRecording(Work() / "corpus" / name, kind.kind, kind.channels, kind.rate,
                           static_cast<size_t>(kind.rate) * (8 + i % 9) / 10,
                           static_cast<uint32_t>(i + 1));
        }
        const Clock::time_point reference = Clock::now();
        const ProgramResult one = RunBatch({"corpus", "--output-dir", "reference", "--jobs", "4",
                                            "--effect", CopyEffectModule().string()},
                                           Work());
        ASSERT_EQ(one.exitCode, 0) << one.errors;
        std::cout << "[ timing   ] one machine's batch took " << Since(reference) << " s\n";
    }

    fs::path Work() const { return m_work.Path(); }

    // What the tasks wrote.
    std::string Logs() const
    {
        std::string logs;
        for (const auto& [name, bytes] : FilesBelow(Work() / "logs"))
            logs += "---- " + name + "\n" + bytes;
        return logs;
    }

    fs::path Report(const std::string& folder, int task) const
    {
        return Work() / folder /
               ("batch-report.shard-" + std::to_string(task) + "-of-" + std::to_string(kTasks) +
                ".tsv");
    }

    // The shipped job script as an array of kTasks tasks over the corpus into `folder`. The gated
    // effect holds each task's second recording until the gate is open.
    std::string SubmitArray(const std::string& folder, const std::string& effect,
                            const std::string& jobs)
    {
        return m_slurm->Submit({"--array=0-" + std::to_string(kTasks - 1),
                                "--output=" + (Work() / "logs" / (folder + "-%A_%a.log")).string(),
                                "--chdir=" + Work().string(),
                                "--export=ALL,ZIRIR_HOST=" + HostProgram().string() +
                                    ",ZIRIR_TEST_GATE=" + Gate().string() +
                                    ",ZIRIR_TEST_GATE_RECORDING=2",
                                ZIRIR_SBATCH, "corpus", "--output-dir", folder, "--jobs", jobs,
                                "--effect", ModulePath(effect.c_str()).string()});
    }
    fs::path Gate() const { return Work() / "gate"; }

    // Every task of the job completed with exit code 0.
    testing::AssertionResult Completed(const std::string& job)
    {
        const std::map<int, std::string> ends = m_slurm->TaskEnds(job);
        std::string seen;
        for (const auto& [task, end] : ends)
            seen += " " + std::to_string(task) + ": " + end + ";";
        if (ends.size() != kTasks)
            return testing::AssertionFailure() << "tasks:" << seen;
        for (const auto& [task, end] : ends)
            if (end != "COMPLETED 0:0")
                return testing::AssertionFailure() << "tasks:" << seen << "\n" << Logs();
        return testing::AssertionSuccess();
    }

    // Every input of the corpus in exactly one shard's report, done, and once.
    testing::AssertionResult EachInputOnce(const std::string& folder)
    {
        std::map<std::string, int> shards;
        for (int task = 0; task < kTasks; ++task) {
            const ReportRows rows = ReadReport(Report(folder, task));
            if (CountRows(Report(folder, task)) != rows.size())
                return testing::AssertionFailure() << "shard " << task << " has an input twice";
            for (const auto& [input, row] : rows) {
                ++shards[input];
                if (row[2] != "done")
                    return testing::AssertionFailure() << input << ": " << row[2] << " " << row[7];
            }
        }
        if (shards.size() != kRecordings)
            return testing::AssertionFailure() << shards.size() << " inputs in the reports";
        for (const auto& [input, count] : shards)
            if (count != 1)
                return testing::AssertionFailure() << input << " in " << count << " reports";
        return testing::AssertionSuccess();
    }

    TempDir m_work;
    std::unique_ptr<SingleNodeSlurm> m_slurm;
};

TEST_F(Slurm, AnArrayJobSharesOutTheBatchAndFinishesWhatACancelledTaskLeft)
{
    Clock::time_point start = Clock::now();
    const std::string job = SubmitArray("out", "ZirirTestCopyEffect", "4");
    ASSERT_TRUE(m_slurm->WaitUntilGone(job, 120)) << m_slurm->Logs();
    std::cout << "[ timing   ] the array ran in " << Since(start) << " s\n";
    ASSERT_TRUE(Completed(job));
    EXPECT_TRUE(SameFiles(FilesBelow(Work() / "out"), FilesBelow(Work() / "reference")));
    EXPECT_TRUE(EachInputOnce("out"));

    // One recording at a time, each task held at its second until task 2 is cancelled there.
    start = Clock::now();
    const size_t share = CountRows(Report("out", 2));
    ASSERT_GE(share, 2u) << "task 2 must have a recording to be cancelled in";
    fs::create_directories(Gate());
    const std::string first = SubmitArray("again", "ZirirTestGatedCopyEffect", "1");
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
    while (Done(Report("again", 2)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Clock::time_point cancelled = Clock::now();
    ASSERT_EQ(m_slurm->Run("scancel", {first + "_2"}).exitCode, 0);
    ASSERT_TRUE(m_slurm->WaitUntilGone(first + "_2", 120)) << m_slurm->Logs();
    std::cout << "[ timing   ] task 2 ended " << Since(cancelled) << " s after its scancel\n";
    WriteBytes(Gate() / "open", "");
    ASSERT_TRUE(m_slurm->WaitUntilGone(first, 120)) << m_slurm->Logs();
    std::cout << "[ timing   ] the array with a task cancelled ran in " << Since(start) << " s\n";
    const std::map<int, std::string> ends = m_slurm->TaskEnds(first);
    ASSERT_EQ(ends.size(), static_cast<size_t>(kTasks));
    EXPECT_EQ(ends.at(2).rfind("CANCELLED", 0), 0u) << ends.at(2);
    // The recording before the gate, and nothing after it (the one held there may have a failed
    // row, where its worker saw the signal before the batch did).
    const size_t before = Done(Report("again", 2));
    ASSERT_EQ(before, 1u);
    const auto finished = Identities(Work() / "again");

    start = Clock::now();
    const std::string second = SubmitArray("again", "ZirirTestGatedCopyEffect", "1");
    ASSERT_TRUE(m_slurm->WaitUntilGone(second, 120)) << m_slurm->Logs();
    std::cout << "[ timing   ] the array submitted again ran in " << Since(start) << " s\n";
    ASSERT_TRUE(Completed(second));
    EXPECT_TRUE(SameFiles(FilesBelow(Work() / "again"), FilesBelow(Work() / "reference")));
    EXPECT_TRUE(EachInputOnce("again"));
    // What was done before the second submission was not done again.
    const auto after = Identities(Work() / "again");
    for (const auto& [name, identity] : finished) {
        SCOPED_TRACE(name);
        ASSERT_EQ(after.count(name), 1u);
        EXPECT_EQ(after.at(name), identity);
    }
    for (int task = 0; task < kTasks; ++task) {
        SCOPED_TRACE("task " + std::to_string(task));
        const std::string log = ReadFileBytes(
            Work() / "logs" / ("again-" + second + "_" + std::to_string(task) + ".log"));
        const size_t left = task == 2 ? share - before : 0;
        EXPECT_NE(log.find("zirir-host: processed " + std::to_string(left) +
                           (left == 1 ? " recording " : " recordings ")),
                  std::string::npos)
            << log;
    }
}

} // namespace
} // namespace zirir::test
