/* ZirirPlatform: what a Linux host calls in the platform library (libZirirPlatform.so), which
   stands in for the Windows services the library uses: COM initialisation, registration of the
   effect's class, the debugger channel's listener and where drive C lies. Valid C (C99 and later)
   and C++. On Windows the system provides all of this (objbase.h), and drive C is drive C.

   Every name here carries the prefix Zirir (or ZIRIR_): the platform library exports nothing else,
   so a program's own Sleep or CoInitializeEx never takes the place of the library's. */
#ifndef ZIRIR_PLATFORM_H
#define ZIRIR_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(_WIN32)
#error "ZirirPlatform.h is for Linux hosts; on Windows include objbase.h and link ole32"
#endif

#if defined(__GNUC__)
#define ZIRIR_PLATFORM_API __attribute__((visibility("default")))
#else
#define ZIRIR_PLATFORM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A class or interface identifier, laid out as Windows lays out a GUID. */
typedef struct ZirirGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} ZirirGuid;

/* COM results are HRESULTs: negative values are failures. */
#define ZIRIR_S_OK ((int32_t)0)
#define ZIRIR_S_FALSE ((int32_t)1) /* COM was already initialised on this thread */
#define ZIRIR_FAILED(hr) ((int32_t)(hr) < 0)

/* ZirirCoInitializeEx's apartments, ZirirCoRegisterClassObject's context and flags. */
#define ZIRIR_COINIT_MULTITHREADED 0x0u
#define ZIRIR_COINIT_APARTMENTTHREADED 0x2u
#define ZIRIR_CLSCTX_INPROC_SERVER 0x1u
#define ZIRIR_REGCLS_SINGLEUSE 0x0u
#define ZIRIR_REGCLS_MULTIPLEUSE 0x1u

/* CoInitializeEx, CoUninitialize, CoRegisterClassObject and CoRevokeClassObject, with the Windows
   signatures and results (a reference argument is a pointer here, as in Windows' C headers).
   `classObject` is the IUnknown of the class object, e.g. what the effect's DllGetClassObject
   returned; while registered, COM holds its own reference. Apartments follow the Windows rules: a
   single-threaded apartment's registration serves that thread, a multithreaded one's every thread
   of that apartment. */
ZIRIR_PLATFORM_API int32_t ZirirCoInitializeEx(void* reserved, uint32_t coInit);
ZIRIR_PLATFORM_API void ZirirCoUninitialize(void);
ZIRIR_PLATFORM_API int32_t ZirirCoRegisterClassObject(const ZirirGuid* clsid, void* classObject,
                                                      uint32_t context, uint32_t flags,
                                                      uint32_t* cookie);
ZIRIR_PLATFORM_API int32_t ZirirCoRevokeClassObject(uint32_t cookie);

/* The debugger channel (OutputDebugStringW): every text, whole and unchanged, reaches the one
   attached listener on the thread that wrote it, as a wide string of 32-bit wchar_t. With no
   listener the texts are dropped, as on Windows without a debugger. Attach before loading the
   library to see its load text too; null detaches.

   ZirirSetDebugListener may be called from any thread at any time, also while texts arrive: a
   text reaches one listener with that listener's context, and a text being delivered finishes
   first. When the call returns, the listener it replaced is not running and is never called
   again, so its context may be freed. So the call waits for a running listener: a listener must
   not call ZirirSetDebugListener, nor wait for a thread that does. */
typedef void (*ZIRIR_DEBUG_LISTENER)(const wchar_t* text, void* context);
ZIRIR_PLATFORM_API void ZirirSetDebugListener(ZIRIR_DEBUG_LISTENER listener, void* context);

/* Drive C, where the library puts C:\KORVDll_dump. It is, first that applies:
     - the directory given to ZirirSetDriveC;
     - the directory named by the environment variable ZIRIR_DRIVE_C, when set and not empty
       (read each time a path is resolved; a relative one is taken from the working directory);
     - the working directory.
   Relative paths are taken from drive C's root too. The library resolves its dump paths at every
   ZirirSstPreProcInitialize: set drive C before loading it (or at least before initialising).
   Paths on a drive C that does not exist fail as on a Windows machine without that drive (error
   3, the path is not found), and the library then runs without its dump files.

   ZirirSetDriveC takes an existing directory (made absolute from the working directory if
   relative; symbolic links are kept and followed at each use) and returns 0, or the errno value
   that says why it is not one (ENOENT, ENOTDIR, EACCES, ENAMETOOLONG; EINVAL for ""), leaving the
   setting as it was. Null returns to the environment variable or the working directory. */
ZIRIR_PLATFORM_API int ZirirSetDriveC(const char* directory);

/* Writes the absolute directory that drive C stands for now, with its terminating null, to
   `buffer` when it fits in `size` bytes, and returns its length without the null (0 when the
   working directory cannot be found). A result of `size` or more means the buffer was too small:
   nothing was written. */
ZIRIR_PLATFORM_API size_t ZirirGetDriveC(char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZIRIR_PLATFORM_H */
