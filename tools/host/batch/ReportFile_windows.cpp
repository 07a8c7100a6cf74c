// The report file on Windows: opened for writing by this batch alone (others may read it), so a
// second batch on the same folder is refused with a sharing violation.
#include <windows.h>

#include "batch/BatchReport.h"
#include "system/HostSystem.h"

namespace zirir::host {

namespace {

HANDLE Handle(intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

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

} // namespace

std::unique_ptr<ReportFile> ReportFile::Open(const std::filesystem::path& path, std::string& error)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError() == ERROR_SHARING_VIOLATION ? "another batch is writing it"
                                                          : LastSystemError();
        return nullptr;
    }
    std::unique_ptr<ReportFile> report(new ReportFile(path, reinterpret_cast<intptr_t>(file)));
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) && size.QuadPart == 0 && !WriteAtEnd(file, kReportHeader, error))
        return nullptr;
    return report;
}

ReportFile::~ReportFile()
{
    CloseHandle(Handle(m_handle));
}

std::vector<ReportRow> ReportFile::Rows() const
{
    std::string text;
    char buffer[65536];
    if (SetFilePointerEx(Handle(m_handle), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
        DWORD read = 0;
        while (ReadFile(Handle(m_handle), buffer, sizeof buffer, &read, nullptr) && read > 0)
            text.append(buffer, read);
    }
    return ParseRows(text);
}

bool ReportFile::Rewrite(const std::vector<ReportRow>& rows, std::string& error)
{
    const std::string text = ReportText(rows);
    if (!SetFilePointerEx(Handle(m_handle), LARGE_INTEGER{}, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(Handle(m_handle))) {
        error = LastSystemError();
        return false;
    }
    return WriteAtEnd(Handle(m_handle), text, error);
}

bool ReportFile::Append(const ReportRow& row, std::string& error)
{
    return WriteAtEnd(Handle(m_handle), FormatRow(row), error);
}

} // namespace zirir::host
