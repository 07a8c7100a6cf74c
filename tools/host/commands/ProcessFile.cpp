// Runs a recording through the library: reads, spreads to four microphones, processes block by
// block, and writes the library's output in place of the old file only once all of it is there.
// The phases after reading serve any source of blocks.
#include "commands/ProcessFile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "Messages.h"
#include "audiofile/AudioIo.h"
#include "pipeline/DumpFolder.h"
#include "pipeline/EffectRegistration.h"
#include "pipeline/LoadedLibrary.h"
#include "system/HostSystem.h"

namespace zirir::host {

namespace {

constexpr auto kBlockPeriod = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void AddLevels(const int16_t* samples, size_t count, RunTotals& totals)
{
    for (size_t i = 0; i < count; ++i) {
        totals.peak = std::max(totals.peak, std::abs(static_cast<int>(samples[i])));
        totals.sumOfSquares += static_cast<double>(samples[i]) * samples[i];
    }
}

std::string Decibels(double magnitude)
{
    if (magnitude <= 0)
        return "-inf dBFS (silence)";
    const double decibels = 20.0 * std::log10(magnitude / 32768.0);
    // Just under full scale reads as 0.0, not -0.0.
    return Fixed(decibels > -0.05 ? 0.0 : decibels, 1) + " dBFS";
}

std::string LevelsText(const RunTotals& totals)
{
    const double rms = totals.frames > 0
                           ? std::sqrt(totals.sumOfSquares / static_cast<double>(totals.frames))
                           : 0.0;
    return "output peak " + Decibels(totals.peak) + ", RMS " + Decibels(rms);
}

class ProgressBar {
public:
    ProgressBar(bool enabled, int64_t totalBlocks) : m_enabled(enabled), m_total(totalBlocks) {}

    void Show(int64_t done)
    {
        if (!m_enabled || m_total <= 0)
            return;
        const int64_t percent = std::min<int64_t>(100, done * 100 / m_total);
        if (percent == m_shown && done != m_total)
            return;
        m_shown = percent;
        constexpr int kWidth = 40;
        const int filled = static_cast<int>(percent * kWidth / 100);
        WriteToStandardError("\r[" + std::string(static_cast<size_t>(filled), '#') +
                             std::string(static_cast<size_t>(kWidth - filled), '.') + "] " +
                             std::to_string(percent) + "% block " + std::to_string(done) + "/" +
                             std::to_string(m_total));
    }

    void Finish()
    {
        if (m_enabled && m_shown >= 0)
            WriteToStandardError("\n");
        m_shown = -1;
    }

private:
    bool m_enabled;
    int64_t m_total;
    int64_t m_shown = -1;
};

// The dump files in the library's directory, with the time each was last written.
std::map<std::filesystem::path, std::filesystem::file_time_type> ListDumps()
{
    std::map<std::filesystem::path, std::filesystem::file_time_type> dumps;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(DumpDirectory(), error)) {
        DumpName name;
        std::string ignored;
        if (entry.is_regular_file(error) &&
            ParseDumpName(PathToUtf8(entry.path().filename()), name, ignored))
            dumps[entry.path()] = entry.last_write_time(error);
    }
    return dumps;
}

bool HoldsDumpsOf(std::time_t second)
{
    const std::string prefix = DumpNamePrefix(second);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(DumpDirectory(), error))
        if (PathToUtf8(entry.path().filename()).rfind(prefix, 0) == 0)
            return true;
    return false;
}

// The library names its dumps after the UTC second it initialises in, and replaces files of
// those names: a run in a second whose names another run took waits for the next one.
void WaitForAFreeDumpSecond()
{
    bool noticed = false;
    for (;;) {
        // The clock the library reads; on Linux it may lag the precise one by a tick.
        const std::time_t second = std::time(nullptr);
        if (!HoldsDumpsOf(second))
            return;
        if (!noticed)
            Notice(Quoted(DumpDirectory()) + " holds dump files of this second (" +
                   DumpNamePrefix(second) +
                   "...); waiting for the next second, so that they are not replaced");
        noticed = true;
        std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(second + 1));
        while (std::time(nullptr) == second)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The files that initialisation created or replaced, MIC_IN first. A file that already holds
// data belongs to another process whose dumps carry the same second in their names.
std::vector<std::filesystem::path>
DumpsCreatedSince(const std::map<std::filesystem::path, std::filesystem::file_time_type>& before)
{
    std::vector<std::filesystem::path> created;
    for (const auto& [path, time] : ListDumps()) {
        const auto old = before.find(path);
        std::error_code error;
        if ((old == before.end() || old->second != time) &&
            std::filesystem::file_size(path, error) == 0 && !error)
            created.push_back(path);
    }
    std::stable_partition(created.begin(), created.end(),
                          [](const std::filesystem::path& p) { return p.extension() == ".in"; });
    return created;
}

std::filesystem::path Beside(const std::filesystem::path& given, const std::string& baseName)
{
    return given.empty() ? ModuleDirectory() / ModuleFileName(baseName) : given;
}

// Calls the library's release however the run ends once initialisation was attempted.
class ContextGuard {
public:
    explicit ContextGuard(const PreProcModule& library) : m_library(library) {}
    ~ContextGuard() { Release(); }
    void Release()
    {
        if (!m_released)
            m_library.Release(nullptr);
        m_released = true;
    }

private:
    const PreProcModule& m_library;
    bool m_released = false;
};

// More than the headers and metadata of a file without audio take.
constexpr uintmax_t kLargestEmptyFile = 64 * 1024;

// " announces 16000 frames but holds 2490 (13510 missing; is it cut short?)"
std::string CutShortText(int64_t announced, int64_t present)
{
    return " announces " + Plural(announced, "frame", "frames") + " but holds " +
           std::to_string(present) + " (" + std::to_string(announced - present) +
           " missing; is it cut short?)";
}

// A header may promise frames that are not there, or a rate may leave none at 16 kHz.
int CheckForAudio(const ProcessOptions& options, FileBlockSource& source)
{
    if (!source.Empty())
        return 0;
    const std::string input = Quoted(options.input);
    const InputFormat& format = source.Reader().FileFormat();
    const int64_t fileFrames = source.Reader().FileFramesRead();
    if (fileFrames > 0)
        return Failure(input + " holds " + Plural(fileFrames, "frame", "frames") +
                       ", too few to give one at 16000 Hz");
    if (format.frames > 0 || !source.Reader().ReadError().empty())
        return Failure(input + " announces " + Plural(format.frames, "frame", "frames") +
                       ", but none of them can be decoded" +
                       (source.Reader().ReadError().empty() ? std::string()
                                                            : ": " + source.Reader().ReadError()));
    // A header that announces nothing in front of data: a recording whose writer never came back
    // to fill in the sizes.
    std::error_code fsError;
    const uintmax_t bytes = std::filesystem::file_size(options.input, fsError);
    if (!fsError && bytes > kLargestEmptyFile)
        return Failure(input + " holds no audio by its header, though the file has " +
                       std::to_string(bytes) + " bytes; was its recording never finished?");
    return Failure(input + " holds no audio");
}

// The input, checked and brought to 16 kHz, before anything is created or loaded.
int OpenInput(const ProcessOptions& options, std::unique_ptr<FileBlockSource>& source)
{
    const std::string input = Quoted(options.input);
    std::error_code fsError;
    if (!std::filesystem::exists(options.input, fsError))
        return Failure("cannot read " + input + ": no such file");
    if (std::filesystem::is_directory(options.input, fsError))
        return Failure("cannot read " + input + ": it is a directory");
    std::string error;
    std::unique_ptr<AudioReader> reader = OpenAudioReader(options.input, error);
    if (reader == nullptr)
        return Failure("cannot read " + input + ": " + error);
    const InputFormat original = reader->Format();
    if (original.channels != 1 && original.channels != 2 &&
        original.channels != static_cast<int>(kMicrophones))
        return Failure(input + " has " + std::to_string(original.channels) +
                       " channels; the library takes 4 microphones, and 1 or 2 channels can be "
                       "spread to them");
    // A rate no audio hardware records at is a broken header, and resampling from it would turn
    // a small file into gigabytes.
    if (original.sampleRate < kLowestRate || original.sampleRate > kHighestRate)
        return Failure(input + " announces a rate of " + std::to_string(original.sampleRate) +
                       " Hz; audio is recorded at " + std::to_string(kLowestRate) + " to " +
                       std::to_string(kHighestRate) + " Hz");
    if (original.frames != kUnknownLength && original.framesPresent != kUnknownLength &&
        original.framesPresent < original.frames) {
        const std::string counts = CutShortText(original.frames, original.framesPresent);
        if (!options.allowShortInput)
            return Failure(input + counts + "; --allow-short-input processes what is there");
        Notice(input + counts + "; processing what is there");
    }
    if (original.sampleRate != 16000) {
        reader = ResampleTo16k(std::move(reader), error);
        if (reader == nullptr)
            return Failure("cannot use " + input + ": " + error);
    }
    source = std::make_unique<FileBlockSource>(std::move(reader));
    if (const int failed = CheckForAudio(options, *source))
        return failed;
    if (original.sampleRate != 16000)
        Notice(input + " is at " + std::to_string(original.sampleRate) +
               " Hz; resampling it to 16000 Hz");
    if (original.channels == 1)
        Notice(input + " has 1 channel; all four microphones get it");
    else if (original.channels == 2)
        Notice(input + " has 2 channels; microphones 0 and 2 get the first, 1 and 3 the second");
    return 0;
}

} // namespace

int StageOutput(const std::filesystem::path& output, OutputFormat format, StagedOutput& staged)
{
    const std::string name = Quoted(output);
    // From here on Ctrl-C ends the run between blocks, and the staged file goes with it.
    CatchInterrupt();
    std::string error;
    if (!ContainerForName(output, format.container, error))
        return Failure("cannot write " + name + ": " + error);
    std::error_code fsError;
    if (std::filesystem::is_directory(output, fsError))
        return Failure("cannot write " + name + ": it is a directory");
    staged.file = StagedFile::Create(output, error);
    if (staged.file == nullptr)
        return Failure("cannot write " + name + ": " + error);
    staged.writer = CreateAudioWriter(*staged.file, format, error);
    if (staged.writer == nullptr)
        return Failure("cannot write " + name + ": " + error);
    return 0;
}

int PutOutputInPlace(StagedOutput& staged, const std::filesystem::path& output)
{
    const std::string name = Quoted(output);
    if (!staged.writer->Close())
        return Failure("cannot write " + name +
                       ": completing the temporary file failed: " + staged.writer->Error());
    if (staged.writer->OutgrewWav())
        Notice(name + " outgrew the 4 GiB of a WAV file; it is written as RF64");
    staged.writer.reset();
    std::string error;
    if (!staged.file->Commit(error))
        return Failure("cannot write " + name + ": " + error);
    staged.file.reset();
    return 0;
}

int LoadLibraryAndEffect(const ProcessOptions& options, LoadedLibrary& loaded)
{
    // The listener goes first, so that the library's load text shows too.
    if (options.debugOutput)
        ShowDebuggerTexts();
    std::string error;
    loaded.apartment = ComApartment::Enter(error);
    if (loaded.apartment == nullptr)
        return Failure(error);
    if (!options.registeredEffect) {
        const std::filesystem::path effectPath = Beside(options.effect, "ZirirReferenceEffect");
        loaded.effect = EffectRegistration::Register(effectPath, error);
        if (loaded.effect == nullptr)
            return Failure("cannot use the effect " + Quoted(effectPath) + ": " + error);
    }
    const std::filesystem::path libraryPath = Beside(options.library, "ZirirSstPreProc");
    loaded.library = PreProcModule::Load(libraryPath, error);
    if (loaded.library == nullptr)
        return Failure("cannot use the library " + Quoted(libraryPath) + ": " + error);
    return 0;
}

int ProcessBlocks(const ProcessOptions& options, const PreProcModule& library, BlockSource& source,
                  AudioWriter& writer, RunTotals& totals, BlockObserver* observer)
{
    library.ApiVersion();
    library.GetVersion();
    int32_t instanceSize = 0;
    library.GetSize(nullptr, &instanceSize);
    std::vector<unsigned char> instanceMemory(static_cast<size_t>(std::max(instanceSize, 0)));
    void* instance = instanceMemory.empty() ? nullptr : instanceMemory.data();

    WaitForAFreeDumpSecond();
    const auto dumpsBefore = ListDumps();
    const Clock::time_point started = Clock::now();
    ContextGuard context(library);
    const int32_t initialized = library.Initialize(&instance);
    // The library's own texts on standard output come before whatever this program says next,
    // and the last of them has no line end.
    std::fflush(stdout);
    if (StandardOutputMeetsStandardError())
        WriteToStandardError("\n");
    if (initialized != 0)
        return Failure(
            "ZirirSstPreProcInitialize failed (returned " + std::to_string(initialized) + ")" +
            (options.registeredEffect
                 ? std::string("; is the effect class ") + kEffectClassText + " registered?"
                 : std::string()));
    totals.dumps = DumpsCreatedSince(dumpsBefore);

    ProgressBar progress(StandardErrorIsTerminal(), source.ExpectedBlocks());
    std::vector<int32_t> block(kBlockFrames * kMicrophones);
    std::vector<int16_t> processed(kBlockFrames);
    PreProcIoRecord record{};
    record.input_data_ = block.data();
    record.loopback_data_ = nullptr; // a recording has no render reference
    record.multiplexed_data_ = block.data();
    for (size_t frames = source.Next(block); frames > 0; frames = source.Next(block)) {
        if (!options.live && Interrupted()) {
            progress.Finish();
            return Failure(InterruptName() + " ended the run at block " +
                               std::to_string(totals.blocks + 1) + "; nothing written to " +
                               Quoted(options.output),
                           InterruptExitCode());
        }
        if (options.realtime)
            std::this_thread::sleep_until(started + totals.blocks * kBlockPeriod);
        const Clock::time_point callStarted = Clock::now();
        const int32_t status = library.Process(instance, &record, processed.data());
        const Clock::duration call = Clock::now() - callStarted;
        ++totals.blocks;
        totals.calls.Add(totals.blocks, call);
        if (status != 0) {
            progress.Finish();
            return Failure("ZirirSstPreProcProcess refused block " + std::to_string(totals.blocks) +
                           " (returned " + std::to_string(status) + ")");
        }
        // The last block was padded; only what came from the source is kept.
        if (!writer.Write(processed.data(), frames)) {
            progress.Finish();
            return Failure("cannot write " + Quoted(options.output) +
                           ": writing the temporary file failed: " + writer.Error());
        }
        AddLevels(processed.data(), frames, totals);
        totals.frames += static_cast<int64_t>(frames);
        if (observer != nullptr)
            observer->Processed(totals.blocks, block.data(), processed.data(), frames, call);
        progress.Show(totals.blocks);
    }
    progress.Finish();
    context.Release();
    totals.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    return 0;
}

namespace {

std::string Milliseconds(std::chrono::nanoseconds time)
{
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
    if (calls.Count() > 1)
        text += ", longest after the first " + Milliseconds(calls.LongestAfterFirst()) +
                " (block " + std::to_string(calls.LongestAfterFirstBlock()) + ")";
    return text;
}

} // namespace

void Summarise(const ProcessOptions& options, const RunTotals& totals)
{
    // Speed as the audio's length over the time it took: 2.0x real time is twice as fast. A live
    // source sets the pace itself, so it has none.
    const double audioSeconds = static_cast<double>(totals.frames) / 16000.0;
    const std::string speed =
        totals.wallSeconds > 0 && !options.live
            ? ", " + Fixed(audioSeconds / totals.wallSeconds, 1) + "\u00d7 real time"
            : std::string();
    Report("processed " + Plural(totals.blocks, "block", "blocks") + " (" + Fixed(audioSeconds, 2) +
           " s of audio) in " + Fixed(totals.wallSeconds, 2) + " s" + speed +
           (options.realtime ? " (paced)" : ""));
    Report(LevelsText(totals));
    Report(CallsText(totals.calls));
    Report("wrote " + Quoted(options.output) + " (" + Plural(totals.frames, "frame", "frames") +
           ", 16 kHz mono 16-bit)");
    if (totals.dumps.empty()) {
        Report("the library created no dump file in " + Quoted(DumpDirectory()));
    } else {
        Report("dump files created by the library:");
        std::error_code fsError;
        for (const auto& dump : totals.dumps) {
            const uintmax_t size = std::filesystem::file_size(dump, fsError);
            Report("  " + PathToUtf8(dump) + " (" +
                   (fsError ? "its size cannot be read: " + fsError.message()
                            : Plural(static_cast<int64_t>(size), "byte", "bytes")) +
                   ")");
        }
    }
}

namespace {

// A file that ends before the frames its header announced is one cut short, and so is one whose
// decoding failed halfway; both show for some formats only once they are read.
int CheckForTheWholeInput(const ProcessOptions& options, const AudioReader& reader)
{
    const InputFormat& format = reader.FileFormat();
    const int64_t read = reader.FileFramesRead();
    const bool knownShort = format.framesPresent != kUnknownLength &&
                            format.frames != kUnknownLength && format.framesPresent < format.frames;
    const bool endedShort = !knownShort && format.frames != kUnknownLength && read < format.frames;
    if (!endedShort && reader.ReadError().empty())
        return 0;
    const std::string error = reader.ReadError();
    std::string what;
    if (error.empty())
        what = CutShortText(format.frames, read);
    else if (endedShort)
        what = " announces " + Plural(format.frames, "frame", "frames") +
               ", but reading stopped after " + std::to_string(read) + ": " + error;
    else
        what = " could not be read to its end; reading stopped after " +
               Plural(read, "frame", "frames") + ": " + error;
    const std::string input = Quoted(options.input);
    if (!options.allowShortInput)
        return Failure(input + what + "; nothing written to " + Quoted(options.output) +
                       "; --allow-short-input keeps what is there");
    Notice(input + what + "; the output holds what is there");
    return 0;
}

} // namespace

int RunProcess(const ProcessOptions& options)
{
    std::unique_ptr<FileBlockSource> source;
    if (const int failed = OpenInput(options, source))
        return failed;
    // Replacing the recording with its own output would lose it, whatever name leads to it.
    if (SameFile(options.input, options.output))
        return Failure("cannot write " + Quoted(options.output) + ": it is the input " +
                       Quoted(options.input) + " itself");
    // Refused in advance where this build's files hold less than the input gives.
    OutputFormat format;
    format.expectedFrames = source->ExpectedFrames();
    if (source->ExpectedFrames() > MostOutputFrames(format))
        return Failure("cannot write " + Quoted(options.output) + ": " + Quoted(options.input) +
                       " gives " + std::to_string(source->ExpectedFrames()) +
                       " frames, more than the " + std::to_string(MostOutputFrames(format)) +
                       " of the largest WAV file this build writes");
    StagedOutput output;
    if (const int failed = StageOutput(options.output, format, output))
        return failed;

    RunTotals totals;
    {
        LoadedLibrary loaded;
        if (const int failed = LoadLibraryAndEffect(options, loaded))
            return failed;
        if (const int failed =
                ProcessBlocks(options, *loaded.library, *source, *output.writer, totals))
            return failed;
        // The library goes before the effect's module, which may unload once nothing of it is
        // held.
    }
    if (const int failed = CheckForTheWholeInput(options, source->Reader()))
        return failed;
    source.reset();
    if (const int failed = PutOutputInPlace(output, options.output))
        return failed;
    Summarise(options, totals);
    return 0;
}

} // namespace zirir::host
