// Where the host finds the library and the effect when no path is given, in a tree laid out as the
// install rules lay it out: beside the program, else the library in the library folder and the
// effect in the project's module folder, each in its own folder only.
#include <gtest/gtest.h>

#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "Library.h"
#include "NamedCases.h"
#include "ToolsSupport.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

enum class Folder { Beside, Libraries, Modules };

struct PlaceCase {
    const char* name;
    Folder library;
    Folder effect;
    // Empty: the run succeeds; else the start of its failure, "{bin}" for the program's folder.
    std::string failure;
};

ZIRIR_NAMED_CASE(PlaceCase, name)

class ModulePlaces : public testing::TestWithParam<PlaceCase> {};

fs::path FolderPath(const fs::path& bin, Folder folder)
{
    switch (folder) {
    case Folder::Beside:
        return bin;
    case Folder::Libraries:
        return (bin / ZIRIR_TEST_INSTALLED_LIBRARY_DIR).lexically_normal();
    case Folder::Modules:
        return (bin / ZIRIR_TEST_INSTALLED_MODULE_DIR).lexically_normal();
    }
    return {};
}

// Copies the file a link names to `folder`, under `name`.
void Place(const fs::path& file, const fs::path& folder, const std::string& name)
{
    fs::create_directories(folder);
    fs::copy_file(fs::canonical(file), folder / name);
}

TEST_P(ModulePlaces, EachModuleIsFoundInItsOwnFolderOnly)
{
    const PlaceCase& c = GetParam();
    TempDir dir;
    const fs::path built = HostProgram().parent_path();
    const fs::path bin = dir.Path() / "bin";
    // The program, and the platform library it links, which its runtime path finds beside it.
    Place(HostProgram(), bin, "zirir-host");
    fs::permissions(bin / "zirir-host", fs::perms::owner_all);
    Place(built / "libZirirPlatform.so.2", bin, "libZirirPlatform.so.2");
    Place(built / ZIRIR_TEST_LIBRARY_SONAME, FolderPath(bin, c.library), ZIRIR_TEST_LIBRARY_SONAME);
    Place(ModulePath("ZirirReferenceEffect"), FolderPath(bin, c.effect),
          ModulePath("ZirirReferenceEffect").filename().string());
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * 1600, 100));
    fs::create_directory(dir.Path() / "work");

    ChildOptions options;
    options.workingDirectory = (dir.Path() / "work").string();
    const ProgramResult result =
        RunProgram({(bin / "zirir-host").string(), (dir.Path() / "in.wav").string(),
                    (dir.Path() / "out.wav").string()},
                   options);

    if (c.failure.empty()) {
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(ReadWav(dir.Path() / "out.wav").Frames(), 1600u) << result.errors;
    } else {
        EXPECT_EQ(result.exitCode, 1) << result.errors;
        std::string failure = c.failure;
        failure.replace(failure.find("{bin}"), 5, bin.string());
        EXPECT_NE(result.errors.find("zirir-host: error: " + failure), std::string::npos)
            << "expected: " << failure << "\nstandard error:\n"
            << result.errors;
        EXPECT_FALSE(fs::exists(dir.Path() / "out.wav"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Installed, ModulePlaces,
    testing::Values(PlaceCase{"BothBesideTheProgram", Folder::Beside, Folder::Beside, ""},
                    PlaceCase{"EachInItsInstalledFolder", Folder::Libraries, Folder::Modules, ""},
                    PlaceCase{"TheLibraryInTheModuleFolder", Folder::Modules, Folder::Modules,
                              std::string("cannot use the library '{bin}/") +
                                  ZIRIR_TEST_LIBRARY_SONAME + "': "},
                    PlaceCase{"TheEffectInTheLibraryFolder", Folder::Libraries, Folder::Libraries,
                              "cannot use the effect '{bin}/libZirirReferenceEffect.so': "}),
    CaseName());

} // namespace
} // namespace zirir::test
