// Corpora through zirir-host batch: a few hundred recordings of 2 to 10 s with the library against
// the same batch with the floor module; recordings per second as --jobs grows; the sweep of jobs a
// CPU that sets the default; a worker's resident memory after 1,000 recordings against after 10;
// and the batch against the best loop of single runs users have today (xargs -P150, a fresh
// working folder per run). The sides of each figure alternate, round after round.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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

// `channels` of 16-bit noise at a quarter of full scale, `seconds` long.
void WriteRecording(const fs::path& path, double seconds, uint16_t channels, uint32_t seed)
{
    const uint32_t frames = static_cast<uint32_t>(seconds * kRate);
    std::ofstream out(path, std::ios::binary);
    zirir::bench::WriteWavHeader(out, channels, kRate, 16, frames * channels * 2);
    std::vector<int16_t> samples(static_cast<size_t>(frames) * channels);
    uint32_t state = seed * 2654435761u + 1;
    for (int16_t& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(static_cast<int32_t>(state) >> 18);
    }
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
}

// `count` recordings in `folder`, from `shortest` to `longest` seconds in turn (2 to 10 s: 6 s on
// average, so 300 make 30 minutes); the audio they hold.
double MakeCorpus(const fs::path& folder, int count, double shortest, double longest,
                  uint16_t channels)
{
    fs::create_directories(folder);
    double total = 0;
    for (int i = 0; i < count; ++i) {
        const double seconds = shortest + (longest - shortest) * ((i * 7) % count) / (count - 1);
        WriteRecording(folder / ("take-" + std::to_string(i) + ".wav"), seconds, channels,
                       static_cast<uint32_t>(i + 1));
        total += seconds;
    }
    return total;
}

// The corpora, in the scratch folder, and the audio each holds.
fs::path g_corpus;  // 300 recordings of 2 to 10 s: 30 minutes
fs::path g_scaling; // kScalingRecordings of them
fs::path g_loop;    // 600 recordings of 3 s, the figures to beat's
fs::path g_sweep;   // 1,800 mono recordings of 2 to 10 s: 3 hours, room for 32 jobs a CPU
fs::path g_memory;  // 1,001 recordings of one block
double g_corpusSeconds = 0;
double g_loopSeconds = 0;
double g_sweepSeconds = 0;

// Each side of a figure runs once a round; a figure is the median over the rounds. A batch's time
// moves with the machine's other load by more than the library's cost, so one run says little.
int g_pairRounds = 9;  // the corpus and the loop: about a second a round
int g_sweepRounds = 5; // the scaling and the jobs sweep: tens of seconds a round

constexpr int kScalingRecordings = 120;

// The jobs sweep, as multiples of the CPUs; the default is 16.
constexpr long kJobsPerCpu[] = {1, 2, 4, 8, 16, 32};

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

std::vector<std::string> Jobs(long jobs)
{
    return {"--jobs", std::to_string(jobs)};
}

// The processor time of the children waited for so far, the batch's workers among them.
double ChildrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One run of a side: its wall time and how busy it kept the machine's CPUs (1: all of them, all
// the time).
struct Run {
    double wall = 0;
    double busy = 0;
};

// Runs the program once; the outputs it leaves go before the next run.
bool TimedRun(const std::vector<std::string>& args, Run& run)
{
    std::error_code ignored;
    fs::create_directories(g_scratch / "out", ignored);
    const double cpuBefore = ChildrenCpuSeconds();
    const Clock::time_point start = Clock::now();
    const int status = zirir::bench::RunHostProgram(args);
    run.wall = std::chrono::duration<double>(Clock::now() - start).count();
    run.busy = (ChildrenCpuSeconds() - cpuBefore) / (run.wall * static_cast<double>(g_cpus));
    fs::remove_all(g_scratch / "out", ignored);
    return status == 0;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs every side once a round, each round in an order rotated by one, so that no side always
// runs first or right after the same other, and gives each side's runs in round order.
bool Rounds(benchmark::State& state, const std::vector<std::vector<std::string>>& sides, int rounds,
            std::vector<std::vector<Run>>& runs)
{
    runs.assign(sides.size(), {});
    double total = 0;
    for (int round = 0; round < rounds; ++round)
        for (size_t k = 0; k < sides.size(); ++k) {
            const size_t side = (k + static_cast<size_t>(round)) % sides.size();
            Run run;
            if (!TimedRun(sides[side], run)) {
                state.SkipWithError("a run failed; see host.log");
                return false;
            }
            runs[side].push_back(run);
            total += run.wall;
        }
    state.SetIterationTime(total);
    state.counters["rounds"] = rounds;
    return true;
}

std::vector<double> Walls(const std::vector<Run>& runs)
{
    std::vector<double> walls;
    for (const Run& run : runs)
        walls.push_back(run.wall);
    return walls;
}

double MedianBusy(const std::vector<Run>& runs)
{
    std::vector<double> busy;
    for (const Run& run : runs)
        busy.push_back(run.busy);
    return Median(busy);
}

// The median, lowest and highest of a figure's values over the rounds, as counters NAME,
// NAME_min and NAME_max.
void Spread(benchmark::State& state, const std::string& name, const std::vector<double>& values)
{
    state.counters[name] = Median(values);
    state.counters[name + "_min"] = *std::min_element(values.begin(), values.end());
    state.counters[name + "_max"] = *std::max_element(values.begin(), values.end());
}

// Two sides over one corpus: the ratio of their times in each round, and each side's median time
// and real-time factor.
void Pair(benchmark::State& state, const std::vector<std::string>& measured,
          const std::vector<std::string>& against, double audioSeconds)
{
    for (auto _ : state) {
        std::vector<std::vector<Run>> runs;
        if (!Rounds(state, {measured, against}, g_pairRounds, runs))
            return;
        std::vector<double> ratios;
        for (size_t round = 0; round < runs[0].size(); ++round)
            ratios.push_back(runs[0][round].wall / runs[1][round].wall);
        Spread(state, "ratio", ratios);
        const double measuredWall = Median(Walls(runs[0]));
        const double againstWall = Median(Walls(runs[1]));
        state.counters["measured_ms"] = 1e3 * measuredWall;
        state.counters["against_ms"] = 1e3 * againstWall;
        state.counters["measured_realtime_factor"] = audioSeconds / measuredWall;
        state.counters["against_realtime_factor"] = audioSeconds / againstWall;
    }
}

// The corpus at the default --jobs with the library, and with the floor module.
void BatchCorpus(benchmark::State& state)
{
    Pair(state, Batch(g_corpus, {}),
         Batch(g_corpus, {"--library", (g_bin / "libZirirBenchFloorPreProc.so").string()}),
         g_corpusSeconds);
}

// The corpus of the figures to beat (600 recordings of 3 s) through the batch at its default, and
// through single runs of the file mode, 150 at a time, each in a fresh working folder.
void LoopCorpus(benchmark::State& state)
{
    const std::string script = "find '" + g_loop.string() +
                               "' -name '*.wav' | xargs -P150 -I{} sh -c 'd=$(mktemp -d -p \"" +
                               (g_scratch / "out").string() + "\") && cd \"$d\" && exec \"" +
                               (g_bin / "zirir-host").string() + "\" --effect \"" +
                               (g_bin / "libZirirTestCopyEffect.so").string() + "\" {} out.wav'";
    Pair(state, Batch(g_loop, {}), {"/bin/sh", "-c", script}, g_loopSeconds);
}

// The same kScalingRecordings recordings at --jobs 1, 2, 4 and the CPUs: for each N, recordings a
// second at N against N times those at 1, from the runs of one round.
void BatchScaling(benchmark::State& state)
{
    const std::vector<long> jobs = {1, 2, 4, g_cpus};
    std::vector<std::vector<std::string>> sides;
    for (const long n : jobs)
        sides.push_back(Batch(g_scaling, Jobs(n)));
    for (auto _ : state) {
        std::vector<std::vector<Run>> runs;
        if (!Rounds(state, sides, g_sweepRounds, runs))
            return;
        for (size_t i = 1; i < jobs.size(); ++i) {
            std::vector<double> ratios;
            for (size_t round = 0; round < runs[i].size(); ++round)
                ratios.push_back(runs[0][round].wall /
                                 (static_cast<double>(jobs[i]) * runs[i][round].wall));
            const std::string n = std::to_string(jobs[i]);
            Spread(state, "ratio_" + n, ratios);
            state.counters["rate_" + n] = kScalingRecordings / Median(Walls(runs[i]));
            state.counters["busy_" + n] = MedianBusy(runs[i]);
        }
        state.counters["rate_1"] = kScalingRecordings / Median(Walls(runs[0]));
    }
}

// The sweep that sets the default --jobs: three hours of recordings at 1 to 32 jobs a CPU, each
// one's real-time factor over the rounds.
void BatchJobs(benchmark::State& state)
{
    std::vector<std::vector<std::string>> sides;
    for (const long multiple : kJobsPerCpu)
        sides.push_back(Batch(g_sweep, Jobs(multiple * g_cpus)));
    for (auto _ : state) {
        std::vector<std::vector<Run>> runs;
        if (!Rounds(state, sides, g_sweepRounds, runs))
            return;
        for (size_t i = 0; i < sides.size(); ++i) {
            std::vector<double> factors;
            for (const double wall : Walls(runs[i]))
                factors.push_back(g_sweepSeconds / wall);
            const std::string m = std::to_string(kJobsPerCpu[i]);
            Spread(state, "realtime_factor_" + m, factors);
            state.counters["busy_" + m] = MedianBusy(runs[i]);
        }
    }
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

// Each does its rounds in one iteration, whatever repetitions the command line asks for.
BENCHMARK(BatchCorpus)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(LoopCorpus)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BatchScaling)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BatchJobs)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kSecond);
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
    g_cpus = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    // ZIRIR_BENCH_BATCH_ROUNDS sets every figure's rounds; fewer than 5 give no median to trust.
    if (const char* rounds = std::getenv("ZIRIR_BENCH_BATCH_ROUNDS"))
        g_pairRounds = g_sweepRounds = std::max(5, std::atoi(rounds));
    g_corpus = g_scratch / "corpus";
    g_scaling = g_scratch / "scaling";
    g_loop = g_scratch / "loop";
    g_sweep = g_scratch / "sweep";
    g_memory = g_scratch / "memory";
    g_corpusSeconds = MakeCorpus(g_corpus, 300, 2, 10, kChannels);
    MakeCorpus(g_scaling, kScalingRecordings, 2, 10, kChannels);
    g_loopSeconds = MakeCorpus(g_loop, 600, 3, 3, kChannels);
    g_sweepSeconds = MakeCorpus(g_sweep, 1800, 2, 10, 1);
    MakeCorpus(g_memory, 1001, 0.05, 0.05, kChannels);
    return zirir::bench::RunBenchmarks(argc, argv);
}
