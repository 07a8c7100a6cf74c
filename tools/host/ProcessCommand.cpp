// Runs a recording through the library: reads, spreads to four microphones, processes block by
// block, and writes the library's output in place of the old file only once all of it is there.
#include "ProcessCommand.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "AudioIo.h"
#include "DumpName.h"
#include "EffectClass.h"
#include "Messages.h"
#include "PreProcModule.h"
#include "System.h"

namespace zirir::host {

namespace {

constexpr size_t kBlockFrames = kPreProcFramesPerBlock;
constexpr size_t kMicrophones = kPreProcInputChannels;
constexpr auto kBlockPeriod = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Fills whole blocks of four microphones from a source of one, two or four channels; one channel
// goes to every microphone, two alternate (left, right, left, right).
class BlockSource {
public:
    explicit BlockSource(AudioReader& source)
        : m_source(source), m_channels(static_cast<size_t>(source.Format().channels)),
          m_scratch(kBlockFrames * m_channels)
    {
    }

    // Returns the frames that came from the input; the rest of the block is silence.
    size_t Next(std::vector<int32_t>& block)
    {
        size_t frames = 0;
        while (frames < kBlockFrames) {
            const size_t n =
                m_source.Read(m_scratch.data() + frames * m_channels, kBlockFrames - frames);
            if (n == 0)
                break;
            frames += n;
        }
        std::fill(block.begin(), block.end(), 0);
        for (size_t f = 0; f < frames; ++f)
            for (size_t m = 0; m < kMicrophones; ++m)
                block[f * kMicrophones + m] = m_scratch[f * m_channels + m % m_channels];
        return frames;
    }

private:
    AudioReader& m_source;
    size_t m_channels;
    std::vector<int32_t> m_scratch;
};

class Levels {
public:
    void Add(const int16_t* samples, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            const int magnitude = std::abs(static_cast<int>(samples[i]));
            m_peak = std::max(m_peak, magnitude);
            m_sumOfSquares += static_cast<double>(samples[i]) * samples[i];
        }
        m_count += count;
    }
    std::string Text() const
    {
        const double rms = m_count > 0 ? std::sqrt(m_sumOfSquares / m_count) : 0.0;
        return "output peak " + Decibels(m_peak) + ", RMS " + Decibels(rms);
    }

private:
    static std::string Decibels(double magnitude)
    {
        if (magnitude <= 0)
            return "-inf dBFS (silence)";
        const double decibels = 20.0 * std::log10(magnitude / 32768.0);
        // Just under full scale reads as 0.0, not -0.0.
        return Fixed(decibels > -0.05 ? 0.0 : decibels, 1) + " dBFS";
    }

    int m_peak = 0;
    double m_sumOfSquares = 0;
    size_t m_count = 0;
};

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
    return given.empty() ? ExecutableDirectory() / ModuleFileName(baseName) : given;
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

} // namespace

int RunProcess(const ProcessOptions& options)
{
    const std::string input = Quoted(options.input);
    const std::string output = Quoted(options.output);

    // The input first: nothing is created or loaded for a run that cannot start.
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
    if (original.frames <= 0)
        return Failure(input + " holds no audio");
    if (original.sampleRate != 16000) {
        reader = ResampleTo16k(std::move(reader), error);
        if (reader == nullptr)
            return Failure("cannot use " + input + ": " + error);
        Notice(input + " is at " + std::to_string(original.sampleRate) +
               " Hz; resampling it to 16000 Hz");
    }
    if (original.channels == 1)
        Notice(input + " has 1 channel; all four microphones get it");
    else if (original.channels == 2)
        Notice(input + " has 2 channels; microphones 0 and 2 get the first, 1 and 3 the second");

    // The output goes to a temporary file beside it and takes its place only when complete.
    // From here on Ctrl-C ends the run between blocks, and the temporary file goes with it.
    CatchInterrupt();
    OutputFormat outputFormat;
    if (!ContainerForName(options.output, outputFormat.container, error))
        return Failure("cannot write " + output + ": " + error);
    if (std::filesystem::is_directory(options.output, fsError))
        return Failure("cannot write " + output + ": it is a directory");
    TemporaryFile temporary(CreateTemporaryBeside(options.output, error));
    if (temporary.Path().empty())
        return Failure("cannot write " + output + ": " + error);
    std::unique_ptr<AudioWriter> writer = CreateAudioWriter(temporary.Path(), outputFormat, error);
    if (writer == nullptr)
        return Failure("cannot write " + output + ": " + error);

    BlockSource blocks(*reader);
    std::vector<int32_t> block(kBlockFrames * kMicrophones);
    size_t frames = blocks.Next(block);
    if (frames == 0)
        return Failure(input + " holds no audio");
    const int64_t expectedBlocks =
        (reader->Format().frames + static_cast<int64_t>(kBlockFrames) - 1) /
        static_cast<int64_t>(kBlockFrames);

    // COM, the effect and the library, taken down in the opposite order. The listener goes first,
    // so that the library's load text shows too.
    if (options.debugOutput)
        ShowDebuggerTexts();
    std::unique_ptr<ComApartment> apartment = ComApartment::Enter(error);
    if (apartment == nullptr)
        return Failure(error);
    std::unique_ptr<EffectRegistration> effect;
    if (!options.registeredEffect) {
        const std::filesystem::path effectPath = Beside(options.effect, "ZirirReferenceEffect");
        effect = EffectRegistration::Register(effectPath, error);
        if (effect == nullptr)
            return Failure("cannot use the effect " + Quoted(effectPath) + ": " + error);
    }
    const std::filesystem::path libraryPath = Beside(options.library, "ZirirSstPreProc");
    std::unique_ptr<PreProcModule> library = PreProcModule::Load(libraryPath, error);
    if (library == nullptr)
        return Failure("cannot use the library " + Quoted(libraryPath) + ": " + error);

    library->ApiVersion();
    library->GetVersion();
    int32_t instanceSize = 0;
    library->GetSize(nullptr, &instanceSize);
    std::vector<unsigned char> instanceMemory(static_cast<size_t>(std::max(instanceSize, 0)));
    void* instance = instanceMemory.empty() ? nullptr : instanceMemory.data();

    const auto dumpsBefore = ListDumps();
    const Clock::time_point started = Clock::now();
    ContextGuard context(*library);
    const int32_t initialized = library->Initialize(&instance);
    // The library's own texts on standard output come before whatever this program says next.
    std::fflush(stdout);
    if (StandardOutputIsTerminal())
        WriteToStandardError("\n");
    if (initialized != 0)
        return Failure(
            "ZirirSstPreProcInitialize failed (returned " + std::to_string(initialized) + ")" +
            (options.registeredEffect
                 ? std::string("; is the effect class ") + kEffectClassText + " registered?"
                 : std::string()));
    const std::vector<std::filesystem::path> dumps = DumpsCreatedSince(dumpsBefore);

    ProgressBar progress(StandardErrorIsTerminal(), expectedBlocks);
    Levels levels;
    std::vector<int16_t> processed(kBlockFrames);
    PreProcIoRecord record{};
    record.input_data_ = block.data();
    record.loopback_data_ = nullptr; // a recording has no render reference
    record.multiplexed_data_ = block.data();
    int64_t blockCount = 0;
    int64_t outputFrames = 0;
    while (frames > 0) {
        if (Interrupted()) {
            progress.Finish();
            return Failure("interrupted at block " + std::to_string(blockCount + 1) +
                           "; nothing written to " + output);
        }
        if (options.realtime)
            std::this_thread::sleep_until(started + blockCount * kBlockPeriod);
        const int32_t status = library->Process(instance, &record, processed.data());
        ++blockCount;
        if (status != 0) {
            progress.Finish();
            return Failure("ZirirSstPreProcProcess refused block " + std::to_string(blockCount) +
                           " (returned " + std::to_string(status) + ")");
        }
        // The last block was padded; only what came from the input is kept.
        if (!writer->Write(processed.data(), frames)) {
            progress.Finish();
            return Failure("cannot write " + output + ": writing the temporary file failed");
        }
        levels.Add(processed.data(), frames);
        outputFrames += static_cast<int64_t>(frames);
        progress.Show(blockCount);
        frames = blocks.Next(block);
    }
    progress.Finish();
    context.Release();
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();

    // The library goes before the effect's module, which may unload once nothing of it is held.
    library.reset();
    effect.reset();
    apartment.reset();
    reader.reset();

    if (!writer->Close())
        return Failure("cannot write " + output + ": completing the temporary file failed");
    writer.reset();
    if (!MoveIntoPlace(temporary.Path(), options.output, error))
        return Failure("cannot write " + output + ": " + error);
    temporary.Keep();

    const double audioSeconds = static_cast<double>(outputFrames) / 16000.0;
    Report("processed " + std::to_string(blockCount) + " blocks (" + Fixed(audioSeconds, 2) +
           " s of audio) in " + Fixed(wallSeconds, 2) + " s, real-time factor " +
           Fixed(wallSeconds / audioSeconds, 3) + (options.realtime ? " (paced)" : ""));
    Report(levels.Text());
    Report("wrote " + output + " (" + std::to_string(outputFrames) +
           " frames, 16 kHz mono 16-bit)");
    if (dumps.empty()) {
        Report("the library created no dump file in " + Quoted(DumpDirectory()));
    } else {
        Report("dump files created by the library:");
        for (const auto& dump : dumps)
            Report("  " + PathToUtf8(dump) + " (" +
                   std::to_string(std::filesystem::file_size(dump, fsError)) + " bytes)");
    }
    return 0;
}

} // namespace zirir::host
