// Who runs a batch's recordings: worker processes of their own, `jobs` at a time, each serving
// recordings one after another (Linux); or this process, one recording after another (Windows,
// where every process shares the library's dump folder).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "batch/BatchInputs.h"
#include "batch/BatchReport.h"
#include "batch/Recording.h"

namespace zirir::host {

// Told, on the batch's own thread, what the recordings give.
class BatchListener {
public:
    virtual ~BatchListener() = default;
    // A recording ended (its row is written, but for an interrupted one). False stops the batch:
    // no recording starts after it, those in flight finish.
    virtual bool Finished(const BatchInput& input, const RecordingResult& result) = 0;
    // About ten times a second while recordings run.
    virtual void Tick() = 0;
    // A line a worker wrote to its standard error (a sanitizer's report, the library's debugger
    // texts with --debug-output), with its line end.
    virtual void Relay(const std::string& line) = 0;
};

struct WorkPlan {
    const std::vector<BatchInput>* inputs = nullptr;
    std::vector<size_t> order; // of the inputs to process, first first
    int jobs = 1;
};

// Runs the plan until every recording has ended, an interrupt ends the batch (the recordings in
// flight stop between blocks and write nothing) or the listener stops it. Returns how many
// recordings ran at once at most (fewer than the plan's jobs where the system gave fewer
// processes).
int RunRecordings(const BatchSettings& settings, ReportFile& report, const WorkPlan& plan,
                  BatchListener& listener);

// How this build runs a batch's recordings, for the help.
extern const char* const kHowABatchRuns;

// How many recordings run at once when --jobs is not given, for a batch of `recordings`; and why,
// for the help.
int DefaultJobs(size_t recordings);
std::string DefaultJobsText();

// "the library's dumps go to FOLDER (HOW) and are deleted as each recording is done"
void SayWhereTheDumpsGo(const BatchSettings& settings, const std::filesystem::path& folder,
                        const std::string& how);

// The most recordings this build runs at once, and why where that is fewer than asked for;
// empty when it runs them all.
int MostJobs(int asked, std::string& why);

} // namespace zirir::host
