// What the control groups of this process let it use (Linux): a Slurm task's --mem and
// --cpus-per-task, a Kubernetes pod's limits. Memory-backed files are charged to the group of the
// process that writes them, and a CPU quota is not seen in the affinity mask.
#pragma once

#include <cstdint>
#include <filesystem>

namespace zirir::host {

struct CgroupLimits {
    // Bytes the process may still take: the least, over its group and the groups above it, of
    // the limit (cgroup v2 memory.max, or memory.high where lower; v1 memory.limit_in_bytes) less
    // what the group uses now. -1: no limit.
    int64_t memoryRoom = -1;
    // The CPUs the least quota over those groups gives (v2 cpu.max; v1 cpu.cfs_quota_us over
    // cpu.cfs_period_us), rounded up. 0: no quota.
    int cpus = 0;
};

// Read from /proc/self/cgroup, /proc/self/mountinfo and the groups' files below `root` (the
// file system's root, or a test's folder of such files).
CgroupLimits ReadCgroupLimits(const std::filesystem::path& root = "/");

} // namespace zirir::host
