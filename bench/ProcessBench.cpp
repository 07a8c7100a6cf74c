// One block through ZirirSstPreProcProcess (copying test effect, both dumps on) against its
// floor: the same two file writes and the same copies, done directly.
#include <benchmark/benchmark.h>

#include <chrono>

#include "Platform.h"
#include "bench/BlockSides.h"
#include "bench/TestEffectMain.h"
#include "tests/reliability/TestEffect.h"

namespace {

using zirir::bench::FloorSide;
using zirir::bench::kBlocksPerFile;
using zirir::bench::LibrarySide;

template <typename Side> void OneSide(benchmark::State& state)
{
    Side side;
    if (!side.Ready()) {
        state.SkipWithError("cannot set up");
        return;
    }
    int64_t blocks = 0;
    for (auto _ : state) {
        if (++blocks % kBlocksPerFile == 0) {
            state.PauseTiming();
            side.Renew();
            state.ResumeTiming();
        }
        if (!side.Block()) {
            state.SkipWithError("a block failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

// Both sides block for block, each timed on its own: they see the same machine, page cache and
// writeback at every moment; the figure takes its ratio from here.
void Alternating(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    LibrarySide library;
    FloorSide floor;
    if (!library.Ready() || !floor.Ready()) {
        state.SkipWithError("cannot set up");
        return;
    }
    Clock::duration inLibrary{}, inFloor{};
    int64_t blocks = 0;
    for (auto _ : state) {
        if (++blocks % kBlocksPerFile == 0) {
            state.PauseTiming();
            library.Renew();
            floor.Renew();
            state.ResumeTiming();
        }
        const auto start = Clock::now();
        const bool libraryOk = library.Block();
        const auto middle = Clock::now();
        const bool floorOk = floor.Block();
        const auto end = Clock::now();
        inLibrary += middle - start;
        inFloor += end - middle;
        if (!libraryOk || !floorOk) {
            state.SkipWithError("a block failed");
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["library_ns"] = std::chrono::duration<double, std::nano>(inLibrary).count() / n;
    state.counters["floor_ns"] = std::chrono::duration<double, std::nano>(inFloor).count() / n;
}

BENCHMARK(OneSide<LibrarySide>)->Name("Process");
BENCHMARK(OneSide<FloorSide>)->Name("Floor");
BENCHMARK(Alternating);

} // namespace

int main(int argc, char** argv)
{
    zirir::test::TestEffectOptions options;
    options.output = zirir::test::TestOutput::Copy;
    return zirir::bench::RunBenchmarksWithTestEffect(argc, argv, options);
}
