// What the host needs from the operating system beyond audio files, one implementation per build.
#pragma once

#include <cstdint>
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
// The two modules the host loads when no path is given: the library (libZirirSstPreProc.so.2, by
// its SONAME, or ZirirSstPreProc.dll) and the effect it registers (libZirirReferenceEffect.so or
// ZirirReferenceEffect.dll).
enum class HostModule { Library, Effect };

// Where the module lies: beside the program, or on Linux, once installed, the library in the
// library folder and the effect in the project's module folder, each in its own folder only
// (beside the program when it is not found).
std::filesystem::path DefaultModulePath(HostModule module);
// The same for the help: the module's name and where it is looked for.
std::string DefaultModuleText(HostModule module);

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
// True when standard output ends where standard error does (a terminal, or one file or pipe for
// both), so that the library's texts there and this program's run on in one stream.
bool StandardOutputMeetsStandardError();

// Where the library's fixed dump directory lies for a process running here.
std::filesystem::path DumpDirectory();
// Drive C as the help names it, with where it lies here when that is not plain.
std::string DriveCHelp();

// The bytes a new file beside `file` may take: the free space of its file system; `what` says so
// after the number ("free on its file system"); false where it cannot be told.
bool RoomForAFile(const std::filesystem::path& file, uint64_t& bytes, std::string& what);

// The files this process holds open whose path lies in `directory` (not below it).
std::vector<std::filesystem::path> FilesHeldUnder(const std::filesystem::path& directory);

// Whether two names that differ in case only name one file, as on Windows.
extern const bool kFileNamesIgnoreCase;

// True when both paths lead to one existing file (however named: links, `./`, another case);
// compares the file's identity, not the text.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// A regular file opened to be read from its start, by any name and of any length the system
// takes (on Windows through the wide API and the long form of the path).
class InputFile {
public:
    // Null with `error` set: "no such file", "it is a directory", "it is no regular file (a FIFO,
    // a socket or a device)", or the system's reason.
    static std::unique_ptr<InputFile> Open(const std::filesystem::path& path, std::string& error);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    uint64_t Size() const { return m_size; }
    // The next `bytes` bytes; false with `error` set ("it ended early", or the system's reason)
    // when the file gave fewer.
    bool Read(void* data, size_t bytes, std::string& error);

private:
    InputFile(int descriptor, void* handle, uint64_t size)
        : m_descriptor(descriptor), m_handle(handle), m_size(size)
    {
    }
    // Each system uses one of the two.
    [[maybe_unused]] int m_descriptor; // Linux; -1 on Windows
    [[maybe_unused]] void* m_handle;   // Windows; null on Linux
    uint64_t m_size;
};

// A new file in the directory of `target` that takes target's place only once complete. On Linux
// it has no name until then (O_TMPFILE), so nothing of it is left however the process ends; where
// the file system cannot do that it is a hidden temporary file beside the target, removed at
// destruction. On Windows it is a hidden temporary file marked delete-pending from its creation
// until the commit, so that the system removes it however the process ends.
class StagedFile {
public:
    // Null with `error` set when the directory cannot be written, or a file at `target` that
    // this user may not write. A symbolic link at `target` is followed: the file it leads to is
    // replaced and the link stays. A replaced file keeps its permissions (Linux: and its owner
    // and group where this user may give them).
    static std::unique_ptr<StagedFile> Create(const std::filesystem::path& target,
                                              std::string& error);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Where a writer reaches the file: its descriptor on Linux (-1 on Windows), its handle on
    // Windows (null on Linux); its path where it has one.
    int Descriptor() const { return m_descriptor; }
    void* Handle() const { return m_handle; }
    const std::filesystem::path& Path() const { return m_path; }

    // Makes the contents durable and puts the file in the target's place, replacing a file that
    // is already there; false with `error` set when that failed or an interrupt abandoned the
    // run before the file took its name.
    bool Commit(std::string& error);
    // Whether Commit failed for want of room (see IsOutOfRoom).
    bool OutOfRoom() const { return m_outOfRoom; }

private:
    StagedFile(std::filesystem::path target, int descriptor, std::filesystem::path path)
        : m_target(std::move(target)), m_descriptor(descriptor), m_path(std::move(path))
    {
    }
    std::filesystem::path m_target;
    int m_descriptor;
    std::filesystem::path m_path; // empty while the file has no name
    void* m_handle = nullptr;     // Windows: open, and delete-pending until the commit
    bool m_committed = false;
    bool m_outOfRoom = false;
};

// The reason for the last failed system call, as the platform words it ("No space left on
// device", "There is not enough space on the disk.").
std::string LastSystemError();
// Whether a failed call's error number (errno; on Windows, GetLastError's) says that what was
// written found no room, as every later write there would: the file system full, the user's
// quota spent, a file-size limit reached.
bool IsOutOfRoom(long error);

// Ctrl-C and the requests to end (SIGTERM, SIGHUP, SIGPIPE; the console's close, logoff and
// shutdown events) end the run: the first abandons a file's run (a capture's, see below), and the
// run notices between its steps. Whatever the library or a device does meanwhile, the process
// ends with the interrupt's exit code and nothing written two seconds after the first interrupt,
// and at once at the second; an output that took its name already stays. A file-size
// limit makes a write fail instead of ending the process.
void CatchInterrupt();
// The same without the thread that bounds the run, for a batch: a process that forks its workers
// must keep to one thread (a fork copies only the thread that forks, and any lock another held),
// and each of its workers catches interrupts, bounded, for itself, and takes those the batch
// passes on (Linux: PassOnInterrupt).
void CatchInterruptWithoutBound();
// From here on the first interrupt stops a capture, which keeps what it captured; the second
// abandons it.
void InterruptStopsCapture();
// The run took the first interrupt and is finishing (a capture completing what it kept): the two
// seconds' bound ends; a second interrupt still ends the process at once.
void InterruptHeard();
// The run said how an interrupt ended it; the process ends without saying it again.
void InterruptReported();
bool Interrupted();
// Whether the interrupts so far abandon the output.
bool InterruptAbandons();
// The exit code shells expect after the request: 130 after Ctrl-C, 143 after SIGTERM, ...
int InterruptExitCode();
// What ended the run, for its message ("Ctrl-C", "SIGTERM").
std::string InterruptName();

} // namespace zirir::host
