// The output of a live capture, written on a thread of its own through a ring of blocks, so that
// a slow disk never holds up the capture: when the ring is full the block is lost, counted and
// said, and the capture goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiofile/AudioIo.h"
#include "capture/FaultSeam.h"
#include "capture/OutputRing.h"

namespace zirir::host {

// Ten seconds of output may wait for the disk before blocks are lost.
constexpr size_t kOutputRingBlocks = 200;

// The blocks lost from the output and the warnings about them: one for a run of lost blocks;
// runs close together share one, at most a second apart, so that a disk that keeps falling
// behind does not flood the terminal. The capture thread counts; another thread (the status
// line's) takes the warnings as they fall due, so that one withheld is said once its second has
// passed, not when the next run ends.
class OutputLosses {
public:
    using Clock = std::chrono::steady_clock;

    explicit OutputLosses(std::function<Clock::time_point()> now = Clock::now)
        : m_now(std::move(now))
    {
    }

    // Block `number` (from 1) of `frames` frames found the ring full.
    void Lost(int64_t number, size_t frames);
    // Block `number` went into the ring.
    void Kept(int64_t number);
    // The capture is over after block `last`: what is left unsaid falls due.
    void Finish(int64_t last);
    // The warning line due now, empty when none is; from any thread.
    std::string TakeWarning();

    int64_t Blocks() const { return m_blocks; }
    int64_t Frames() const { return m_frames; }

private:
    void EndRun(int64_t last);

    std::function<Clock::time_point()> m_now;
    // The capture thread's alone.
    int64_t m_blocks = 0;
    int64_t m_frames = 0;
    int64_t m_runStart = 0; // the first block of the run being lost, 0 when none is
    // The runs ended and not yet said, shared with the thread that says them.
    std::mutex m_mutex;
    int64_t m_unreported = 0;
    int64_t m_firstUnreported = 0;
    int64_t m_lastUnreported = 0;
    Clock::time_point m_lastReport;
    bool m_reported = false;
    bool m_finished = false;
};

// Takes the loop's blocks as a writer does; writes them to `file` on its own thread.
class RingWriter : public AudioWriter {
public:
    enum class Outcome { Written, WriteFailed, Abandoned };

    // The seam may hold the writer back until the capture is over, or slow it down.
    RingWriter(AudioWriter& file, const FaultSeam& seam);
    ~RingWriter() override { Finish(); }

    // Never waits. Once a write to the file has failed the blocks are no longer written; the
    // capture stops at Failed().
    bool Write(const void* samples, size_t frames) override;
    bool Close() override { return Finish() == Outcome::Written && m_file.Close(); }
    int64_t FramesHeld() const override { return m_file.FramesHeld(); }
    // Whether a write to the file failed (a full disk); when, as the block being written.
    bool Failed() const { return m_failed.load(std::memory_order_acquire); }
    int64_t FailedAtBlock() const { return m_failedAtBlock; }
    // Read once a write has failed, when the writer thread has stopped.
    const std::string& Error() const override { return m_file.Error(); }
    bool OutgrewWav() const override { return m_file.OutgrewWav(); }

    // Waits until every block in the ring is written, or a second interrupt says to stop.
    Outcome Finish();

    int64_t LostBlocks() const { return m_losses.Blocks(); }
    int64_t LostFrames() const { return m_losses.Frames(); }
    // The warning about lost blocks due now, empty when none is; from any thread.
    std::string TakeLossWarning() { return m_losses.TakeWarning(); }

private:
    // The writer thread: waits for blocks, writes what has piled up in one go, until finished.
    void Run();
    // The first block to write, waiting while there is none; null once finished with none left
    // or abandoned by an interrupt.
    const OutputBlock* NextBlock();
    // `first` and the blocks after it, as many as a batch holds; false when the file refused.
    bool WriteBatch(const OutputBlock* first);
    // Wakes the idle writer when blocks pile up faster than it looks by itself.
    void WakeIfPiledUp();

    AudioWriter& m_file;
    OutputLosses m_losses;
    OutputRing m_ring;
    std::vector<int16_t> m_batch;
    const bool m_held;
    const bool m_slow;
    int64_t m_number = 0;
    std::atomic<bool> m_failed{false};
    int64_t m_failedAtBlock = 0; // written before m_failed
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_writerIdle{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_abandoned = false;
    std::thread m_thread;
};

} // namespace zirir::host
