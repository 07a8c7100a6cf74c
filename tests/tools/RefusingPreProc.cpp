// A stand-in for the library that accepts everything but refuses the block that
// ZIRIR_TEST_REFUSE_BLOCK names (counted from 1), so the host's handling of it can be seen. With
// ZIRIR_TEST_HANG_IN naming "Initialize" or "Release" it never returns from that call, having
// created the file ZIRIR_TEST_HANG_MARKER, as a library stuck in a device's open would.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "api/ZirirSstPreProc.h"

namespace {

int g_block = 0;

void HangIf(const char* call)
{
    const char* hang = std::getenv("ZIRIR_TEST_HANG_IN");
    const char* marker = std::getenv("ZIRIR_TEST_HANG_MARKER");
    if (hang == nullptr || std::strcmp(hang, call) != 0)
        return;
    if (marker != nullptr)
        std::ofstream(marker) << call;
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace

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
    HangIf("Initialize");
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
    HangIf("Release");
    return 0;
}
