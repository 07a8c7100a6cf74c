// Dump files: names, the texts on standard output, replacement, sharing, failure shapes, appends.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "Deadline.h"
#include "DumpDirectory.h"
#include "Files.h"
#include "NamedCases.h"
#include "Scenario.h"
#include "diagnostics/DumpFile.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

// Names are predicted for this many seconds from the start of a test, so that the second in
// which the file is created is among them even on a slow machine.
const int kSecondsAhead = 10;

std::wstring ToWide(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

std::string Stamp(time_t when)
{
    char text[64];
    std::strftime(text, sizeof text, "KORVDll_%y%m%d_%H%M%S", std::gmtime(&when));
    return text;
}

std::string DumpPath(DumpStream kind, const std::string& stamp)
{
    return kDumpDirectory + "\\" + stamp +
           (kind == MIC_IN ? "_MIC_IN_4ch_float_16000.in" : "_DSP_OUT_1ch_short_16000.out");
}

std::vector<std::string> PredictedPaths(DumpStream kind, time_t from)
{
    std::vector<std::string> paths;
    for (int second = 0; second < kSecondsAhead; ++second)
        paths.push_back(DumpPath(kind, Stamp(from + second)));
    return paths;
}

bool Contains(const std::vector<std::string>& paths, const std::string& path)
{
    for (const std::string& candidate : paths)
        if (candidate == path)
            return true;
    return false;
}

size_t BlockBytes(DumpStream kind)
{
    return kind == MIC_IN ? 12800 : 1600;
}

// Different for every block and kind, so that a block out of place shows.
std::string BlockPattern(DumpStream kind, int block)
{
    std::string bytes(BlockBytes(kind), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(block) * 101 + kind * 13) & 0xFF);
    return bytes;
}

void WriteFileBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// 0 when another opener could open the file for reading, else the platform's error.
DWORD OpenError(const std::string& path)
{
    HANDLE file =
        CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(file);
    return 0;
}

// Creates dump files of the kinds named, in order, and destroys them in the same order.
ZIRIR_SCENARIO(CreateDumps)
{
    std::vector<std::unique_ptr<CDumpFile>> files;
    for (const std::string& kind : args)
        files.emplace_back(CreateDumpFile(kind == "MIC_IN" ? MIC_IN : DSP_OUT));
    for (auto& file : files)
        file.reset();
}

ZIRIR_SCENARIO(ProbeOpen)
{
    const DWORD error = OpenError(args.at(0));
    if (error == 0)
        std::printf("opened");
    else
        std::printf("error=%u", static_cast<unsigned>(error));
}

// Each test runs in a working directory of its own, which on Linux is its own drive C. Under
// Wine drive C is shared by the prefix, so what a test puts there is removed again.
class DumpFiles : public testing::Test {
protected:
    void SetUp() override
    {
        m_previousDirectory = fs::current_path();
        fs::current_path(m_directory.Path());
        m_from = std::time(nullptr);
    }

    void TearDown() override
    {
        std::error_code ignored;
        if (!m_planted.empty())
            RemovePlanted(m_planted);
        for (const fs::path& path : m_made)
            fs::remove_all(path, ignored);
        if (m_fileInPlaceOfTheDirectory)
            fs::remove(LocalPath(kDumpDirectory), ignored);
        if (!m_asideDirectory.empty())
            fs::rename(m_asideDirectory, LocalPath(kDumpDirectory), ignored);
        fs::current_path(m_previousDirectory);
    }

    // Records a dump path for removal at the end of the test.
    const std::string& Made(const std::string& path)
    {
        m_made.push_back(LocalPath(path));
        return path;
    }

    void MakeDumpDirectory() { fs::create_directories(LocalPath(kDumpDirectory)); }

    // A regular file stands where the dump directory belongs.
    void PutFileInPlaceOfTheDirectory()
    {
        MoveTheDirectoryAside();
        WriteFileBytes(LocalPath(kDumpDirectory), "not a directory");
        m_fileInPlaceOfTheDirectory = true;
    }

    // The dump directory is a link to `target`, as an administrator may set it up.
    void PutLinkInPlaceOfTheDirectory(const fs::path& target)
    {
        MoveTheDirectoryAside();
        m_planted.push_back(kDumpDirectory);
        PlantLinks(target, {kDumpDirectory});
    }

    void MoveTheDirectoryAside()
    {
        const fs::path directory = LocalPath(kDumpDirectory);
        if (fs::exists(directory)) {
            m_asideDirectory = directory;
            m_asideDirectory += ".aside-" + std::to_string(std::time(nullptr));
            fs::rename(directory, m_asideDirectory);
        }
    }

    // Another local user's link to `target` or FIFO at each name the kind could get in this test.
    void PlantLinksAtTheNames(DumpStream kind, const fs::path& target)
    {
        MakeDumpDirectory();
        const std::vector<std::string> paths = PredictedPaths(kind, m_from);
        m_planted.insert(m_planted.end(), paths.begin(), paths.end());
        PlantLinks(target, paths);
    }

    void PlantFifosAtTheNames(DumpStream kind)
    {
        MakeDumpDirectory();
        const std::vector<std::string> paths = PredictedPaths(kind, m_from);
        m_planted.insert(m_planted.end(), paths.begin(), paths.end());
        PlantFifos(paths);
    }

    // Both dump files created, given one block each as block processing would, and destroyed,
    // all within a deadline; returns what the creation printed.
    std::string CreateWriteAndDestroyBoth()
    {
        std::string output;
        WithinSeconds(10, "creating, writing and closing the dump files", [&] {
            std::vector<std::unique_ptr<CDumpFile>> files;
            output = CapturedStdout([&] {
                files.emplace_back(CreateDumpFile(MIC_IN));
                files.emplace_back(CreateDumpFile(DSP_OUT));
            });
            for (size_t i = 0; i < files.size(); ++i) {
                const std::string block = BlockPattern(i == 0 ? MIC_IN : DSP_OUT, 0);
                files[i]->Append(block.data(), static_cast<DWORD>(block.size()));
            }
        });
        return output;
    }

    // A directory stands where each file of the kind could be created during this test.
    void PutDirectoriesInPlaceOfTheFiles(DumpStream kind)
    {
        for (const std::string& path : PredictedPaths(kind, m_from))
            fs::create_directories(LocalPath(Made(path)));
    }

    void PutFilesInPlaceOfTheFiles(DumpStream kind, const std::string& content)
    {
        MakeDumpDirectory();
        for (const std::string& path : PredictedPaths(kind, m_from))
            WriteFileBytes(LocalPath(Made(path)), content);
    }

    TempDir m_directory;
    fs::path m_previousDirectory;
    fs::path m_asideDirectory;
    bool m_fileInPlaceOfTheDirectory = false;
    std::vector<fs::path> m_made;
    std::vector<std::string> m_planted; // removed before m_made
    time_t m_from = 0;
};

TEST_F(DumpFiles, NamesCarryTheUtcSecondTagChannelsSampleWordAndRate)
{
    ChildOptions options;
    options.args = {"MIC_IN", "DSP_OUT"};
    // Eleven hours east of UTC: a stamp taken in local time would be off by that much.
    options.environment = {{"TZ", "ZRR-11"}};
    const std::string before = Stamp(std::time(nullptr));
    const ScenarioResult result = RunScenario("CreateDumps", options);
    const std::string after = Stamp(std::time(nullptr));
    ASSERT_EQ(result.exitCode, 0);

    const std::vector<std::string> paths = DumpPathsIn(result.output);
    ASSERT_EQ(paths.size(), 2u) << result.output;
    const std::string micIn = Made(paths[0]), dspOut = Made(paths[1]);
    // Both texts end without a line feed, so they run together.
    EXPECT_EQ(result.output, CreatedText(micIn) + CreatedText(dspOut));
    EXPECT_NE(micIn.find("_MIC_IN_4ch_float_16000.in"), std::string::npos) << micIn;
    EXPECT_NE(dspOut.find("_DSP_OUT_1ch_short_16000.out"), std::string::npos) << dspOut;

    const std::string micStamp = micIn.substr(kDumpDirectory.size() + 1, before.size());
    const std::string dspStamp = dspOut.substr(kDumpDirectory.size() + 1, before.size());
    EXPECT_LE(before, micStamp);
    EXPECT_LE(micStamp, dspStamp);
    EXPECT_LE(dspStamp, after);

    // A context that processes no block leaves two empty files behind.
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(fs::is_regular_file(LocalPath(path)));
        EXPECT_EQ(fs::file_size(LocalPath(path)), 0u);
    }
}

TEST_F(DumpFiles, ReplaceAFileOfTheSameNameWithAnEmptyOne)
{
    PutFilesInPlaceOfTheFiles(MIC_IN, "an earlier run's samples");
    PutFilesInPlaceOfTheFiles(DSP_OUT, "an earlier run's samples");
    std::unique_ptr<CDumpFile> micIn, dspOut;
    const std::string output = CapturedStdout([&] {
        micIn.reset(CreateDumpFile(MIC_IN));
        dspOut.reset(CreateDumpFile(DSP_OUT));
    });

    const std::vector<std::string> paths = DumpPathsIn(output);
    ASSERT_EQ(paths.size(), 2u) << output;
    EXPECT_EQ(output, CreatedText(paths[0]) + CreatedText(paths[1]));
    EXPECT_TRUE(Contains(PredictedPaths(MIC_IN, m_from), paths[0])) << paths[0];
    EXPECT_TRUE(Contains(PredictedPaths(DSP_OUT, m_from), paths[1])) << paths[1];
    EXPECT_TRUE(micIn->IsOpen());
    EXPECT_TRUE(dspOut->IsOpen());
    micIn.reset();
    dspOut.reset();
    for (const std::string& path : paths)
        EXPECT_EQ(ReadFileBytes(LocalPath(path)), "") << path;
}

TEST_F(DumpFiles, AppendedBlocksLandInOrderWithNothingBetweenThem)
{
    const DumpStream kinds[] = {MIC_IN, DSP_OUT};
    const int blocks = 3;
    std::vector<std::unique_ptr<CDumpFile>> files;
    const std::string output = CapturedStdout([&] {
        for (DumpStream kind : kinds)
            files.emplace_back(CreateDumpFile(kind));
    });
    const std::vector<std::string> paths = DumpPathsIn(output);
    ASSERT_EQ(paths.size(), 2u) << output;
    for (const std::string& path : paths)
        Made(path);

    // As block processing does: one write per block and file, results not needed by it.
    for (int block = 0; block < blocks; ++block) {
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string bytes = BlockPattern(kinds[i], block);
            ASSERT_TRUE(files[i]->Append(bytes.data(), static_cast<DWORD>(bytes.size())));
        }
    }
    files.clear();

    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        std::string expected;
        for (int block = 0; block < blocks; ++block)
            expected += BlockPattern(kinds[i], block);
        const std::string actual = ReadFileBytes(LocalPath(paths[i]));
        ASSERT_EQ(actual.size(), BlockBytes(kinds[i]) * blocks);
        EXPECT_TRUE(actual == expected) << "the blocks are not the ones written, in order";
    }
}

TEST_F(DumpFiles, NoOtherOpenerWhileOpenAnyOpenerAfterDestruction)
{
    std::unique_ptr<CDumpFile> file;
    const std::string output = CapturedStdout([&] { file.reset(CreateDumpFile(DSP_OUT)); });
    const std::vector<std::string> paths = DumpPathsIn(output);
    ASSERT_EQ(paths.size(), 1u) << output;
    const std::string path = Made(paths[0]);

    EXPECT_EQ(OpenError(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << "this process";
    ChildOptions probe;
    probe.args = {path};
    EXPECT_EQ(RunScenario("ProbeOpen", probe).output, "error=32") << "another process";

    file.reset();
    EXPECT_EQ(OpenError(path), 0u) << "this process";
    EXPECT_EQ(RunScenario("ProbeOpen", probe).output, "opened") << "another process";
}

// The names are predictable: a link planted at them must not lead the samples to its target.
TEST_F(DumpFiles, LinkPlantedAtTheNameIsNeitherFollowedNorReplaced)
{
    if (!CanPlant())
        GTEST_SKIP() << "planting a link needs Unix means";
    const fs::path victim = m_directory.Path() / "victim";
    WriteFileBytes(victim, "precious");
    PlantLinksAtTheNames(MIC_IN, victim);
    PlantLinksAtTheNames(DSP_OUT, victim);

    const std::string output = CreateWriteAndDestroyBoth();
    const std::vector<std::string> paths = DumpPathsIn(output);
    ASSERT_EQ(paths.size(), 2u) << output;
    if (UnderWine() && ReadFileBytes(victim) != "precious")
        GTEST_SKIP() << "Wine follows a Unix link whatever FILE_FLAG_OPEN_REPARSE_POINT asks: "
                     << output;
    EXPECT_EQ(output, UnableText(paths[0], "780") + UnableText(paths[1], "780"));
    EXPECT_EQ(ReadFileBytes(victim), "precious");
    for (const std::string& path : paths)
        EXPECT_TRUE(fs::is_symlink(LocalPath(path))) << path << " was replaced";
}

// A FIFO at a name kept the open waiting for a reader for ever, deaf to SIGINT and SIGTERM.
TEST_F(DumpFiles, FifoPlantedAtTheNameDoesNotBlock)
{
    if (!CanPlant())
        GTEST_SKIP() << "planting a FIFO needs Unix means";
    PlantFifosAtTheNames(MIC_IN);
    PlantFifosAtTheNames(DSP_OUT);

    const std::string output = CreateWriteAndDestroyBoth();
    const std::vector<std::string> paths = DumpPathsIn(output);
    ASSERT_EQ(paths.size(), 2u) << output;
    // Reaching this line shows the opens did not wait for a reader.
    if (UnderWine() && output == CreatedText(paths[0]) + CreatedText(paths[1]))
        GTEST_SKIP() << "Wine opens a FIFO at the name as a file, without waiting for a reader: "
                     << output;
    EXPECT_EQ(output, UnableText(paths[0], "780") + UnableText(paths[1], "780"));
}

// An administrator may move the dumps to another disk by a link in place of the directory.
TEST_F(DumpFiles, LinkedDirectoryIsFollowed)
{
    if (!CanPlant())
        GTEST_SKIP() << "planting a link needs Unix means";
    TempDir elsewhere;
    PutLinkInPlaceOfTheDirectory(elsewhere.Path());

    const std::string output = CreateWriteAndDestroyBoth();
    const std::vector<std::string> paths = DumpPathsIn(output);
    ASSERT_EQ(paths.size(), 2u) << output;
    EXPECT_EQ(output, CreatedText(paths[0]) + CreatedText(paths[1]));
    const DumpStream kinds[] = {MIC_IN, DSP_OUT};
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string name = paths[i].substr(kDumpDirectory.size() + 1);
        EXPECT_EQ(ReadFileBytes(elsewhere.Path() / name), BlockPattern(kinds[i], 0)) << name;
    }
}

enum class Shape { DirectoriesInPlaceOfTheFiles, FileInPlaceOfTheDirectory };

struct ShapeCase {
    const char* name;
    Shape shape; // what stands in the way of the files
    std::vector<DumpStream> kinds;
    DWORD code;
};

ZIRIR_NAMED_CASE(ShapeCase, name)

class DumpCreationFails : public DumpFiles, public testing::WithParamInterface<ShapeCase> {};

TEST_P(DumpCreationFails, WithThePathAndThePlatformCodeAndStaysFailed)
{
    const ShapeCase& shape = GetParam();
    if (shape.shape == Shape::FileInPlaceOfTheDirectory)
        PutFileInPlaceOfTheDirectory();
    else
        for (DumpStream kind : shape.kinds)
            PutDirectoriesInPlaceOfTheFiles(kind);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(shape.code));

    std::vector<std::unique_ptr<CDumpFile>> files;
    const std::string output = CapturedStdout([&] {
        for (DumpStream kind : shape.kinds)
            files.emplace_back(CreateDumpFile(kind));
    });
    const std::vector<std::string> paths = DumpPathsIn(output);
    ASSERT_EQ(paths.size(), shape.kinds.size()) << output;
    std::string expected;
    for (size_t i = 0; i < paths.size(); ++i) {
        expected += UnableText(paths[i], hex);
        EXPECT_TRUE(Contains(PredictedPaths(shape.kinds[i], m_from), paths[i])) << paths[i];
        EXPECT_FALSE(files[i]->IsOpen());
    }
    EXPECT_EQ(output, expected);

    // Open itself hands the same code back.
    CDumpFile again;
    DWORD result = 0;
    const std::string text = CapturedStdout([&] { result = again.Open(ToWide(paths[0]).c_str()); });
    EXPECT_EQ(result, shape.code);
    EXPECT_EQ(text, UnableText(paths[0], hex));
    EXPECT_FALSE(again.IsOpen());
    EXPECT_FALSE(again.Append("x", 1)) << "a failed dump receives nothing";
}

INSTANTIATE_TEST_SUITE_P(Shapes, DumpCreationFails,
                         testing::Values(ShapeCase{"DirectoryInPlaceOfMicIn",
                                                   Shape::DirectoriesInPlaceOfTheFiles,
                                                   {MIC_IN},
                                                   ERROR_ACCESS_DENIED},
                                         ShapeCase{"DirectoryInPlaceOfDspOut",
                                                   Shape::DirectoriesInPlaceOfTheFiles,
                                                   {DSP_OUT},
                                                   ERROR_ACCESS_DENIED},
                                         ShapeCase{"FileInPlaceOfTheDirectory",
                                                   Shape::FileInPlaceOfTheDirectory,
                                                   {MIC_IN, DSP_OUT},
                                                   ERROR_PATH_NOT_FOUND}),
                         CaseName());

struct HolderCase {
    const char* name;
    DWORD access;
    DWORD share;
    bool createInAnotherProcess;
};

ZIRIR_NAMED_CASE(HolderCase, name)

class HeldDumpFile : public DumpFiles, public testing::WithParamInterface<HolderCase> {};

TEST_P(HeldDumpFile, IsNeitherOpenedNorEmptied)
{
    const HolderCase& holder = GetParam();
    const std::string content = "held by another opener";
    PutFilesInPlaceOfTheFiles(MIC_IN, content);
    std::vector<HANDLE> held;
    for (const std::string& path : PredictedPaths(MIC_IN, m_from)) {
        held.push_back(CreateFileW(ToWide(path).c_str(), holder.access, holder.share, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
        ASSERT_NE(held.back(), INVALID_HANDLE_VALUE) << path << " error " << GetLastError();
    }

    std::string output;
    if (holder.createInAnotherProcess) {
        ChildOptions options;
        options.args = {"MIC_IN"};
        const ScenarioResult result = RunScenario("CreateDumps", options);
        EXPECT_EQ(result.exitCode, 0);
        output = result.output;
    } else {
        std::unique_ptr<CDumpFile> file;
        output = CapturedStdout([&] { file.reset(CreateDumpFile(MIC_IN)); });
        EXPECT_FALSE(file->IsOpen());
    }
    for (HANDLE file : held)
        CloseHandle(file);

    const std::vector<std::string> paths = DumpPathsIn(output);
    ASSERT_EQ(paths.size(), 1u) << output;
    EXPECT_EQ(output, UnableText(paths[0], "20"));
    EXPECT_TRUE(Contains(PredictedPaths(MIC_IN, m_from), paths[0])) << paths[0];
    EXPECT_EQ(ReadFileBytes(LocalPath(paths[0])), content);
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldDumpFile,
                         testing::Values(HolderCase{"ReaderInThisProcess", GENERIC_READ,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, false},
                                         HolderCase{"ReaderInAnotherProcess", GENERIC_READ,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                                         HolderCase{"WriterInAnotherProcess", GENERIC_WRITE,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, true},
                                         HolderCase{"ExclusiveWriterInAnotherProcess",
                                                    GENERIC_WRITE, 0, true}),
                         CaseName());

} // namespace
} // namespace zirir::test
