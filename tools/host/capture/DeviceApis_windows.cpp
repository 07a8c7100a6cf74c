// The device APIs of the Windows build.
#include "capture/DeviceApis.h"

namespace zirir::host {

const std::vector<DeviceApi>& DeviceApis()
{
    static const std::vector<DeviceApi> apis = {WasapiApi()};
    return apis;
}

} // namespace zirir::host
