// The output of a live capture, written on a thread of its own through a ring of blocks, so that
// a slow disk never holds up the capture: when the ring is full the block is lost, counted and
// said, and the capture goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiofile/AudioIo.h"
#include "capture/FaultSeam.h"
#include "capture/OutputRing.h"
#include "capture/StatusLine.h"

namespace zirir::host {

// Ten seconds of output may wait for the disk before blocks are lost.
constexpr size_t kOutputRingBlocks = 200;

// Takes the loop's blocks as a writer does; writes them to `file` on its own thread.
class RingWriter : public AudioWriter {
public:
    enum class Outcome { Written, WriteFailed, Abandoned };

    // The seam may hold the writer back until the capture is over, or slow it down.
    RingWriter(AudioWriter& file, StatusLine& status, const FaultSeam& seam);
    ~RingWriter() override { Finish(); }

    // Never waits; false only once a write to the file has failed.
    bool Write(const void* samples, size_t frames) override;
    bool Close() override { return Finish() == Outcome::Written && m_file.Close(); }
    // Read once a write has failed, when the writer thread has stopped.
    const std::string& Error() const override { return m_file.Error(); }
    bool OutgrewWav() const override { return m_file.OutgrewWav(); }

    // Waits until every block in the ring is written, or a second interrupt says to stop.
    Outcome Finish();

    int64_t LostBlocks() const { return m_lostBlocks; }
    int64_t LostFrames() const { return m_lostFrames; }

private:
    using Clock = std::chrono::steady_clock;

    void Run();
    void NoteLoss(int64_t last);
    void ReportLoss();

    AudioWriter& m_file;
    StatusLine& m_status;
    OutputRing m_ring;
    std::vector<int16_t> m_batch;
    const bool m_held;
    const bool m_slow;
    int64_t m_number = 0;
    int64_t m_lostSince = 0;
    int64_t m_unreported = 0;
    int64_t m_firstUnreported = 0;
    int64_t m_lastUnreported = 0;
    Clock::time_point m_lastReport;
    int64_t m_lostBlocks = 0;
    int64_t m_lostFrames = 0;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_finishing{false};
    std::atomic<bool> m_writerIdle{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_abandoned = false;
    std::thread m_thread;
};

} // namespace zirir::host
