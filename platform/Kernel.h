// Kernel services other than files: the calling thread's wait.
#pragma once

#include "PlatformExport.h"
#include "WinTypes.h"

extern "C" {

void WINAPI Sleep(DWORD milliseconds) ZIRIR_PLATFORM_EXPORT(Sleep);

// Tests see every Sleep through this hook; a hook replaces the wait. Null restores it.
typedef void (*ZIRIR_SLEEP_HOOK)(DWORD milliseconds);
ZIRIR_PLATFORM_API void ZirirSetSleepHook(ZIRIR_SLEEP_HOOK hook);
}
