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

// Less room than this beside a failed output, while it still holds what it took, is a full disk
// whatever the failure said.
constexpr uint64_t kRoomForAnOutput = 1 << 20;

bool LittleRoomBeside(const std::filesystem::path& output)
{
    uint64_t room = 0;
    std::string where;
    return RoomForAFile(output, room, where) && room < kRoomForAnOutput;
}

bool IsDumpName(const std::string& name)
{
    // The library's names, and the hidden copies of them made across file systems.
    return name.rfind("KORVDll_", 0) == 0 || name.rfind(".KORVDll_", 0) == 0;
}

// The dumps moved beside the output, in place of those of an earlier run; a note for one that
// could not be. A recording that made none leaves the earlier run's with its output.
void KeepDumps(const BatchSettings& settings, const BatchInput& input,
               const std::vector<std::filesystem::path>& dumps, std::vector<std::string>& notes)
{
    if (dumps.empty())
        return;
    const std::filesystem::path folder = KeptDumpFolder(settings.outputDirectory, input.key);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (IsDumpName(PathToUtf8(entry.path().filename())))
            std::filesystem::remove(entry.path(), error);
    error.clear();
    std::filesystem::create_directories(folder, error);
    for (const std::filesystem::path& dump : dumps) {
        const std::filesystem::path kept = folder / dump.filename();
        error.clear();
        std::filesystem::rename(dump, kept, error);
        if (error) {
            // Another file system (DIR/dumps linked elsewhere): copied under a hidden name, which
            // takes the dump's once whole, then removed.
            const std::filesystem::path copy =
                folder / PathFromUtf8("." + PathToUtf8(dump.filename()));
            error.clear();
            std::filesystem::copy_file(dump, copy,
                                       std::filesystem::copy_options::overwrite_existing, error);
            if (!error)
                std::filesystem::rename(copy, kept, error);
            std::error_code ignored;
            std::filesystem::remove(error ? copy : dump, ignored);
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
    const auto seconds = [&] {
        return std::chrono::duration<double>(Clock::now() - started).count();
    };
    RecordingResult result;
    ReportRow row;
    row.input = PathToUtf8(input.source);
    row.output = PathToUtf8(input.output);
    int failed = 0;
    {
        Gathered said;
        RecordingFiles files;
        files.input = input.source;
        files.output = input.output;
        files.allowShortInput = m_settings.allowShortInput;
        files.makeFolders = true;
        OpenedRecording recording;
        RunTotals totals;
        std::string error;
        if ((failed = OpenRecording(files, recording)) != 0) {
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
            } else {
                failed = ProcessBlocks(m_loaded, *recording.source, *recording.output.writer,
                                       input.output, Pace::Fast, totals);
                // The library has let go of its dumps: they are put away before the output takes
                // its name, so that a worker that dies after it has left nothing behind.
                PutAwayDumps(input, totals.dumps, said.m_notes);
                if (failed == 0)
                    failed = FinishRecording(files, Pace::Fast, recording, totals);
            }
        }
        result.notes = std::move(said.m_notes);
        if (failed == 0) {
            // Its row at once, so that no output in place goes without one.
            result.outcome = RecordingResult::Outcome::Done;
            result.blocks = totals.blocks;
            result.audioSeconds = static_cast<double>(totals.frames) / kLibraryRate;
            result.peakDbfs = Dbfs(totals.peak, kOutputFullScale);
            result.wallSeconds = seconds();
            row.status = RowStatus::Done;
            row.audioSeconds = result.audioSeconds;
            row.blocks = result.blocks;
            row.peakDbfs = result.peakDbfs;
            row.wallSeconds = result.wallSeconds;
            Append(row, result);
            return result;
        }
        result.reason = said.m_failure;
        // What would fail every output after it: the output found no room, or the disk is
        // full whatever the failure said (measured while the output still holds what it took).
        if (FailedForRoom(recording) || LittleRoomBeside(input.output))
            result.stopsTheBatch = true;
    }
    result.wallSeconds = seconds();
    // An output that an interrupt ended is not in place and has no row: it is processed again.
    if (Interrupted()) {
        result.outcome = RecordingResult::Outcome::Interrupted;
        return result;
    }
    result.outcome = RecordingResult::Outcome::Failed;
    row.status = RowStatus::Failed;
    row.wallSeconds = result.wallSeconds;
    row.reason = result.reason;
    Append(row, result);
    return result;
}

void RecordingRunner::PutAwayDumps(const BatchInput& input,
                                   const std::vector<std::filesystem::path>& dumps,
                                   std::vector<std::string>& notes) const
{
    if (m_settings.keepDumps) {
        KeepDumps(m_settings, input, dumps, notes);
        return;
    }
    std::error_code error;
    for (const std::filesystem::path& dump : dumps)
        std::filesystem::remove(dump, error);
}

void RecordingRunner::Append(const ReportRow& row, RecordingResult& result) const
{
    std::string error;
    if (m_report.Append(row, error))
        return;
    result.outcome = RecordingResult::Outcome::Failed;
    result.reason = "cannot write the report " + Quoted(m_report.Path()) + ": " + error;
    result.stopsTheBatch = true;
}

} // namespace zirir::host
