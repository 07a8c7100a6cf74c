// The block loop: the library initialised, called block by block and released, with its output
// written and measured as it comes back.
#include "pipeline/BlockLoop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Messages.h"
#include "pipeline/DumpFolder.h"
#include "pipeline/RunSummary.h"

namespace zirir::host {

namespace {

constexpr auto kBlockPeriod = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

void AddLevels(const int16_t* samples, size_t count, RunTotals& totals)
{
    for (size_t i = 0; i < count; ++i) {
        // Widened to int before abs, since -32768 has no positive counterpart in 16 bits; the peak
        // can so reach 32768.
        totals.peak = std::max(totals.peak, std::abs(static_cast<int>(samples[i])));
        // Summed in double: one full-scale square is 2^30, so two of them would already overflow a
        // 32-bit int.
        totals.sumOfSquares += static_cast<double>(samples[i]) * samples[i];
    }
}

// Calls the library's release however the run ends once initialisation was attempted.
class ContextGuard {
public:
    explicit ContextGuard(const PreProcModule& library) : m_library(library) {}
    ~ContextGuard() { Release(); }
    // May be called more than once: only the first call reaches the library, so the loop can
    // release early and the destructor then does nothing.
    void Release()
    {
        if (!m_released)
            m_library.Release(nullptr);
        m_released = true;
    }

private:
    const PreProcModule& m_library;
    bool m_released = false;
};

} // namespace

int ProcessBlocks(const LoadedLibrary& loaded, BlockSource& source, AudioWriter& writer,
                  const std::filesystem::path& output, Pace pace, RunTotals& totals,
                  BlockObserver* observer)
{
    const PreProcModule& library = *loaded.library;
    library.ApiVersion();
    library.GetVersion();
    int32_t instanceSize = 0;
    library.GetSize(nullptr, &instanceSize);
    // A size of zero or below gives an empty vector and a null instance pointer. The memory is
    // declared before the guard, so on every return the library is released before its memory is
    // freed.
    std::vector<unsigned char> instanceMemory(static_cast<size_t>(std::max(instanceSize, 0)));
    void* instance = instanceMemory.empty() ? nullptr : instanceMemory.data();

    // Must come before Initialize, which fixes the second the dumps are named after, and before
    // the clock starts, so that the wait counts neither as run time nor towards the real-time
    // schedule.
    WaitForAFreeDumpSecond();
    const Clock::time_point started = Clock::now();
    // Set up before the call, so that a failed initialisation is released too.
    ContextGuard context(library);
    const int32_t initialized = library.Initialize(&instance);
    // The library's own texts on standard output come before whatever this program says next,
    // and the last of them has no line end.
    std::fflush(stdout);
    if (StandardOutputMeetsStandardError())
        WriteToStandardError("\n");
    if (initialized != 0)
        return Failure("ZirirSstPreProcInitialize failed (returned " + std::to_string(initialized) +
                       ")" +
                       (loaded.effect == nullptr
                            ? "; is the effect class " + EffectClassText() + " registered?"
                            : std::string()));
    // Looked up only now because the library creates its dumps while it initialises.
    totals.dumps = DumpsOfThisProcess();

    // Where a batch gathers the messages, it draws its own progress line.
    ProgressBar progress(StandardErrorIsTerminal() && CurrentMessageSink() == nullptr,
                         source.ExpectedBlocks());
    std::vector<int32_t> block(kBlockFrames * kMicrophones);
    std::vector<int16_t> processed(kBlockFrames);
    PreProcIoRecord record{};
    // The record is filled once and points into `block`, which each Next refills in place. A
    // source must therefore not resize the vector, or these pointers would dangle.
    record.input_data_ = block.data();
    record.loopback_data_ = nullptr; // a recording has no render reference
    record.multiplexed_data_ = block.data();
    for (size_t frames = source.Next(block); frames > 0; frames = source.Next(block)) {
        // At device pace an interruption is left to the source, whose Next then returns 0, so the
        // run ends normally and its output is kept. At the other paces it fails the run.
        if (pace != Pace::Device && Interrupted()) {
            progress.Finish();
            return InterruptFailure(InterruptName() + " ended the run at block " +
                                        std::to_string(totals.blocks + 1) +
                                        "; nothing written to " + Quoted(output),
                                    InterruptExitCode());
        }
        // Each deadline is counted from the start and not from the last block, so delays do not
        // add up: the third block (blocks is 2) is due at 100 ms. Blocks already overdue, for
        // example after a slow initialisation, go out without a sleep until the schedule is met
        // again.
        if (pace == Pace::RealTime)
            std::this_thread::sleep_until(started + totals.blocks * kBlockPeriod);
        const Clock::time_point callStarted = Clock::now();
        const int32_t status = library.Process(instance, &record, processed.data());
        const Clock::duration call = Clock::now() - callStarted;
        // Counted before the time is recorded, so block numbers start at 1, which BlockTimes
        // relies on to keep the first call apart.
        ++totals.blocks;
        totals.calls.Add(totals.blocks, call);
        if (status != 0) {
            progress.Finish();
            return Failure("ZirirSstPreProcProcess refused block " + std::to_string(totals.blocks) +
                           " (returned " + std::to_string(status) + ")");
        }
        // The last block was padded; only what came from the source is kept.
        if (!writer.Write(processed.data(), frames)) {
            progress.Finish();
            return Failure("cannot write " + Quoted(output) +
                           ": writing the temporary file failed: " + writer.Error());
        }
        // Measured over the source's frames only, so the padding of a short last block does not
        // enter the levels.
        AddLevels(processed.data(), frames, totals);
        totals.frames += static_cast<int64_t>(frames);
        if (observer != nullptr)
            observer->Processed(totals.blocks, block.data(), processed.data(), frames, call);
        progress.Show(totals.blocks);
    }
    progress.Finish();
    for (const std::filesystem::path& dump : totals.dumps) {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(dump, error);
        // One entry per dump, even on an error, keeps the sizes in step with the paths.
        totals.dumpBytes.push_back(error ? -1 : static_cast<int64_t>(size));
    }
    // Released here and not left to the guard, so that the wall time includes what the release
    // takes.
    context.Release();
    totals.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    return 0;
}

} // namespace zirir::host
