// The host's operating-system services on Linux: dlopen, the debugger listener, POSIX files.
#include "system/HostSystem.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

#include "Strings.h"
#include "ZirirPlatform.h"
#include "ZirirSstPreProcVersion.h"

namespace zirir::host {

namespace {

std::atomic<int> g_interruptedBy{0};
std::atomic<int> g_interrupts{0};

void OnInterrupt(int signal)
{
    int none = 0;
    g_interruptedBy.compare_exchange_strong(none, signal);
    ++g_interrupts;
}

// The library ends most texts with a line feed and some with none: each becomes one line here.
void ShowText(LPCWSTR text, void*)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string converted(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, converted.data(), size, nullptr, nullptr);
    converted.pop_back(); // the terminator
    std::string line = "[debugger] " + converted;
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

// The library by its SONAME, the one name its runtime package installs; other modules by theirs.
std::string ModuleFileName(const std::string& baseName)
{
    std::string name = "lib" + baseName + ".so";
    if (baseName == "ZirirSstPreProc")
        name += "." + std::to_string(ZIRIR_SST_PREPROC_VERSION_MAJOR);
    return name;
}

// The build tree has the modules beside the program; an installed tree has the library in its
// library folder and the effect in the project's module folder (both relative to the program's
// folder, from the install rules).
std::filesystem::path DefaultModulePath(const std::string& fileName)
{
    const std::filesystem::path beside = ExecutableDirectory();
    for (const char* folder :
         {".", ZIRIR_HOST_INSTALLED_LIBRARY_DIR, ZIRIR_HOST_INSTALLED_MODULE_DIR}) {
        const std::filesystem::path path = (beside / folder / fileName).lexically_normal();
        std::error_code error;
        if (std::filesystem::exists(path, error))
            return path;
    }
    return beside / fileName;
}

std::string DefaultModuleText(const std::string& fileName)
{
    return fileName + " beside this program, else in " ZIRIR_HOST_INSTALLED_LIBRARY_DIR
                      " or " ZIRIR_HOST_INSTALLED_MODULE_DIR " from it";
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

void WriteToStandardError(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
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

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

namespace {

std::string Directory(const std::filesystem::path& target)
{
    const std::filesystem::path directory = target.parent_path();
    return directory.empty() ? std::string(".") : directory.string();
}

// A name beside `target` that no one else uses, as mkstemp makes them.
int CreateNamedBeside(const std::filesystem::path& target, std::string& path)
{
    path = Directory(target) + "/." + target.filename().string() + ".XXXXXX";
    const int descriptor = mkostemp(path.data(), O_CLOEXEC);
    if (descriptor >= 0) {
        // mkstemp makes the file private; the output gets the mode any new file would get.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(descriptor, 0666 & ~mask);
    }
    return descriptor;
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

} // namespace

std::unique_ptr<StagedFile> StagedFile::Create(const std::filesystem::path& target,
                                               std::string& error)
{
    int descriptor = open(Directory(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (descriptor >= 0)
        return std::unique_ptr<StagedFile>(new StagedFile(target, descriptor, {}));
    // File systems without unnamed files say so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        error = std::strerror(errno);
        return nullptr;
    }
    std::string path;
    descriptor = CreateNamedBeside(target, path);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<StagedFile>(new StagedFile(target, descriptor, path));
}

StagedFile::~StagedFile()
{
    if (!m_committed && !m_path.empty())
        unlink(m_path.c_str());
    close(m_descriptor);
}

bool StagedFile::Commit(std::string& error)
{
    if (fsync(m_descriptor) != 0) {
        error = std::strerror(errno);
        return false;
    }
    std::string source = m_path.string();
    if (m_path.empty()) {
        // Linked straight into place where the name is free; otherwise under a name of its own
        // first, which the rename then moves over the old file in one step.
        if (LinkUnnamed(m_descriptor, m_target.string())) {
            m_committed = true;
            return true;
        }
        if (errno != EEXIST) {
            error = std::strerror(errno);
            return false;
        }
        for (int attempt = 0;; ++attempt) {
            const int descriptor = CreateNamedBeside(m_target, source);
            if (descriptor < 0) {
                error = std::strerror(errno);
                return false;
            }
            close(descriptor);
            unlink(source.c_str());
            if (LinkUnnamed(m_descriptor, source))
                break;
            if (errno != EEXIST || attempt == 100) {
                error = std::strerror(errno);
                return false;
            }
        }
    }
    if (std::rename(source.c_str(), m_target.c_str()) != 0) {
        error = std::strerror(errno);
        unlink(source.c_str());
        return false;
    }
    m_committed = true;
    return true;
}

std::string LastSystemError()
{
    return std::strerror(errno);
}

void CatchInterrupt()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(signal, &action, nullptr);
    // A write beyond `ulimit -f` then fails with EFBIG, which the writer reports.
    signal(SIGXFSZ, SIG_IGN);
}

bool Interrupted()
{
    return g_interruptedBy != 0;
}

int InterruptExitCode()
{
    return 128 + g_interruptedBy;
}

bool InterruptedTwice()
{
    return g_interrupts > 1;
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
