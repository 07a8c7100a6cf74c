// The floor of a host run: a module with the library's eight exports that does only what the
// design makes a run cost, the two dump files (in the dump folder on drive C, under the names the
// library gives them) with their writes, the copies of every block and the one wait before the
// first block of each initialisation, and hosts no effect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "ZirirPlatform.h"
#include "api/ZirirSstPreProc.h"

namespace {

constexpr size_t kSamples = 3200;
constexpr size_t kFrames = 800;

int g_micIn = -1;
int g_dspOut = -1;
float g_input[2 * kSamples];
float g_output[kSamples];
bool g_waited = false;

void CloseFiles()
{
    if (g_micIn >= 0)
        close(g_micIn);
    if (g_dspOut >= 0)
        close(g_dspOut);
    g_micIn = g_dspOut = -1;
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
ZIRIR_SST_API int32_t ZirirSstPreProcGetSize(void*, int32_t*)
{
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

ZIRIR_SST_API int32_t ZirirSstPreProcInitialize(void**)
{
    CloseFiles();
    char drive[4096];
    const size_t length = ZirirGetDriveC(drive, sizeof drive);
    if (length == 0 || length >= sizeof drive)
        return 1;
    const std::string folder = std::string(drive) + "/KORVDll_dump";
    mkdir(folder.c_str(), 0755);
    char prefix[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(prefix, sizeof prefix, "/KORVDll_%y%m%d_%H%M%S_", std::gmtime(&now));
    g_micIn = open((folder + prefix + "MIC_IN_4ch_float_16000.in").c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
    g_dspOut = open((folder + prefix + "DSP_OUT_1ch_short_16000.out").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC, 0644);
    g_waited = false;
    return g_micIn >= 0 && g_dspOut >= 0 ? 0 : 1;
}

ZIRIR_SST_API int32_t ZirirSstPreProcProcess(void*, const PreProcIoRecord* io, int16_t* output)
{
    if (io == nullptr || io->multiplexed_data_ == nullptr || g_micIn < 0)
        return 1;
    if (!g_waited) {
        g_waited = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::memcpy(g_input, io->multiplexed_data_, kSamples * sizeof(float));
    if (write(g_micIn, g_input, kSamples * sizeof(float)) < 0)
        return 1;
    std::memcpy(g_output, g_input, 2 * kFrames * sizeof(float));
    std::memcpy(output, g_output, kFrames * sizeof(int16_t));
    if (write(g_dspOut, output, kFrames * sizeof(int16_t)) < 0)
        return 1;
    return 0;
}

ZIRIR_SST_API int32_t ZirirSstPreProcRelease(void*)
{
    CloseFiles();
    return 0;
}
