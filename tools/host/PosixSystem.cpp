// The host's operating-system services on Linux: dlopen, the debugger listener, POSIX files.
#include "System.h"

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

#include "DebugChannel.h"
#include "Strings.h"

namespace zirir::host {

namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int)
{
    g_interrupted = true;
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

std::string ModuleFileName(const std::string& baseName)
{
    return "lib" + baseName + ".so";
}

std::filesystem::path ModuleDirectory()
{
    const std::filesystem::path beside = ExecutableDirectory();
    // The build tree has the modules beside the program; an installed tree in its library folder
    // (ZIRIR_HOST_INSTALLED_MODULE_DIR, relative to the program's folder, comes from the install
    // rules).
    std::error_code error;
    if (std::filesystem::exists(beside / ModuleFileName("ZirirSstPreProc"), error))
        return beside;
    return (beside / ZIRIR_HOST_INSTALLED_MODULE_DIR).lexically_normal();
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

bool StandardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

std::filesystem::path DumpDirectory()
{
    // The platform layer places drive C in the working directory.
    return std::filesystem::current_path() / "KORVDll_dump";
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first {};
    struct stat second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::filesystem::path CreateTemporaryBeside(const std::filesystem::path& target, std::string& error)
{
    std::filesystem::path directory = target.parent_path();
    if (directory.empty())
        directory = ".";
    std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) {
        error = std::strerror(errno);
        return {};
    }
    // mkstemp makes the file private; the output gets the mode any new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
    close(descriptor);
    return pattern;
}

bool MoveIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& target,
                   std::string& error)
{
    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void CatchInterrupt()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted()
{
    return g_interrupted;
}

} // namespace zirir::host
