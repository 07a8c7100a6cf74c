// The capture devices, listed on standard output.
#include <algorithm>
#include <cstdio>

#include "Messages.h"
#include "capture/CaptureDevice.h"
#include "commands/Command.h"

namespace zirir::host {

namespace {

int RunDevices()
{
    std::vector<CaptureDeviceInfo> devices;
    std::string error;
    if (!ListCaptureDevices(devices, error))
        return Failure(error);
    // Having no device is a result and not an error: it ends with exit code 0, while a listing
    // that failed returns what Failure gives.
    if (devices.empty()) {
        Report("there is no capture device");
        return 0;
    }
    // The longest name sets the column, so the padding below never goes under zero and every
    // description starts two spaces after it. With names of 5 and 9 bytes the width is 9, and the
    // shorter name gets 9 - 5 + 2 = 6 spaces.
    size_t width = 0;
    for (const CaptureDeviceInfo& device : devices)
        width = std::max(width, device.name.size());
    // The listing is the command's result, so it goes to standard output.
    for (const CaptureDeviceInfo& device : devices) {
        std::string line = std::string(device.isDefault ? "* " : "  ") + device.name +
                           std::string(width - device.name.size() + 2, ' ') + device.description;
        if (!device.offers.empty())
            line += " (" + device.offers + ")";
        std::fputs((line + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
    return 0;
}

class DevicesRun : public CommandRun {
public:
    int Run(const LibraryOptions&) const override { return RunDevices(); }
};

} // namespace

std::unique_ptr<CommandRun> DeclareDevices(CLI::App&)
{
    return std::make_unique<DevicesRun>();
}

} // namespace zirir::host
