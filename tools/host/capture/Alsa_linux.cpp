// Capture devices on Linux through alsa-lib, so that PipeWire and PulseAudio come through their
// ALSA plugins as they do for every other program.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Messages.h"
#include "audiofile/SampleFormats.h"
#include "capture/CaptureDevice.h"
#include "capture/DeviceApis.h"
#include "pipeline/BlockSource.h"
#include "system/HostSystem.h"

namespace zirir::host {

namespace {

constexpr snd_pcm_uframes_t kPeriodFrames = 800;
constexpr unsigned kPeriods = 8;

// The formats the host reads, best first.
struct AlsaFormat {
    snd_pcm_format_t alsa;
    SampleEncoding encoding;
};
constexpr AlsaFormat kFormats[] = {
    {SND_PCM_FORMAT_S32_LE, SampleEncoding::Signed32},
    {SND_PCM_FORMAT_S24_LE, SampleEncoding::Signed24In32},
    {SND_PCM_FORMAT_S24_3LE, SampleEncoding::Signed24},
    {SND_PCM_FORMAT_S16_LE, SampleEncoding::Signed16},
    {SND_PCM_FORMAT_FLOAT_LE, SampleEncoding::Float32},
};

// alsa-lib prints its own errors on standard error, which belongs to the host's messages: the
// first since it was cleared is kept instead, for a message that needs the cause (where its
// configuration is wrong).
std::string g_firstAlsaMessage;

void Keep(const char* file, int line, const char*, int, const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (g_firstAlsaMessage.empty())
        g_firstAlsaMessage = std::string(text) + " (" + (file != nullptr ? file : "?") + ":" +
                             std::to_string(line) + ")";
}

void SilenceAlsa()
{
    snd_lib_error_set_handler(Keep);
}

std::string AlsaError(int error)
{
    return snd_strerror(error);
}

// ALSA reads its configuration at the first open; one it cannot read makes every open fail with
// EINVAL, which says nothing of the cause. Empty when it reads.
std::string ConfigurationError()
{
    g_firstAlsaMessage.clear();
    const int read = snd_config_update();
    if (read >= 0)
        return {};
    const char* path = std::getenv("ALSA_CONFIG_PATH");
    return "ALSA cannot read its configuration" +
           (path != nullptr ? " (ALSA_CONFIG_PATH " + QuotedText(path) + ")" : std::string()) +
           ": " + AlsaError(read) +
           (g_firstAlsaMessage.empty() ? std::string() : "; ALSA says: " + g_firstAlsaMessage);
}

// "1 to 2 channels, 48000 Hz, S16_LE" for what a device's hardware parameters allow.
std::string Offers(snd_pcm_hw_params_t* params)
{
    unsigned minChannels = 0, maxChannels = 0, minRate = 0, maxRate = 0;
    snd_pcm_hw_params_get_channels_min(params, &minChannels);
    snd_pcm_hw_params_get_channels_max(params, &maxChannels);
    snd_pcm_hw_params_get_rate_min(params, &minRate, nullptr);
    snd_pcm_hw_params_get_rate_max(params, &maxRate, nullptr);
    std::string text = minChannels == maxChannels
                           ? Plural(minChannels, "channel", "channels")
                           : std::to_string(minChannels) + " to " +
                                 (maxChannels > 1024 ? std::string("any number of")
                                                     : std::to_string(maxChannels)) +
                                 " channels";
    // A plugin that converts (plug, PulseAudio, PipeWire) takes nearly anything.
    if (maxRate > 768000)
        text += ", any rate";
    else
        text += ", " + (minRate == maxRate
                            ? std::to_string(minRate) + " Hz"
                            : std::to_string(minRate) + " to " + std::to_string(maxRate) + " Hz");
    std::string formats;
    snd_pcm_format_mask_t* mask = nullptr;
    snd_pcm_format_mask_alloca(&mask);
    snd_pcm_hw_params_get_format_mask(params, mask);
    int count = 0;
    for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
        if (!snd_pcm_format_mask_test(mask, static_cast<snd_pcm_format_t>(f)))
            continue;
        if (++count <= 6)
            formats += std::string(formats.empty() ? "" : " ") +
                       snd_pcm_format_name(static_cast<snd_pcm_format_t>(f));
    }
    if (count > 6)
        formats += " and " + std::to_string(count - 6) + " more";
    return text + (formats.empty() ? "" : ", " + formats);
}

class AlsaCapture : public CaptureDevice {
public:
    AlsaCapture(std::string name, snd_pcm_t* pcm, SampleEncoding encoding, unsigned channels,
                unsigned rate, snd_pcm_uframes_t bufferFrames, std::string description)
        : CaptureDevice(std::move(name)), m_pcm(pcm), m_encoding(encoding),
          m_bufferFrames(bufferFrames)
    {
        m_info.sampleRate = static_cast<int>(rate);
        m_info.channels = static_cast<int>(channels);
        m_info.description = std::move(description);
    }
    ~AlsaCapture() override { snd_pcm_close(m_pcm); }

    const InputFormat& Format() const override { return m_info; }

private:
    size_t ReadDevice(int32_t* samples, size_t frames) override
    {
        const size_t count = frames * static_cast<size_t>(m_info.channels);
        m_raw.resize(count * BytesPerSample(m_encoding));
        while (!Over()) {
            const snd_pcm_sframes_t n = snd_pcm_readi(m_pcm, m_raw.data(), frames);
            if (n > 0) {
                ToFullScale(m_raw.data(), m_encoding,
                            static_cast<size_t>(n) * static_cast<size_t>(m_info.channels), samples);
                m_framesRead += n;
                Anchor();
                return static_cast<size_t>(n);
            }
            if (n == -EINTR || n == -EAGAIN || n == 0)
                continue; // a signal: Over() says whether it was the one to stop
            if (n == -EPIPE)
                RecoverFromOverrun();
            else if (!Recover(static_cast<int>(n)))
                break;
        }
        return 0;
    }

    // Where the device stood after a read: when, the frames read so far, and those it held for
    // the next read. A device whose buffer ran over (or that cannot tell) leaves the anchor as it
    // was, at the last read before.
    void Anchor()
    {
        const snd_pcm_sframes_t held = snd_pcm_avail(m_pcm);
        if (held < 0 || static_cast<snd_pcm_uframes_t>(held) > m_bufferFrames)
            return;
        m_anchor = std::chrono::steady_clock::now();
        m_anchorRead = m_framesRead;
        m_anchorHeld = held;
        m_anchored = true;
    }

    // The frames the device dropped are all it produced since the anchor that never reached a
    // read: those it then held, and those of the time until it starts again, less what was read
    // meanwhile (the recovery discards what the buffer held). Measured by the clock, since
    // drivers and plugins alike may stamp nothing; over the short time since the last read its
    // drift is nothing. The clock is read before the start: what the device captures from then
    // on reaches the next read, and a loaded machine may take a while to return from the start.
    void RecoverFromOverrun()
    {
        const int recovered = snd_pcm_recover(m_pcm, -EPIPE, 1);
        if (recovered < 0) {
            End(CaptureEvent::Kind::DeviceLost, AlsaError(recovered));
            return;
        }
        const auto restarted = std::chrono::steady_clock::now();
        snd_pcm_start(m_pcm);
        int64_t lost = 0;
        if (m_anchored) {
            const double elapsed = std::chrono::duration<double>(restarted - m_anchor).count();
            lost = std::llround(elapsed * m_info.sampleRate) + m_anchorHeld -
                   (m_framesRead - m_anchorRead);
        }
        m_anchored = false;
        Overrun(std::max<int64_t>(lost, 0));
    }

    bool Recover(int error)
    {
        // A suspend is resumed by snd_pcm_recover; a device that is gone answers ENODEV or EBADFD.
        if (error != -ENODEV && error != -EBADFD && error != -ENOTTY &&
            snd_pcm_recover(m_pcm, error, 1) == 0)
            return true;
        End(CaptureEvent::Kind::DeviceLost, AlsaError(error));
        return false;
    }

    snd_pcm_t* m_pcm;
    SampleEncoding m_encoding;
    InputFormat m_info;
    snd_pcm_uframes_t m_bufferFrames;
    std::vector<unsigned char> m_raw;
    int64_t m_framesRead = 0;
    bool m_anchored = false;
    std::chrono::steady_clock::time_point m_anchor;
    int64_t m_anchorRead = 0;
    int64_t m_anchorHeld = 0;
};

// One line of a hint's description ("HDA Intel PCH, ALC3246 Analog\nDefault Audio Device").
std::string OneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// The PCMs ALSA's hints name for capture, with their descriptions; a negative error when ALSA
// could not be asked.
int InputHints(std::vector<CaptureDeviceInfo>& devices)
{
    void** hints = nullptr;
    const int listed = snd_device_name_hint(-1, "pcm", &hints);
    if (listed < 0)
        return listed;
    for (void** hint = hints; *hint != nullptr; ++hint) {
        char* name = snd_device_name_get_hint(*hint, "NAME");
        char* description = snd_device_name_get_hint(*hint, "DESC");
        char* direction = snd_device_name_get_hint(*hint, "IOID");
        if (name != nullptr && (direction == nullptr || std::strcmp(direction, "Input") == 0)) {
            CaptureDeviceInfo info;
            info.name = name;
            info.description = description != nullptr ? OneLine(description) : "";
            info.isDefault = info.name == "default";
            devices.push_back(std::move(info));
        }
        std::free(name);
        std::free(description);
        std::free(direction);
    }
    snd_device_name_free_hint(hints);
    return 0;
}

bool List(std::vector<CaptureDeviceInfo>& devices, std::string& error)
{
    SilenceAlsa();
    error = ConfigurationError();
    if (!error.empty())
        return false;
    const int listed = InputHints(devices);
    if (listed < 0) {
        error = "ALSA could not list its devices: " + AlsaError(listed);
        return false;
    }
    // What each device offers, when it opens at once; a busy one says so.
    for (CaptureDeviceInfo& info : devices) {
        snd_pcm_t* pcm = nullptr;
        const int opened =
            snd_pcm_open(&pcm, info.name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (opened == 0) {
            snd_pcm_hw_params_t* params = nullptr;
            snd_pcm_hw_params_alloca(&params);
            if (snd_pcm_hw_params_any(pcm, params) >= 0)
                info.offers = Offers(params);
            snd_pcm_close(pcm);
        } else if (opened == -EBUSY) {
            info.offers = "busy";
        }
    }
    return true;
}

std::unique_ptr<CaptureDevice> Open(const std::string& name, std::string& negotiated,
                                    std::string& error)
{
    SilenceAlsa();
    error = ConfigurationError();
    if (!error.empty())
        return nullptr;
    const std::string device = name.empty() ? "default" : name;
    const std::string quoted = QuotedText(device);
    snd_pcm_t* pcm = nullptr;
    const int opened = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (opened < 0) {
        if (opened == -EBUSY) {
            error = "the capture device " + quoted + " is busy (another program is using it)";
        } else if (name.empty()) {
            error = "there is no capture device (ALSA's default device does not open: " +
                    AlsaError(opened) + ")";
        } else {
            std::vector<CaptureDeviceInfo> known;
            InputHints(known);
            std::string names;
            for (const CaptureDeviceInfo& info : known)
                names += (names.empty() ? "" : ", ") + info.name;
            error = "there is no capture device " + quoted + " (ALSA: " + AlsaError(opened) +
                    "); the devices are: " + (names.empty() ? std::string("none") : names);
        }
        return nullptr;
    }
    // Closes the device unless it is handed on.
    std::unique_ptr<snd_pcm_t, int (*)(snd_pcm_t*)> owner(pcm, snd_pcm_close);

    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_hw_params_alloca(&params);
    snd_pcm_hw_params_any(pcm, params);
    const std::string offers = Offers(params);
    auto refuse = [&](const std::string& why) {
        error = "the capture device " + quoted + " " + why + "; it offers " + offers;
        return nullptr;
    };
    if (snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return refuse("cannot be read with interleaved samples");
    // Hardware rates only: another rate is brought to 16 kHz by the host's own resampler, of
    // better quality than ALSA's.
    snd_pcm_hw_params_set_rate_resample(pcm, params, 0);

    // Four channels, else the most that spread to the microphones.
    unsigned channels = 0;
    for (unsigned wanted = kMicrophones; wanted > 0 && channels == 0; --wanted)
        if (Spreads(static_cast<int>(wanted)) &&
            snd_pcm_hw_params_test_channels(pcm, params, wanted) == 0)
            channels = wanted;
    if (channels == 0 || snd_pcm_hw_params_set_channels(pcm, params, channels) < 0)
        return refuse("has no 1, 2 or 4 channel mode the host can spread to four microphones");

    const AlsaFormat* chosen = nullptr;
    for (const AlsaFormat& candidate : kFormats)
        if (snd_pcm_hw_params_test_format(pcm, params, candidate.alsa) == 0) {
            chosen = &candidate;
            break;
        }
    const snd_pcm_format_t format = chosen != nullptr ? chosen->alsa : SND_PCM_FORMAT_UNKNOWN;
    if (chosen == nullptr || snd_pcm_hw_params_set_format(pcm, params, format) < 0)
        return refuse("offers no sample format the host reads (S32, S24, S16 or float)");

    unsigned rate = kLibraryRate;
    int direction = 0;
    if (snd_pcm_hw_params_set_rate_near(pcm, params, &rate, &direction) < 0)
        return refuse("offers no sample rate");

    snd_pcm_uframes_t period = kPeriodFrames;
    snd_pcm_hw_params_set_period_size_near(pcm, params, &period, &direction);
    snd_pcm_uframes_t buffer = period * kPeriods;
    snd_pcm_hw_params_set_buffer_size_near(pcm, params, &buffer);
    const int applied = snd_pcm_hw_params(pcm, params);
    if (applied < 0)
        return refuse("refused the format " + std::to_string(channels) + " x " +
                      snd_pcm_format_name(format) + " at " + std::to_string(rate) +
                      " Hz (ALSA: " + AlsaError(applied) + ")");
    snd_pcm_hw_params_get_period_size(params, &period, &direction);
    snd_pcm_hw_params_get_buffer_size(params, &buffer);

    const std::string description = std::to_string(channels) + " x " + snd_pcm_format_name(format) +
                                    " at " + std::to_string(rate) + " Hz";
    negotiated = "capturing from " + quoted + ": " + description + " (periods of " +
                 std::to_string(period) + " frames, buffer " + std::to_string(buffer) + ")";
    return std::make_unique<AlsaCapture>(device, owner.release(), chosen->encoding, channels, rate,
                                         buffer, description);
}

} // namespace

DeviceApi AlsaApi()
{
    return {"ALSA", List, Open};
}

} // namespace zirir::host
