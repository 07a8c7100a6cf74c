// The capture's writer thread and its accounts of the blocks lost from the output.
#include "capture/RingWriter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Messages.h"

namespace zirir::host {

namespace {

constexpr size_t kWakeBlocks = 32;
constexpr size_t kBatchBlocks = 64;
constexpr auto kIdleLook = std::chrono::milliseconds(20);
constexpr auto kSlowWrite = std::chrono::milliseconds(100);

} // namespace

void OutputLosses::Lost(int64_t number, size_t frames)
{
    if (m_runStart == 0)
        m_runStart = number;
    ++m_blocks;
    m_frames += static_cast<int64_t>(frames);
}

void OutputLosses::Kept(int64_t number)
{
    if (m_runStart != 0)
        EndRun(number - 1);
}

void OutputLosses::Finish(int64_t last)
{
    if (m_runStart != 0)
        EndRun(last);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finished = true;
}

void OutputLosses::EndRun(int64_t last)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unreported == 0)
        m_firstUnreported = m_runStart;
    m_unreported += last - m_runStart + 1;
    m_lastUnreported = last;
    m_runStart = 0;
}

std::string OutputLosses::TakeWarning()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_unreported == 0)
        return {};
    const Clock::time_point now = m_now();
    if (m_reported && !m_finished && now - m_lastReport < std::chrono::seconds(1))
        return {};
    m_reported = true;
    m_lastReport = now;
    const std::string first = std::to_string(m_firstUnreported);
    const std::string range = first + " to " + std::to_string(m_lastUnreported);
    const bool oneRun = m_unreported == m_lastUnreported - m_firstUnreported + 1;
    const std::string lost =
        m_unreported == 1 ? "block " + first + " is lost"
        : oneRun          ? "blocks " + range + " are lost"
                 : Plural(m_unreported, "block", "blocks") + " from " + range + " are lost";
    const std::string line =
        WarningLine("the output file fell behind and " + lost + " from the output (" +
                    Plural(m_unreported, "block", "blocks") + "); capture went on");
    m_unreported = 0;
    return line;
}

RingWriter::RingWriter(AudioWriter& file, const FaultSeam& seam)
    : m_file(file), m_ring(kOutputRingBlocks), m_batch(kBatchBlocks * kBlockFrames),
      m_held(seam.holdWriter), m_slow(seam.slowWriter), m_thread([this] { Run(); })
{
}

bool RingWriter::Write(const void* samples, size_t frames)
{
    ++m_number;
    if (m_failed.load(std::memory_order_acquire))
        return true;
    OutputBlock* slot = m_ring.Claim();
    if (slot == nullptr) {
        m_losses.Lost(m_number, frames);
        return true;
    }
    m_losses.Kept(m_number);
    slot->number = m_number;
    slot->frames = frames;
    std::memcpy(slot->samples.data(), samples, frames * sizeof(int16_t));
    m_ring.Publish();
    WakeIfPiledUp();
    return true;
}

// The idle writer looks again every 20 ms by itself; it is woken only when blocks pile up faster
// than that (a source faster than real time), so that a block costs the capture thread no system
// call. Waking is a short lock, never a wait for the disk.
void RingWriter::WakeIfPiledUp()
{
    if (m_ring.Waiting() >= kWakeBlocks && m_writerIdle.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_wake.notify_one();
    }
}

RingWriter::Outcome RingWriter::Finish()
{
    if (m_thread.joinable()) {
        m_losses.Finish(m_number);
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
        const OutputBlock* block = NextBlock();
        if (InterruptAbandons()) {
            m_abandoned = true;
            return;
        }
        if (block == nullptr)
            return;
        const int64_t first = block->number;
        if (!WriteBatch(block)) {
            m_failedAtBlock = first;
            m_failed.store(true, std::memory_order_release);
            return;
        }
    }
}

const OutputBlock* RingWriter::NextBlock()
{
    for (;;) {
        const bool finishing = m_finishing.load(std::memory_order_acquire);
        if (const OutputBlock* block = m_held && !finishing ? nullptr : m_ring.Peek())
            return block;
        if (finishing || InterruptAbandons())
            return nullptr;
        // Checked again under the lock, so that the wake-up for blocks published meanwhile is
        // not missed.
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        m_writerIdle.store(true, std::memory_order_release);
        if (!m_finishing.load(std::memory_order_acquire) &&
            (m_held || m_ring.Waiting() < kWakeBlocks))
            m_wake.wait_for(lock, kIdleLook);
        m_writerIdle.store(false, std::memory_order_relaxed);
    }
}

// What has piled up goes to the file in one write, so that a writer that fell behind catches up
// in few system calls.
bool RingWriter::WriteBatch(const OutputBlock* first)
{
    size_t frames = 0;
    for (const OutputBlock* block = first;
         block != nullptr && frames + kBlockFrames <= m_batch.size();
         block = m_slow ? nullptr : m_ring.Peek()) {
        std::copy_n(block->samples.begin(), block->frames, m_batch.begin() + frames);
        frames += block->frames;
        m_ring.Release();
    }
    if (m_slow)
        std::this_thread::sleep_for(kSlowWrite);
    return m_file.Write(m_batch.data(), frames);
}

} // namespace zirir::host
