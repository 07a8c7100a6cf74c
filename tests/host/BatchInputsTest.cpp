// The batch's inputs in-process: what files, folders and lists give, the outputs they map to, the
// refusals, the shards, and the report's rows as text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "Files.h"
#include "Messages.h"
#include "batch/BatchInputs.h"
#include "batch/BatchReport.h"
#include "system/HostSystem.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;
using host::BatchInput;
using host::GatherInputs;
using host::GatherOptions;
using host::InShard;
using host::ParseShard;
using host::Shard;

void Touch(const fs::path& path, const std::string& bytes = "RIFF")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A tree of recordings and other files, the working directory while a case runs.
class BatchInputs : public testing::Test {
protected:
    void SetUp() override
    {
        m_previous = fs::current_path();
        fs::current_path(m_dir.Path());
        for (const char* name : {"corpus/a.wav", "corpus/spk1/b.FLAC", "corpus/spk1/deep/c.wav",
                                 "corpus/.hidden.wav", "corpus/.cache/d.wav", "corpus/notes.txt",
                                 "single/e.wav", "lists/near/f.wav", "other/a.flac"})
            Touch(name);
        m_options.outputDirectory = "out";
        m_options.outputExtension = ".wav";
        m_options.audioExtensions = {".wav", ".flac"};
    }
    void TearDown() override { fs::current_path(m_previous); }

    // key -> output, refusal, for every input.
    std::map<std::string, std::pair<std::string, std::string>>
    Gather(const std::vector<std::string>& arguments, const std::string& standardInput = "")
    {
        std::istringstream in(standardInput);
        m_options.standardInput = &in;
        std::map<std::string, std::pair<std::string, std::string>> found;
        for (const BatchInput& input : GatherInputs(arguments, m_options))
            found[input.key] = {input.output.generic_string(), input.refusal};
        return found;
    }

    TempDir m_dir;
    fs::path m_previous;
    GatherOptions m_options;
};

using Found = std::map<std::string, std::pair<std::string, std::string>>;

TEST_F(BatchInputs, AFolderGivesItsRecordingsBelowItHiddenOnesAside)
{
    EXPECT_EQ(Gather({"corpus"}), (Found{{"a.wav", {"out/a.wav", ""}},
                                         {"spk1/b.FLAC", {"out/spk1/b.wav", ""}},
                                         {"spk1/deep/c.wav", {"out/spk1/deep/c.wav", ""}}}));
}

TEST_F(BatchInputs, AFileGivesItsNameAndFlacOutputsTakeTheirExtension)
{
    m_options.outputExtension = ".flac";
    EXPECT_EQ(Gather({"single/e.wav", "corpus/spk1/deep/c.wav"}),
              (Found{{"e.wav", {"out/e.flac", ""}}, {"c.wav", {"out/c.flac", ""}}}));
}

// Relative entries are the list's folder's; one outside it keeps its whole path below the output
// folder, so that no output lands outside it.
TEST_F(BatchInputs, AListsEntriesMirrorTheirPathFromTheListsFolder)
{
    // Below the root: /tmp/x -> tmp/x, C:\\users\\x -> C/users/x.
    std::string below = m_dir.Path().root_name().string();
    below.erase(std::remove(below.begin(), below.end(), ':'), below.end());
    below += (below.empty() ? "" : "/") +
             m_dir.Path().lexically_normal().relative_path().generic_string();
    Touch("lists/train.txt", "near/f.wav\r\n\n../corpus/a.wav\n" + m_dir.Path().string() +
                                 "/other/a.flac\nmissing.wav\n");
    EXPECT_EQ(Gather({"@lists/train.txt"}),
              (Found{{"near/f.wav", {"out/near/f.wav", ""}},
                     {"missing.wav", {"out/missing.wav", ""}},
                     {below + "/corpus/a.wav", {"out/" + below + "/corpus/a.wav", ""}},
                     {below + "/other/a.flac", {"out/" + below + "/other/a.wav", ""}}}));
}

TEST_F(BatchInputs, StandardInputIsAListInTheWorkingDirectory)
{
    EXPECT_EQ(Gather({"@-"}, "corpus/a.wav\nsingle/e.wav\n"),
              (Found{{"corpus/a.wav", {"out/corpus/a.wav", ""}},
                     {"single/e.wav", {"out/single/e.wav", ""}}}));
}

TEST_F(BatchInputs, TwoInputsOfOneOutputAreBothRefusedNamingEachOther)
{
    const std::string both =
        " would be written to '" + (fs::path("out") / "a.wav").string() + "'; neither is processed";
    EXPECT_EQ(Gather({"corpus/a.wav", "other/a.flac", "single/e.wav"}),
              (Found{{"a.wav", {"out/a.wav", "'corpus/a.wav' and 'other/a.flac'" + both}},
                     {"a.flac", {"out/a.wav", "'other/a.flac' and 'corpus/a.wav'" + both}},
                     {"e.wav", {"out/e.wav", ""}}}));
}

TEST_F(BatchInputs, TheSameFileReachedTwiceIsOneInput)
{
    EXPECT_EQ(Gather({"corpus", "corpus/a.wav", "corpus/./a.wav"}).count("a.wav"), 1u);
    std::istringstream none;
    m_options.standardInput = &none;
    EXPECT_EQ(GatherInputs({"corpus", "corpus/a.wav"}, m_options).size(), 3u);
}

TEST_F(BatchInputs, RefusedBeforeAnythingRuns)
{
    fs::create_directories("empty/sub");
    Touch("empty/sub/readme.txt");
    const Found found = Gather({"empty", "@lists/none.txt", "@lists"});
    EXPECT_EQ(found.at("empty").second, "'empty' holds no recordings (files ending in .flac .wav)");
    EXPECT_EQ(found.at("@lists/none.txt").second,
              "cannot read the list 'lists/none.txt': no such file");
    EXPECT_EQ(found.at("@lists").second, "cannot read the list 'lists': it is a directory");
}

// An entry or argument that names no file (the root, a folder's own name, a name ending in a
// separator) has no name to mirror below the output folder: refused, with no output.
TEST_F(BatchInputs, EveryOutputLiesBelowTheOutputFolder)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string list; // on standard input
        std::string source;
    };
    const Case cases[] = {
        {{"@-"}, "/\n", "/"},
        {{"@-"}, "corpus/..\n", "corpus/.."},
        {{"missing/"}, "", "missing/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        std::istringstream in(c.list);
        m_options.standardInput = &in;
        const std::vector<BatchInput> inputs = GatherInputs(c.arguments, m_options);
        ASSERT_EQ(inputs.size(), 1u);
        EXPECT_EQ(inputs[0].output, fs::path());
        EXPECT_EQ(inputs[0].refusal, "'" + c.source + "' names no file to mirror below 'out'");
    }
    // However the folder is spelled, a recording's output lies below it.
    m_options.outputDirectory = "./out/";
    EXPECT_EQ(Gather({"@-"}, "corpus/a.wav\n"),
              (Found{{"corpus/a.wav", {"./out/corpus/a.wav", ""}}}));
}

// The outputs' folder inside the inputs' is not searched, so a batch started again does not take
// its own outputs for recordings.
TEST_F(BatchInputs, TheOutputFolderIsNotSearched)
{
    m_options.outputDirectory = "corpus/spk1";
    EXPECT_EQ(Gather({"corpus"}), (Found{{"a.wav", {"corpus/spk1/a.wav", ""}}}));
}

TEST(BatchShards, EveryInputBelongsToExactlyOneShard)
{
    std::vector<std::string> keys;
    for (int speaker = 0; speaker < 20; ++speaker)
        for (int take = 0; take < 15; ++take)
            keys.push_back("spk" + std::to_string(speaker) + "/take" + std::to_string(take) +
                           ".flac");
    for (const uint32_t count : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(std::to_string(count) + " shards");
        std::map<std::string, int> owners;
        std::vector<size_t> sizes(count);
        for (uint32_t index = 0; index < count; ++index)
            for (const std::string& key : keys)
                if (InShard(key, Shard{index, count})) {
                    ++owners[key];
                    ++sizes[index];
                }
        EXPECT_EQ(owners.size(), keys.size());
        EXPECT_TRUE(std::all_of(owners.begin(), owners.end(),
                                [](const auto& owner) { return owner.second == 1; }));
        // No shard is left without work, nor given twice its share.
        for (const size_t size : sizes) {
            EXPECT_GT(size, 0u);
            EXPECT_LT(size, 2 * keys.size() / count);
        }
    }
}

// The rule is on the path below the folder or list: the same recordings found in a folder or
// listed in another order fall into the same shards.
TEST_F(BatchInputs, AShardIsTheSameWhateverOrderTheInputsWereFoundIn)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "take" + std::to_string(i) + ".wav";
        Touch("many/" + name);
        lines.push_back(name);
    }
    std::shuffle(lines.begin(), lines.end(), std::mt19937(7));
    std::string list;
    for (const std::string& line : lines)
        list += line + "\n";
    Touch("many/list.txt", list);
    std::istringstream none;
    m_options.standardInput = &none;
    for (uint32_t index = 0; index < 3; ++index) {
        const auto shard = [&](const std::string& argument) {
            std::vector<std::string> keys;
            for (const BatchInput& input : GatherInputs({argument}, m_options))
                if (InShard(input.key, Shard{index, 3}))
                    keys.push_back(input.key);
            return keys;
        };
        EXPECT_EQ(shard("many"), shard("@many/list.txt")) << "shard " << index;
    }
}

TEST(BatchShards, ParsedAsIOfN)
{
    struct Case {
        const char* text;
        bool valid;
        Shard shard;
    };
    const Case cases[] = {
        {"0/1", true, {0, 1}}, {"3/4", true, {3, 4}}, {"0/4", true, {0, 4}},
        {"4/4", false, {}},    {"1/0", false, {}},    {"-1/4", false, {}},
        {"1", false, {}},      {"1/2/3", false, {}},  {"a/b", false, {}},
        {"", false, {}},       {"1/", false, {}},     {"9999999999/1", false, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Shard shard;
        std::string error;
        EXPECT_EQ(ParseShard(c.text, shard, error), c.valid) << error;
        if (c.valid) {
            EXPECT_EQ(shard.index, c.shard.index);
            EXPECT_EQ(shard.count, c.shard.count);
        } else {
            EXPECT_EQ(error.rfind("'" + std::string(c.text) + "' is no shard: ", 0), 0u) << error;
        }
    }
}

TEST(BatchReportRows, KeepEveryByteOfTheirFields)
{
    host::ReportRow row;
    row.input = "spk 1/a\tb\\c\nd.wav";
    row.output = "out/spk 1/a\tb\\c\nd.wav";
    row.status = host::RowStatus::Failed;
    row.wallSeconds = 0.125;
    row.reason = "cannot read 'x': it is a FIFO, not a file";
    const std::string line = host::FormatRow(row);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 7);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    host::ReportRow back;
    ASSERT_TRUE(host::ParseRow(line, back));
    EXPECT_EQ(back.input, row.input);
    EXPECT_EQ(back.output, row.output);
    EXPECT_EQ(back.status, row.status);
    EXPECT_EQ(back.reason, row.reason);
    EXPECT_EQ(host::FormatRow(back), line);
}

TEST(BatchReportRows, ADoneRowComesBackAsItWasWritten)
{
    host::ReportRow row;
    row.input = "a.flac";
    row.output = "out/a.wav";
    row.audioSeconds = 2.05;
    row.blocks = 42;
    row.peakDbfs = -3.25;
    row.wallSeconds = 0.104;
    EXPECT_EQ(host::FormatRow(row), "a.flac\tout/a.wav\tdone\t2.050\t42\t-3.2\t0.104\t\n");
    // A peak of 32767, just under full scale, reads 0.0 as in the summary, not -0.0.
    row.peakDbfs = host::Dbfs(32767, 32768);
    EXPECT_EQ(host::FormatRow(row), "a.flac\tout/a.wav\tdone\t2.050\t42\t0.0\t0.104\t\n");
    row.peakDbfs = -INFINITY;
    const std::string silent = host::FormatRow(row);
    EXPECT_EQ(silent, "a.flac\tout/a.wav\tdone\t2.050\t42\t-inf\t0.104\t\n");
    host::ReportRow back;
    ASSERT_TRUE(host::ParseRow(silent, back));
    EXPECT_EQ(host::FormatRow(back), silent);
}

// A batch killed while it wrote a row leaves that row without its line end: it is no row.
TEST(BatchReportRows, TheHeaderAndALineCutShortAreNoRows)
{
    const std::string done = "a.wav\tout/a.wav\tdone\t1.000\t20\t-6.0\t0.101\t\n";
    const std::string text = std::string(host::kReportHeader) + done + done.substr(0, 20);
    const std::vector<host::ReportRow> rows = host::ParseRows(text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(host::FormatRow(rows[0]), done);
}

} // namespace
} // namespace zirir::test
