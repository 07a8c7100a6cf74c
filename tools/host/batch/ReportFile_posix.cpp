// The report file on Linux: appended with O_APPEND, so that the batch and its workers each add
// whole rows; replaced by a rename, so that it is never seen half rewritten; and held with flock
// on a lock file beside it, which the rename leaves in place, against a second batch.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch/BatchReport.h"
#include "system/HostSystem_posix.h"
#include <cerrno>
#include <cstring>

namespace zirir::host {

namespace {

constexpr int kLockAttempts = 100;
constexpr useconds_t kLockWaitMicroseconds = 50000; // five seconds in all

bool Failed(std::string& error)
{
    error = std::strerror(errno);
    return false;
}

// What a rename has done is durable once its folder is.
void SyncFolder(const std::filesystem::path& folder)
{
    const int descriptor =
        open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        fsync(descriptor);
        close(descriptor);
    }
}

} // namespace

std::unique_ptr<ReportFile> ReportFile::Open(const std::filesystem::path& path, std::string& error)
{
    std::unique_ptr<ReportFile> report(new ReportFile(path, -1));
    const int lock = open(report->Beside(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) {
        Failed(error);
        return nullptr;
    }
    report->m_lock = lock;
    // The workers of a batch that was just killed may take a moment to finish their recordings.
    for (int attempt = 0; flock(lock, LOCK_EX | LOCK_NB) != 0; ++attempt) {
        if (errno != EWOULDBLOCK || attempt == kLockAttempts) {
            error = errno == EWOULDBLOCK ? "another batch is writing it" : std::strerror(errno);
            return nullptr;
        }
        usleep(kLockWaitMicroseconds);
    }
    // What a rewrite that was cut short left.
    unlink(report->Beside(".new").c_str());
    report->m_handle = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (report->m_handle < 0) {
        Failed(error);
        return nullptr;
    }
    if (lseek(static_cast<int>(report->m_handle), 0, SEEK_END) == 0 &&
        !WriteAll(static_cast<int>(report->m_handle), kReportHeader, error))
        return nullptr;
    return report;
}

ReportFile::~ReportFile()
{
    if (m_handle >= 0)
        close(static_cast<int>(m_handle));
    if (m_lock >= 0)
        close(static_cast<int>(m_lock));
}

std::string ReportFile::Text() const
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
    return text;
}

bool ReportFile::Rewrite(const std::vector<ReportRow>& rows, std::string& error)
{
    const std::string text = ReportText(rows);
    if (text == Text())
        return true;
    const int report = static_cast<int>(m_handle);
    struct stat status {};
    if (fstat(report, &status) != 0)
        return Failed(error);
    const std::filesystem::path next = Beside(".new");
    const int descriptor =
        open(next.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return Failed(error);
    // The report's owner where this user may give it, and its permissions.
    (void)!fchown(descriptor, status.st_uid, status.st_gid);
    const bool written = fchmod(descriptor, status.st_mode & 07777) == 0 &&
                         WriteAll(descriptor, text, error) && fsync(descriptor) == 0 &&
                         rename(next.c_str(), m_path.c_str()) == 0;
    if (!written) {
        if (error.empty())
            error = std::strerror(errno);
        close(descriptor);
        unlink(next.c_str());
        return false;
    }
    SyncFolder(m_path.parent_path());
    close(report);
    m_handle = descriptor;
    return true;
}

bool ReportFile::Append(const ReportRow& row, std::string& error)
{
    return WriteAll(static_cast<int>(m_handle), FormatRow(row), error);
}

} // namespace zirir::host
