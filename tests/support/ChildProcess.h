// Child processes of a test: how one is started, and a program run with its output captured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zirir::test {

struct ChildOptions {
    std::vector<std::string> args;
    std::string workingDirectory;                                 // empty: the parent's
    std::vector<std::pair<std::string, std::string>> environment; // added to the parent's
    bool record = true; // scenarios only: attach the debugger recorder before the body runs
    // StartChild only. Bytes any file of the child may grow to, as `ulimit -f` sets; 0: no cap.
    // Linux only: a start with a cap fails on Windows.
    uint64_t fileSizeLimit = 0;
    // StartChild only: how many files the child may hold open (`ulimit -n`, Linux); 0: as the
    // parent.
    uint64_t openFilesLimit = 0;
    // StartChild only: the bytes of address space the child may take (`ulimit -v`, Linux); 0: as
    // the parent.
    uint64_t addressSpaceLimit = 0;
    // StartChild only: every signal at its default, as a shell starts a program, whatever the
    // test process ignores (Linux; Windows has no signals to reset).
    bool defaultSignals = false;
    // StartChild only: the child is killed when this process ends, however it ends (Linux,
    // PR_SET_PDEATHSIG), so that a daemon a test starts cannot outlive a test that is killed.
    bool endsWithParent = false;
    // StartChild only: the child runs as this user and group (Linux, started by root); -1 keeps
    // the parent's.
    int64_t userId = -1;
    int64_t groupId = -1;
};

struct ProgramResult {
    int exitCode = -1;
    std::string output; // standard output, byte for byte
    std::string errors; // standard error, byte for byte
};

// A child started and not yet waited for.
struct Child {
    int64_t id = -1;        // its process id, which a Linux test may signal
    void* handle = nullptr; // Windows: the process's handle, which WaitChild closes
};

// How a child ended.
struct ChildEnd {
    bool exited = false; // false: a signal ended it
    int code = -1;       // the exit code, or the signal that ended it
    // As a shell gives it: 128 plus the signal when one ended the child.
    int ShellCode() const { return exited ? code : 128 + code; }
};

// Starts a program (argv[0] is its path) with standard output to `stdoutPath` and standard error
// to `stderrPath`, both truncated. The same path for both shares one file, as `2>&1` does; an
// empty `stderrPath` leaves the child the parent's standard error. Throws when it cannot start.
Child StartChild(const std::vector<std::string>& argv, const ChildOptions& options,
                 const std::filesystem::path& stdoutPath,
                 const std::filesystem::path& stderrPath = {});
// Waits for the child to end. Throws when there is no such child to wait for.
ChildEnd WaitChild(Child& child);
// The same for at most `seconds`; a child still running then is killed and waited for, and the
// result says it was (killed true), so that a test of a hang fails instead of hanging.
struct BoundedEnd {
    ChildEnd end;
    bool killed = false;
};
BoundedEnd WaitChildAtMost(Child& child, int seconds);

// Ends the child at once, as a crash or a kill would (SIGKILL; TerminateProcess), without waiting.
void KillChild(const Child& child);

// StartChild and WaitChild; the shell's exit code.
int SpawnAndWait(const std::vector<std::string>& argv, const ChildOptions& options,
                 const std::filesystem::path& stdoutPath,
                 const std::filesystem::path& stderrPath = {});

// Runs a program with both its output streams captured; `record` is unused.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});

} // namespace zirir::test
