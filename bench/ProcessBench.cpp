// One block through ZirirSstPreProcProcess (copying test effect, both dumps on) against its
// floor: the same two file writes and the same copies, done directly.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "Platform.h"
#include "api/ZirirSstPreProc.h"
#include "tests/reliability/TestEffect.h"

namespace {

constexpr size_t kSamples = 3200;
constexpr size_t kFrames = 800;
constexpr size_t kMicInBytes = kSamples * sizeof(float);
constexpr size_t kEffectBytes = 2 * kFrames * sizeof(float);
constexpr size_t kDspOutBytes = kFrames * sizeof(int16_t);
// Dumps grow by 14,400 bytes a block: new, empty files this often, outside the timed region.
constexpr int64_t kBlocksPerFile = 2000;

// Disk use stays bounded: the files written so far go before new ones start (open ones included;
// their space returns when they are closed).
void RemoveDumps()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("KORVDll_dump", error))
        std::filesystem::remove(entry.path(), error);
}

struct HostBuffers {
    HostBuffers() : samples(new int32_t[kSamples]), output(new int16_t[kFrames])
    {
        std::mt19937 random(11);
        for (size_t i = 0; i < kSamples; ++i)
            samples[i] = static_cast<int32_t>(random()) >> 4;
    }
    std::unique_ptr<int32_t[]> samples;
    std::unique_ptr<int16_t[]> output;
};

void Process(benchmark::State& state)
{
    HostBuffers host;
    const PreProcIoRecord io = {host.samples.get(), host.samples.get(), host.samples.get()};
    void* instance = nullptr;
    if (ZirirSstPreProcInitialize(&instance) != 0) {
        state.SkipWithError("ZirirSstPreProcInitialize failed");
        return;
    }
    ZirirSstPreProcProcess(nullptr, &io, host.output.get()); // the lock and the one-time wait
    int64_t blocks = 0;
    for (auto _ : state) {
        if (++blocks % kBlocksPerFile == 0) {
            state.PauseTiming();
            RemoveDumps();
            // A repeated initialisation closes the dumps and starts empty ones, without a wait.
            ZirirSstPreProcInitialize(&instance);
            ZirirSstPreProcProcess(nullptr, &io, host.output.get());
            state.ResumeTiming();
        }
        if (ZirirSstPreProcProcess(nullptr, &io, host.output.get()) != 0) {
            state.SkipWithError("a block was refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    ZirirSstPreProcRelease(nullptr);
    RemoveDumps();
}

// The floor: what the design makes a block do at least, with the same buffers the library has.
class FloorFiles {
public:
    FloorFiles() { Open(); }
    ~FloorFiles()
    {
        if (micIn >= 0)
            Close();
    }
    void Open()
    {
        micIn = open("KORVDll_dump/floor.in", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dspOut = open("KORVDll_dump/floor.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    void Close()
    {
        close(micIn);
        close(dspOut);
        micIn = dspOut = -1;
    }
    int micIn = -1;
    int dspOut = -1;
};

void Floor(benchmark::State& state)
{
    HostBuffers host;
    std::unique_ptr<float[]> input(new float[2 * kSamples]);
    std::unique_ptr<float[]> output(new float[kSamples]);
    mkdir("KORVDll_dump", 0755);
    FloorFiles files;
    if (files.micIn < 0 || files.dspOut < 0) {
        state.SkipWithError("cannot create the floor's files");
        return;
    }
    int64_t blocks = 0;
    for (auto _ : state) {
        if (++blocks % kBlocksPerFile == 0) {
            state.PauseTiming();
            RemoveDumps();
            files.Close();
            files.Open();
            state.ResumeTiming();
        }
        std::memcpy(input.get(), host.samples.get(), kMicInBytes);
        if (write(files.micIn, input.get(), kMicInBytes) < 0)
            state.SkipWithError("write failed");
        std::memcpy(output.get(), input.get(), kEffectBytes);
        std::memcpy(host.output.get(), output.get(), kDspOutBytes);
        if (write(files.dspOut, host.output.get(), kDspOutBytes) < 0)
            state.SkipWithError("write failed");
        benchmark::ClobberMemory();
    }
    files.Close();
    RemoveDumps();
}

BENCHMARK(Process);
BENCHMARK(Floor);

} // namespace

int main(int argc, char** argv)
{
    // The library's dump directory is drive C, the working directory: run.sh gives us a scratch
    // one.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    int status = 0;
    {
        zirir::test::TestEffectOptions options;
        options.output = zirir::test::TestOutput::Copy;
        zirir::test::TestEffectClass effectClass(options);
        benchmark::Initialize(&argc, argv);
        if (benchmark::ReportUnrecognizedArguments(argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    CoUninitialize();
    return status;
}
