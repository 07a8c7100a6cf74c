// The device enumerator's class object, which the COM runtime offers as a built-in class.
#pragma once

#include "ObjBase.h"

namespace zirir::platform {

// A process-lifetime object: its AddRef and Release only count.
IClassFactory* DeviceEnumeratorClassObject();

} // namespace zirir::platform
