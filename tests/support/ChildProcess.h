// Child processes of a test: how one is started, and a program run with its output captured.
#pragma once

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
};

struct ProgramResult {
    int exitCode = -1;
    std::string output; // standard output, byte for byte
    std::string errors; // standard error, byte for byte
};

// Runs a program (argv[0] is its path) with both its output streams captured; `record` is unused.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The platform part (Posix.cpp, Win32.cpp). An empty `stderrPath` leaves the child the parent's
// standard error.
int SpawnAndWait(const std::vector<std::string>& argv, const ChildOptions& options,
                 const std::filesystem::path& stdoutPath,
                 const std::filesystem::path& stderrPath = {});

} // namespace zirir::test
