// One recording of a batch through the file mode's phases, in whichever process serves it: the
// library loaded once and kept, one Initialize, the blocks and one Release per recording.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "batch/BatchInputs.h"
#include "batch/BatchReport.h"
#include "pipeline/LoadedLibrary.h"

namespace zirir::host {

// What every recording of a batch shares.
struct BatchSettings {
    LibraryOptions library;
    bool allowShortInput = false;
    bool keepDumps = false;
    std::filesystem::path outputDirectory;
};

struct RecordingResult {
    enum class Outcome { Done, Failed, Interrupted };
    Outcome outcome = Outcome::Failed;
    double audioSeconds = 0;
    int64_t blocks = 0;
    double peakDbfs = NAN;
    double wallSeconds = 0;
    std::string reason; // of a failure, as the file mode words it
    // Every recording after it would fail the same way (the outputs' disk is full, the library
    // cannot be loaded, the report cannot be written): the batch stops.
    bool stopsTheBatch = false;
    std::vector<std::string> notes; // what the file mode noted on the way
};

// The bytes of the two dumps of a recording of `blocks` blocks (4 channels of float in, 1 of
// 16-bit out).
int64_t DumpBytes(int64_t blocks);

// Where a recording's kept dumps go: a folder named after its output in DIR/dumps (DIR/a/b.wav ->
// DIR/dumps/a/b/), where they keep the names the library gave them and its texts tell.
std::filesystem::path KeptDumpFolder(const std::filesystem::path& outputDirectory,
                                     const std::string& key);

class RecordingRunner {
public:
    // Called once a recording's length is known and before the library is initialised, with the
    // bytes its dumps will take (negative: unknown), to place them; false with `error` stops it.
    using DumpPlacer = std::function<bool(int64_t bytes, std::string& error)>;

    RecordingRunner(const BatchSettings& settings, ReportFile& report, DumpPlacer placer);
    ~RecordingRunner();

    // Processes one recording and appends its row (done or failed; none when an interrupt ended
    // it, as it is processed again the next time).
    RecordingResult Run(const BatchInput& input);

private:
    // Kept beside the output, or deleted.
    void PutAwayDumps(const BatchInput& input, const std::vector<std::filesystem::path>& dumps,
                      std::vector<std::string>& notes) const;
    // A report that cannot be written fails the recording and stops the batch.
    void Append(const ReportRow& row, RecordingResult& result) const;

    const BatchSettings& m_settings;
    ReportFile& m_report;
    DumpPlacer m_placer;
    LoadedLibrary m_loaded;
    bool m_libraryTried = false;
    std::string m_libraryFailure; // why it could not be loaded
};

} // namespace zirir::host
