// The dump directory as a test sees it: where drive C lies, and the dump paths a run printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Files.h"
#include "Scenario.h"

namespace zirir::test {

extern const std::string kDumpDirectory; // "c:\KORVDll_dump", as the library names it

// Where a path on drive C lies for this process: on Linux drive C is the working directory
// (Posix.cpp, Win32.cpp).
std::filesystem::path LocalPath(const std::string& windowsPath);

// Every dump path of the library's form in a run of standard output, in order.
std::vector<std::string> DumpPathsIn(const std::string& output);

// The path a dump of this stream ("MIC_IN" or "DSP_OUT") gets when created in the UTC second
// `when`, and those of `seconds` seconds from `from` on (so that a test can hold or block the
// file that an initialisation about to run will create).
std::string DumpPathAt(const std::string& stream, time_t when);
std::vector<std::string> DumpPathsFrom(const std::string& stream, time_t from, int seconds);

// The library's two texts of dump-file creation.
std::string CreatedText(const std::string& path);
std::string UnableText(const std::string& path, const std::string& hexCode);

// Plants, as another local user would, a symbolic link to `target` or a FIFO at each path on drive
// C. Both builds use Unix means: under Wine a Unix shell, since Wine 8's CreateSymbolicLinkW
// reports success and makes nothing. Throws when they cannot be made.
void PlantLinks(const std::filesystem::path& target, const std::vector<std::string>& paths);
void PlantFifos(const std::vector<std::string>& paths);
// Removes what was planted. Windows calls cannot: under Wine, DeleteFileW on a Unix link deletes
// the link's target and leaves the link.
void RemovePlanted(const std::vector<std::string>& paths);
bool CanPlant(); // false on Windows outside Wine
bool UnderWine();

// What `action` wrote to standard output in this process.
template <typename Action> std::string CapturedStdout(Action&& action)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// A working directory of the test's own for its lifetime: on Linux its drive C, so that tests
// running at once never share a dump directory. (Under Wine every process of a prefix shares
// drive C: suites that create dumps there hold the ctest resource lock "dumpdir".)
class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory();
    ~ScopedWorkingDirectory();
    const std::filesystem::path& Path() const { return m_directory.Path(); }

private:
    TempDir m_directory;
    std::filesystem::path m_previous;
};

} // namespace zirir::test
