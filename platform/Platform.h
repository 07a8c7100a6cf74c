// The one header through which the library reaches what the operating system provides.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <objbase.h>

// Wave formats, the device API and property stores. MinGW's import libraries lack most of their
// GUIDs, so every header after initguid.h defines the GUIDs it declares (selectany: one copy per
// module). The sub-format GUIDs are declared with a macro initguid.h does not reach.
#include <mmreg.h>

#include <initguid.h>

#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propsys.h>

extern "C" const GUID DECLSPEC_SELECTANY KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
extern "C" const GUID DECLSPEC_SELECTANY KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

#define ZIRIR_EXPORT

// The Windows loader reports threads itself; MinGW's CRT entry calls DllMain.
inline void ZirirNoteThread() {}
#define ZIRIR_MODULE_ENTRY(entry) static_assert(true, "")

#else

#include "WinTypes.h"

#include "DebugChannel.h"
#include "Kernel.h"
#include "KernelFiles.h"
#include "ModuleLoader.h"
#include "Strings.h"

#include "MMDeviceApi.h"
#include "ObjBase.h"
#include "PropSys.h"

#include "MmReg.h"

#define ZIRIR_EXPORT __attribute__((visibility("default")))

#endif
