// What a live capture shows while it runs: the messages of the capture and writer threads and, on
// a terminal, a status line redrawn ten times a second, printed by a thread of their own so that
// a stopped terminal (Ctrl-S) never holds up the capture.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryFormat.h"

namespace zirir::host {

// What the capture thread publishes for the status line; written with relaxed atomics only.
struct LiveFigures {
    std::atomic<int64_t> framesCaptured{0};
    std::atomic<int64_t> micPeaks[kMicrophones]{};
    std::atomic<int64_t> outputPeak{0};
    std::atomic<int64_t> overruns{0};
    std::atomic<int64_t> longestCallNs{0};

    // Raises the peaks of the line to come by those of a block that went in and came back.
    void AddLevels(const int32_t* block, const int16_t* output, size_t frames);
};

// "0:12.3 mic -23 ##..  -22 ##..  ...  out -18 ##..  overruns 0  longest 100.2 ms"
class StatusLine {
public:
    // Without `drawn` only the messages are printed. `due`, asked on every round, gives a line
    // that has fallen due by then (empty when none has): a warning held back for a while.
    StatusLine(LiveFigures& figures, bool drawn, std::function<std::string()> due = nullptr);
    ~StatusLine() { Stop(); }

    // A whole line (MessageLine, WarningLine), printed above the status line.
    void Queue(std::string line);
    // Prints what is queued, clears the status line and ends the thread.
    void Stop();

private:
    void Run();
    void Clear();
    void Draw();

    LiveFigures& m_figures;
    const bool m_drawn;
    const std::function<std::string()> m_due;
    bool m_shown = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::string> m_messages;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace zirir::host
