// The host's operating-system services on Linux: dlopen, the debugger listener, POSIX files.
#include "system/HostSystem_posix.h"
#include "system/HostSystem.h"
#include "system/Interrupts.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "ZirirPlatform.h"

namespace zirir::host {

namespace {

std::atomic<int> g_interruptedBy{0};

// The debugger channel's wide text (UTF-32 here) as UTF-8; what is no character becomes U+FFFD.
std::string Utf8(const wchar_t* text)
{
    std::string utf8;
    for (; *text != L'\0'; ++text) {
        char32_t c = static_cast<char32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else if (c < 0x800) {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            utf8 += static_cast<char>(0xE0 | (c >> 12));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            utf8 += static_cast<char>(0xF0 | (c >> 18));
            utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return utf8;
}

// The library ends most texts with a line feed and some with none: each becomes one line here.
void ShowText(const wchar_t* text, void*)
{
    std::string line = "[debugger] " + Utf8(text);
    if (line.back() != '\n')
        line += '\n';
    WriteToStandardError(line);
}

} // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::filesystem::path PathFromUtf8(const std::string& text)
{
    return std::filesystem::path(text);
}

std::string PathToUtf8(const std::filesystem::path& path)
{
    return path.string();
}

std::filesystem::path ExecutableDirectory()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::filesystem::current_path();
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(n))).parent_path();
}

namespace {

// Each module's file name, as the build makes it (the library by its SONAME, the one name its
// runtime package installs), and the folders it may lie in, relative to the program's; the
// installed folders come from the install rules.
struct ModulePlace {
    const char* fileName;
    const char* installedFolder;
};

ModulePlace PlaceOf(HostModule module)
{
    return module == HostModule::Library
               ? ModulePlace{ZIRIR_HOST_LIBRARY_FILE, ZIRIR_HOST_INSTALLED_LIBRARY_DIR}
               : ModulePlace{ZIRIR_HOST_EFFECT_FILE, ZIRIR_HOST_INSTALLED_MODULE_DIR};
}

} // namespace

std::filesystem::path DefaultModulePath(HostModule module)
{
    const ModulePlace place = PlaceOf(module);
    const std::filesystem::path beside = ExecutableDirectory();
    for (const char* folder : {".", place.installedFolder}) {
        const std::filesystem::path path = (beside / folder / place.fileName).lexically_normal();
        std::error_code error;
        if (std::filesystem::exists(path, error))
            return path;
    }
    return beside / place.fileName;
}

std::string DefaultModuleText(HostModule module)
{
    const ModulePlace place = PlaceOf(module);
    return std::string(place.fileName) + " beside this program, else in " + place.installedFolder +
           " from it";
}

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::filesystem::path& path,
                                                 std::string& error)
{
    // An absolute path, so that dlopen never searches the library path for a bare name.
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    void* handle = dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror() starts with the path, which the caller names already.
        error = dlerror();
        const std::string prefix = absolute.string() + ": ";
        if (error.compare(0, prefix.size(), prefix) == 0)
            error.erase(0, prefix.size());
        return nullptr;
    }
    return std::unique_ptr<LoadedModule>(new LoadedModule(handle));
}

void* LoadedModule::Symbol(const char* name) const
{
    return m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
}

void LoadedModule::Unload()
{
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void ShowDebuggerTexts()
{
    ZirirSetDebugListener(ShowText, nullptr);
}

bool WriteAll(int descriptor, std::string_view text, std::string& error)
{
    bool socket = true; // until the system says it is not
    while (!text.empty()) {
        ssize_t n = socket ? send(descriptor, text.data(), text.size(), MSG_NOSIGNAL) : -1;
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket)
            n = write(descriptor, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "nothing could be written";
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void WriteToStandardError(std::string_view text)
{
    std::string ignored;
    WriteAll(STDERR_FILENO, text, ignored);
}

bool StandardErrorIsTerminal()
{
    return isatty(STDERR_FILENO) != 0;
}

bool StandardOutputMeetsStandardError()
{
    struct stat out {};
    struct stat err {};
    if (isatty(STDOUT_FILENO) != 0)
        return true;
    return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
           out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

std::filesystem::path DumpDirectory()
{
    // Where the platform library puts drive C for this process (ZirirSetDriveC, ZIRIR_DRIVE_C or
    // the working directory).
    std::string drive(256, '\0');
    size_t length;
    while ((length = ZirirGetDriveC(drive.data(), drive.size())) >= drive.size())
        drive.resize(length + 1);
    drive.resize(length);
    return std::filesystem::path(drive) / "KORVDll_dump"; // relative when the platform knows none
}

std::string DriveCHelp()
{
    return "drive C (here: the directory in ZIRIR_DRIVE_C, else the working directory)";
}

bool RoomForAFile(const std::filesystem::path& file, uint64_t& bytes, std::string& what)
{
    const std::filesystem::path parent = file.parent_path();
    struct statvfs system {};
    if (statvfs(parent.empty() ? "." : parent.c_str(), &system) != 0)
        return false;
    bytes = static_cast<uint64_t>(system.f_bavail) * system.f_frsize;
    what = "free on its file system";
    return true;
}

std::vector<std::filesystem::path> FilesHeldUnder(const std::filesystem::path& directory)
{
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(directory, error);
    if (error)
        return {};
    std::vector<int> descriptors;
    // The listing takes a descriptor, which a process at its limit has not: then each possible
    // one is looked at.
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(listing))
            if (entry->d_name[0] != '.')
                descriptors.push_back(std::atoi(entry->d_name));
        closedir(listing);
    } else {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        for (rlim_t d = 0; d < std::min<rlim_t>(limit.rlim_cur, 65536); ++d)
            descriptors.push_back(static_cast<int>(d));
    }
    std::vector<std::filesystem::path> held;
    for (const int descriptor : descriptors) {
        char target[PATH_MAX];
        const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
        const ssize_t n = readlink(self.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::filesystem::path path(std::string(target, static_cast<size_t>(n)));
        if (path.parent_path() == folder &&
            std::find(held.begin(), held.end(), directory / path.filename()) == held.end())
            held.push_back(directory / path.filename());
    }
    return held;
}

const bool kFileNamesIgnoreCase = false;

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::unique_ptr<InputFile> InputFile::Open(const std::filesystem::path& path, std::string& error)
{
    // Told apart before the open, which would wait for a FIFO's writer or wake a device.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        error = errno == ENOENT || errno == ENOTDIR ? "no such file" : std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? "it is a directory"
                                        : "it is no regular file (a FIFO, a socket or a device)";
        return nullptr;
    }
    // Non-blocking all the same, should a FIFO have taken the name meanwhile.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        error = "it is no regular file (a FIFO, a socket or a device)";
        return nullptr;
    }
    return std::unique_ptr<InputFile>(
        new InputFile(descriptor, nullptr, static_cast<uint64_t>(status.st_size)));
}

InputFile::~InputFile()
{
    close(m_descriptor);
}

bool InputFile::Read(void* data, size_t bytes, std::string& error)
{
    auto* at = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t n = read(m_descriptor, at, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n == 0 ? "it ended early" : std::strerror(errno);
            return false;
        }
        at += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

std::string Directory(const std::filesystem::path& target)
{
    const std::filesystem::path directory = target.parent_path();
    return directory.empty() ? std::string(".") : directory.string();
}

// "." + the name + "." + six random letters: a name beside `target` that no one else uses.
std::string NameBeside(const std::filesystem::path& target)
{
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937_64 random(std::random_device{}());
    std::string name = Directory(target) + "/." + target.filename().string() + ".";
    for (int i = 0; i < 6; ++i)
        name += kLetters[random() % (sizeof kLetters - 1)];
    return name;
}

// A new file of that name with the mode any new file gets; -1 with errno where it cannot be.
int CreateNamedBeside(const std::filesystem::path& target, std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = NameBeside(target);
        const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

// Gives an unnamed file a name; fails with EEXIST where the name is taken.
bool LinkUnnamed(int descriptor, const std::string& name)
{
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Without /proc, the descriptor itself (which needs CAP_DAC_READ_SEARCH).
    if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
        return linkat(descriptor, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
    return false;
}

// Where an output named `given` is written: the file a symbolic link at that name leads to (the
// link stays, as redirection and other programs keep it), else the name itself. A link in a
// folder that every user may write and only owners may delete from (/tmp), owned by someone else
// than this user and the folder's owner, is refused as the kernel refuses to follow it: another
// user may have planted it to lead a privileged run's output over a file of theirs.
bool ResolveOutput(const std::filesystem::path& given, std::filesystem::path& target,
                   std::string& error)
{
    target = given;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat link {};
        if (lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return true;
        struct stat folder {};
        if (stat(Directory(target).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
            (folder.st_mode & S_IWOTH) != 0 && link.st_uid != geteuid() &&
            link.st_uid != folder.st_uid) {
            error = "it is a symbolic link that another user made in a folder every user may "
                    "write; it is not followed";
            return false;
        }
        std::string to(static_cast<size_t>(link.st_size > 0 ? link.st_size : PATH_MAX), '\0');
        const ssize_t n = readlink(target.c_str(), to.data(), to.size());
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        to.resize(static_cast<size_t>(n));
        const std::filesystem::path next(to);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    error = std::strerror(ELOOP);
    return false;
}

} // namespace

std::unique_ptr<StagedFile> StagedFile::Create(const std::filesystem::path& given,
                                               std::string& error)
{
    std::filesystem::path target;
    if (!ResolveOutput(given, target, error))
        return nullptr;
    // A file that is there keeps its permissions and, where this user may give them, its owner
    // and group; one this user may not write is refused, as redirection refuses it.
    struct stat existing {};
    const bool replacing = stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (replacing && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::string path;
    int descriptor = open(Directory(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        // File systems without unnamed files say so in one of these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = std::strerror(errno);
            return nullptr;
        }
        descriptor = CreateNamedBeside(target, path);
        if (descriptor < 0) {
            error = std::strerror(errno);
            return nullptr;
        }
    }
    if (replacing) {
        if (fchown(descriptor, existing.st_uid, existing.st_gid) != 0)
            (void)!fchown(descriptor, static_cast<uid_t>(-1), existing.st_gid);
        fchmod(descriptor, existing.st_mode & 0777);
    }
    std::unique_ptr<StagedFile> staged(new StagedFile(target, descriptor, path));
    interrupts::Commit& commit = interrupts::TheCommit();
    std::lock_guard<std::mutex> lock(commit.lock);
    commit.output = given.string();
    commit.temporary = path;
    commit.committed = false;
    return staged;
}

StagedFile::~StagedFile()
{
    if (!m_committed && !m_path.empty())
        unlink(m_path.c_str());
    close(m_descriptor);
    std::lock_guard<std::mutex> lock(interrupts::TheCommit().lock);
    interrupts::TheCommit().temporary.clear();
}

bool StagedFile::Commit(std::string& error)
{
    const auto failed = [&](int number) {
        error = std::strerror(number);
        m_outOfRoom = IsOutOfRoom(number);
        return false;
    };
    if (fsync(m_descriptor) != 0)
        return failed(errno);
    // Until the file has taken its name an interrupt abandons it, however late it came: the
    // watchdog takes this lock before it ends the process, so the two never cross.
    interrupts::Commit& commit = interrupts::TheCommit();
    std::lock_guard<std::mutex> lock(commit.lock);
    if (InterruptAbandons()) {
        error = InterruptName() + " came while the file was completed; it is not put in place";
        return false;
    }
    std::string source = m_path.string();
    if (m_path.empty()) {
        // Linked straight into place where the name is free; otherwise under a name of its own
        // first, which the rename then moves over the old file in one step.
        if (LinkUnnamed(m_descriptor, m_target.string())) {
            m_committed = commit.committed = true;
            return true;
        }
        if (errno != EEXIST)
            return failed(errno);
        for (int attempt = 0;; ++attempt) {
            source = NameBeside(m_target);
            if (LinkUnnamed(m_descriptor, source))
                break;
            if (errno != EEXIST || attempt == 100)
                return failed(errno);
        }
    }
    if (std::rename(source.c_str(), m_target.c_str()) != 0) {
        const int number = errno;
        unlink(source.c_str());
        return failed(number);
    }
    m_committed = commit.committed = true;
    return true;
}

std::string LastSystemError()
{
    return std::strerror(errno);
}

bool IsOutOfRoom(long error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

namespace {

// Wakes the watchdog from the signal handler (a write is safe there).
int g_wakeWatchdog = -1;

// Ends the process as the interrupts ask where the run itself does not in time: two seconds after
// the first while the run is bounded, at once at the second. An output that took its name already
// stays, and the run ends by itself.
void Watch(int wake)
{
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const int timeout =
            deadline == std::chrono::steady_clock::time_point::max()
                ? -1
                : static_cast<int>(std::max<int64_t>(
                      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                             .count()));
        pollfd event{wake, POLLIN, 0};
        const int ready = poll(&event, 1, timeout);
        if (ready > 0) {
            char bytes[16];
            (void)!read(wake, bytes, sizeof bytes);
        }
        if (interrupts::count == 0)
            continue;
        if (deadline == std::chrono::steady_clock::time_point::max())
            deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(interrupts::kBoundMs);
        const bool overdue = interrupts::bounded && std::chrono::steady_clock::now() >= deadline;
        if (!overdue && interrupts::count < 2)
            continue;
        interrupts::Commit& commit = interrupts::TheCommit();
        std::lock_guard<std::mutex> lock(commit.lock);
        if (commit.committed) {
            // The run ends by itself. A batch's worker that goes on to another recording all the
            // same is bounded again from the next interrupt.
            deadline = std::chrono::steady_clock::time_point::max();
            continue;
        }
        if (!commit.temporary.empty())
            unlink(commit.temporary.c_str());
        if (!interrupts::reported)
            WriteToStandardError(interrupts::EndingLine(overdue, commit.output));
        _exit(InterruptExitCode());
    }
}

// The interrupts this process got itself; interrupts::count also takes those a batch passed on.
std::atomic<int> g_ownInterrupts{0};

// The signals a batch passes its first and its second interrupt on with, carrying the
// interrupt's own signal as their value.
constexpr int kPassedOnStop = SIGUSR1;
constexpr int kPassedOnEnd = SIGUSR2;

void RaiseCount(int level)
{
    int count = interrupts::count;
    while (count < level && !interrupts::count.compare_exchange_weak(count, level)) {
    }
}

void Interrupt(int signal, int level)
{
    int none = 0;
    g_interruptedBy.compare_exchange_strong(none, signal);
    RaiseCount(level);
    if (g_wakeWatchdog >= 0)
        (void)!write(g_wakeWatchdog, "!", 1);
}

void OnInterrupt(int signal)
{
    const int saved = errno;
    Interrupt(signal, ++g_ownInterrupts);
    errno = saved;
}

void OnPassedOn(int signal, siginfo_t* info, void*)
{
    const int saved = errno;
    const int by = info->si_code == SI_QUEUE ? info->si_value.sival_int : 0;
    Interrupt(by > 0 && by < NSIG ? by : signal, signal == kPassedOnEnd ? 2 : 1);
    errno = saved;
}

void InstallInterruptHandlers()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(signal, &action, nullptr);
    // A write beyond `ulimit -f` then fails with EFBIG, which the writer reports.
    signal(SIGXFSZ, SIG_IGN);
}

} // namespace

void CatchInterrupt()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int pipe[2];
        if (pipe2(pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            try {
                std::thread(Watch, pipe[0]).detach();
                g_wakeWatchdog = pipe[1];
            } catch (const std::system_error&) {
                // Without a thread to spare the run still ends at its next step.
                close(pipe[0]);
                close(pipe[1]);
            }
        }
        InstallInterruptHandlers();
    });
}

void CatchInterruptWithoutBound()
{
    InstallInterruptHandlers();
    // Before any worker is forked, so that none meets a passed-on interrupt without its handler.
    struct sigaction action {};
    action.sa_sigaction = OnPassedOn;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : {kPassedOnStop, kPassedOnEnd})
        sigaction(signal, &action, nullptr);
}

int InterruptLevel()
{
    return std::min<int>(interrupts::count, 2);
}

void PassOnInterrupt(pid_t worker, int level)
{
    sigval value{};
    value.sival_int = g_interruptedBy;
    sigqueue(worker, level >= 2 ? kPassedOnEnd : kPassedOnStop, value);
}

bool Interrupted()
{
    return g_interruptedBy != 0;
}

int InterruptExitCode()
{
    return 128 + g_interruptedBy;
}

std::string InterruptName()
{
    switch (g_interruptedBy) {
    case SIGINT:
        return "Ctrl-C (SIGINT)";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGPIPE:
        return "SIGPIPE";
    default:
        return "a signal";
    }
}

} // namespace zirir::host
