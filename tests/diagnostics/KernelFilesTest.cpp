// The Linux kernel file services: paths on drive C, dispositions, share modes and error codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Deadline.h"
#include "ErrnoCodes.h"
#include "Files.h"
#include "NamedCases.h"
#include "Platform.h"
#include "Scenario.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

// Checks CreateFileW, CreateDirectoryW, WriteFile, CloseHandle and the last error against real
// files in a temporary directory. The fixture makes that directory the working directory, so a
// test makes its call with a Windows path such as c:\f and then looks at the result through the
// local name "f". Most checks are tables: a struct describes one row, a parameterised test
// prepares the files, makes the call and compares code and content, and an instantiation lists the
// rows. Checks that lower a process limit or look at inherited descriptors run a named scenario
// through RunScenario and compare what it prints.
void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Drive C is the working directory of the test process.
class KernelFiles : public testing::Test {
protected:
    // The old directory has to be read before the change, since TearDown has no other way to find
    // it again.
    void SetUp() override
    {
        m_previousDirectory = fs::current_path();
        fs::current_path(m_directory.Path());
    }
    // Runs before the members are destroyed, so the process has already left the temporary
    // directory when m_directory goes away.
    void TearDown() override { fs::current_path(m_previousDirectory); }

    TempDir m_directory;
    fs::path m_previousDirectory;
};

struct ErrnoCase {
    int error;
    DWORD code;
};

TEST(KernelFileErrors, ErrnoMapsToTheCodeWindowsGives)
{
    // The table holds for the bare errno only. ENOENT gives ERROR_PATH_NOT_FOUND here, yet
    // CreateFileW must give 2 when just the file is missing; EEXIST gives ERROR_ALREADY_EXISTS,
    // 183, yet CREATE_NEW on an existing file must give 80. Those finer answers cannot come from
    // this mapping alone.
    const ErrnoCase cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_PATH_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EISDIR, ERROR_ACCESS_DENIED},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {EWOULDBLOCK, ERROR_SHARING_VIOLATION},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOSPC, ERROR_DISK_FULL},
        {EFBIG, ERROR_DISK_FULL},
        {EBADF, ERROR_INVALID_HANDLE},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EFAULT, ERROR_NOACCESS},
        {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
        {EIO, ERROR_GEN_FAILURE},
    };
    for (const ErrnoCase& c : cases) {
        // Names the errno in a failure message, as the loop goes on after a mismatch and the line
        // number is the same for each row.
        SCOPED_TRACE(std::string("errno ") + std::to_string(c.error));
        EXPECT_EQ(platform::ErrorFromErrno(c.error), c.code);
    }
}

// A file system shape, one call on it and the error it gives.
struct FailureCase {
    const char* name;
    std::vector<std::string> directories; // created first
    std::vector<std::string> files;       // then these, each holding a few bytes
    const wchar_t* path;
    bool createDirectory; // CreateDirectoryW instead of CreateFileW
    // Access and disposition are passed to CreateFileW alone; the CreateDirectoryW rows leave both
    // at 0.
    DWORD access;
    DWORD disposition;
    DWORD code;
};

ZIRIR_NAMED_CASE(FailureCase, name)

class KernelFileFailure : public KernelFiles, public testing::WithParamInterface<FailureCase> {};

// Builds the shape with local names, makes the one call that must fail, then checks the code and
// that the files already there kept their bytes.
TEST_P(KernelFileFailure, GivesTheWindowsCode)
{
    const FailureCase& c = GetParam();
    for (const std::string& directory : c.directories)
        fs::create_directories(directory);
    // Files come after directories because an ofstream does not create a missing parent.
    for (const std::string& file : c.files)
        WriteText(file, "bytes");

    // Cleared so that a code left by an earlier call cannot pass for the result of this one.
    SetLastError(0);
    if (c.createDirectory) {
        EXPECT_FALSE(CreateDirectoryW(c.path, nullptr));
    } else {
        const HANDLE file = CreateFileW(c.path, c.access, 0, nullptr, c.disposition, 0, nullptr);
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    }
    EXPECT_EQ(GetLastError(), c.code);
    // Matters most where the disposition would empty the file: TRUNCATE_EXISTING with read access
    // must be refused with 87 before anything is truncated.
    for (const std::string& file : c.files)
        EXPECT_EQ(ReadFileBytes(file), "bytes") << file << " was changed by a failing call";
}

const DWORD kWrite = GENERIC_WRITE;
const DWORD kRead = GENERIC_READ;
// Lives at namespace scope because FailureCase keeps only a pointer to the text, which must stay
// valid while the tests run. The 300 characters exceed the 255 that common file systems allow for
// one name.
const std::wstring kLongName = L"c:\\" + std::wstring(300, L'n');

// Neighbouring rows pin down close distinctions. A missing file gives 2 if its directory exists
// and 3 if the directory is missing too. An existing file gives 80 for CREATE_NEW, whereas an
// existing name gives 183 for CreateDirectoryW, whether a file or a directory holds it. The valid
// dispositions run from 1 to 5, so 0 and 6 test both sides of the range.
INSTANTIATE_TEST_SUITE_P(
    Shapes, KernelFileFailure,
    testing::Values(
        FailureCase{"ParentMissing", {}, {}, L"c:\\dump\\f", false, kWrite, CREATE_ALWAYS, 3},
        FailureCase{"ParentIsAFile", {}, {"dump"}, L"c:\\dump\\f", false, kWrite, CREATE_ALWAYS, 3},
        FailureCase{"DirectoryInPlaceForWriting",
                    {"dump"},
                    {},
                    L"c:\\dump",
                    false,
                    kWrite,
                    CREATE_ALWAYS,
                    5},
        FailureCase{"DirectoryInPlaceForReading",
                    {"dump"},
                    {},
                    L"c:\\dump",
                    false,
                    kRead,
                    OPEN_EXISTING,
                    5},
        FailureCase{"NewFileExists", {}, {"f"}, L"c:\\f", false, kWrite, CREATE_NEW, 80},
        FailureCase{"ExistingFileMissing", {}, {}, L"c:\\f", false, kRead, OPEN_EXISTING, 2},
        FailureCase{"ExistingFilesDirectoryMissing",
                    {},
                    {},
                    L"c:\\dump\\f",
                    false,
                    kRead,
                    OPEN_EXISTING,
                    3},
        FailureCase{
            "TruncateWithoutWriteAccess", {}, {"f"}, L"c:\\f", false, kRead, TRUNCATE_EXISTING, 87},
        FailureCase{"NoDisposition", {}, {}, L"c:\\f", false, kWrite, 0, 87},
        FailureCase{"UnknownDisposition", {}, {}, L"c:\\f", false, kWrite, 6, 87},
        FailureCase{"OtherDrive", {}, {}, L"d:\\f", false, kWrite, CREATE_ALWAYS, 3},
        FailureCase{
            "NetworkShare", {}, {}, L"\\\\server\\share\\f", false, kWrite, CREATE_ALWAYS, 3},
        FailureCase{"EmptyPath", {}, {}, L"", false, kWrite, CREATE_ALWAYS, 3},
        FailureCase{"Wildcard", {}, {}, L"c:\\f*", false, kWrite, CREATE_ALWAYS, 123},
        FailureCase{"StreamColon", {}, {}, L"c:\\f:stream", false, kWrite, CREATE_ALWAYS, 123},
        FailureCase{"ControlCharacter", {}, {}, L"c:\\f\x01", false, kWrite, CREATE_ALWAYS, 123},
        FailureCase{"NullPath", {}, {}, nullptr, false, kWrite, CREATE_ALWAYS, 3},
        FailureCase{"NameTooLong", {}, {}, kLongName.c_str(), false, kWrite, CREATE_ALWAYS, 206},
        FailureCase{"DirectoryExists", {"dump"}, {}, L"c:\\dump", true, 0, 0, 183},
        FailureCase{"FileInPlaceOfDirectory", {}, {"dump"}, L"c:\\dump", true, 0, 0, 183},
        FailureCase{"DirectorysParentMissing", {}, {}, L"c:\\a\\dump", true, 0, 0, 3},
        FailureCase{"DirectorysParentIsAFile", {}, {"a"}, L"c:\\a\\dump", true, 0, 0, 3}),
    CaseName());

struct PathCase {
    const char* name;
    const wchar_t* path;
    const char* local; // relative to the working directory
};

ZIRIR_NAMED_CASE(PathCase, name)

class KernelFilePath : public KernelFiles, public testing::WithParamInterface<PathCase> {};

// Creates the file by its Windows path and reads it back by its local one, so a path resolved to
// the wrong place fails even though the call itself succeeded.
TEST_P(KernelFilePath, NamesAFileOnDriveC)
{
    // Made for each row, while the directory "missing" that one path mentions is deliberately
    // absent.
    fs::create_directory("dir");
    const HANDLE file =
        CreateFileW(GetParam().path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "x", 1, &written, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(ReadFileBytes(GetParam().local), "x");
}

// The dots must be resolved on the text: c:\dir\.\missing\..\\f becomes dir/f, whereas a Linux
// lookup of missing/.. would fail because "missing" does not exist. Steps above the root are
// dropped, so c:\..\..\f is f. Names become UTF-8: U+00E9 turns into the bytes c3 a9 and U+20AC
// into e2 82 ac.
INSTANTIATE_TEST_SUITE_P(
    Paths, KernelFilePath,
    testing::Values(PathCase{"DriveAndBackslashes", L"c:\\dir\\f", "dir/f"},
                    PathCase{"UpperCaseDrive", L"C:\\dir\\f", "dir/f"},
                    PathCase{"ForwardSlashes", L"c:/dir/f", "dir/f"},
                    PathCase{"RootOfTheCurrentDrive", L"\\dir\\f", "dir/f"},
                    PathCase{"Relative", L"dir\\f", "dir/f"},
                    PathCase{"DriveRelative", L"c:dir\\f", "dir/f"},
                    PathCase{"DotsResolvedOnTheText", L"c:\\dir\\.\\missing\\..\\\\f", "dir/f"},
                    PathCase{"NothingAboveTheDrive", L"c:\\..\\..\\f", "f"},
                    PathCase{"NonAscii", L"c:\\dir\\f\u00e9\u20ac", "dir/f\xc3\xa9\xe2\x82\xac"}),
    CaseName());

// What another local user may have put at the name before the call.
enum class Plant {
    LinkToAFile,      // "x" links to the victim file, which holds "precious"
    DanglingLink,     // "x" links to the victim path, which does not exist
    LinkToADirectory, // "x" links to a directory
    LinkLoop,         // "x" and "y" link to each other
    LinkToADevice,    // "x" links to /dev/null
    Fifo,             // "x" is a FIFO without a reader
    FifoWithAReader,  // "x" is a FIFO that the test holds open for reading
    Socket,           // "x" is a bound Unix socket
    LinkedDirectory,  // "linked" links to the victim's directory
};

// One row: what is planted, the call made on it, the expected code and what the victim file must
// hold afterwards.
struct PlantedCase {
    const char* name;
    Plant plant;
    DWORD flags;
    DWORD access;
    DWORD disposition;
    DWORD code;              // 0: the call opens the file
    const char* victimAfter; // null: the victim file does not exist
};

ZIRIR_NAMED_CASE(PlantedCase, name)

class KernelFilePlanted : public KernelFiles, public testing::WithParamInterface<PlantedCase> {
protected:
    // Returns a descriptor the plant needs kept open (-1: none).
    int PlantAt(Plant plant)
    {
        const fs::path x = "x";
        switch (plant) {
        case Plant::LinkToAFile:
        case Plant::LinkedDirectory:
            // Both plants lead to the same existing victim, one by a link to the file itself and
            // the other by a link to its directory.
            WriteText(m_victim, "precious");
            if (plant == Plant::LinkedDirectory)
                fs::create_directory_symlink(m_victim.parent_path(), "linked");
            else
                fs::create_symlink(m_victim, x);
            return -1;
        case Plant::DanglingLink:
            // The victim is not written here, so its existence after the call would show that the
            // call created it through the link.
            fs::create_symlink(m_victim, x);
            return -1;
        case Plant::LinkToADirectory:
            fs::create_directory_symlink(m_victim.parent_path(), x);
            return -1;
        case Plant::LinkLoop:
            // A link's target is only text until it is followed, so "x" can point to "y" before
            // "y" exists.
            fs::create_symlink("y", x);
            fs::create_symlink("x", "y");
            return -1;
        case Plant::LinkToADevice:
            fs::create_symlink("/dev/null", x);
            return -1;
        case Plant::Fifo:
        case Plant::FifoWithAReader:
            // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function
            // that returns void.
            EXPECT_EQ(mkfifo("x", 0666), 0);
            // O_NONBLOCK lets the test open the reading end at once although there is no writer.
            // With a reader present, an open for writing would succeed on Linux, so the expected
            // refusal has to come from the kind of file and not from a failed open.
            return plant == Plant::Fifo ? -1 : open("x", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        case Plant::Socket: {
            const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The relative name puts the socket in the working directory and avoids the short
            // length limit of sun_path, which a long temporary path could exceed.
            std::snprintf(address.sun_path, sizeof address.sun_path, "x");
            EXPECT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            // The socket file is made by bind; the caller closes the descriptor once the call
            // under test is over.
            return socketFd;
        }
        }
        return -1;
    }

    TempDir m_elsewhere; // outside drive C
    // Initialised from m_elsewhere, so it has to stay declared after it.
    fs::path m_victim = m_elsewhere.Path() / "file";
};

// Nothing at the name may lead the call elsewhere, make it wait, or be changed by a refusal.
TEST_P(KernelFilePlanted, NeitherFollowsNorWaitsWhereWindowsWouldNot)
{
    const PlantedCase& c = GetParam();
    const bool inLinkedDirectory = c.plant == Plant::LinkedDirectory;
    const char* planted = inLinkedDirectory ? "linked" : "x";
    const int held = PlantAt(c.plant);
    struct stat before {};
    // lstat describes the link itself, where stat would describe its target and fail for a
    // dangling link or a loop.
    ASSERT_EQ(lstat(planted, &before), 0);
    const wchar_t* path = inLinkedDirectory ? L"c:\\linked\\x" : L"c:\\x";

    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // Opening a FIFO can block until its other end is opened, hence the limit. The last error
    // belongs to a thread, so it is read inside the lambda, on whichever thread made the call and
    // before another call can change it.
    WithinSeconds(10, "CreateFileW", [&] {
        file = CreateFileW(path, c.access, 0, nullptr, c.disposition, c.flags, nullptr);
        error = GetLastError();
    });
    if (c.code == 0) {
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << error;
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, "new", 3, &written, nullptr));
        EXPECT_TRUE(CloseHandle(file));
        // For the linked directory this reads the new file "x" beside the victim, which is named
        // "file" and so keeps its own content.
        EXPECT_EQ(ReadFileBytes(inLinkedDirectory ? "linked/x" : "x"), "new");
    } else {
        EXPECT_EQ(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, c.code);
    }
    // Closed only now, as the FIFO's reader must exist during the call.
    if (held >= 0)
        close(held);

    struct stat after {};
    ASSERT_EQ(lstat(planted, &after), 0);
    // Compares only the file type bits, so a link replaced by a regular file is caught while
    // changed times or sizes are not.
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << "the planted object was replaced";
    // symlink_status does not follow links, so a link left at the victim's name would count as
    // existing too.
    if (c.victimAfter == nullptr)
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_victim))) << "created through the link";
    else
        EXPECT_EQ(ReadFileBytes(m_victim), c.victimAfter);
}

const DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT;

// The flag concerns the last part of the path only: "x" as a link is refused with it, but a file
// inside a linked directory still opens. Without the flag the link to a file is followed and the
// victim becomes "new". A device, FIFO or socket is refused with or without the flag, the device
// even when reached through a link. Rows that never write a victim expect null.
INSTANTIATE_TEST_SUITE_P(
    Plants, KernelFilePlanted,
    testing::Values(PlantedCase{"LinkNotFollowedForReplacing", Plant::LinkToAFile, kNoFollow,
                                kWrite, CREATE_ALWAYS, ERROR_CANT_ACCESS_FILE, "precious"},
                    PlantedCase{"LinkNotFollowedForOpening", Plant::LinkToAFile, kNoFollow,
                                kRead | kWrite, OPEN_ALWAYS, ERROR_CANT_ACCESS_FILE, "precious"},
                    PlantedCase{"LinkNotFollowedForTruncating", Plant::LinkToAFile, kNoFollow,
                                kWrite, TRUNCATE_EXISTING, ERROR_CANT_ACCESS_FILE, "precious"},
                    PlantedCase{"LinkFollowedWithoutTheFlag", Plant::LinkToAFile, 0, kWrite,
                                CREATE_ALWAYS, 0, "new"},
                    PlantedCase{"DanglingLinkNotFollowed", Plant::DanglingLink, kNoFollow, kWrite,
                                CREATE_ALWAYS, ERROR_CANT_ACCESS_FILE, nullptr},
                    PlantedCase{"LinkToADirectoryNotFollowed", Plant::LinkToADirectory, kNoFollow,
                                kWrite, CREATE_ALWAYS, ERROR_CANT_ACCESS_FILE, nullptr},
                    PlantedCase{"LinkLoop", Plant::LinkLoop, 0, kRead, OPEN_EXISTING,
                                ERROR_CANT_RESOLVE_FILENAME, nullptr},
                    PlantedCase{"DeviceBehindALink", Plant::LinkToADevice, 0, kWrite, CREATE_ALWAYS,
                                ERROR_CANT_ACCESS_FILE, nullptr},
                    PlantedCase{"FifoForWriting", Plant::Fifo, kNoFollow, kWrite, CREATE_ALWAYS,
                                ERROR_CANT_ACCESS_FILE, nullptr},
                    PlantedCase{"FifoForReading", Plant::Fifo, 0, kRead, OPEN_EXISTING,
                                ERROR_CANT_ACCESS_FILE, nullptr},
                    PlantedCase{"FifoWithAReader", Plant::FifoWithAReader, kNoFollow, kWrite,
                                CREATE_ALWAYS, ERROR_CANT_ACCESS_FILE, nullptr},
                    PlantedCase{"Socket", Plant::Socket, 0, kRead | kWrite, OPEN_ALWAYS,
                                ERROR_CANT_ACCESS_FILE, nullptr},
                    PlantedCase{"FileInALinkedDirectory", Plant::LinkedDirectory, kNoFollow, kWrite,
                                CREATE_ALWAYS, 0, "precious"}),
    CaseName());

struct DispositionCase {
    const char* name;
    DWORD disposition;
    DWORD access;
    bool exists;
    DWORD lastError; // after success
    const char* content;
};

ZIRIR_NAMED_CASE(DispositionCase, name)

class KernelFileDisposition : public KernelFiles,
                              public testing::WithParamInterface<DispositionCase> {};

// Covers the calls that succeed: the last error and the content that each disposition leaves, with
// and without a file already there.
TEST_P(KernelFileDisposition, OpensWithTheContentAndLastErrorOfWindows)
{
    const DispositionCase& c = GetParam();
    if (c.exists)
        WriteText("f", "old");
    // A value that no row expects, so a successful call that leaves the last error untouched fails
    // the check.
    SetLastError(12345);
    const HANDLE file = CreateFileW(L"c:\\f", c.access, 0, nullptr, c.disposition, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    EXPECT_EQ(GetLastError(), c.lastError);
    EXPECT_TRUE(CloseHandle(file));
    // Several rows expect empty content, so it is shown first that a regular file is there at all.
    ASSERT_TRUE(fs::is_regular_file("f"));
    EXPECT_EQ(ReadFileBytes("f"), c.content);
}

// CREATE_ALWAYS and OPEN_ALWAYS succeed with 183 when the file existed and 0 when they made it,
// which is how a caller tells the two apart. OPEN_EXISTING and TRUNCATE_EXISTING leave 0.
// CREATE_ALWAYS empties the file even with read access only, where TRUNCATE_EXISTING is refused.
INSTANTIATE_TEST_SUITE_P(
    Dispositions, KernelFileDisposition,
    testing::Values(
        DispositionCase{"CreateAlwaysReplaces", CREATE_ALWAYS, kWrite, true, 183, ""},
        DispositionCase{"CreateAlwaysCreates", CREATE_ALWAYS, kWrite, false, 0, ""},
        DispositionCase{"CreateAlwaysForReadingReplaces", CREATE_ALWAYS, kRead, true, 183, ""},
        DispositionCase{"OpenAlwaysKeeps", OPEN_ALWAYS, kWrite, true, 183, "old"},
        DispositionCase{"OpenAlwaysCreates", OPEN_ALWAYS, kWrite, false, 0, ""},
        DispositionCase{"CreateNewCreates", CREATE_NEW, kWrite, false, 0, ""},
        DispositionCase{"OpenExistingKeeps", OPEN_EXISTING, kRead | kWrite, true, 0, "old"},
        DispositionCase{"TruncateExistingEmpties", TRUNCATE_EXISTING, kWrite, true, 0, ""}),
    CaseName());

// Two openers of one existing file. The first uses OPEN_EXISTING in each row; the second also
// chooses its disposition.
struct ShareCase {
    const char* name;
    DWORD firstAccess, firstShare;
    DWORD secondAccess, secondShare, secondDisposition;
    bool secondOpens;
};

ZIRIR_NAMED_CASE(ShareCase, name)

class KernelFileSharing : public KernelFiles, public testing::WithParamInterface<ShareCase> {};

// Opens the file twice. If the second opener must be refused, the same call is repeated after the
// first handle is closed, which shows that the hold alone was the reason.
TEST_P(KernelFileSharing, ShareModeZeroKeepsEveryOtherOpenerOut)
{
    const ShareCase& c = GetParam();
    WriteText("f", "kept");
    const HANDLE first =
        CreateFileW(L"c:\\f", c.firstAccess, c.firstShare, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    const HANDLE second = CreateFileW(L"c:\\f", c.secondAccess, c.secondShare, nullptr,
                                      c.secondDisposition, 0, nullptr);
    if (c.secondOpens) {
        EXPECT_NE(second, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        EXPECT_TRUE(CloseHandle(second));
        EXPECT_TRUE(CloseHandle(first));
        return;
    }
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The share check has to come before any truncation. With CREATE_ALWAYS or TRUNCATE_EXISTING,
    // an open that truncated at once would empty the file even though the call then failed.
    EXPECT_EQ(ReadFileBytes("f"), "kept") << "a refused opener changed the held file";

    // The hold ends with the handle.
    EXPECT_TRUE(CloseHandle(first));
    // This may replace or empty the file, so the content had to be checked before it.
    const HANDLE later = CreateFileW(L"c:\\f", c.secondAccess, c.secondShare, nullptr,
                                     c.secondDisposition, 0, nullptr);
    EXPECT_NE(later, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    CloseHandle(later);
}

const DWORD kShareBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Exclusion works both ways: a first opener with share mode 0 refuses a sharing one, and a second
// opener asking for 0 is refused because a sharing one is already there. Only two openers that
// both share get in together.
INSTANTIATE_TEST_SUITE_P(Openers, KernelFileSharing,
                         testing::Values(ShareCase{"ExclusiveRefusesSharedReader", kWrite, 0, kRead,
                                                   kShareBoth, OPEN_EXISTING, false},
                                         ShareCase{"ExclusiveRefusesExclusive", kWrite, 0, kWrite,
                                                   0, OPEN_EXISTING, false},
                                         ShareCase{"SharedRefusesExclusive", kRead, kShareBoth,
                                                   kWrite, 0, OPEN_EXISTING, false},
                                         ShareCase{"SharedRefusesExclusiveReplacement", kRead,
                                                   kShareBoth, kWrite, 0, CREATE_ALWAYS, false},
                                         ShareCase{"ExclusiveRefusesSharedTruncation", kRead, 0,
                                                   kWrite, kShareBoth, TRUNCATE_EXISTING, false},
                                         ShareCase{"SharedAdmitsShared", kRead, kShareBoth, kWrite,
                                                   kShareBoth, OPEN_EXISTING, true}),
                         CaseName());

TEST_F(KernelFiles, WriteFileAppendsEachCallAtOnceAndCountsIt)
{
    const HANDLE file = CreateFileW(L"c:\\f", kWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A starting value that no write here produces, so the count must come from the call.
    DWORD written = 99;
    EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    // Nothing is held back: the bytes are in the file before the handle is closed.
    EXPECT_EQ(ReadFileBytes("f"), "abc");
    // Writing nothing is a success and still sets the count, here from 3 back to 0.
    EXPECT_TRUE(WriteFile(file, "", 0, &written, nullptr));
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(WriteFile(file, "de", 2, &written, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    // The second write continues where the first ended: "abc", then nothing, then "de".
    EXPECT_EQ(ReadFileBytes("f"), "abcde");
}

// Each refusal must set its own code and reset the count, and none may leave bytes in the file.
TEST_F(KernelFiles, WriteFileRefusesWhatWindowsRefuses)
{
    const HANDLE reader = CreateFileW(L"c:\\r", kRead, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const HANDLE writer = CreateFileW(L"c:\\w", kWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const HANDLE closed = CreateFileW(L"c:\\c", kWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    // No file is opened between this close and the checks below, so the old handle value cannot
    // come to name a new file.
    ASSERT_TRUE(CloseHandle(closed));
    OVERLAPPED overlapped{};

    struct Case {
        const char* name;
        HANDLE file;
        LPOVERLAPPED overlapped;
        DWORD code;
    };
    const Case cases[] = {
        {"ReadOnlyHandle", reader, nullptr, ERROR_ACCESS_DENIED},
        {"Overlapped", writer, &overlapped, ERROR_INVALID_PARAMETER},
        {"ClosedHandle", closed, nullptr, ERROR_INVALID_HANDLE},
        {"NullHandle", nullptr, nullptr, ERROR_INVALID_HANDLE},
        {"InvalidHandleValue", INVALID_HANDLE_VALUE, nullptr, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused call must still write the count: 99 has to become 0.
        DWORD written = 99;
        SetLastError(0);
        EXPECT_FALSE(WriteFile(c.file, "abc", 3, &written, c.overlapped));
        EXPECT_EQ(GetLastError(), c.code);
        EXPECT_EQ(written, 0u);
    }
    // The cast gives the three elements one type; a bare nullptr would keep the list's type from
    // being deduced.
    for (HANDLE handle : {closed, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(CloseHandle(writer));
    // The overlapped write used a valid, writable handle, so the empty file shows that it was
    // refused before any byte was written.
    EXPECT_EQ(ReadFileBytes("w"), "");
}

// With the file-size limit at 1000 bytes, a write of 1600 lands 1000 and the next one none.
ZIRIR_SCENARIO(WriteBeyondTheFileSizeLimit)
{
    // The signal's default action would end the process; once it is ignored, a write past the
    // limit fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    // Applies to the whole process, and an unprivileged process cannot raise a lowered hard limit
    // again, so this must not run in the test process itself.
    setrlimit(RLIMIT_FSIZE, &limit);
    const HANDLE file = CreateFileW(L"c:\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    const std::string block(1600, 'b');
    // The first call crosses the limit part way and the second starts exactly at it.
    for (int call = 0; call < 2; ++call) {
        DWORD written = 99;
        const BOOL ok = WriteFile(file, block.data(), 1600, &written, nullptr);
        std::printf("%d %u %u|", ok, written, GetLastError());
    }
    CloseHandle(file);
}

TEST_F(KernelFiles, ShortWriteFailsAsDiskFullWithTheBytesThatLanded)
{
    const ScenarioResult result = RunScenario("WriteBeyondTheFileSizeLimit");
    EXPECT_EQ(result.exitCode, 0);
    // The first call lands 1000 of 1600 bytes and still returns FALSE with the count 1000. The
    // second lands none. Both give 112, the ERROR_DISK_FULL that EFBIG maps to.
    EXPECT_EQ(result.output, "0 1000 112|0 0 112|");
    EXPECT_EQ(ReadFileBytes("f"), std::string(1000, 'b'));
}

TEST_F(KernelFiles, LastErrorBelongsToTheThread)
{
    SetLastError(7);
    // Differs from both the 0 of a new thread and the 7 set above, so the value seen must have
    // been read by the thread.
    DWORD seenByThread = 99;
    std::thread([&] {
        seenByThread = GetLastError();
        // Fails because the directory is missing, which sets an error in this thread; the 7 of the
        // calling thread must survive it.
        CreateFileW(L"c:\\missing\\f", kWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    }).join();
    EXPECT_EQ(seenByThread, 0u);
    EXPECT_EQ(GetLastError(), 7u);
}

// Prints every descriptor of this process that refers to the file named.
ZIRIR_SCENARIO(ListDescriptorsOf)
{
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The links in /proc/self/fd hold absolute, resolved paths, so the argument has to be in
        // that form to match. An entry that cannot be read gives an empty path and is passed over.
        if (fs::read_symlink(entry.path(), error) == fs::path(args.at(0)))
            std::printf("%s ", entry.path().filename().c_str());
    }
}

TEST_F(KernelFiles, NoHandleReachesAChildProcess)
{
    const HANDLE file = CreateFileW(L"c:\\f", kWrite, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ChildOptions options;
    // canonical resolves links in the temporary path; otherwise the comparison could miss an
    // inherited descriptor and the test would pass wrongly.
    options.args = {fs::canonical("f").string()};
    EXPECT_EQ(RunScenario("ListDescriptorsOf", options).output, "");
    // Closed only after the child has run, since a handle closed earlier could not have been
    // inherited.
    CloseHandle(file);
}

} // namespace
} // namespace zirir::test
