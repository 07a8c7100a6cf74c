// Kernel file services over POSIX files: Windows paths, dispositions, share modes and error codes.
#include "KernelFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "ErrnoCodes.h"
#include "Strings.h"

using zirir::platform::ErrorFromErrno;

namespace {

// Trivially destructible, so no thread-exit handler keeps the library mapped.
thread_local DWORD t_lastError = ERROR_SUCCESS;

HANDLE Fail(DWORD error)
{
    t_lastError = error;
    return INVALID_HANDLE_VALUE;
}

BOOL FailBool(DWORD error)
{
    t_lastError = error;
    return FALSE;
}

// A handle is the descriptor plus one: never null and never INVALID_HANDLE_VALUE.
HANDLE HandleFromFd(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

int FdFromHandle(HANDLE handle)
{
    const intptr_t value = reinterpret_cast<intptr_t>(handle);
    if (value <= 0 || value > INT_MAX)
        return -1;
    return static_cast<int>(value - 1);
}

bool IsSeparator(WCHAR c)
{
    return c == L'\\' || c == L'/';
}

// Where drive C lies, as ZirirSetDriveC set it. Never destroyed, so a module's last file call at
// process exit still finds it.
struct DriveSetting {
    std::mutex lock;
    bool set = false;
    std::string root; // absolute, without a trailing separator: "" is the file system's root
};

DriveSetting& GetDriveSetting()
{
    static DriveSetting* setting = new DriveSetting;
    return *setting;
}

std::string WithoutTrailingSeparators(std::string directory)
{
    while (!directory.empty() && directory.back() == '/')
        directory.pop_back();
    return directory;
}

// Drive C's root as a prefix of Unix paths: the set directory, else ZIRIR_DRIVE_C, else the
// working directory (".").
std::string DriveRoot()
{
    DriveSetting& setting = GetDriveSetting();
    {
        std::lock_guard<std::mutex> guard(setting.lock);
        if (setting.set)
            return setting.root;
    }
    const char* fromEnvironment = std::getenv("ZIRIR_DRIVE_C");
    if (fromEnvironment != nullptr && fromEnvironment[0] != 0)
        return WithoutTrailingSeparators(fromEnvironment);
    return ".";
}

std::string WorkingDirectory()
{
    std::string buffer(256, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE)
            return {};
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::char_traits<char>::length(buffer.data()));
    return buffer;
}

// Like Windows, "." and ".." are resolved on the text, so no path leaves drive C; the trailing
// separator is kept, so "file\" never names "file". A path without a drive is on drive C too,
// relative to its root, which is the current directory here.
DWORD TranslatePath(LPCWSTR path, std::string& out)
{
    if (path == nullptr || path[0] == 0)
        return ERROR_PATH_NOT_FOUND;
    size_t i = 0;
    const WCHAR first = path[0];
    if (((first >= L'a' && first <= L'z') || (first >= L'A' && first <= L'Z')) && path[1] == L':') {
        if (first != L'c' && first != L'C')
            return ERROR_PATH_NOT_FOUND; // no such drive
        i = 2;
    } else if (IsSeparator(path[0]) && IsSeparator(path[1])) {
        return ERROR_PATH_NOT_FOUND; // network shares and device paths do not exist here
    }

    std::vector<std::string> parts;
    std::string part;
    bool trailingSeparator = false;
    for (;; ++i) {
        const WCHAR c = path[i];
        if (c == 0 || IsSeparator(c)) {
            if (part == "..") {
                if (!parts.empty())
                    parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            part.clear();
            if (c == 0)
                break;
            trailingSeparator = path[i + 1] == 0;
            continue;
        }
        char bytes[4];
        const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, &c, 1, bytes,
                                             sizeof bytes, nullptr, nullptr);
        if (c < 32 || std::wcschr(L"<>:\"|?*", c) != nullptr || size == 0)
            return ERROR_INVALID_NAME;
        part.append(bytes, static_cast<size_t>(size));
    }

    out = DriveRoot();
    for (const std::string& name : parts)
        out += "/" + name;
    if (out.empty())
        out = "/"; // drive C is the file system's root
    else if (trailingSeparator && !parts.empty())
        out += "/";
    return ERROR_SUCCESS;
}

// ENOENT on opening an existing file: the file is missing (2) if its directory exists, else the
// path is (3).
DWORD MissingFileError(const std::string& path)
{
    const size_t slash = path.find_last_of('/', path.size() - 2);
    struct stat parent {};
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (stat(directory.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

int OpenRetrying(const char* path, int flags)
{
    int fd;
    do {
        fd = open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The code for a failed open. What stands at the name and is not a file (a FIFO without a reader,
// a socket, a device without a driver, a link that is not to be followed) is what Windows reports
// for a reparse point no file system handles: a file the system cannot access.
DWORD OpenError(const std::string& path, int error, bool noFollow)
{
    if (error == ENXIO)
        return ERROR_CANT_ACCESS_FILE;
    struct stat info {};
    if (error == ELOOP && noFollow && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return ERROR_CANT_ACCESS_FILE;
    return ErrorFromErrno(error);
}

// Opens for the disposition and tells whether the file was there before. On failure returns -1
// with the Win32 code in `error`.
int OpenForDisposition(const std::string& path, int flags, DWORD disposition, bool& existed,
                       DWORD& error)
{
    const bool noFollow = (flags & O_NOFOLLOW) != 0;
    existed = false;
    int fd = -1;
    switch (disposition) {
    case CREATE_NEW:
        fd = OpenRetrying(path.c_str(), flags | O_CREAT | O_EXCL);
        if (fd < 0)
            error = errno == EEXIST ? ERROR_FILE_EXISTS : OpenError(path, errno, noFollow);
        return fd;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        fd = OpenRetrying(path.c_str(), flags);
        existed = fd >= 0;
        if (fd < 0)
            error = errno == ENOENT ? MissingFileError(path) : OpenError(path, errno, noFollow);
        return fd;
    default: // CREATE_ALWAYS, OPEN_ALWAYS
        // Never with O_TRUNC: a file held by another opener must not be emptied before the share
        // check. Open the existing file, else create it, and go round if another opener raced us.
        for (int attempt = 0; attempt < 4; ++attempt) {
            fd = OpenRetrying(path.c_str(), flags);
            if (fd >= 0) {
                existed = true;
                return fd;
            }
            if (errno != ENOENT)
                break;
            fd = OpenRetrying(path.c_str(), flags | O_CREAT | O_EXCL);
            if (fd >= 0 || errno != EEXIST)
                break;
        }
        if (fd < 0)
            error = OpenError(path, errno, noFollow);
        return fd;
    }
}

// Through the open file, never by name: by now the name may lead somewhere else.
int TruncateOpenFile(int fd, bool canWrite)
{
    if (canWrite)
        return ftruncate(fd, 0);
    // A handle without write access gets a second, writable description of the same file.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int writable = OpenRetrying(self.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (writable < 0)
        return -1;
    const int result = ftruncate(writable, 0);
    const int saved = errno;
    close(writable);
    errno = saved;
    return result;
}

int LockRetrying(int fd, int operation)
{
    int result;
    do {
        result = flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

extern "C" int ZirirSetDriveC(const char* directory)
{
    DriveSetting& setting = GetDriveSetting();
    if (directory == nullptr) {
        std::lock_guard<std::mutex> guard(setting.lock);
        setting.set = false;
        setting.root.clear();
        return 0;
    }
    if (directory[0] == 0)
        return EINVAL;
    std::string root = directory;
    if (root[0] != '/') {
        const std::string working = WorkingDirectory();
        if (working.empty())
            return errno != 0 ? errno : ENOENT;
        root = WithoutTrailingSeparators(working) + "/" + root;
    }
    if (root.size() >= PATH_MAX)
        return ENAMETOOLONG;
    struct stat info {};
    if (stat(root.c_str(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode))
        return ENOTDIR;
    std::lock_guard<std::mutex> guard(setting.lock);
    setting.root = WithoutTrailingSeparators(root);
    setting.set = true;
    return 0;
}

extern "C" size_t ZirirGetDriveC(char* buffer, size_t size)
{
    std::string root = DriveRoot();
    if (root.empty()) {
        root = "/";
    } else if (root[0] != '/') {
        const std::string working = WorkingDirectory();
        if (working.empty())
            return 0;
        root = root == "." ? working : WithoutTrailingSeparators(working) + "/" + root;
    }
    if (buffer != nullptr && root.size() < size)
        std::memcpy(buffer, root.c_str(), root.size() + 1);
    return root.size();
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES)
{
    std::string path;
    if (const DWORD error = TranslatePath(pathName, path))
        return FailBool(error);
    if (mkdir(path.c_str(), 0777) != 0)
        return FailBool(ErrorFromErrno(errno)); // an existing file or directory gives 183
    return TRUE;
}

// Security attributes, attributes, flags other than FILE_FLAG_OPEN_REPARSE_POINT and the template
// are not used; no handle is inherited.
extern "C" HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                                     DWORD flagsAndAttributes, HANDLE)
{
    std::string path;
    if (const DWORD error = TranslatePath(fileName, path))
        return Fail(error);
    const bool canRead = (desiredAccess & GENERIC_READ) != 0;
    const bool canWrite = (desiredAccess & GENERIC_WRITE) != 0;
    if (creationDisposition < CREATE_NEW || creationDisposition > TRUNCATE_EXISTING ||
        (creationDisposition == TRUNCATE_EXISTING && !canWrite))
        return Fail(ERROR_INVALID_PARAMETER);

    const int access = canRead && canWrite ? O_RDWR : canWrite ? O_WRONLY : O_RDONLY;
    // Without O_NONBLOCK a FIFO at the name would keep the open waiting for a peer, for ever.
    int flags = O_CLOEXEC | O_NONBLOCK | access;
    if ((flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0)
        flags |= O_NOFOLLOW;
    bool existed = false;
    DWORD error = ERROR_SUCCESS;
    const int fd = OpenForDisposition(path, flags, creationDisposition, existed, error);
    if (fd < 0)
        return Fail(error);

    // Windows opens no directory without backup semantics, and nothing else that is not a file.
    struct stat info {};
    error = fstat(fd, &info) != 0    ? ErrorFromErrno(errno)
            : S_ISDIR(info.st_mode)  ? ERROR_ACCESS_DENIED
            : !S_ISREG(info.st_mode) ? ERROR_CANT_ACCESS_FILE
                                     : ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) {
        close(fd);
        return Fail(error);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    // Share mode 0 takes the lock exclusively, any other share mode shares it, so a file opened
    // without sharing keeps every other opener through this function out, in any process.
    if (LockRetrying(fd, shareMode == 0 ? LOCK_EX : LOCK_SH) != 0) {
        error = ErrorFromErrno(errno);
        close(fd);
        return Fail(error);
    }

    const bool truncates = creationDisposition == TRUNCATE_EXISTING ||
                           (creationDisposition == CREATE_ALWAYS && existed);
    if (truncates && TruncateOpenFile(fd, canWrite) != 0) {
        error = ErrorFromErrno(errno);
        close(fd);
        return Fail(error);
    }

    const bool mayExist =
        creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    t_lastError = mayExist && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return HandleFromFd(fd);
}

// One write call, unbuffered. A short write (the disk or the file-size limit reached) fails with
// ERROR_DISK_FULL and reports the bytes that did land, which Windows never leaves half written.
extern "C" BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                 LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    const int fd = FdFromHandle(file);
    if (fd < 0)
        return FailBool(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr)
        return FailBool(ERROR_INVALID_PARAMETER);

    ssize_t written;
    do {
        written = write(fd, buffer, bytesToWrite);
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        // EBADF on a descriptor that is open: it was opened without write access.
        if (errno == EBADF && fcntl(fd, F_GETFD) != -1)
            return FailBool(ERROR_ACCESS_DENIED);
        return FailBool(ErrorFromErrno(errno));
    }
    if (bytesWritten != nullptr)
        *bytesWritten = static_cast<DWORD>(written);
    if (static_cast<DWORD>(written) < bytesToWrite)
        return FailBool(ERROR_DISK_FULL);
    return TRUE;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE object)
{
    const int fd = FdFromHandle(object);
    if (fd < 0)
        return FailBool(ERROR_INVALID_HANDLE);
    // After EINTR the descriptor is closed all the same on Linux.
    if (close(fd) != 0 && errno != EINTR)
        return FailBool(ErrorFromErrno(errno));
    return TRUE;
}

extern "C" DWORD WINAPI GetLastError(void)
{
    return t_lastError;
}

extern "C" void WINAPI SetLastError(DWORD errorCode)
{
    t_lastError = errorCode;
}
