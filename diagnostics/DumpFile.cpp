// Creating, naming, appending to and closing the dump files.
#include "DumpFile.h"

#include <cstdio>
#include <ctime>
#include <cwchar>

namespace {

const WCHAR kDumpDirectory[] = L"c:\\KORVDll_dump";
const unsigned kDumpSampleRate = 16000;

struct DumpKind {
    LPCWSTR format; // directory, stamp, tag, channel count, sample rate
    LPCWSTR tag;
    int channels;
};

const DumpKind kMicIn = {L"%ls\\%ls_%ls_%dch_float_%u.in", L"MIC_IN", 4};
const DumpKind kDspOut = {L"%ls\\%ls_%ls_%dch_short_%u.out", L"DSP_OUT", 1};

} // namespace

CDumpFile::~CDumpFile()
{
    if (m_hFile != INVALID_HANDLE_VALUE)
        CloseHandle(m_hFile);
}

DWORD CDumpFile::Open(LPCWSTR path)
{
    // The names are predictable: a link planted at one must not lead the samples elsewhere.
    m_hFile = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        printf("Unable to create dump file at %S,  Return=%x", path, static_cast<unsigned>(error));
        return error;
    }
    printf("Created a WAVE file at %S", path);
    return 0;
}

bool CDumpFile::Append(const void* bytes, DWORD size) const
{
    if (m_hFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    return WriteFile(m_hFile, bytes, size, &written, nullptr) && written == size;
}

CDumpFile* CreateDumpFile(DumpStream stream)
{
    // Each file takes its own stamp, so the two of one initialisation may differ by a second.
    WCHAR stamp[128];
    const time_t now = time(nullptr);
    wcsftime(stamp, 128, L"KORVDll_%y%m%d_%H%M%S", gmtime(&now));

    // An existing directory is the usual case; any other failure shows when the file is created.
    CreateDirectoryW(kDumpDirectory, nullptr);

    const DumpKind& kind = stream == MIC_IN ? kMicIn : kDspOut;
    WCHAR path[MAX_PATH];
    swprintf(path, MAX_PATH, kind.format, kDumpDirectory, stamp, kind.tag, kind.channels,
             kDumpSampleRate);

    CDumpFile* file = new CDumpFile();
    file->Open(path);
    return file;
}
