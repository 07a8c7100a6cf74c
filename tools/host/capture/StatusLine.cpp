// The capture's status line and messages, on their own thread.
#include "capture/StatusLine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Messages.h"

namespace zirir::host {

namespace {

// Shows a running capture on one terminal line and writes the messages that interrupt it, from a
// thread of its own. The capture's figures reach it through atomics: AddLevels raises the peaks,
// and Draw takes them and sets them back to 0. Run wakes at this interval, or at once on Stop, and
// writes with the mutex released, so that Queue does not wait for the terminal.
constexpr auto kInterval = std::chrono::milliseconds(100);

// A failed exchange loads the value found into `current` and the test runs again. So if Draw
// resets the peak to 0 meanwhile, the candidate is still stored.
void RaiseTo(std::atomic<int64_t>& value, int64_t candidate)
{
    int64_t current = value.load(std::memory_order_relaxed);
    while (candidate > current &&
           !value.compare_exchange_weak(current, candidate, std::memory_order_relaxed)) {
    }
}

// A peak in whole dBFS, "---" for silence.
std::string PeakText(int64_t peak, double fullScale)
{
    if (peak <= 0)
        return "---";
    const double decibels = Dbfs(static_cast<double>(peak), fullScale);
    char text[16];
    // A peak just below full scale, say -0.3, would print as "-0"; the floor of -99 keeps the text
    // to three characters.
    std::snprintf(text, sizeof text, "%3.0f", decibels > -0.5 ? 0.0 : std::max(decibels, -99.0));
    return text;
}

// Four characters from -60 dBFS to full scale, so that the line fits a terminal.
std::string Bar(int64_t peak, double fullScale)
{
    constexpr int kWidth = 4;
    const double decibels = peak > 0 ? Dbfs(static_cast<double>(peak), fullScale) : -120.0;
    // Each mark stands for 15 dB, rounded up: -20 dBFS gives 40 / 15, so three marks. Silence
    // comes out negative and is clamped to none.
    const int filled = std::clamp(static_cast<int>(std::ceil((decibels + 60.0) / 15.0)), 0, kWidth);
    return std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(kWidth - filled), '.');
}

} // namespace

void LiveFigures::AddLevels(const int32_t* block, const int16_t* output, size_t frames)
{
    // Samples are widened before the absolute value, as the most negative one has no positive
    // counterpart in 32 bits.
    int64_t peaks[kMicrophones] = {};
    for (size_t i = 0; i < frames * kMicrophones; ++i)
        peaks[i % kMicrophones] =
            std::max<int64_t>(peaks[i % kMicrophones], std::llabs(static_cast<int64_t>(block[i])));
    for (size_t m = 0; m < kMicrophones; ++m)
        RaiseTo(micPeaks[m], peaks[m]);
    int64_t peak = 0;
    for (size_t i = 0; i < frames; ++i)
        peak = std::max<int64_t>(peak, std::abs(static_cast<int>(output[i])));
    RaiseTo(outputPeak, peak);
}

// Run may start before the constructor returns, so the members it uses must be declared ahead of
// m_thread.
StatusLine::StatusLine(LiveFigures& figures, bool drawn, std::function<std::string()> due)
    : m_figures(figures), m_drawn(drawn), m_due(std::move(due)), m_thread([this] { Run(); })
{
}

void StatusLine::Queue(std::string line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(std::move(line));
}

void StatusLine::Stop()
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

void StatusLine::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait_for(lock, kInterval, [this] { return m_stopping; });
        std::vector<std::string> messages = std::exchange(m_messages, {});
        // Copied under the lock so that one pass acts on one value; a Stop during the writing is
        // met by the next pass, whose wait returns at once.
        const bool stopping = m_stopping;
        lock.unlock();
        if (m_due)
            if (std::string line = m_due(); !line.empty())
                messages.push_back(std::move(line));
        if (!messages.empty() || stopping)
            Clear();
        for (const std::string& message : messages)
            WriteToStandardError(message);
        if (!stopping && m_drawn)
            Draw();
        lock.lock();
        // A message queued while the lock was released gets another pass before the thread ends.
        if (stopping && m_messages.empty())
            return;
    }
}

void StatusLine::Clear()
{
    if (m_shown)
        WriteToStandardError("\r\033[K");
    m_shown = false;
}

void StatusLine::Draw()
{
    const double seconds =
        static_cast<double>(m_figures.framesCaptured.load(std::memory_order_relaxed)) /
        kLibraryRate;
    const int minutes = static_cast<int>(seconds / 60);
    std::string line = "\r" + std::to_string(minutes) + ":" +
                       (seconds - minutes * 60 < 10 ? "0" : "") + Fixed(seconds - minutes * 60, 1) +
                       " mic";
    for (size_t m = 0; m < kMicrophones; ++m) {
        // The peak since the last line, which the capture thread raises again.
        const int64_t peak = m_figures.micPeaks[m].exchange(0, std::memory_order_relaxed);
        line += " " + PeakText(peak, kMicrophoneFullScale) + " " + Bar(peak, kMicrophoneFullScale);
    }
    const int64_t out = m_figures.outputPeak.exchange(0, std::memory_order_relaxed);
    line += "  out " + PeakText(out, kOutputFullScale) + " " + Bar(out, kOutputFullScale);
    // Unlike the peaks, these two are read without being reset.
    line += "  overruns " + std::to_string(m_figures.overruns.load()) + "  longest " +
            Fixed(static_cast<double>(m_figures.longestCallNs.load()) / 1e6, 1) + " ms";
    WriteToStandardError(line + "\033[K");
    m_shown = true;
}

} // namespace zirir::host
