// One hour of live capture through zirir-host from a prepared ALSA device that delivers as fast
// as it is read, against the file mode on the same samples; both report the library's block
// calls (p50, p99, p99.9, the longest) in their summary, which become counters here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/HostProgram.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRate = 16000;
constexpr uint32_t kSeconds = 3600; // 72,000 blocks
const char* const kSamples = "hour.raw";
const char* const kRecording = "hour.wav";
const char* const kConfig = "capture.conf";

fs::path g_bin;

// One channel of 32-bit noise at 16 kHz, as the device's raw samples and as a WAV of the same.
void MakeSamples()
{
    const uint64_t frames = uint64_t{kRate} * kSeconds;
    const auto dataBytes = static_cast<uint32_t>(frames * 4);
    std::ofstream raw(kSamples, std::ios::binary);
    std::ofstream wav(kRecording, std::ios::binary);
    zirir::bench::WriteWavHeader(wav, 1, kRate, 32, dataBytes);
    std::vector<int32_t> second(kRate);
    uint32_t state = 12345;
    for (uint32_t s = 0; s < kSeconds; ++s) {
        for (auto& sample : second) {
            state = state * 1664525u + 1013904223u;
            sample = static_cast<int32_t>(state) >> 2;
        }
        const auto bytes = static_cast<std::streamsize>(second.size() * 4);
        raw.write(reinterpret_cast<const char*>(second.data()), bytes);
        wav.write(reinterpret_cast<const char*>(second.data()), bytes);
    }
    std::ofstream config(kConfig);
    config << "pcm_type.zirir_fixed { lib \"" ZIRIR_FIXED_NULL_PCM "\" }\n"
           << "pcm.hour {\n  type file\n"
           << "  slave.pcm { type zirir_fixed format S32_LE channels 1 rate 16000 }\n"
           << "  file \"/dev/null\"\n  infile \"" << fs::absolute(kSamples).string() << "\"\n"
           << "  format \"raw\"\n}\n";
}

// The summary's "block calls: p50 X ms, p99 X ms, p99.9 X ms, longest X ms (block N), longest
// after the first X ms (block N)" as counters in nanoseconds.
bool ReadCalls(benchmark::State& state)
{
    std::ifstream log("host.log");
    std::stringstream text;
    text << log.rdbuf();
    std::smatch m;
    const std::regex line(
        R"(block calls: p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, p99\.9 ([0-9.]+) ms, )"
        R"(longest ([0-9.]+) ms \(block \d+\), longest after the first ([0-9.]+) ms)");
    const std::string all = text.str();
    if (!std::regex_search(all, m, line))
        return false;
    const char* names[] = {"p50_ns", "p99_ns", "p99.9_ns", "max_ns", "max_after_first_ns"};
    for (size_t i = 0; i < 5; ++i)
        state.counters[names[i]] = std::stod(m[i + 1]) * 1e6;
    return true;
}

void RunHost(benchmark::State& state, const std::vector<std::string>& options)
{
    std::vector<std::string> args = {(g_bin / "zirir-host").string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("out.wav");
    for (auto _ : state) {
        if (zirir::bench::RunHostProgram(args, fs::absolute(kConfig)) != 0) {
            state.SkipWithError("zirir-host failed; see host.log");
            break;
        }
    }
    if (!ReadCalls(state))
        state.SkipWithError("no block call times in host.log");
    std::error_code error;
    fs::remove_all("KORVDll_dump", error);
    fs::remove("out.wav", error);
}

void CaptureHour(benchmark::State& state)
{
    RunHost(state, {"capture", "--device", "hour", "--duration", std::to_string(kSeconds)});
}

void FileHour(benchmark::State& state)
{
    RunHost(state, {kRecording});
}

BENCHMARK(CaptureHour)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FileHour)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    g_bin = fs::canonical("/proc/self/exe").parent_path();
    MakeSamples();
    const int status = zirir::bench::RunBenchmarks(argc, argv);
    fs::remove(kSamples);
    fs::remove(kRecording);
    fs::remove(kConfig);
    return status;
}
