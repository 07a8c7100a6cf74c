// The device APIs of the Linux build. PipeWire and PulseAudio come through ALSA's plugins.
#include "capture/DeviceApis.h"

namespace zirir::host {

const std::vector<DeviceApi>& DeviceApis()
{
    static const std::vector<DeviceApi> apis = {AlsaApi()};
    return apis;
}

} // namespace zirir::host
