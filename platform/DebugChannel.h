// The debugger channel: OutputDebugStringW and the listener that stands in for a debugger
// (ZirirSetDebugListener, declared for hosts in ZirirPlatform.h).
#pragma once

#include "PlatformExport.h"
#include "WinTypes.h"

extern "C" {

void WINAPI OutputDebugStringW(LPCWSTR text) ZIRIR_PLATFORM_EXPORT(OutputDebugStringW);
}
