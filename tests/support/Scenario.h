// Scenarios: test code that runs in a child process of the test executable, for what can only be
// seen from outside a process (loading, unloading, exit, standard output).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zirir::test {

using ScenarioBody = void (*)(const std::vector<std::string>& args);

struct ScenarioRegistration {
    ScenarioRegistration(const char* name, ScenarioBody body);
};

// Defines a scenario; the child ends through exit(0) after the body returns, unless the body
// ends it itself.
#define ZIRIR_SCENARIO(name)                                                                       \
    static void name(const std::vector<std::string>& args);                                        \
    static const ::zirir::test::ScenarioRegistration name##_registration(#name, name);             \
    static void name([[maybe_unused]] const std::vector<std::string>& args)

struct ChildOptions {
    std::vector<std::string> args;
    std::string workingDirectory;                                 // empty: the parent's
    std::vector<std::pair<std::string, std::string>> environment; // added to the parent's
    bool record = true; // attach the debugger recorder before the body runs
};

struct ScenarioResult {
    int exitCode = -1;
    std::string output;                  // the child's standard output, byte for byte
    std::vector<std::string> debugTexts; // its debugger-channel texts, in order
};

ScenarioResult RunScenario(const std::string& name, const ChildOptions& options = {});

// Runs a scenario when the command line asks for one; returns false otherwise.
bool RunScenarioFromCommandLine(int argc, char** argv);

// A fresh empty directory, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string ReadFileBytes(const std::filesystem::path& path);

struct ProgramResult {
    int exitCode = -1;
    std::string output; // standard output, byte for byte
    std::string errors; // standard error, byte for byte
};

// Runs a program (argv[0] is its path) with both its output streams captured; `record` is unused.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Platform parts. An empty `stderrPath` leaves the child the parent's standard error.
int SpawnAndWait(const std::vector<std::string>& argv, const ChildOptions& options,
                 const std::filesystem::path& stdoutPath,
                 const std::filesystem::path& stderrPath = {});

} // namespace zirir::test
