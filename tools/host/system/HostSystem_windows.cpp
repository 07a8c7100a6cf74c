// The host's operating-system services on Windows: LoadLibraryW, the debug-print exceptions, files.
#include "system/HostSystem.h"
#include "system/Interrupts.h"
#include "system/Win32Text.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <atomic>
#include <mutex>

namespace zirir::host {

std::string WideToUtf8(const wchar_t* text, size_t length)
{
    if (length == 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                        nullptr);
    return out;
}

std::wstring Utf8ToWide(const std::string& text)
{
    if (text.empty())
        return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::wstring ApiPath(const std::filesystem::path& path)
{
    const std::wstring given = path.wstring();
    if (given.rfind(L"\\\\?\\", 0) == 0 || given.empty())
        return given;
    const DWORD size = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return given;
    std::wstring full(size, L'\0');
    const DWORD n = GetFullPathNameW(given.c_str(), size, full.data(), nullptr);
    if (n == 0 || n >= size)
        return given;
    full.resize(n);
    // "\\server\share\..." becomes "\\?\UNC\server\share\..."; a drive's path takes the prefix.
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string SystemErrorText(unsigned long code)
{
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n > 0 ? WideToUtf8(buffer, n) : std::string();
    if (buffer != nullptr)
        LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text.empty() ? "error " + std::to_string(code)
                        : text + " (error " + std::to_string(code) + ")";
}

namespace {

constexpr DWORD kPrintException = 0x40010006;     // narrow text, what Wine raises
constexpr DWORD kPrintExceptionWide = 0x4001000A; // wide text, raised first by current Windows

// The console event that ended the run; Ctrl-C's is 0.
constexpr DWORD kNoEvent = 0xFFFFFFFF;
std::atomic<DWORD> g_interruptedBy{kNoEvent};

std::string AnsiToUtf8(const char* text, size_t length)
{
    if (length == 0)
        return {};
    const int size = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(), size);
    return WideToUtf8(wide.c_str(), wide.size());
}

void ShowText(std::string text)
{
    if (text.empty() || text.back() != '\n')
        text += '\n';
    WriteToStandardError("[debugger] " + text);
}

// Continuing marks a text as delivered, so the narrow form of a wide text does not follow.
LONG CALLBACK OnDebugPrint(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == kPrintExceptionWide && record->NumberParameters >= 2) {
        const auto* text = reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]);
        const size_t limit = static_cast<size_t>(record->ExceptionInformation[0]);
        ShowText(WideToUtf8(text, wcsnlen(text, limit)));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record->ExceptionCode == kPrintException && record->NumberParameters >= 2) {
        const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        const size_t limit = static_cast<size_t>(record->ExceptionInformation[0]);
        ShowText(AnsiToUtf8(text, strnlen(text, limit)));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Ends the process with the interrupt's exit code unless the output took its name already. The
// staged file is delete-pending, so the system removes it with the process.
void EndNow(bool overdue)
{
    interrupts::Commit& commit = interrupts::TheCommit();
    std::lock_guard<std::mutex> lock(commit.lock);
    if (commit.committed)
        return;
    if (!interrupts::reported)
        WriteToStandardError(interrupts::EndingLine(overdue, commit.output));
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(InterruptExitCode()));
}

// Each console event runs this on a thread of its own. The run notices the first interrupt
// between its steps and has two seconds to end by itself (while it is bounded); a second ends it
// at once. Closing the console, logging off and shutting down end the process once this returns,
// so it waits for the run meanwhile (Windows allows a few seconds).
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    DWORD none = kNoEvent;
    g_interruptedBy.compare_exchange_strong(none, event);
    if (++interrupts::count >= 2)
        EndNow(false);
    for (int waited = 0; waited < interrupts::kBoundMs; waited += 50)
        Sleep(50);
    if (interrupts::bounded)
        EndNow(true);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

bool IsTerminal(DWORD which)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

} // namespace

std::vector<std::string> CommandLineArguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(WideToUtf8(wide[i], wcslen(wide[i])));
    LocalFree(wide);
    return arguments;
}

std::filesystem::path PathFromUtf8(const std::string& text)
{
    return std::filesystem::path(Utf8ToWide(text));
}

std::string PathToUtf8(const std::filesystem::path& path)
{
    const std::wstring wide = path.wstring();
    return WideToUtf8(wide.c_str(), wide.size());
}

std::filesystem::path ExecutableDirectory()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

// Each module's file name, as the build makes it.
const char* FileNameOf(HostModule module)
{
    return module == HostModule::Library ? ZIRIR_HOST_LIBRARY_FILE : ZIRIR_HOST_EFFECT_FILE;
}

} // namespace

std::filesystem::path DefaultModulePath(HostModule module)
{
    return ExecutableDirectory() / FileNameOf(module);
}

std::string DefaultModuleText(HostModule module)
{
    return std::string(FileNameOf(module)) + " beside this program";
}

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::filesystem::path& path,
                                                 std::string& error)
{
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    HMODULE handle = LoadLibraryW(ApiPath(absolute).c_str());
    if (handle == nullptr) {
        error = SystemErrorText(GetLastError());
        return nullptr;
    }
    return std::unique_ptr<LoadedModule>(new LoadedModule(reinterpret_cast<void*>(handle)));
}

void* LoadedModule::Symbol(const char* name) const
{
    return m_handle != nullptr
               ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name))
               : nullptr;
}

void LoadedModule::Unload()
{
    if (m_handle != nullptr) {
        FreeLibrary(static_cast<HMODULE>(m_handle));
        m_handle = nullptr;
    }
}

void ShowDebuggerTexts()
{
    AddVectoredExceptionHandler(1, OnDebugPrint);
}

void WriteToStandardError(std::string_view text)
{
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    // A console shows UTF-8 bytes in its own code page; it is given the text in UTF-16.
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Utf8ToWide(std::string(text));
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written == 0)
            return;
        text.remove_prefix(written);
    }
}

bool StandardErrorIsTerminal()
{
    return IsTerminal(STD_ERROR_HANDLE);
}

bool StandardOutputMeetsStandardError()
{
    if (IsTerminal(STD_OUTPUT_HANDLE))
        return true;
    // Files tell their identity; pipes do not, and count as apart.
    BY_HANDLE_FILE_INFORMATION out{};
    BY_HANDLE_FILE_INFORMATION err{};
    return GetFileInformationByHandle(GetStdHandle(STD_OUTPUT_HANDLE), &out) &&
           GetFileInformationByHandle(GetStdHandle(STD_ERROR_HANDLE), &err) &&
           out.dwVolumeSerialNumber == err.dwVolumeSerialNumber &&
           out.nFileIndexHigh == err.nFileIndexHigh && out.nFileIndexLow == err.nFileIndexLow;
}

std::filesystem::path DumpDirectory()
{
    return std::filesystem::path(L"C:\\KORVDll_dump");
}

std::string DriveCHelp()
{
    return "drive C";
}

namespace {

// The final path of an open file or folder ("\\?\C:\..."); empty when it has none.
std::wstring FinalPath(HANDLE handle)
{
    std::wstring path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    path.resize(n > 0 && n < path.size() ? n : 0);
    return path;
}

} // namespace

bool RoomForAFile(const std::filesystem::path& file, uint64_t& bytes, std::string& what)
{
    std::filesystem::path folder = file.parent_path();
    if (folder.empty())
        folder = L".";
    ULARGE_INTEGER free{};
    if (!GetDiskFreeSpaceExW(ApiPath(folder).c_str(), &free, nullptr, nullptr))
        return false;
    bytes = free.QuadPart;
    what = "free on its disk";
    return true;
}

// The process's handles are numbered from 4 in steps of 4 and kept low: they are looked at in
// turn until as many as the process holds have been seen, or (where the count is not told: Wine
// says 0) the first 4096.
std::vector<std::filesystem::path> FilesHeldUnder(const std::filesystem::path& directory)
{
    HANDLE folderHandle = CreateFileW(ApiPath(directory).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folderHandle == INVALID_HANDLE_VALUE)
        return {};
    const std::wstring folder = FinalPath(folderHandle);
    CloseHandle(folderHandle);
    DWORD count = 0;
    const bool counted = GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0;
    const uintptr_t last = counted ? 4 * 65536 : 4 * 4096;
    std::vector<std::filesystem::path> held;
    DWORD seen = 0;
    for (uintptr_t value = 4; value < last && (!counted || seen < count); value += 4) {
        const auto handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags))
            continue;
        ++seen;
        if (GetFileType(handle) != FILE_TYPE_DISK)
            continue;
        const std::wstring path = FinalPath(handle);
        const size_t slash = path.rfind(L'\\');
        if (!folder.empty() && slash != std::wstring::npos && path.compare(0, slash, folder) == 0 &&
            slash == folder.size())
            held.push_back(directory / path.substr(slash + 1));
    }
    return held;
}

namespace {

bool FileIdentity(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info)
{
    // Opening for no access reads the identity of a file that others hold open or locked.
    HANDLE file = CreateFileW(ApiPath(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    return ok;
}

} // namespace

std::unique_ptr<InputFile> InputFile::Open(const std::filesystem::path& path, std::string& error)
{
    const std::wstring name = ApiPath(path);
    // Shared for writing, as the C runtime opens a file to read: a dump the library still
    // writes can be read.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesW(name.c_str());
        error =
            code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? "no such file"
            : attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? "it is a directory"
                : SystemErrorText(code);
        return nullptr;
    }
    LARGE_INTEGER size{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        CloseHandle(file);
        error = "it is no regular file (a FIFO, a socket or a device)";
        return nullptr;
    }
    return std::unique_ptr<InputFile>(
        new InputFile(-1, file, static_cast<uint64_t>(size.QuadPart)));
}

InputFile::~InputFile()
{
    CloseHandle(m_handle);
}

bool InputFile::Read(void* data, size_t bytes, std::string& error)
{
    auto* at = static_cast<char*>(data);
    while (bytes > 0) {
        const DWORD asked = static_cast<DWORD>(std::min<size_t>(bytes, 1u << 30));
        DWORD done = 0;
        if (!ReadFile(m_handle, at, asked, &done, nullptr)) {
            error = SystemErrorText(GetLastError());
            return false;
        }
        if (done == 0) {
            error = "it ended early";
            return false;
        }
        at += done;
        bytes -= done;
    }
    return true;
}

const bool kFileNamesIgnoreCase = true;

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return FileIdentity(a, first) && FileIdentity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

namespace {

// Where an output named `given` is written: the file a symbolic link at that name leads to (the
// link stays), else the name itself; the path in the long form.
std::wstring ResolveOutput(const std::filesystem::path& given)
{
    const std::wstring path = ApiPath(given);
    HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return path;
    std::wstring final(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    if (n == 0 || n >= final.size())
        return path;
    final.resize(n);
    return final;
}

// Marks the open file for deletion when its last handle closes, or takes that back.
bool DeleteOnClose(HANDLE file, bool remove)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Renames the open file to `target`, replacing a file there.
bool RenameTo(HANDLE file, const std::wstring& target)
{
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

} // namespace

std::unique_ptr<StagedFile> StagedFile::Create(const std::filesystem::path& given,
                                               std::string& error)
{
    const std::filesystem::path target = ResolveOutput(given);
    // A file that is there and that this user may not write (read-only, denied) is refused, as
    // the replacement would be.
    HANDLE existing = CreateFileW(target.wstring().c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        CloseHandle(existing);
    } else if (const DWORD code = GetLastError();
               code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
        error = SystemErrorText(code);
        return nullptr;
    }
    const std::wstring stem = target.parent_path().wstring() + L"\\." +
                              target.filename().wstring() + L"." +
                              std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring candidate = stem + std::to_wstring(attempt) + L".tmp";
        HANDLE file =
            CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            // However the process ends from here on, the system removes the file with its
            // last handle; the commit takes that back.
            if (!DeleteOnClose(file, true)) {
                error = SystemErrorText(GetLastError());
                CloseHandle(file);
                DeleteFileW(candidate.c_str());
                return nullptr;
            }
            std::unique_ptr<StagedFile> staged(new StagedFile(target, -1, candidate));
            staged->m_handle = file;
            interrupts::Commit& commit = interrupts::TheCommit();
            std::lock_guard<std::mutex> lock(commit.lock);
            commit.output = PathToUtf8(given);
            commit.committed = false;
            return staged;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            error = SystemErrorText(code);
            return nullptr;
        }
    }
    error = "no free temporary name";
    return nullptr;
}

StagedFile::~StagedFile()
{
    if (!m_committed && m_handle != nullptr)
        DeleteOnClose(m_handle, true);
    if (m_handle != nullptr)
        CloseHandle(m_handle);
}

bool StagedFile::Commit(std::string& error)
{
    if (!FlushFileBuffers(m_handle)) {
        const DWORD code = GetLastError();
        error = SystemErrorText(code);
        m_outOfRoom = IsOutOfRoom(static_cast<long>(code));
        return false;
    }
    // Until the file has taken its name an interrupt abandons it, however late it came: the
    // console handler takes this lock before it ends the process, so the two never cross.
    interrupts::Commit& commit = interrupts::TheCommit();
    std::lock_guard<std::mutex> lock(commit.lock);
    if (InterruptAbandons()) {
        error = InterruptName() + " came while the file was completed; it is not put in place";
        return false;
    }
    if (!DeleteOnClose(m_handle, false) || !RenameTo(m_handle, m_target.wstring())) {
        const DWORD code = GetLastError();
        error = SystemErrorText(code);
        m_outOfRoom = IsOutOfRoom(static_cast<long>(code));
        DeleteOnClose(m_handle, true);
        return false;
    }
    m_committed = commit.committed = true;
    return true;
}

std::string LastSystemError()
{
    return SystemErrorText(GetLastError());
}

bool IsOutOfRoom(long error)
{
    switch (static_cast<DWORD>(error)) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
        return true;
    default:
        return false;
    }
}

void CatchInterrupt()
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void CatchInterruptWithoutBound()
{
    CatchInterrupt();
}

bool Interrupted()
{
    return g_interruptedBy != kNoEvent;
}

// The same codes as on Linux, so that scripts read them alike on both.
int InterruptExitCode()
{
    return g_interruptedBy == CTRL_C_EVENT || g_interruptedBy == CTRL_BREAK_EVENT ? 130 : 143;
}

std::string InterruptName()
{
    switch (g_interruptedBy) {
    case CTRL_C_EVENT:
        return "Ctrl-C";
    case CTRL_BREAK_EVENT:
        return "Ctrl-Break";
    case CTRL_CLOSE_EVENT:
        return "closing the console";
    case CTRL_LOGOFF_EVENT:
        return "logging off";
    default:
        return "shutting down";
    }
}

} // namespace zirir::host
