// The device APIs of a build, one table per system (DeviceApis_linux.cpp, DeviceApis_windows.cpp)
// that ListCaptureDevices and OpenCaptureDevice walk: another API is one more row and its file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/CaptureDevice.h"

namespace zirir::host {

struct DeviceApi {
    const char* name;
    // As ListCaptureDevices and OpenCaptureDevice, for this API's devices alone.
    bool (*list)(std::vector<CaptureDeviceInfo>& devices, std::string& error);
    std::unique_ptr<CaptureDevice> (*open)(const std::string& name, std::string& negotiated,
                                           std::string& error);
};

// Each API's row, in its own file of capture/.
DeviceApi AlsaApi();   // Alsa_linux.cpp
DeviceApi WasapiApi(); // Wasapi_windows.cpp

// This build's APIs, the one that gives the system's default device first.
const std::vector<DeviceApi>& DeviceApis();

// ListCaptureDevices and OpenCaptureDevice over `apis`. The list holds every API's devices in
// the table's order, and fails where one API cannot be asked. The default device is the first
// API's; a named one comes from the first API that opens it. When none does, the error told is
// that of the first API that lists the name (the device is busy, or offers nothing the host
// takes), else the first API's.
bool ListCaptureDevicesOf(const std::vector<DeviceApi>& apis,
                          std::vector<CaptureDeviceInfo>& devices, std::string& error);
std::unique_ptr<CaptureDevice> OpenCaptureDeviceOf(const std::vector<DeviceApi>& apis,
                                                   const std::string& name, std::string& negotiated,
                                                   std::string& error);

} // namespace zirir::host
