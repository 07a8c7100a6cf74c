// What the benchmark programs' mains share.
#pragma once

#include <benchmark/benchmark.h>

namespace zirir::bench {

// Runs the benchmarks the command line selects; 1 for an argument Google Benchmark does not know.
inline int RunBenchmarks(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace zirir::bench
