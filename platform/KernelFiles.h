// Kernel file services: creating directories and files, writing, closing, the thread's last error.
#pragma once

#include "PlatformExport.h"
#include "WinTypes.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define MAX_PATH 260

#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_GEN_FAILURE 31L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_NAME 123L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_NOACCESS 998L
#define ERROR_CANT_ACCESS_FILE 1920L
#define ERROR_CANT_RESOLVE_FILENAME 1921L

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Declared for the signature only: WriteFile refuses overlapped writes.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

extern "C" {

// Paths are Windows paths: drive C is the directory ZirirPlatform.h's rules give (by default the
// working directory), "\" and "/" separate, a path without a drive is relative to drive C's root,
// and no other drive exists.
BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes)
    ZIRIR_PLATFORM_EXPORT(CreateDirectoryW);
// CreateFileW never waits at the open and opens only regular files: a FIFO, socket or device at
// the name fails with ERROR_CANT_ACCESS_FILE. FILE_FLAG_OPEN_REPARSE_POINT keeps a symbolic link
// at the last component from being followed; such a link fails the same way, since the link
// itself cannot be opened for data here. The only flag it looks at.
HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile)
    ZIRIR_PLATFORM_EXPORT(CreateFileW);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped) ZIRIR_PLATFORM_EXPORT(WriteFile);
BOOL WINAPI CloseHandle(HANDLE object) ZIRIR_PLATFORM_EXPORT(CloseHandle);
DWORD WINAPI GetLastError(void) ZIRIR_PLATFORM_EXPORT(GetLastError);
void WINAPI SetLastError(DWORD errorCode) ZIRIR_PLATFORM_EXPORT(SetLastError);
}
