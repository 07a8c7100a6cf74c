// Turns a raw dump file into a WAV file, with the format its name announces.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Messages.h"
#include "audiofile/AudioIo.h"
#include "commands/Command.h"
#include "pipeline/DumpFolder.h"
#include "pipeline/StagedOutput.h"
#include "system/HostSystem.h"

namespace zirir::host {

namespace {

// The library multiplied the recording by -2^-31; a sign flip gives back its polarity.
void RestoreSign(char* bytes, size_t samples, SampleType type)
{
    // Samples are changed in place. Only the top byte of a float holds the sign bit, and it is the
    // last of the four in little-endian order: 1.0f is 00 00 80 3F and becomes 00 00 80 BF.
    if (type == SampleType::Float32) {
        // Flipping the sign bit negates a float exactly, zero and infinity included.
        for (size_t i = 0; i < samples; ++i)
            bytes[4 * i + 3] = static_cast<char>(bytes[4 * i + 3] ^ 0x80);
        return;
    }
    for (size_t i = 0; i < samples; ++i) {
        int16_t v;
        // The buffer is plain bytes, so each sample is copied out and back rather than reached
        // through a cast pointer, which the aliasing rules forbid.
        std::memcpy(&v, bytes + 2 * i, 2);
        // Negating -32768 gives 32768, which 16 bits cannot hold, so it is clamped to 32767. That
        // one value is not exactly reversible: -32767 ends at 32767 too.
        v = v == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-v);
        std::memcpy(bytes + 2 * i, &v, 2);
    }
}

// The parser keeps references to the members bound here and fills them while parsing, so the
// object must stay at one address until then; DeclareConvertDump therefore makes it on the heap.
class ConvertDumpRun : public CommandRun {
public:
    explicit ConvertDumpRun(CLI::App& parser)
    {
        parser.footer("MIC_IN dumps become 32-bit float WAV, DSP_OUT dumps 16-bit WAV, at the rate "
                      "and channel count\nthe name gives.\nExit codes: 0 done, 1 the conversion "
                      "failed, 2 bad usage.");
        parser.add_option("DUMP", m_dump, "A MIC_IN (.in) or DSP_OUT (.out) dump file")->required();
        parser.add_option("OUTPUT", m_output,
                          "The WAV file to write (default: the dump's name with .wav, beside it)");
        parser.add_flag("--restore-sign", m_restoreSign,
                        "Undo the library's sign inversion of MIC_IN samples");
    }

    int Run(const LibraryOptions&) const override;

private:
    std::string m_dump;
    // Empty: Run derives the path from the dump's.
    std::string m_output;
    bool m_restoreSign = false;
};

} // namespace

// The dump is treated as bare frames: stream, sample type, rate and channels all come from its
// name. Refusals that need only the name, the size or the paths come before StageOutput, so they
// cost no copying.
int ConvertDumpRun::Run(const LibraryOptions&) const
{
    const std::filesystem::path dumpFile = PathFromUtf8(m_dump);
    const std::string dump = Quoted(dumpFile);
    std::string error;
    DumpName name;
    if (!ParseDumpName(PathToUtf8(dumpFile.filename()), name, error))
        return Failure("cannot convert " + dump + ": " + error);
    if (m_restoreSign && name.stream != "MIC_IN")
        return Failure("--restore-sign applies to MIC_IN dumps only; " + name.stream +
                           " holds the library's output as it was handed back",
                       kExitUsage);

    const std::unique_ptr<InputFile> in = InputFile::Open(dumpFile, error);
    if (in == nullptr)
        return Failure("cannot read " + dump + ": " + error);
    const uint64_t size = in->Size();
    const size_t frameBytes = name.BytesPerFrame();
    // With four channels of 32-bit float a frame is 16 bytes, so a dump of 100 bytes, six frames
    // and 4 bytes over, is refused. An empty dump passes this test with 0 frames.
    if (size % frameBytes != 0)
        return Failure("cannot convert " + dump + ": its " + std::to_string(size) +
                       " bytes are not a whole number of " + std::to_string(frameBytes) +
                       "-byte frames (" + std::to_string(name.channels) +
                       (name.channels == 1 ? " channel of " : " channels of ") +
                       (name.sampleType == SampleType::Float32 ? "32-bit float" : "16-bit") + ")");

    // Only the last extension is replaced, so the default output stays in the dump's folder.
    std::filesystem::path outputPath = dumpFile;
    if (m_output.empty())
        outputPath.replace_extension(".wav");
    else
        outputPath = PathFromUtf8(m_output);
    const std::string output = Quoted(outputPath);
    OutputFormat format;
    format.sampleType = name.sampleType;
    format.sampleRate = name.sampleRate;
    format.channels = name.channels;
    format.expectedFrames = static_cast<int64_t>(size / frameBytes);
    Container container;
    // The order matters: `container` has no initial value and is read only once ContainerForName
    // has succeeded.
    if (!ContainerForName(outputPath, container, error) || container != Container::Wav)
        return Failure("cannot write " + output + ": the converter writes WAV; name it .wav");
    // Otherwise putting the output in place would replace the dump it was made from.
    if (SameFile(dumpFile, outputPath))
        return Failure("cannot write " + output + ": it is the dump " + dump + " itself");
    if (static_cast<int64_t>(size / frameBytes) > MostOutputFrames(format))
        return Failure("cannot write " + output + ": the dump's " +
                       std::to_string(size / frameBytes) + " frames are more than the " +
                       std::to_string(MostOutputFrames(format)) +
                       " of the largest WAV file this build writes");
    StagedOutput staged;
    if (const int failed = StageOutput(outputPath, format, staged))
        return failed;

    // Memory use depends on the chunk and not on the dump's length: 16-byte frames need 128000
    // bytes.
    constexpr size_t kChunkFrames = 8000;
    std::vector<char> bytes(kChunkFrames * frameBytes);
    const uint64_t frames = size / frameBytes;
    uint64_t done = 0;
    while (done < frames) {
        // Asked before each chunk, so a signal waits for one chunk at most, and this return comes
        // before the output is put in place.
        if (Interrupted())
            return InterruptFailure(InterruptName() + " ended the conversion; nothing written to " +
                                        output,
                                    InterruptExitCode());
        // A dump of 20000 frames goes in chunks of 8000, 8000 and 4000. The minimum is taken in 64
        // bits, so the narrowing to size_t cannot cut a large remainder.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkFrames, frames - done));
        if (!in->Read(bytes.data(), n * frameBytes, error))
            return Failure("cannot read " + dump + ": " + error);
        // RestoreSign counts samples, while Write below counts frames, hence the factor of
        // channels here alone.
        if (m_restoreSign)
            RestoreSign(bytes.data(), n * static_cast<size_t>(name.channels), name.sampleType);
        if (!staged.writer->Write(bytes.data(), n))
            return Failure("cannot write " + output +
                           ": writing the temporary file failed: " + staged.writer->Error());
        done += n;
    }
    // Reached only when every frame has been written; each failure in the loop returns before it.
    if (const int failed = PutOutputInPlace(staged, outputPath))
        return failed;

    const double seconds = static_cast<double>(frames) / name.sampleRate;
    Report("wrote " + output + " (" + Plural(static_cast<int64_t>(frames), "frame", "frames") +
           ", " + Fixed(seconds, 2) + " s, " + std::to_string(name.channels) + " ch " +
           (name.sampleType == SampleType::Float32 ? "32-bit float" : "16-bit") + " at " +
           std::to_string(name.sampleRate) + " Hz)");
    if (name.stream == "MIC_IN")
        Notice(m_restoreSign
                   ? "MIC_IN holds the library's sign-inverted samples; their sign was restored"
                   : "MIC_IN holds the library's sign-inverted samples, written as they are; "
                     "--restore-sign writes them with the recording's own polarity");
    return 0;
}

std::unique_ptr<CommandRun> DeclareConvertDump(CLI::App& parser)
{
    return std::make_unique<ConvertDumpRun>(parser);
}

} // namespace zirir::host
