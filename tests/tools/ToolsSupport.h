// What the tools' tests share: the programs and modules under test, WAV files written and read
// independently of the host's own audio code, and running the host in a directory of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Scenario.h"

namespace zirir::test {

std::filesystem::path HostProgram();

// This build's host reads and writes 16 kHz WAV only, its WAV files ending at 2 GiB (Windows);
// otherwise it takes libsndfile's formats at any rate and writes RF64 past 4 GiB (Linux).
extern const bool kHostIsWavOnly;

// Whether an open can keep every other opener out of a file, as another program may hold one
// (Windows; not Linux). HoldUnshared opens `path` so until the result goes; nullptr on failure.
extern const bool kCanHoldFilesUnshared;
std::shared_ptr<void> HoldUnshared(const std::filesystem::path& path);

// Whether a process's working folder can be removed while the process runs (Linux; Windows keeps
// it in use).
extern const bool kCanRemoveAWorkingFolder;
std::filesystem::path CopyEffectModule(); // copies microphones 0 and 1 to the two outputs
std::filesystem::path RefusingLibrary();  // the eight exports; refuses a chosen block

// Where a host run in `workingDirectory` finds the library's dump folder: there on Linux, on the
// Wine prefix's drive C on Windows.
std::filesystem::path HostDumpFolder(const std::filesystem::path& workingDirectory);

// A run's standard error without the note that it waited for a free second in the dump folder,
// which every run of a Wine prefix shares: that note may come with any run there.
std::string WithoutDumpSecondWait(const std::string& errors);

// Runs zirir-host with `args` in `directory`.
ProgramResult RunHost(const std::vector<std::string>& args, const std::filesystem::path& directory,
                      const std::vector<std::pair<std::string, std::string>>& environment = {});

struct WavFile {
    int formatTag = 0; // 1 PCM, 3 float; an extensible header reports its sub-format
    bool extensible = false;
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 0;
    std::string data; // the data chunk's bytes

    size_t Frames() const
    {
        return data.size() / (static_cast<size_t>(channels) * bitsPerSample / 8);
    }
    template <typename T> std::vector<T> Samples() const
    {
        std::vector<T> samples(data.size() / sizeof(T));
        std::memcpy(samples.data(), data.data(), samples.size() * sizeof(T));
        return samples;
    }
};

// Parses a RIFF WAVE file; an empty result (channels 0) when it is none.
WavFile ReadWav(const std::filesystem::path& path);

// Writes a WAV file around `data`; `extensible` gives the 40-byte WAVE_FORMAT_EXTENSIBLE header
// with `formatTag` as its sub-format.
void WriteWav(const std::filesystem::path& path, int formatTag, bool extensible, int channels,
              int sampleRate, int bitsPerSample, const std::string& data);

// Writes interleaved PCM samples of 8 times sizeof(T) bits.
template <typename T>
void WritePcmWav(const std::filesystem::path& path, int channels, int sampleRate,
                 const std::vector<T>& samples);

void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// Every file and folder below `root`, relative to it, for "nothing was left behind".
std::set<std::string> ListTree(const std::filesystem::path& root);

// What the library hands back for channel 0 of a block when the effect copies it through:
// the sample turned into a float, multiplied by -2^-31, then clamped and truncated to 16 bits.
int16_t ExpectedOutput(int32_t sample);
// What the library records in the MIC_IN dump for a sample.
float ExpectedMicIn(int32_t sample);

// The form of `path` that reaches a file of any length: on Windows "\\?\" and the full path, on
// Linux the path itself. For the tests' own files; the host is given the paths as a user types
// them.
std::filesystem::path LongForm(const std::filesystem::path& path);

// Waits up to 20 s for a file to appear (a child's sign that it reached a point), polling.
bool AwaitFile(const std::filesystem::path& path);

// The environment that preloads an fsync taking 30 s for files under `folder` into a Linux
// child, creating `marker` as it starts (SlowSync.cpp); empty where nothing can be preloaded.
std::vector<std::pair<std::string, std::string>>
SlowSyncEnvironment(const std::filesystem::path& folder, const std::filesystem::path& marker);

// The dump files the host reports in its summary, MIC_IN first.
std::vector<std::filesystem::path> ReportedDumps(const std::string& errors);

} // namespace zirir::test
