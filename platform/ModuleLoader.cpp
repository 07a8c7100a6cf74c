// Loader notifications: process attach and detach, and thread attach and detach through a TLS key.
#include "ModuleLoader.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {

struct ModuleState {
    ZIRIR_DLL_ENTRY entry;
    HINSTANCE instance;
    pthread_key_t key;
};

// Set by a handler that exit() runs before any module's detach; dlclose never runs it.
std::atomic<bool> g_processExiting{false};

void MarkProcessExiting()
{
    g_processExiting.store(true);
}

void ThreadEnded(void* value)
{
    auto* module = static_cast<ModuleState*>(value);
    module->entry(module->instance, DLL_THREAD_DETACH, nullptr);
}

} // namespace

extern "C" void* ZirirLoaderAttach(ZIRIR_DLL_ENTRY entry)
{
    auto* module = new ModuleState{entry, nullptr, {}};
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(entry), &info) != 0)
        module->instance = info.dli_fbase;
    pthread_key_create(&module->key, ThreadEnded);
    // The loading thread gets no thread attach, but its end is reported, as on Windows.
    pthread_setspecific(module->key, module);
    entry(module->instance, DLL_PROCESS_ATTACH, nullptr);
    return module;
}

extern "C" void ZirirLoaderWatchExit(void*)
{
    // Registered after the module's own detach handler, so exit() runs it first.
    std::atexit(MarkProcessExiting);
}

extern "C" void ZirirLoaderDetach(void* state)
{
    auto* module = static_cast<ModuleState*>(state);
    LPVOID reserved = g_processExiting.load() ? reinterpret_cast<LPVOID>(1) : nullptr;
    module->entry(module->instance, DLL_PROCESS_DETACH, reserved);
    // A key left behind would run ThreadEnded in code that dlclose is about to unmap.
    pthread_key_delete(module->key);
    delete module;
}

extern "C" void ZirirLoaderNoteThread(void* state)
{
    auto* module = static_cast<ModuleState*>(state);
    if (pthread_getspecific(module->key) != nullptr)
        return;
    pthread_setspecific(module->key, module);
    module->entry(module->instance, DLL_THREAD_ATTACH, nullptr);
}
