// The two conversions of a block against memcpy of the bytes they read.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "api/SampleConversion.h"

namespace {

constexpr size_t kInputSamples = 3200; // 800 frames of 4 channels
constexpr size_t kOutputFrames = 800;  // channel 0 of 800 stereo frames

// Buffers allocated as the library allocates its own, filled with audio-like random values.
struct Buffers {
    Buffers()
        : input(new int32_t[kInputSamples]), floats(new float[kInputSamples]),
          stereo(new float[2 * kOutputFrames]), output(new int16_t[kOutputFrames]),
          copy(new float[kInputSamples])
    {
        std::mt19937 random(7);
        for (size_t i = 0; i < kInputSamples; ++i)
            input[i] = static_cast<int32_t>(random());
        std::uniform_real_distribution<float> level(-1.2f, 1.2f);
        for (size_t i = 0; i < 2 * kOutputFrames; ++i)
            stereo[i] = level(random);
    }
    std::unique_ptr<int32_t[]> input;
    std::unique_ptr<float[]> floats;
    std::unique_ptr<float[]> stereo;
    std::unique_ptr<int16_t[]> output;
    std::unique_ptr<float[]> copy;
};

Buffers& Data()
{
    static Buffers buffers;
    return buffers;
}

void InputConversion(benchmark::State& state)
{
    Buffers& b = Data();
    for (auto _ : state) {
        ConvertInputBlock(b.input.get(), b.floats.get(), kInputSamples);
        benchmark::DoNotOptimize(b.floats.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kInputSamples * sizeof(int32_t));
}

void InputMemcpy(benchmark::State& state)
{
    Buffers& b = Data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.input.get());
        std::memcpy(b.floats.get(), b.input.get(), kInputSamples * sizeof(int32_t));
        benchmark::DoNotOptimize(b.floats.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kInputSamples * sizeof(int32_t));
}

void OutputConversion(benchmark::State& state)
{
    Buffers& b = Data();
    for (auto _ : state) {
        ConvertOutputBlock(b.stereo.get(), b.output.get(), kOutputFrames);
        benchmark::DoNotOptimize(b.output.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * kOutputFrames * sizeof(float));
}

// The output conversion reads the 6400 bytes of 800 stereo frames.
void OutputMemcpy(benchmark::State& state)
{
    Buffers& b = Data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(b.stereo.get());
        std::memcpy(b.copy.get(), b.stereo.get(), 2 * kOutputFrames * sizeof(float));
        benchmark::DoNotOptimize(b.copy.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * kOutputFrames * sizeof(float));
}

BENCHMARK(InputConversion);
BENCHMARK(InputMemcpy);
BENCHMARK(OutputConversion);
BENCHMARK(OutputMemcpy);

} // namespace

BENCHMARK_MAIN();
