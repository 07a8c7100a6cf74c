// The five exports that hold no state: fixed results and one debugger text each.
#include "ZirirSstPreProc.h"

#include "Platform.h"

ZIRIR_SST_API int32_t ZirirSstPreProcApiVersion(void)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcApiVersion");
    return 1;
}

ZIRIR_SST_API int32_t ZirirSstPreProcGetVersion(void)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcGetVersion");
    return 1;
}

ZIRIR_SST_API int32_t ZirirSstPreProcGetSize(void*, int32_t* size)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcGetSize \n");
    // The library keeps its state itself and asks the host for no instance memory.
    if (size != nullptr)
        *size = 0;
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcSetConfig(void*, const void*)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcSetConfig \n");
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcGetConfig(void*, void*)
{
    ZirirNoteThread();
    OutputDebugStringW(L"ZirirSstPreProcGetConfig \n");
    return 0;
}
