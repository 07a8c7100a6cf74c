// The batch's worker processes on Linux. Each is a fork of the batch made before the library is
// loaded, so it starts in a fraction of a millisecond with the input list already in its memory;
// it gets its own drive C, loads the library at its first recording and keeps it. The batch hands
// it the number of an input over a socket and reads back one line of results; its standard error
// comes to the batch through a pipe, one line at a time. A worker ends when its socket closes, with
// the batch (PR_SET_PDEATHSIG) or at an interrupt; one that dies fails only its recording.
#include "batch/Workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Messages.h"
#include "ZirirPlatform.h"
#include "batch/CgroupLimits.h"
#include "batch/ScratchSpace.h"
#include "batch/WorkerLines.h"
#include "system/HostSystem_posix.h"
#include "system/Interrupts.h"

namespace zirir::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(100);
// How long after its workers' own bound the batch kills those still running.
constexpr auto kKillMargin = std::chrono::milliseconds(1000);
// Descriptors the batch keeps for itself beside two per worker.
constexpr rlim_t kOwnDescriptors = 64;

// "SIGSEGV (Segmentation fault)"; the names from a table of the system's signals, as
// sigabbrev_np is newer than the C libraries of many clusters.
std::string SignalText(int signal)
{
    static const std::pair<int, const char*> kNames[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"},
        {SIGXFSZ, "SIGXFSZ"}, {SIGSYS, "SIGSYS"}};
    std::string text = "signal " + std::to_string(signal);
    for (const auto& [number, name] : kNames)
        if (number == signal)
            text = name;
    if (const char* description = strsignal(signal); description != nullptr)
        text += " (" + std::string(description) + ")";
    return text;
}

// The worker's side: one input number in, one result line out, until the socket closes.
void ServeRecordings(int channel, int slot, const BatchSettings& settings, ReportFile& report,
                     const ScratchSpace& scratch, const std::vector<BatchInput>& inputs)
{
    RecordingRunner runner(settings, report, [&](int64_t bytes, std::string& error) {
        return scratch.PlaceDumps(slot, bytes, error);
    });
    std::string pending;
    char buffer[256];
    while (!Interrupted()) {
        const size_t end = pending.find('\n');
        if (end == std::string::npos) {
            const ssize_t n = read(channel, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            pending.append(buffer, static_cast<size_t>(n));
            continue;
        }
        size_t index = 0;
        if (!ParseJobLine(pending.substr(0, end), index) || index >= inputs.size())
            return;
        pending.erase(0, end + 1);
        RecordingResult result = runner.Run(inputs[index]);
        // The dumps of this recording are gone or moved: the next finds an empty folder.
        scratch.Clear(slot);
        // Said by the batch where the interrupt reached this worker alone.
        if (result.outcome == RecordingResult::Outcome::Interrupted)
            result.reason = SignalText(InterruptExitCode() - 128);
        std::string error;
        if (!WriteAll(channel, ResultLine(index, result), error))
            return;
    }
}

struct Worker {
    int slot = 0;
    pid_t pid = -1;
    int channel = -1; // the socket to the worker
    int errors = -1;  // the read end of its standard error
    std::string results;
    std::string said;
    long job = -1;       // the input it is processing
    std::string failure; // why the batch ended it, for the recording's row
};

class Pool {
public:
    Pool(const BatchSettings& settings, ReportFile& report, const WorkPlan& plan,
         const ScratchSpace& scratch, BatchListener& listener)
        : m_settings(settings), m_report(report), m_plan(plan), m_scratch(scratch),
          m_listener(listener), m_workers(static_cast<size_t>(plan.jobs))
    {
        for (size_t slot = 0; slot < m_workers.size(); ++slot)
            m_workers[slot].slot = static_cast<int>(slot);
    }

    void Run()
    {
        for (Worker& worker : m_workers)
            if (Starting())
                Start(worker);
        Clock::time_point lastTick = Clock::now();
        while (Busy()) {
            std::vector<pollfd> fds;
            std::vector<std::pair<Worker*, bool>>
                owners; // the worker, and whether it is its socket
            for (Worker& worker : m_workers) {
                if (worker.channel >= 0) {
                    fds.push_back({worker.channel, POLLIN, 0});
                    owners.emplace_back(&worker, true);
                }
                if (worker.errors >= 0) {
                    fds.push_back({worker.errors, POLLIN, 0});
                    owners.emplace_back(&worker, false);
                }
            }
            const int ready = poll(fds.data(), fds.size(), static_cast<int>(kTick.count()));
            PassOnTheInterrupts();
            for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                Worker& worker = *owners[i].first;
                if (owners[i].second)
                    ReadResults(worker);
                else
                    ReadErrors(worker);
            }
            for (Worker& worker : m_workers)
                if (worker.pid > 0 && worker.channel < 0 && worker.errors < 0)
                    Reap(worker);
            if (Clock::now() >= m_killAt)
                for (Worker& worker : m_workers)
                    if (worker.pid > 0)
                        kill(worker.pid, SIGKILL);
            if (Clock::now() - lastTick >= kTick) {
                lastTick = Clock::now();
                m_listener.Tick();
            }
        }
    }

    int MostRunning() const { return m_mostRunning; }

private:
    bool Busy() const
    {
        for (const Worker& worker : m_workers)
            if (worker.pid > 0)
                return true;
        return false;
    }

    bool Starting() const
    {
        return !m_stopped && m_passedOn == 0 && !Interrupted() && m_next < m_plan.order.size();
    }

    void Start(Worker& worker)
    {
        int sockets[2];
        int pipe[2] = {-1, -1};
        pid_t pid = -1;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
            return CannotStart(LastSystemError());
        if (pipe2(pipe, O_CLOEXEC) == 0) {
            std::fflush(nullptr);
            const pid_t parent = getpid();
            pid = fork();
            if (pid == 0)
                BecomeWorker(worker.slot, sockets, pipe, parent);
        }
        if (pid < 0) {
            const std::string error = LastSystemError();
            for (const int fd : {sockets[0], sockets[1], pipe[0], pipe[1]})
                if (fd >= 0)
                    close(fd);
            return CannotStart(error);
        }
        close(sockets[1]);
        close(pipe[1]);
        worker.pid = pid;
        worker.channel = sockets[0];
        worker.errors = pipe[0];
        worker.results.clear();
        worker.said.clear();
        worker.job = -1;
        worker.failure.clear();
        m_mostRunning = std::max(m_mostRunning, Running());
        GiveWork(worker);
    }

    int Running() const
    {
        int running = 0;
        for (const Worker& worker : m_workers)
            running += worker.pid > 0;
        return running;
    }

    // A full process table or a limit of processes (RLIMIT_NPROC, a cgroup's pids.max): the
    // batch goes on with the workers it has, and stops where it has none.
    void CannotStart(const std::string& error)
    {
        const int running = Running();
        if (running == 0)
            return Stop("cannot start a worker: " + error);
        if (m_saidCannotStart)
            return;
        m_saidCannotStart = true;
        m_listener.Relay(MessageLine("warning: ", "cannot start more workers (" + error +
                                                      "); going on with " +
                                                      std::to_string(running)));
    }

    [[noreturn]] void BecomeWorker(int slot, const int sockets[2], const int pipe[2], pid_t parent)
    {
        // A worker goes with its batch, however the batch ends, and an interrupt ends it within
        // the file mode's bound whatever the library does.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(0);
        CatchInterrupt();
        close(sockets[0]);
        close(pipe[0]);
        for (const Worker& other : m_workers)
            for (const int fd : {other.channel, other.errors})
                if (fd >= 0)
                    close(fd);
        const int channel = sockets[1];
        const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
        // The library's texts on standard output are not the batch's.
        dup2(nothing, STDIN_FILENO);
        dup2(nothing, STDOUT_FILENO);
        dup2(pipe[1], STDERR_FILENO);
        std::string error;
        const std::filesystem::path driveC = m_scratch.DriveC(slot);
        if (!m_scratch.PrepareDriveC(slot, error) || !MakeDriveC(driveC, error)) {
            // Every worker after it would fail alike: the batch stops, with this reason.
            std::string unsent;
            if (!WriteAll(channel, RefusalLine(error), unsent))
                WriteToStandardError(MessageLine("error: ", error));
            _exit(kExitFailure);
        }
        ServeRecordings(channel, slot, m_settings, m_report, m_scratch, *m_plan.inputs);
        // However the batch ends, no dump of this worker stays in memory.
        m_scratch.Clear(slot);
        std::error_code ignored;
        std::filesystem::remove_all(driveC, ignored);
        _exit(Interrupted() ? InterruptExitCode() : 0);
    }

    static bool MakeDriveC(const std::filesystem::path& driveC, std::string& error)
    {
        const int failed = ZirirSetDriveC(driveC.c_str());
        if (failed != 0)
            error = "cannot make " + Quoted(driveC) + " drive C: " + std::strerror(failed);
        return failed == 0;
    }

    void GiveWork(Worker& worker)
    {
        while (Starting()) {
            const size_t index = m_plan.order[m_next++];
            const BatchInput& input = (*m_plan.inputs)[index];
            // A file replaced by a FIFO since the batch began would hold the worker forever.
            if (const std::string refusal = RefusalOfSpecialFile(input.source); !refusal.empty()) {
                Fail(input, refusal);
                continue;
            }
            worker.job = static_cast<long>(index);
            std::string error;
            if (!WriteAll(worker.channel, JobLine(index), error))
                shutdown(worker.channel, SHUT_WR); // it died; Reap tells
            return;
        }
        // No more work: the worker ends once it reads the end of its socket.
        shutdown(worker.channel, SHUT_WR);
    }

    void ReadResults(Worker& worker)
    {
        char buffer[4096];
        const ssize_t n = read(worker.channel, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            close(worker.channel);
            worker.channel = -1;
            return;
        }
        worker.results.append(buffer, static_cast<size_t>(n));
        for (size_t end;
             worker.failure.empty() && (end = worker.results.find('\n')) != std::string::npos;) {
            const std::string line = worker.results.substr(0, end);
            worker.results.erase(0, end + 1);
            const WorkerLine said = ParseWorkerLine(line);
            if (said.kind == WorkerLine::Kind::Refusal) {
                // Its recording never began, and remains.
                worker.job = -1;
                Stop(said.reason);
                continue;
            }
            if (said.kind == WorkerLine::Kind::Garbled ||
                static_cast<long>(said.index) != worker.job) {
                // It would wait for work the batch thinks it has.
                worker.failure = "answered " + Quoted(line) + ", which is no result of its";
                kill(worker.pid, SIGKILL);
                return;
            }
            const BatchInput& input = (*m_plan.inputs)[said.index];
            worker.job = -1;
            if (said.result.outcome == RecordingResult::Outcome::Interrupted &&
                !BatchInterrupted()) {
                // An interrupt that reached this worker alone (an administrator's kill, a
                // scheduler that signals the processes of a job one by one) fails its recording;
                // the worker ends, and another takes its place.
                Fail(input, WorkerFailure(input, "was ended by " + said.result.reason));
                shutdown(worker.channel, SHUT_WR);
                continue;
            }
            if (!m_listener.Finished(input, said.result))
                m_stopped = true;
            GiveWork(worker);
        }
    }

    void ReadErrors(Worker& worker)
    {
        char buffer[4096];
        const ssize_t n = read(worker.errors, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return;
        if (n > 0)
            worker.said.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = worker.said.find('\n')) != std::string::npos;) {
            m_listener.Relay(worker.said.substr(0, end + 1));
            worker.said.erase(0, end + 1);
        }
        if (n <= 0) {
            if (!worker.said.empty())
                m_listener.Relay(worker.said + "\n");
            worker.said.clear();
            close(worker.errors);
            worker.errors = -1;
        }
    }

    // The worker has closed both its ends: it is gone, or going.
    void Reap(Worker& worker)
    {
        int status = 0;
        pid_t ended;
        while ((ended = waitpid(worker.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (ended == 0)
            return; // again at the next turn
        worker.pid = -1;
        if (worker.job >= 0) {
            const BatchInput& input = (*m_plan.inputs)[static_cast<size_t>(worker.job)];
            worker.job = -1;
            if (BatchInterrupted()) {
                RecordingResult result;
                result.outcome = RecordingResult::Outcome::Interrupted;
                if (!m_listener.Finished(input, result))
                    m_stopped = true;
            } else {
                Fail(input, WorkerFailure(input, !worker.failure.empty() ? worker.failure
                                                                         : EndText(status)));
            }
        }
        // What it left in its drive C goes; a new worker takes its place while work remains.
        m_scratch.Clear(worker.slot);
        if (Starting())
            Start(worker);
    }

    // "was ended by SIGSEGV (Segmentation fault)", "ended with exit code 1"
    static std::string EndText(int status)
    {
        if (WIFSIGNALED(status))
            return "was ended by " + SignalText(WTERMSIG(status));
        // How a worker ends at an interrupt of its own.
        if (WEXITSTATUS(status) > 128)
            return "was ended by " + SignalText(WEXITSTATUS(status) - 128);
        return "ended with exit code " + std::to_string(WEXITSTATUS(status));
    }

    static std::string WorkerFailure(const BatchInput& input, const std::string& what)
    {
        return "the worker processing " + Quoted(input.source) + " " + what;
    }

    // A recording failed where its worker could not say so: the batch writes its row.
    void Fail(const BatchInput& input, const std::string& reason)
    {
        RecordingResult result;
        result.reason = reason;
        ReportRow row;
        row.input = PathToUtf8(input.source);
        row.output = PathToUtf8(input.output);
        row.status = RowStatus::Failed;
        row.reason = reason;
        std::string error;
        if (!m_report.Append(row, error)) {
            result.reason = "cannot write the report " + Quoted(m_report.Path()) + ": " + error;
            result.stopsTheBatch = true;
        }
        if (!m_listener.Finished(input, result))
            m_stopped = true;
    }

    bool BatchInterrupted() const { return m_passedOn > 0 || Interrupted(); }

    // A terminal's Ctrl-C and a scheduler's signal reach the workers too, and a signal sent to
    // the batch alone does not: each interrupt is passed on, counting once in a worker it reached
    // already. The first stops the workers between blocks, the second ends them at once; those
    // that have not ended by their bound are killed.
    void PassOnTheInterrupts()
    {
        const int level = InterruptLevel();
        if (level <= m_passedOn)
            return;
        for (int passing = m_passedOn + 1; passing <= level; ++passing)
            for (const Worker& worker : m_workers)
                if (worker.pid > 0)
                    PassOnInterrupt(worker.pid, passing);
        m_passedOn = level;
        const auto bound = level >= 2
                               ? kKillMargin
                               : std::chrono::milliseconds(interrupts::kBoundMs) + kKillMargin;
        m_killAt = std::min(m_killAt, Clock::now() + bound);
    }

    void Stop(const std::string& reason)
    {
        RecordingResult result;
        result.reason = reason;
        result.stopsTheBatch = true;
        m_stopped = true;
        BatchInput none;
        m_listener.Finished(none, result);
    }

    const BatchSettings& m_settings;
    ReportFile& m_report;
    const WorkPlan& m_plan;
    const ScratchSpace& m_scratch;
    BatchListener& m_listener;
    std::vector<Worker> m_workers;
    size_t m_next = 0; // in the plan's order
    bool m_stopped = false;
    bool m_saidCannotStart = false;
    int m_mostRunning = 0;
    int m_passedOn = 0; // the interrupt level the workers were told
    Clock::time_point m_killAt = Clock::time_point::max();
};

// Two descriptors a worker: as many as the system allows this process.
rlim_t DescriptorLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// A recording costs the library's 100 ms wait before its first block, slept, and a few ms of
// processor time (3.5 ms for 3 s of audio): a CPU serves many at once. Measured, recordings a
// second rise to 16 jobs a CPU and stay there to 32 (the README's figures). A worker's start
// costs about what a recording does (5 ms), so each is given three or more.
constexpr int kJobsPerCpu = 16;
constexpr size_t kRecordingsPerWorker = 3;

// Those of its affinity, and no more than its control group's quota gives (a pod's CPU limit).
int Cpus()
{
    int cpus = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        cpus = CPU_COUNT(&set);
    } else if (const long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) {
        cpus = static_cast<int>(online);
    }
    const int quota = ReadCgroupLimits().cpus;
    return quota > 0 ? std::min(cpus, quota) : cpus;
}

} // namespace

const char* const kHowABatchRuns =
    "Each recording runs in a worker process with a drive C of its own; a worker that crashes,\n"
    "or that a signal reached alone, fails its recording only. The library's texts on standard\n"
    "output are dropped.";

int DefaultJobs(size_t recordings)
{
    const size_t share = (recordings + kRecordingsPerWorker - 1) / kRecordingsPerWorker;
    return static_cast<int>(std::max<size_t>(
        1, std::min(static_cast<size_t>(kJobsPerCpu) * static_cast<size_t>(Cpus()), share)));
}

std::string DefaultJobsText()
{
    return std::to_string(kJobsPerCpu) + " for each of the " + std::to_string(Cpus()) +
           " CPUs this process may use, and no more than a third of the recordings";
}

int MostJobs(int asked, std::string& why)
{
    const rlim_t descriptors = DescriptorLimit();
    const rlim_t most = descriptors > kOwnDescriptors * 2 ? (descriptors - kOwnDescriptors) / 2 : 1;
    if (static_cast<rlim_t>(asked) <= most)
        return asked;
    why = "this process may open " + std::to_string(descriptors) +
          " files (ulimit -n), two for each job";
    return static_cast<int>(most);
}

int RunRecordings(const BatchSettings& settings, ReportFile& report, const WorkPlan& plan,
                  BatchListener& listener)
{
    std::string error;
    const std::unique_ptr<ScratchSpace> scratch =
        ScratchSpace::Create(settings.outputDirectory, settings.keepDumps, plan.jobs, error);
    if (scratch == nullptr) {
        RecordingResult result;
        result.reason = error;
        result.stopsTheBatch = true;
        listener.Finished(BatchInput(), result);
        return 0;
    }
    SayWhereTheDumpsGo(
        settings,
        (scratch->MemoryFolder().empty() ? scratch->DiskFolder() : scratch->MemoryFolder()),
        "one folder for each worker");
    Pool pool(settings, report, plan, *scratch, listener);
    pool.Run();
    return pool.MostRunning();
}

} // namespace zirir::host
