// What a batch tells while it runs and at its end: one progress line on a terminal, each failure
// as it comes, and the summary with the report's place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/Workers.h"

namespace zirir::host {

struct BatchCounts {
    int64_t total = 0;   // recordings of this batch (this shard), skipped and refused ones too
    int64_t done = 0;    // processed now
    int64_t skipped = 0; // their outputs were there
    int64_t failed = 0;
    double audioSeconds = 0; // of the recordings processed now
};

class BatchProgress : public BatchListener {
public:
    BatchProgress(BatchCounts counts, bool verbose);

    // A failure found before anything runs (a refused input), said and counted.
    void Refused(const std::string& reason);

    bool Finished(const BatchInput& input, const RecordingResult& result) override;
    void Tick() override;
    void Relay(const std::string& line) override;

    // Ends the progress line and says what the batch did; returns its exit code.
    int Summarise(const std::string& reportPath, int jobs);

private:
    void Draw(bool force);
    void ClearLine();
    int64_t Remaining() const;

    BatchCounts m_counts;
    bool m_verbose;
    bool m_terminal;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_drawn;
    size_t m_lineWidth = 0; // of the progress line on the terminal, 0 when none is shown
    std::vector<std::string> m_failures; // the first ten
    std::string m_stopReason;
    int64_t m_interrupted = 0; // recordings an interrupt ended
};

} // namespace zirir::host
