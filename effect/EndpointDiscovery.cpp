// Endpoint discovery: the default capture endpoint and its property store, and the collection of
// active capture endpoints.
#include "EndpointDiscovery.h"

#include <cstdio>

void PickMMDevice(IMMDevice** ppEndpointDevice, IPropertyStore** ppEndpointProps)
{
    *ppEndpointDevice = nullptr;
    std::printf("ZIRIR_SST_API, PickMMDevice \n");

    IMMDeviceEnumerator* pEnumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&pEnumerator));
    if (FAILED(hr)) {
        std::printf("ZIRIR_SST_API, Unable to instantiate device enumerator: %x\n",
                    static_cast<unsigned>(hr));
    } else {
        const ERole role = eConsole;
        IMMDevice* pDevice = nullptr;
        hr = pEnumerator->GetDefaultAudioEndpoint(eCapture, role, &pDevice);
        if (FAILED(hr)) {
            std::printf("ZIRIR_SST_API, Unable to get default device for role %d: %x\n",
                        static_cast<int>(role), static_cast<unsigned>(hr));
        } else {
            std::printf("ZIRIR_SST_API, Able to get default device for role\n");
            *ppEndpointDevice = pDevice;
        }
    }
    if (pEnumerator != nullptr)
        pEnumerator->Release();

    // Not looked at: without a store the effect is simply handed none.
    if (*ppEndpointDevice != nullptr)
        (*ppEndpointDevice)->OpenPropertyStore(STGM_READ, ppEndpointProps);
}

IMMDeviceEnumerator* CollectMMDevices(IMMDeviceCollection** ppDeviceCollection)
{
    // Neither result is looked at: what is not obtained reaches the effect as null.
    IMMDeviceEnumerator* pEnumerator = nullptr;
    CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                     reinterpret_cast<void**>(&pEnumerator));
    if (pEnumerator != nullptr)
        pEnumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, ppDeviceCollection);
    return pEnumerator;
}
