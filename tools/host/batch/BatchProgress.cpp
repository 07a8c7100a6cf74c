// The batch's progress line, its failures as they come and its summary.
#include "batch/BatchProgress.h"

#include <algorithm>
#include <cmath>

#include "Messages.h"

namespace zirir::host {

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a batch's tally and tells it on the way: a progress line redrawn in place, failures on
// lines of their own, and a closing summary that yields the exit code. The methods share
// m_lineWidth: whatever writes a full line calls ClearLine first, or its text would run into the
// progress line, and Draw sets the width again. Finished also tells its caller whether to go on.
// Nothing here locks, so calls must come one at a time, with Summarise last.
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr size_t kFailuresListed = 10;

// "0.42 s", "12.3 s", "4 min 10 s", "2 h 05 min".
std::string Duration(double seconds)
{
    seconds = std::max(seconds, 0.0);
    // From 59.95 on, one decimal would round to "60.0 s"; such a value goes on to become "1 min 00
    // s".
    if (seconds < 59.95)
        return Fixed(seconds, seconds < 10 ? 2 : 1) + " s";
    // Rounding comes before the split, so 119.6 gives "2 min 00 s" and not 1 min 60 s. 3725 gives
    // "1 h 02 min".
    const int64_t whole = static_cast<int64_t>(std::llround(seconds));
    char text[64];
    if (whole < 3600)
        std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(whole / 60),
                      static_cast<long long>(whole % 60));
    else
        std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(whole / 3600),
                      static_cast<long long>(whole % 3600 / 60));
    return text;
}

// "0.52 h", or minutes for less than an hour of audio.
std::string AudioLength(double seconds)
{
    return seconds < 3600 ? Fixed(seconds / 60, 1) + " min" : Fixed(seconds / 3600, 2) + " h";
}

} // namespace

// m_drawn starts one interval in the past so that the first Draw is not held back. It is computed
// from m_started, which must stay declared before it.
BatchProgress::BatchProgress(BatchCounts counts, bool verbose)
    : m_counts(counts), m_verbose(verbose), m_terminal(StandardErrorIsTerminal()),
      m_started(Clock::now()), m_drawn(m_started - kRedraw)
{
}

void BatchProgress::Refused(const std::string& reason)
{
    ClearLine();
    ++m_counts.failed;
    // The list stops growing at its limit while the count goes on; Summarise tells from the
    // difference that it shows only the first ones.
    if (m_failures.size() < kFailuresListed)
        m_failures.push_back(reason);
    Failure(reason);
}

bool BatchProgress::Finished(const BatchInput& input, const RecordingResult& result)
{
    if (m_verbose)
        for (const std::string& note : result.notes) {
            ClearLine();
            Notice(note);
        }
    switch (result.outcome) {
    case RecordingResult::Outcome::Done:
        ++m_counts.done;
        m_counts.audioSeconds += result.audioSeconds;
        break;
    case RecordingResult::Outcome::Interrupted:
        // Not added to done or failed, so the recording still counts in Remaining and is reported
        // as left over.
        ++m_interrupted;
        break;
    case RecordingResult::Outcome::Failed:
        // What stops the batch is said once, at the end, with what remains.
        if (result.stopsTheBatch && m_stopReason.empty())
            m_stopReason = result.reason;
        if (input.source.empty())
            break; // no recording's failure, but the batch's
        ++m_counts.failed;
        if (m_failures.size() < kFailuresListed)
            m_failures.push_back(result.reason);
        if (!result.stopsTheBatch) {
            ClearLine();
            Failure(result.reason);
        }
        break;
    }
    Draw(false);
    // Once a stop reason is set this stays false for later results too, even successful ones.
    return m_stopReason.empty();
}

void BatchProgress::Tick()
{
    Draw(false);
}

void BatchProgress::Relay(const std::string& line)
{
    ClearLine();
    WriteToStandardError(line);
    // Forced, because the time limit could otherwise leave the line blank after ClearLine until a
    // later draw.
    Draw(true);
}

int64_t BatchProgress::Remaining() const
{
    return m_counts.total - m_counts.done - m_counts.skipped - m_counts.failed;
}

void BatchProgress::Draw(bool force)
{
    const Clock::time_point now = Clock::now();
    // Off a terminal nothing is ever drawn, so m_lineWidth stays 0 and ClearLine writes nothing
    // into a redirected log.
    if (!m_terminal || (!force && now - m_drawn < kRedraw))
        return;
    m_drawn = now;
    const double elapsed = std::chrono::duration<double>(now - m_started).count();
    // Skipped recordings are left out of the pace, as they took no processing time: 10 ended in 20
    // s with 30 remaining gives "1 min 00 s left".
    const int64_t ended = m_counts.done + m_counts.failed;
    std::string line = std::to_string(m_counts.done + m_counts.skipped + m_counts.failed) + "/" +
                       std::to_string(m_counts.total) + " recordings, " +
                       std::to_string(m_counts.failed) + " failed, " +
                       AudioLength(m_counts.audioSeconds) + " of audio";
    if (elapsed > 0 && m_counts.audioSeconds > 0)
        line += ", " + Fixed(m_counts.audioSeconds / elapsed, 0) + "\u00d7 real time";
    if (ended > 0)
        line += ", " +
                Duration(elapsed / static_cast<double>(ended) * static_cast<double>(Remaining())) +
                " left";
    // Taken before padding. A line of 60 after one of 70 gets ten blanks to cover the old end, and
    // 60 is what the next draw compares with.
    const size_t width = line.size();
    if (width < m_lineWidth)
        line += std::string(m_lineWidth - width, ' ');
    WriteToStandardError("\r" + line);
    m_lineWidth = width;
}

void BatchProgress::ClearLine()
{
    if (m_lineWidth == 0)
        return;
    WriteToStandardError("\r" + std::string(m_lineWidth, ' ') + "\r");
    m_lineWidth = 0;
}

int BatchProgress::Summarise(const std::string& reportPath, int jobs)
{
    ClearLine();
    const double elapsed = std::chrono::duration<double>(Clock::now() - m_started).count();
    std::string processed = "processed " + Plural(m_counts.done, "recording", "recordings") + " (" +
                            AudioLength(m_counts.audioSeconds) + " of audio) in " +
                            Duration(elapsed);
    if (elapsed > 0 && m_counts.audioSeconds > 0)
        processed += ", " + Fixed(m_counts.audioSeconds / elapsed, 0) + "\u00d7 real time";
    Report(processed + ", " + Plural(jobs, "job", "jobs") + " at once");
    Report(std::to_string(m_counts.total) + " in all: " + std::to_string(m_counts.done) +
           " done, " + std::to_string(m_counts.skipped) + " skipped (their outputs exist), " +
           std::to_string(m_counts.failed) + " failed" +
           (Remaining() > 0 ? ", " + std::to_string(Remaining()) + " not processed" : ""));
    if (!m_failures.empty()) {
        Report(m_counts.failed > static_cast<int64_t>(m_failures.size())
                   ? "the first " + std::to_string(m_failures.size()) + " failures:"
                   : std::string("failed:"));
        for (const std::string& failure : m_failures)
            Report("  " + failure);
    }
    Report("report: " + reportPath);
    // An interrupt is reported ahead of a stop reason, and both ahead of plain failures, since the
    // first return decides the exit code.
    if (Interrupted()) {
        return Failure(InterruptName() + " ended the batch; " +
                           Plural(Remaining(), "recording remains", "recordings remain") +
                           " (those in flight wrote nothing); run it again to finish them",
                       InterruptExitCode());
    }
    if (!m_stopReason.empty())
        return Failure("the batch stopped: " + m_stopReason + "; " +
                       Plural(Remaining(), "recording remains", "recordings remain") +
                       "; run it again once that is mended to finish them");
    // Inputs left unprocessed fail the batch even where nothing said why.
    return m_counts.failed > 0 || Remaining() > 0 ? kExitFailure : 0;
}

} // namespace zirir::host
