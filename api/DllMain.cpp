// The module entry: one debugger text per loader notification, and nothing else.
#include "PreProcContext.h"

// Constructed before the attach notification, so the runtime destroys it after the detach one.
static CEffectReleaseAtUnload g_EffectReleaseAtUnload;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        OutputDebugStringW(L"<Orvandel> DllMain, DLL_PROCESS_ATTACH");
        break;
    case DLL_PROCESS_DETACH:
        OutputDebugStringW(L"<Orvandel> DllMain, DLL_PROCESS_DETACH");
        if (reserved != nullptr)
            g_EffectReleaseAtUnload.ProcessEnding();
        break;
    case DLL_THREAD_ATTACH:
        OutputDebugStringW(L"<Orvandel> DllMain, DLL_THREAD_ATTACH");
        break;
    case DLL_THREAD_DETACH:
        OutputDebugStringW(L"<Orvandel> DllMain, DLL_THREAD_DETACH");
        break;
    default:
        break;
    }
    return TRUE;
}

ZIRIR_MODULE_ENTRY(DllMain);
