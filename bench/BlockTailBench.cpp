// Tail latency of a block: one hour of blocks (72,000) with both dumps growing for the whole hour,
// every call through the library and every floor block timed, block for block. Counters: the
// percentiles of each side in nanoseconds (library_p50_ns, floor_p50_ns, ...).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "Platform.h"
#include "bench/BlockSides.h"
#include "bench/TestEffectMain.h"
#include "tests/reliability/TestEffect.h"

namespace {

using zirir::bench::FloorSide;
using zirir::bench::LibrarySide;

constexpr int kBlocks = 72000;

// The value below which the fraction q of the sorted values lie (nearest rank).
double Percentile(const std::vector<double>& sorted, double q)
{
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

void BlockTail(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const auto nanoseconds = [](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count();
    };
    std::vector<double> library, floor;
    for (auto _ : state) {
        LibrarySide librarySide;
        FloorSide floorSide;
        if (!librarySide.Ready() || !floorSide.Ready()) {
            state.SkipWithError("cannot set up");
            return;
        }
        library.assign(kBlocks, 0.0);
        floor.assign(kBlocks, 0.0);
        for (int block = 0; block < kBlocks; ++block) {
            // Each side goes first every other block, so neither always finds the other's
            // writes just queued.
            const bool libraryFirst = block % 2 == 0;
            bool ok = true;
            for (int turn = 0; turn < 2; ++turn) {
                const auto start = Clock::now();
                if ((turn == 0) == libraryFirst) {
                    ok = librarySide.Block() && ok;
                    library[block] = nanoseconds(Clock::now() - start);
                } else {
                    ok = floorSide.Block() && ok;
                    floor[block] = nanoseconds(Clock::now() - start);
                }
            }
            if (!ok) {
                state.SkipWithError("a block failed");
                return;
            }
        }
    }
    std::sort(library.begin(), library.end());
    std::sort(floor.begin(), floor.end());
    const struct {
        const char* name;
        double q;
    } percentiles[] = {
        {"p50", 0.5}, {"p99", 0.99}, {"p99.9", 0.999}, {"p99.99", 0.9999}, {"max", 1.0}};
    for (const auto& p : percentiles) {
        state.counters[std::string("library_") + p.name + "_ns"] = Percentile(library, p.q);
        state.counters[std::string("floor_") + p.name + "_ns"] = Percentile(floor, p.q);
    }
}

BENCHMARK(BlockTail)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    zirir::test::TestEffectOptions options;
    options.output = zirir::test::TestOutput::Copy;
    return zirir::bench::RunBenchmarksWithTestEffect(argc, argv, options);
}
