// The report file on Linux: appended with O_APPEND, so that the batch and its workers each add
// whole rows, and held with flock against a second batch.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "batch/BatchReport.h"
#include "system/HostSystem_posix.h"
#include <cerrno>
#include <cstring>

namespace zirir::host {

namespace {

constexpr int kLockAttempts = 100;
constexpr useconds_t kLockWaitMicroseconds = 50000; // five seconds in all

} // namespace

std::unique_ptr<ReportFile> ReportFile::Open(const std::filesystem::path& path, std::string& error)
{
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    // The workers of a batch that was just killed may take a moment to finish their recordings.
    for (int attempt = 0; flock(descriptor, LOCK_EX | LOCK_NB) != 0; ++attempt) {
        if (errno != EWOULDBLOCK || attempt == kLockAttempts) {
            error = errno == EWOULDBLOCK ? "another batch is writing it" : std::strerror(errno);
            close(descriptor);
            return nullptr;
        }
        usleep(kLockWaitMicroseconds);
    }
    std::unique_ptr<ReportFile> report(new ReportFile(path, descriptor));
    if (lseek(descriptor, 0, SEEK_END) == 0 && !WriteAll(descriptor, kReportHeader, error))
        return nullptr;
    return report;
}

ReportFile::~ReportFile()
{
    close(static_cast<int>(m_handle));
}

std::vector<ReportRow> ReportFile::Rows() const
{
    std::string text;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(static_cast<int>(m_handle), buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return ParseRows(text);
}

bool ReportFile::Rewrite(const std::vector<ReportRow>& rows, std::string& error)
{
    const std::string text = ReportText(rows);
    if (ftruncate(static_cast<int>(m_handle), 0) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return WriteAll(static_cast<int>(m_handle), text, error);
}

bool ReportFile::Append(const ReportRow& row, std::string& error)
{
    return WriteAll(static_cast<int>(m_handle), FormatRow(row), error);
}

} // namespace zirir::host
