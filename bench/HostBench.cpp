// A one-hour recording through zirir-host (no --realtime) with the library and the copying test
// effect, against the same host with a module that does only the reading, writing and
// dump-sized writes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/HostProgram.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRate = 16000;
constexpr uint32_t kChannels = 4;
constexpr uint32_t kSeconds = 3600; // 72,000 blocks
const char* const kRecording = "hour.wav";

fs::path g_bin; // the build's bin folder

// 16-bit PCM, four channels: a slow chirp on each, at different levels.
void MakeRecording()
{
    // 16,000 × 3,600 gives 57,600,000 frames. At four channels of two bytes that is 460,800,000
    // bytes, which fits the header's 32-bit size, so the cast loses nothing.
    const uint64_t frames = uint64_t{kRate} * kSeconds;
    const uint32_t dataBytes = static_cast<uint32_t>(frames * kChannels * 2);
    std::ofstream out(kRecording, std::ios::binary);
    zirir::bench::WriteWavHeader(out, kChannels, kRate, 16, dataBytes);
    std::vector<int16_t> block(kRate * kChannels);
    // The fixed start value gives the same recording on each run, so runs can be compared.
    uint32_t state = 12345;
    for (uint32_t second = 0; second < kSeconds; ++second) {
        for (uint32_t f = 0; f < kRate; ++f) {
            for (uint32_t c = 0; c < kChannels; ++c) {
                // One generator feeds all channels in turn. The arithmetic shift keeps the sign
                // and halves the range per channel: 18 bits leave -8192 to 8191 on channel 0, 21
                // bits leave -1024 to 1023 on channel 3.
                state = state * 1664525u + 1013904223u;
                block[f * kChannels + c] =
                    static_cast<int16_t>(static_cast<int32_t>(state) >> (18 + c));
            }
        }
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 2));
    }
}

// Each iteration is a complete host process, start and exit included. Options go before the two
// positional arguments, the recording and the output.
void RunHost(benchmark::State& state, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {(g_bin / "zirir-host").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(kRecording);
    args.push_back("out.wav");
    for (auto _ : state) {
        if (zirir::bench::RunHostProgram(args) != 0) {
            state.SkipWithError("zirir-host failed; see host.log");
            break;
        }
    }
    // Seconds of audio divided by elapsed time: a run of 36 s over the 3,600 s recording reports
    // 100.
    state.counters["realtime_factor"] = benchmark::Counter(
        kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The error_code overloads keep a file that was never made, after a failed run for instance,
    // from throwing here.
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
    // The effect is the same as in HostWithLibrary, so the two runs differ only in the module
    // given with --library.
    RunHost(state, {"--library", (g_bin / "libZirirBenchFloorPreProc.so").string(), "--effect",
                    (g_bin / "libZirirTestCopyEffect.so").string()});
}

// Real time is needed because the work happens in a child process, whose CPU time is not this
// process's own.
BENCHMARK(HostWithLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HostFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Taken from the running program's own path, so the working directory does not matter. It must
    // be set before the benchmarks run, since they build their paths from it.
    g_bin = fs::canonical("/proc/self/exe").parent_path();
    MakeRecording();
    const int status = zirir::bench::RunBenchmarks(argc, argv);
    fs::remove(kRecording);
    return status;
}
