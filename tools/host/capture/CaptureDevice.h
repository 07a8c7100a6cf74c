// Capture devices as one more source of audio for the host: the interface the host logic uses,
// one implementation per device API, and each system's APIs in a table (DeviceApis.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audiofile/AudioIo.h"
#include "system/HostSystem.h"

namespace zirir::host {

struct CaptureDeviceInfo {
    std::string name;        // what --device takes
    std::string description; // what the system calls it
    std::string offers;      // channel counts and rates, where the API tells them; may be empty
    bool isDefault = false;
};

// Lists the capture devices of every API; false with `error` when one could not be asked.
bool ListCaptureDevices(std::vector<CaptureDeviceInfo>& devices, std::string& error);

// What happened to the stream besides the frames it delivered, in the order it happened.
struct CaptureEvent {
    // WrongRate: the device does not deliver at the rate it agreed to, so none of its audio
    // can be kept; it ends the capture as a lost device does.
    enum class Kind { Overrun, DeviceLost, WrongRate };
    Kind kind = Kind::Overrun;
    int64_t framesBefore = 0; // device frames delivered before it
    int64_t framesLost = 0;   // for an overrun: how many the device dropped (best estimate)
    std::string reason;       // for a lost device or a wrong rate: what happened, as a clause
};

// Events pass from the reading thread to whoever reports them.
class CaptureEvents {
public:
    void Add(CaptureEvent event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::vector<CaptureEvent> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_events, {});
    }

private:
    std::mutex m_mutex;
    std::vector<CaptureEvent> m_events;
};

// A capture stream read like a file: Read blocks at the device's pace and returns 0 once the
// capture is over (the frame limit reached, Stop() called, or the device lost). The frames are
// interleaved full-scale 32-bit samples of Format().channels at Format().sampleRate. Each device
// API implements ReadDevice; the limit, the count and the end are the base's.
class CaptureDevice : public AudioReader {
public:
    // What the system calls the device, for messages.
    const std::string& Name() const { return m_name; }
    // Ends the capture at the next read; callable from any thread.
    void Stop() { m_stopped = true; }
    bool Stopped() const { return m_stopped; }
    CaptureEvents& Events() { return m_events; }
    // The capture ends after this many device frames (0: no limit).
    void LimitFrames(int64_t frames) { m_limit = frames; }

    size_t Read(int32_t* samples, size_t frames) final;
    int64_t FileFramesRead() const override { return m_delivered; }
    // What went wrong with the device is told as an event.
    std::string ReadError() const override { return {}; }

protected:
    explicit CaptureDevice(std::string name) : m_name(std::move(name)) {}

    // Reads at least one frame and at most `frames` (the limit allows for them), waiting for the
    // device; 0 once the device is lost or the capture is over.
    virtual size_t ReadDevice(int32_t* samples, size_t frames) = 0;
    // Called once a read finds the capture over, for what a device checks at its end.
    virtual void Ended() {}

    // The capture is over once the device is lost, stopped or interrupted, or the limit is met.
    bool Over() const
    {
        return m_lost || m_stopped || Interrupted() || (m_limit > 0 && m_delivered >= m_limit);
    }
    bool Lost() const { return m_lost; }
    // The device frames delivered before the read under way.
    int64_t Delivered() const { return m_delivered; }
    // The device dropped `framesLost` frames; the capture goes on.
    void Overrun(int64_t framesLost);
    // Ends the capture (kind DeviceLost or WrongRate) with its reason, as a clause; only the
    // first end is told.
    void End(CaptureEvent::Kind kind, std::string reason);

private:
    std::string m_name;
    std::atomic<bool> m_stopped{false};
    bool m_lost = false;
    int64_t m_limit = 0;
    int64_t m_delivered = 0; // device frames
    CaptureEvents m_events;
};

// Opens `name` (empty: the default device) and negotiates the best format it offers: 4 channels
// of 32-bit integers at 16 kHz, else its nearest. Null with `error` as one sentence when there is
// no device, no such device (the error names those there are), the device is busy, or it offers
// nothing the host can use. `negotiated` says what was agreed, for a notice.
std::unique_ptr<CaptureDevice> OpenCaptureDevice(const std::string& name, std::string& negotiated,
                                                 std::string& error);

} // namespace zirir::host
