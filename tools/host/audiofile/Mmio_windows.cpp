// Audio files on Windows: 16 kHz WAV through winmm's RIFF routines; no other format, no resampling.
#include "audiofile/AudioIo.h"

#include <windows.h>

#include <mmreg.h>
#include <mmsystem.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <vector>

#include "audiofile/RiffChunks.h"
#include "audiofile/SampleFormats.h"
#include "audiofile/WaveFormat_windows.h"

namespace zirir::host {

namespace {

std::string Description(WORD tag, unsigned bits)
{
    return "WAV, " + std::to_string(bits) +
           (tag == WAVE_FORMAT_IEEE_FLOAT ? "-bit float" : "-bit PCM");
}

class MmioReader : public AudioReader {
public:
    MmioReader(HMMIO file, const InputFormat& format, SampleEncoding encoding, size_t frameBytes,
               DWORD dataBytes)
        : m_file(file), m_format(format), m_encoding(encoding), m_frameBytes(frameBytes),
          m_remaining(dataBytes)
    {
    }
    ~MmioReader() override { mmioClose(m_file, 0); }

    const InputFormat& Format() const override { return m_format; }

    size_t Read(int32_t* samples, size_t frames) override
    {
        const size_t wanted = std::min<size_t>(frames * m_frameBytes, m_remaining);
        m_bytes.resize(wanted);
        const LONG n = wanted > 0 ? mmioRead(m_file, reinterpret_cast<HPSTR>(m_bytes.data()),
                                             static_cast<LONG>(wanted))
                                  : 0;
        if (n <= 0) {
            if (m_remaining > 0 && m_error.empty())
                m_error = n < 0 ? "the file could not be read" : "the file ended early";
            m_remaining = 0;
            return 0;
        }
        m_remaining -= static_cast<DWORD>(n);
        const size_t got = static_cast<size_t>(n) / m_frameBytes;
        ToFullScale(m_bytes.data(), m_encoding, got * static_cast<size_t>(m_format.channels),
                    samples);
        m_framesRead += static_cast<int64_t>(got);
        return got;
    }

    int64_t FileFramesRead() const override { return m_framesRead; }
    std::string ReadError() const override { return m_error; }

private:
    HMMIO m_file;
    InputFormat m_format;
    SampleEncoding m_encoding;
    size_t m_frameBytes;
    DWORD m_remaining;
    std::vector<BYTE> m_bytes;
    int64_t m_framesRead = 0;
    std::string m_error;
};

// mmio keeps its file offsets in a LONG, so its files end at 2 GiB, within a WAV file's 4 GiB.
constexpr int64_t kMostWavBytes = 0x7FFFFFFF - 64;

class MmioWriter : public AudioWriter {
public:
    MmioWriter(HMMIO file, const MMCKINFO& riff, const MMCKINFO& data, size_t frameBytes,
               std::filesystem::path path)
        : m_file(file), m_riff(riff), m_data(data), m_frameBytes(frameBytes),
          m_path(std::move(path))
    {
    }
    ~MmioWriter() override
    {
        if (m_file != nullptr)
            mmioClose(m_file, 0);
    }

    bool Write(const void* samples, size_t frames) override
    {
        const int64_t bytes = static_cast<int64_t>(frames * m_frameBytes);
        if (bytes == 0)
            return true;
        if (m_bytes + bytes > kMostWavBytes)
            return Fail("the output outgrew the 2 GiB of a WAV file this build writes");
        if (mmioWrite(m_file, static_cast<const char*>(samples), static_cast<LONG>(bytes)) != bytes)
            return Fail(LastSystemError());
        m_bytes += bytes;
        m_frames += static_cast<int64_t>(frames);
        return true;
    }

    // Ascending fills in the sizes of the data chunk and of the RIFF chunk; the file read back
    // must then give every frame written.
    bool Close() override
    {
        const bool ascended = mmioAscend(m_file, &m_data, 0) == MMSYSERR_NOERROR &&
                              mmioAscend(m_file, &m_riff, 0) == MMSYSERR_NOERROR;
        const std::string reason = LastSystemError();
        const bool closed = mmioClose(m_file, 0) == MMSYSERR_NOERROR;
        m_file = nullptr;
        if (!m_error.empty())
            return false;
        if (!ascended || !closed)
            return Fail("completing the file failed: " + reason);
        std::string error;
        const std::unique_ptr<AudioReader> reader = OpenAudioReader(m_path, error);
        if (reader == nullptr)
            return Fail("it cannot be read back: " + error);
        if (reader->Format().frames != m_frames || reader->Format().framesPresent != m_frames)
            return Fail("reading it back gives " + std::to_string(reader->Format().framesPresent) +
                        " of the " + std::to_string(m_frames) + " frames written");
        return true;
    }

    const std::string& Error() const override { return m_error; }

private:
    bool Fail(const std::string& reason)
    {
        if (m_error.empty())
            m_error = reason;
        return false;
    }

    HMMIO m_file;
    MMCKINFO m_riff;
    MMCKINFO m_data;
    size_t m_frameBytes;
    std::filesystem::path m_path;
    int64_t m_bytes = 0;
    int64_t m_frames = 0;
    std::string m_error;
};

// mmio's own code says little ("file not found" for a file another program holds) and it leaves
// no system error behind: opening the file the same way again tells the reason.
std::string OpenErrorText(const std::wstring& path, DWORD access, DWORD share, UINT code)
{
    HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastSystemError();
    CloseHandle(file);
    return "mmio error " + std::to_string(code);
}

std::wstring MutablePath(const std::filesystem::path& path)
{
    return path.wstring();
}

} // namespace

std::unique_ptr<AudioReader> OpenAudioReader(const std::filesystem::path& path, std::string& error)
{
    std::wstring name = MutablePath(path);
    MMIOINFO info{};
    HMMIO file = mmioOpenW(name.data(), &info, MMIO_READ | MMIO_ALLOCBUF | MMIO_DENYWRITE);
    if (file == nullptr) {
        error = "cannot open the file: " +
                OpenErrorText(name, GENERIC_READ, FILE_SHARE_READ, info.wErrorRet);
        return nullptr;
    }
    auto fail = [&](const char* text) -> std::unique_ptr<AudioReader> {
        mmioClose(file, 0);
        error = text;
        return nullptr;
    };

    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    if (mmioDescend(file, &riff, nullptr, MMIO_FINDRIFF) != MMSYSERR_NOERROR)
        return fail("not a WAV file (this build reads 16 kHz WAV only)");
    // A file streamed by a recorder that never learnt its size leaves the RIFF size open; its
    // chunks are then found up to the end of the file.
    const MMCKINFO* parent = IsOpenChunkSize(riff.cksize) ? nullptr : &riff;
    MMCKINFO chunk{};
    chunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    if (mmioDescend(file, &chunk, parent, MMIO_FINDCHUNK) != MMSYSERR_NOERROR || chunk.cksize < 16)
        return fail("the WAV file has no valid format chunk");
    WAVEFORMATEXTENSIBLE wave{};
    const LONG formatBytes =
        static_cast<LONG>(std::min<DWORD>(chunk.cksize, static_cast<DWORD>(sizeof wave)));
    if (mmioRead(file, reinterpret_cast<HPSTR>(&wave), formatBytes) != formatBytes)
        return fail("the WAV file's format chunk is cut short");
    mmioAscend(file, &chunk, 0);

    const WAVEFORMATEX& base = wave.Format;
    WORD tag = 0;
    if (!WaveFormatTag(base, static_cast<size_t>(formatBytes), tag))
        return fail("the WAV file's extensible format is not PCM or float");
    SampleEncoding encoding{};
    if (!WaveSampleEncoding(tag, base.wBitsPerSample, encoding))
        return fail("the WAV file's sample format is neither 8/16/24/32-bit PCM nor float");
    const size_t frameBytes = static_cast<size_t>(base.nChannels) * (base.wBitsPerSample / 8);
    if (base.nChannels == 0 || base.nBlockAlign != frameBytes)
        return fail("the WAV file's format chunk is inconsistent");

    MMCKINFO data{};
    data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    if (mmioDescend(file, &data, parent, MMIO_FINDCHUNK) != MMSYSERR_NOERROR)
        return fail("the WAV file has no data chunk");

    // A data chunk may announce more than the file holds (a copy cut short), or leave its size
    // open with one of the values writers of unfinished streams use.
    const LONG dataOffset = mmioSeek(file, 0, SEEK_CUR);
    const LONG fileSize = mmioSeek(file, 0, SEEK_END);
    if (dataOffset < 0 || fileSize < dataOffset || mmioSeek(file, dataOffset, SEEK_SET) < 0)
        return fail("cannot find the WAV file's data");
    const auto available = static_cast<DWORD>(fileSize - dataOffset);
    const bool open = IsOpenChunkSize(data.cksize);
    const DWORD presentBytes = open ? available : std::min(data.cksize, available);

    InputFormat format;
    format.sampleRate = static_cast<int>(base.nSamplesPerSec);
    format.channels = base.nChannels;
    format.framesPresent = static_cast<int64_t>(presentBytes / frameBytes);
    format.frames = open ? format.framesPresent : static_cast<int64_t>(data.cksize / frameBytes);
    format.description = Description(tag, base.wBitsPerSample);
    return std::make_unique<MmioReader>(file, format, encoding, frameBytes, presentBytes);
}

std::unique_ptr<AudioReader> ResampleTo16k(std::unique_ptr<AudioReader> source, std::string& error)
{
    const std::string rate = std::to_string(source->Format().sampleRate);
    error = "it is at " + rate +
            " Hz and this build reads 16 kHz WAV only; convert it first, e.g. "
            "`sox in.wav -r 16000 out.wav`";
    return nullptr;
}

std::unique_ptr<AudioWriter> CreateAudioWriter(StagedFile& staged, const OutputFormat& format,
                                               std::string& error)
{
    const std::filesystem::path& path = staged.Path();
    const bool isFloat = format.sampleType == SampleType::Float32;
    WAVEFORMATEXTENSIBLE wave =
        ExtensibleFormat(static_cast<WORD>(format.channels), static_cast<DWORD>(format.sampleRate),
                         isFloat ? 32 : 16, isFloat);
    // Plain PCM keeps the 16-byte chunk every reader knows; more than two channels or float
    // take the extensible form.
    LONG formatBytes = sizeof wave;
    if (!isFloat && format.channels <= 2) {
        wave.Format.wFormatTag = WAVE_FORMAT_PCM;
        formatBytes = 16;
    }

    std::wstring name = MutablePath(path);
    MMIOINFO info{};
    HMMIO file = mmioOpenW(name.data(), &info, MMIO_CREATE | MMIO_WRITE | MMIO_ALLOCBUF);
    if (file == nullptr) {
        error =
            "cannot create the file: " +
            OpenErrorText(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, info.wErrorRet);
        return nullptr;
    }
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    MMCKINFO chunk{};
    chunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    MMCKINFO data{};
    data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    if (mmioCreateChunk(file, &riff, MMIO_CREATERIFF) != MMSYSERR_NOERROR ||
        mmioCreateChunk(file, &chunk, 0) != MMSYSERR_NOERROR ||
        mmioWrite(file, reinterpret_cast<const char*>(&wave), formatBytes) != formatBytes ||
        mmioAscend(file, &chunk, 0) != MMSYSERR_NOERROR ||
        mmioCreateChunk(file, &data, 0) != MMSYSERR_NOERROR) {
        mmioClose(file, 0);
        error = "cannot write the WAV header";
        return nullptr;
    }
    return std::make_unique<MmioWriter>(file, riff, data, wave.Format.nBlockAlign, path);
}

int64_t MostOutputFrames(const OutputFormat& format)
{
    const int64_t frameBytes =
        int64_t{format.channels} * (format.sampleType == SampleType::Float32 ? 4 : 2);
    return kMostWavBytes / frameBytes;
}

bool ContainerForName(const std::filesystem::path& path, Container& container, std::string& error)
{
    std::wstring extension = path.extension().wstring();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    if (extension == L".wav") {
        container = Container::Wav;
        return true;
    }
    error = "the output's name must end in .wav (this build writes WAV only)";
    return false;
}

} // namespace zirir::host
