// Reading and writing audio files: the interface the host logic uses, over each system's table of
// libraries (FileLibraries.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "LibraryFormat.h"
#include "system/HostSystem.h"

namespace zirir::host {

// A frame count that a header leaves open (a stream written without a known end).
constexpr int64_t kUnknownLength = -1;

// The rates audio is recorded at: an input announcing another is refused before a frame is read.
constexpr int kLowestRate = 4000;
constexpr int kHighestRate = 768000;

struct InputFormat {
    int sampleRate = 0;
    int channels = 0;
    // As the header announces it: a hint for progress and checks, never a bound for reading.
    int64_t frames = kUnknownLength;
    // What the file holds where that shows before reading (a data chunk cut short); otherwise
    // the announced count or unknown.
    int64_t framesPresent = kUnknownLength;
    std::string description; // e.g. "WAV, 16-bit PCM", for notices
    // False where the container states no length that shows when the file is cut short: a copy
    // cut short then reads as a shorter whole file.
    bool tellsWhetherWhole = true;
};

// Delivers interleaved frames as full-scale 32-bit samples.
class AudioReader {
public:
    virtual ~AudioReader() = default;
    virtual const InputFormat& Format() const = 0;
    // Reads up to `frames` frames; fewer only at the end of the input, 0 once it is over.
    virtual size_t Read(int32_t* samples, size_t frames) = 0;
    // The file's own format and the frames taken from it so far, before any resampling.
    virtual const InputFormat& FileFormat() const { return Format(); }
    virtual int64_t FileFramesRead() const = 0;
    // Why reading ended before the end of the file (a decoder error), or from the open on, a size
    // the header states beyond the file's end ("states 8036 bytes in its header (RIFF), but the
    // file holds 2436 (is it cut short?)"); empty when neither.
    virtual std::string ReadError() const = 0;
};

enum class SampleType { Int16, Float32 };
enum class Container { Wav, Flac };

struct OutputFormat {
    Container container = Container::Wav;
    SampleType sampleType = SampleType::Int16;
    int sampleRate = kLibraryRate;
    int channels = 1;
    // The frames the output is expected to get, where known; a WAV file that surely fits in
    // 4 GiB keeps the plain header every reader knows.
    int64_t expectedFrames = kUnknownLength;
};

class AudioWriter {
public:
    virtual ~AudioWriter() = default;
    // Interleaved frames of the writer's sample type; false when the file system refused.
    virtual bool Write(const void* samples, size_t frames) = 0;
    // Completes the file (sizes in the header) and checks that it holds every frame written;
    // false when either failed.
    virtual bool Close() = 0;
    // Completes the file instead of Close after a write failed (a full disk), with the frames
    // that landed whole before it; what the failed write left is given back. A capture keeps
    // what it captured so. False where even that failed or this build cannot.
    virtual bool CloseWithWhatLanded() { return false; }
    // The frames the file holds once closed.
    virtual int64_t FramesHeld() const = 0;
    // Why Write or Close failed ("No space left on device").
    virtual const std::string& Error() const = 0;
    // Whether Write or Close failed for want of room where the file goes (see IsOutOfRoom).
    virtual bool OutOfRoom() const { return false; }
    // A WAV output that was written as RF64, as it outgrew the 4 GiB of a WAV file.
    virtual bool OutgrewWav() const { return false; }
};

// Both return null and set `error` to one sentence that names the problem.
std::unique_ptr<AudioReader> OpenAudioReader(const std::filesystem::path& path, std::string& error);
// The same over a file's bytes in memory, which must outlive the reader (Linux build only: for
// the fuzzer of the input path).
std::unique_ptr<AudioReader> OpenAudioReaderFromMemory(const void* bytes, size_t size,
                                                       std::string& error);
std::unique_ptr<AudioWriter> CreateAudioWriter(StagedFile& file, const OutputFormat& format,
                                               std::string& error);
// The most frames this build can write in one file of `format`.
int64_t MostOutputFrames(const OutputFormat& format);

// A reader at 16 kHz over one at another rate; null with `error` when this build cannot resample.
std::unique_ptr<AudioReader> ResampleTo16k(std::unique_ptr<AudioReader> source, std::string& error);

// The extensions of the files this build reads (".wav", ".flac", ...), lower case: what a batch
// looks for in a folder.
std::set<std::string> AudioFileExtensions();

// What this build reads, for the help: a sentence or two, lines broken at 100 columns.
std::string FileFormatsHelp();

// The containers this build writes, chosen by a file name's extension.
bool ContainerForName(const std::filesystem::path& path, Container& container, std::string& error);

} // namespace zirir::host
