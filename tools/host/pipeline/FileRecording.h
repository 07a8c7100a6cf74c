// A recording file through the block loop into an output file: the phases before and after the
// loop, for every command that runs files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "pipeline/BlockLoop.h"
#include "pipeline/BlockSource.h"
#include "pipeline/StagedOutput.h"

namespace zirir::host {

struct RecordingFiles {
    std::filesystem::path input;
    std::filesystem::path output;
    bool allowShortInput = false; // process what a file cut short holds
    // The output's missing folders are made once the input is open (a batch's mirrored tree), so
    // that an input that cannot be read leaves none.
    bool makeFolders = false;
};

struct OpenedRecording {
    std::unique_ptr<FileBlockSource> source; // at 16 kHz
    StagedOutput output;
    std::string shortfall;       // what the open said of a file cut short (--allow-short-input)
    bool refusedForRoom = false; // the output would take more than the room where it goes
};

// Why a recording of `format` is refused before a frame is read ("has 3 channels; ..."), to follow
// its name in a message; empty when it is taken.
std::string RefusalOfFormat(const InputFormat& format);

// Both return 0 or, having said why, the exit code of the failure.

// The input opened, checked and brought to 16 kHz, and the output staged beside its name, before
// anything is loaded.
int OpenRecording(const RecordingFiles& files, OpenedRecording& opened);
// Once the loop is done: the input checked for what it should have held, the output put in its
// place, the summary.
int FinishRecording(const RecordingFiles& files, Pace pace, OpenedRecording& opened,
                    const RunTotals& totals);

// After a failure, whether it was for want of room where the output goes, as every output after
// it there would fail too: refused in advance as larger than the free space, or a write, the
// completion or the commit that found no room (see IsOutOfRoom).
bool FailedForRoom(const OpenedRecording& opened);

} // namespace zirir::host
