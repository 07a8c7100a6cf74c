// What every capture device does around its API's reads: the frame limit, the count, the end.
#include "capture/CaptureDevice.h"

#include <algorithm>

#include "capture/DeviceApis.h"

namespace zirir::host {

// Fills the buffer by calling ReadDevice repeatedly, since a device may hand over fewer frames
// than asked for. The result is short only when Over() turns true or ReadDevice returns 0.
size_t CaptureDevice::Read(int32_t* samples, size_t frames)
{
    const size_t channels = static_cast<size_t>(Format().channels);
    size_t done = 0;
    while (done < frames && !Over()) {
        size_t wanted = frames - done;
        // A limit of 0 or less sets no cap. With a limit of 1000, 900 delivered and 160 still to
        // fill, the device is asked for 100.
        if (m_limit > 0)
            wanted = std::min<size_t>(wanted, static_cast<size_t>(m_limit - m_delivered));
        const size_t n = ReadDevice(samples + done * channels, wanted);
        if (n == 0)
            break;
        done += n;
        // Counted only after ReadDevice returns, so an Overrun or End raised inside it records the
        // frames delivered before that call.
        m_delivered += static_cast<int64_t>(n);
    }
    if (Over())
        Ended();
    return done;
}

bool ListCaptureDevicesOf(const std::vector<DeviceApi>& apis,
                          std::vector<CaptureDeviceInfo>& devices, std::string& error)
{
    // The first API that fails ends the listing; devices already added by earlier ones stay in the
    // vector.
    for (const DeviceApi& api : apis)
        if (!api.list(devices, error))
            return false;
    return true;
}

std::unique_ptr<CaptureDevice> OpenCaptureDeviceOf(const std::vector<DeviceApi>& apis,
                                                   const std::string& name, std::string& negotiated,
                                                   std::string& error)
{
    std::vector<std::string> errors;
    for (const DeviceApi& api : apis) {
        errors.emplace_back();
        if (std::unique_ptr<CaptureDevice> device = api.open(name, negotiated, errors.back()))
            return device;
        // An empty name means the default device, which only the first API is asked for.
        if (name.empty())
            break;
    }
    // errors[i] belongs to apis[i]. The first API's error stands unless one of them lists the
    // named device; that one's error then says why it did not open.
    error = errors.front();
    // Which API's error tells the reason, when there are several to choose from.
    for (size_t i = 0; errors.size() > 1 && i < errors.size(); ++i) {
        std::vector<CaptureDeviceInfo> devices;
        std::string ignored;
        if (apis[i].list(devices, ignored) &&
            std::any_of(devices.begin(), devices.end(),
                        [&](const CaptureDeviceInfo& device) { return device.name == name; })) {
            error = errors[i];
            break;
        }
    }
    return nullptr;
}

bool ListCaptureDevices(std::vector<CaptureDeviceInfo>& devices, std::string& error)
{
    return ListCaptureDevicesOf(DeviceApis(), devices, error);
}

std::unique_ptr<CaptureDevice> OpenCaptureDevice(const std::string& name, std::string& negotiated,
                                                 std::string& error)
{
    return OpenCaptureDeviceOf(DeviceApis(), name, negotiated, error);
}

void CaptureDevice::Overrun(int64_t framesLost)
{
    CaptureEvent event;
    event.kind = CaptureEvent::Kind::Overrun;
    event.framesBefore = m_delivered;
    event.framesLost = framesLost;
    m_events.Add(event);
}

void CaptureDevice::End(CaptureEvent::Kind kind, std::string reason)
{
    // Only the first end is recorded; later calls leave its kind and reason in place.
    if (m_lost)
        return;
    m_lost = true;
    CaptureEvent event;
    event.kind = kind;
    event.framesBefore = m_delivered;
    event.reason = std::move(reason);
    m_events.Add(event);
}

} // namespace zirir::host
