// The workers' drive C folders on Linux. Each batch's folders hold a lock file that the batch and
// its workers keep locked; a folder whose lock nobody holds was left by a batch that was killed,
// and the next batch removes it (one without a lock file is still being made).
#include "batch/ScratchSpace.h"

#include "batch/CgroupLimits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace zirir::host {

namespace {

namespace fs = std::filesystem;

const char* const kMemoryPrefix = "zirir-batch.";

uint64_t FreeBytes(const fs::path& folder)
{
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

bool MemoryBacked(const fs::path& folder)
{
    struct statfs info {};
    return statfs(folder.c_str(), &info) == 0 &&
           (info.f_type == TMPFS_MAGIC ||
            info.f_type == static_cast<decltype(info.f_type)>(RAMFS_MAGIC)) &&
           access(folder.c_str(), W_OK | X_OK) == 0;
}

// Locks `folder`/lock if the folder has one; the descriptor, or -1 when it has none or another
// process holds it. A folder without a lock file is being made.
int LockIfThere(const fs::path& folder)
{
    const int descriptor = open((folder / "lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return -1;
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Removes the folders named `prefix`... in `parent` that are ours and that no batch holds.
void RemoveAbandoned(const fs::path& parent, const std::string& prefix)
{
    std::error_code error;
    fs::directory_iterator entries(parent, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path folder = entries->path();
        struct stat info {};
        if (folder.filename().string().rfind(prefix, 0) != 0 || lstat(folder.c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode) || info.st_uid != geteuid())
            continue;
        const int lock = LockIfThere(folder);
        if (lock < 0)
            continue;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        close(lock);
    }
}

// A new folder `parent`/`prefix`XXXXXX, locked. Its lock file is made and locked under a name of
// its own and then renamed, so that a batch sweeping `parent` at the same time finds either no
// lock file or one that is held, and leaves the folder alone.
fs::path MakeLocked(const fs::path& parent, const std::string& prefix, int& lock,
                    std::string& error)
{
    std::string name = (parent / (prefix + "XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) {
        error = "cannot make a folder in " + parent.string() + ": " + std::strerror(errno);
        return {};
    }
    std::string staged = name + "/lock.XXXXXX";
    lock = mkostemp(staged.data(), O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0 ||
        rename(staged.c_str(), (name + "/lock").c_str()) != 0) {
        error = "cannot lock " + name + ": " + std::strerror(errno);
        if (lock >= 0)
            close(lock);
        std::error_code ignored;
        fs::remove_all(name, ignored);
        return {};
    }
    return name;
}

std::string HostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
        return "host";
    return name;
}

std::string SlotName(int slot)
{
    return "worker-" + std::to_string(slot);
}

} // namespace

std::unique_ptr<ScratchSpace> ScratchSpace::Create(const fs::path& outputDirectory, bool keepDumps,
                                                   int jobs, std::string& error)
{
    std::unique_ptr<ScratchSpace> space(new ScratchSpace());
    space->m_keepDumps = keepDumps;
    space->m_jobs = jobs;
    space->m_owner = getpid();

    // The memory-backed candidate with the most room.
    std::vector<fs::path> candidates;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime)
        candidates.emplace_back(runtime);
    candidates.emplace_back("/dev/shm");
    fs::path memory;
    uint64_t mostFree = 0;
    for (const fs::path& candidate : candidates) {
        if (!MemoryBacked(candidate))
            continue;
        RemoveAbandoned(candidate, kMemoryPrefix);
        if (const uint64_t free = FreeBytes(candidate); free > mostFree) {
            memory = candidate;
            mostFree = free;
        }
    }
    // Absolute, as the links to it are made from elsewhere.
    std::error_code fsError;
    const fs::path beside = fs::absolute(outputDirectory, fsError);
    const std::string diskPrefix = ".zirir-batch." + HostName() + ".";
    RemoveAbandoned(beside, diskPrefix);
    int lock = -1;
    space->m_disk = MakeLocked(beside, diskPrefix, lock, error);
    if (space->m_disk.empty())
        return nullptr;
    space->m_locks.push_back(lock);
    if (!memory.empty()) {
        std::string ignored;
        space->m_memory = MakeLocked(memory, kMemoryPrefix, lock, ignored);
        if (!space->m_memory.empty())
            space->m_locks.push_back(lock);
        // Shared with the workers, which are forks: each claims its recording's dumps there.
        void* claims = mmap(nullptr, sizeof(std::atomic<int64_t>) * static_cast<size_t>(jobs),
                            PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (claims == MAP_FAILED) {
            std::error_code fsError;
            fs::remove_all(space->m_memory, fsError);
            space->m_memory.clear();
        } else {
            space->m_claims = static_cast<std::atomic<int64_t>*>(claims);
            for (int slot = 0; slot < jobs; ++slot)
                new (&space->m_claims[slot]) std::atomic<int64_t>(0);
            // Files on memory are charged to the batch's control group: a Slurm task's or a
            // pod's limit holds them too.
            uint64_t room = mostFree;
            if (const int64_t limit = ReadCgroupLimits().memoryRoom; limit >= 0)
                room = std::min(room, static_cast<uint64_t>(limit));
            space->m_memoryBudget = static_cast<int64_t>(room / 2);
        }
    }
    return space;
}

ScratchSpace::~ScratchSpace()
{
    if (getpid() != m_owner)
        return;
    std::error_code error;
    for (const fs::path& folder : {m_memory, m_disk})
        if (!folder.empty())
            fs::remove_all(folder, error);
    for (const int lock : m_locks)
        close(lock);
    if (m_claims != nullptr)
        munmap(m_claims, sizeof(std::atomic<int64_t>) * static_cast<size_t>(m_jobs));
}

fs::path ScratchSpace::DriveC(int slot) const
{
    return (m_memory.empty() ? m_disk : m_memory) / SlotName(slot);
}

fs::path ScratchSpace::DumpFolder(int slot) const
{
    return m_disk / (SlotName(slot) + "-dumps");
}

bool ScratchSpace::PrepareDriveC(int slot, std::string& error) const
{
    Clear(slot);
    std::error_code fsError;
    fs::remove_all(DriveC(slot), fsError);
    if (!fs::create_directories(DriveC(slot), fsError) && fsError) {
        error = "cannot make " + DriveC(slot).string() + ": " + fsError.message();
        return false;
    }
    return true;
}

bool ScratchSpace::PlaceDumps(int slot, int64_t dumpBytes, std::string& error) const
{
    if (m_memory.empty())
        return true; // drive C is on disk already
    bool fits = false;
    if (!m_keepDumps && dumpBytes >= 0) {
        int64_t claimed = 0;
        for (int other = 0; other < m_jobs; ++other)
            if (other != slot)
                claimed += m_claims[other].load();
        // Two workers that look at once may both take the room one of them leaves: the budget,
        // half of what the memory had, takes that.
        fits = claimed + dumpBytes <= m_memoryBudget;
    }
    m_claims[slot] = fits ? dumpBytes : 0;
    const fs::path link = DriveC(slot) / "KORVDll_dump";
    std::error_code fsError;
    const bool linked = fs::is_symlink(link, fsError);
    if (fits == !linked)
        return true;
    // The folder is empty between recordings: it becomes a link to disk, or a folder again.
    fs::remove(link, fsError);
    if (fits)
        return true; // the library makes the folder
    fs::create_directories(DumpFolder(slot), fsError);
    fs::create_directory_symlink(DumpFolder(slot), link, fsError);
    if (fsError) {
        error = "cannot link " + link.string() + " to " + DumpFolder(slot).string() + ": " +
                fsError.message();
        return false;
    }
    return true;
}

void ScratchSpace::Clear(int slot) const
{
    if (m_claims != nullptr)
        m_claims[slot] = 0;
    std::error_code error;
    std::error_code ignored;
    for (const fs::path& folder : {DriveC(slot) / "KORVDll_dump", DumpFolder(slot)}) {
        if (fs::is_symlink(folder, error))
            continue;
        fs::directory_iterator entries(folder, error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error))
            fs::remove_all(entries->path(), ignored);
    }
}

} // namespace zirir::host
