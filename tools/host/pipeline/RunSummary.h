// What a run tells while it goes and once it is done: the progress bar, the summary of its
// totals and call times.
#pragma once

#include <cstdint>
#include <filesystem>

#include "pipeline/BlockLoop.h"

namespace zirir::host {

// "[####....] 42% block 84/200", redrawn on standard error as the percentage moves; nothing when
// disabled or when the blocks to come are unknown (0).
class ProgressBar {
public:
    ProgressBar(bool enabled, int64_t totalBlocks) : m_enabled(enabled), m_total(totalBlocks) {}
    void Show(int64_t done);
    // Ends the bar's line, if one was drawn.
    void Finish();

private:
    bool m_enabled;
    int64_t m_total;
    int64_t m_shown = -1;
};

// The blocks, the speed (none for a device's pace), the output's levels, the call times, the
// output and the dump files.
void Summarise(const std::filesystem::path& output, Pace pace, const RunTotals& totals);

} // namespace zirir::host
