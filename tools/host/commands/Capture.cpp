// Live capture through the library: the device is read and the library called on one thread, the
// output written on another, and the terminal's status line drawn on a third, so that capture
// never waits for a disk or a terminal.
#include "commands/Capture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "Messages.h"
#include "capture/CaptureDevice.h"
#include "capture/OutputRing.h"

namespace zirir::host {

namespace {

using Clock = std::chrono::steady_clock;

// Ten seconds of output may wait for the disk before blocks are lost.
constexpr size_t kRingBlocks = 200;
constexpr size_t kWakeBlocks = 32;
constexpr size_t kBatchBlocks = 64;
constexpr auto kStatusInterval = std::chrono::milliseconds(100);
constexpr size_t kSlowBlocksNamed = 10;

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Count(int64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A peak in whole dBFS, "---" for silence; `fullScale` is the format's largest magnitude plus one.
std::string PeakText(int64_t peak, double fullScale)
{
    if (peak <= 0)
        return "---";
    const double decibels = 20.0 * std::log10(static_cast<double>(peak) / fullScale);
    char text[16];
    std::snprintf(text, sizeof text, "%3.0f", decibels > -0.5 ? 0.0 : std::max(decibels, -99.0));
    return text;
}

// Four characters from -60 dBFS to full scale, so that the line fits a terminal.
std::string Bar(int64_t peak, double fullScale)
{
    constexpr int kWidth = 4;
    const double decibels =
        peak > 0 ? 20.0 * std::log10(static_cast<double>(peak) / fullScale) : -120.0;
    const int filled = std::clamp(static_cast<int>(std::ceil((decibels + 60.0) / 15.0)), 0, kWidth);
    return std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(kWidth - filled), '.');
}

void RaiseTo(std::atomic<int64_t>& value, int64_t candidate)
{
    int64_t current = value.load(std::memory_order_relaxed);
    while (candidate > current &&
           !value.compare_exchange_weak(current, candidate, std::memory_order_relaxed)) {
    }
}

// What the capture thread publishes for the status line; written with relaxed atomics only.
struct LiveFigures {
    std::atomic<int64_t> framesCaptured{0};
    std::atomic<int64_t> micPeaks[kMicrophones]{};
    std::atomic<int64_t> outputPeak{0};
    std::atomic<int64_t> overruns{0};
    std::atomic<int64_t> longestCallNs{0};
};

// Prints the messages the capture thread queues and, on a terminal, the status line ten times a
// second. The capture thread only queues: a stopped terminal (Ctrl-S) holds this thread alone.
class Reporter {
public:
    Reporter(LiveFigures& figures, bool statusLine)
        : m_figures(figures), m_statusLine(statusLine), m_thread([this] { Run(); })
    {
    }
    ~Reporter() { Stop(); }

    void Queue(std::string text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(text));
    }

    // Prints what is queued, clears the status line and ends the thread.
    void Stop()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait_for(lock, kStatusInterval, [this] { return m_stopping; });
            std::vector<std::string> messages = std::exchange(m_messages, {});
            const bool stopping = m_stopping;
            lock.unlock();
            if (!messages.empty() || stopping)
                ClearStatus();
            for (const std::string& message : messages)
                WriteToStandardError(message);
            if (!stopping && m_statusLine)
                DrawStatus();
            lock.lock();
            if (stopping && m_messages.empty())
                return;
        }
    }

    void ClearStatus()
    {
        if (m_drawn)
            WriteToStandardError("\r\033[K");
        m_drawn = false;
    }

    void DrawStatus()
    {
        const double seconds =
            static_cast<double>(m_figures.framesCaptured.load(std::memory_order_relaxed)) / 16000.0;
        const int minutes = static_cast<int>(seconds / 60);
        std::string line = "\r" + std::to_string(minutes) + ":" +
                           (seconds - minutes * 60 < 10 ? "0" : "") +
                           Fixed(seconds - minutes * 60, 1) + " mic";
        for (size_t m = 0; m < kMicrophones; ++m) {
            // The peak since the last line, which the capture thread raises again.
            const int64_t peak = m_figures.micPeaks[m].exchange(0, std::memory_order_relaxed);
            line += " " + PeakText(peak, 2147483648.0) + " " + Bar(peak, 2147483648.0);
        }
        const int64_t out = m_figures.outputPeak.exchange(0, std::memory_order_relaxed);
        line += "  out " + PeakText(out, 32768.0) + " " + Bar(out, 32768.0);
        line += "  overruns " + std::to_string(m_figures.overruns.load()) + "  longest " +
                Fixed(static_cast<double>(m_figures.longestCallNs.load()) / 1e6, 1) + " ms";
        WriteToStandardError(line + "\033[K");
        m_drawn = true;
    }

    LiveFigures& m_figures;
    const bool m_statusLine;
    bool m_drawn = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::string> m_messages;
    bool m_stopping = false;
    std::thread m_thread;
};

// The faults a test asks for through ZIRIR_HOST_TEST_SEAM, a comma-separated list of
// "overrun@BLOCK+FRAMES" (the device drops FRAMES frames once block BLOCK is due),
// "lost@BLOCK" (the device is gone there), "stall@BLOCK+MS" (the capture thread stops reading
// for MS milliseconds there, so that a real device overruns), "hold-writer" (the output is
// written only once the capture is over) and "slow-writer" (each block's write takes 100 ms
// longer, twice a block).
struct Seam {
    int64_t overrunBlock = 0;
    int64_t overrunFrames = 0;
    int64_t lostBlock = 0;
    int64_t stallBlock = 0;
    int64_t stallMs = 0;
    bool holdWriter = false;
    bool slowWriter = false;

    static Seam FromEnvironment()
    {
        Seam seam;
        const char* text = std::getenv("ZIRIR_HOST_TEST_SEAM");
        if (text == nullptr)
            return seam;
        std::string items = text;
        size_t start = 0;
        while (start <= items.size()) {
            const size_t end = std::min(items.find(',', start), items.size());
            const std::string item = items.substr(start, end - start);
            long long block = 0, frames = 0;
            if (std::sscanf(item.c_str(), "overrun@%lld+%lld", &block, &frames) == 2) {
                seam.overrunBlock = block;
                seam.overrunFrames = frames;
            } else if (std::sscanf(item.c_str(), "lost@%lld", &block) == 1) {
                seam.lostBlock = block;
            } else if (std::sscanf(item.c_str(), "stall@%lld+%lld", &block, &frames) == 2) {
                seam.stallBlock = block;
                seam.stallMs = frames;
            } else if (item == "hold-writer") {
                seam.holdWriter = true;
            } else if (item == "slow-writer") {
                seam.slowWriter = true;
            }
            start = end + 1;
        }
        return seam;
    }
    bool FaultsDevice() const { return overrunBlock > 0 || lostBlock > 0 || stallBlock > 0; }
};

// Hands output blocks to a thread of their own, which writes them to the real writer. When the
// ring is full the block is lost, counted and said, and the capture goes on.
class RingWriter : public AudioWriter {
public:
    enum class Outcome { Written, WriteFailed, Abandoned };

    RingWriter(AudioWriter& file, Reporter& reporter, const Seam& seam)
        : m_file(file), m_reporter(reporter), m_ring(kRingBlocks), m_held(seam.holdWriter),
          m_slow(seam.slowWriter), m_thread([this] { Run(); })
    {
    }
    ~RingWriter() override { Finish(); }

    bool Write(const void* samples, size_t frames) override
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

    bool Close() override { return Finish() == Outcome::Written && m_file.Close(); }
    // Read once a write has failed, when the writer thread has stopped.
    const std::string& Error() const override { return m_file.Error(); }
    bool OutgrewWav() const override { return m_file.OutgrewWav(); }

    // Waits until every block in the ring is written, or a second interrupt says to stop.
    Outcome Finish()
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

    int64_t LostBlocks() const { return m_lostBlocks; }
    int64_t LostFrames() const { return m_lostFrames; }

private:
    void Run()
    {
        for (;;) {
            if (InterruptedTwice()) {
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
    void NoteLoss(int64_t last)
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

    void ReportLoss()
    {
        if (m_unreported == 0)
            return;
        m_lastReport = Clock::now();
        const std::string range =
            std::to_string(m_firstUnreported) + " to " + std::to_string(m_lastUnreported);
        const bool oneRun = m_unreported == m_lastUnreported - m_firstUnreported + 1;
        m_reporter.Queue("zirir-host: warning: the output file fell behind and " +
                         (oneRun ? "blocks " + range
                                 : Count(m_unreported, "block", "blocks") + " from " + range) +
                         " are lost from the output (" + Count(m_unreported, "block", "blocks") +
                         "); capture went on\n");
        m_unreported = 0;
    }

    AudioWriter& m_file;
    Reporter& m_reporter;
    OutputRing m_ring;
    std::vector<int16_t> m_batch = std::vector<int16_t>(kBatchBlocks * kBlockFrames);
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

// A device that overruns or vanishes where the seam says, around the real one.
class SeamDevice : public CaptureDevice {
public:
    SeamDevice(std::unique_ptr<CaptureDevice> device, const Seam& seam)
        : m_device(std::move(device)), m_seam(seam)
    {
        m_name = m_device->Name();
        m_limit = 0;
    }

    const InputFormat& Format() const override { return m_device->Format(); }

    size_t Read(int32_t* samples, size_t frames) override
    {
        if (m_gone || m_stopped)
            return 0;
        const int64_t overrunAt = StartOf(m_seam.overrunBlock);
        const int64_t lostAt = StartOf(m_seam.lostBlock);
        const int64_t stallAt = StartOf(m_seam.stallBlock);
        if (m_seam.stallBlock > 0 && m_delivered == stallAt && !m_stalled) {
            m_stalled = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_seam.stallMs));
        }
        if (m_seam.lostBlock > 0 && m_delivered == lostAt) {
            m_gone = true;
            CaptureEvent event;
            event.kind = CaptureEvent::Kind::DeviceLost;
            event.framesBefore = m_delivered;
            event.reason = "it was removed";
            m_events.Add(event);
            return 0;
        }
        if (m_seam.overrunBlock > 0 && m_delivered == overrunAt && !m_overran) {
            m_overran = true;
            std::vector<int32_t> dropped(static_cast<size_t>(m_seam.overrunFrames) *
                                         static_cast<size_t>(Format().channels));
            size_t skipped = 0;
            while (skipped < static_cast<size_t>(m_seam.overrunFrames)) {
                const size_t n = m_device->Read(
                    dropped.data(), static_cast<size_t>(m_seam.overrunFrames) - skipped);
                if (n == 0)
                    break;
                skipped += n;
            }
            CaptureEvent event;
            event.kind = CaptureEvent::Kind::Overrun;
            event.framesBefore = m_delivered;
            event.framesLost = static_cast<int64_t>(skipped);
            m_events.Add(event);
        }
        // Never read past the next fault, so that it happens at its frame.
        for (int64_t at : {overrunAt, lostAt, stallAt})
            if (at > m_delivered && at - m_delivered < static_cast<int64_t>(frames))
                frames = static_cast<size_t>(at - m_delivered);
        if (m_limit > 0)
            frames = std::min<size_t>(
                frames, static_cast<size_t>(std::max<int64_t>(m_limit - m_delivered, 0)));
        const size_t n = frames > 0 ? m_device->Read(samples, frames) : 0;
        m_delivered += static_cast<int64_t>(n);
        for (CaptureEvent& event : m_device->Events().Take())
            m_events.Add(event);
        return n;
    }

private:
    int64_t StartOf(int64_t block) const
    {
        return block <= 0
                   ? -1
                   : (block - 1) * static_cast<int64_t>(kBlockFrames) * Format().sampleRate / 16000;
    }

    std::unique_ptr<CaptureDevice> m_device;
    Seam m_seam;
    bool m_overran = false;
    bool m_stalled = false;
    bool m_gone = false;
};

// What the capture adds to a run's totals.
struct CaptureTotals {
    int64_t overruns = 0;
    int64_t framesLost = 0; // device frames
    bool deviceLost = false;
    int64_t lostAtBlock = 0;
    double lostAtSeconds = 0;
    std::string lostReason;
    std::string wrongRate; // what the device delivers instead, when it does
    int64_t slowBlocks = 0;
    std::vector<int64_t> slowNamed;
    std::chrono::nanoseconds longestCall{0};
};

// Follows every block on the capture thread: figures for the status line, the device's events
// as messages, the blocks that took the library too long.
class CaptureObserver : public BlockObserver {
public:
    CaptureObserver(CaptureDevice& device, bool levels, LiveFigures& figures, Reporter& reporter,
                    std::chrono::nanoseconds warning, CaptureTotals& totals)
        : m_device(device), m_levels(levels), m_figures(figures), m_reporter(reporter),
          m_warning(warning), m_totals(totals)
    {
    }

    void Processed(int64_t number, const int32_t* block, const int16_t* output, size_t frames,
                   std::chrono::nanoseconds call) override
    {
        if (m_levels)
            MeasureLevels(block, output, frames);
        m_figures.framesCaptured.fetch_add(static_cast<int64_t>(frames), std::memory_order_relaxed);

        if (call > m_totals.longestCall) {
            m_totals.longestCall = call;
            m_figures.longestCallNs.store(call.count(), std::memory_order_relaxed);
        }
        if (call > m_warning) {
            ++m_totals.slowBlocks;
            if (m_totals.slowNamed.size() < kSlowBlocksNamed)
                m_totals.slowNamed.push_back(number);
        }
        TakeEvents(number);
    }

    // What the device said after block `number`, the last one, or before it.
    void TakeEvents(int64_t number)
    {
        for (const CaptureEvent& event : m_device.Events().Take())
            Report(event, number);
    }

private:
    // Only the status line shows them.
    void MeasureLevels(const int32_t* block, const int16_t* output, size_t frames)
    {
        int64_t peaks[kMicrophones] = {};
        for (size_t i = 0; i < frames * kMicrophones; ++i)
            peaks[i % kMicrophones] = std::max<int64_t>(peaks[i % kMicrophones],
                                                        std::llabs(static_cast<int64_t>(block[i])));
        for (size_t m = 0; m < kMicrophones; ++m)
            RaiseTo(m_figures.micPeaks[m], peaks[m]);
        int64_t outputPeak = 0;
        for (size_t i = 0; i < frames; ++i)
            outputPeak = std::max<int64_t>(outputPeak, std::abs(static_cast<int>(output[i])));
        RaiseTo(m_figures.outputPeak, outputPeak);
    }

    void Report(const CaptureEvent& event, int64_t number)
    {
        const double rate = m_device.Format().sampleRate;
        if (event.kind == CaptureEvent::Kind::Overrun) {
            ++m_totals.overruns;
            m_totals.framesLost += event.framesLost;
            m_figures.overruns.fetch_add(1, std::memory_order_relaxed);
            m_reporter.Queue("zirir-host: warning: overrun at block " + std::to_string(number) +
                             ": the device dropped " + Count(event.framesLost, "frame", "frames") +
                             " (" +
                             Fixed(static_cast<double>(event.framesLost) * 1000.0 / rate, 1) +
                             " ms), which are missing from the output; capture went on\n");
        } else if (event.kind == CaptureEvent::Kind::WrongRate) {
            m_totals.wrongRate = event.reason;
        } else {
            m_totals.deviceLost = true;
            m_totals.lostAtBlock = number;
            m_totals.lostAtSeconds = static_cast<double>(event.framesBefore) / rate;
            m_totals.lostReason = event.reason;
        }
    }

    CaptureDevice& m_device;
    const bool m_levels;
    LiveFigures& m_figures;
    Reporter& m_reporter;
    std::chrono::nanoseconds m_warning;
    CaptureTotals& m_totals;
};

// The device frames of `seconds`, at least one; computed in double, so that a duration too long
// for any capture cannot overflow into a short one.
int64_t DurationFrames(double seconds, int rate)
{
    return std::max<int64_t>(1, std::llround(std::min(seconds, kLongestCaptureSeconds) * rate));
}

} // namespace

int RunCapture(const CaptureOptions& options)
{
    ProcessOptions process = options.process;
    process.live = true;
    const std::string output = Quoted(process.output);
    const Seam seam = Seam::FromEnvironment();

    // The device first: nothing is created or loaded for a capture that cannot start.
    std::string negotiated;
    std::string error;
    std::unique_ptr<CaptureDevice> opened = OpenCaptureDevice(options.device, negotiated, error);
    if (opened == nullptr)
        return Failure(error);
    Notice(negotiated);
    const std::string name = "'" + opened->Name() + "'";
    CaptureDevice* device = opened.get();
    if (seam.FaultsDevice()) {
        opened = std::make_unique<SeamDevice>(std::move(opened), seam);
        device = opened.get();
    }
    const InputFormat format = device->Format();
    if (options.durationSeconds > 0)
        device->LimitFrames(DurationFrames(options.durationSeconds, format.sampleRate));
    if (format.channels == 1)
        Notice("the device gives 1 channel; all four microphones get it");
    else if (format.channels == 2)
        Notice("the device gives 2 channels; microphones 0 and 2 get the first, 1 and 3 the "
               "second");
    std::unique_ptr<AudioReader> reader = std::move(opened);
    if (format.sampleRate != 16000) {
        reader = ResampleTo16k(std::move(reader), error);
        if (reader == nullptr)
            return Failure("cannot use the capture device " + name + ": " + error);
        Notice("resampling the device's " + std::to_string(format.sampleRate) + " Hz to 16000 Hz");
    }

    StagedOutput staged;
    if (const int failed = StageOutput(process.output, OutputFormat(), staged))
        return failed;
    // The device's frames, brought to 16 kHz where needed, spread to four microphones as a
    // file's; a device's length is unknown, so no block count is expected.
    FileBlockSource source(std::move(reader));

    RunTotals totals;
    CaptureTotals capture;
    LiveFigures figures;
    const bool statusLine = StandardErrorIsTerminal();
    Reporter reporter(figures, statusLine);
    RingWriter ring(*staged.writer, reporter, seam);
    {
        LoadedLibrary loaded;
        if (const int failed = LoadLibraryAndEffect(process, loaded))
            return failed;
        CaptureObserver observer(*device, statusLine, figures, reporter,
                                 std::chrono::milliseconds(options.realtimeWarningMs), capture);
        Notice(options.durationSeconds > 0
                   ? "capturing " + Fixed(options.durationSeconds, 2) +
                         " s; Ctrl-C stops earlier and keeps what was captured"
                   : std::string("capturing until Ctrl-C, which keeps what was captured"));
        if (const int failed =
                ProcessBlocks(process, *loaded.library, source, ring, totals, &observer)) {
            reporter.Stop();
            return failed;
        }
        observer.TakeEvents(totals.blocks);
    }
    // The writer empties the ring while the reporter still says what it found.
    const RingWriter::Outcome written = ring.Finish();
    reporter.Stop();
    if (written == RingWriter::Outcome::Abandoned)
        return Failure("stopped at once by a second interrupt; nothing written to " + output,
                       InterruptExitCode());
    if (written == RingWriter::Outcome::WriteFailed)
        return Failure("cannot write " + output + ": " + ring.Error());
    // Audio at another rate than it is labelled with is wrong throughout: none of it is kept.
    if (!capture.wrongRate.empty())
        return Failure("the capture device " + name + " " + capture.wrongRate +
                       "; nothing written to " + output);
    if (totals.blocks == 0)
        return Failure(capture.deviceLost
                           ? "the capture device " + name + " was lost before it gave any audio (" +
                                 capture.lostReason + "); nothing written to " + output
                           : "the capture stopped before any audio came; nothing written to " +
                                 output);
    // The lost output is not in the file: the summary counts what is.
    totals.frames -= ring.LostFrames();
    if (const int failed = PutOutputInPlace(staged, process.output))
        return failed;
    Summarise(process, totals);
    Report("overruns: " + std::to_string(capture.overruns) +
           (capture.overruns > 0
                ? " (" + Count(capture.framesLost, "device frame", "device frames") + " lost, " +
                      Fixed(static_cast<double>(capture.framesLost) / format.sampleRate, 3) + " s)"
                : std::string()));
    std::string slow = "blocks over " + std::to_string(options.realtimeWarningMs) +
                       " ms: " + std::to_string(capture.slowBlocks);
    if (!capture.slowNamed.empty()) {
        slow += " (block";
        slow += capture.slowNamed.size() > 1 ? "s " : " ";
        for (size_t i = 0; i < capture.slowNamed.size(); ++i)
            slow += (i > 0 ? ", " : "") + std::to_string(capture.slowNamed[i]);
        slow +=
            capture.slowBlocks > static_cast<int64_t>(capture.slowNamed.size()) ? ", ...)" : ")";
    }
    Report(slow);
    if (ring.LostBlocks() > 0)
        Report("lost output: " + Count(ring.LostBlocks(), "block", "blocks") + " (" +
               Count(ring.LostFrames(), "frame", "frames") + ") while the output file fell behind");
    // A resampler that failed ends the source as a device that stopped would; it is no success.
    if (const std::string error = source.Reader().ReadError(); !error.empty())
        return Failure("bringing the capture to 16000 Hz failed after block " +
                       std::to_string(totals.blocks) + " (" + error + "); the " +
                       Count(totals.blocks, "block", "blocks") + " captured before it are in " +
                       output);
    if (capture.deviceLost)
        return Failure("the capture device " + name + " was lost " +
                       Fixed(capture.lostAtSeconds, 2) + " s into the capture, after block " +
                       std::to_string(capture.lostAtBlock) + " (" + capture.lostReason + "); the " +
                       Count(totals.blocks, "block", "blocks") + " captured before it are in " +
                       output);
    return 0;
}

int RunDevices()
{
    std::vector<CaptureDeviceInfo> devices;
    std::string error;
    if (!ListCaptureDevices(devices, error))
        return Failure(error);
    if (devices.empty()) {
        Report("there is no capture device");
        return 0;
    }
    size_t width = 0;
    for (const CaptureDeviceInfo& device : devices)
        width = std::max(width, device.name.size());
    // The listing is the command's result, so it goes to standard output.
    for (const CaptureDeviceInfo& device : devices) {
        std::string line = std::string(device.isDefault ? "* " : "  ") + device.name +
                           std::string(width - device.name.size() + 2, ' ') + device.description;
        if (!device.offers.empty())
            line += " (" + device.offers + ")";
        std::fputs((line + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
    return 0;
}

} // namespace zirir::host
