// One hour of blocks (72,000) through the library with a deterministic test effect: every output
// and both dumps against an independent computation, and resident memory before and after.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "Platform.h"
#include "api/ZirirSstPreProc.h"
#include "bench/TestEffectMain.h"
#include "tests/reliability/TestEffect.h"
#include "tests/support/Reference.h"

namespace {

namespace fs = std::filesystem;
using zirir::test::ReferenceInput;
using zirir::test::ReferenceOutput;

constexpr uint32_t kBlocks = 72000;
// Blocks count from 0, so the first memory reading comes after 1,001 blocks have gone through.
constexpr uint32_t kWarmUpBlocks = 1000;
constexpr size_t kFrames = 800;
constexpr size_t kSamples = 4 * kFrames;

// The samples depend on the block number alone. DumpsMatch can therefore make any block again
// instead of the run keeping all the input, 72,000 × 12,800 bytes or about 920 MB.
void MakeBlock(uint32_t block, std::vector<int32_t>& samples)
{
    uint32_t state = 0x2545F491u ^ (block * 0x9E3779B9u);
    for (int32_t& sample : samples) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        sample = static_cast<int32_t>(state);
    }
    samples[0] = INT32_MIN;
    samples[1] = INT32_MIN; // channel 0 of frame 0 is their sum: +2.0, clamped
}

// The second field of statm is the resident size in pages. With pages of 4,096 bytes the factor is
// 4, so 2,500 pages give 10,000 KiB. An unreadable file gives 0.
long ResidentKiB()
{
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Takes the first match, and directory order is unspecified, so the folder should hold one file
// per extension. Without a match the path is empty, the stream does not open and DumpsMatch
// returns false at its first block.
fs::path DumpFile(const char* extension)
{
    for (const auto& entry : fs::directory_iterator("KORVDll_dump"))
        if (entry.path().extension() == extension)
            return entry.path();
    return {};
}

// The dumps, read back block by block against the expected bytes.
bool DumpsMatch()
{
    std::ifstream micIn(DumpFile(".in"), std::ios::binary);
    std::ifstream dspOut(DumpFile(".out"), std::ios::binary);
    std::vector<int32_t> samples(kSamples);
    std::vector<float> floats(kSamples), readFloats(kSamples);
    std::vector<int16_t> expected(kFrames), readShorts(kFrames);
    for (uint32_t block = 0; block < kBlocks; ++block) {
        MakeBlock(block, samples);
        for (size_t i = 0; i < kSamples; ++i)
            floats[i] = ReferenceInput(samples[i]);
        // Samples are interleaved by four, and the expected output of a frame comes from the sum
        // of its first two channels; the other two appear only in the input dump.
        for (size_t f = 0; f < kFrames; ++f)
            expected[f] = ReferenceOutput(floats[4 * f] + floats[4 * f + 1]);
        micIn.read(reinterpret_cast<char*>(readFloats.data()), kSamples * sizeof(float));
        dspOut.read(reinterpret_cast<char*>(readShorts.data()), kFrames * sizeof(int16_t));
        // A short read puts the stream in a failed state, so a truncated dump counts as a
        // difference. The floats are compared as bytes, which tells 0.0 from -0.0 and would accept
        // identical NaNs.
        if (!micIn || !dspOut ||
            std::memcmp(readFloats.data(), floats.data(), kSamples * sizeof(float)) != 0 ||
            readShorts != expected)
            return false;
    }
    // Both files must also end here: extra bytes after the last block are a mismatch.
    return micIn.peek() == std::char_traits<char>::eof() &&
           dspOut.peek() == std::char_traits<char>::eof();
}

void Soak(benchmark::State& state)
{
    std::vector<int32_t> samples(kSamples);
    std::vector<int16_t> output(kFrames), expected(kFrames);
    long before = 0, after = 0;
    bool outputsMatch = true;
    for (auto _ : state) {
        void* instance = nullptr;
        if (ZirirSstPreProcInitialize(&instance) != 0) {
            state.SkipWithError("ZirirSstPreProcInitialize failed");
            return;
        }
        for (uint32_t block = 0; block < kBlocks; ++block) {
            MakeBlock(block, samples);
            const PreProcIoRecord io = {samples.data(), samples.data(), samples.data()};
            // A refused block is noted and the run goes on, so the memory figures still cover the
            // whole hour.
            if (ZirirSstPreProcProcess(nullptr, &io, output.data()) != 0)
                outputsMatch = false;
            for (size_t f = 0; f < kFrames; ++f)
                expected[f] = ReferenceOutput(ReferenceInput(samples[4 * f]) +
                                              ReferenceInput(samples[4 * f + 1]));
            // Once false it stays false, so one bad block among the 72,000 is enough to fail the
            // run.
            outputsMatch = outputsMatch && output == expected;
            // After a warm-up, so that pages touched once (code, buffers) count as before.
            if (block == kWarmUpBlocks)
                before = ResidentKiB();
        }
        // Read before the release, so that it compares with the first reading: both are taken
        // while the library is initialised.
        after = ResidentKiB();
        ZirirSstPreProcRelease(nullptr);
    }
    // The dumps are read back outside the timed loop, and only when the outputs were right, so the
    // first fault found is the one reported.
    if (!outputsMatch)
        state.SkipWithError("a block was refused or its output differs");
    else if (!DumpsMatch())
        state.SkipWithError("the dumps differ from the independent computation");
    // The two readings are only reported; growth between them does not fail the benchmark.
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_after_kib"] = static_cast<double>(after);
    std::error_code error;
    fs::remove_all("KORVDll_dump", error);
}

// One iteration is the whole soak. It also means one initialisation, which fits DumpFile's search
// for a single pair of files.
BENCHMARK(Soak)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return zirir::bench::RunBenchmarksWithTestEffect(argc, argv);
}
