// What every capture device does around its API's reads: the frame limit, the count, the end.
#include "capture/CaptureDevice.h"

#include <algorithm>

namespace zirir::host {

size_t CaptureDevice::Read(int32_t* samples, size_t frames)
{
    const size_t channels = static_cast<size_t>(Format().channels);
    size_t done = 0;
    while (done < frames && !Over()) {
        size_t wanted = frames - done;
        if (m_limit > 0)
            wanted = std::min<size_t>(wanted, static_cast<size_t>(m_limit - m_delivered));
        const size_t n = ReadDevice(samples + done * channels, wanted);
        if (n == 0)
            break;
        done += n;
        m_delivered += static_cast<int64_t>(n);
    }
    if (Over())
        Ended();
    return done;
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
