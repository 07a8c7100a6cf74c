// zirir-host batch as a user runs it, on both builds: outputs and kept dumps equal to the file
// mode's, discarded dumps gone, a second run that processes only what is missing, bad inputs each
// with their reason while the rest is done, shards that make up the whole, and bad usage.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "BatchSupport.h"
#include "ChildProcess.h"
#include "Files.h"
#include "NamedCases.h"
#include "ToolsSupport.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

struct Recording {
    const char* path; // below in/
    Kind kind;
    int channels;
    int rate;
    size_t frames;
};

// Whole blocks, a last block of one frame, every sample format, other rates and containers.
const std::vector<Recording> kWavRecordings = {
    {"four-whole-blocks.wav", Kind::Wav16, 4, 16000, 16000},
    {"two-one-frame-over.wav", Kind::Wav16, 2, 16000, 8801},
    {"spk1/one-24bit.wav", Kind::Wav24, 1, 16000, 4000},
    {"spk1/four-float.wav", Kind::WavFloat, 4, 16000, 3000},
};
const std::vector<Recording> kSndfileRecordings = {
    {"spk2/two-48k.flac", Kind::Flac24, 2, 48000, 24000},
    {"spk2/one-44k.aiff", Kind::Aiff16, 1, 44100, 20000},
    {"spk2/deep/four-8k.wav", Kind::Wav16, 4, 8000, 7999},
};

std::vector<Recording> EveryRecording()
{
    std::vector<Recording> recordings = kWavRecordings;
    if (!kHostIsWavOnly)
        recordings.insert(recordings.end(), kSndfileRecordings.begin(), kSndfileRecordings.end());
    return recordings;
}

fs::path WithExtension(fs::path path, const std::string& extension)
{
    return path.replace_extension(extension);
}

// A path below `folder` as the batch names it: with the system's separators.
std::string Below(const char* folder, const char* path)
{
    return (fs::path(folder) / fs::path(path).make_preferred()).string();
}

// "{sep}" in `text` as the system's separator.
std::string WithSeparators(std::string text)
{
    const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
    for (size_t at; (at = text.find("{sep}")) != std::string::npos;)
        text.replace(at, 5, separator);
    return text;
}

// A working directory with the corpus in in/; the batch writes to out/.
class Batch : public testing::Test {
protected:
    void SetUp() override
    {
        // Under Wine every process shares drive C's dump folder (the suite holds its lock).
        ClearSharedDumps();
        uint32_t seed = 1;
        for (const Recording& r : EveryRecording())
            WriteRecording(In() / r.path, r.kind, r.channels, r.rate, r.frames, seed++);
    }
    void TearDown() override { ClearSharedDumps(); }

    void ClearSharedDumps()
    {
        if (!kHostIsWavOnly)
            return;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(HostDumpFolder(m_dir.Path()), ignored))
            if (entry.path().filename().string().rfind("KORVDll_", 0) == 0)
                fs::remove(entry.path(), ignored);
    }

    fs::path In() const { return m_dir.Path() / "in"; }
    fs::path Out() const { return m_dir.Path() / "out"; }

    ProgramResult RunIt(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--effect", CopyEffectModule().string()});
        return RunBatch(args, m_dir.Path());
    }

    TempDir m_dir;
};

struct FileModeRun {
    std::string output;
    std::map<std::string, std::string> dumps; // the stream part of the name -> bytes
};

// The file mode on one input, in a working directory of its own, as a user runs it one by one.
FileModeRun FileMode(const fs::path& input, const std::string& extension,
                     const std::vector<std::string>& options)
{
    TempDir dir;
    std::vector<std::string> args = {input.string(), (dir.Path() / ("out" + extension)).string()};
    args.insert(args.end(), options.begin(), options.end());
    const ProgramResult result = RunHost(args, dir.Path());
    FileModeRun run;
    if (result.exitCode != 0) {
        ADD_FAILURE() << "the file mode failed on " << input << ":\n" << result.errors;
        return run;
    }
    run.output = ReadFileBytes(dir.Path() / ("out" + extension));
    for (const fs::path& dump : ReportedDumps(result.errors)) {
        const std::string name = dump.filename().string();
        // KORVDll_<date>_<time>_<stream part>
        run.dumps[name.substr(name.find('_', name.find('_', 8) + 1) + 1)] = ReadFileBytes(dump);
        std::error_code ignored;
        fs::remove(dump, ignored);
    }
    return run;
}

class BatchFormats : public Batch, public testing::WithParamInterface<const char*> {};

TEST_P(BatchFormats, OutputsAndKeptDumpsEqualTheFileModes)
{
    const std::string extension = std::string(".") + GetParam();
    const ProgramResult result =
        RunIt({"in", "--output-dir", "out", "--dumps", "keep", "--format", GetParam()});
    ASSERT_EQ(result.exitCode, 0) << result.errors;

    for (const Recording& r : EveryRecording()) {
        SCOPED_TRACE(r.path);
        const FileModeRun expected =
            FileMode(In() / r.path, extension, {"--effect", CopyEffectModule().string()});
        ASSERT_FALSE(expected.output.empty());
        EXPECT_TRUE(ReadFileBytes(WithExtension(Out() / r.path, extension)) == expected.output);
        // Beside the output, in a folder of its name, under the library's own names.
        std::map<std::string, std::string> kept;
        for (const auto& [name, bytes] : FilesBelow(WithExtension(Out() / "dumps" / r.path, "")))
            kept[name.substr(name.find('_', name.find('_', 8) + 1) + 1)] = bytes;
        ASSERT_EQ(expected.dumps.size(), 2u);
        EXPECT_TRUE(SameFiles(kept, expected.dumps));
    }
    // The outputs and their dumps; nothing of the workers is left.
    EXPECT_EQ(FilesBelow(Out()).size(), 3 * EveryRecording().size());
}

// A recording that fails before the library runs makes no dumps: those kept by an earlier run stay
// with the output they belong to, which stays too.
TEST_F(Batch, AFailedRecordingLeavesTheKeptDumpsOfAnEarlierRun)
{
    ASSERT_EQ(RunIt({"in", "--output-dir", "out", "--dumps", "keep"}).exitCode, 0);
    const auto before = FilesBelow(Out());
    const Recording r = EveryRecording()[0];
    ASSERT_EQ(FilesBelow(WithExtension(Out() / "dumps" / r.path, "")).size(), 2u);
    WriteBytes(In() / r.path, "no longer a recording");

    const ProgramResult again =
        RunIt({"in", "--output-dir", "out", "--dumps", "keep", "--overwrite"});

    EXPECT_EQ(again.exitCode, 1) << again.errors;
    EXPECT_EQ(ReadReport(Out() / "batch-report.tsv").at(Below("in", r.path))[2], "failed");
    // The other recordings' dumps are new ones, under new names; this one's are as they were.
    std::map<std::string, std::string> kept;
    std::map<std::string, std::string> keptBefore;
    const std::string folder = WithExtension(fs::path("dumps") / r.path, "").generic_string();
    for (const auto& [name, bytes] : FilesBelow(Out()))
        if (name.rfind(folder + "/", 0) == 0 || name.rfind("dumps/", 0) != 0)
            kept[name] = bytes;
    for (const auto& [name, bytes] : before)
        if (name.rfind(folder + "/", 0) == 0 || name.rfind("dumps/", 0) != 0)
            keptBefore[name] = bytes;
    EXPECT_TRUE(SameFiles(kept, keptBefore));
}

std::vector<const char*> OutputFormats()
{
    return kHostIsWavOnly ? std::vector<const char*>{"wav"}
                          : std::vector<const char*>{"wav", "flac"};
}

INSTANTIATE_TEST_SUITE_P(Formats, BatchFormats, testing::ValuesIn(OutputFormats()), CaseName());

TEST_F(Batch, DiscardedDumpsAreGoneAndTheReportHasARowPerInput)
{
    const ProgramResult result = RunIt({"in", "--output-dir", "out"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const std::string alone = "zirir-host: note: this build runs the recordings one after another "
                              "in this process";
    EXPECT_EQ(result.errors.find(alone) != std::string::npos, kBatchRunsInItsOwnProcess)
        << result.errors;

    std::set<std::string> expected;
    for (const Recording& r : EveryRecording())
        expected.insert(WithExtension(r.path, ".wav").generic_string());
    std::set<std::string> files;
    for (const auto& [path, bytes] : FilesBelow(Out()))
        files.insert(path);
    EXPECT_EQ(files, expected);
    // Where the batch said the dumps went holds none: the workers' folders are gone (Linux), the
    // library's own folder is empty (Windows); and no dump is anywhere else.
    const std::string folder = QuotedAfter(result.errors, "the library's dumps go to ");
    ASSERT_FALSE(folder.empty()) << result.errors;
    if (fs::path(folder) != HostDumpFolder(m_dir.Path())) {
        EXPECT_FALSE(fs::exists(folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(m_dir.Path() / "KORVDll_dump"));
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(HostDumpFolder(m_dir.Path()), ignored))
        EXPECT_NE(entry.path().filename().string().rfind("KORVDll_", 0), 0u) << entry.path();

    const ReportRows rows = ReadReport(Out() / "batch-report.tsv");
    ASSERT_EQ(rows.size(), EveryRecording().size());
    for (const Recording& r : EveryRecording()) {
        SCOPED_TRACE(r.path);
        const std::vector<std::string>& row = rows.at(Below("in", r.path));
        EXPECT_EQ(row[1], WithExtension(Below("out", r.path), ".wav").string());
        EXPECT_EQ(row[2], "done");
        const size_t frames = r.frames * 16000 / static_cast<size_t>(r.rate);
        EXPECT_NEAR(std::stod(row[3]), frames / 16000.0, 0.002);
        EXPECT_EQ(std::stoul(row[4]), (frames + 799) / 800);
        EXPECT_LT(std::stod(row[5]), 0.0); // noise at a quarter of full scale, as dBFS
        EXPECT_GT(std::stod(row[6]), 0.1); // the library waits 100 ms before the first block
        EXPECT_EQ(row[7], "");
    }
}

// A batch started again skips every output there, keeps their rows and processes the rest:
// the same outputs and rows as one that was never interrupted.
TEST_F(Batch, StartedAgainItProcessesOnlyWhatIsMissing)
{
    ASSERT_EQ(RunIt({"in", "--output-dir", "out"}).exitCode, 0);
    const auto complete = FilesBelow(Out());
    const ReportRows completeRows = ReadReport(Out() / "batch-report.tsv");
    const std::vector<Recording> recordings = EveryRecording();
    const fs::path first = WithExtension(Out() / recordings[0].path, ".wav");
    const fs::path last = WithExtension(Out() / recordings.back().path, ".wav");
    fs::remove(first);
    fs::remove(last);
    const auto untouched = fs::last_write_time(WithExtension(Out() / recordings[1].path, ".wav"));

    const ProgramResult again = RunIt({"in", "--output-dir", "out"});

    ASSERT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_NE(again.errors.find("zirir-host: " + std::to_string(recordings.size() - 2) +
                                " outputs exist already; skipping them (--overwrite processes "
                                "them again)"),
              std::string::npos)
        << again.errors;
    EXPECT_NE(again.errors.find("zirir-host: processed 2 recordings"), std::string::npos)
        << again.errors;
    EXPECT_TRUE(SameFiles(FilesBelow(Out()), complete));
    EXPECT_EQ(WithoutWallTime(ReadReport(Out() / "batch-report.tsv")),
              WithoutWallTime(completeRows));
    EXPECT_EQ(CountRows(Out() / "batch-report.tsv"), recordings.size());
    EXPECT_EQ(fs::last_write_time(WithExtension(Out() / recordings[1].path, ".wav")), untouched);

    // --overwrite processes them all again, each with one row.
    const ProgramResult overwritten = RunIt({"in", "--output-dir", "out", "--overwrite"});
    ASSERT_EQ(overwritten.exitCode, 0) << overwritten.errors;
    EXPECT_NE(overwritten.errors.find("zirir-host: processed " + std::to_string(recordings.size()) +
                                      " recordings"),
              std::string::npos)
        << overwritten.errors;
    EXPECT_EQ(CountRows(Out() / "batch-report.tsv"), recordings.size());
    EXPECT_TRUE(SameFiles(FilesBelow(Out()), complete));
}

// Started again with the output folder spelled otherwise, or from another working directory, the
// batch knows each row by its output below the folder: one row per input, as they were.
TEST_F(Batch, StartedAgainWithTheFolderSpelledOtherwiseItKeepsOneRowPerInput)
{
    ASSERT_EQ(RunIt({"in", "--output-dir", "out"}).exitCode, 0);
    const ReportRows completeRows = ReadReport(Out() / "batch-report.tsv");
    struct Spelling {
        const char* workingDirectory; // below the test's
        std::string input;
        std::string output;
    };
    const std::vector<Spelling> spellings = {
        {".", "in", WithSeparators(".{sep}out")},
        {".", "in", Out().string()},
        {".", "in", Out().string() + static_cast<char>(fs::path::preferred_separator)},
        {"in", ".", WithSeparators("..{sep}out")},
    };
    for (const Spelling& spelling : spellings) {
        SCOPED_TRACE(spelling.output);
        const ProgramResult again = RunBatch({spelling.input, "--output-dir", spelling.output,
                                              "--effect", CopyEffectModule().string()},
                                             m_dir.Path() / spelling.workingDirectory);
        ASSERT_EQ(again.exitCode, 0) << again.errors;
        EXPECT_EQ(CountRows(Out() / "batch-report.tsv"), EveryRecording().size());
        EXPECT_EQ(ReadReport(Out() / "batch-report.tsv"), completeRows);
    }
}

// An output the batch did not write (or whose row was lost) is skipped with a row that says so.
TEST_F(Batch, AnOutputWithoutARowIsSkippedWithOne)
{
    const std::vector<Recording> recordings = EveryRecording();
    const fs::path made = WithExtension(Out() / recordings[0].path, ".wav");
    fs::create_directories(made.parent_path());
    WriteBytes(made, "made by another program");

    const ProgramResult result = RunIt({"in", "--output-dir", "out"});

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(ReadFileBytes(made), "made by another program");
    const ReportRows rows = ReadReport(Out() / "batch-report.tsv");
    EXPECT_EQ(
        rows.at(Below("in", recordings[0].path)),
        (std::vector<std::string>{Below("in", recordings[0].path),
                                  WithExtension(Below("out", recordings[0].path), ".wav").string(),
                                  "skipped", "", "", "", "", ""}));
}

// One batch over every kind of bad input: each fails with its reason, in the report and on
// standard error, and every good recording is done. Where the file mode meets the same input, the
// reason is the file mode's error, word for word.
struct BadInput {
    const char* name;
    const char* argument; // what the batch is given beside the good recordings; null: on the list
    const char* input;    // the report's input; "{sep}" stands for the system's separator
    const char* reason;   // null: what the file mode says of the input
};

const std::vector<BadInput> kBadInputs = {
    {"NotAudio", "bad/text.wav", "bad/text.wav", nullptr},
    {"CutShort", "bad/short.wav", "bad/short.wav", nullptr},
    {"NoAudio", "bad/empty.wav", "bad/empty.wav", nullptr},
    {"FolderWithoutRecordings", "bad/nothing", "bad/nothing",
     "'bad/nothing' holds no recordings (files ending in "},
    {"TwoInputsOneOutput", "bad/twice/a.wav", "bad/twice/a.wav",
     "'bad/twice/a.wav' and 'bad/again/a.wav' would be written to 'out{sep}a.wav'; neither is "
     "processed"},
    {"TheOtherOfThem", "bad/again/a.wav", "bad/again/a.wav",
     "'bad/again/a.wav' and 'bad/twice/a.wav' would be written to 'out{sep}a.wav'; neither is "
     "processed"},
    {"OutputFolderIsAFile", nullptr, "bad{sep}taken{sep}b.wav",
     "cannot write 'out{sep}taken{sep}b.wav': 'out{sep}taken' is a file, not a folder"},
    {"ListedButMissing", "@bad/list.txt", "bad{sep}missing.wav", nullptr},
    {"ListedButMissingInAFolder", nullptr, "bad{sep}gone{sep}missing.wav", nullptr},
    {"ListMissing", "@bad/none.txt", "@bad/none.txt",
     "cannot read the list 'bad/none.txt': no such file"},
};

const std::vector<BadInput> kPosixBadInputs = {
    {"Fifo", "bad/fifo.wav", "bad/fifo.wav",
     "cannot read 'bad/fifo.wav': it is a FIFO, not a file"},
    {"Unreadable", "bad/locked.wav", "bad/locked.wav", nullptr},
};

// The file mode's error for `input` in `directory`, run as `user` says; empty when it has none.
std::string FileModeError(const fs::path& directory, const std::string& input,
                          const ChildOptions& user)
{
    TempDir out;
    ChildOptions options = user;
    AsAnOrdinaryUser(out.Path(), options);
    options.workingDirectory = directory.string();
    const ProgramResult result =
        RunProgram({HostProgram().string(), input, (out.Path() / "out.wav").string(), "--effect",
                    CopyEffectModule().string()},
                   options);
    const std::string prefix = "zirir-host: error: ";
    const size_t at = result.errors.find(prefix);
    if (at == std::string::npos)
        return {};
    const size_t start = at + prefix.size();
    return result.errors.substr(start, result.errors.find('\n', start) - start);
}

TEST_F(Batch, EachBadInputSaysWhyAndTheRestIsDone)
{
    const fs::path bad = m_dir.Path() / "bad";
    fs::create_directories(bad / "nothing");
    WriteBytes(bad / "nothing" / "readme.txt", "no audio here");
    WriteBytes(bad / "text.wav", "this is no audio file\n");
    WriteRecording(bad / "full.wav", Kind::Wav16, 4, 16000, 1000, 9);
    WriteBytes(bad / "short.wav", ReadFileBytes(bad / "full.wav").substr(0, 44 + 300 * 8));
    fs::remove(bad / "full.wav");
    WriteRecording(bad / "empty.wav", Kind::Wav16, 4, 16000, 0, 9);
    WriteRecording(bad / "twice" / "a.wav", Kind::Wav16, 1, 16000, 800, 10);
    WriteRecording(bad / "again" / "a.wav", Kind::Wav16, 1, 16000, 800, 11);
    WriteRecording(bad / "taken" / "b.wav", Kind::Wav16, 1, 16000, 800, 12);
    fs::create_directories(Out());
    WriteBytes(Out() / "taken", "a file where a folder of outputs would go");
    WriteBytes(bad / "list.txt", "missing.wav\ntaken/b.wav\ngone/missing.wav\n");
    std::vector<BadInput> cases = kBadInputs;
    if (!kHostIsWavOnly) {
        MakeFifo(bad / "fifo.wav");
        WriteRecording(bad / "locked.wav", Kind::Wav16, 1, 16000, 800, 13);
        fs::permissions(bad / "locked.wav", fs::perms::none);
        cases.insert(cases.end(), kPosixBadInputs.begin(), kPosixBadInputs.end());
    }
    std::vector<std::string> args = {"in"};
    for (const BadInput& c : cases)
        if (c.argument != nullptr)
            args.push_back(c.argument);
    args.insert(args.end(), {"--output-dir", "out"});

    args.insert(args.end(), {"--effect", CopyEffectModule().string()});
    // Root reads every file: the batch runs as a user that may not read the locked one.
    std::vector<std::string> argv = {HostProgram().string(), "batch"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    options.workingDirectory = m_dir.Path().string();
    AsAnOrdinaryUser(m_dir.Path(), options);
    const ProgramResult result = RunProgram(argv, options);

    EXPECT_EQ(result.exitCode, 1) << result.errors;
    const ReportRows rows = ReadReport(Out() / "batch-report.tsv");
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(rows.count(WithSeparators(c.input)), 1u) << result.errors;
        const std::vector<std::string>& row = rows.at(WithSeparators(c.input));
        EXPECT_EQ(row[2], "failed");
        const std::string reason =
            c.reason != nullptr ? WithSeparators(c.reason)
                                : FileModeError(m_dir.Path(), WithSeparators(c.input), options);
        ASSERT_FALSE(reason.empty());
        EXPECT_EQ(row[7].rfind(reason, 0), 0u) << row[7] << "\nexpected: " << reason;
        EXPECT_NE(result.errors.find("zirir-host: error: " + row[7] + "\n"), std::string::npos)
            << result.errors;
    }
    for (const Recording& r : EveryRecording()) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(rows.at(Below("in", r.path))[2], "done");
        EXPECT_TRUE(fs::exists(WithExtension(Out() / r.path, ".wav")));
    }
    // A failed input leaves no folder of its own among the outputs.
    std::set<fs::path> folders;
    for (const auto& [name, bytes] : FilesBelow(Out()))
        for (fs::path folder = fs::path(name).parent_path(); !folder.empty();
             folder = folder.parent_path())
            folders.insert(folder);
    for (const auto& entry : fs::recursive_directory_iterator(Out())) {
        if (entry.is_directory()) {
            EXPECT_EQ(folders.count(fs::relative(entry.path(), Out())), 1u) << entry.path();
        }
    }
    EXPECT_EQ(rows.size(), cases.size() + EveryRecording().size());
    EXPECT_NE(result.errors.find("zirir-host: " + std::to_string(rows.size()) +
                                 " in all: " + std::to_string(EveryRecording().size()) +
                                 " done, 0 skipped " + "(their outputs exist), " +
                                 std::to_string(cases.size()) + " failed"),
              std::string::npos)
        << result.errors;
}

struct Usage {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* message;
};

ZIRIR_NAMED_CASE(Usage, name)

class BatchUsage : public testing::TestWithParam<Usage> {};

// Refused before anything is read or written, the output folder included.
TEST_P(BatchUsage, SaysWhatIsWrongAndWritesNothing)
{
    TempDir dir;
    WriteBytes(dir.Path() / "file", "not a folder");
    const std::set<std::string> before = ListTree(dir.Path());

    const ProgramResult result = RunBatch(GetParam().args, dir.Path());

    EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.errors;
    EXPECT_NE(result.errors.find(std::string("zirir-host: error: ") + GetParam().message),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(ListTree(dir.Path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchUsage,
    testing::Values(
        Usage{"NoOutputFolder", {"in"}, 2, "--output-dir is required"},
        Usage{"NoInput", {"--output-dir", "out"}, 2, "INPUT is required"},
        Usage{"Realtime",
              {"--realtime", "in", "--output-dir", "out"},
              2,
              "--realtime: batch does not take it; it is for zirir-host INPUT OUTPUT"},
        Usage{"ShardBeyondItsCount",
              {"in", "--output-dir", "out", "--shard", "4/4"},
              2,
              "--shard: '4/4' is no shard: I must be 0 to N-1 (0/4 to 3/4)"},
        Usage{"ShardWithoutACount",
              {"in", "--output-dir", "out", "--shard", "2"},
              2,
              "--shard: '2' is no shard: give I/N, part I of N counted from 0 (0/4 to 3/4)"},
        Usage{"NoJobs",
              {"in", "--output-dir", "out", "--jobs", "0"},
              2,
              "--jobs: Value 0 not in range"},
        Usage{"OtherFormat", {"in", "--output-dir", "out", "--format", "mp3"}, 2, "--format: "},
        Usage{"StandardInputTwice",
              {"@-", "@-", "--output-dir", "out"},
              2,
              "INPUT: @- reads standard input once; give it once"},
        Usage{"OutputFolderIsAFile",
              {"in", "--output-dir", "file"},
              1,
              "cannot write to 'file': it is a file, not a folder"}),
    CaseName());

} // namespace
} // namespace zirir::test
