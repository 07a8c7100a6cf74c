// Windows side of the test support: the debug-print recorder, child processes, module loading.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "DebugRecorder.h"
#include "DumpDirectory.h"
#include "Files.h"
#include "ImportSlot.h"
#include "Library.h"
#include "Scenario.h"
#include "SleepSpy.h"
#include "System.h"
#include "SystemIo.h"
#include "Text.h"

namespace zirir::test {

namespace {

// Gives the test support its Windows body. Debug prints arrive as exceptions, which a vectored
// handler turns into recorder texts; sleeps are seen by exchanging the Sleep entry in the
// library's import table for SpySleep and putting the real one back afterwards. StartChild hands
// out a process handle that WaitChild closes, directly or through WaitChildAtMost. Planting links
// and fifos goes through RunUnixScript, which needs Wine to start a native shell. The exception
// handler and the sleep settings are globals, so they serve one recorder and one spy at a time.
constexpr DWORD kPrintException = 0x40010006;     // narrow text
constexpr DWORD kPrintExceptionWide = 0x4001000A; // wide text first, on current Windows

std::string AnsiToUtf8(const char* text, size_t length)
{
    if (length == 0)
        return {};
    // Goes by way of wide text, since Windows converts between code pages only through UTF-16.
    const int size = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(), size);
    return Utf8(wide.c_str(), wide.size());
}

// Continuing execution marks the text as delivered, so the narrow form of a wide text does not
// follow and every message is recorded once.
LONG CALLBACK OnException(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == kPrintExceptionWide && record->NumberParameters >= 2) {
        const auto* text = reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
        // The first parameter is the length with its terminator, so it serves only as an upper
        // bound; wcsnlen leaves the terminator out of the record.
        const size_t limit = static_cast<size_t>(record->ExceptionInformation[0]);
        DebugRecorder::Instance().Add(Utf8(text, wcsnlen(text, limit)));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record->ExceptionCode == kPrintException && record->NumberParameters >= 2) {
        const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        const size_t limit = static_cast<size_t>(record->ExceptionInformation[0]);
        DebugRecorder::Instance().Add(AnsiToUtf8(text, strnlen(text, limit)));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // Any other exception, C++ ones included, must go on to the handlers that expect it.
    return EXCEPTION_CONTINUE_SEARCH;
}

// Null while no handler is installed; Start and Stop test it.
PVOID g_handler = nullptr;

using SleepFunction = VOID(WINAPI*)(DWORD);
SleepFunction g_realSleep = nullptr;
bool g_keepWaiting = false;

VOID WINAPI SpySleep(DWORD milliseconds)
{
    // Recorded before the wait, so the OnSleep action runs first here as well.
    RecordSleep(milliseconds);
    if (g_keepWaiting)
        g_realSleep(milliseconds);
}

} // namespace

// Walks the import table of a loaded module, whose handle is its base address and whose header
// offsets count from there. Returns the pointer that was in the slot, so the caller can put it
// back with a second call, and throws when the function is not imported by name.
void* SwapKernel32Import(void* handle, const char* function, void* replacement)
{
    auto* base = reinterpret_cast<BYTE*>(handle);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
    for (; import->Name != 0; ++import) {
        // Module names in an import table may differ in case, so the comparison ignores it.
        if (_stricmp(reinterpret_cast<const char*>(base + import->Name), "KERNEL32.dll") != 0)
            continue;
        // After loading, the first table still holds the names while the second holds the resolved
        // addresses. Both are walked in step, because the nth name belongs to the nth slot.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name, and its value must not be read as an offset.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0)
                continue;
            DWORD protection = 0;
            // The slot's page may be read-only, in which case the write below would fault without
            // this.
            VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &protection);
            void* previous = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            // The call requires somewhere to store the old protection, so the variable is reused.
            VirtualProtect(&slots->u1.Function, sizeof(void*), protection, &protection);
            return previous;
        }
    }
    throw std::runtime_error(std::string("the module imports no KERNEL32!") + function);
}

namespace {

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are literal there unless a quote follows them, so they are counted and written out
// only once the next character is known.
std::wstring QuoteArgument(const std::wstring& arg)
{
    // An empty argument must be quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n+1: one backslash and a quote turn into three
        // backslashes and a quote, read back as the original two characters.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes stand before the closing quote, so they are doubled to keep it from
    // being escaped.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring EnvironmentBlock(const ChildOptions& options)
{
    std::map<std::wstring, std::wstring> variables;
    wchar_t* strings = GetEnvironmentStringsW();
    // The strings lie end to end, each with its own null, and an empty one ends the list.
    for (const wchar_t* entry = strings; *entry != 0; entry += wcslen(entry) + 1) {
        const std::wstring text = entry;
        // The search skips the first character because Windows keeps entries such as "=C:=C:\dir",
        // whose name, "=C:", itself begins with an equals sign.
        const size_t equals = text.find(L'=', 1);
        if (equals != std::wstring::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(strings);
    // Applied after the inherited variables, so an option replaces a variable of the same name.
    for (const auto& [name, value] : options.environment)
        variables[Wide(name)] = Wide(value);
    std::wstring block;
    for (const auto& [name, value] : variables)
        block += name + L"=" + value + L'\0';
    // The block ends with an additional null after the last entry's own.
    block += L'\0';
    return block;
}

// The Unix path Wine gives a Windows path.
std::string UnixPath(const std::filesystem::path& path)
{
    using Convert = char*(CDECL*)(LPCWSTR);
    // Only Wine's kernel32 exports this function, so a null pointer means real Windows.
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr)
        throw std::runtime_error("Unix paths exist only under Wine");
    char* unix = convert(std::filesystem::absolute(path).wstring().c_str());
    if (unix == nullptr)
        throw std::runtime_error("no Unix path for " + path.string());
    // Copied before the buffer, which the caller owns, goes back to the process heap.
    const std::string result = unix;
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

// Runs a shell script as a native process, which Wine starts for a Unix program named to
// CreateProcessW. Wine's process handle neither waits for it nor gives its exit status, so the
// script writes its status to a marker file last, and the call waits for that.
void RunUnixScript(const std::string& script, const std::vector<std::string>& args)
{
    // The process id and tick count keep markers of different processes and successive runs apart.
    const std::filesystem::path marker = std::filesystem::temp_directory_path() /
                                         ("zirir-unix-" + std::to_string(GetCurrentProcessId()) +
                                          "-" + std::to_string(GetTickCount64()));
    // The argument after the script becomes $0, so the marker stays out of $1 and onwards, which
    // the script reads. The parentheses run it in a subshell, so its own exit cannot skip the
    // status line. The status is written to a temporary name and then renamed, so the poll below
    // never finds a half-written marker.
    std::wstring commandLine =
        L"/bin/sh -c " +
        QuoteArgument(Wide("(" + script + "); echo $? >\"$0.tmp\"; " + "mv \"$0.tmp\" \"$0\"")) +
        L" " + QuoteArgument(Wide(UnixPath(marker)));
    for (const auto& arg : args)
        commandLine += L" " + QuoteArgument(Wide(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        throw std::runtime_error("cannot start /bin/sh: " + std::to_string(GetLastError()));
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Counts the requested sleeps of 10 ms and gives up after about 20 seconds of them.
    for (int waited = 0; !std::filesystem::exists(marker); waited += 10) {
        if (waited > 20000)
            throw std::runtime_error("the Unix shell never finished: " + script);
        Sleep(10);
    }
    const std::string status = ReadFileBytes(marker);
    std::filesystem::remove(marker);
    // echo ends its line, so success reads as a zero and a newline.
    if (status != "0\n")
        throw std::runtime_error("the Unix shell failed (" + status + "): " + script);
}

} // namespace

void PlantLinks(const std::filesystem::path& target, const std::vector<std::string>& paths)
{
    std::vector<std::string> args = {UnixPath(target)};
    for (const std::string& path : paths)
        args.push_back(UnixPath(path));
    // After the shift only the link paths remain for the loop, and the first link that fails ends
    // it with status 1.
    RunUnixScript("target=$1; shift; for p; do ln -s \"$target\" \"$p\" || exit 1; done", args);
}

void PlantFifos(const std::vector<std::string>& paths)
{
    std::vector<std::string> args;
    for (const std::string& path : paths)
        args.push_back(UnixPath(path));
    // The quoted "$@" keeps a path with spaces in one piece.
    RunUnixScript("mkfifo \"$@\"", args);
}

void RemovePlanted(const std::vector<std::string>& paths)
{
    std::vector<std::string> args;
    for (const std::string& path : paths)
        args.push_back(UnixPath(path));
    // With -f a path that is already gone does not count as a failure.
    RunUnixScript("rm -f \"$@\"", args);
}

bool UnderWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool CanPlant()
{
    return UnderWine();
}

SleepSpy::SleepSpy(const Library& library, bool keepWaiting) : m_library(library)
{
    Clear();
    // Set before the slot is changed, because SpySleep reads it as soon as the library can reach
    // it.
    g_keepWaiting = keepWaiting;
    g_realSleep = reinterpret_cast<SleepFunction>(
        SwapKernel32Import(library.RawHandle(), "Sleep", reinterpret_cast<void*>(SpySleep)));
}

SleepSpy::~SleepSpy()
{
    OnSleep(nullptr);
    // An unloaded module has no import table left to restore. The spy holds a reference, so the
    // Library object must outlive it.
    if (m_library.Loaded())
        SwapKernel32Import(m_library.RawHandle(), "Sleep", reinterpret_cast<void*>(g_realSleep));
}

void DebugRecorder::Start()
{
    AdoptThisThread();
    // A second handler would overwrite the stored one, and Stop could then remove only the newer.
    // The 1 puts this handler at the front of the chain.
    if (g_handler == nullptr)
        g_handler = AddVectoredExceptionHandler(1, OnException);
}

void DebugRecorder::Stop()
{
    if (g_handler != nullptr) {
        RemoveVectoredExceptionHandler(g_handler);
        g_handler = nullptr;
    }
}

// Windows gives the id of an ended thread to a new one.
ThreadKey CurrentThreadKey()
{
    FILETIME created{}, exited{}, kernel{}, user{};
    // The creation time tells a new thread from an ended one with the same id.
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    return {GetCurrentThreadId(),
            (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime};
}

int OpenForAppend(const std::string& path)
{
    // Binary mode keeps each "\n" from being written as "\r\n".
    return _wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY, 0644);
}

void WriteAll(int descriptor, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // As few bytes as the system likes may be taken, so each round continues after those
        // already written.
        const int n =
            _write(descriptor, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::filesystem::path ExecutablePath()
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(std::wstring(buffer, n));
}

std::filesystem::path ModulePath(const std::string& baseName)
{
    return ExecutablePath().parent_path() / (baseName + ".dll");
}

Child StartChild(const std::vector<std::string>& argv, const ChildOptions& options,
                 const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath)
{
    if (options.fileSizeLimit > 0)
        throw std::runtime_error("Windows has no cap on the size of a process's files");
    // One path for both streams means one shared handle: a second open for writing would be
    // refused, as the first shares the file for reading only.
    const bool oneFile = !stderrPath.empty() && stderrPath == stdoutPath;
    // TRUE makes the handles inheritable, which the child needs in order to use them as its
    // standard streams.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileW(stdoutPath.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = stderrPath.empty() || oneFile
                     ? INVALID_HANDLE_VALUE
                     : CreateFileW(stderrPath.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                   &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Reading from NUL gives end of file at once, so a child that reads its input does not hang.
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create the child's standard output file");

    std::wstring commandLine;
    for (const auto& arg : argv)
        commandLine += (commandLine.empty() ? L"" : L" ") + QuoteArgument(Wide(arg));
    std::wstring environment = EnvironmentBlock(options);
    const std::wstring directory = Wide(options.workingDirectory);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    // Without a file of its own, standard error goes where this process's goes.
    startup.hStdError = oneFile                       ? out
                        : err != INVALID_HANDLE_VALUE ? err
                                                      : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    // Under a heavy load Wine now and then fails to start a process with ERROR_INTERNAL_ERROR
    // (its new process died before it reported in); that says nothing of the test, so try again.
    BOOL started = FALSE;
    // At most three attempts, with 100 ms before the second and third; an error other than
    // ERROR_INTERNAL_ERROR ends the loop at once.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        if (attempt > 0)
            Sleep(100);
        started =
            CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT, environment.data(),
                           directory.empty() ? nullptr : directory.c_str(), &startup, &process);
        if (!started && GetLastError() != ERROR_INTERNAL_ERROR)
            break;
    }
    // The child has its own inherited copies, so this process's handles are closed whether or not
    // the start succeeded.
    CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE)
        CloseHandle(err);
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (!started)
        throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
    CloseHandle(process.hThread);
    Child child;
    child.id = process.dwProcessId;
    // From here the Child carries the process handle, which stays open until WaitChild closes it.
    child.handle = process.hProcess;
    return child;
}

ChildEnd WaitChild(Child& child)
{
    if (child.handle == nullptr)
        throw std::runtime_error("no child to wait for");
    WaitForSingleObject(child.handle, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.handle, &code);
    CloseHandle(child.handle);
    // Clearing the handle makes a second wait throw instead of using a closed handle.
    child.handle = nullptr;
    child.id = -1;
    ChildEnd end;
    // A crash also counts as an exit here, with the exception code as its result: 0xC0000005
    // becomes -1073741819 as an int.
    end.exited = true;
    end.code = static_cast<int>(code);
    return end;
}

void KillChild(const Child& child)
{
    // Only ends the process; the handle stays open, so WaitChild is still to be called.
    TerminateProcess(child.handle, 1);
}

BoundedEnd WaitChildAtMost(Child& child, int seconds)
{
    if (child.handle == nullptr)
        throw std::runtime_error("no child to wait for");
    BoundedEnd bounded;
    if (WaitForSingleObject(child.handle, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(child.handle, 1);
        bounded.killed = true;
    }
    // Termination finishes asynchronously, so even a killed child is waited for, which also closes
    // its handle.
    bounded.end = WaitChild(child);
    return bounded;
}

Library::Library(const std::filesystem::path& path)
{
    m_handle = reinterpret_cast<void*>(LoadLibraryW(path.wstring().c_str()));
    if (m_handle == nullptr)
        throw std::runtime_error("LoadLibraryW failed: " + std::to_string(GetLastError()));
}

void Library::Unload()
{
    if (m_handle != nullptr) {
        FreeLibrary(reinterpret_cast<HMODULE>(m_handle));
        // Makes a repeated Unload harmless to the module's reference count and RawSymbol answer
        // null.
        m_handle = nullptr;
    }
}

void* Library::RawSymbol(const char* name) const
{
    return m_handle != nullptr
               ? reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(m_handle), name))
               : nullptr;
}

std::filesystem::path LocalPath(const std::string& windowsPath)
{
    return std::filesystem::path(windowsPath);
}

const char* const kStdoutLineEnd = "\r\n";
const bool kDriveCIsTheWorkingDirectory = false;
const bool kCanLimitFileSize = false;

const bool kLoaderReportsEveryThread = true;

const bool kCaptureThroughAlsa = false;

// Wine's drive Z is the Unix root.
std::filesystem::path UnixPathHere(const std::string& unixPath)
{
    // "/tmp/a" becomes "Z:/tmp/a".
    return std::filesystem::path("Z:" + unixPath);
}

bool GiveSoundConfiguration(const std::string& text, const std::filesystem::path&, ChildOptions&)
{
    const char* path = std::getenv("ALSA_CONFIG_PATH");
    // The file must match byte for byte; an unset variable answers false.
    return path != nullptr && ReadFileBytes(UnixPathHere(path)) == text;
}

// Wine's sound driver uses the Unix machine's cards.
bool MachineHasSoundCards()
{
    for (int card = 0; card < 32; ++card) {
        if (std::filesystem::exists(UnixPathHere("/dev/snd/controlC" + std::to_string(card))))
            return true;
    }
    return false;
}

bool ModuleLoaded(const std::filesystem::path& path)
{
    // GetModuleHandleW takes no reference, so there is nothing to release.
    return GetModuleHandleW(path.wstring().c_str()) != nullptr;
}

namespace {

// Ends the process on the spot with the fault's code, before a handler further down the chain can
// swallow it; other exceptions pass through.
LONG CALLBACK EndOnAccessViolation(EXCEPTION_POINTERS* pointers)
{
    if (pointers->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
        TerminateProcess(GetCurrentProcess(), EXCEPTION_ACCESS_VIOLATION);
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

void EndTheProcessOnAccessViolation()
{
    // The handler is never removed and stays for the rest of the process.
    AddVectoredExceptionHandler(1, EndOnAccessViolation);
}

void RemoveFromSharedDriveC(const std::vector<std::string>& windowsPaths)
{
    for (const std::string& path : windowsPaths) {
        std::error_code ignored;
        // A file the run never created is no error here.
        std::filesystem::remove(path, ignored);
    }
}

int OpenFilesUnder(const std::filesystem::path&)
{
    return -1;
}

bool LimitFileSize(uint64_t)
{
    return false;
}

} // namespace zirir::test
