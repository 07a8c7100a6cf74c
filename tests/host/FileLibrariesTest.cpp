// The table of audio file libraries as OpenAudioReader walks it: the first library that opens a
// file reads it, and a file none opens is refused with the error of the library whose files have
// its extension, else the first library's.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "NamedCases.h"
#include "audiofile/FileLibraries.h"

namespace zirir::test {
namespace {

using zirir::host::AudioReader;
using zirir::host::FileLibrary;

// What a fake library reads (by extension) and which of those files it opens.
struct FakeLibrary {
    std::set<std::string> extensions;
    std::set<std::string> opens; // file names
};

FakeLibrary g_fakes[2];
std::vector<int> g_asked; // the libraries asked to open, in order

class FakeReader : public AudioReader {
public:
    explicit FakeReader(int library) { m_format.description = library == 0 ? "A" : "B"; }
    const zirir::host::InputFormat& Format() const override { return m_format; }
    size_t Read(int32_t*, size_t) override { return 0; }
    int64_t FileFramesRead() const override { return 0; }
    std::string ReadError() const override { return {}; }

private:
    zirir::host::InputFormat m_format;
};

template <int I> std::set<std::string> Extensions()
{
    return g_fakes[I].extensions;
}

// A file of its own that it does not open is broken; any other is none of its formats.
template <int I>
std::unique_ptr<AudioReader> Open(const std::filesystem::path& path, std::string& error)
{
    g_asked.push_back(I);
    const std::string name = path.filename().string();
    if (g_fakes[I].opens.count(name) > 0)
        return std::make_unique<FakeReader>(I);
    error =
        std::string(I == 0 ? "A" : "B") +
        (g_fakes[I].extensions.count(path.extension().string()) > 0 ? ": broken" : ": not mine");
    return nullptr;
}

const std::vector<FileLibrary> kOneLibrary = {{"A", Extensions<0>, Open<0>, {}, nullptr, nullptr}};
const std::vector<FileLibrary> kTwoLibraries = {
    {"A", Extensions<0>, Open<0>, {}, nullptr, nullptr},
    {"B", Extensions<1>, Open<1>, {}, nullptr, nullptr}};

struct ReaderCase {
    const char* name;
    bool twoLibraries;
    FakeLibrary first;
    FakeLibrary second;
    const char* file;
    std::string readBy; // "" none
    std::string error;  // when none reads it
    std::vector<int> asked;
};

ZIRIR_NAMED_CASE(ReaderCase, name)

class FileLibraryTable : public testing::TestWithParam<ReaderCase> {
protected:
    void SetUp() override
    {
        g_fakes[0] = GetParam().first;
        g_fakes[1] = GetParam().second;
        g_asked.clear();
    }
};

TEST_P(FileLibraryTable, ReadsThroughTheLibraryThatOpensTheFile)
{
    const ReaderCase& c = GetParam();
    std::string error;
    const std::unique_ptr<AudioReader> reader = zirir::host::OpenAudioReaderWith(
        c.twoLibraries ? kTwoLibraries : kOneLibrary, std::filesystem::path("in") / c.file, error);
    if (c.readBy.empty()) {
        EXPECT_EQ(reader, nullptr);
        EXPECT_EQ(error, c.error);
    } else {
        ASSERT_NE(reader, nullptr) << error;
        EXPECT_EQ(reader->Format().description, c.readBy);
    }
    EXPECT_EQ(g_asked, c.asked);
}

const ReaderCase kReaderCases[] = {
    {"OneLibraryReadsItsFile", false, {{".wav"}, {"a.wav"}}, {}, "a.wav", "A", "", {0}},
    {"OneLibraryTellsItsOwnError", false, {{".wav"}, {}}, {}, "b.flac", "", "A: not mine", {0}},
    {"TheFirstThatOpensItReadsIt",
     true,
     {{".wav"}, {"a.wav"}},
     {{".wav"}, {"a.wav"}},
     "a.wav",
     "A",
     "",
     {0}},
    {"AFileTheFirstRefusesGoesToTheNext",
     true,
     {{".wav"}, {}},
     {{".flac"}, {"b.flac"}},
     "b.flac",
     "B",
     "",
     {0, 1}},
    {"TheLibraryOfTheExtensionTellsWhy",
     true,
     {{".wav"}, {}},
     {{".flac"}, {}},
     "b.flac",
     "",
     "B: broken",
     {0, 1}},
    {"TheFirstLibraryOfTheExtensionTellsWhy",
     true,
     {{".wav"}, {}},
     {{".wav"}, {}},
     "a.wav",
     "",
     "A: broken",
     {0, 1}},
    {"AnExtensionNoneReadsIsTheFirstsError",
     true,
     {{".wav"}, {}},
     {{".flac"}, {}},
     "c.mp3",
     "",
     "A: not mine",
     {0, 1}},
    {"TheExtensionMatchesInAnyCase",
     true,
     {{".wav"}, {}},
     {{".flac"}, {}},
     "b.FLAC",
     "",
     "B: not mine",
     {0, 1}},
};

INSTANTIATE_TEST_SUITE_P(Files, FileLibraryTable, testing::ValuesIn(kReaderCases), CaseName());

} // namespace
} // namespace zirir::test
