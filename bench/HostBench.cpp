// A one-hour recording through zirir-host (no --realtime) with the library and the copying test
// effect, against the same host with a module that does only the reading, writing and
// dump-sized writes.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchMain.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRate = 16000;
constexpr uint32_t kChannels = 4;
constexpr uint32_t kSeconds = 3600; // 72,000 blocks
const char* const kRecording = "hour.wav";

fs::path g_bin; // the build's bin folder

void Put32(std::ofstream& out, uint32_t value)
{
    out.write(reinterpret_cast<const char*>(&value), 4);
}
void Put16(std::ofstream& out, uint16_t value)
{
    out.write(reinterpret_cast<const char*>(&value), 2);
}

// 16-bit PCM, four channels: a slow chirp on each, at different levels.
void MakeRecording()
{
    const uint64_t frames = uint64_t{kRate} * kSeconds;
    const uint32_t dataBytes = static_cast<uint32_t>(frames * kChannels * 2);
    std::ofstream out(kRecording, std::ios::binary);
    out.write("RIFF", 4);
    Put32(out, 36 + dataBytes);
    out.write("WAVEfmt ", 8);
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, kChannels);
    Put32(out, kRate);
    Put32(out, kRate * kChannels * 2);
    Put16(out, kChannels * 2);
    Put16(out, 16);
    out.write("data", 4);
    Put32(out, dataBytes);
    std::vector<int16_t> block(kRate * kChannels);
    uint32_t state = 12345;
    for (uint32_t second = 0; second < kSeconds; ++second) {
        for (uint32_t f = 0; f < kRate; ++f) {
            for (uint32_t c = 0; c < kChannels; ++c) {
                state = state * 1664525u + 1013904223u;
                block[f * kChannels + c] =
                    static_cast<int16_t>(static_cast<int32_t>(state) >> (18 + c));
            }
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 2));
    }
}

int Run(const std::vector<std::string>& args)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // The host reports the library's texts on standard output: keep them out of the figures.
        if (freopen("/dev/null", "w", stdout) == nullptr ||
            freopen("host.log", "w", stderr) == nullptr)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunHost(benchmark::State& state, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {(g_bin / "zirir-host").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(kRecording);
    args.push_back("out.wav");
    for (auto _ : state) {
        if (Run(args) != 0) {
            state.SkipWithError("zirir-host failed; see host.log");
            break;
        }
    }
    state.counters["realtime_factor"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::error_code error;
    fs::remove_all("KORVDll_dump", error);
    fs::remove("out.wav", error);
}

void HostWithLibrary(benchmark::State& state)
{
    RunHost(state, {"--effect", (g_bin / "libZirirTestCopyEffect.so").string()});
}

void HostFloor(benchmark::State& state)
{
    RunHost(state, {"--library", (g_bin / "libZirirBenchFloorPreProc.so").string(), "--effect",
                    (g_bin / "libZirirTestCopyEffect.so").string()});
}

BENCHMARK(HostWithLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HostFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    g_bin = fs::canonical("/proc/self/exe").parent_path();
    MakeRecording();
    const int status = zirir::bench::RunBenchmarks(argc, argv);
    fs::remove(kRecording);
    return status;
}
