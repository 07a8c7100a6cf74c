// Audio files on Linux: libsndfile reads and writes them.
#include "audiofile/AudioIo.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <regex>
#include <vector>

#include "audiofile/FileLibraries.h"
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

// The containers whose headers state their length in a way that shows when the file is cut short:
// libsndfile checks the sizes they state against the file (or, for FLAC and MPEG, decoding
// stops short of the count). The others (IRCAM, AVR, VOC, PAF, MAT, PVF, SDS, NIST, Ogg, ...)
// read as a shorter whole file when cut, so the host cannot tell and says so.
bool TellsWhetherWhole(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
    case SF_FORMAT_SVX:
    case SF_FORMAT_WVE:
    case SF_FORMAT_FLAC:
        return true;
    default:
        return false;
    }
}

// libsndfile cuts what a header states beyond the end of the file to what is there and only logs
// the size the header gave, in every container alike as "N (should be M)" or "N should be M": a
// stated size above what the file holds is a file cut short. Where the data chunk's own size is
// the one (WAV "data", AIFF "SSND") and the samples have a fixed width, the frames it announced
// follow; otherwise the shortfall is said in bytes. The wording is libsndfile 1.2.0's (Debian
// 12); HostErrors' CutShort and HostInput's table over every container show a change.
void ReadLength(SNDFILE* file, const SF_INFO& info, InputFormat& format, std::string& shortfall)
{
    format.frames = KnownLength(info.frames);
    format.framesPresent = format.frames;
    std::string log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    log.resize(std::strlen(log.c_str()));
    static const std::regex sizes(
        R"((?:^|\n) *([A-Za-z][A-Za-z ]*?) *:? *(\d+) \(?should be (\d+)\)?)");
    std::string stated;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), sizes);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& match = *it;
        const int64_t bytes = std::stoll(match[2]);
        const int64_t held = std::stoll(match[3]);
        // Sizes that writers of unfinished streams put in the header.
        if (bytes <= held || IsOpenChunkSize(static_cast<uint64_t>(bytes)))
            continue;
        const int64_t frameBytes = int64_t{BytesPerSample(info.format)} * info.channels;
        const std::string field = match[1];
        if (frameBytes > 0 && (field == "data" || field == "SSND")) {
            // SSND's size counts its offset and block size fields too.
            const int64_t data = field == "SSND" ? bytes - 8 : bytes;
            format.framesPresent = std::max<sf_count_t>(info.frames, 0);
            format.frames = std::max<int64_t>(data / frameBytes, format.framesPresent);
            return;
        }
        if (stated.empty())
            stated = "states " + std::to_string(bytes) + " bytes in its header (" + field +
                     "), but the file holds " + std::to_string(held) + " (is it cut short?)";
    }
    shortfall = stated;
}

// FLAC's STREAMINFO gives the stream's samples in 36 bits (the low half of byte 21, bytes 22 to
// 25), which libsndfile takes as the end of the stream. A writer may get it wrong, so the reader
// hides it (libsndfile then reads to the end of the stream) and keeps it as what the header
// announces.
constexpr size_t kFlacTotalAt = 21;
constexpr size_t kFlacHeaderBytes = 26;

// The announced total, or kUnknownLength when `header` is no FLAC stream that gives one.
int64_t FlacTotal(const unsigned char* header, size_t size)
{
    // "fLaC", then the first metadata block, which must be STREAMINFO (type 0) of 34 bytes.
    if (size < kFlacHeaderBytes || std::memcmp(header, "fLaC", 4) != 0 || (header[4] & 0x7F) != 0 ||
        header[5] != 0 || header[6] != 0 || header[7] != 34)
        return kUnknownLength;
    int64_t total = header[kFlacTotalAt] & 0x0F;
    for (size_t i = kFlacTotalAt + 1; i < kFlacHeaderBytes; ++i)
        total = total << 8 | header[i];
    return total > 0 ? total : kUnknownLength;
}

// Bytes a reading view shows in place of the file's own.
struct Overlay {
    sf_count_t at = -1;
    size_t size = 0;
    unsigned char bytes[8] = {};

    void Apply(void* data, sf_count_t position, sf_count_t count) const
    {
        auto* out = static_cast<unsigned char*>(data);
        for (size_t i = 0; i < size; ++i) {
            const sf_count_t offset = at + static_cast<sf_count_t>(i) - position;
            if (offset >= 0 && offset < count)
                out[offset] = bytes[i];
        }
    }
    // Hides a FLAC stream's announced total, which FlacTotal read.
    void HideFlacTotal(const unsigned char* header)
    {
        at = kFlacTotalAt;
        size = kFlacHeaderBytes - kFlacTotalAt;
        std::memset(bytes, 0, size);
        bytes[0] = header[kFlacTotalAt] & 0xF0;
    }
};

// Bytes in memory as a read-only file, for libsndfile's virtual I/O.
struct MemoryIo {
    const unsigned char* bytes = nullptr;
    sf_count_t size = 0;
    sf_count_t position = 0; // may lie past the end, where reads give nothing
    Overlay overlay;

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
        io.overlay.Apply(data, io.position, n);
        io.position += n;
        return n;
    }
    static sf_count_t Write(const void*, sf_count_t, void*) { return 0; }
    static sf_count_t Tell(void* user) { return Of(user).position; }

    static MemoryIo& Of(void* user) { return *static_cast<MemoryIo*>(user); }
    static SF_VIRTUAL_IO Functions() { return {Length, Seek, Read, Write, Tell}; }
};

// libsndfile's file access over a descriptor, keeping the reason of the first failed call:
// libsndfile passes some failures on as a short count and drops others (its FLAC encoder writes
// at its own pace and reports nothing when the last writes fail).
struct DescriptorIo {
    int descriptor = -1;
    sf_count_t position = 0;
    sf_count_t written = 0; // the end of the furthest write
    sf_count_t landed = 0;  // the end of the furthest write that landed whole
    int error = 0;          // errno of the first failure
    Overlay overlay;        // for reading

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
            io.overlay.Apply(static_cast<char*>(data) + done, io.position, n);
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
        if (done == count)
            io.landed = std::max(io.landed, io.position);
        return done;
    }
    static sf_count_t Tell(void* user) { return Of(user).position; }

    static DescriptorIo& Of(void* user) { return *static_cast<DescriptorIo*>(user); }
    static SF_VIRTUAL_IO Functions() { return {Length, Seek, Read, Write, Tell}; }
};

// What a reader reads from: bytes in memory, or a regular file through its descriptor, whose
// failures are then known by their reason; null both for what libsndfile reads by itself (a pipe).
struct ReaderInput {
    std::unique_ptr<MemoryIo> memory;
    std::unique_ptr<DescriptorIo> file; // owns its descriptor

    int IoError() const { return file != nullptr ? file->error : 0; }
    Overlay* View() { return memory ? &memory->overlay : file ? &file->overlay : nullptr; }
};

class SndfileReader : public AudioReader {
public:
    // `input` is what the file reads from; it outlives the file. `announced` is what the header
    // announces where the reader hid it from libsndfile (a FLAC stream's total).
    SndfileReader(SNDFILE* file, const SF_INFO& info, ReaderInput input, int64_t announced)
        : m_input(std::move(input)), m_file(file), m_floats(HoldsFloats(info.format))
    {
        m_format.sampleRate = info.samplerate;
        m_format.channels = info.channels;
        ReadLength(file, info, m_format, m_error);
        if (announced != kUnknownLength)
            m_format.frames = announced;
        m_format.tellsWhetherWhole = TellsWhetherWhole(info.format);
        m_format.description = FormatName(info.format);
    }
    ~SndfileReader() override
    {
        sf_close(m_file);
        if (m_input.file != nullptr)
            close(m_input.file->descriptor);
    }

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
        // A failed read of the file itself is told by its reason: libsndfile sees only an end.
        if (n == 0 && m_error.empty() && m_input.IoError() != 0)
            m_error = std::strerror(m_input.IoError());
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

    ReaderInput m_input;
    SNDFILE* m_file;
    bool m_floats;
    InputFormat m_format;
    std::vector<double> m_scratch;
    int64_t m_framesRead = 0;
    bool m_over = false;
    std::string m_error;
};

// Opens what `input` reads from, a FLAC stream's total hidden; null with `error` set.
std::unique_ptr<AudioReader> OpenThrough(ReaderInput input, std::string& error)
{
    SF_VIRTUAL_IO functions =
        input.memory != nullptr ? MemoryIo::Functions() : DescriptorIo::Functions();
    void* user = input.memory != nullptr ? static_cast<void*>(input.memory.get())
                                         : static_cast<void*>(input.file.get());
    unsigned char header[kFlacHeaderBytes] = {};
    const sf_count_t got = functions.read(header, sizeof header, user);
    functions.seek(0, SEEK_SET, user);
    const int64_t announced = FlacTotal(header, static_cast<size_t>(std::max<sf_count_t>(got, 0)));
    if (announced != kUnknownLength)
        input.View()->HideFlacTotal(header);
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&functions, SFM_READ, &info, user);
    if (file == nullptr) {
        error = input.IoError() != 0 ? std::strerror(input.IoError()) : sf_strerror(nullptr);
        if (input.file != nullptr)
            close(input.file->descriptor);
        return nullptr;
    }
    return std::make_unique<SndfileReader>(file, info, std::move(input), announced);
}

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
        // A WAV file's header is written at the open: the samples start where it ends.
        m_dataStart = m_io.written;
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
        m_outOfRoom = IsOutOfRoom(m_io.error);
        return false;
    }

    bool Close() override
    {
        const int result = sf_close(m_file);
        m_file = nullptr;
        if (m_io.error != 0) {
            m_error = std::strerror(m_io.error);
            m_outOfRoom = IsOutOfRoom(m_io.error);
            return false;
        }
        if (result != 0) {
            m_error = sf_error_number(result);
            return false;
        }
        return Verify();
    }

    // The file is cut back to the last write that landed whole (for WAV, to its last whole frame),
    // which gives back what the failed write took, so that completing the header needs no room.
    // libsndfile's header then counts what it was handed, and a FLAC encoder that failed
    // rewrites nothing, so the sizes are set in place to what is there: a WAV file's chunk sizes,
    // FLAC's STREAMINFO total (its checksum cleared, which says none was taken).
    bool CloseWithWhatLanded() override
    {
        // A WAV file's samples stand alone: every whole frame that reached the file counts.
        const sf_count_t frameBytes = Flac() ? 1 : FrameBytes();
        const sf_count_t reached = Flac() ? m_io.landed : m_io.written;
        const sf_count_t keep =
            m_dataStart + std::max<sf_count_t>(0, reached - m_dataStart) / frameBytes * frameBytes;
        if (ftruncate(m_io.descriptor, keep) != 0) {
            m_error = std::strerror(errno);
            return false;
        }
        m_io.written = keep;
        m_io.error = 0;
        const int result = sf_close(m_file);
        m_file = nullptr;
        if (m_io.error != 0 || (result != 0 && !Flac())) {
            m_error = m_io.error != 0 ? std::strerror(m_io.error) : sf_error_number(result);
            return false;
        }
        // What libsndfile reads back of it is what it holds; none at all is no output.
        SF_INFO info{};
        if (!ReadBack(m_frames, info) || m_frames == 0) {
            m_error = "no frame reached it before the write failed";
            return false;
        }
        if (!(Flac() ? SetFlacTotal(m_frames) : SetWavSizes(keep)))
            return false;
        return Verify();
    }

    int64_t FramesHeld() const override { return m_frames; }
    const std::string& Error() const override { return m_error; }
    bool OutOfRoom() const override { return m_outOfRoom; }
    bool OutgrewWav() const override { return m_io.written > 0xFFFFFFFF; }

    // A WAV file's sizes are 32-bit; what its header takes besides the data stays well within this.
    static constexpr sf_count_t kMostWavBytes = 0xFFFFFFFF - 4096;

private:
    bool Rf64() const { return (m_sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64; }
    bool Flac() const { return (m_sndfileFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC; }

    // Reads the file back through its own descriptor, a FLAC file decoded to its end: the frames
    // it gives and its format; false with m_error set when it cannot be read.
    bool ReadBack(sf_count_t& frames, SF_INFO& info)
    {
        DescriptorIo reading;
        reading.descriptor = m_io.descriptor;
        SF_VIRTUAL_IO functions = DescriptorIo::Functions();
        SNDFILE* file = sf_open_virtual(&functions, SFM_READ, &info, &reading);
        if (file == nullptr) {
            m_error = std::string("it cannot be read back: ") +
                      (reading.error != 0 ? std::strerror(reading.error) : sf_strerror(nullptr));
            return false;
        }
        frames = info.frames;
        if (Flac()) {
            std::vector<short> scratch(4096 * static_cast<size_t>(std::max(info.channels, 1)));
            frames = 0;
            for (sf_count_t n; (n = sf_readf_short(file, scratch.data(), 4096)) > 0;)
                frames += n;
        }
        sf_close(file);
        if (reading.error != 0) {
            m_error = std::string("reading it back failed: ") + std::strerror(reading.error);
            return false;
        }
        return true;
    }

    bool WriteLe(sf_count_t at, uint64_t value, int bytes)
    {
        unsigned char out[8];
        for (int i = 0; i < bytes; ++i)
            out[i] = static_cast<unsigned char>(value >> (8 * i));
        if (pwrite(m_io.descriptor, out, static_cast<size_t>(bytes), at) == bytes)
            return true;
        m_error = std::strerror(errno);
        return false;
    }

    // The RIFF and data sizes of a WAV file `size` bytes long whose data chunk comes last, or an
    // RF64 file's in its ds64 chunk.
    bool SetWavSizes(sf_count_t size)
    {
        unsigned char header[4096] = {};
        const ssize_t got = pread(m_io.descriptor, header, sizeof header, 0);
        sf_count_t at = 12;
        while (at + 8 <= got && std::memcmp(header + at, "data", 4) != 0)
            at += 8 + (header[at + 4] | header[at + 5] << 8 | header[at + 6] << 16 |
                       static_cast<sf_count_t>(header[at + 7]) << 24);
        if (at + 8 > got) {
            m_error = "its data chunk cannot be found again";
            return false;
        }
        const auto data = static_cast<uint64_t>(size - at - 8);
        if (std::memcmp(header, "RF64", 4) == 0)
            return WriteLe(20, static_cast<uint64_t>(size) - 8, 8) && WriteLe(28, data, 8) &&
                   WriteLe(36, data / static_cast<uint64_t>(FrameBytes()), 8);
        return WriteLe(4, static_cast<uint64_t>(size) - 8, 4) && WriteLe(at + 4, data, 4);
    }

    // STREAMINFO's frame sizes (unknown), total and checksum (none), in place.
    bool SetFlacTotal(int64_t frames)
    {
        unsigned char header[kFlacHeaderBytes + 16] = {};
        if (pread(m_io.descriptor, header, sizeof header, 0) !=
                static_cast<ssize_t>(sizeof header) ||
            std::memcmp(header, "fLaC", 4) != 0) {
            m_error = "its FLAC header cannot be read back";
            return false;
        }
        std::memset(header + 12, 0, 6);
        header[kFlacTotalAt] =
            static_cast<unsigned char>((header[kFlacTotalAt] & 0xF0) | ((frames >> 32) & 0x0F));
        for (size_t i = 0; i < 4; ++i)
            header[kFlacTotalAt + 1 + i] = static_cast<unsigned char>(frames >> (24 - 8 * i));
        std::memset(header + kFlacHeaderBytes, 0, 16);
        if (pwrite(m_io.descriptor, header, sizeof header, 0) !=
            static_cast<ssize_t>(sizeof header)) {
            m_error = std::strerror(errno);
            return false;
        }
        return true;
    }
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
        sf_count_t frames = 0;
        SF_INFO info{};
        if (!ReadBack(frames, info))
            return false;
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
    sf_count_t m_dataStart = 0;
    std::string m_error;
    bool m_outOfRoom = false;
};

std::unique_ptr<AudioReader> Open(const std::filesystem::path& path, std::string& error)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = errno == ENOENT ? "no such file" : std::strerror(errno);
        return nullptr;
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? "it is a directory" : std::strerror(errno);
        close(descriptor);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        // A pipe or a device, which libsndfile reads as a stream of its own.
        SF_INFO info{};
        SNDFILE* file = sf_open_fd(descriptor, SFM_READ, &info, SF_TRUE);
        if (file == nullptr) {
            error = sf_strerror(nullptr);
            return nullptr;
        }
        return std::make_unique<SndfileReader>(file, info, ReaderInput(), kUnknownLength);
    }
    ReaderInput input;
    input.file = std::make_unique<DescriptorIo>();
    input.file->descriptor = descriptor;
    std::unique_ptr<AudioReader> reader = OpenThrough(std::move(input), error);
    if (reader != nullptr || error != sf_error_number(SF_ERR_UNRECOGNISED_FORMAT))
        return reader;
    // A container whose header lies in a second file beside it (Sound Designer II's resource
    // fork), which libsndfile finds by the name.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
        return nullptr;
    return std::make_unique<SndfileReader>(file, info, ReaderInput(), kUnknownLength);
}

std::unique_ptr<AudioWriter> Create(StagedFile& file, const OutputFormat& format,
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

int64_t MostFrames(const OutputFormat&)
{
    return INT64_MAX; // RF64 takes over where WAV ends
}

std::set<std::string> ReadExtensions()
{
    // Other names the same containers go by.
    std::set<std::string> extensions = {".aif", ".aifc", ".snd", ".ogg", ".opus", ".mp3", ".mp2"};
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO major{};
        major.format = i;
        // Raw samples need their format given: the host reads none.
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major) == 0 &&
            major.extension != nullptr && (major.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_RAW)
            extensions.insert("." + std::string(major.extension));
    }
    return extensions;
}

} // namespace

std::unique_ptr<AudioReader> OpenAudioReaderFromMemory(const void* bytes, size_t size,
                                                       std::string& error)
{
    ReaderInput input;
    input.memory = std::make_unique<MemoryIo>();
    input.memory->bytes = static_cast<const unsigned char*>(bytes);
    input.memory->size = static_cast<sf_count_t>(size);
    return OpenThrough(std::move(input), error);
}

FileLibrary SndfileLibrary()
{
    return {"libsndfile", ReadExtensions,
            Open,         {{".wav", Container::Wav}, {".flac", Container::Flac}},
            Create,       MostFrames};
}

} // namespace zirir::host
