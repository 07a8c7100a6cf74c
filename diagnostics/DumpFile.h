// The raw dump files of the audio passing through: one file, its two kinds, and their creation.
#pragma once

#include "Platform.h"

enum DumpStream { MIC_IN = 1, DSP_OUT = 2 };

// One dump file. A file whose creation failed keeps INVALID_HANDLE_VALUE for its whole life and
// receives nothing.
class CDumpFile {
public:
    CDumpFile() = default;
    ~CDumpFile();
    CDumpFile(const CDumpFile&) = delete;
    CDumpFile& operator=(const CDumpFile&) = delete;

    // Creates the file, replacing one of the same name, opened without sharing. Returns 0 or the
    // platform error code; either way one text goes to standard output.
    DWORD Open(LPCWSTR path);
    bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
    // One write of the bytes at the end of the file; true when all of them were written. Block
    // processing does not look at the answer: a dump never changes an outcome.
    bool Append(const void* bytes, DWORD size) const;

private:
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};

// A new dump file in the fixed directory, named after the current UTC second and the kind.
// Always returns an object, whether or not its file could be created.
CDumpFile* CreateDumpFile(DumpStream stream);
