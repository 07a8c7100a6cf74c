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

#include "audiofile/SampleFormats.h"
#include "capture/CaptureDevice.h"
#include "pipeline/EffectRegistration.h"
#include "system/HostSystem.h"
#include "system/Win32Text.h"

namespace zirir::host {

namespace {

constexpr DWORD kWantedRate = 16000;
constexpr WORD kWantedChannels = 4;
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
// {0000xxxx-0000-0010-8000-00AA00389B71}: the sub-formats of WAVE_FORMAT_EXTENSIBLE.
constexpr GUID SubFormat(unsigned short tag)
{
    return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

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

// "2 x 32-bit float at 48000 Hz"
std::string FormatText(const WAVEFORMATEX& format)
{
    bool isFloat = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        isFloat = IsEqualGUID(extensible.SubFormat, SubFormat(WAVE_FORMAT_IEEE_FLOAT));
    }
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

// How the samples of a packet are laid out.
enum class Sample { Int16, Int24, Int32, Float32 };

bool SampleOf(const WAVEFORMATEX& format, Sample& sample)
{
    WORD tag = format.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
        const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
        if (IsEqualGUID(extensible.SubFormat, SubFormat(WAVE_FORMAT_PCM)))
            tag = WAVE_FORMAT_PCM;
        else if (IsEqualGUID(extensible.SubFormat, SubFormat(WAVE_FORMAT_IEEE_FLOAT)))
            tag = WAVE_FORMAT_IEEE_FLOAT;
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT && format.wBitsPerSample == 32)
        sample = Sample::Float32;
    else if (tag == WAVE_FORMAT_PCM && format.wBitsPerSample == 16)
        sample = Sample::Int16;
    else if (tag == WAVE_FORMAT_PCM && format.wBitsPerSample == 24)
        sample = Sample::Int24;
    else if (tag == WAVE_FORMAT_PCM && format.wBitsPerSample == 32)
        sample = Sample::Int32;
    else
        return false;
    return format.nBlockAlign == format.nChannels * format.wBitsPerSample / 8;
}

// Full-scale 32-bit from a packet's samples.
void Convert(const BYTE* in, Sample sample, size_t count, int32_t* out)
{
    switch (sample) {
    case Sample::Int32:
        std::memcpy(out, in, count * 4);
        break;
    case Sample::Int24:
        for (size_t i = 0; i < count; ++i)
            out[i] = FromS24Packed(in + 3 * i);
        break;
    case Sample::Int16:
        for (size_t i = 0; i < count; ++i)
            out[i] = FromS16(in + 2 * i);
        break;
    case Sample::Float32:
        for (size_t i = 0; i < count; ++i)
            out[i] = FromFloat32(in + 4 * i);
        break;
    }
}

class WasapiCapture : public CaptureDevice {
public:
    WasapiCapture(std::string name, std::unique_ptr<ComApartment> com, IAudioClient* client,
                  IAudioCaptureClient* capture, HANDLE event, int channels, Sample sample,
                  UINT32 bufferFrames)
        : m_com(std::move(com)), m_client(client), m_capture(capture), m_event(event),
          m_sample(sample), m_bufferFrames(bufferFrames)
    {
        m_name = std::move(name);
        m_info.sampleRate = static_cast<int>(kWantedRate);
        m_info.channels = channels;
    }
    ~WasapiCapture() override
    {
        if (m_started)
            m_client->Stop();
        m_capture.Reset();
        m_client.Reset();
        CloseHandle(m_event);
        m_com.reset();
    }

    const InputFormat& Format() const override { return m_info; }

    size_t Read(int32_t* samples, size_t frames) override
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
        size_t done = 0;
        while (done < frames && !Over()) {
            // What the last packet left over comes first.
            if (m_pendingAt < m_pending.size()) {
                size_t n = std::min(frames - done, (m_pending.size() - m_pendingAt) / channels);
                if (m_limit > 0)
                    n = std::min<size_t>(n, static_cast<size_t>(m_limit - m_delivered));
                std::copy_n(m_pending.begin() + static_cast<ptrdiff_t>(m_pendingAt), n * channels,
                            samples + done * channels);
                m_pendingAt += n * channels;
                done += n;
                m_delivered += static_cast<int64_t>(n);
                continue;
            }
            if (!NextPacket())
                break;
        }
        // A capture shorter than the first check is checked at its end.
        if (Over() && !m_lost && !m_rateChecked)
            CheckRate(true);
        return done;
    }

private:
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
            WaitForSingleObject(m_event, kWaitMs);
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
            Convert(data, m_sample, frames * channels, m_pending.data());
        // The device position says how many frames the gap held.
        if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0 && m_packets > 0) {
            CaptureEvent event;
            event.kind = CaptureEvent::Kind::Overrun;
            event.framesBefore = m_delivered;
            event.framesLost =
                position > m_nextPosition ? static_cast<int64_t>(position - m_nextPosition) : 0;
            m_framesLost += event.framesLost;
            m_events.Add(event);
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
        return !m_lost;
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
        const double expected = seconds * kWantedRate;
        const bool fast = frames > expected * (1 + kRateTolerance);
        const bool slow = frames + m_bufferFrames < expected * (1 - kRateTolerance);
        if (!fast && !slow)
            return;
        m_lost = true;
        CaptureEvent event;
        event.kind = CaptureEvent::Kind::WrongRate;
        event.framesBefore = m_delivered;
        // Rounded to a thousand: the measure is no finer.
        const long long rate = std::llround(frames / seconds / 1000.0) * 1000;
        event.reason = "delivers about " + std::to_string(rate) +
                       " frames a second where it agreed to 16000, so its audio is not at the rate "
                       "it is said to be";
        m_events.Add(event);
    }

    void Lose(HRESULT hr)
    {
        if (m_lost)
            return;
        m_lost = true;
        CaptureEvent event;
        event.kind = CaptureEvent::Kind::DeviceLost;
        event.framesBefore = m_delivered;
        event.reason = hr == AUDCLNT_E_DEVICE_INVALIDATED
                           ? "the device was removed or disabled"
                           : "the audio engine answered " + ResultText(hr);
        m_events.Add(event);
    }

    std::unique_ptr<ComApartment> m_com;
    Owned<IAudioClient> m_client;
    Owned<IAudioCaptureClient> m_capture;
    HANDLE m_event;
    Sample m_sample;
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

} // namespace

bool ListCaptureDevices(std::vector<CaptureDeviceInfo>& devices, std::string& error)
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

std::unique_ptr<CaptureDevice> OpenCaptureDevice(const std::string& name, std::string& negotiated,
                                                 std::string& error)
{
    std::string why;
    std::unique_ptr<ComApartment> com = ComApartment::Enter(why);
    if (com == nullptr) {
        error = "the capture device cannot be opened: " + why;
        return nullptr;
    }
    Owned<IMMDeviceEnumerator> enumerator;
    if (!CreateEnumerator(enumerator, error))
        return nullptr;

    // The default endpoint for the console role, or the one whose id or friendly name is given.
    Owned<IMMDevice> device;
    HRESULT hr = S_OK;
    if (name.empty()) {
        hr = enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, device.Put());
        if (FAILED(hr)) {
            error =
                "there is no capture device (no default capture endpoint: " + ResultText(hr) + ")";
            return nullptr;
        }
    } else if (FAILED(enumerator->GetDevice(Utf8ToWide(name).c_str(), device.Put()))) {
        std::vector<CaptureDeviceInfo> endpoints;
        std::string unlisted;
        Endpoints(enumerator.Get(), false, endpoints, unlisted);
        std::string names;
        for (const CaptureDeviceInfo& endpoint : endpoints) {
            if (endpoint.description == name)
                enumerator->GetDevice(Utf8ToWide(endpoint.name).c_str(), device.Put());
            names +=
                (names.empty() ? "'" : ", '") + endpoint.description + "' (" + endpoint.name + ")";
        }
        if (device.Get() == nullptr) {
            error = "there is no capture device '" + name +
                    "' (no endpoint has that id or friendly name); the devices are: " +
                    (names.empty() ? std::string("none") : names);
            return nullptr;
        }
    }
    const std::string friendlyName = FriendlyName(device.Get());
    const std::string quoted = "'" + friendlyName + "'";

    Owned<IAudioClient> client;
    hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.PutVoid());
    if (FAILED(hr)) {
        error = "the capture device " + quoted + " " + AudioClientError(hr);
        return nullptr;
    }
    WAVEFORMATEX* mixFormat = nullptr;
    hr = client->GetMixFormat(&mixFormat);
    if (FAILED(hr)) {
        error = "the capture device " + quoted + " " + AudioClientError(hr);
        return nullptr;
    }
    std::vector<BYTE> mixBytes(reinterpret_cast<BYTE*>(mixFormat),
                               reinterpret_cast<BYTE*>(mixFormat) + sizeof(WAVEFORMATEX) +
                                   mixFormat->cbSize);
    CoTaskMemFree(mixFormat);
    const WAVEFORMATEX& mix = *reinterpret_cast<const WAVEFORMATEX*>(mixBytes.data());
    const std::string mixText = FormatText(mix);
    const WORD mixChannels = mix.nChannels;
    if (mixChannels != kWantedChannels && mixChannels != 2 && mixChannels != 1) {
        error = "the capture device " + quoted +
                " has no 1, 2 or 4 channel mode the host can spread to four microphones; it "
                "offers " +
                mixText + " (shared mode)";
        return nullptr;
    }

    // 32-bit integers at 16 kHz with the device's channels; the engine converts from its mix
    // format where that differs.
    WAVEFORMATEXTENSIBLE wanted{};
    wanted.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wanted.Format.nChannels = mixChannels;
    wanted.Format.nSamplesPerSec = kWantedRate;
    wanted.Format.wBitsPerSample = 32;
    wanted.Format.nBlockAlign = static_cast<WORD>(mixChannels * 4);
    wanted.Format.nAvgBytesPerSec = kWantedRate * wanted.Format.nBlockAlign;
    wanted.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wanted.Samples.wValidBitsPerSample = 32;
    wanted.dwChannelMask = 0;
    wanted.SubFormat = SubFormat(WAVE_FORMAT_PCM);
    WAVEFORMATEX* closest = nullptr;
    const HRESULT supported =
        client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &wanted.Format, &closest);
    if (closest != nullptr)
        CoTaskMemFree(closest);
    const bool converted = supported != S_OK;
    DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (converted)
        flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    Sample sample = Sample::Int32;
    std::string how = converted ? ", converted by the audio engine from its mix format " + mixText
                                : std::string();
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &wanted.Format,
                            nullptr);
    // An engine that does not convert (older Windows, Wine) may still take the mix format's
    // samples at 16 kHz; the host converts those itself.
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT && SampleOf(mix, sample)) {
        std::vector<BYTE> nativeBytes = mixBytes;
        auto& native = *reinterpret_cast<WAVEFORMATEX*>(nativeBytes.data());
        native.nSamplesPerSec = kWantedRate;
        native.nAvgBytesPerSec = kWantedRate * native.nBlockAlign;
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                kBufferDuration, 0, &native, nullptr);
        how = ", read as " + FormatText(native) +
              " and converted by the host (the engine's mix "
              "format is " +
              mixText + ")";
    }
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT) {
        error = "the capture device " + quoted + " offers " + mixText +
                " (shared mode), and the audio engine refused to convert it to 16000 Hz (" +
                ResultText(hr) + "); this build has no resampler of its own";
        return nullptr;
    }
    if (FAILED(hr)) {
        error = "the capture device " + quoted + " " + AudioClientError(hr) + "; it offers " +
                mixText + " (shared mode)";
        return nullptr;
    }
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    hr = event != nullptr ? client->SetEventHandle(event) : HRESULT_FROM_WIN32(GetLastError());
    Owned<IAudioCaptureClient> capture;
    if (SUCCEEDED(hr))
        hr = client->GetService(__uuidof(IAudioCaptureClient), capture.PutVoid());
    if (FAILED(hr)) {
        if (event != nullptr)
            CloseHandle(event);
        error = "the capture device " + quoted + " " + AudioClientError(hr);
        return nullptr;
    }
    UINT32 bufferFrames = 0;
    client->GetBufferSize(&bufferFrames);

    negotiated = "capturing from " + quoted + ": " + std::to_string(mixChannels) +
                 " x 32-bit integer at 16000 Hz" + how + " (shared mode, buffer " +
                 std::to_string(bufferFrames) + " frames)";
    return std::make_unique<WasapiCapture>(friendlyName, std::move(com), client.Detach(),
                                           capture.Detach(), event, mixChannels, sample,
                                           bufferFrames);
}

} // namespace zirir::host
