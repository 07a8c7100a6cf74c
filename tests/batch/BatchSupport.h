// What the batch tests share: recordings of every kind the host reads, running zirir-host batch
// and the file mode, and the batch's report read independently of the host's own code.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace zirir::test {

enum class Kind {
    Wav16,    // integer PCM, 16 bits
    Wav24,    // integer PCM, 24 bits
    WavFloat, // 32-bit float
    Flac24,   // FLAC, 24 bits (libsndfile builds only)
    Aiff16,   // AIFF, 16 bits (libsndfile builds only)
};

// Noise of `frames` frames, different for every `seed`; the first sample of channel 0 is `first`
// where given (a mark a test effect looks for).
void WriteRecording(const std::filesystem::path& path, Kind kind, int channels, int rate,
                    size_t frames, uint32_t seed, int first = 0);

// zirir-host batch ARGS in `directory`, and the file mode IN OUT in a directory of its own.
ProgramResult RunBatch(const std::vector<std::string>& args, const std::filesystem::path& directory,
                       const std::vector<std::pair<std::string, std::string>>& environment = {});

// A report's rows without its header: input -> fields (input, output, status, audio seconds,
// blocks, peak, wall seconds, reason), tabs and line ends unescaped.
using ReportRows = std::map<std::string, std::vector<std::string>>;
ReportRows ReadReport(const std::filesystem::path& path);
// The same rows without the wall time, which differs from run to run.
ReportRows WithoutWallTime(ReportRows rows);
// How many rows the report holds, counting repeated inputs.
size_t CountRows(const std::filesystem::path& path);

// Every regular file below `root`, relative to it, with its bytes; the reports and their lock
// files aside.
std::map<std::string, std::string> FilesBelow(const std::filesystem::path& root);
// Whether both hold the same files of the same bytes; the names of those that differ if not.
testing::AssertionResult SameFiles(const std::map<std::string, std::string>& actual,
                                   const std::map<std::string, std::string>& expected);

// The program's path as the shell finds it on PATH; the name itself when it is not there.
std::string OnPath(const std::string& program);

// Makes `options` run a child as an ordinary user, who may not read a file of mode 0: `nobody`
// when this process is root (Linux), with `directory`'s folders opened to every user; nothing
// otherwise.
void AsAnOrdinaryUser(const std::filesystem::path& directory, ChildOptions& options);

// Whether this build's batch runs its recordings one after another in its own process (Windows,
// where every process shares the dump folder) rather than in workers.
extern const bool kBatchRunsInItsOwnProcess;

// A FIFO at `path` (Linux build only).
void MakeFifo(const std::filesystem::path& path);

// Writes a recording in a container of libsndfile's (Linux build only).
void WriteWithSndfile(const std::filesystem::path& path, Kind kind, int channels, int rate,
                      const std::vector<int32_t>& samples);

// The paths that a batch's message names after `prefix`, up to the next quote: the dump folder
// it announces.
std::string QuotedAfter(const std::string& text, const std::string& prefix);

} // namespace zirir::test
