// What the tests and fuzzers change in the platform library. Built into it only with the CMake
// option ZIRIR_PLATFORM_TEST_HOOKS, which the test presets set; a shipped library has none.
#pragma once

#include "PlatformExport.h"
#include "WinTypes.h"

extern "C" {

// Every Sleep calls the hook instead of waiting. Null restores the wait.
typedef void (*ZIRIR_SLEEP_HOOK)(DWORD milliseconds);
ZIRIR_PLATFORM_API void ZirirSetSleepHook(ZIRIR_SLEEP_HOOK hook);
}
