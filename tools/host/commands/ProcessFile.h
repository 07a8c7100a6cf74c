// Running a recording through the library, as the pipeline's host would.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "audiofile/AudioIo.h"
#include "pipeline/BlockSource.h"
#include "pipeline/BlockTimes.h"
#include "pipeline/EffectRegistration.h"
#include "pipeline/LoadedLibrary.h"
#include "system/HostSystem.h"

namespace zirir::host {

struct ProcessOptions {
    std::filesystem::path input;
    std::filesystem::path output;
    std::filesystem::path library; // empty: the one beside the program
    std::filesystem::path effect;  // empty: the one beside the program
    bool registeredEffect = false; // leave the effect's class to what COM finds
    bool realtime = false;
    bool debugOutput = false;
    bool allowShortInput = false; // process what a file cut short holds
    bool live = false;            // a live source: Ctrl-C ends it, and what it gave is kept
};

// Returns the program's exit code.
int RunProcess(const ProcessOptions& options);

// The phases of a run, for every source of blocks. Each returns 0 or, having said why, the exit
// code of the failure, which the caller passes on.

// The output goes to a temporary file beside it and takes its place only when complete.
struct StagedOutput {
    std::unique_ptr<StagedFile> file;
    std::unique_ptr<AudioWriter> writer; // goes first
};
int StageOutput(const std::filesystem::path& output, OutputFormat format, StagedOutput& staged);
// Completes the temporary file and moves it into the output's place.
int PutOutputInPlace(StagedOutput& staged, const std::filesystem::path& output);

// COM, the effect and the library; members go in the opposite order, the library first.
struct LoadedLibrary {
    std::unique_ptr<ComApartment> apartment;
    std::unique_ptr<EffectRegistration> effect;
    std::unique_ptr<PreProcModule> library;
};
int LoadLibraryAndEffect(const ProcessOptions& options, LoadedLibrary& loaded);

// What a run did, for its summary.
struct RunTotals {
    int64_t blocks = 0;
    int64_t frames = 0; // written to the output
    double wallSeconds = 0;
    int peak = 0; // of the output, full scale 32768
    double sumOfSquares = 0;
    std::vector<std::filesystem::path> dumps; // created by the library, MIC_IN first
    BlockTimes calls;                         // of ZirirSstPreProcProcess
};

// Told about every block once the library has processed it, on the loop's thread.
class BlockObserver {
public:
    virtual ~BlockObserver() = default;
    // `block` went in and `output` came back (`frames` of them from the source); the library's
    // call took `call`.
    virtual void Processed(int64_t number, const int32_t* block, const int16_t* output,
                           size_t frames, std::chrono::nanoseconds call) = 0;
};

// Initialises the library, hands it every block of `source`, writes what it returns and
// releases it.
int ProcessBlocks(const ProcessOptions& options, const PreProcModule& library, BlockSource& source,
                  AudioWriter& writer, RunTotals& totals, BlockObserver* observer = nullptr);

void Summarise(const ProcessOptions& options, const RunTotals& totals);

} // namespace zirir::host
