// The host's operating-system services on Windows: LoadLibraryW, the debug-print exceptions, files.
#include "system/HostSystem.h"
#include "system/Win32Text.h"

#include <windows.h>

#include <shellapi.h>

#include <atomic>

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

namespace {

constexpr DWORD kPrintException = 0x40010006;     // narrow text, what Wine raises
constexpr DWORD kPrintExceptionWide = 0x4001000A; // wide text, raised first by current Windows

// The console event that ended the run; Ctrl-C's is 0.
constexpr DWORD kNoEvent = 0xFFFFFFFF;
std::atomic<DWORD> g_interruptedBy{kNoEvent};
std::atomic<int> g_interrupts{0};

std::string AnsiToUtf8(const char* text, size_t length)
{
    if (length == 0)
        return {};
    const int size = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide.data(), size);
    return WideToUtf8(wide.c_str(), wide.size());
}

std::string SystemErrorText(DWORD code)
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

// Ctrl-C and Ctrl-Break end the run between blocks. Closing the console, logging off and shutting
// down end the process once this returns, so it waits here while the main thread finishes the
// block, removes the temporary file and exits (Windows allows it a few seconds).
BOOL WINAPI OnConsoleControl(DWORD event)
{
    DWORD none = kNoEvent;
    g_interruptedBy.compare_exchange_strong(none, event);
    ++g_interrupts;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        Sleep(INFINITE);
        return TRUE;
    }
    return FALSE;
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

std::string ModuleFileName(const std::string& baseName)
{
    return baseName + ".dll";
}

std::filesystem::path DefaultModulePath(const std::string& fileName)
{
    return ExecutableDirectory() / fileName;
}

std::string DefaultModuleText(const std::string& fileName)
{
    return fileName + " beside this program";
}

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::filesystem::path& path,
                                                 std::string& error)
{
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    HMODULE handle = LoadLibraryW(absolute.wstring().c_str());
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

namespace {

bool FileIdentity(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info)
{
    // Opening for no access reads the identity of a file that others hold open or locked.
    HANDLE file = CreateFileW(path.wstring().c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    return ok;
}

} // namespace

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return FileIdentity(a, first) && FileIdentity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

std::unique_ptr<StagedFile> StagedFile::Create(const std::filesystem::path& target,
                                               std::string& error)
{
    std::filesystem::path directory = target.parent_path();
    if (directory.empty())
        directory = L".";
    const std::wstring stem =
        L"." + target.filename().wstring() + L"." + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::filesystem::path candidate =
            directory / (stem + std::to_wstring(attempt) + L".tmp");
        HANDLE file = CreateFileW(candidate.wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return std::unique_ptr<StagedFile>(new StagedFile(target, -1, candidate));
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
    if (!m_committed)
        DeleteFileW(m_path.wstring().c_str());
}

bool StagedFile::Commit(std::string& error)
{
    // The writer has closed the file; write-through makes the move wait for its data too.
    if (!MoveFileExW(m_path.wstring().c_str(), m_target.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = SystemErrorText(GetLastError());
        return false;
    }
    m_committed = true;
    return true;
}

std::string LastSystemError()
{
    return SystemErrorText(GetLastError());
}

void CatchInterrupt()
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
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

bool InterruptedTwice()
{
    return g_interrupts > 1;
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
