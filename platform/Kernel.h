// Kernel services other than files: the calling thread's wait.
#pragma once

#include "PlatformExport.h"
#include "WinTypes.h"

extern "C" {

void WINAPI Sleep(DWORD milliseconds) ZIRIR_PLATFORM_EXPORT(Sleep);
}
