// One recording of a batch: the file mode's phases with the library kept loaded, the messages
// gathered for the report, the dumps discarded or kept, and the row written once the output is in
// place.
#include "batch/Recording.h"

#include <chrono>

#include "Messages.h"
#include "batch/Workers.h"
#include "pipeline/BlockLoop.h"
#include "pipeline/DumpFolder.h"
#include "pipeline/FileRecording.h"

namespace zirir::host {

namespace {

using Clock = std::chrono::steady_clock;

// Gathers what the file mode says about one recording: its failure for the row, its notes.
class Gathered : public MessageSink {
public:
    Gathered() { SetMessageSink(this); }
    ~Gathered() override { SetMessageSink(nullptr); }

    void Say(MessageKind kind, const std::string& text) override
    {
        if (kind == MessageKind::Failure && m_failure.empty())
            m_failure = text;
        else if (kind == MessageKind::Notice || kind == MessageKind::Warning)
            m_notes.push_back(text);
    }

    std::string m_failure;
    std::vector<std::string> m_notes;
};

// Less room than this beside a failed output is a full disk: every recording after it would fail
// the same way.
constexpr uintmax_t kRoomForAnOutput = 1 << 20;

bool OutOfRoom(const std::filesystem::path& folder)
{
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    return !error && space.available < kRoomForAnOutput;
}

// The output's folders, made where missing; an empty text when they are there.
std::string MakeFolders(const std::filesystem::path& output)
{
    const std::filesystem::path folder = output.parent_path();
    std::error_code error;
    if (folder.empty() || std::filesystem::is_directory(folder, error))
        return {};
    for (std::filesystem::path above = folder; !above.empty(); above = above.parent_path()) {
        if (std::filesystem::is_directory(above, error))
            break;
        if (std::filesystem::exists(above, error))
            return "cannot write " + Quoted(output) + ": " + Quoted(above) +
                   " is a file, not a folder";
        if (above == above.parent_path())
            break;
    }
    std::filesystem::create_directories(folder, error);
    if (error)
        return "cannot write " + Quoted(output) + ": cannot make the folder " + Quoted(folder) +
               ": " + error.message();
    return {};
}

// The dumps moved beside the output, in place of those of an earlier run; a note for one that
// could not be.
void KeepDumps(const BatchSettings& settings, const BatchInput& input,
               const std::vector<std::filesystem::path>& dumps, std::vector<std::string>& notes)
{
    const std::filesystem::path folder = KeptDumpFolder(settings.outputDirectory, input.key);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (PathToUtf8(entry.path().filename()).rfind("KORVDll_", 0) == 0)
            std::filesystem::remove(entry.path(), error);
    error.clear();
    std::filesystem::create_directories(folder, error);
    for (const std::filesystem::path& dump : dumps) {
        const std::filesystem::path kept = folder / dump.filename();
        error.clear();
        std::filesystem::rename(dump, kept, error);
        if (error) {
            // Another file system (DIR/dumps linked elsewhere): copied, then removed.
            error.clear();
            std::filesystem::copy_file(dump, kept,
                                       std::filesystem::copy_options::overwrite_existing, error);
            if (!error)
                std::filesystem::remove(dump, error);
        }
        if (error)
            notes.push_back("the dump " + Quoted(dump) + " could not be moved to " + Quoted(kept) +
                            ": " + error.message());
    }
}

} // namespace

int64_t DumpBytes(int64_t blocks)
{
    return blocks * static_cast<int64_t>(kBlockFrames) *
           static_cast<int64_t>(kMicrophones * sizeof(float) + sizeof(int16_t));
}

std::filesystem::path KeptDumpFolder(const std::filesystem::path& outputDirectory,
                                     const std::string& key)
{
    std::filesystem::path folder = outputDirectory / "dumps";
    for (const std::filesystem::path& name : PathFromUtf8(key))
        folder /= name;
    return folder.replace_extension();
}

void SayWhereTheDumpsGo(const BatchSettings& settings, const std::filesystem::path& folder,
                        const std::string& how)
{
    Report("the library's dumps go to " + Quoted(folder) + (how.empty() ? "" : " (" + how + ")") +
           (settings.keepDumps ? " and are moved to " + Quoted(settings.outputDirectory / "dumps") +
                                     " as each recording is done"
                               : " and are deleted as each recording is done"));
}

RecordingRunner::RecordingRunner(const BatchSettings& settings, ReportFile& report,
                                 DumpPlacer placer)
    : m_settings(settings), m_report(report), m_placer(std::move(placer))
{
}

RecordingRunner::~RecordingRunner() = default;

RecordingResult RecordingRunner::Run(const BatchInput& input)
{
    const Clock::time_point started = Clock::now();
    RecordingResult result;
    RunTotals totals;
    int failed = 0;
    {
        Gathered said;
        RecordingFiles files;
        files.input = input.source;
        files.output = input.output;
        files.allowShortInput = m_settings.allowShortInput;
        OpenedRecording recording;
        std::string error;
        if (const std::string folders = MakeFolders(input.output); !folders.empty()) {
            failed = Failure(folders);
        } else if ((failed = OpenRecording(files, recording)) != 0) {
        } else if (!m_placer(recording.source->ExpectedBlocks() > 0
                                 ? DumpBytes(recording.source->ExpectedBlocks())
                                 : -1,
                             error)) {
            failed = Failure(error);
        } else {
            if (!m_libraryTried) {
                m_libraryTried = true;
                if (LoadLibraryAndEffect(m_settings.library, m_loaded) != 0)
                    m_libraryFailure = said.m_failure;
            }
            if (!m_libraryFailure.empty()) {
                said.m_failure = m_libraryFailure;
                result.stopsTheBatch = true;
                failed = kExitFailure;
            } else if ((failed =
                            ProcessBlocks(m_loaded, *recording.source, *recording.output.writer,
                                          input.output, Pace::Fast, totals)) == 0) {
                failed = FinishRecording(files, Pace::Fast, recording, totals);
            }
        }
        result.reason = said.m_failure;
        result.notes = std::move(said.m_notes);
    }
    if (m_settings.keepDumps) {
        KeepDumps(m_settings, input, totals.dumps, result.notes);
    } else {
        std::error_code error;
        for (const std::filesystem::path& dump : totals.dumps)
            std::filesystem::remove(dump, error);
    }
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    // An output in place has its row, whatever came after; one that is not is processed again.
    if (failed != 0 && Interrupted()) {
        result.outcome = RecordingResult::Outcome::Interrupted;
        return result;
    }

    ReportRow row;
    row.input = PathToUtf8(input.source);
    row.output = PathToUtf8(input.output);
    row.wallSeconds = result.wallSeconds;
    if (failed == 0) {
        result.outcome = RecordingResult::Outcome::Done;
        result.blocks = totals.blocks;
        result.audioSeconds = static_cast<double>(totals.frames) / kLibraryRate;
        result.peakDbfs = Dbfs(totals.peak, kOutputFullScale);
        row.status = RowStatus::Done;
        row.audioSeconds = result.audioSeconds;
        row.blocks = result.blocks;
        row.peakDbfs = result.peakDbfs;
    } else {
        result.outcome = RecordingResult::Outcome::Failed;
        result.stopsTheBatch = result.stopsTheBatch || OutOfRoom(input.output.parent_path().empty()
                                                                     ? std::filesystem::path(".")
                                                                     : input.output.parent_path());
        row.status = RowStatus::Failed;
        row.reason = result.reason;
    }
    std::string error;
    if (!m_report.Append(row, error)) {
        result.outcome = RecordingResult::Outcome::Failed;
        result.reason = "cannot write the report " + Quoted(m_report.Path()) + ": " + error;
        result.stopsTheBatch = true;
    }
    return result;
}

} // namespace zirir::host
