// A stand-in for the library that accepts everything but refuses the block that
// ZIRIR_TEST_REFUSE_BLOCK names (counted from 1), so the host's handling of it can be seen.
#include <cstdlib>
#include <cstring>

#include "api/ZirirSstPreProc.h"

namespace {
int g_block = 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcApiVersion(void)
{
    return 1;
}

ZIRIR_SST_API int32_t ZirirSstPreProcGetVersion(void)
{
    return 1;
}

ZIRIR_SST_API int32_t ZirirSstPreProcGetSize(void*, int32_t* size)
{
    *size = 0;
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcInitialize(void**)
{
    g_block = 0;
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcSetConfig(void*, const void*)
{
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcGetConfig(void*, void*)
{
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcProcess(void*, const PreProcIoRecord*, int16_t* output)
{
    const char* refuse = std::getenv("ZIRIR_TEST_REFUSE_BLOCK");
    if (refuse != nullptr && ++g_block == std::atoi(refuse))
        return 1;
    std::memset(output, 0, kPreProcFramesPerBlock * sizeof(int16_t));
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcRelease(void*)
{
    return 0;
}
