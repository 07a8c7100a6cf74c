// The main of a benchmark program that drives the library: the test effect's class is registered
// in the multithreaded apartment, where a host's capture thread has the library.
#pragma once

#include "Platform.h"
#include "bench/BenchMain.h"
#include "tests/reliability/TestEffect.h"

namespace zirir::bench {

// The library's dump directory is drive C, the working directory: run.sh gives each program a
// scratch one.
inline int RunBenchmarksWithTestEffect(int argc, char** argv,
                                       const zirir::test::TestEffectOptions& options = {})
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    int status = 0;
    {
        zirir::test::TestEffectClass effectClass(options);
        status = RunBenchmarks(argc, argv);
    }
    CoUninitialize();
    return status;
}

} // namespace zirir::bench
