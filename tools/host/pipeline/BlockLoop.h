// The loop every command that runs audio through the library shares: a source's blocks in, the
// library's output to a writer, the totals of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "audiofile/AudioIo.h"
#include "pipeline/BlockSource.h"
#include "pipeline/BlockTimes.h"
#include "pipeline/LoadedLibrary.h"

namespace zirir::host {

// Who sets the pace of the blocks.
enum class Pace {
    Fast,     // the library: each block as soon as the last came back
    RealTime, // the clock: one block every 50 ms, as a live capture gives them
    Device,   // a live source: it gives blocks as they come, and Ctrl-C ends it, not the run
};

// What a run did, for its summary.
struct RunTotals {
    int64_t blocks = 0;
    int64_t frames = 0; // written to the output
    double wallSeconds = 0;
    int peak = 0; // of the output, full scale 32768
    double sumOfSquares = 0;
    std::vector<std::filesystem::path> dumps; // created by the library, MIC_IN first
    // Their sizes while the library still held them (another run of the same second may replace
    // them once it let go); -1 where a size could not be read.
    std::vector<int64_t> dumpBytes;
    BlockTimes calls; // of ZirirSstPreProcProcess
};

// Told about every block once the library has processed it, on the loop's thread.
class BlockObserver {
public:
    virtual ~BlockObserver() = default;
    // `block` went in and `output` came back (`frames` of them from the source); the library's
    // call took `call`.
    virtual void Processed(int64_t number, const int32_t* block, const int16_t* output,
                           size_t frames, std::chrono::nanoseconds call) = 0;
};

// One run: initialises the library (in a dump second of its own), hands it every block of
// `source`, writes what it returns and releases it, so that the same loaded library serves the
// next run too. `output` names the writer's file in messages. Returns 0 or, having said why, the
// exit code of the failure.
int ProcessBlocks(const LoadedLibrary& loaded, BlockSource& source, AudioWriter& writer,
                  const std::filesystem::path& output, Pace pace, RunTotals& totals,
                  BlockObserver* observer = nullptr);

} // namespace zirir::host
