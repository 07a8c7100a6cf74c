// What the host needs from the operating system beyond audio files, one implementation per build.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zirir::host {

// The command line as UTF-8 (on Windows read again in UTF-16, so any path survives).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

std::filesystem::path PathFromUtf8(const std::string& text);
std::string PathToUtf8(const std::filesystem::path& path);

std::filesystem::path ExecutableDirectory();
// Where the library and the effect module lie when no path is given: beside the program, or on
// Linux, once installed, in the library folder.
std::filesystem::path ModuleDirectory();
// "ZirirSstPreProc" -> libZirirSstPreProc.so or ZirirSstPreProc.dll.
std::string ModuleFileName(const std::string& baseName);

// A module loaded by path; unloaded by Unload() or at destruction.
class LoadedModule {
public:
    // Null with `error` set when the loader refused.
    static std::unique_ptr<LoadedModule> Load(const std::filesystem::path& path,
                                              std::string& error);
    ~LoadedModule() { Unload(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void* Symbol(const char* name) const;
    void Unload();
    // Leaves the module loaded until the process ends.
    void KeepLoaded() { m_handle = nullptr; }

private:
    explicit LoadedModule(void* handle) : m_handle(handle) {}
    void* m_handle;
};

// Shows every debugger-channel text of this process on standard error. Call before loading the
// library, so that its load text is seen too.
void ShowDebuggerTexts();

// Writes straight to standard error, unbuffered (also from the debugger hook and at exit).
void WriteToStandardError(std::string_view text);
bool StandardErrorIsTerminal();
bool StandardOutputIsTerminal();

// Where the library's fixed dump directory lies for a process running here.
std::filesystem::path DumpDirectory();

// True when both paths lead to one existing file (however named: links, `./`, another case);
// compares the file's identity, not the text.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates a new empty file beside `target` that no one else uses; empty path with `error` set
// when the directory cannot be written.
std::filesystem::path CreateTemporaryBeside(const std::filesystem::path& target,
                                            std::string& error);
// Removes a temporary file at destruction, unless it was moved into place.
class TemporaryFile {
public:
    TemporaryFile() = default;
    explicit TemporaryFile(std::filesystem::path path) : m_path(std::move(path)) {}
    ~TemporaryFile() { Remove(); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    void Reset(std::filesystem::path path)
    {
        Remove();
        m_path = std::move(path);
    }
    void Keep() { m_path.clear(); }

private:
    void Remove()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove(m_path, ignored);
        }
    }
    std::filesystem::path m_path;
};

// Puts `temporary` in the place of `target`, replacing a file that is already there.
bool MoveIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& target,
                   std::string& error);

// Ctrl-C ends the run between blocks, so that no temporary file is left behind.
void CatchInterrupt();
bool Interrupted();

} // namespace zirir::host
