// Capture devices on Windows: WASAPI in shared mode, event-driven, found through the endpoint
// enumerator; the audio engine converts the mix format to what the host asks for.
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propsys.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "Messages.h"
#include "audiofile/SampleFormats.h"
#include "audiofile/WaveFormat_windows.h"
#include "capture/CaptureDevice.h"
#include "capture/DeviceApis.h"
#include "pipeline/BlockSource.h"
#include "system/Com.h"
#include "system/HostSystem.h"
#include "system/Win32Text.h"

namespace zirir::host {

namespace {

// The engine's buffer: room for several blocks, so that a late read is not yet an overrun.
constexpr REFERENCE_TIME kBufferDuration = 2000000; // 200 ms in 100 ns units
constexpr DWORD kWaitMs = 100;
// The delivered rate is checked after this long, or at the end of a shorter capture that ran for
// at least the second; a quarter off is no clock's drift.
constexpr double kRateCheckSeconds = 2.0;
constexpr double kShortestRateCheckSeconds = 0.25;
constexpr double kRateTolerance = 0.25;

constexpr PROPERTYKEY kFriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};
std::string DeviceId(IMMDevice* device)
{
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id)))
        return {};
    std::string text = WideToUtf8(id);
    CoTaskMemFree(id);
    return text;
}

std::string FriendlyName(IMMDevice* device)
{
    Owned<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.Put())))
        return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(store->GetValue(kFriendlyName, &value)) && value.vt == VT_LPWSTR)
        name = WideToUtf8(value.pwszVal);
    PropVariantClear(&value);
    return name;
}

// The bytes of a format: its header and what cbSize says follows.
size_t FormatSize(const WAVEFORMATEX& format)
{
    return sizeof(WAVEFORMATEX) + format.cbSize;
}

// "2 x 32-bit float at 48000 Hz"
std::string FormatText(const WAVEFORMATEX& format)
{
    WORD tag = 0;
    const bool isFloat =
        WaveFormatTag(format, FormatSize(format), tag) && tag == WAVE_FORMAT_IEEE_FLOAT;
    return std::to_string(format.nChannels) + " x " + std::to_string(format.wBitsPerSample) +
           "-bit " + (isFloat ? "float" : "integer") + " at " +
           std::to_string(format.nSamplesPerSec) + " Hz";
}

std::string MixFormatText(IMMDevice* device)
{
    Owned<IAudioClient> client;
    if (FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.PutVoid())))
        return {};
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(client->GetMixFormat(&mix)))
        return {};
    const std::string text = "shared mode: " + FormatText(*mix);
    CoTaskMemFree(mix);
    return text;
}

// The encoding of a format's samples, where the host converts them itself.
bool EncodingOf(const WAVEFORMATEX& format, SampleEncoding& encoding)
{
    WORD tag = 0;
    return WaveFormatTag(format, FormatSize(format), tag) &&
           WaveSampleEncoding(tag, format.wBitsPerSample, encoding) &&
           format.nBlockAlign == format.nChannels * format.wBitsPerSample / 8;
}

// The event the engine signals for each packet; closed once the stream that signals it is gone.
class EventHandle {
public:
    EventHandle() = default;
    ~EventHandle() { Reset(nullptr); }
    EventHandle(EventHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    EventHandle& operator=(EventHandle&&) = delete;

    HANDLE Get() const { return m_handle; }
    void Reset(HANDLE handle)
    {
        if (m_handle != nullptr)
            CloseHandle(m_handle);
        m_handle = handle;
    }

private:
    HANDLE m_handle = nullptr;
};

class WasapiCapture : public CaptureDevice {
public:
    // Takes what it is given whole, so that nothing is left unowned should its making fail.
    WasapiCapture(std::string name, std::unique_ptr<ComApartment> com, EventHandle event,
                  Owned<IAudioClient> client, Owned<IAudioCaptureClient> capture, int channels,
                  SampleEncoding encoding, UINT32 bufferFrames)
        : CaptureDevice(std::move(name)), m_com(std::move(com)), m_event(std::move(event)),
          m_client(std::move(client)), m_capture(std::move(capture)), m_encoding(encoding),
          m_bufferFrames(bufferFrames)
    {
        m_info.sampleRate = kLibraryRate;
        m_info.channels = channels;
    }
    // The members go in the reverse of their order: the services, the event, the apartment.
    ~WasapiCapture() override
    {
        if (m_started)
            m_client->Stop();
    }

    const InputFormat& Format() const override { return m_info; }

private:
    size_t ReadDevice(int32_t* samples, size_t frames) override
    {
        const size_t channels = static_cast<size_t>(m_info.channels);
        if (!m_started) {
            const HRESULT hr = m_client->Start();
            if (FAILED(hr)) {
                Lose(hr);
                return 0;
            }
            m_started = true;
            m_startedAt = std::chrono::steady_clock::now();
        }
        // What the last packet left over comes first.
        while (m_pendingAt == m_pending.size())
            if (!NextPacket())
                return 0;
        const size_t n = std::min(frames, (m_pending.size() - m_pendingAt) / channels);
        std::copy_n(m_pending.begin() + static_cast<ptrdiff_t>(m_pendingAt), n * channels, samples);
        m_pendingAt += n * channels;
        return n;
    }

    // A capture shorter than the first check is checked at its end.
    void Ended() override
    {
        if (!Lost() && !m_rateChecked)
            CheckRate(true);
    }

    // Takes the next packet into m_pending; waits for the engine's event when there is none.
    bool NextPacket()
    {
        m_pending.clear();
        m_pendingAt = 0;
        for (;;) {
            UINT32 size = 0;
            HRESULT hr = m_capture->GetNextPacketSize(&size);
            if (FAILED(hr)) {
                Lose(hr);
                return false;
            }
            if (size > 0)
                break;
            // Ctrl-C does not signal the event: it is seen within 100 ms, when the wait times
            // out.
            WaitForSingleObject(m_event.Get(), kWaitMs);
            if (Over())
                return false;
        }
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0;
        HRESULT hr = m_capture->GetBuffer(&data, &frames, &flags, &position, nullptr);
        if (FAILED(hr)) {
            Lose(hr);
            return false;
        }
        const size_t channels = static_cast<size_t>(m_info.channels);
        m_pending.assign(frames * channels, 0);
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0 && data != nullptr)
            ToFullScale(data, m_encoding, frames * channels, m_pending.data());
        // The device position says how many frames the gap held.
        if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0 && m_packets > 0) {
            const int64_t lost =
                position > m_nextPosition ? static_cast<int64_t>(position - m_nextPosition) : 0;
            m_framesLost += lost;
            Overrun(lost);
        }
        m_nextPosition = position + frames;
        m_framesReceived += frames;
        ++m_packets;
        hr = m_capture->ReleaseBuffer(frames);
        if (FAILED(hr)) {
            Lose(hr);
            return false;
        }
        if (!m_rateChecked)
            CheckRate(false);
        return !Lost();
    }

    // An engine may agree to 16 kHz and deliver the device's own rate unconverted (Wine does),
    // which nothing in the stream tells: the frames that came are set against the time they
    // took, from the start, once two seconds have passed or when a shorter capture ends. What
    // was read can lag the clock by a buffer at most, which the slow side allows for.
    void CheckRate(bool atEnd)
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_startedAt).count();
        if (seconds < (atEnd ? kShortestRateCheckSeconds : kRateCheckSeconds))
            return;
        m_rateChecked = true;
        const double frames = static_cast<double>(m_framesReceived + m_framesLost);
        const double expected = seconds * kLibraryRate;
        const bool fast = frames > expected * (1 + kRateTolerance);
        const bool slow = frames + m_bufferFrames < expected * (1 - kRateTolerance);
        if (!fast && !slow)
            return;
        // Rounded to a thousand: the measure is no finer.
        const long long rate = std::llround(frames / seconds / 1000.0) * 1000;
        End(CaptureEvent::Kind::WrongRate,
            "delivers about " + std::to_string(rate) + " frames a second where it agreed to " +
                std::to_string(kLibraryRate) +
                ", so its audio is not at the rate it is said to be");
    }

    void Lose(HRESULT hr)
    {
        End(CaptureEvent::Kind::DeviceLost, hr == AUDCLNT_E_DEVICE_INVALIDATED
                                                ? "the device was removed or disabled"
                                                : "the audio engine answered " + ResultText(hr));
    }

    std::unique_ptr<ComApartment> m_com;
    EventHandle m_event;
    Owned<IAudioClient> m_client;
    Owned<IAudioCaptureClient> m_capture;
    SampleEncoding m_encoding;
    const UINT32 m_bufferFrames;
    InputFormat m_info;
    std::vector<int32_t> m_pending;
    size_t m_pendingAt = 0;
    UINT64 m_nextPosition = 0;
    int64_t m_packets = 0;
    bool m_started = false;
    std::chrono::steady_clock::time_point m_startedAt;
    int64_t m_framesReceived = 0;
    int64_t m_framesLost = 0;
    bool m_rateChecked = false;
};

bool CreateEnumerator(Owned<IMMDeviceEnumerator>& enumerator, std::string& error)
{
    const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), enumerator.PutVoid());
    if (FAILED(hr))
        error = "the audio endpoint enumerator is not available (" + ResultText(hr) + ")";
    return SUCCEEDED(hr);
}

// The active capture endpoints: the id --device takes, the friendly name, the default among
// them, and what each offers when `offers` is set.
bool Endpoints(IMMDeviceEnumerator* enumerator, bool offers,
               std::vector<CaptureDeviceInfo>& devices, std::string& error)
{
    std::string defaultId;
    Owned<IMMDevice> defaultDevice;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, defaultDevice.Put())))
        defaultId = DeviceId(defaultDevice.Get());
    Owned<IMMDeviceCollection> collection;
    const HRESULT hr =
        enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, collection.Put());
    if (FAILED(hr)) {
        error = "the capture endpoints cannot be listed (" + ResultText(hr) + ")";
        return false;
    }
    UINT count = 0;
    collection->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
        Owned<IMMDevice> device;
        if (FAILED(collection->Item(i, device.Put())))
            continue;
        CaptureDeviceInfo info;
        info.name = DeviceId(device.Get());
        info.description = FriendlyName(device.Get());
        if (offers)
            info.offers = MixFormatText(device.Get());
        info.isDefault = info.name == defaultId;
        devices.push_back(std::move(info));
    }
    return true;
}

std::string AudioClientError(HRESULT hr)
{
    switch (hr) {
    case AUDCLNT_E_DEVICE_IN_USE:
        return "is busy (another program uses it exclusively)";
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
        return "refuses every format the host asked for";
    case AUDCLNT_E_DEVICE_INVALIDATED:
        return "was removed or disabled";
    default:
        return "cannot be opened (the audio engine answered " + ResultText(hr) + ")";
    }
}

// The default endpoint for the console role, or the one whose id or friendly name is `name`.
bool FindEndpoint(IMMDeviceEnumerator* enumerator, const std::string& name,
                  Owned<IMMDevice>& device, std::string& error)
{
    if (name.empty()) {
        const HRESULT hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.Put());
        if (FAILED(hr))
            error =
                "there is no capture device (no default capture endpoint: " + ResultText(hr) + ")";
        return SUCCEEDED(hr);
    }
    if (SUCCEEDED(enumerator->GetDevice(Utf8ToWide(name).c_str(), device.Put())))
        return true;
    std::vector<CaptureDeviceInfo> endpoints;
    std::string unlisted;
    Endpoints(enumerator, false, endpoints, unlisted);
    std::string names;
    for (const CaptureDeviceInfo& endpoint : endpoints) {
        if (endpoint.description == name)
            enumerator->GetDevice(Utf8ToWide(endpoint.name).c_str(), device.Put());
        names += (names.empty() ? "'" : ", '") + endpoint.description + "' (" + endpoint.name + ")";
    }
    if (device.Get() != nullptr)
        return true;
    error = "there is no capture device " + QuotedText(name) +
            " (no endpoint has that id or friendly name); the devices are: " +
            (names.empty() ? std::string("none") : names);
    return false;
}

// A stream being opened: what its messages name and the shared-mode mix format's bytes.
struct Opening {
    std::string quoted; // the friendly name, quoted
    std::vector<BYTE> mixBytes;
    std::string mixText;

    const WAVEFORMATEX& Mix() const
    {
        return *reinterpret_cast<const WAVEFORMATEX*>(mixBytes.data());
    }
    bool Fail(const std::string& why, std::string& error) const
    {
        error = "the capture device " + quoted + " " + why;
        return false;
    }
};

bool ReadMixFormat(IAudioClient* client, Opening& opening, std::string& error)
{
    WAVEFORMATEX* mix = nullptr;
    const HRESULT hr = client->GetMixFormat(&mix);
    if (FAILED(hr))
        return opening.Fail(AudioClientError(hr), error);
    opening.mixBytes.assign(reinterpret_cast<BYTE*>(mix),
                            reinterpret_cast<BYTE*>(mix) + FormatSize(*mix));
    CoTaskMemFree(mix);
    opening.mixText = FormatText(opening.Mix());
    if (!Spreads(opening.Mix().nChannels))
        return opening.Fail("has no 1, 2 or 4 channel mode the host can spread to four "
                            "microphones; it offers " +
                                opening.mixText + " (shared mode)",
                            error);
    return true;
}

// 32-bit integers at 16 kHz with the device's channels; the engine converts from its mix format
// where that differs. An engine that does not convert (older Windows, Wine) may still take the
// mix format's samples at 16 kHz, which the host converts itself. `stream` names the format the
// stream was initialised with, `how` who converts to it.
bool InitializeStream(IAudioClient* client, const Opening& opening, SampleEncoding& encoding,
                      std::string& stream, std::string& how, std::string& error)
{
    const WAVEFORMATEX& mix = opening.Mix();
    WAVEFORMATEXTENSIBLE wanted = ExtensibleFormat(mix.nChannels, kLibraryRate, 32, false);
    WAVEFORMATEX* closest = nullptr;
    const HRESULT supported =
        client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &wanted.Format, &closest);
    if (closest != nullptr)
        CoTaskMemFree(closest);
    const bool converted = supported != S_OK;
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (converted)
        flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    encoding = SampleEncoding::Signed32;
    stream = FormatText(wanted.Format);
    how = converted ? ", converted by the audio engine from its mix format " + opening.mixText
                    : std::string();
    HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0,
                                    &wanted.Format, nullptr);
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT && EncodingOf(mix, encoding)) {
        std::vector<BYTE> nativeBytes = opening.mixBytes;
        auto& native = *reinterpret_cast<WAVEFORMATEX*>(nativeBytes.data());
        native.nSamplesPerSec = kLibraryRate;
        native.nAvgBytesPerSec = kLibraryRate * native.nBlockAlign;
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                kBufferDuration, 0, &native, nullptr);
        stream = FormatText(native);
        how = ", its samples converted by the host (the engine's mix format is " + opening.mixText +
              ")";
    }
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT)
        return opening.Fail("offers " + opening.mixText +
                                " (shared mode), and the audio engine refused to convert it to " +
                                std::to_string(kLibraryRate) + " Hz (" + ResultText(hr) +
                                "); this build has no resampler of its own",
                            error);
    if (FAILED(hr))
        return opening.Fail(
            AudioClientError(hr) + "; it offers " + opening.mixText + " (shared mode)", error);
    return true;
}

// The event the engine signals for each packet, and the service that hands them out.
bool ConnectCapture(IAudioClient* client, const Opening& opening, EventHandle& event,
                    Owned<IAudioCaptureClient>& capture, std::string& error)
{
    event.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HRESULT hr = event.Get() != nullptr ? client->SetEventHandle(event.Get())
                                        : HRESULT_FROM_WIN32(GetLastError());
    if (SUCCEEDED(hr))
        hr = client->GetService(__uuidof(IAudioCaptureClient), capture.PutVoid());
    if (SUCCEEDED(hr))
        return true;
    return opening.Fail(AudioClientError(hr), error);
}

bool List(std::vector<CaptureDeviceInfo>& devices, std::string& error)
{
    std::string why;
    const std::unique_ptr<ComApartment> com = ComApartment::Enter(why);
    if (com == nullptr) {
        error = "the capture devices cannot be listed: " + why;
        return false;
    }
    Owned<IMMDeviceEnumerator> enumerator;
    return CreateEnumerator(enumerator, error) && Endpoints(enumerator.Get(), true, devices, error);
}

std::unique_ptr<CaptureDevice> Open(const std::string& name, std::string& negotiated,
                                    std::string& error)
{
    std::string why;
    std::unique_ptr<ComApartment> com = ComApartment::Enter(why);
    if (com == nullptr) {
        error = "the capture device cannot be opened: " + why;
        return nullptr;
    }
    Owned<IMMDeviceEnumerator> enumerator;
    Owned<IMMDevice> device;
    if (!CreateEnumerator(enumerator, error) ||
        !FindEndpoint(enumerator.Get(), name, device, error))
        return nullptr;
    const std::string friendlyName = FriendlyName(device.Get());
    Opening opening;
    opening.quoted = QuotedText(friendlyName);

    Owned<IAudioClient> client;
    const HRESULT hr =
        device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.PutVoid());
    if (FAILED(hr)) {
        opening.Fail(AudioClientError(hr), error);
        return nullptr;
    }
    SampleEncoding encoding{};
    std::string stream;
    std::string how;
    EventHandle event;
    Owned<IAudioCaptureClient> capture;
    if (!ReadMixFormat(client.Get(), opening, error) ||
        !InitializeStream(client.Get(), opening, encoding, stream, how, error) ||
        !ConnectCapture(client.Get(), opening, event, capture, error))
        return nullptr;
    UINT32 bufferFrames = 0;
    client->GetBufferSize(&bufferFrames);

    negotiated = "capturing from " + opening.quoted + ": " + stream + how +
                 " (shared mode, buffer " + std::to_string(bufferFrames) + " frames)";
    return std::make_unique<WasapiCapture>(friendlyName, std::move(com), std::move(event),
                                           std::move(client), std::move(capture),
                                           opening.Mix().nChannels, encoding, bufferFrames);
}

} // namespace

DeviceApi WasapiApi()
{
    return {"WASAPI", List, Open};
}

} // namespace zirir::host
