// The report file on Windows: held against a second batch by a lock file beside it that this
// batch alone may open (it goes when the batch ends), and replaced by a move, so that it is never
// seen half rewritten.
#include <windows.h>

#include "batch/BatchReport.h"
#include "system/HostSystem.h"

namespace zirir::host {

namespace {

// The class keeps its handles as intptr_t; its initial -1 becomes INVALID_HANDLE_VALUE here, so
// one comparison covers both a handle never opened and an open that failed.
HANDLE Handle(intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

// Seeks to the end before each write, because the file pointer may stand elsewhere: Text() moves
// it to the start and reads on from there.
bool WriteAtEnd(HANDLE file, const std::string& text, std::string& error)
{
    LARGE_INTEGER end{};
    DWORD written = 0;
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END) ||
        !WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        error = LastSystemError();
        return false;
    }
    return true;
}

// Others may read it meanwhile.
HANDLE OpenReport(const std::filesystem::path& path)
{
    // OPEN_ALWAYS keeps the rows of an existing report and creates an empty file otherwise.
    // Sharing for reading only makes another open that asks for write access fail while this
    // handle is open.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

std::unique_ptr<ReportFile> ReportFile::Open(const std::filesystem::path& path, std::string& error)
{
    std::unique_ptr<ReportFile> report(new ReportFile(path, -1));
    // Share mode 0 makes a second batch's open fail with ERROR_SHARING_VIOLATION. The lock comes
    // before anything else is touched, as the steps below delete the unfinished rewrite and may
    // write the header.
    const HANDLE lock =
        CreateFileW(report->Beside(".lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (lock == INVALID_HANDLE_VALUE) {
        error = GetLastError() == ERROR_SHARING_VIOLATION ? "another batch is writing it"
                                                          : LastSystemError();
        return nullptr;
    }
    report->m_lock = reinterpret_cast<intptr_t>(lock);
    // What a rewrite that was cut short left.
    DeleteFileW(report->Beside(".new").c_str());
    const HANDLE file = OpenReport(path);
    if (file == INVALID_HANDLE_VALUE) {
        error = LastSystemError();
        return nullptr;
    }
    report->m_handle = reinterpret_cast<intptr_t>(file);
    // Only an empty report gets the header; one with rows from an earlier run is left as it is.
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart == 0 && !WriteAtEnd(file, kReportHeader, error))
        return nullptr;
    return report;
}

ReportFile::~ReportFile()
{
    // The report is closed before the lock, so that a batch that gets the lock doesn't find the
    // report still open here.
    for (const intptr_t handle : {m_handle, m_lock})
        if (Handle(handle) != INVALID_HANDLE_VALUE)
            CloseHandle(Handle(handle));
}

std::string ReportFile::Text() const
{
    std::string text;
    char buffer[65536];
    if (SetFilePointerEx(Handle(m_handle), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
        DWORD read = 0;
        while (ReadFile(Handle(m_handle), buffer, sizeof buffer, &read, nullptr) && read > 0)
            text.append(buffer, read);
    }
    return text;
}

bool ReportFile::Rewrite(const std::vector<ReportRow>& rows, std::string& error)
{
    const std::string text = ReportText(rows);
    if (text == Text())
        return true;
    const std::filesystem::path next = Beside(".new");
    const HANDLE file = CreateFileW(next.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = LastSystemError();
        return false;
    }
    bool written = WriteAtEnd(file, text, error);
    // Flushed before the move, so that the report's name is not given to contents that have yet to
    // reach the disk.
    if (written && !FlushFileBuffers(file)) {
        error = LastSystemError();
        written = false;
    }
    // Neither handle was opened with FILE_SHARE_DELETE, so the move would fail while either is
    // open.
    CloseHandle(file);
    // The report is let go of for the move (the lock file holds it meanwhile) and opened again.
    CloseHandle(Handle(m_handle));
    bool moved = false;
    if (written) {
        moved = MoveFileExW(next.c_str(), m_path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        if (!moved)
            error = LastSystemError();
    }
    if (!moved)
        DeleteFileW(next.c_str());
    // Opened again even when the write or move failed, as the old handle is gone: the name then
    // still leads to the old rows, and Append can go on.
    m_handle = reinterpret_cast<intptr_t>(OpenReport(m_path));
    if (Handle(m_handle) == INVALID_HANDLE_VALUE) {
        // After a failed write or move, the first error is kept, as it tells the cause.
        if (moved)
            error = LastSystemError();
        return false;
    }
    return moved;
}

bool ReportFile::Append(const ReportRow& row, std::string& error)
{
    return WriteAtEnd(Handle(m_handle), FormatRow(row), error);
}

} // namespace zirir::host
