// The control groups' limits read from a folder of the files Linux shows, for the layouts a batch
// meets: cgroup v2 with the limit on the process's group or one above it, v1, the hybrid of both,
// a container's own group at the mount point, and none.
#include <gtest/gtest.h>

#include <fstream>
#include <utility>
#include <vector>

#include "Files.h"
#include "NamedCases.h"
#include "batch/CgroupLimits.h"

namespace zirir::test {
namespace {

namespace fs = std::filesystem;

const char* const kUnifiedMount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";
const char* const kV1Mounts =
    "24 23 0:21 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs ro,mode=755\n"
    "31 24 0:27 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec - cgroup cgroup rw,memory\n"
    "32 24 0:28 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "33 24 0:29 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw\n";

struct Layout {
    const char* name;
    const char* cgroup;                                     // /proc/self/cgroup
    const char* mountinfo;                                  // /proc/self/mountinfo
    std::vector<std::pair<const char*, const char*>> files; // below the root: contents
    int64_t memoryRoom;
    int cpus;
};

ZIRIR_NAMED_CASE(Layout, name)

const Layout kLayouts[] = {
    {"V2LimitsOnTheProcesssGroup",
     "0::/user.slice/batch.scope\n",
     kUnifiedMount,
     {{"sys/fs/cgroup/user.slice/batch.scope/memory.max", "4294967296\n"},
      {"sys/fs/cgroup/user.slice/batch.scope/memory.current", "1073741824\n"},
      {"sys/fs/cgroup/user.slice/batch.scope/cpu.max", "200000 100000\n"},
      {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
      {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
     3221225472,
     2},
    // Slurm limits the job; its step's and task's groups below it have none of their own.
    {"V2LimitsOnAGroupAbove",
     "0::/system.slice/slurmstepd.scope/job_7/step_batch/user/task_0\n",
     kUnifiedMount,
     {{"sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/step_batch/user/task_0/memory.max",
       "max\n"},
      {"sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/step_batch/user/task_0/memory.current",
       "1000\n"},
      {"sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/step_batch/user/task_0/cpu.max",
       "max 100000\n"},
      {"sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/memory.max", "1000000000\n"},
      {"sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/memory.current", "400000000\n"},
      {"sys/fs/cgroup/system.slice/slurmstepd.scope/job_7/cpu.max", "150000 100000\n"},
      {"sys/fs/cgroup/system.slice/memory.max", "max\n"},
      {"sys/fs/cgroup/system.slice/memory.current", "9000000000\n"}},
     600000000,
     2},
    // The least room over the groups, not the first limit found.
    {"V2TheTighterOfTwoLimits",
     "0::/kubepods/pod1/container\n",
     kUnifiedMount,
     {{"sys/fs/cgroup/kubepods/pod1/container/memory.max", "2000000000\n"},
      {"sys/fs/cgroup/kubepods/pod1/container/memory.current", "100000000\n"},
      {"sys/fs/cgroup/kubepods/pod1/container/cpu.max", "400000 100000\n"},
      {"sys/fs/cgroup/kubepods/pod1/memory.max", "1500000000\n"},
      {"sys/fs/cgroup/kubepods/pod1/memory.current", "1000000000\n"},
      {"sys/fs/cgroup/kubepods/pod1/cpu.max", "50000 100000\n"}},
     500000000,
     1},
    {"V2HighBelowMax",
     "0::/job\n",
     kUnifiedMount,
     {{"sys/fs/cgroup/job/memory.max", "8000000000\n"},
      {"sys/fs/cgroup/job/memory.high", "3000000000\n"},
      {"sys/fs/cgroup/job/memory.current", "1000000000\n"}},
     2000000000,
     0},
    {"V2UsedBeyondItsLimit",
     "0::/job\n",
     kUnifiedMount,
     {{"sys/fs/cgroup/job/memory.max", "1000\n"}, {"sys/fs/cgroup/job/memory.current", "5000\n"}},
     0,
     0},
    {"V2NoLimits",
     "0::/user.slice\n",
     kUnifiedMount,
     {{"sys/fs/cgroup/user.slice/memory.max", "max\n"},
      {"sys/fs/cgroup/user.slice/memory.current", "123456\n"},
      {"sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
     -1,
     0},
    // A container in a cgroup namespace sees its own group as the root of the mount.
    {"V2ContainersOwnGroupAtTheMountPoint",
     "0::/\n",
     kUnifiedMount,
     {{"sys/fs/cgroup/memory.max", "536870912\n"},
      {"sys/fs/cgroup/memory.current", "36870912\n"},
      {"sys/fs/cgroup/cpu.max", "250000 100000\n"}},
     500000000,
     3},
    // A container without a cgroup namespace: its group's path lies above what the mount shows.
    {"V2GroupOutsideTheMountsRoot",
     "0::/system.slice/docker-1.scope\n",
     "40 30 0:26 /docker/1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
     {{"sys/fs/cgroup/memory.max", "2000\n"}, {"sys/fs/cgroup/memory.current", "500\n"}},
     1500,
     0},
    {"V1Limits",
     "12:pids:/slurm/uid_0/job_3\n5:memory:/slurm/uid_0/job_3\n3:cpu,cpuacct:/slurm/uid_0/job_3\n"
     "0::/slurm/uid_0/job_3\n",
     kV1Mounts,
     {{"sys/fs/cgroup/memory/slurm/uid_0/job_3/memory.limit_in_bytes", "2147483648\n"},
      {"sys/fs/cgroup/memory/slurm/uid_0/job_3/memory.usage_in_bytes", "536870912\n"},
      {"sys/fs/cgroup/memory/slurm/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/fs/cgroup/memory/slurm/memory.usage_in_bytes", "836870912\n"},
      {"sys/fs/cgroup/cpu,cpuacct/slurm/uid_0/job_3/cpu.cfs_quota_us", "300000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/slurm/uid_0/job_3/cpu.cfs_period_us", "100000\n"},
      // The hybrid's unified hierarchy holds no controllers: what it says does not count.
      {"sys/fs/cgroup/unified/slurm/uid_0/job_3/memory.max", "1000\n"}},
     1610612736,
     3},
    {"V1NoLimits",
     "5:memory:/user.slice\n3:cpu,cpuacct:/user.slice\n",
     kV1Mounts,
     {{"sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/fs/cgroup/memory/user.slice/memory.usage_in_bytes", "1000\n"},
      {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "-1\n"},
      {"sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
     -1,
     0},
    // The group's own folder is not shown (a sandbox); the limits of those above it still hold.
    {"V1OnlyAGroupAboveShown",
     "4:memory:/sandbox/c48d\n1:cpu:/sandbox/c48d\n",
     "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
     "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
     {{"sys/fs/cgroup/memory/sandbox/memory.limit_in_bytes", "3000\n"},
      {"sys/fs/cgroup/memory/sandbox/memory.usage_in_bytes", "1000\n"},
      {"sys/fs/cgroup/cpu/sandbox/cpu.cfs_quota_us", "100000\n"},
      {"sys/fs/cgroup/cpu/sandbox/cpu.cfs_period_us", "100000\n"}},
     2000,
     1},
    // A mount point with a space, as mountinfo writes it.
    {"MountPointWithASpace",
     "0::/job\n",
     "30 25 0:26 / /sys/fs/my\\040groups rw - cgroup2 cgroup2 rw\n",
     {{"sys/fs/my groups/job/memory.max", "4000\n"},
      {"sys/fs/my groups/job/memory.current", "1000\n"}},
     3000,
     0},
    {"NoControlGroups", "", "", {}, -1, 0},
};

class CgroupLimits : public testing::TestWithParam<Layout> {};

TEST_P(CgroupLimits, AreReadFromTheGroupsFiles)
{
    const Layout& layout = GetParam();
    TempDir root;
    const auto write = [&](const fs::path& path, const std::string& text) {
        fs::create_directories((root.Path() / path).parent_path());
        std::ofstream(root.Path() / path, std::ios::binary) << text;
    };
    write("proc/self/cgroup", layout.cgroup);
    write("proc/self/mountinfo", layout.mountinfo);
    for (const auto& [path, text] : layout.files)
        write(path, text);

    const host::CgroupLimits limits = host::ReadCgroupLimits(root.Path());

    EXPECT_EQ(limits.memoryRoom, layout.memoryRoom);
    EXPECT_EQ(limits.cpus, layout.cpus);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CgroupLimits, testing::ValuesIn(kLayouts), CaseName());

} // namespace
} // namespace zirir::test
