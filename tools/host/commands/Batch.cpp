// A corpus through the library: every recording of files, folders and lists into an output folder
// that mirrors them, many at once, resumable, with a report row per input, and one shard of N for
// a cluster's array jobs.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "Messages.h"
#include "audiofile/AudioIo.h"
#include "batch/BatchInputs.h"
#include "batch/BatchProgress.h"
#include "batch/BatchReport.h"
#include "batch/Recording.h"
#include "batch/Workers.h"
#include "commands/Command.h"

namespace zirir::host {

namespace {

namespace fs = std::filesystem;

// BatchRun::Run fills this from the parsed command line and hands it to RunBatch.
struct BatchOptions {
    std::vector<std::string> inputs;
    fs::path outputDirectory;
    Container container = Container::Wav;
    int jobs = 0; // 0: the default for the batch's recordings
    bool keepDumps = false;
    Shard shard;
    bool overwrite = false;
    bool allowShortInput = false;
    bool verbose = false;
};

// The error_code overloads keep a path that cannot be examined from throwing: fs::exists then
// gives false and the input is processed rather than skipped. A folder in the output's place does
// not count as an output either.
bool OutputExists(const fs::path& output)
{
    std::error_code error;
    return fs::exists(output, error) && !fs::is_directory(output, error);
}

// Rows name outputs as the batch that wrote them was given the output folder ("out/a.wav",
// "./out/a.wav", "/data/out/a.wav", or from another working directory): each is known by its path
// below the folder, '/'-separated.
class OutputNames {
public:
    // The folder is made absolute against the working directory and normalised as text alone, so
    // symbolic links are not resolved.
    explicit OutputNames(const fs::path& directory)
    {
        std::error_code error;
        m_folder = fs::absolute(directory, error).lexically_normal();
        // "out/" normalises to a path with an empty last name. Left in, it would end m_names with
        // an empty entry that no row's folder names could match in Below.
        if (m_folder.filename().empty())
            m_folder = m_folder.parent_path();
        // relative_path leaves out the root, so /data/out gives {data, out}.
        for (const fs::path& name : m_folder.relative_path())
            m_names.push_back(name);
    }

    // Empty for a path that does not lie below the folder.
    std::string Below(const std::string& output) const
    {
        // The path is first read against the present working directory. With the folder /data/out
        // and a run from /data, "out/a.wav" becomes /data/out/a.wav and gives "a.wav".
        const fs::path path = PathFromUtf8(output);
        std::error_code error;
        const fs::path absolute = fs::absolute(path, error).lexically_normal();
        std::vector<fs::path> names;
        for (const fs::path& name : absolute.lexically_relative(m_folder))
            names.push_back(name);
        // A first name of ".." means the path leaves the folder, "." that it is the folder itself;
        // no names at all means the two have no relative path, as with different drives.
        if (!names.empty() && names.front() != "." && names.front() != "..")
            return Joined(names.begin(), names.end());
        // An absolute path means the same from every working directory, so the comparison above
        // has settled it and no match by its ending is tried.
        if (path.is_absolute())
            return {};
        // Written from another working directory: below the longest start of the path that ends
        // as the folder does.
        names.clear();
        for (const fs::path& name : path.lexically_normal())
            names.push_back(name);
        // A match needs at least one name for the folder and one below it.
        if (names.size() < 2)
            return {};
        // The start stops one short of the whole path, so that a name is left to return, and at
        // the size of m_names, so that the comparison never reaches before its beginning. Going
        // from long to short matters when names repeat: for the folder /out/out, "out/out/a.wav"
        // matches with start 2 and gives "a.wav", where start 1 would give "out/a.wav".
        for (size_t start = std::min(names.size() - 1, m_names.size()); start > 0; --start)
            if (std::equal(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(start),
                           m_names.end() - static_cast<std::ptrdiff_t>(start)))
                return Joined(names.begin() + static_cast<std::ptrdiff_t>(start), names.end());
        return {};
    }

private:
    // Joins with '/' on every platform, so that names compare equal whichever separator a row was
    // written with.
    static std::string Joined(std::vector<fs::path>::const_iterator begin,
                              std::vector<fs::path>::const_iterator end)
    {
        std::string text;
        for (auto name = begin; name != end; ++name)
            text += (text.empty() ? "" : "/") + PathToUtf8(*name);
        return text;
    }

    fs::path m_folder;
    std::vector<fs::path> m_names; // of the folder, below its root
};

// What the batch does with each input, the report's rows carried over from an earlier run among
// them; the counts for the progress.
struct Plan {
    // Each input of the run ends up in exactly one of process, refused or the skipped count.
    // newRows can be shorter than that count, as a skipped input whose earlier done row is in kept
    // gets no new one.
    std::vector<size_t> process;    // indices of the inputs to process, largest first
    std::vector<size_t> refused;    // indices of the inputs refused before anything runs
    std::vector<ReportRow> kept;    // rows of the report that stay
    std::vector<ReportRow> newRows; // skipped inputs without a row of their own
    int64_t skipped = 0;
};

// A batch started again keeps the rows of the outputs it skips and the rows of other inputs; the
// rows of what it processes again, failed ones among them, go.
Plan MakePlan(const std::vector<BatchInput>& inputs, const std::vector<ReportRow>& rows,
              const fs::path& directory, bool overwrite)
{
    Plan plan;
    // The report names an input's output, or the input itself where it gives none.
    const OutputNames outputs(directory);
    // The tab and newline prefixes keep an input's path, or an output outside the folder, from
    // being taken for a name below the folder. Rows and inputs must both go through this function,
    // or they would not meet in thisRun.
    const auto name = [&](const std::string& input, const std::string& output) {
        if (output.empty())
            return "\t" + input;
        const std::string below = outputs.Below(output);
        return below.empty() ? "\n" + output : below;
    };
    // Refused inputs are entered too, so that their earlier rows are dropped and the failed row
    // RunBatch adds stands alone. Where two inputs share a name, emplace keeps the first.
    std::map<std::string, size_t> thisRun;
    for (size_t i = 0; i < inputs.size(); ++i)
        thisRun.emplace(name(PathToUtf8(inputs[i].source), PathToUtf8(inputs[i].output)), i);
    // The insert comes last in the condition below, so an input is marked only once its row has
    // passed every other test, and a second done row for it is dropped. Rows with status Skipped
    // are dropped as well and made anew in the next loop.
    std::set<size_t> carried; // inputs whose done row stays
    for (const ReportRow& row : rows) {
        const auto input = thisRun.find(name(row.input, row.output));
        if (input == thisRun.end())
            plan.kept.push_back(row);
        else if (row.status == RowStatus::Done && !overwrite &&
                 inputs[input->second].refusal.empty() &&
                 OutputExists(inputs[input->second].output) && carried.insert(input->second).second)
            plan.kept.push_back(row);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        const BatchInput& input = inputs[i];
        // A refusal is tested before the output, so a refused input is reported as failed even
        // when its output exists.
        if (!input.refusal.empty()) {
            plan.refused.push_back(i);
        } else if (!overwrite && OutputExists(input.output)) {
            ++plan.skipped;
            // For an existing output whose done row was carried, skipped goes up but no row is
            // added; without such a row, for instance after the report was deleted, the input gets
            // a skipped one.
            if (carried.count(i) == 0) {
                ReportRow row;
                row.input = PathToUtf8(input.source);
                row.output = PathToUtf8(input.output);
                row.status = RowStatus::Skipped;
                plan.newRows.push_back(row);
            }
        } else {
            plan.process.push_back(i);
        }
    }
    // The longest first, so that no long recording is left to run alone at the end.
    std::stable_sort(plan.process.begin(), plan.process.end(),
                     [&](size_t a, size_t b) { return inputs[a].bytes > inputs[b].bytes; });
    return plan;
}

// Prepares the folder, gathers the inputs, plans against the earlier report and rewrites it before
// any recording starts, so a report that cannot be written ends the batch early. The result is the
// command's exit code.
int RunBatch(const LibraryOptions& library, const BatchOptions& options)
{
    const fs::path& directory = options.outputDirectory;
    std::error_code fsError;
    if (fs::exists(directory, fsError) && !fs::is_directory(directory, fsError))
        return Failure("cannot write to " + Quoted(directory) + ": it is a file, not a folder");
    // A folder that is already there is no error here, and missing parents are made. A failed
    // query in the test above also ends up here, where the error is reported.
    fs::create_directories(directory, fsError);
    if (fsError)
        return Failure("cannot make the output folder " + Quoted(directory) + ": " +
                       fsError.message());

    GatherOptions gather;
    gather.outputDirectory = directory;
    gather.outputExtension = options.container == Container::Flac ? ".flac" : ".wav";
    gather.audioExtensions = AudioFileExtensions();
    gather.namesIgnoreCase = kFileNamesIgnoreCase;
    gather.standardInput = &std::cin;
    // The plan holds indices into this vector and the workers get a pointer to it, so it must not
    // be reordered or resized once MakePlan has run.
    std::vector<BatchInput> inputs;
    for (BatchInput& input : GatherInputs(options.inputs, gather))
        if (InShard(input.key, options.shard))
            inputs.push_back(std::move(input));

    const fs::path reportPath = directory / ReportFileName(options.shard);
    std::string error;
    std::unique_ptr<ReportFile> report = ReportFile::Open(reportPath, error);
    if (report == nullptr)
        return Failure("cannot write the report " + Quoted(reportPath) + ": " + error);
    Plan plan = MakePlan(inputs, report->Rows(), directory, options.overwrite);
    // The inputs still to be processed have no row yet at this point; those refused or skipped
    // already have theirs.
    std::vector<ReportRow> rows = plan.kept;
    for (const size_t i : plan.refused) {
        ReportRow row;
        row.input = PathToUtf8(inputs[i].source);
        row.output = PathToUtf8(inputs[i].output);
        row.status = RowStatus::Failed;
        row.reason = inputs[i].refusal;
        rows.push_back(row);
    }
    rows.insert(rows.end(), plan.newRows.begin(), plan.newRows.end());
    if (!report->Rewrite(rows, error))
        return Failure("cannot write the report " + Quoted(reportPath) + ": " + error);

    BatchCounts counts;
    // The total covers refused and skipped inputs too, not just those to process.
    counts.total = static_cast<int64_t>(inputs.size());
    counts.skipped = plan.skipped;
    BatchProgress progress(counts, options.verbose);
    for (const size_t i : plan.refused)
        progress.Refused(inputs[i].refusal);
    if (plan.skipped > 0)
        Report(Plural(plan.skipped, "output exists", "outputs exist") + " already; skipping " +
               (plan.skipped == 1 ? "it" : "them") + " (--overwrite processes them again)");

    std::string why;
    const int asked = options.jobs > 0 ? options.jobs : DefaultJobs(plan.process.size());
    // No more jobs than recordings, and at least one: 8 allowed with 3 to process gives 3, and
    // with none to process gives 1, which the summary then shows.
    int jobs = std::max<int>(
        1, std::min<int>(MostJobs(asked, why), static_cast<int>(plan.process.size())));
    // With nothing to process, the signal handling stays as it was and no workers are started; the
    // summary below still gives the exit code.
    if (!plan.process.empty()) {
        if (!why.empty())
            Notice(why);
        // From here on Ctrl-C and SIGTERM end the batch: the workers stop between blocks.
        CatchInterruptWithoutBound();
        BatchSettings settings;
        settings.library = library;
        settings.allowShortInput = options.allowShortInput;
        settings.keepDumps = options.keepDumps;
        settings.outputDirectory = directory;
        WorkPlan work;
        // Points to the local vector, which outlives the call to RunRecordings.
        work.inputs = &inputs;
        work.order = plan.process;
        work.jobs = jobs;
        // The summary names the number RunRecordings returns, raised to one if it is lower, in
        // place of the number asked for.
        jobs = std::max(1, RunRecordings(settings, *report, work, progress));
    }
    return progress.Summarise(Quoted(reportPath), jobs);
}

// This text promises what MakePlan and the option defaults do, so a change there needs one here.
const char* const kFooter =
    "Each INPUT is a recording, a folder (searched recursively for the files this build reads,\n"
    "hidden ones aside), @LIST (a file of one path per line; relative paths are taken from its\n"
    "folder) or @- (the list on standard input). Outputs mirror the inputs' paths relative to the\n"
    "folder or list they came from (a list's entries outside its folder keep their whole path) in\n"
    "--output-dir, with the extension of --format. Two inputs that would give one output are both\n"
    "refused. An output that exists is skipped, so a batch started again finishes the rest.\n"
    "Every output equals what the file mode gives for its input. The report, DIR/batch-report.tsv\n"
    "(batch-report.shard-I-of-N.tsv for a shard), gets one row per input as it ends: input,\n"
    "output, status (done, skipped, failed), audio seconds, blocks, output peak (dBFS), wall\n"
    "seconds and the reason of a failure.";

const char* const kExitCodes =
    "Exit codes: 0 every input done or skipped, 1 any failed, the batch stopped (a full disk) or\n"
    "an input was left unprocessed, 2 bad usage, 130 after Ctrl-C and 143 after SIGTERM (what was\n"
    "in flight is not written).";

// The parser writes into the members of this object through references, so it must stay in place
// until parsing is over. Check then tests what the parser's own validators cannot, and Run turns
// the members into BatchOptions.
class BatchRun : public CommandRun {
public:
    explicit BatchRun(CLI::App& parser)
    {
        parser.footer(std::string(kFooter) + "\n" + kHowABatchRuns + "\nThis build reads " +
                      ExtensionsText() + ".\n" + kExitCodes);
        // --library, --effect, --registered-effect and --debug-output are the program's own.
        parser.fallthrough();
        parser.add_option("INPUT", m_inputs, "Recordings, folders, @LIST or @-")->required();
        parser.add_option("--output-dir", m_output, "Where the outputs and the report go")
            ->required();
        parser.add_option("--format", m_format, "The outputs' format: wav or flac (default wav)")
            ->check(CLI::IsMember({"wav", "flac"}));
        // The range starts at 1, which leaves 0 in m_jobs to mean that the option was not given.
        parser
            .add_option("--jobs", m_jobs,
                        "How many recordings run at once, each in a worker process of its own "
                        "(default: " +
                            DefaultJobsText() + ")")
            ->check(CLI::Range(1, 100000));
        parser
            .add_option("--dumps", m_dumps,
                        "discard: the library's dumps of each recording are deleted once it is "
                        "done (written on a memory-backed file system where there is room); "
                        "keep: moved beside the outputs, into a folder of DIR/dumps named after "
                        "each output "
                        "(default discard)")
            ->check(CLI::IsMember({"discard", "keep"}));
        parser.add_option("--shard", m_shard,
                          "Process only part I of N (0 to N-1) of the inputs, by a rule on their "
                          "paths, so that N machines given the same inputs share them out");
        parser.add_flag("--overwrite", m_overwrite, "Process inputs whose outputs exist too");
        parser.add_flag("--allow-short-input", m_allowShortInput,
                        "Process files that hold fewer frames than their headers announce, "
                        "saying how many are missing");
        parser.add_flag("--verbose", m_verbose, "Show what the file mode notes of each recording");
    }

    void Check(const CLI::App&) const override
    {
        // A second reading would find standard input already used up.
        if (std::count(m_inputs.begin(), m_inputs.end(), "@-") > 1)
            throw CLI::ValidationError("INPUT", "@- reads standard input once; give it once");
        std::string error;
        Shard shard;
        // The parsed shard is thrown away, as Check only validates; Run parses the same text
        // again.
        if (!m_shard.empty() && !ParseShard(m_shard, shard, error))
            throw CLI::ValidationError("--shard", error);
        Container container;
        // The format is turned into a file name, "out.flac" for flac, so that the container is
        // chosen by the same rule as for any named output.
        if (!ContainerForName(PathFromUtf8("out." + m_format), container, error))
            throw CLI::ValidationError("--format", error);
    }

    int Run(const LibraryOptions& library) const override
    {
        BatchOptions options;
        options.inputs = m_inputs;
        options.outputDirectory = PathFromUtf8(m_output);
        std::string error;
        // The results of this call and of ParseShard are not looked at, because Check has accepted
        // the same strings; Run relies on Check having gone first.
        ContainerForName(PathFromUtf8("out." + m_format), options.container, error);
        options.jobs = m_jobs;
        options.keepDumps = m_dumps == "keep";
        // Without --shard the options keep a default Shard, which InShard and ReportFileName are
        // given all the same.
        if (!m_shard.empty())
            ParseShard(m_shard, options.shard, error);
        options.overwrite = m_overwrite;
        options.allowShortInput = m_allowShortInput;
        options.verbose = m_verbose;
        return RunBatch(library, options);
    }

private:
    static std::string ExtensionsText()
    {
        std::string text;
        for (const std::string& extension : AudioFileExtensions())
            text += (text.empty() ? "" : " ") + extension;
        return text;
    }

    std::vector<std::string> m_inputs;
    std::string m_output;
    std::string m_format = "wav";
    int m_jobs = 0; // the default
    std::string m_dumps = "discard";
    std::string m_shard;
    bool m_overwrite = false;
    bool m_allowShortInput = false;
    bool m_verbose = false;
};

} // namespace

// The caller must keep the returned object for as long as the parser may still write to its
// options.
std::unique_ptr<CommandRun> DeclareBatch(CLI::App& parser)
{
    return std::make_unique<BatchRun>(parser);
}

} // namespace zirir::host
