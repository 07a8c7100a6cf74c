// Live capture through the library: the device is read and the library called on one thread, the
// output written on another, and the terminal's status line drawn on a third, so that capture
// never waits for a disk or a terminal.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <utility>
#include <vector>

#include "Messages.h"
#include "capture/CaptureDevice.h"
#include "capture/FaultSeam.h"
#include "capture/RingWriter.h"
#include "capture/StatusLine.h"
#include "commands/Command.h"
#include "pipeline/BlockLoop.h"
#include "pipeline/RunSummary.h"
#include "pipeline/StagedOutput.h"

namespace zirir::host {

namespace {

// The longest --duration: about 115 days, far beyond any capture, well within the frame counts.
constexpr double kLongestCaptureSeconds = 1e7;
constexpr size_t kSlowBlocksNamed = 10;

class CaptureRun : public CommandRun {
public:
    explicit CaptureRun(CLI::App& parser);
    int Run(const LibraryOptions& library) const override;

private:
    std::string m_output;
    std::string m_device;         // empty: the default capture device
    double m_durationSeconds = 0; // 0: until stopped
    int m_realtimeWarningMs = 25; // half a block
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
    CaptureObserver(CaptureDevice& device, const RingWriter& ring, bool levels,
                    LiveFigures& figures, StatusLine& status, std::chrono::nanoseconds warning,
                    CaptureTotals& totals)
        : m_device(device), m_ring(ring), m_levels(levels), m_figures(figures), m_status(status),
          m_warning(warning), m_totals(totals)
    {
    }

    void Processed(int64_t number, const int32_t* block, const int16_t* output, size_t frames,
                   std::chrono::nanoseconds call) override
    {
        // Only the status line shows them.
        if (m_levels)
            m_figures.AddLevels(block, output, frames);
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
        // An output that can take no more (a full disk) ends the capture: what it holds is kept.
        if (m_ring.Failed())
            m_device.Stop();
    }

    // What the device said after block `number`, the last one, or before it.
    void TakeEvents(int64_t number)
    {
        for (const CaptureEvent& event : m_device.Events().Take())
            Report(event, number);
    }

private:
    void Report(const CaptureEvent& event, int64_t number)
    {
        const double rate = m_device.Format().sampleRate;
        if (event.kind == CaptureEvent::Kind::Overrun) {
            ++m_totals.overruns;
            m_totals.framesLost += event.framesLost;
            m_figures.overruns.fetch_add(1, std::memory_order_relaxed);
            m_status.Queue(
                WarningLine("overrun at block " + std::to_string(number) + ": the device dropped " +
                            Plural(event.framesLost, "frame", "frames") + " (" +
                            Fixed(static_cast<double>(event.framesLost) * 1000.0 / rate, 1) +
                            " ms), which are missing from the output; capture went on"));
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
    const RingWriter& m_ring;
    const bool m_levels;
    LiveFigures& m_figures;
    StatusLine& m_status;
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

int CaptureRun::Run(const LibraryOptions& library) const
{
    const std::filesystem::path outputFile = PathFromUtf8(m_output);
    const std::string output = Quoted(outputFile);
    FaultSeam seam;
    std::string seamError;
    if (!FaultSeam::FromEnvironment(seam, seamError))
        return Failure(seamError, kExitUsage);

    // The device first: nothing is created or loaded for a capture that cannot start.
    std::string negotiated;
    std::string error;
    std::unique_ptr<CaptureDevice> opened = OpenCaptureDevice(m_device, negotiated, error);
    if (opened == nullptr)
        return Failure(error);
    Notice(negotiated);
    const std::string name = QuotedText(opened->Name());
    opened = WithFaults(std::move(opened), seam);
    CaptureDevice* device = opened.get();
    const InputFormat format = device->Format();
    if (m_durationSeconds > 0)
        device->LimitFrames(DurationFrames(m_durationSeconds, format.sampleRate));
    if (const std::string spread = SpreadNotice(format.channels); !spread.empty())
        Notice("the device gives " + spread);
    std::unique_ptr<AudioReader> reader = std::move(opened);
    if (format.sampleRate != kLibraryRate) {
        reader = ResampleTo16k(std::move(reader), error);
        if (reader == nullptr)
            return Failure("cannot use the capture device " + name + ": " + error);
        Notice("resampling the device's " + std::to_string(format.sampleRate) + " Hz to " +
               std::to_string(kLibraryRate) + " Hz");
    }

    InterruptStopsCapture();
    StagedOutput staged;
    if (const int failed = StageOutput(outputFile, OutputFormat(), staged))
        return failed;
    // The device's frames, brought to 16 kHz where needed, spread to four microphones as a
    // file's; a device's length is unknown, so no block count is expected.
    FileBlockSource source(std::move(reader));

    RunTotals totals;
    CaptureTotals capture;
    LiveFigures figures;
    const bool statusLine = StandardErrorIsTerminal();
    RingWriter ring(*staged.writer, seam);
    StatusLine status(figures, statusLine, [&ring] { return ring.TakeLossWarning(); });
    {
        LoadedLibrary loaded;
        if (const int failed = LoadLibraryAndEffect(library, loaded))
            return failed;
        CaptureObserver observer(*device, ring, statusLine, figures, status,
                                 std::chrono::milliseconds(m_realtimeWarningMs), capture);
        Notice(m_durationSeconds > 0
                   ? "capturing " + Fixed(m_durationSeconds, 2) +
                         " s; Ctrl-C stops earlier and keeps what was captured"
                   : std::string("capturing until Ctrl-C, which keeps what was captured"));
        if (const int failed =
                ProcessBlocks(loaded, source, ring, outputFile, Pace::Device, totals, &observer)) {
            status.Stop();
            return failed;
        }
        // Whatever stopped it, the capture is over: from here on only a second interrupt stops
        // the host at once.
        InterruptHeard();
        observer.TakeEvents(totals.blocks);
    }
    // The writer empties the ring while the status line still says what it found.
    const RingWriter::Outcome written = ring.Finish();
    status.Stop();
    if (written == RingWriter::Outcome::Abandoned)
        return InterruptFailure("stopped at once by a second interrupt; nothing written to " +
                                    output,
                                InterruptExitCode());
    // A write that failed (a full disk) keeps what reached the file, as a lost device does.
    const bool outputFull = written == RingWriter::Outcome::WriteFailed;
    const std::string writeError = outputFull ? ring.Error() : std::string();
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
    if (const int failed = PutOutputInPlace(
            staged, outputFile, outputFull ? Completion::WhatLanded : Completion::Whole))
        return failed;
    if (outputFull)
        totals.frames = staged.heldFrames;
    Summarise(outputFile, Pace::Device, totals);
    Report("overruns: " + std::to_string(capture.overruns) +
           (capture.overruns > 0
                ? " (" + Plural(capture.framesLost, "device frame", "device frames") + " lost, " +
                      Fixed(static_cast<double>(capture.framesLost) / format.sampleRate, 3) + " s)"
                : std::string()));
    std::string slow = "blocks over " + std::to_string(m_realtimeWarningMs) +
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
        Report("lost output: " + Plural(ring.LostBlocks(), "block", "blocks") + " (" +
               Plural(ring.LostFrames(), "frame", "frames") +
               ") while the output file fell behind");
    // A resampler that failed ends the source as a device that stopped would; it is no success.
    if (const std::string error = source.Reader().ReadError(); !error.empty())
        return Failure("bringing the capture to " + std::to_string(kLibraryRate) +
                       " Hz failed after block " + std::to_string(totals.blocks) + " (" + error +
                       "); the " + Plural(totals.blocks, "block", "blocks") +
                       " captured before it are in " + output);
    if (outputFull)
        return Failure(output + " could take no more at block " +
                       std::to_string(ring.FailedAtBlock()) + " (" + writeError +
                       "), and the capture stopped there; the " +
                       Plural(totals.frames, "frame", "frames") + " (" +
                       Fixed(static_cast<double>(totals.frames) / kLibraryRate, 2) +
                       " s) written before it are in it");
    if (capture.deviceLost)
        return Failure("the capture device " + name + " was lost " +
                       Fixed(capture.lostAtSeconds, 2) + " s into the capture, after block " +
                       std::to_string(capture.lostAtBlock) + " (" + capture.lostReason + "); the " +
                       Plural(totals.blocks, "block", "blocks") + " captured before it are in " +
                       output);
    return 0;
}

namespace {

const char* const kFooter =
    "Negotiates 4 channels of 32-bit integers at 16 kHz, else the device's nearest format: 1 or 2\n"
    "channels are spread to the four microphones, other rates resampled to 16 kHz. Ctrl-C stops "
    "the\ncapture and keeps what was captured (exit code 0); a second Ctrl-C while finishing stops "
    "at\nonce and writes nothing. On a terminal a status line shows the levels, the overruns and "
    "the\nlongest block call. The program's --library, --effect, --registered-effect and "
    "--debug-output\napply too.\nExit codes: 0 done, 1 the capture failed or the device was lost "
    "(what came before it is kept),\n2 bad usage, 128 + the signal (130 after Ctrl-C, 143 after "
    "SIGTERM) when a second interrupt\nstops it at once.";

// One rule for every number the command takes: digits, at most one point, an exponent, and
// nothing around them (" 5", "5 " and "" are none).
bool PlainNumber(const std::string& text, bool whole, double& value)
{
    static const std::regex decimal(
        R"([0-9]+(\.[0-9]*)?([eE][+-]?[0-9]+)?|\.[0-9]+([eE][+-]?[0-9]+)?)");
    static const std::regex integer(R"([0-9]+)");
    if (!std::regex_match(text, whole ? integer : decimal))
        return false;
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

std::string CheckDuration(std::string& text)
{
    double seconds = 0;
    if (PlainNumber(text, false, seconds) && seconds > 0 && seconds <= kLongestCaptureSeconds)
        return std::string();
    return QuotedText(text) +
           " is no duration: it must be a number of seconds, more than 0 and at most 10000000 "
           "(about 115 days)";
}

constexpr double kLongestWarningMs = 60000;

std::string CheckWarningMs(std::string& text)
{
    double milliseconds = 0;
    if (PlainNumber(text, true, milliseconds) && milliseconds >= 1 &&
        milliseconds <= kLongestWarningMs)
        return std::string();
    return QuotedText(text) + " is no time for a block call: it must be a whole number of "
                              "milliseconds from 1 to 60000";
}

} // namespace

CaptureRun::CaptureRun(CLI::App& parser)
{
    // --library, --effect, --registered-effect and --debug-output are the program's own.
    parser.fallthrough();
    parser.footer(kFooter);
    parser.add_option("OUTPUT", m_output, "Where the output goes (.wav, or .flac on Linux)")
        ->required();
    parser.add_option("--device", m_device,
                      "The capture device, as `zirir-host devices` names it (default: the "
                      "system's default capture device)");
    parser
        .add_option("--duration", m_durationSeconds,
                    "Stop after this many seconds of audio (at most 10000000)")
        ->check(CLI::Validator(CheckDuration, ""));
    parser
        .add_option("--realtime-warning-ms", m_realtimeWarningMs,
                    "Count and name the blocks whose library call takes longer (default 25, "
                    "half a block)")
        ->check(CLI::Validator(CheckWarningMs, ""));
}

std::unique_ptr<CommandRun> DeclareCapture(CLI::App& parser)
{
    return std::make_unique<CaptureRun>(parser);
}

} // namespace zirir::host
