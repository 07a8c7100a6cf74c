// The progress bar and the summary of a run.
#include "pipeline/RunSummary.h"

#include <algorithm>
#include <cmath>

#include "Messages.h"
#include "pipeline/BlockSource.h"
#include "pipeline/DumpFolder.h"

namespace zirir::host {

// Draws only when the whole percentage changes, so a run of 1000 blocks redraws about a hundred
// times, not a thousand. A total of 0 returns early, which also keeps the division below from a
// zero divisor.
void ProgressBar::Show(int64_t done)
{
    if (!m_enabled || m_total <= 0)
        return;
    // The division rounds down, so 999 of 1000 blocks still shows 99% and 100% waits for the last
    // block. The cap matters when more blocks come than were announced: beyond 100, kWidth -
    // filled would turn negative and become a huge size_t.
    const int64_t percent = std::min<int64_t>(100, done * 100 / m_total);
    if (percent == m_shown && done != m_total)
        return;
    m_shown = percent;
    constexpr int kWidth = 40;
    // 84 of 200 blocks is 42%, and 42 * 40 / 100 gives 16 filled places and 24 dots.
    const int filled = static_cast<int>(percent * kWidth / 100);
    // The carriage return draws over the previous bar. Nothing is erased first, which works as
    // long as `done` does not go down, since the text then never gets shorter.
    WriteToStandardError("\r[" + std::string(static_cast<size_t>(filled), '#') +
                         std::string(static_cast<size_t>(kWidth - filled), '.') + "] " +
                         std::to_string(percent) + "% block " + std::to_string(done) + "/" +
                         std::to_string(m_total));
}

void ProgressBar::Finish()
{
    if (m_enabled && m_shown >= 0)
        WriteToStandardError("\n");
    // Back to the value for "nothing drawn": a second Finish adds no empty line, and a later Show
    // draws at once.
    m_shown = -1;
}

namespace {

std::string Decibels(double magnitude)
{
    // Zero has no logarithm, so digital silence gets its own text.
    if (magnitude <= 0)
        return "-inf dBFS (silence)";
    return DecibelsText(Dbfs(magnitude, kOutputFullScale)) + " dBFS";
}

std::string LevelsText(const RunTotals& totals)
{
    // The root of the mean square over all frames. A run without frames takes 0 and so reads as
    // silence instead of dividing by zero.
    const double rms = totals.frames > 0
                           ? std::sqrt(totals.sumOfSquares / static_cast<double>(totals.frames))
                           : 0.0;
    return "output peak " + Decibels(totals.peak) + ", RMS " + Decibels(rms);
}

std::string Milliseconds(std::chrono::nanoseconds time)
{
    // From nanoseconds, so 41,000 becomes "0.041 ms".
    return Fixed(static_cast<double>(time.count()) / 1e6, 3) + " ms";
}

// "block calls: p50 0.041 ms, p99 0.052 ms, p99.9 0.090 ms, longest 100.2 ms (block 1), ..."
std::string CallsText(const BlockTimes& calls)
{
    std::string text = "block calls: p50 " + Milliseconds(calls.Percentile(0.5)) + ", p99 " +
                       Milliseconds(calls.Percentile(0.99)) + ", p99.9 " +
                       Milliseconds(calls.Percentile(0.999)) + ", longest " +
                       Milliseconds(calls.Longest()) + " (block " +
                       std::to_string(calls.LongestBlock()) + ")";
    // With a single call there is no later one to report, so this part is left out.
    if (calls.Count() > 1)
        text += ", longest after the first " + Milliseconds(calls.LongestAfterFirst()) +
                " (block " + std::to_string(calls.LongestAfterFirstBlock()) + ")";
    return text;
}

} // namespace

void Summarise(const std::filesystem::path& output, Pace pace, const RunTotals& totals)
{
    // Speed as the audio's length over the time it took: 2.0x real time is twice as fast. A live
    // source sets the pace itself, so it has none.
    const double audioSeconds = static_cast<double>(totals.frames) / kLibraryRate;
    // 60 s of audio processed in 30 s gives 2.0. A wall time of 0 leaves the speed out, as there
    // is nothing to divide by.
    const std::string speed =
        totals.wallSeconds > 0 && pace != Pace::Device
            ? ", " + Fixed(audioSeconds / totals.wallSeconds, 1) + "\u00d7 real time"
            : std::string();
    Report("processed " + Plural(totals.blocks, "block", "blocks") + " (" + Fixed(audioSeconds, 2) +
           " s of audio) in " + Fixed(totals.wallSeconds, 2) + " s" + speed +
           (pace == Pace::RealTime ? " (paced)" : ""));
    Report(LevelsText(totals));
    Report(CallsText(totals.calls));
    Report("wrote " + Quoted(output) + " (" + Plural(totals.frames, "frame", "frames") +
           ", 16 kHz mono 16-bit)");
    if (totals.dumps.empty()) {
        Report("the library created no dump file in " + Quoted(DumpDirectory()));
    } else {
        Report("dump files created by the library:");
        for (size_t i = 0; i < totals.dumps.size(); ++i) {
            const std::filesystem::path& dump = totals.dumps[i];
            // The sizes are matched to the dumps by index, and the list may be the shorter one; -1
            // then marks a size that is not known.
            const int64_t size = i < totals.dumpBytes.size() ? totals.dumpBytes[i] : -1;
            // The library records every block it processed; a dump with fewer lost writes (a
            // full disk, a file-size limit), which the library does not report.
            DumpName name;
            std::string ignored;
            ParseDumpName(PathToUtf8(dump.filename()), name, ignored);
            // The size of one block in this dump, from the frame size its name gives. The division
            // below counts whole blocks only: at 320 bytes a block, a file of 1000 bytes holds 3.
            const auto blockBytes = static_cast<int64_t>(kBlockFrames * name.BytesPerFrame());
            const int64_t held = blockBytes > 0 ? size / blockBytes : 0;
            const std::string shortfall = held < totals.blocks
                                              ? "; it holds " + std::to_string(held) + " of the " +
                                                    Plural(totals.blocks, "block", "blocks") +
                                                    " processed, as writes to it failed"
                                              : std::string();
            // An unknown size also yields a shortfall text above, since -1 counts as no whole
            // blocks, but this choice drops it and says only that the size could not be read.
            Report("  " + PathToUtf8(dump) + " (" +
                   (size < 0 ? std::string("its size could not be read")
                             : Plural(size, "byte", "bytes") + shortfall) +
                   ")");
        }
    }
}

} // namespace zirir::host
