// Finding the default capture endpoint and the active capture endpoints for the effect.
#pragma once

#include "Platform.h"

// Sets *ppEndpointDevice to the default capture endpoint of the console role and opens its
// property store for reading into *ppEndpointProps; whatever is not found stays null. Reports on
// standard output. Never fails.
void PickMMDevice(IMMDevice** ppEndpointDevice, IPropertyStore** ppEndpointProps);

// Fills *ppDeviceCollection (null on entry) with the active capture endpoints when it can, and
// returns the enumerator it created for that, or null; the caller releases both.
IMMDeviceEnumerator* CollectMMDevices(IMMDeviceCollection** ppDeviceCollection);
