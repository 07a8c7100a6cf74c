// Loader notifications for a shared object, delivered in the order the Windows loader gives them.
#pragma once

#include <cstdlib>

#include "PlatformExport.h"
#include "WinTypes.h"

extern "C" {

typedef BOOL(WINAPI* ZIRIR_DLL_ENTRY)(HINSTANCE module, DWORD reason, LPVOID reserved);

// Process attach on the loading thread; returns the module's loader state.
ZIRIR_PLATFORM_API void* ZirirLoaderAttach(ZIRIR_DLL_ENTRY entry);
// Marks process end, so that the detach that follows carries a non-null reserved argument.
ZIRIR_PLATFORM_API void ZirirLoaderWatchExit(void* module);
// Process detach; frees the state and stops the thread notifications.
ZIRIR_PLATFORM_API void ZirirLoaderDetach(void* module);
// Thread attach the first time a thread other than the loading one calls in; its end gives thread
// detach.
ZIRIR_PLATFORM_API void ZirirLoaderNoteThread(void* module);
}

// Called at the top of every export, so that a thread's first call into the module is reported.
void ZirirNoteThread();

// Placed once in the module, after the static objects whose destructors must run at unload: they
// are constructed before the attach text, and the detach text, registered last, runs before them
// on dlclose and at exit() alike.
#define ZIRIR_MODULE_ENTRY(entry)                                                                  \
    static void* g_zirirModule;                                                                    \
    static void ZirirModuleDetach()                                                                \
    {                                                                                              \
        ZirirLoaderDetach(g_zirirModule);                                                          \
    }                                                                                              \
    void ZirirNoteThread()                                                                         \
    {                                                                                              \
        ZirirLoaderNoteThread(g_zirirModule);                                                      \
    }                                                                                              \
    [[maybe_unused]] static const bool g_zirirModuleAttached =                                     \
        (g_zirirModule = ZirirLoaderAttach(&(entry)), std::atexit(ZirirModuleDetach),              \
         ZirirLoaderWatchExit(g_zirirModule), true)
