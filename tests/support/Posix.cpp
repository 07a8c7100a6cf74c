// Linux side of the test support: the debugger listener, child processes, module loading.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "DebugChannel.h"
#include "DebugRecorder.h"
#include "DumpDirectory.h"
#include "Kernel.h"
#include "Library.h"
#include "Scenario.h"
#include "SleepSpy.h"
#include "System.h"
#include "SystemIo.h"
#include "Text.h"

namespace zirir::test {

namespace {

void Listener(LPCWSTR text, void*)
{
    DebugRecorder::Instance().Add(Utf8(text, std::wcslen(text)));
}

void RecordOnly(DWORD milliseconds)
{
    RecordSleep(milliseconds);
}

void RecordAndWait(DWORD milliseconds)
{
    RecordSleep(milliseconds);
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

} // namespace

SleepSpy::SleepSpy(const Library& library, bool keepWaiting) : m_library(library)
{
    Clear();
    ZirirSetSleepHook(keepWaiting ? RecordAndWait : RecordOnly);
}

SleepSpy::~SleepSpy()
{
    ZirirSetSleepHook(nullptr);
    OnSleep(nullptr);
}

void DebugRecorder::Start()
{
    AdoptThisThread();
    ZirirSetDebugListener(Listener, nullptr);
}
void DebugRecorder::Stop()
{
    ZirirSetDebugListener(nullptr, nullptr);
}

// Linux gives a thread id again only after it has given every other.
ThreadKey CurrentThreadKey()
{
    return {static_cast<uint64_t>(gettid()), 0};
}

int OpenForAppend(const std::string& path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void WriteAll(int descriptor, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::filesystem::path ExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

std::filesystem::path ModulePath(const std::string& baseName)
{
    return ExecutablePath().parent_path() / ("lib" + baseName + ".so");
}

namespace {

// The parent's environment with `options`' variables put in, built before the fork: the child
// of a threaded parent may call nothing that allocates.
std::vector<std::string> ChildEnvironment(const ChildOptions& options)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const auto& [name, value] : options.environment)
            replaced = replaced || text.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced)
            entries.push_back(text);
    }
    for (const auto& [name, value] : options.environment)
        entries.push_back(name + "=" + value);
    return entries;
}

std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

Child StartChild(const std::vector<std::string>& argv, const ChildOptions& options,
                 const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath)
{
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = ChildEnvironment(options);
    const std::vector<char*> argPointers = Pointers(args);
    const std::vector<char*> environmentPointers = Pointers(environment);
    const bool oneFile = !stderrPath.empty() && stderrPath == stdoutPath;
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
            _exit(126);
        if (oneFile && dup2(out, STDERR_FILENO) < 0)
            _exit(126);
        close(out);
        if (!stderrPath.empty() && !oneFile) {
            const int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0)
                _exit(126);
            close(err);
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(126);
        if (options.fileSizeLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                               static_cast<rlim_t>(options.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        if (options.groupId >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.groupId)) != 0))
            _exit(126);
        if (options.userId >= 0 && setuid(static_cast<uid_t>(options.userId)) != 0)
            _exit(126);
        if (options.defaultSignals)
            for (int s = 1; s < NSIG; ++s)
                signal(s, SIG_DFL); // fails harmlessly for SIGKILL, SIGSTOP and the unused
        execve(argPointers[0], argPointers.data(), environmentPointers.data());
        _exit(127);
    }
    Child child;
    child.id = pid;
    return child;
}

ChildEnd WaitChild(Child& child)
{
    if (child.id <= 0)
        throw std::runtime_error("no child to wait for");
    int status = 0;
    while (waitpid(static_cast<pid_t>(child.id), &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed for " + std::to_string(child.id) + ": " +
                                     std::strerror(errno));
    }
    child.id = -1;
    ChildEnd end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return end;
}

BoundedEnd WaitChildAtMost(Child& child, int seconds)
{
    if (child.id <= 0)
        throw std::runtime_error("no child to wait for");
    BoundedEnd bounded;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(static_cast<pid_t>(child.id), &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(static_cast<pid_t>(child.id), SIGKILL);
            bounded.killed = true;
            bounded.end = WaitChild(child);
            return bounded;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child.id = -1;
    bounded.end.exited = WIFEXITED(status);
    bounded.end.code = bounded.end.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return bounded;
}

void PlantLinks(const std::filesystem::path& target, const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
        std::filesystem::create_symlink(target, LocalPath(path));
}

void PlantFifos(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
        if (mkfifo(LocalPath(path).c_str(), 0666) != 0)
            throw std::runtime_error("mkfifo failed for " + path);
}

void RemovePlanted(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        std::error_code ignored;
        std::filesystem::remove(LocalPath(path), ignored);
    }
}

bool CanPlant()
{
    return true;
}

bool UnderWine()
{
    return false;
}

Library::Library(const std::filesystem::path& path)
{
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr)
        throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
}

void Library::Unload()
{
    if (m_handle != nullptr) {
        dlclose(m_handle);
        m_handle = nullptr;
    }
}

void* Library::RawSymbol(const char* name) const
{
    return m_handle != nullptr ? dlsym(m_handle, name) : nullptr;
}

// Drive C is the working directory.
std::filesystem::path LocalPath(const std::string& windowsPath)
{
    std::string local = windowsPath.substr(3); // "c:\"
    for (char& c : local)
        if (c == '\\')
            c = '/';
    return std::filesystem::path(local);
}

const char* const kStdoutLineEnd = "\n";
const bool kDriveCIsTheWorkingDirectory = true;
const bool kCanLimitFileSize = true;

const bool kLoaderReportsEveryThread = false;

const bool kCaptureThroughAlsa = true;

std::filesystem::path UnixPathHere(const std::string& unixPath)
{
    return std::filesystem::path(unixPath);
}

bool GiveSoundConfiguration(const std::string& text, const std::filesystem::path& directory,
                            ChildOptions& options)
{
    const std::filesystem::path path = directory / "alsa.conf";
    std::ofstream(path) << text;
    options.environment.emplace_back("ALSA_CONFIG_PATH", path.string());
    return true;
}

bool MachineHasSoundCards()
{
    for (int card = 0; card < 32; ++card) {
        if (std::filesystem::exists("/dev/snd/controlC" + std::to_string(card)))
            return true;
    }
    return false;
}

bool ModuleLoaded(const std::filesystem::path& path)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

void EndTheProcessOnAccessViolation() {}

void RemoveFromSharedDriveC(const std::vector<std::string>&) {}

int OpenFilesUnder(const std::filesystem::path& directory)
{
    int count = 0;
    const std::string prefix = directory.string() + "/";
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind(prefix, 0) == 0)
            ++count;
    }
    return count;
}

bool LimitFileSize(uint64_t bytes)
{
    const struct rlimit limit = {static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    // A write past the cap then fails with EFBIG instead of raising SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    return true;
}

} // namespace zirir::test
