/* ZirirSstPreProc: the library's eight exported entry points, the per-block record and the block
   geometry, as a pre-processing host calls them. Valid C (C99 and later) and C++. */
#ifndef ZIRIR_SST_PREPROC_H
#define ZIRIR_SST_PREPROC_H

#include <stdint.h>

/* ZIRIR_SST_PREPROC_VERSION_MAJOR, _MINOR, _PATCH, _STRING and ZIRIR_SST_PREPROC_VERSION: the
   release these headers belong to. */
#include "ZirirSstPreProcVersion.h"

/* The library itself is built with ZIRIR_SST_PREPROC_EXPORTS (its module definition file names
   the exports on Windows); a host imports them. */
#if defined(_WIN32)
#if defined(ZIRIR_SST_PREPROC_EXPORTS)
#define ZIRIR_SST_API
#else
#define ZIRIR_SST_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZIRIR_SST_API __attribute__((visibility("default")))
#else
#define ZIRIR_SST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One block: 800 frames of 4 interleaved signed 32-bit samples in, 800 signed 16-bit samples
   (one channel) out. */
enum { kPreProcFramesPerBlock = 800, kPreProcInputChannels = 4 };

/* The host's record for one block; the library reads the three pointers in this order. */
typedef struct PreProcIoRecord {
    const void* input_data_;          /* tested for null only */
    const void* loopback_data_;       /* tested for null only */
    const int32_t* multiplexed_data_; /* kPreProcFramesPerBlock * kPreProcInputChannels samples */
} PreProcIoRecord;

ZIRIR_SST_API int32_t ZirirSstPreProcApiVersion(void);
ZIRIR_SST_API int32_t ZirirSstPreProcGetVersion(void);
ZIRIR_SST_API int32_t ZirirSstPreProcGetSize(void* reserved, int32_t* size);
ZIRIR_SST_API int32_t ZirirSstPreProcInitialize(void** instance);
ZIRIR_SST_API int32_t ZirirSstPreProcSetConfig(void* instance, const void* config);
ZIRIR_SST_API int32_t ZirirSstPreProcGetConfig(void* instance, void* config);
ZIRIR_SST_API int32_t ZirirSstPreProcProcess(void* instance, const PreProcIoRecord* io,
                                             int16_t* output);
ZIRIR_SST_API int32_t ZirirSstPreProcRelease(void* instance);

/* Pointer types for a host that resolves the exports by name. */
typedef int32_t (*PFN_ZirirSstPreProcApiVersion)(void);
typedef int32_t (*PFN_ZirirSstPreProcGetVersion)(void);
typedef int32_t (*PFN_ZirirSstPreProcGetSize)(void*, int32_t*);
typedef int32_t (*PFN_ZirirSstPreProcInitialize)(void**);
typedef int32_t (*PFN_ZirirSstPreProcSetConfig)(void*, const void*);
typedef int32_t (*PFN_ZirirSstPreProcGetConfig)(void*, void*);
typedef int32_t (*PFN_ZirirSstPreProcProcess)(void*, const PreProcIoRecord*, int16_t*);
typedef int32_t (*PFN_ZirirSstPreProcRelease)(void*);

#ifdef __cplusplus
}
#endif

#endif /* ZIRIR_SST_PREPROC_H */
