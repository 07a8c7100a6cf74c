// What a test must know about the build it runs in, one implementation per build (Posix.cpp,
// Win32.cpp), so that test bodies read the same on both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ChildProcess.h"

namespace zirir::test {

// How a line of the C runtime's standard output ends: "\r\n" in Windows' text mode.
extern const char* const kStdoutLineEnd;

// Whether drive C is this process's working directory (Linux), so that a test can take it away;
// under Wine it is the prefix's, shared by every process.
extern const bool kDriveCIsTheWorkingDirectory;

// Gives a child the ALSA configuration `text`, in a file in `directory`. Wine's sound driver
// reads the Unix environment a process starts with, which a Windows parent cannot change: there
// the answer is whether this process's own ALSA_CONFIG_PATH names a file of exactly this text
// (the ctest entry that sets it runs these cases; the others skip them).
bool GiveSoundConfiguration(const std::string& text, const std::filesystem::path& directory,
                            ChildOptions& options);

// Whether the machine has sound cards, which would add endpoints to any configuration's own.
bool MachineHasSoundCards();

// Whether the loader tells a module of every thread that starts while it is loaded (Windows), or
// only of those that call into it (the Linux stand-in learns of a thread at its first call).
extern const bool kLoaderReportsEveryThread;

// Whether the host captures through ALSA (Linux), where every ALSA device goes by its name, or
// through WASAPI (Windows), where Wine makes an endpoint of ALSA's default device only.
extern const bool kCaptureThroughAlsa;

// The path by which this process reaches a file of the Unix machine: the same (Linux), or on
// Wine's drive Z, the Unix root.
std::filesystem::path UnixPathHere(const std::string& unixPath);

// Whether the module at this path is loaded into this process.
bool ModuleLoaded(const std::filesystem::path& path);

// Windows' loader swallows a fault inside a module's detach at process end; after this call the
// first chance ends the process with the fault's code, as the fault itself does on Linux.
void EndTheProcessOnAccessViolation();

// Removes files a run left on drive C where every test shares it (Windows); elsewhere drive C is
// the test's own working directory and goes with it.
void RemoveFromSharedDriveC(const std::vector<std::string>& windowsPaths);

// The descriptors this process holds open on files under `directory`; -1 where that cannot be
// seen (Windows).
int OpenFilesUnder(const std::filesystem::path& directory);

// Caps the size any file of this process may grow to, writes past it failing rather than ending
// the process; false where there is no such cap (Windows).
extern const bool kCanLimitFileSize;
bool LimitFileSize(uint64_t bytes);

} // namespace zirir::test
