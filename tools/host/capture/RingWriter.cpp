// The capture's writer thread and its accounts of the blocks lost from the output.
#include "capture/RingWriter.h"

#include <algorithm>
#include <cstring>

#include "Messages.h"

namespace zirir::host {

namespace {

constexpr size_t kWakeBlocks = 32;
constexpr size_t kBatchBlocks = 64;

} // namespace

RingWriter::RingWriter(AudioWriter& file, StatusLine& status, const FaultSeam& seam)
    : m_file(file), m_status(status), m_ring(kOutputRingBlocks),
      m_batch(kBatchBlocks * kBlockFrames), m_held(seam.holdWriter), m_slow(seam.slowWriter),
      m_thread([this] { Run(); })
{
}

bool RingWriter::Write(const void* samples, size_t frames)
{
    ++m_number;
    if (m_failed.load(std::memory_order_acquire))
        return false;
    OutputBlock* slot = m_ring.Claim();
    if (slot == nullptr) {
        if (m_lostSince == 0)
            m_lostSince = m_number;
        ++m_lostBlocks;
        m_lostFrames += static_cast<int64_t>(frames);
        return true;
    }
    if (m_lostSince != 0)
        NoteLoss(m_number - 1);
    slot->number = m_number;
    slot->frames = frames;
    std::memcpy(slot->samples.data(), samples, frames * sizeof(int16_t));
    m_ring.Publish();
    // The idle writer looks again every 20 ms by itself; it is woken only when blocks pile
    // up faster than that (a source faster than real time), so that a block costs the
    // capture thread no system call. Waking is a short lock, never a wait for the disk.
    if (m_ring.Waiting() >= kWakeBlocks && m_writerIdle.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_wake.notify_one();
    }
    return true;
}

RingWriter::Outcome RingWriter::Finish()
{
    if (m_thread.joinable()) {
        if (m_lostSince != 0)
            NoteLoss(m_number);
        ReportLoss();
        {
            std::lock_guard<std::mutex> lock(m_wakeMutex);
            m_finishing.store(true, std::memory_order_release);
        }
        m_wake.notify_one();
        m_thread.join();
    }
    if (m_abandoned)
        return Outcome::Abandoned;
    return m_failed ? Outcome::WriteFailed : Outcome::Written;
}

void RingWriter::Run()
{
    for (;;) {
        if (InterruptAbandons()) {
            m_abandoned = true;
            return;
        }
        const bool finishing = m_finishing.load(std::memory_order_acquire);
        const OutputBlock* block = m_held && !finishing ? nullptr : m_ring.Peek();
        if (block == nullptr) {
            if (finishing)
                return;
            // Checked again under the lock, so that the wake-up for blocks published
            // meanwhile is not missed.
            std::unique_lock<std::mutex> lock(m_wakeMutex);
            m_writerIdle.store(true, std::memory_order_release);
            if (!m_finishing.load(std::memory_order_acquire) &&
                (m_held || m_ring.Waiting() < kWakeBlocks))
                m_wake.wait_for(lock, std::chrono::milliseconds(20));
            m_writerIdle.store(false, std::memory_order_relaxed);
            continue;
        }
        // What has piled up goes to the file in one write, so that a writer that fell
        // behind catches up in few system calls.
        size_t frames = 0;
        for (; block != nullptr && frames + kBlockFrames <= m_batch.size();
             block = m_slow ? nullptr : m_ring.Peek()) {
            std::copy_n(block->samples.begin(), block->frames, m_batch.begin() + frames);
            frames += block->frames;
            m_ring.Release();
        }
        if (m_slow)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!m_file.Write(m_batch.data(), frames)) {
            m_failed.store(true, std::memory_order_release);
            return;
        }
    }
}

// One message for a run of lost blocks; runs close together share one, at most a second
// apart, so that a disk that keeps falling behind does not flood the terminal.
void RingWriter::NoteLoss(int64_t last)
{
    if (m_unreported == 0)
        m_firstUnreported = m_lostSince;
    m_unreported += last - m_lostSince + 1;
    m_lastUnreported = last;
    m_lostSince = 0;
    if (m_lastReport == Clock::time_point() ||
        Clock::now() - m_lastReport >= std::chrono::seconds(1))
        ReportLoss();
}

void RingWriter::ReportLoss()
{
    if (m_unreported == 0)
        return;
    m_lastReport = Clock::now();
    const std::string range =
        std::to_string(m_firstUnreported) + " to " + std::to_string(m_lastUnreported);
    const bool oneRun = m_unreported == m_lastUnreported - m_firstUnreported + 1;
    m_status.Queue(WarningLine(
        "the output file fell behind and " +
        (oneRun ? "blocks " + range : Plural(m_unreported, "block", "blocks") + " from " + range) +
        " are lost from the output (" + Plural(m_unreported, "block", "blocks") +
        "); capture went on"));
    m_unreported = 0;
}

} // namespace zirir::host
