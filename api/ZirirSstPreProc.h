// The library's exported entry points, as the pre-processing host calls them.
#pragma once

#include <cstdint>

#ifdef _WIN32
#define ZIRIR_SST_API extern "C"
#else
#define ZIRIR_SST_API extern "C" __attribute__((visibility("default")))
#endif

// The host's record for one block; the library reads the three pointers in this order.
struct PreProcIoRecord {
    const void* input_data_;          // tested for null only
    const void* loopback_data_;       // tested for null only
    const int32_t* multiplexed_data_; // 800 frames of 4 interleaved 32-bit samples
};

constexpr unsigned kPreProcFramesPerBlock = 800;
constexpr unsigned kPreProcInputChannels = 4;

ZIRIR_SST_API int32_t ZirirSstPreProcApiVersion(void);
ZIRIR_SST_API int32_t ZirirSstPreProcGetVersion(void);
ZIRIR_SST_API int32_t ZirirSstPreProcGetSize(void* reserved, int32_t* size);
ZIRIR_SST_API int32_t ZirirSstPreProcInitialize(void** instance);
ZIRIR_SST_API int32_t ZirirSstPreProcSetConfig(void* instance, const void* config);
ZIRIR_SST_API int32_t ZirirSstPreProcGetConfig(void* instance, void* config);
ZIRIR_SST_API int32_t ZirirSstPreProcProcess(void* instance, const PreProcIoRecord* io,
                                             int16_t* output);
ZIRIR_SST_API int32_t ZirirSstPreProcRelease(void* instance);

// Pointer types for a host that resolves the exports by name.
typedef int32_t (*PFN_ZirirSstPreProcApiVersion)(void);
typedef int32_t (*PFN_ZirirSstPreProcGetVersion)(void);
typedef int32_t (*PFN_ZirirSstPreProcGetSize)(void*, int32_t*);
typedef int32_t (*PFN_ZirirSstPreProcInitialize)(void**);
typedef int32_t (*PFN_ZirirSstPreProcSetConfig)(void*, const void*);
typedef int32_t (*PFN_ZirirSstPreProcGetConfig)(void*, void*);
typedef int32_t (*PFN_ZirirSstPreProcProcess)(void*, const PreProcIoRecord*, int16_t*);
typedef int32_t (*PFN_ZirirSstPreProcRelease)(void*);
