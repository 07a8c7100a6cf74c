// The control groups' limits of this process, cgroup v2 or v1 (and the hybrid of both, where v1's
// memory and cpu controllers rule).
#include "batch/CgroupLimits.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zirir::host {

namespace {

namespace fs = std::filesystem;

// v1 writes "no limit" as the largest page-aligned value; anything this large is none.
constexpr int64_t kUnlimited = int64_t{1} << 60;

std::string ReadLine(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A whole decimal number; none for "max", an empty or missing file, or anything else.
std::optional<int64_t> ReadNumber(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    size_t used = 0;
    try {
        const long long value = std::stoll(text, &used);
        if (used != text.size())
            return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// mountinfo writes spaces and the like in paths as \ooo.
std::string Unescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Hierarchy {
    fs::path mountPoint;
    fs::path mountRoot; // the group the mount shows at its mount point
};

// The folders of the process's group and of each group above it that the mount shows, the
// process's own first.
std::vector<fs::path> Groups(const fs::path& root, const Hierarchy& hierarchy,
                             const std::string& group)
{
    // Below a cgroup namespace, or a container that mounts its own group, the path may not start
    // with the mount's root: then the mount point is the group.
    fs::path relative;
    const fs::path path(group);
    const fs::path& mountRoot = hierarchy.mountRoot;
    auto [rootEnd, pathAt] =
        std::mismatch(mountRoot.begin(), mountRoot.end(), path.begin(), path.end());
    if (rootEnd == mountRoot.end())
        for (; pathAt != path.end(); ++pathAt)
            relative /= *pathAt;
    std::vector<fs::path> groups;
    fs::path folder = root / hierarchy.mountPoint.relative_path() / relative.relative_path();
    for (;;) {
        groups.push_back(folder);
        if (relative.empty())
            break;
        relative = relative.parent_path();
        folder = folder.parent_path();
    }
    return groups;
}

std::optional<int64_t> Least(std::optional<int64_t> a, std::optional<int64_t> b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

} // namespace

CgroupLimits ReadCgroupLimits(const fs::path& root)
{
    // Which group of which hierarchy: "0::/path" for v2, "ID:controllers:/path" for v1.
    std::string unifiedGroup;
    bool unified = false;
    std::string memoryGroup, cpuGroup;
    {
        std::ifstream in(root / "proc/self/cgroup");
        for (std::string line; std::getline(in, line);) {
            const size_t first = line.find(':');
            const size_t second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos)
                continue;
            const std::string controllers = line.substr(first + 1, second - first - 1);
            const std::string group = line.substr(second + 1);
            if (line.compare(0, first, "0") == 0 && controllers.empty()) {
                unified = true;
                unifiedGroup = group;
            }
            std::istringstream names(controllers);
            for (std::string name; std::getline(names, name, ',');) {
                if (name == "memory")
                    memoryGroup = group;
                if (name == "cpu")
                    cpuGroup = group;
            }
        }
    }
    std::optional<Hierarchy> unifiedMount, memoryMount, cpuMount;
    {
        std::ifstream in(root / "proc/self/mountinfo");
        for (std::string line; std::getline(in, line);) {
            const size_t dash = line.find(" - ");
            if (dash == std::string::npos)
                continue;
            std::istringstream left(line.substr(0, dash));
            std::istringstream right(line.substr(dash + 3));
            std::string id, parent, device, mountRoot, mountPoint, type, source, options;
            left >> id >> parent >> device >> mountRoot >> mountPoint;
            right >> type >> source >> options;
            const Hierarchy hierarchy{Unescaped(mountPoint), Unescaped(mountRoot)};
            if (type == "cgroup2" && !unifiedMount) {
                unifiedMount = hierarchy;
            } else if (type == "cgroup") {
                std::istringstream names(options);
                for (std::string name; std::getline(names, name, ',');) {
                    if (name == "memory" && !memoryMount)
                        memoryMount = hierarchy;
                    if (name == "cpu" && !cpuMount)
                        cpuMount = hierarchy;
                }
            }
        }
    }

    CgroupLimits limits;
    std::optional<int64_t> room;
    if (memoryMount && !memoryGroup.empty()) {
        for (const fs::path& group : Groups(root, *memoryMount, memoryGroup)) {
            const std::optional<int64_t> limit =
                ReadNumber(ReadLine(group / "memory.limit_in_bytes"));
            if (limit && *limit < kUnlimited)
                room = Least(room,
                             *limit -
                                 ReadNumber(ReadLine(group / "memory.usage_in_bytes")).value_or(0));
        }
    } else if (unified && unifiedMount) {
        for (const fs::path& group : Groups(root, *unifiedMount, unifiedGroup)) {
            const std::optional<int64_t> limit = Least(ReadNumber(ReadLine(group / "memory.max")),
                                                       ReadNumber(ReadLine(group / "memory.high")));
            if (limit)
                room = Least(room,
                             *limit - ReadNumber(ReadLine(group / "memory.current")).value_or(0));
        }
    }
    if (room)
        limits.memoryRoom = std::max<int64_t>(0, *room);

    std::optional<int64_t> cpus;
    // The CPUs a quota of `quota` each `period` gives, rounded up.
    const auto quotaCpus = [&](std::optional<int64_t> quota, std::optional<int64_t> period) {
        if (quota && *quota > 0 && period && *period > 0)
            cpus = Least(cpus, (*quota + *period - 1) / *period);
    };
    if (cpuMount && !cpuGroup.empty()) {
        for (const fs::path& group : Groups(root, *cpuMount, cpuGroup))
            quotaCpus(ReadNumber(ReadLine(group / "cpu.cfs_quota_us")),
                      ReadNumber(ReadLine(group / "cpu.cfs_period_us")));
    } else if (unified && unifiedMount) {
        for (const fs::path& group : Groups(root, *unifiedMount, unifiedGroup)) {
            std::istringstream max(ReadLine(group / "cpu.max"));
            std::string quota, period;
            max >> quota >> period;
            quotaCpus(ReadNumber(quota), ReadNumber(period));
        }
    }
    if (cpus)
        limits.cpus = static_cast<int>(std::min<int64_t>(*cpus, 1 << 20));
    return limits;
}

} // namespace zirir::host
