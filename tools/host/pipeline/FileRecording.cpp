// The checks of a recording file before and after the loop, and its output staged and put in
// place.
#include "pipeline/FileRecording.h"

#include <iterator>

#include "Messages.h"
#include "pipeline/BlockSource.h"
#include "pipeline/RunSummary.h"

namespace zirir::host {

namespace {

// What makes a run large enough to say how much it will write.
constexpr uint64_t kLargeRunBytes = 1000000000;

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
int CheckForAudio(const RecordingFiles& files, FileBlockSource& source)
{
    if (!source.Empty())
        return 0;
    const std::string input = Quoted(files.input);
    const InputFormat& format = source.Reader().FileFormat();
    const int64_t fileFrames = source.Reader().FileFramesRead();
    if (fileFrames > 0)
        return Failure(input + " holds " + Plural(fileFrames, "frame", "frames") +
                       ", too few to give one at " + std::to_string(kLibraryRate) + " Hz");
    if (format.frames > 0 || !source.Reader().ReadError().empty())
        return Failure(input + " announces " + Plural(format.frames, "frame", "frames") +
                       ", but none of them can be decoded" +
                       (source.Reader().ReadError().empty() ? std::string()
                                                            : ": " + source.Reader().ReadError()));
    // A header that announces nothing in front of data: a recording whose writer never came back
    // to fill in the sizes.
    std::error_code fsError;
    const uintmax_t bytes = std::filesystem::file_size(files.input, fsError);
    if (!fsError && bytes > kLargestEmptyFile)
        return Failure(input + " holds no audio by its header, though the file has " +
                       std::to_string(bytes) + " bytes; was its recording never finished?");
    return Failure(input + " holds no audio");
}

// The input, checked and brought to 16 kHz, before anything is created or loaded.
int OpenInput(const RecordingFiles& files, std::unique_ptr<FileBlockSource>& source,
              std::string& shortfall)
{
    const std::string input = Quoted(files.input);
    // The reader's open says why a file cannot be read: missing, a directory, a name too long.
    std::string error;
    std::unique_ptr<AudioReader> reader = OpenAudioReader(files.input, error);
    if (reader == nullptr)
        return Failure("cannot read " + input + ": " + error);
    const InputFormat original = reader->Format();
    if (const std::string refusal = RefusalOfFormat(original); !refusal.empty())
        return Failure(input + " " + refusal);
    // A size the header states beyond the file's end, in a container whose frames that does not
    // tell: the file is cut short before anything is read.
    shortfall = reader->ReadError();
    if (!shortfall.empty()) {
        if (!files.allowShortInput)
            return Failure(input + " " + shortfall +
                           "; --allow-short-input processes what is there");
        Notice(input + " " + shortfall + "; processing what is there");
    }
    if (!original.tellsWhetherWhole)
        Notice(input + " is " + original.description +
               ", whose header does not tell how long it is: a copy cut short would read as a "
               "shorter recording");
    if (original.frames != kUnknownLength && original.framesPresent != kUnknownLength &&
        original.framesPresent < original.frames) {
        const std::string counts = CutShortText(original.frames, original.framesPresent);
        if (!files.allowShortInput)
            return Failure(input + counts + "; --allow-short-input processes what is there");
        Notice(input + counts + "; processing what is there");
    }
    if (original.sampleRate != kLibraryRate) {
        reader = ResampleTo16k(std::move(reader), error);
        if (reader == nullptr)
            return Failure("cannot use " + input + ": " + error);
    }
    source = std::make_unique<FileBlockSource>(std::move(reader));
    if (const int failed = CheckForAudio(files, *source))
        return failed;
    if (original.sampleRate != kLibraryRate)
        Notice(input + " is at " + std::to_string(original.sampleRate) + " Hz; resampling it to " +
               std::to_string(kLibraryRate) + " Hz");
    if (const std::string spread = SpreadNotice(original.channels); !spread.empty())
        Notice(input + " has " + spread);
    return 0;
}

// A file that ends before the frames its header announced is one cut short, and so is one whose
// decoding failed halfway; both show for some formats only once they are read.
int CheckForTheWholeInput(const RecordingFiles& files, const AudioReader& reader,
                          const std::string& saidAtOpen)
{
    const InputFormat& format = reader.FileFormat();
    const int64_t read = reader.FileFramesRead();
    const bool knownShort = format.framesPresent != kUnknownLength &&
                            format.frames != kUnknownLength && format.framesPresent < format.frames;
    const bool endedShort = !knownShort && format.frames != kUnknownLength && read < format.frames;
    if (!endedShort && (reader.ReadError().empty() || reader.ReadError() == saidAtOpen))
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
    const std::string input = Quoted(files.input);
    if (!files.allowShortInput)
        return Failure(input + what + "; nothing written to " + Quoted(files.output) +
                       "; --allow-short-input keeps what is there");
    Notice(input + what + "; the output holds what is there");
    return 0;
}

// "1.15 GB", "315 kB": bytes as a person reads them.
std::string Size(uint64_t bytes)
{
    const char* const units[] = {"bytes", "kB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1000 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    return unit == 0 ? std::to_string(bytes) + " bytes"
                     : Fixed(value, value < 10 ? 2 : 1) + " " + units[unit];
}

// A small file can make a long run (an hour of silence compresses to a few hundred kilobytes),
// and every second of it writes 288 kB of dumps besides the output: a run that will write a lot
// says so before it starts, and one whose output cannot fit where it goes is refused then. The
// dumps are diagnostics and refuse nothing.
int CheckWhatTheRunWrites(const RecordingFiles& files, int64_t frames)
{
    if (frames == kUnknownLength)
        return 0;
    Container container = Container::Wav;
    std::string ignored;
    ContainerForName(files.output, container, ignored);
    const auto blocks = static_cast<uint64_t>((frames + kBlockFrames - 1) / kBlockFrames);
    const uint64_t dumps = blocks * kBlockFrames * (kMicrophones * sizeof(float) + sizeof(int16_t));
    // A FLAC output's size is not known before it is written; a WAV file's is.
    const uint64_t output =
        container == Container::Wav ? static_cast<uint64_t>(frames) * sizeof(int16_t) + 44 : 0;
    if (output + dumps >= kLargeRunBytes)
        Notice("this run will write about " + Size(output + dumps) + ": " +
               (container == Container::Wav ? Size(output) + " of output in " + Quoted(files.output)
                                            : std::string("the output (FLAC, its size unknown)")) +
               " and " + Size(dumps) + " of dump files in " + Quoted(DumpDirectory()));
    uint64_t room = 0;
    std::string where;
    if (output > 0 && RoomForAFile(files.output, room, where) && output > room)
        return Failure("cannot write " + Quoted(files.output) + ": it takes " + Size(output) +
                       " (" + Plural(frames, "frame", "frames") + " of " + Quoted(files.input) +
                       "), more than the " + Size(room) + " " + where);
    return 0;
}

// The output's folders, made where missing.
int MakeFolders(const std::filesystem::path& output)
{
    const std::filesystem::path folder = output.parent_path();
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error))
        return 0;
    for (std::filesystem::path above = folder; !above.empty(); above = above.parent_path()) {
        // One look at each name: another process may make the folder between two looks.
        const std::filesystem::file_status status = std::filesystem::status(above, error);
        if (std::filesystem::is_directory(status))
            break;
        if (std::filesystem::exists(status))
            return Failure("cannot write " + Quoted(output) + ": " + Quoted(above) +
                           " is a file, not a folder");
        if (above == above.parent_path())
            break;
    }
    std::filesystem::create_directories(folder, error);
    if (error)
        return Failure("cannot write " + Quoted(output) + ": cannot make the folder " +
                       Quoted(folder) + ": " + error.message());
    return 0;
}

} // namespace

std::string RefusalOfFormat(const InputFormat& format)
{
    if (!Spreads(format.channels))
        return "has " + std::to_string(format.channels) +
               " channels; the library takes 4 microphones, and 1 or 2 channels can be spread to "
               "them";
    // A rate no audio hardware records at is a broken header, and resampling from it would turn
    // a small file into gigabytes.
    if (format.sampleRate < kLowestRate || format.sampleRate > kHighestRate)
        return "announces a rate of " + std::to_string(format.sampleRate) +
               " Hz; audio is recorded at " + std::to_string(kLowestRate) + " to " +
               std::to_string(kHighestRate) + " Hz";
    return {};
}

int OpenRecording(const RecordingFiles& files, OpenedRecording& opened)
{
    if (const int failed = OpenInput(files, opened.source, opened.shortfall))
        return failed;
    // Replacing the recording with its own output would lose it, whatever name leads to it.
    if (SameFile(files.input, files.output))
        return Failure("cannot write " + Quoted(files.output) + ": it is the input " +
                       Quoted(files.input) + " itself");
    // Refused in advance where this build's files hold less than the input gives.
    OutputFormat format;
    format.expectedFrames = opened.source->ExpectedFrames();
    if (opened.source->ExpectedFrames() > MostOutputFrames(format))
        return Failure("cannot write " + Quoted(files.output) + ": " + Quoted(files.input) +
                       " gives " + std::to_string(opened.source->ExpectedFrames()) +
                       " frames, more than the " + std::to_string(MostOutputFrames(format)) +
                       " of the largest WAV file this build writes");
    if (files.makeFolders)
        if (const int failed = MakeFolders(files.output))
            return failed;
    if (const int failed = CheckWhatTheRunWrites(files, opened.source->ExpectedFrames())) {
        opened.refusedForRoom = true;
        return failed;
    }
    return StageOutput(files.output, format, opened.output);
}

int FinishRecording(const RecordingFiles& files, Pace pace, OpenedRecording& opened,
                    const RunTotals& totals)
{
    if (const int failed = CheckForTheWholeInput(files, opened.source->Reader(), opened.shortfall))
        return failed;
    opened.source.reset();
    if (const int failed = PutOutputInPlace(opened.output, files.output))
        return failed;
    Summarise(files.output, pace, totals);
    return 0;
}

bool FailedForRoom(const OpenedRecording& opened)
{
    const StagedOutput& output = opened.output;
    return opened.refusedForRoom || (output.writer != nullptr && output.writer->OutOfRoom()) ||
           (output.file != nullptr && output.file->OutOfRoom());
}

} // namespace zirir::host
