// Where drive C lies on Linux: ZirirSetDriveC, the ZIRIR_DRIVE_C variable, the working directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Files.h"
#include "NamedCases.h"
#include "Platform.h"
#include "ZirirPlatform.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

// The directories a case may name, each a temporary directory of its own.
enum class Place { kWorking, kSet, kEnvironment, kWorkingSub };

// Every case starts in its own working directory with neither setting, and leaves none behind.
class DriveC : public testing::Test {
protected:
    // Saves the old working directory before leaving it, because TearDown goes back there. The
    // null call drops any setting an earlier test made, since ZirirSetDriveC keeps its value
    // across calls. If the assertion fails, googletest skips the test body but still runs
    // TearDown.
    void SetUp() override
    {
        m_previous = fs::current_path();
        fs::current_path(m_working.Path());
        fs::create_directory(m_working.Path() / "sub");
        unsetenv("ZIRIR_DRIVE_C");
        ASSERT_EQ(ZirirSetDriveC(nullptr), 0);
    }
    void TearDown() override
    {
        ZirirSetDriveC(nullptr);
        unsetenv("ZIRIR_DRIVE_C");
        // The members are destroyed after TearDown, so the process has already left m_working when
        // that object goes.
        fs::current_path(m_previous);
    }

    // The four enumerators return inside the switch, so the empty path is reached only for a value
    // outside them.
    fs::path PathOf(Place place) const
    {
        switch (place) {
        case Place::kWorking:
            return m_working.Path();
        case Place::kSet:
            return m_set.Path();
        case Place::kEnvironment:
            return m_environment.Path();
        case Place::kWorkingSub:
            return m_working.Path() / "sub";
        }
        return {};
    }

    // Compares the returned length with the buffer size before reading the buffer. The length
    // leaves out the terminating null, so 4095 still fits and 4096 does not. A path that does not
    // fit gives an empty string, which then fails the caller's comparison.
    static std::string DriveCNow()
    {
        char buffer[4096];
        const size_t length = ZirirGetDriveC(buffer, sizeof buffer);
        return length < sizeof buffer ? std::string(buffer, length) : std::string();
    }

    // Place::kWorkingSub has no object here: it is the "sub" that SetUp makes inside m_working.
    TempDir m_working, m_set, m_environment;
    fs::path m_previous;
};

// How a case sets drive C, and where the library's dump folder must then be made.
enum Setting : unsigned {
    // The values are bits, joined with |. The test body applies them in its own fixed order,
    // whatever order a case writes them in.
    kNone = 0,
    kCallAbsolute = 1 << 0,        // ZirirSetDriveC(the set directory)
    kCallRelative = 1 << 1,        // ZirirSetDriveC("sub"), then the working directory changes
    kCallWithSlashes = 1 << 2,     // ZirirSetDriveC(the set directory + "///")
    kCallThenNull = 1 << 3,        // one of the above, then ZirirSetDriveC(nullptr)
    kEnvironmentAbsolute = 1 << 4, // ZIRIR_DRIVE_C=the environment directory
    kEnvironmentRelative = 1 << 5, // ZIRIR_DRIVE_C=sub
    kEnvironmentEmpty = 1 << 6,    // ZIRIR_DRIVE_C=
};

// The setting is unsigned because joining two Setting values with | gives an integer, which does
// not convert back to the enum by itself.
struct PlacementCase {
    const char* name;
    unsigned setting;
    Place expected;
};

ZIRIR_NAMED_CASE(PlacementCase, name)

class DriveCPlacement : public DriveC, public testing::WithParamInterface<PlacementCase> {};

// Applies the environment bits, then the calls, then the null call, and checks the result twice:
// by the path the library reports and by where files really appear.
TEST_P(DriveCPlacement, PutsEveryPathOnDriveCThere)
{
    const PlacementCase& c = GetParam();
    // The three environment bits write the same variable, so a case should carry one of them at
    // most; with two, the later line would win.
    if (c.setting & kEnvironmentAbsolute)
        setenv("ZIRIR_DRIVE_C", m_environment.Path().c_str(), 1);
    if (c.setting & kEnvironmentRelative)
        setenv("ZIRIR_DRIVE_C", "sub", 1);
    if (c.setting & kEnvironmentEmpty)
        setenv("ZIRIR_DRIVE_C", "", 1);
    if (c.setting & kCallAbsolute) {
        ASSERT_EQ(ZirirSetDriveC(m_set.Path().c_str()), 0);
    }
    if (c.setting & kCallWithSlashes) {
        ASSERT_EQ(ZirirSetDriveC((m_set.Path().string() + "///").c_str()), 0);
    }
    if (c.setting & kCallRelative) {
        ASSERT_EQ(ZirirSetDriveC("sub"), 0);
        // If "sub" were resolved at each use, it would now mean m_set/sub, which does not exist,
        // and the checks against m_working/sub would fail.
        fs::current_path(m_set.Path()); // taken at the call, not at each use
    }
    // Has to come after the other calls, as it undoes them. With kCallAbsolute | kCallThenNull |
    // kEnvironmentAbsolute (1 + 8 + 16 = 25), m_set is chosen first and then dropped, and the
    // variable decides.
    if (c.setting & kCallThenNull) {
        ASSERT_EQ(ZirirSetDriveC(nullptr), 0);
    }

    const fs::path root = PathOf(c.expected);
    // Compares text, so trailing separators must be gone and a relative directory must have become
    // absolute: m_set + "///" has to read back as m_set.
    EXPECT_EQ(DriveCNow(), root.string());
    // The library's folder and file, a path without a drive and one from the drive's root.
    ASSERT_TRUE(CreateDirectoryW(L"C:\\KORVDll_dump", nullptr)) << "error " << GetLastError();
    // The first path needs the folder made just above. CREATE_NEW fails on an existing file, so
    // each success proves a new one.
    for (const wchar_t* path : {L"c:\\KORVDll_dump\\f", L"relative", L"\\rooted"}) {
        const HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        EXPECT_TRUE(CloseHandle(file));
    }
    EXPECT_TRUE(fs::is_regular_file(root / "KORVDll_dump" / "f"));
    EXPECT_TRUE(fs::is_regular_file(root / "relative"));
    EXPECT_TRUE(fs::is_regular_file(root / "rooted"));
    // Looks for the folder directly below each other place. With kWorkingSub expected, the folder
    // lies in m_working/sub and does not count as one in m_working.
    for (Place other : {Place::kWorking, Place::kSet, Place::kEnvironment, Place::kWorkingSub}) {
        if (other != c.expected) {
            EXPECT_FALSE(fs::exists(PathOf(other) / "KORVDll_dump")) << PathOf(other);
        }
    }
}

// Together the cases fix the precedence: a call wins over the variable, and the variable wins over
// the working directory unless it is empty.
INSTANTIATE_TEST_SUITE_P(
    Settings, DriveCPlacement,
    testing::Values(PlacementCase{"WorkingDirectoryByDefault", kNone, Place::kWorking},
                    PlacementCase{"Environment", kEnvironmentAbsolute, Place::kEnvironment},
                    PlacementCase{"EnvironmentRelativeToTheWorkingDirectory", kEnvironmentRelative,
                                  Place::kWorkingSub},
                    PlacementCase{"EmptyEnvironmentIsUnset", kEnvironmentEmpty, Place::kWorking},
                    PlacementCase{"Call", kCallAbsolute, Place::kSet},
                    PlacementCase{"CallBeforeTheEnvironment", kCallAbsolute | kEnvironmentAbsolute,
                                  Place::kSet},
                    PlacementCase{"CallWithTrailingSeparators", kCallWithSlashes, Place::kSet},
                    PlacementCase{"RelativeCallTakenAtTheCall", kCallRelative, Place::kWorkingSub},
                    PlacementCase{"NullCallReturnsToTheEnvironment",
                                  kCallAbsolute | kCallThenNull | kEnvironmentAbsolute,
                                  Place::kEnvironment},
                    PlacementCase{"NullCallReturnsToTheWorkingDirectory",
                                  kCallAbsolute | kCallThenNull, Place::kWorking}),
    CaseName());

struct RefusalCase {
    const char* name;
    const char* directory; // relative to the working directory, which holds "file" and "sub"
    int error;
};

ZIRIR_NAMED_CASE(RefusalCase, name)

class DriveCRefusal : public DriveC, public testing::WithParamInterface<RefusalCase> {};

// One name of 5000 characters, beyond the limits Linux sets for a name (255) and a path (4096).
// The case keeps just the pointer from c_str(), so the string must outlive the tests.
const std::string kTooLong(5000, 'n');

TEST_P(DriveCRefusal, LeavesTheSettingAsItWas)
{
    const RefusalCase& c = GetParam();
    {
        // The stream is a temporary, closed at the end of the statement. "file" must exist for the
        // two ENOTDIR cases.
        std::ofstream(m_working.Path() / "file") << "x";
    }
    // Starts from a directory other than the default, so that a refused call which cleared the
    // setting would show up as the working directory.
    ASSERT_EQ(ZirirSetDriveC(m_set.Path().c_str()), 0);
    EXPECT_EQ(ZirirSetDriveC(c.directory), c.error);
    EXPECT_EQ(DriveCNow(), m_set.Path().string());
}

INSTANTIATE_TEST_SUITE_P(Directories, DriveCRefusal,
                         testing::Values(RefusalCase{"Empty", "", EINVAL},
                                         RefusalCase{"Missing", "missing", ENOENT},
                                         RefusalCase{"MissingParent", "missing/sub", ENOENT},
                                         RefusalCase{"AFile", "file", ENOTDIR},
                                         RefusalCase{"BelowAFile", "file/sub", ENOTDIR},
                                         RefusalCase{"TooLong", kTooLong.c_str(), ENAMETOOLONG}),
                         CaseName());

// As on a Windows machine without the drive: the path is not found, and nothing is made elsewhere.
TEST_F(DriveC, ThatIsGoneFailsAsAMissingDrive)
{
    // The directory must exist when it is set, since a missing one is refused with ENOENT; it is
    // removed afterwards.
    const fs::path gone = m_set.Path() / "gone";
    fs::create_directory(gone);
    ASSERT_EQ(ZirirSetDriveC(gone.c_str()), 0);
    fs::remove(gone);
    // The call is tried first. The second pass must clear it before setting the variable, because
    // a call takes precedence and would hide the variable.
    for (bool fromEnvironment : {false, true}) {
        SCOPED_TRACE(fromEnvironment ? "ZIRIR_DRIVE_C" : "ZirirSetDriveC");
        if (fromEnvironment) {
            ZirirSetDriveC(nullptr);
            setenv("ZIRIR_DRIVE_C", gone.c_str(), 1);
        }
        // Clears the code left by the previous pass, which was the same one expected here.
        SetLastError(0);
        EXPECT_FALSE(CreateDirectoryW(L"c:\\KORVDll_dump", nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        // CREATE_ALWAYS may create the file but not its parent, and here the parent is the missing
        // root itself.
        EXPECT_EQ(CreateFileW(L"c:\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_EQ(DriveCNow(), gone.string());
    }
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(m_working.Path() / "KORVDll_dump"));
    EXPECT_FALSE(fs::exists(m_working.Path() / "f"));
}

// A link in place of drive C is kept, and followed at each use, as an administrator moves a disk.
TEST_F(DriveC, ThroughALinkFollowsTheLinkAtEachUse)
{
    const fs::path link = m_working.Path() / "drive";
    fs::create_directory_symlink(m_set.Path(), link);
    ASSERT_EQ(ZirirSetDriveC(link.c_str()), 0);
    // The link's own path comes back, not its target's.
    EXPECT_EQ(DriveCNow(), link.string());
    // Removes the link alone; m_set stays, so a folder wrongly made there would be found below.
    fs::remove(link);
    fs::create_directory_symlink(m_environment.Path(), link);
    ASSERT_TRUE(CreateDirectoryW(L"c:\\KORVDll_dump", nullptr)) << "error " << GetLastError();
    EXPECT_TRUE(fs::is_directory(m_environment.Path() / "KORVDll_dump"));
    EXPECT_FALSE(fs::exists(m_set.Path() / "KORVDll_dump"));
}

// The buffer gets the path only whole; the length always comes back.
TEST_F(DriveC, GetWritesOnlyWhatFits)
{
    ASSERT_EQ(ZirirSetDriveC(m_set.Path().c_str()), 0);
    const std::string expected = m_set.Path().string();
    const size_t length = expected.size();
    EXPECT_EQ(ZirirGetDriveC(nullptr, 0), length);
    // The terminator needs a byte too: for a path of 20 characters, sizes 19 and 20 are too small
    // and 21 is the first that fits.
    for (size_t size : {length - 1, length, length + 1, length + 10}) {
        SCOPED_TRACE("buffer of " + std::to_string(size));
        // The real buffer is length + 10 bytes whatever size is passed, so a write past the stated
        // size changes a '#' and stays within the string.
        std::string buffer(length + 10, '#');
        EXPECT_EQ(ZirirGetDriveC(buffer.data(), size), length);
        // The compared text is the path, its terminator and one '#', which shows that writing
        // stopped right after the terminator.
        if (size > length)
            EXPECT_EQ(buffer.substr(0, length + 2), expected + '\0' + '#');
        else
            EXPECT_EQ(buffer, std::string(length + 10, '#'));
    }
}

} // namespace
} // namespace zirir::test
