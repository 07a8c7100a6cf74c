// Audio files on Linux: libsndfile reads and writes them.
#include "audiofile/AudioIo.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <vector>

#include "audiofile/RiffChunks.h"
#include "audiofile/SampleFormats.h"

namespace zirir::host {

namespace {

std::string FormatName(int format)
{
    SF_FORMAT_INFO major{};
    major.format = format & SF_FORMAT_TYPEMASK;
    SF_FORMAT_INFO subtype{};
    subtype.format = format & SF_FORMAT_SUBMASK;
    std::string text;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name)
        text = major.name;
    if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &subtype, sizeof subtype) == 0 && subtype.name)
        text += std::string(text.empty() ? "" : ", ") + subtype.name;
    return text;
}

// Floating-point and lossy files are read as floats and scaled by 2^31 here: libsndfile's own
// scaling of float data read as integers would follow the file's peak, not full scale.
bool HoldsFloats(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

int BytesPerSample(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// libsndfile reports a length of its own where the header leaves it open (FLAC's total of 0).
int64_t KnownLength(sf_count_t frames)
{
    return frames > 0 && frames != SF_COUNT_MAX ? frames : kUnknownLength;
}

// libsndfile cuts a data chunk that runs past the end of the file to what is there and only logs
// the size the header gave ("data : 128000 (should be 19920)"); that size is what was announced.
// The log's wording is libsndfile 1.2.0's (Debian 12); HostErrors' CutShort shows a change.
void ReadLength(SNDFILE* file, const SF_INFO& info, InputFormat& format)
{
    format.frames = KnownLength(info.frames);
    format.framesPresent = format.frames;
    const int64_t frameBytes = int64_t{BytesPerSample(info.format)} * info.channels;
    std::string log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    static const std::regex cut(R"((?:^|\n)(data|SSND) *: (\d+) \(should be \d+\))");
    std::smatch match;
    log.resize(std::strlen(log.c_str()));
    if (frameBytes == 0 || !std::regex_search(log, match, cut))
        return;
    int64_t bytes = std::stoll(match[2]);
    // Sizes that writers of unfinished streams put in the header.
    if (IsOpenChunkSize(static_cast<uint64_t>(bytes)))
        return;
    if (match[1] == "SSND")
        bytes -= 8; // the chunk's offset and block size
    format.framesPresent = std::max<sf_count_t>(info.frames, 0);
    format.frames = std::max<int64_t>(bytes / frameBytes, format.framesPresent);
}

// Bytes in memory as a read-only file, for libsndfile's virtual I/O.
struct MemoryIo {
    const unsigned char* bytes = nullptr;
    sf_count_t size = 0;
    sf_count_t position = 0; // may lie past the end, where reads give nothing

    static sf_count_t Length(void* user) { return Of(user).size; }
    static sf_count_t Seek(sf_count_t offset, int whence, void* user)
    {
        MemoryIo& io = Of(user);
        const sf_count_t base = whence == SEEK_CUR ? io.position : whence == SEEK_END ? io.size : 0;
        if (offset < -base || offset > INT64_MAX - base)
            return -1;
        io.position = base + offset;
        return io.position;
    }
    static sf_count_t Read(void* data, sf_count_t count, void* user)
    {
        MemoryIo& io = Of(user);
        if (count <= 0 || io.position >= io.size)
            return 0;
        const sf_count_t n = std::min(count, io.size - io.position);
        std::memcpy(data, io.bytes + io.position, static_cast<size_t>(n));
        io.position += n;
        return n;
    }
    static sf_count_t Write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t Tell(void* user) { return Of(user).position; }

    static MemoryIo& Of(void* user) { return *static_cast<MemoryIo*>(user); }
    static SF_VIRTUAL_IO Functions() { return {Length, Seek, Read, Write, Tell}; }
};

class SndfileReader : public AudioReader {
public:
    // `memory`, when given, is what the file reads from; it outlives the file.
    SndfileReader(SNDFILE* file, const SF_INFO& info, std::unique_ptr<MemoryIo> memory = nullptr)
        : m_memory(std::move(memory)), m_file(file), m_floats(HoldsFloats(info.format))
    {
        m_format.sampleRate = info.samplerate;
        m_format.channels = info.channels;
        ReadLength(file, info, m_format);
        m_format.description = FormatName(info.format);
    }
    ~SndfileReader() override { sf_close(m_file); }

    const InputFormat& Format() const override { return m_format; }

    // Integer files come left-justified into 32 bits, exactly.
    // Once a read gave nothing the input is over, as the interface promises: a decoder that
    // resynchronises afterwards (MPEG) would otherwise give frames after the end.
    size_t Read(int32_t* samples, size_t frames) override
    {
        if (m_over)
            return 0;
        const size_t n = m_floats ? ReadFloats(samples, frames) : ReadIntegers(samples, frames);
        m_framesRead += static_cast<int64_t>(n);
        if (n == 0 && m_error.empty() && sf_error(m_file) != SF_ERR_NO_ERROR)
            m_error = sf_strerror(m_file);
        m_over = frames > 0 && n == 0;
        return n;
    }

    int64_t FileFramesRead() const override { return m_framesRead; }
    std::string ReadError() const override { return m_error; }

private:
    size_t ReadIntegers(int32_t* samples, size_t frames)
    {
        const sf_count_t n = sf_readf_int(m_file, samples, static_cast<sf_count_t>(frames));
        return n > 0 ? static_cast<size_t>(n) : 0;
    }

    // As doubles: a 64-bit file keeps its precision up to the conversion, as the Windows
    // host's reader keeps it; a 32-bit one becomes doubles exactly.
    size_t ReadFloats(int32_t* samples, size_t frames)
    {
        m_scratch.resize(frames * static_cast<size_t>(m_format.channels));
        const sf_count_t n =
            sf_readf_double(m_file, m_scratch.data(), static_cast<sf_count_t>(frames));
        if (n <= 0)
            return 0;
        for (size_t i = 0; i < static_cast<size_t>(n) * static_cast<size_t>(m_format.channels); ++i)
            samples[i] = FromFloat(m_scratch[i]);
        return static_cast<size_t>(n);
    }

    std::unique_ptr<MemoryIo> m_memory;
    SNDFILE* m_file;
    bool m_floats;
    InputFormat m_format;
    std::vector<double> m_scratch;
    int64_t m_framesRead = 0;
    bool m_over = false;
    std::string m_error;
};

// libsndfile's file access over a descriptor, keeping the reason of the first failed call:
// libsndfile passes some failures on as a short count and drops others (its FLAC encoder writes
// at its own pace and reports nothing when the last writes fail).
struct DescriptorIo {
    int descriptor = -1;
    sf_count_t position = 0;
    sf_count_t written = 0; // the end of the furthest write
    int error = 0;          // errno of the first failure

    static sf_count_t Length(void* user)
    {
        struct stat status {};
        return fstat(Of(user).descriptor, &status) == 0 ? status.st_size : -1;
    }
    static sf_count_t Seek(sf_count_t offset, int whence, void* user)
    {
        DescriptorIo& io = Of(user);
        const sf_count_t base = whence == SEEK_CUR   ? io.position
                                : whence == SEEK_END ? Length(user)
                                                     : 0;
        if (base < 0 || base + offset < 0)
            return -1;
        io.position = base + offset;
        return io.position;
    }
    static sf_count_t Read(void* data, sf_count_t count, void* user)
    {
        DescriptorIo& io = Of(user);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = pread(io.descriptor, static_cast<char*>(data) + done,
                                    static_cast<size_t>(count - done), io.position);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0 && io.error == 0)
                    io.error = errno;
                break;
            }
            done += n;
            io.position += n;
        }
        return done;
    }
    static sf_count_t Write(const void* data, sf_count_t count, void* user)
    {
        DescriptorIo& io = Of(user);
        sf_count_t done = 0;
        while (done < count) {
            const ssize_t n = pwrite(io.descriptor, static_cast<const char*>(data) + done,
                                     static_cast<size_t>(count - done), io.position);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (io.error == 0)
                    io.error = n < 0 ? errno : EIO;
                break;
            }
            done += n;
            io.position += n;
            io.written = std::max(io.written, io.position);
        }
        return done;
    }
    static sf_count_t Tell(void* user) { return Of(user).position; }

    static DescriptorIo& Of(void* user) { return *static_cast<DescriptorIo*>(user); }
    static SF_VIRTUAL_IO Functions() { return {Length, Seek, Read, Write, Tell}; }
};

// Writes to a staged file and, once closed, checks that the file holds what was written.
class SndfileWriter : public AudioWriter {
public:
    SndfileWriter(int descriptor, const OutputFormat& format, int sndfileFormat)
        : m_format(format), m_sndfileFormat(sndfileFormat)
    {
        m_io.descriptor = descriptor;
    }
    ~SndfileWriter() override
    {
        if (m_file != nullptr)
            sf_close(m_file);
    }

    bool Open(std::string& error)
    {
        SF_INFO info{};
        info.samplerate = m_format.sampleRate;
        info.channels = m_format.channels;
        info.format = m_sndfileFormat;
        SF_VIRTUAL_IO functions = DescriptorIo::Functions();
        m_file = sf_open_virtual(&functions, SFM_WRITE, &info, &m_io);
        if (m_file == nullptr) {
            error = m_io.error != 0 ? std::strerror(m_io.error) : sf_strerror(nullptr);
            return false;
        }
        // RF64 that stays a plain WAV file unless it outgrows the 4 GiB a WAV file can hold.
        if (Rf64())
            sf_command(m_file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
        return true;
    }

    bool Write(const void* samples, size_t frames) override
    {
        const auto count = static_cast<sf_count_t>(frames);
        if (!Rf64() && (m_sndfileFormat & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC &&
            m_io.written + count * FrameBytes() > kMostWavBytes) {
            m_error = "the output outgrew the 4 GiB of a WAV file, more than its input announced";
            return false;
        }
        const sf_count_t n =
            m_format.sampleType == SampleType::Int16
                ? sf_writef_short(m_file, static_cast<const short*>(samples), count)
                : sf_writef_float(m_file, static_cast<const float*>(samples), count);
        if (n > 0)
            m_frames += n;
        if (n == count && m_io.error == 0)
            return true;
        m_error = m_io.error != 0 ? std::strerror(m_io.error) : sf_strerror(m_file);
        return false;
    }

    bool Close() override
    {
        const int result = sf_close(m_file);
        m_file = nullptr;
        if (m_io.error != 0) {
            m_error = std::strerror(m_io.error);
            return false;
        }
        if (result != 0) {
            m_error = sf_error_number(result);
            return false;
        }
        return Verify();
    }

    const std::string& Error() const override { return m_error; }
    bool OutgrewWav() const override { return m_io.written > 0xFFFFFFFF; }

    // A WAV file's sizes are 32-bit; what its header takes besides the data stays well within this.
    static constexpr sf_count_t kMostWavBytes = 0xFFFFFFFF - 4096;

private:
    bool Rf64() const { return (m_sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64; }
    sf_count_t FrameBytes() const
    {
        return sf_count_t{m_format.channels} * (m_format.sampleType == SampleType::Int16 ? 2 : 4);
    }

    // The file is what was written when its size is the furthest write and libsndfile reads it
    // back with every frame; a FLAC file is decoded to the end for that.
    bool Verify()
    {
        const sf_count_t size = DescriptorIo::Length(&m_io);
        if (size != m_io.written) {
            m_error = "the file holds " + std::to_string(size) + " bytes of the " +
                      std::to_string(m_io.written) + " written";
            return false;
        }
        DescriptorIo reading;
        reading.descriptor = m_io.descriptor;
        SF_VIRTUAL_IO functions = DescriptorIo::Functions();
        SF_INFO info{};
        SNDFILE* file = sf_open_virtual(&functions, SFM_READ, &info, &reading);
        if (file == nullptr) {
            m_error = std::string("it cannot be read back: ") + sf_strerror(nullptr);
            return false;
        }
        sf_count_t frames = info.frames;
        if (m_format.container == Container::Flac) {
            std::vector<short> scratch(4096 * static_cast<size_t>(std::max(info.channels, 1)));
            frames = 0;
            for (sf_count_t n; (n = sf_readf_short(file, scratch.data(), 4096)) > 0;)
                frames += n;
        }
        sf_close(file);
        if (frames != m_frames || info.channels != m_format.channels ||
            info.samplerate != m_format.sampleRate) {
            m_error = "reading it back gives " + std::to_string(frames) + " of the " +
                      std::to_string(m_frames) + " frames written";
            return false;
        }
        return true;
    }

    OutputFormat m_format;
    int m_sndfileFormat;
    DescriptorIo m_io;
    SNDFILE* m_file = nullptr;
    sf_count_t m_frames = 0;
    std::string m_error;
};

} // namespace

std::unique_ptr<AudioReader> OpenAudioReader(const std::filesystem::path& path, std::string& error)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    return std::make_unique<SndfileReader>(file, info);
}

std::unique_ptr<AudioReader> OpenAudioReaderFromMemory(const void* bytes, size_t size,
                                                       std::string& error)
{
    auto memory = std::make_unique<MemoryIo>();
    memory->bytes = static_cast<const unsigned char*>(bytes);
    memory->size = static_cast<sf_count_t>(size);
    SF_VIRTUAL_IO functions = MemoryIo::Functions();
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&functions, SFM_READ, &info, memory.get());
    if (file == nullptr) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    return std::make_unique<SndfileReader>(file, info, std::move(memory));
}

std::unique_ptr<AudioWriter> CreateAudioWriter(StagedFile& file, const OutputFormat& format,
                                               std::string& error)
{
    const int subtype = format.sampleType == SampleType::Int16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT;
    // RF64 where a WAV file may not hold the output: it stays a WAV file, with a reserved chunk
    // and the extensible format, unless it outgrows 4 GiB.
    const int64_t frameBytes =
        int64_t{format.channels} * (format.sampleType == SampleType::Int16 ? 2 : 4);
    // A second to spare, for what a resampler's rounding adds.
    const bool fits =
        format.expectedFrames != kUnknownLength &&
        format.expectedFrames + format.sampleRate <= SndfileWriter::kMostWavBytes / frameBytes;
    int container = SF_FORMAT_FLAC;
    if (format.container == Container::Wav)
        container = !fits ? SF_FORMAT_RF64 : format.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
    auto writer = std::make_unique<SndfileWriter>(file.Descriptor(), format, container | subtype);
    if (!writer->Open(error))
        return nullptr;
    return writer;
}

int64_t MostOutputFrames(const OutputFormat&)
{
    return INT64_MAX; // RF64 takes over where WAV ends
}

bool ContainerForName(const std::filesystem::path& path, Container& container, std::string& error)
{
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".wav") {
        container = Container::Wav;
        return true;
    }
    if (extension == ".flac") {
        container = Container::Flac;
        return true;
    }
    error = "the output's name must end in .wav or .flac";
    return false;
}

} // namespace zirir::host
