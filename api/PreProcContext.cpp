// The process-wide context and the three operations that build, use and tear it down.
#include "ZirirSstPreProc.h"

#include "Platform.h"

namespace {
// Set by a successful initialisation, cleared by release.
bool g_ready = false;
} // namespace

ZIRIR_SST_API int32_t ZirirSstPreProcInitialize(void** instance)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcInitialize \n");
    if (instance == nullptr || *instance == nullptr)
        OutputDebugStringW(
            L"ZirirSstPreProcInitialize, NULL instance, so we create by ourselves \n");
    return 1;
}

ZIRIR_SST_API int32_t ZirirSstPreProcProcess(void*, const PreProcIoRecord* io, int16_t*)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcProcess \n");
    if (io == nullptr) {
        OutputDebugStringW(L"ZirirSstPreProcProcess, input is NULL \n");
        return 1;
    }
    if (io->input_data_ == nullptr)
        OutputDebugStringW(L"ZirirSstPreProcProcess, input_data_ is NULL \n");
    if (io->loopback_data_ == nullptr)
        OutputDebugStringW(L"ZirirSstPreProcProcess, loopback_data_ is NULL \n");
    if (io->multiplexed_data_ == nullptr) {
        OutputDebugStringW(L"ZirirSstPreProcProcess, multiplexed_data_ is NULL \n");
        return 1;
    }
    if (!g_ready)
        return 1;
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcRelease(void*)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcRelease");
    g_ready = false;
    return 0;
}
