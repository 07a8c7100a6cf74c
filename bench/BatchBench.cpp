// Corpora through zirir-host batch: a few hundred recordings of 2 to 10 s with the library against
// the same batch with the floor module; recordings per second as --jobs grows; a worker's resident
// memory after 1,000 recordings against after 10; and, side by side, the batch against the best
// loop of single runs users have today (xargs -P150, a fresh working folder per run).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/HostProgram.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 16000;
constexpr uint16_t kChannels = 4;

fs::path g_bin; // the build's bin folder
long g_cpus = 1;
fs::path g_scratch; // the working folder run.sh gives: corpora and outputs

// Four channels of 16-bit noise at a quarter of full scale, `seconds` long.
void WriteRecording(const fs::path& path, double seconds, uint32_t seed)
{
    const uint32_t frames = static_cast<uint32_t>(seconds * kRate);
    std::ofstream out(path, std::ios::binary);
    zirir::bench::WriteWavHeader(out, kChannels, kRate, 16, frames * kChannels * 2);
    std::vector<int16_t> samples(static_cast<size_t>(frames) * kChannels);
    uint32_t state = seed * 2654435761u + 1;
    for (int16_t& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(static_cast<int32_t>(state) >> 18);
    }
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
}

// `count` recordings in `folder`, of 2 to 10 s in turn (6 s on average): 300 make 30 minutes.
double MakeCorpus(const fs::path& folder, int count, double shortest, double longest)
{
    fs::create_directories(folder);
    double total = 0;
    for (int i = 0; i < count; ++i) {
        const double seconds = shortest + (longest - shortest) * ((i * 7) % count) / (count - 1);
        WriteRecording(folder / ("take-" + std::to_string(i) + ".wav"), seconds,
                       static_cast<uint32_t>(i + 1));
        total += seconds;
    }
    return total;
}

// The corpora, in the scratch folder, and the audio each holds.
fs::path g_corpus;  // 300 recordings of 2 to 10 s: 30 minutes
fs::path g_scaling; // 120 of them
fs::path g_loop;    // 600 recordings of 3 s, the figures to beat's
fs::path g_memory;  // 1,001 recordings of one block
double g_corpusSeconds = 0;
double g_scalingSeconds = 0;
double g_loopSeconds = 0;

std::vector<std::string> Batch(const fs::path& corpus, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {(g_bin / "zirir-host").string(),
                                     "batch",
                                     corpus.string(),
                                     "--output-dir",
                                     (g_scratch / "out").string(),
                                     "--effect",
                                     (g_bin / "libZirirTestCopyEffect.so").string()};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// The processor time of the children waited for so far, the batch's workers among them.
double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One timed run of the program, with how busy it kept the machine's CPUs (1: all of them, all the
// time); the outputs it leaves go before the next.
bool TimedRun(benchmark::State& state, const std::vector<std::string>& args)
{
    const double cpuBefore = ChildrenCpuSeconds();
    const Clock::time_point start = Clock::now();
    const int status = zirir::bench::RunHostProgram(args);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(wall);
    state.counters["cpu_busy"] =
        (ChildrenCpuSeconds() - cpuBefore) / (wall * static_cast<double>(g_cpus));
    std::error_code ignored;
    fs::remove_all(g_scratch / "out", ignored);
    if (status != 0)
        state.SkipWithError("the run failed; see host.log");
    return status == 0;
}

void BatchCorpus(benchmark::State& state, bool floor)
{
    std::vector<std::string> options;
    if (floor)
        options = {"--library", (g_bin / "libZirirBenchFloorPreProc.so").string()};
    for (auto _ : state)
        if (!TimedRun(state, Batch(g_corpus, options)))
            break;
    state.counters["realtime_factor"] = benchmark::Counter(
        g_corpusSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BatchCorpusLibrary(benchmark::State& state)
{
    BatchCorpus(state, false);
}
void BatchCorpusFloor(benchmark::State& state)
{
    BatchCorpus(state, true);
}

// The corpus at --jobs N, to where the machine is full.
void BatchJobs(benchmark::State& state)
{
    for (auto _ : state)
        if (!TimedRun(state, Batch(g_corpus, {"--jobs", std::to_string(state.range(0))})))
            break;
    state.counters["realtime_factor"] = benchmark::Counter(
        g_corpusSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same recordings at --jobs N.
void BatchScaling(benchmark::State& state)
{
    for (auto _ : state)
        if (!TimedRun(state, Batch(g_scaling, {"--jobs", std::to_string(state.range(0))})))
            break;
    state.counters["realtime_factor"] = benchmark::Counter(
        g_scalingSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The corpus of the figures to beat (600 recordings of 3 s) through the batch at its default, and
// through single runs of the file mode, 150 at a time, each in a fresh working folder.
void LoopCorpusBatch(benchmark::State& state)
{
    for (auto _ : state)
        if (!TimedRun(state, Batch(g_loop, {})))
            break;
    state.counters["realtime_factor"] = benchmark::Counter(
        g_loopSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void LoopCorpusXargs(benchmark::State& state)
{
    const std::string script = "find '" + g_loop.string() +
                               "' -name '*.wav' | xargs -P150 -I{} sh -c 'd=$(mktemp -d -p \"" +
                               (g_scratch / "out").string() + "\") && cd \"$d\" && exec \"" +
                               (g_bin / "zirir-host").string() + "\" --effect \"" +
                               (g_bin / "libZirirTestCopyEffect.so").string() + "\" {} out.wav'";
    for (auto _ : state) {
        fs::create_directories(g_scratch / "out");
        if (!TimedRun(state, {"/bin/sh", "-c", script}))
            break;
    }
    state.counters["realtime_factor"] = benchmark::Counter(
        g_loopSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

size_t ReportRows(const fs::path& report)
{
    std::ifstream in(report);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines > 0 ? lines - 1 : 0;
}

// One worker serves 1,001 recordings of one block; its resident memory is read once 10 have
// ended and once 1,000 have, both while it waits in the next recording's first block.
void WorkerMemory(benchmark::State& state)
{
    const fs::path report = g_scratch / "out" / "batch-report.tsv";
    for (auto _ : state) {
        std::vector<std::string> args = Batch(g_memory, {"--jobs", "1"});
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const Clock::time_point start = Clock::now();
        const pid_t batch = fork();
        if (batch == 0) {
            if (freopen("/dev/null", "w", stdout) == nullptr ||
                freopen("host.log", "w", stderr) == nullptr)
                _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        long after10 = 0;
        long after1000 = 0;
        pid_t worker = 0;
        while (after1000 == 0 && waitpid(batch, nullptr, WNOHANG) == 0) {
            const size_t rows = ReportRows(report);
            if (worker == 0) {
                std::ifstream children("/proc/" + std::to_string(batch) + "/task/" +
                                       std::to_string(batch) + "/children");
                children >> worker;
            }
            if (worker > 0 && rows >= 10 && after10 == 0)
                after10 = ResidentKiB(worker);
            if (worker > 0 && rows >= 1000)
                after1000 = ResidentKiB(worker);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        int status = 0;
        waitpid(batch, &status, 0);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        std::error_code ignored;
        fs::remove_all(g_scratch / "out", ignored);
        if (after10 == 0 || after1000 == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the batch failed or its worker could not be read; see host.log");
            break;
        }
        state.counters["rss_after_10_kib"] = static_cast<double>(after10);
        state.counters["rss_after_1000_kib"] = static_cast<double>(after1000);
    }
}

BENCHMARK(BatchCorpusLibrary)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BatchCorpusFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LoopCorpusBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LoopCorpusXargs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// A hundred seconds of the library's waits: once is enough for a figure that does not move.
BENCHMARK(WorkerMemory)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    g_bin = fs::canonical("/proc/self/exe").parent_path();
    g_scratch = fs::current_path();
    g_corpus = g_scratch / "corpus";
    g_scaling = g_scratch / "scaling";
    g_loop = g_scratch / "loop";
    g_memory = g_scratch / "memory";
    g_corpusSeconds = MakeCorpus(g_corpus, 300, 2, 10);
    g_scalingSeconds = MakeCorpus(g_scaling, 120, 2, 10);
    g_loopSeconds = MakeCorpus(g_loop, 600, 3, 3);
    MakeCorpus(g_memory, 1001, 0.05, 0.05);
    // --jobs 1, 2, 4 and the CPUs; then the whole corpus at multiples of the CPUs.
    g_cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    for (const long jobs : {1L, 2L, 4L, g_cpus})
        benchmark::RegisterBenchmark("BatchScaling", BatchScaling)
            ->Arg(jobs)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    for (const long multiple : {1L, 2L, 4L, 8L, 16L, 32L})
        benchmark::RegisterBenchmark("BatchJobs", BatchJobs)
            ->Arg(multiple * g_cpus)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return zirir::bench::RunBenchmarks(argc, argv);
}
