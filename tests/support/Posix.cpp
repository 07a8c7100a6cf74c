// Linux side of the test support: the debugger listener, module loading, planted files.
#include <dlfcn.h>
#include <fcntl.h>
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
#include "Library.h"
#include "Scenario.h"
#include "SleepSpy.h"
#include "System.h"
#include "SystemIo.h"
#include "TestHooks.h"
#include "Text.h"

namespace zirir::test {

namespace {

// Gives the test support its Linux body: hooks that feed the debug and sleep records, modules
// loaded through dlopen, and files planted or inspected on disk. A SleepSpy or DebugRecorder
// installs its hook by passing a function to the platform layer and takes it out again by passing
// null. Paths written for drive C go through LocalPath, which makes them relative, so planting and
// removing act on the current working directory.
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
    // Recording comes first because it also runs the OnSleep action, which must happen before the
    // wait.
    RecordSleep(milliseconds);
    // usleep counts microseconds, so a Sleep of 20 waits 20000 of them.
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

} // namespace

SleepSpy::SleepSpy(const Library& library, bool keepWaiting) : m_library(library)
{
    // The record is global, so calls and an action left by an earlier spy are dropped before the
    // hook can add new ones.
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
    // O_APPEND puts every write at the file's current end, and O_CLOEXEC keeps the descriptor out
    // of programs started by exec.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void WriteAll(int descriptor, const std::string& bytes)
{
    size_t done = 0;
    // write may take only part of the bytes: if 4 of 10 go out, the next round starts at offset 4
    // with 6 left.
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
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        throw std::runtime_error("cannot read /proc/self/exe");
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

std::filesystem::path ModulePath(const std::string& baseName)
{
    // A base name of "core" gives "libcore.so" beside the test executable.
    return ExecutablePath().parent_path() / ("lib" + baseName + ".so");
}

void PlantLinks(const std::filesystem::path& target, const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
        std::filesystem::create_symlink(target, LocalPath(path));
}

void PlantFifos(const std::vector<std::string>& paths)
{
    // The first failure throws and leaves the fifos made before it in place.
    for (const std::string& path : paths)
        if (mkfifo(LocalPath(path).c_str(), 0666) != 0)
            throw std::runtime_error("mkfifo failed for " + path);
}

void RemovePlanted(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths) {
        std::error_code ignored;
        // The error_code overload keeps a path that cannot be removed from throwing, so the rest
        // are still tried.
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
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps the module's symbols from resolving those of modules loaded later.
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr)
        throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
}

void Library::Unload()
{
    if (m_handle != nullptr) {
        dlclose(m_handle);
        // The null handle makes a second Unload do nothing and RawSymbol answer null.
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
    // "c:\dir\a.txt" becomes "dir/a.txt"; a text shorter than three characters makes substr throw.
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
    // The temporary stream closes at the end of this statement, so the text is written out before
    // a child can read it.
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
    // RTLD_NOLOAD gives a handle only for a module already loaded, but that handle counts as a
    // reference and must be closed, or the query itself would keep the module loaded.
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
    // The slash keeps "/tmp/a" from matching "/tmp/ab/x". The links hold absolute targets, so the
    // directory must be absolute too.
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
