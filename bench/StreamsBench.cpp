// Streams: N processes side by side, each in a working directory of its own, each running one
// hour of blocks (72,000) through the library with both dumps on; the per-process time at N
// against N = 1. The same for N processes of the floor (the same writes and copies, no library)
// shows what the file system alone costs. Prints one line per N:
//   streams N slowdown S per_process_ms M dirty_peak_mb D throttle_mb T floor_slowdown F
// While they run, the kernel's dirty and writeback pages are sampled: from the throttle (halfway
// between the background and the foreground dirty limits) on, writers wait for the disk.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform.h"
#include "bench/BlockSides.h"
#include "tests/reliability/TestEffect.h"

namespace {

namespace fs = std::filesystem;
constexpr int kBlocks = 72000;
constexpr int kRounds = 3;

// /proc/meminfo in kB, by name.
std::map<std::string, double> MemInfo()
{
    std::map<std::string, double> values;
    std::ifstream in("/proc/meminfo");
    std::string name;
    double kib;
    std::string unit;
    while (in >> name >> kib) {
        name.pop_back(); // the colon
        values[name] = kib;
        std::getline(in, unit);
    }
    return values;
}

double ReadNumber(const char* path)
{
    std::ifstream in(path);
    double value = 0;
    in >> value;
    return value;
}

// Where balance_dirty_pages starts to hold writers back, in MB: halfway between the background
// and the foreground limit, of the memory that can hold dirty pages.
double ThrottleMb()
{
    const auto info = MemInfo();
    const double dirtyable =
        (info.at("MemFree") + info.at("Active(file)") + info.at("Inactive(file)")) / 1024;
    const auto limit = [dirtyable](const char* bytes, const char* ratio) {
        const double b = ReadNumber(bytes);
        return b > 0 ? b / (1024 * 1024) : dirtyable * ReadNumber(ratio) / 100;
    };
    return (limit("/proc/sys/vm/dirty_bytes", "/proc/sys/vm/dirty_ratio") +
            limit("/proc/sys/vm/dirty_background_bytes", "/proc/sys/vm/dirty_background_ratio")) /
           2;
}

double DirtyMb()
{
    const auto info = MemInfo();
    return (info.at("Dirty") + info.at("Writeback")) / 1024;
}

// One stream, in a child: set up in its own folder, report ready, wait for the start, then time
// an hour of blocks and write the nanoseconds to `result`.
template <typename Side>
[[noreturn]] void Stream(const fs::path& folder, int ready, int start, int result)
{
    fs::create_directories(folder);
    fs::current_path(folder);
    int status = 1;
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        {
            zirir::test::TestEffectOptions options;
            options.output = zirir::test::TestOutput::Copy;
            zirir::test::TestEffectClass effectClass(options);
            Side library;
            char byte = library.Ready() ? 1 : 0;
            if (write(ready, &byte, 1) == 1 && read(start, &byte, 1) == 0 && library.Ready()) {
                const auto begin = std::chrono::steady_clock::now();
                bool ok = true;
                for (int block = 0; block < kBlocks; ++block)
                    ok = library.Block() && ok;
                const double ns = std::chrono::duration<double, std::nano>(
                                      std::chrono::steady_clock::now() - begin)
                                      .count();
                if (ok && write(result, &ns, sizeof ns) == sizeof ns)
                    status = 0;
            }
        }
        CoUninitialize();
    }
    std::error_code error;
    fs::current_path("..", error);
    fs::remove_all(folder, error);
    _exit(status);
}

struct Round {
    std::vector<double> ms; // per process
    double dirtyPeakMb = 0;
};

template <typename Side> bool RunStreams(int n, Round& round)
{
    int ready[2], start[2], result[2];
    if (pipe(ready) != 0 || pipe(start) != 0 || pipe(result) != 0)
        return false;
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(start[1]);
            Stream<Side>(fs::current_path() / ("stream-" + std::to_string(i)), ready[1], start[0],
                         result[1]);
        }
        children.push_back(child);
    }
    close(ready[1]);
    close(start[0]);
    close(result[1]);
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        char byte = 0;
        ok = read(ready[0], &byte, 1) == 1 && byte == 1 && ok;
    }
    close(start[1]); // every stream starts now
    // Sampled until every stream has reported.
    std::thread results([&] {
        double ns;
        while (read(result[0], &ns, sizeof ns) == sizeof ns)
            round.ms.push_back(ns / 1e6);
    });
    bool running = true;
    while (running) {
        round.dirtyPeakMb = std::max(round.dirtyPeakMb, DirtyMb());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running = false;
        for (pid_t& child : children) {
            int status;
            if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
                ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
                child = 0;
            }
            running = running || child > 0;
        }
    }
    results.join();
    close(ready[0]);
    close(result[0]);
    return ok && round.ms.size() == static_cast<size_t>(n);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> counts = {1, 2, 4};
    if (cores > 4)
        counts.push_back(cores);
    const double throttleMb = ThrottleMb();
    // Per-process median of each round, of the library's streams and of the floor's.
    std::map<int, std::vector<double>> library, floor;
    std::map<int, double> dirtyPeakMb;
    for (int r = 0; r < kRounds; ++r) {
        for (int n : counts) {
            Round round, floorRound;
            if (!RunStreams<zirir::bench::LibrarySide>(n, round) ||
                !RunStreams<zirir::bench::FloorSide>(n, floorRound)) {
                std::fprintf(stderr, "a stream of %d failed\n", n);
                return 1;
            }
            library[n].push_back(Median(round.ms));
            floor[n].push_back(Median(floorRound.ms));
            dirtyPeakMb[n] = std::max(dirtyPeakMb[n], round.dirtyPeakMb);
        }
    }
    for (int n : counts) {
        const double ms = Median(library[n]);
        std::printf("streams %d slowdown %.3f per_process_ms %.0f dirty_peak_mb %.0f throttle_mb "
                    "%.0f floor_slowdown %.3f\n",
                    n, ms / Median(library[1]), ms, dirtyPeakMb[n], throttleMb,
                    Median(floor[n]) / Median(floor[1]));
    }
    return 0;
}
