// Audio files on Windows: 16 kHz WAV through winmm's RIFF routines over handles of the host's own;
// no other format, no resampling.
#include "audiofile/AudioIo.h"

#include <windows.h>

#include <mmreg.h>
#include <mmsystem.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audiofile/FileLibraries.h"
#include "audiofile/RiffChunks.h"
#include "audiofile/SampleFormats.h"
#include "audiofile/WaveFormat_windows.h"
#include "system/Win32Text.h"

namespace zirir::host {

namespace {

// Reads and writes WAV files with winmm's mmio calls, made to work on a handle instead of a file
// name. Each mmio file has a HandleIo behind its I/O procedure, which does the disk access, tracks
// how far writes got and keeps the first system error. Opening a reader walks the RIFF header,
// checks the format and leaves the file at the first sample for MmioReader. Creating a writer lays
// down the header and leaves the data chunk open for MmioWriter to append to. Either way of
// closing the writer sets the chunk sizes and then reads the file back over the same handle.
std::string Description(WORD tag, unsigned bits)
{
    return "WAV, " + std::to_string(bits) +
           (tag == WAVE_FORMAT_IEEE_FLOAT ? "-bit float" : "-bit PCM");
}

// mmio's file access over a handle the host opened with the wide API: mmio still walks the RIFF
// chunks, but never sees a name, so any path Windows can name (any characters, any length) reaches
// the file, and a staged file, delete-pending, is written and read back through the handle it was
// created with. The first failure keeps its system error.
struct HandleIo {
    HANDLE file = INVALID_HANDLE_VALUE;
    // Set for a file that Open opened by path. It stays false over a staged file's handle, which
    // must survive the closing of the mmio file, as it is used again to read the file back.
    bool owned = false; // closed with the mmio file
    DWORD error = 0;
    // Unlike the frame count in MmioWriter, this counts bytes that WriteFile reported as written,
    // including those of a write that was cut short.
    int64_t landed = 0; // the end of the furthest bytes written

    // mmio keeps a procedure's state in three DWORDs: the pointer goes in two.
    static void Attach(MMIOINFO& info, HandleIo* io)
    {
        // A pointer of 0x00007FF612345678 is stored as 0x12345678 and 0x00007FF6. Widening to 64
        // bits before the shift keeps it defined in a 32-bit build, where the upper half is then
        // zero.
        const auto bits = reinterpret_cast<uintptr_t>(io);
        info.adwInfo[0] = static_cast<DWORD>(bits & 0xFFFFFFFFu);
        info.adwInfo[1] = static_cast<DWORD>(static_cast<uint64_t>(bits) >> 32);
    }
    static HandleIo& Of(const MMIOINFO& info)
    {
        return *reinterpret_cast<HandleIo*>(
            static_cast<uintptr_t>(static_cast<uint64_t>(info.adwInfo[1]) << 32 | info.adwInfo[0]));
    }

    // mmio calls this for all access to the file, and `state` is its MMIOINFO, with the two DWORDs
    // that Attach filled in. The HandleIo must therefore stay alive, at the same address, until
    // mmioClose has returned.
    static LRESULT CALLBACK Procedure(LPSTR state, UINT message, LPARAM first, LPARAM second)
    {
        MMIOINFO& info = *reinterpret_cast<MMIOINFO*>(state);
        switch (message) {
        case MMIOM_OPEN:
            // mmioOpen passes the procedure's DWORDs on, which say where the handle is.
            info.lDiskOffset = 0;
            return MMSYSERR_NOERROR;
        case MMIOM_CLOSE:
            if (Of(info).owned)
                CloseHandle(Of(info).file);
            return 0;
        case MMIOM_READ:
        case MMIOM_WRITE:
        case MMIOM_WRITEFLUSH:
            return Of(info).Transfer(info, message == MMIOM_READ, reinterpret_cast<void*>(first),
                                     static_cast<LONG>(second));
        case MMIOM_SEEK:
            return Of(info).Seek(info, static_cast<LONG>(first), static_cast<int>(second));
        default:
            return -1;
        }
    }

    LRESULT Transfer(MMIOINFO& info, bool reading, void* data, LONG count)
    {
        // Giving the offset with each call makes the handle's own file pointer irrelevant, so a
        // writer and the reader that checks its file can share one handle, each with its own
        // lDiskOffset.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(info.lDiskOffset);
        DWORD done = 0;
        const BOOL ok = reading ? ReadFile(file, data, static_cast<DWORD>(count), &done, &at)
                                : WriteFile(file, data, static_cast<DWORD>(count), &done, &at);
        // A read at an explicit offset at or past the end fails with ERROR_HANDLE_EOF. That is an
        // ordinary end of file here: `done` is 0 and no error is recorded.
        if (!ok && GetLastError() != ERROR_HANDLE_EOF) {
            if (error == 0)
                error = GetLastError();
            return -1;
        }
        // Recorded before the check for a short write, so the part that did land counts. If 4096
        // of 8192 bytes at offset 8192 are written, `landed` becomes 12288, the call fails as a
        // full disk and lDiskOffset stays at 8192.
        if (!reading)
            landed = std::max<int64_t>(landed, int64_t{info.lDiskOffset} + done);
        if (!reading && done != static_cast<DWORD>(count)) {
            if (error == 0)
                error = ERROR_DISK_FULL;
            return -1;
        }
        info.lDiskOffset += static_cast<LONG>(done);
        return static_cast<LRESULT>(done);
    }

    LRESULT Seek(MMIOINFO& info, LONG offset, int origin)
    {
        LARGE_INTEGER size{};
        const int64_t base = origin == SEEK_CUR ? info.lDiskOffset
                             : origin == SEEK_END
                                 ? (GetFileSizeEx(file, &size) ? size.QuadPart : -1)
                                 : 0;
        // Computed in 64 bits and then limited to what the LONG lDiskOffset can hold. Seeking to
        // the end of a file larger than that fails, and OpenReaderOver then refuses the file.
        const int64_t position = base + offset;
        if (base < 0 || position < 0 || position > 0x7FFFFFFF)
            return -1;
        info.lDiskOffset = static_cast<LONG>(position);
        return info.lDiskOffset;
    }
};

bool IsDirectory(const std::filesystem::path& path)
{
    const DWORD attributes = GetFileAttributesW(ApiPath(path).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them, so a failed query
    // must be ruled out first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens an mmio file over `io`'s handle; null when mmio refused.
HMMIO OpenOver(HandleIo& io, DWORD flags)
{
    MMIOINFO info{};
    // With a procedure given, mmio sends it the file access instead of opening a file by name, so
    // the name below is only a placeholder.
    info.pIOProc = HandleIo::Procedure;
    HandleIo::Attach(info, &io);
    wchar_t name[] = L"handle";
    // The buffer means that a write may reach the disk only in a later mmioWrite, an ascend or the
    // close. Callers therefore look at io.error as well as at mmio's own result.
    return mmioOpenW(name, &info, flags | MMIO_ALLOCBUF);
}

class MmioReader : public AudioReader {
public:
    MmioReader(std::unique_ptr<HandleIo> io, HMMIO file, const InputFormat& format,
               SampleEncoding encoding, size_t frameBytes, DWORD dataBytes)
        : m_io(std::move(io)), m_file(file), m_format(format), m_encoding(encoding),
          m_frameBytes(frameBytes), m_remaining(dataBytes)
    {
    }
    // Closing calls back into the HandleIo, which is still there because members are destroyed
    // after the destructor's body has run.
    ~MmioReader() override { mmioClose(m_file, 0); }

    const InputFormat& Format() const override { return m_format; }

    size_t Read(int32_t* samples, size_t frames) override
    {
        // Limited to what is left of the data chunk, so that chunks following it are not read as
        // samples.
        const size_t wanted = std::min<size_t>(frames * m_frameBytes, m_remaining);
        m_bytes.resize(wanted);
        const LONG n = wanted > 0 ? mmioRead(m_file, reinterpret_cast<HPSTR>(m_bytes.data()),
                                             static_cast<LONG>(wanted))
                                  : 0;
        if (n <= 0) {
            // A system error is the most precise reason, so it comes first. Reaching the end of
            // the data leaves m_remaining at 0 and is no error.
            if (m_remaining > 0 && m_error.empty())
                m_error = m_io->error != 0 ? SystemErrorText(m_io->error)
                          : n < 0          ? "the file could not be read"
                                           : "the file ended early";
            // Makes the end final: later calls ask mmio for nothing and return 0.
            m_remaining = 0;
            return 0;
        }
        m_remaining -= static_cast<DWORD>(n);
        // Rounds down, so a partial frame at the end of the data is dropped. With 4-byte frames,
        // 10 bytes give 2 frames.
        const size_t got = static_cast<size_t>(n) / m_frameBytes;
        ToFullScale(m_bytes.data(), m_encoding, got * static_cast<size_t>(m_format.channels),
                    samples);
        m_framesRead += static_cast<int64_t>(got);
        return got;
    }

    int64_t FileFramesRead() const override { return m_framesRead; }
    std::string ReadError() const override { return m_error; }

private:
    std::unique_ptr<HandleIo> m_io; // outlives the mmio file
    HMMIO m_file;
    InputFormat m_format;
    SampleEncoding m_encoding;
    size_t m_frameBytes;
    // Bytes of the data chunk not read yet, starting from what the file really holds and not from
    // what the header claims.
    DWORD m_remaining;
    std::vector<BYTE> m_bytes;
    int64_t m_framesRead = 0;
    std::string m_error;
};

std::unique_ptr<AudioReader> OpenReaderOver(std::unique_ptr<HandleIo> io, std::string& error);

// mmio keeps its file offsets in a LONG, so its files end at 2 GiB, within a WAV file's 4 GiB.
constexpr int64_t kMostWavBytes = 0x7FFFFFFF - 64;

class MmioWriter : public AudioWriter {
public:
    MmioWriter(std::unique_ptr<HandleIo> io, HMMIO file, const MMCKINFO& riff, const MMCKINFO& data,
               size_t frameBytes)
        : m_io(std::move(io)), m_file(file), m_riff(riff), m_data(data), m_frameBytes(frameBytes)
    {
    }
    ~MmioWriter() override
    {
        // Reached with an open file only when neither close method ran. The staged file's handle
        // stays open, since the HandleIo does not own it.
        if (m_file != nullptr)
            mmioClose(m_file, 0);
    }

    bool Write(const void* samples, size_t frames) override
    {
        const int64_t bytes = static_cast<int64_t>(frames * m_frameBytes);
        if (bytes == 0)
            return true;
        // A block that would pass the limit is refused whole, before any of it is written. The
        // check also keeps `bytes` within the LONG that mmioWrite takes.
        if (m_bytes + bytes > kMostWavBytes)
            return Fail("the output outgrew the 2 GiB of a WAV file this build writes");
        // A full count alone does not prove success, because mmio may only have buffered the
        // bytes. The recorded error shows whether any flush so far has failed.
        if (mmioWrite(m_file, static_cast<const char*>(samples), static_cast<LONG>(bytes)) !=
                bytes ||
            m_io->error != 0)
            return Fail(m_io->error != 0 ? SystemErrorText(m_io->error) : LastSystemError(),
                        m_io->error);
        m_bytes += bytes;
        m_frames += static_cast<int64_t>(frames);
        return true;
    }

    // Ascending fills in the sizes of the data chunk and of the RIFF chunk; the file read back
    // must then give every frame written.
    bool Close() override
    {
        // The data chunk lies inside the RIFF chunk, so it has to be ascended from first.
        const bool ascended = mmioAscend(m_file, &m_data, 0) == MMSYSERR_NOERROR &&
                              mmioAscend(m_file, &m_riff, 0) == MMSYSERR_NOERROR;
        const bool closed = mmioClose(m_file, 0) == MMSYSERR_NOERROR;
        // Keeps the destructor from closing the file a second time.
        m_file = nullptr;
        // After an earlier failure the file is closed but still reported as failed, with the first
        // reason kept.
        if (!m_error.empty())
            return false;
        if (!ascended || !closed || m_io->error != 0)
            return Fail("completing the file failed: " + (m_io->error != 0
                                                              ? SystemErrorText(m_io->error)
                                                              : std::string("mmio refused")),
                        m_io->error);
        return ReadsBack("written");
    }

    // The file is cut back to its last whole frame that landed, which gives back what the failed
    // write took, and the two sizes are written in place.
    bool CloseWithWhatLanded() override
    {
        // Closing comes first because it may still flush buffered bytes, which can move `landed`,
        // and because mmio must not write again once the file has been cut.
        mmioClose(m_file, 0);
        m_file = nullptr;
        const int64_t start = m_data.dwDataOffset;
        const int64_t frameBytes = static_cast<int64_t>(m_frameBytes);
        // With samples starting at 44, 4-byte frames and `landed` at 1047, the 1003 sample bytes
        // round down to 1000 and the file is cut to 1044 bytes. The RIFF size becomes 1036, as it
        // leaves out its own 8-byte header, and the data size 1000. If not even the header landed
        // whole, max() keeps the count at zero frames.
        const int64_t keep =
            start + std::max<int64_t>(0, m_io->landed - start) / frameBytes * frameBytes;
        LARGE_INTEGER end{};
        end.QuadPart = keep;
        const DWORD riffSize = static_cast<DWORD>(keep - 8);
        const DWORD dataSize = static_cast<DWORD>(keep - start);
        // The cut comes before the size fields are written, so the space is given back first. The
        // RIFF size sits at offset 4 and the data size in the four bytes just before the samples.
        if (!SetFilePointerEx(m_io->file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(m_io->file) ||
            !WriteAt(4, riffSize) || !WriteAt(start - 4, dataSize)) {
            m_error = SystemErrorText(GetLastError());
            return false;
        }
        // Until now this counted the frames mmio had accepted, some of which may never have
        // reached the disk. FramesHeld() and the check below need the number that remains.
        m_frames = dataSize / frameBytes;
        m_io->error = 0;
        return ReadsBack("kept");
    }

    int64_t FramesHeld() const override { return m_frames; }
    const std::string& Error() const override { return m_error; }
    bool OutOfRoom() const override { return m_outOfRoom; }

private:
    // Whether the file, read back through the same handle (the staged file has no other way in),
    // holds every frame `what` ("written", "kept").
    bool ReadsBack(const char* what)
    {
        auto reading = std::make_unique<HandleIo>();
        // `owned` stays false, so closing this reader leaves the staged file's handle open.
        reading->file = m_io->file;
        std::string error;
        const std::unique_ptr<AudioReader> reader = OpenReaderOver(std::move(reading), error);
        if (reader == nullptr)
            return Fail("it cannot be read back: " + error);
        // `frames` comes from the size in the header and `framesPresent` from the bytes in the
        // file, so comparing both checks the size fields as well as the samples.
        if (reader->Format().frames != m_frames || reader->Format().framesPresent != m_frames)
            return Fail("reading it back gives " + std::to_string(reader->Format().framesPresent) +
                        " of the " + std::to_string(m_frames) + " frames " + what);
        return true;
    }

    bool WriteAt(int64_t offset, DWORD value)
    {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        DWORD done = 0;
        return WriteFile(m_io->file, &value, sizeof value, &done, &at) && done == sizeof value;
    }

    // `code`: the system's error, where a call failed.
    bool Fail(const std::string& reason, DWORD code = 0)
    {
        // Only the first reason is kept, together with its code, so that m_outOfRoom describes the
        // same failure as m_error. A later failure is usually just a consequence.
        if (m_error.empty()) {
            m_error = reason;
            m_outOfRoom = IsOutOfRoom(static_cast<long>(code));
        }
        return false;
    }

    std::unique_ptr<HandleIo> m_io; // outlives the mmio file
    HMMIO m_file;
    // Both chunk records come from the creation of the header. mmioAscend needs them to find and
    // fill in the sizes, and m_data also tells where the samples start.
    MMCKINFO m_riff;
    MMCKINFO m_data;
    size_t m_frameBytes;
    // Sample bytes accepted so far, without the header; used only for the size limit.
    int64_t m_bytes = 0;
    int64_t m_frames = 0;
    std::string m_error;
    bool m_outOfRoom = false;
};

std::unique_ptr<AudioReader> OpenReaderOver(std::unique_ptr<HandleIo> io, std::string& error)
{
    HMMIO file = OpenOver(*io, MMIO_READ);
    if (file == nullptr) {
        error = "mmio cannot read the file";
        return nullptr;
    }
    // Closing the mmio file also closes the handle when the HandleIo owns it, so a failure from
    // here on needs no other cleanup.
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
    // The structure starts zeroed and takes at most its own size. A plain 16-byte chunk leaves the
    // extensible fields at zero, and a longer chunk is read only in part.
    const LONG formatBytes =
        static_cast<LONG>(std::min<DWORD>(chunk.cksize, static_cast<DWORD>(sizeof wave)));
    if (mmioRead(file, reinterpret_cast<HPSTR>(&wave), formatBytes) != formatBytes)
        return fail("the WAV file's format chunk is cut short");
    // Moves to the end of the format chunk, however much of it was read, so that the search for
    // the data chunk starts at a chunk boundary.
    mmioAscend(file, &chunk, 0);

    const WAVEFORMATEX& base = wave.Format;
    WORD tag = 0;
    if (!WaveFormatTag(base, static_cast<size_t>(formatBytes), tag))
        return fail("the WAV file's extensible format is not PCM or float");
    SampleEncoding encoding{};
    if (!WaveSampleEncoding(tag, base.wBitsPerSample, encoding))
        return fail("the WAV file's sample format is neither 8/16/24/32-bit PCM nor float");
    // For stereo at 24 bits this is 2 * 3 = 6, and nBlockAlign has to agree. Zero channels are
    // refused because the frame counts below and MmioReader::Read divide by this value.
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
    // If the header announces 1000 bytes, 600 are there and a frame takes 4, framesPresent is 150
    // and frames is 250, which shows the cut. An open size makes the two equal. Zero counts as
    // open too, so an empty data chunk at the end of the file gives 0 frames.
    const DWORD presentBytes = open ? available : std::min(data.cksize, available);

    InputFormat format;
    // The rate is passed on as found, and a file at another rate still opens here; ResampleTo16k
    // is what turns it down.
    format.sampleRate = static_cast<int>(base.nSamplesPerSec);
    format.channels = base.nChannels;
    format.framesPresent = static_cast<int64_t>(presentBytes / frameBytes);
    format.frames = open ? format.framesPresent : static_cast<int64_t>(data.cksize / frameBytes);
    format.description = Description(tag, base.wBitsPerSample);
    return std::make_unique<MmioReader>(std::move(io), file, format, encoding, frameBytes,
                                        presentBytes);
}

std::unique_ptr<AudioReader> Open(const std::filesystem::path& path, std::string& error)
{
    auto io = std::make_unique<HandleIo>();
    io->file = CreateFileW(ApiPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (io->file == INVALID_HANDLE_VALUE) {
        // Saved at once, because IsDirectory makes further system calls that can replace the last
        // error.
        const DWORD code = GetLastError();
        error = code == ERROR_FILE_NOT_FOUND ? "no such file"
                : code == ERROR_ACCESS_DENIED && IsDirectory(path)
                    ? "it is a directory"
                    : "cannot open the file: " + SystemErrorText(code);
        return nullptr;
    }
    io->owned = true;
    // Reading needs offsets and a file size, which pipes and consoles do not have. No mmio file
    // exists yet, so the handle is closed directly.
    if (GetFileType(io->file) != FILE_TYPE_DISK) {
        CloseHandle(io->file);
        error = "it is not a file";
        return nullptr;
    }
    return OpenReaderOver(std::move(io), error);
}

std::unique_ptr<AudioWriter> Create(StagedFile& staged, const OutputFormat& format,
                                    std::string& error)
{
    const bool isFloat = format.sampleType == SampleType::Float32;
    WAVEFORMATEXTENSIBLE wave =
        ExtensibleFormat(static_cast<WORD>(format.channels), static_cast<DWORD>(format.sampleRate),
                         isFloat ? 32 : 16, isFloat);
    // Plain PCM keeps the 16-byte chunk every reader knows; more than two channels or float
    // take the extensible form.
    LONG formatBytes = sizeof wave;
    // Only the first 16 bytes of the structure are then written, up to and including
    // wBitsPerSample, and the samples start at 12 + 8 + 16 + 8 = 44.
    if (!isFloat && format.channels <= 2) {
        wave.Format.wFormatTag = WAVE_FORMAT_PCM;
        formatBytes = 16;
    }

    auto io = std::make_unique<HandleIo>();
    io->file = static_cast<HANDLE>(staged.Handle());
    HMMIO file = OpenOver(*io, MMIO_WRITE);
    if (file == nullptr) {
        error = "mmio cannot write the file";
        return nullptr;
    }
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    MMCKINFO chunk{};
    chunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    MMCKINFO data{};
    data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    // The order makes the file's layout: the format chunk is completed before the data chunk
    // begins. The RIFF and data chunks are left open, and the file stands where the first sample
    // goes.
    if (mmioCreateChunk(file, &riff, MMIO_CREATERIFF) != MMSYSERR_NOERROR ||
        mmioCreateChunk(file, &chunk, 0) != MMSYSERR_NOERROR ||
        mmioWrite(file, reinterpret_cast<const char*>(&wave), formatBytes) != formatBytes ||
        mmioAscend(file, &chunk, 0) != MMSYSERR_NOERROR ||
        mmioCreateChunk(file, &data, 0) != MMSYSERR_NOERROR) {
        // Closed before io->error is read, since the header may still be in mmio's buffer and fail
        // only in the flush.
        mmioClose(file, 0);
        error = "cannot write the WAV header" +
                (io->error != 0 ? ": " + SystemErrorText(io->error) : std::string());
        return nullptr;
    }
    return std::make_unique<MmioWriter>(std::move(io), file, riff, data, wave.Format.nBlockAlign);
}

// Uses the same byte limit as MmioWriter::Write. Stereo 16-bit gives 2147483583 / 4 = 536870895
// frames. The format must have at least one channel.
int64_t MostFrames(const OutputFormat& format)
{
    const int64_t frameBytes =
        int64_t{format.channels} * (format.sampleType == SampleType::Float32 ? 4 : 2);
    return kMostWavBytes / frameBytes;
}

std::set<std::string> ReadExtensions()
{
    return {".wav"};
}

} // namespace

// Does no resampling here: it always returns null with advice in `error`, and the source is closed
// as the parameter goes out of scope. It does not test the rate, so the message only fits a source
// that is not at 16 kHz.
std::unique_ptr<AudioReader> ResampleTo16k(std::unique_ptr<AudioReader> source, std::string& error)
{
    const std::string rate = std::to_string(source->Format().sampleRate);
    error = "it is at " + rate +
            " Hz and this build reads 16 kHz WAV only; convert it first, e.g. "
            "`sox in.wav -r 16000 out.wav`";
    return nullptr;
}

FileLibrary MmioLibrary()
{
    return {"mmio", ReadExtensions, Open, {{".wav", Container::Wav}}, Create, MostFrames};
}

} // namespace zirir::host
