// The batch's scratch folders in-process (Linux): batches started at once in one output folder
// keep the folders they make, and a batch removes only the folders of batches that are gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "Files.h"
#include "NamedCases.h"
#include "batch/ScratchSpace.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;
using host::ScratchSpace;

std::string HostName()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// What a batch's folder must hold while it runs: its lock, and a drive C it can make.
bool Usable(const ScratchSpace& space, std::string& why)
{
    for (const fs::path& folder : {space.DiskFolder(), space.MemoryFolder()})
        if (!folder.empty() && !fs::exists(folder / "lock")) {
            why = folder.string() + " lost its lock file";
            return false;
        }
    return space.PrepareDriveC(0, why) && fs::is_directory(space.DriveC(0));
}

// Each process makes and removes its scratch space again and again while the others do the same,
// as shards started at once into one output folder do; a batch that sweeps the folder while
// another makes its own must leave that one alone.
TEST(ScratchSpace, BatchesStartedAtOnceInOneFolderKeepTheirFolders)
{
    TempDir dir;
    constexpr int kProcesses = 8;
    constexpr int kRounds = 150;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int round = 0; round < kRounds; ++round) {
                std::string error;
                const std::unique_ptr<ScratchSpace> space =
                    ScratchSpace::Create(dir.Path(), false, 1, error);
                if (space == nullptr || !Usable(*space, error)) {
                    std::fprintf(stderr, "round %d: %s\n", round, error.c_str());
                    _exit(1);
                }
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "process " << child;
    }
    // Each removed what it made.
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}

struct Leftover {
    const char* name;
    const char* machine; // in the folder's name; null: this one
    bool isFolder;
    bool hasLock;
    bool lockHeld;
    bool removed;
};

ZIRIR_NAMED_CASE(Leftover, name)

const Leftover kLeftovers[] = {
    {"AbandonedFolder", nullptr, true, true, false, true},
    {"FolderBeingMade", nullptr, true, false, false, false},
    {"FolderOfARunningBatch", nullptr, true, true, true, false},
    {"FolderOfAnotherMachine", "othermachine", true, true, false, false},
    {"FileOfTheName", nullptr, false, false, false, false},
};

class ScratchSpaceLeftovers : public testing::TestWithParam<Leftover> {};

// The folder beside the outputs: what a batch finds there when it starts.
TEST_P(ScratchSpaceLeftovers, ABatchRemovesOnlyFoldersNoProcessHolds)
{
    const Leftover& leftover = GetParam();
    TempDir dir;
    const fs::path path =
        dir.Path() /
        (".zirir-batch." + (leftover.machine ? leftover.machine : HostName()) + ".a1b2c3");
    if (leftover.isFolder) {
        fs::create_directory(path);
        std::ofstream(path / "worker-0-dumps.in") << "dump";
    } else {
        std::ofstream(path) << "not ours";
    }
    int held = -1;
    if (leftover.hasLock) {
        std::ofstream(path / "lock").flush();
        if (leftover.lockHeld) {
            held = open((path / "lock").c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
    }

    std::string error;
    const std::unique_ptr<ScratchSpace> space = ScratchSpace::Create(dir.Path(), false, 1, error);

    ASSERT_NE(space, nullptr) << error;
    EXPECT_EQ(fs::exists(path), !leftover.removed);
    if (leftover.isFolder && !leftover.removed) {
        EXPECT_TRUE(fs::exists(path / "worker-0-dumps.in"));
    }
    EXPECT_TRUE(fs::exists(space->DiskFolder() / "lock"));
    EXPECT_EQ(space->DiskFolder().parent_path(), fs::absolute(dir.Path()));
    if (held >= 0)
        close(held);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, ScratchSpaceLeftovers, testing::ValuesIn(kLeftovers),
                         CaseName());

} // namespace
} // namespace zirir::test
