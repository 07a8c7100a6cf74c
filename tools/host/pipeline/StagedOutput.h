// An output file written beside its name, which takes that name only once it is complete.
#pragma once

#include <filesystem>
#include <memory>

#include "audiofile/AudioIo.h"
#include "system/HostSystem.h"

namespace zirir::host {

struct StagedOutput {
    std::unique_ptr<StagedFile> file;
    std::unique_ptr<AudioWriter> writer; // goes first
    int64_t heldFrames = 0;              // what the file holds once complete
};

// Both return 0 or, having said why, the exit code of the failure.

// From here on Ctrl-C ends the run between blocks, and the staged file goes with it.
int StageOutput(const std::filesystem::path& output, OutputFormat format, StagedOutput& staged);
// Completes the temporary file and moves it into the output's place; after a failed write, with
// the frames that landed before it.
enum class Completion { Whole, WhatLanded };
int PutOutputInPlace(StagedOutput& staged, const std::filesystem::path& output,
                     Completion completion = Completion::Whole);

} // namespace zirir::host
