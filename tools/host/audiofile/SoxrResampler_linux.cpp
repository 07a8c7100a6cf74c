// Other rates brought to 16 kHz on Linux: libsoxr's streaming resampler, for files and devices.
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audiofile/AudioIo.h"

namespace zirir::host {

namespace {

// Streams the source through soxr and ends at the resampled length of what the source gave.
class SoxrResampler : public AudioReader {
public:
    SoxrResampler(std::unique_ptr<AudioReader> source, soxr_t soxr)
        : m_source(std::move(source)), m_soxr(soxr), m_format(m_source->Format())
    {
        m_ratio = static_cast<double>(kLibraryRate) / m_format.sampleRate;
        m_format.sampleRate = kLibraryRate;
        m_format.frames = Resampled(m_format.frames);
        m_format.framesPresent = Resampled(m_format.framesPresent);
        m_input.resize(kChunkFrames * Channels());
    }
    ~SoxrResampler() override { soxr_delete(m_soxr); }

    const InputFormat& Format() const override { return m_format; }

    const InputFormat& FileFormat() const override { return m_source->FileFormat(); }
    int64_t FileFramesRead() const override { return m_source->FileFramesRead(); }
    std::string ReadError() const override
    {
        return m_error.empty() ? m_source->ReadError() : m_error;
    }

    size_t Read(int32_t* samples, size_t frames) override
    {
        size_t done = 0;
        while (done < frames) {
            if (m_pendingFrame < PendingFrames()) {
                const size_t n = std::min(frames - done, PendingFrames() - m_pendingFrame);
                std::copy_n(m_pending.begin() + static_cast<ptrdiff_t>(m_pendingFrame * Channels()),
                            n * Channels(), samples + done * Channels());
                m_pendingFrame += n;
                done += n;
                continue;
            }
            if (!Refill())
                break;
        }
        return done;
    }

private:
    static constexpr size_t kChunkFrames = 4096;

    int64_t Resampled(int64_t frames) const
    {
        return frames == kUnknownLength
                   ? kUnknownLength
                   : static_cast<int64_t>(std::llround(static_cast<double>(frames) * m_ratio));
    }

    size_t Channels() const { return static_cast<size_t>(m_format.channels); }
    size_t PendingFrames() const { return m_pending.size() / Channels(); }

    // Produces the next piece of output; false once the whole length has been delivered, or
    // when the resampler failed (ReadError says why; its output stops there, not padded).
    bool Refill()
    {
        m_pending.clear();
        m_pendingFrame = 0;
        while (m_pending.empty()) {
            if (m_produced >= Target() || !m_error.empty())
                return false;
            if (!m_sourceDone) {
                const size_t n = m_source->Read(m_input.data(), kChunkFrames);
                if (n == 0) {
                    m_sourceDone = true;
                    continue;
                }
                m_consumed += static_cast<int64_t>(n);
                Process(m_input.data(), n);
            } else if (!m_flushed) {
                if (Process(nullptr, 0) == 0)
                    m_flushed = true;
            } else {
                // Whatever the filter left short of the length is silence.
                m_pending.assign(static_cast<size_t>(Target() - m_produced) * Channels(), 0);
            }
            const int64_t room = Target() - m_produced;
            if (static_cast<int64_t>(PendingFrames()) > room)
                m_pending.resize(static_cast<size_t>(room) * Channels());
            m_produced += static_cast<int64_t>(PendingFrames());
        }
        return true;
    }

    // The length is known only at the end of the source; until then nothing limits the output.
    int64_t Target() const
    {
        return m_sourceDone ? static_cast<int64_t>(std::llround(m_consumed * m_ratio)) : INT64_MAX;
    }

    // Feeds `frames` frames (null: the end of the stream) and appends all output; returns the
    // number of frames it produced. A failure keeps its reason in m_error.
    size_t Process(const int32_t* input, size_t frames)
    {
        size_t produced = 0;
        size_t fed = 0;
        do {
            const size_t capacity = static_cast<size_t>(std::ceil((frames - fed) * m_ratio)) + 64;
            std::vector<int32_t> out(capacity * Channels());
            size_t used = 0;
            size_t made = 0;
            const soxr_error_t failure =
                soxr_process(m_soxr, input != nullptr ? input + fed * Channels() : nullptr,
                             frames - fed, &used, out.data(), capacity, &made);
            if (failure != nullptr) {
                m_error = std::string("the resampler failed: ") + failure;
                break;
            }
            fed += used;
            m_pending.insert(m_pending.end(), out.begin(),
                             out.begin() + static_cast<ptrdiff_t>(made * Channels()));
            produced += made;
            if (input == nullptr || (used == 0 && made == 0))
                break;
        } while (fed < frames);
        return produced;
    }

    std::unique_ptr<AudioReader> m_source;
    soxr_t m_soxr;
    InputFormat m_format;
    double m_ratio = 1.0;
    std::vector<int32_t> m_input;
    std::vector<int32_t> m_pending;
    size_t m_pendingFrame = 0;
    int64_t m_consumed = 0;
    int64_t m_produced = 0;
    bool m_sourceDone = false;
    bool m_flushed = false;
    std::string m_error;
};

} // namespace

namespace {

// soxr builds its filters in soxr_create and at the first call, and does not check its
// allocations: out of memory (an address-space limit) it crashes. The room they take is asked for
// and given back first, so that too little of it is a failure with its reason. This is a guess
// made ahead: soxr allocates more as it goes, which the check cannot see.
constexpr size_t kFilterRoom = 1 << 20;

bool HasRoomForFilters()
{
    // A compiler may drop a malloc whose block is only freed and take it as a success (clang does
    // at -O2); the pointer given to an empty asm is one it must assume is used.
    void* room = std::malloc(kFilterRoom);
    asm volatile("" : : "r"(room) : "memory");
    std::free(room);
    return room != nullptr;
}

} // namespace

std::unique_ptr<AudioReader> ResampleTo16k(std::unique_ptr<AudioReader> source, std::string& error)
{
    if (!HasRoomForFilters()) {
        error = "out of memory: the resampler's filters need about 1 MB";
        return nullptr;
    }
    const InputFormat& format = source->Format();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT32_I, SOXR_INT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failure = nullptr;
    soxr_t soxr =
        soxr_create(format.sampleRate, kLibraryRate, static_cast<unsigned>(format.channels),
                    &failure, &io, &quality, nullptr);
    if (soxr == nullptr || failure != nullptr) {
        error = std::string("the resampler refused: ") + (failure != nullptr ? failure : "");
        return nullptr;
    }
    return std::make_unique<SoxrResampler>(std::move(source), soxr);
}

} // namespace zirir::host
