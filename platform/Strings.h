// Conversions between wide text and multibyte text, as kernel32 provides them.
#pragma once

#include "PlatformExport.h"
#include "WinTypes.h"

#define CP_ACP 0
#define CP_UTF8 65001
#define WC_ERR_INVALID_CHARS 0x80
#define MB_ERR_INVALID_CHARS 0x08
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_NO_UNICODE_TRANSLATION 1113L

extern "C" {

// UTF-8 for both code pages (the locale's usual encoding here). A length of -1 takes the text up
// to and with its terminator; a destination size of 0 asks for the size needed. Text that does
// not convert becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under the _ERR_ flag.
int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength,
                               LPSTR multiByte, int multiByteSize, LPCSTR defaultChar,
                               BOOL* usedDefaultChar) ZIRIR_PLATFORM_EXPORT(WideCharToMultiByte);
int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength,
                               LPWSTR wide, int wideSize)
    ZIRIR_PLATFORM_EXPORT(MultiByteToWideChar);
}
