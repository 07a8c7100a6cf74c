// A program run as a child with both output streams captured.
#include "ChildProcess.h"

#include "Files.h"

namespace zirir::test {

// Runs a child to its end and turns the result into one shell-style number; the second function
// also sends both streams to scratch files and reads them back.
int SpawnAndWait(const std::vector<std::string>& argv, const ChildOptions& options,
                 const std::filesystem::path& stdoutPath, const std::filesystem::path& stderrPath)
{
    Child child = StartChild(argv, options, stdoutPath, stderrPath);
    return WaitChild(child).ShellCode();
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options)
{
    TempDir scratch;
    const auto stdoutPath = scratch.Path() / "stdout";
    const auto stderrPath = scratch.Path() / "stderr";
    ProgramResult result;
    result.exitCode = SpawnAndWait(argv, options, stdoutPath, stderrPath);
    // Read only after the wait, so whatever the child wrote itself is complete.
    result.output = ReadFileBytes(stdoutPath);
    result.errors = ReadFileBytes(stderrPath);
    return result;
}

} // namespace zirir::test
