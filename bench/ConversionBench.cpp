// The two conversions of a block against memcpy of the bytes they read, and the kernels against
// the one-sample definitions. Both sides of a figure run in one loop, batch for batch, so that
// they share the machine's state at every moment; each figure is the median of the pairs' ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "api/SampleConversion.h"
#include "bench/BenchMain.h"

namespace {

constexpr size_t kInputSamples = 3200; // 800 frames of 4 channels
constexpr size_t kOutputFrames = 800;  // channel 0 of 800 stereo frames
// Blocks per timed batch: long enough (a few microseconds) that reading the clock costs little.
constexpr int kBatch = 64;

// Buffers allocated as the library allocates its own, filled with audio-like random values.
struct Buffers {
    Buffers()
        : input(new int32_t[kInputSamples + 1]), floats(new float[kInputSamples]),
          stereo(new float[2 * kOutputFrames]), output(new int16_t[kOutputFrames]),
          copy(new float[kInputSamples])
    {
        std::mt19937 random(7);
        for (size_t i = 0; i < kInputSamples + 1; ++i)
            input[i] = static_cast<int32_t>(random());
        std::uniform_real_distribution<float> level(-1.2f, 1.2f);
        for (size_t i = 0; i < 2 * kOutputFrames; ++i)
            stereo[i] = level(random);
    }
    // The host's samples one byte past an int32's alignment.
    const int32_t* MisalignedInput() const
    {
        return reinterpret_cast<const int32_t*>(reinterpret_cast<const char*>(input.get()) + 1);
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

using Side = std::function<void(Buffers&)>;

void InputWith(SampleKernel kernel, Buffers& b)
{
    ConvertInputBlockWith(kernel, b.input.get(), b.floats.get(), kInputSamples);
}

void OutputWith(SampleKernel kernel, Buffers& b)
{
    ConvertOutputBlockWith(kernel, b.stereo.get(), b.output.get(), kOutputFrames);
}

// memcpy of the 12800 bytes the input conversion reads.
void InputMemcpy(Buffers& b)
{
    benchmark::DoNotOptimize(b.input.get());
    std::memcpy(b.copy.get(), b.input.get(), kInputSamples * sizeof(int32_t));
}

// memcpy of the 6400 bytes of 800 stereo frames the output conversion reads.
void OutputMemcpy(Buffers& b)
{
    benchmark::DoNotOptimize(b.stereo.get());
    std::memcpy(b.copy.get(), b.stereo.get(), 2 * kOutputFrames * sizeof(float));
}

double BatchNanoseconds(const Side& side, Buffers& b)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int block = 0; block < kBatch; ++block) {
        side(b);
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch;
}

double Median(std::vector<double>& values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// One pair per iteration: a batch of each side, in alternating order. Counters: the median of the
// pairs' ratios, and the median nanoseconds per block of each side.
void Paired(benchmark::State& state, const Side& measured, const Side& against)
{
    Buffers& b = Data();
    std::vector<double> ratios, measuredNs, againstNs;
    bool measuredFirst = true;
    for (auto _ : state) {
        double m, a;
        if (measuredFirst) {
            m = BatchNanoseconds(measured, b);
            a = BatchNanoseconds(against, b);
        } else {
            a = BatchNanoseconds(against, b);
            m = BatchNanoseconds(measured, b);
        }
        measuredFirst = !measuredFirst;
        ratios.push_back(m / a);
        measuredNs.push_back(m);
        againstNs.push_back(a);
    }
    state.counters["ratio"] = Median(ratios);
    state.counters["measured_ns"] = Median(measuredNs);
    state.counters["against_ns"] = Median(againstNs);
}

// Registers one figure for each vector kernel that runs here: the kernel's side against the other.
void Register(const char* name, const std::function<Side(SampleKernel)>& kernelSide,
              const std::function<Side(SampleKernel)>& againstSide)
{
    const struct {
        SampleKernel kernel;
        const char* name;
    } kernels[] = {{SampleKernel::Avx512, "Avx512"},
                   {SampleKernel::Avx2, "Avx2"},
                   {SampleKernel::Sse2, "Sse2"}};
    for (const auto& k : kernels) {
        if (!SampleKernelRuns(k.kernel))
            continue;
        const Side measured = kernelSide(k.kernel);
        const Side against = againstSide(k.kernel);
        benchmark::RegisterBenchmark(
            (std::string(name) + "/" + k.name).c_str(),
            [measured, against](benchmark::State& state) { Paired(state, measured, against); })
            ->Iterations(2000);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const auto input = [](SampleKernel kernel) -> Side {
        return [kernel](Buffers& b) { InputWith(kernel, b); };
    };
    const auto output = [](SampleKernel kernel) -> Side {
        return [kernel](Buffers& b) { OutputWith(kernel, b); };
    };
    // The figures against memcpy, and the kernels against the definitions (for information).
    Register("InputVsMemcpy", input, [](SampleKernel) -> Side { return InputMemcpy; });
    Register("OutputVsMemcpy", output, [](SampleKernel) -> Side { return OutputMemcpy; });
    Register("InputVsScalar", input, [&](SampleKernel) { return input(SampleKernel::Scalar); });
    Register("OutputVsScalar", output, [&](SampleKernel) { return output(SampleKernel::Scalar); });
    // The host's samples at an odd address against aligned ones, with the same kernel.
    Register(
        "InputMisalignedVsAligned",
        [](SampleKernel kernel) -> Side {
            return [kernel](Buffers& b) {
                ConvertInputBlockWith(kernel, b.MisalignedInput(), b.floats.get(), kInputSamples);
            };
        },
        input);
    const SampleKernel machine = MachineSampleKernel();
    benchmark::AddCustomContext("machine_kernel", machine == SampleKernel::Avx512 ? "Avx512"
                                                  : machine == SampleKernel::Avx2 ? "Avx2"
                                                                                  : "Sse2");
    return zirir::bench::RunBenchmarks(argc, argv);
}
