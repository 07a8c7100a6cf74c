// The one header through which the library reaches what the operating system provides.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <objbase.h>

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

#include "MMDeviceApi.h"
#include "ObjBase.h"
#include "PropSys.h"

#define ZIRIR_EXPORT __attribute__((visibility("default")))

#endif
