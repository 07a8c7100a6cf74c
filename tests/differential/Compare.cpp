// differential_compare: runs call sequences on the Windows DLL under Wine and on the Linux build,
// compares their transcripts after the normalisations README.md lists, and for every sequence
// that differs prints its seed, the first differing line of each, and a shortened sequence that
// still differs.
//
//   differential_compare --linux BIN --windows BIN [--seeds N] [--from S] [--jobs J] [--out DIR]
//                        [--shorten K]   (the first K differing sequences are shortened; 3)
//                        [--run-limit SECONDS]   (a run still going then is ended; 60)
//   differential_compare --linux BIN --windows BIN --steps FILE [--out DIR] [--run-limit SECONDS]
//   differential_compare --check-readme README.md
//
// BIN is a build's bin folder. The Windows runs use $WINEPREFIX, whose server should be warm, and
// one at a time: every process of a prefix shares its drive C and with it the dump folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "Normalisations.h"
#include "Sequence.h"

namespace zirir::differential {

using zirir::test::ChildOptions;
using zirir::test::ReadFileBytes;

namespace {

namespace fs = std::filesystem;

struct Options {
    fs::path linuxBin;
    fs::path windowsBin;
    fs::path out = "differential";
    fs::path stepsFile;
    uint64_t from = 1;
    uint64_t seeds = 20;
    unsigned jobs = std::max(2u, std::thread::hardware_concurrency());
    int shortenings = 3; // the differing sequences that are shortened, the first ones
    // Any run still going after this is ended, and the comparison fails: a sequence takes a
    // second or two, and a hang must not hold the caller (CI) until its own limit.
    int runSeconds = 60;
};

// After this many runs that timed out no more are started: each costs a whole run limit.
constexpr int kTimeoutsBeforeStopping = 2;

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void WriteText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// One build: how its runner starts and where its drive C lies.
struct Build {
    const char* name;
    std::vector<std::string> command; // the runner, under Wine for Windows
    bool sharedDriveC;                // Wine: the prefix's, one run at a time
    fs::path driveC;                  // Wine's; Linux runs get their own working directory
};

std::mutex g_wine; // the prefix's drive C

// One build's run of a sequence: its transcript, completed with what the files left open at the
// end hold once the process is gone, or why it is not whole.
struct Run {
    std::vector<std::string> lines;
    std::string failure; // empty: the transcript is whole
    bool timedOut = false;
    bool started = true; // false: not started, after too many runs timed out
};

// Runs a sequence on one build in `dir`, for at most `seconds`.
Run RunOn(const Build& build, const std::string& steps, const fs::path& dir, int seconds)
{
    fs::create_directories(dir);
    const fs::path stepsFile = dir / "sequence.steps";
    const fs::path transcript = dir / "transcript";
    const fs::path alsa = dir / "alsa.conf";
    const std::vector<Step> parsed = ParseSteps(steps);
    WriteText(stepsFile, steps);
    WriteText(alsa, SoundConfiguration(parsed.front().Arg("device")));
    fs::remove(transcript);

    ChildOptions options;
    options.environment = {{"ALSA_CONFIG_PATH", alsa.string()}, {"WINEDEBUG", "-all"}};
    fs::path driveC = build.driveC;
    std::unique_lock<std::mutex> wine(g_wine, std::defer_lock);
    if (build.sharedDriveC) {
        wine.lock();
        fs::remove_all(driveC / "KORVDll_dump");
        options.workingDirectory = dir.string();
    } else {
        // A drive C of its own, whatever the caller's ZIRIR_DRIVE_C says.
        driveC = dir / "c";
        fs::remove_all(driveC);
        fs::create_directories(driveC);
        options.workingDirectory = driveC.string();
        options.environment.emplace_back("ZIRIR_DRIVE_C", driveC.string());
    }
    std::vector<std::string> argv = build.command;
    argv.insert(argv.end(), {"--steps", stepsFile.string(), "--transcript", transcript.string()});
    zirir::test::Child child =
        zirir::test::StartChild(argv, options, dir / "stdout", dir / "stderr");
    const zirir::test::BoundedEnd end = zirir::test::WaitChildAtMost(child, seconds);
    const int code = end.end.ShellCode();

    Run run;
    run.lines = Lines(ReadFileBytes(transcript));
    run.timedOut = end.killed;
    if (end.killed)
        run.failure = "timed out after " + std::to_string(seconds) + " s";
    else
        run.failure = TranscriptProblem(run.lines, parsed.size());
    if (!run.failure.empty()) {
        // What it said of it first: Wine says why it could not start a program on standard
        // output.
        std::string said;
        for (const char* stream : {"stderr", "stdout"}) {
            const std::vector<std::string> lines = Lines(ReadFileBytes(dir / stream));
            if (said.empty() && !lines.empty())
                said = std::string("; its ") + stream + ": " + lines.front();
        }
        run.failure = std::string(build.name) + " run: " + run.failure + " (exit code " +
                      std::to_string(code) + said + ")";
        return run;
    }
    std::vector<std::string>& lines = run.lines;
    const std::string prefix = std::string(kOpenAtExit) + " ";
    const size_t count = lines.size();
    for (size_t i = 0; i < count; ++i) {
        if (lines[i].rfind(prefix, 0) != 0)
            continue;
        const std::string rest = lines[i].substr(prefix.size());
        const std::string label = rest.substr(0, rest.find(' '));
        std::string name = rest.substr(rest.find(' ') + 1);
        name = name.substr(name.rfind('\\') + 1);
        const fs::path local = driveC / "KORVDll_dump" / name;
        std::error_code error;
        const bool exists = fs::is_regular_file(local, error);
        lines.push_back("dump " + label + " " +
                        DumpFacts(exists ? ReadFileBytes(local) : std::string(), exists));
    }
    if (code != 0)
        lines.push_back("exit code " + std::to_string(code));
    return run;
}

struct Outcome {
    bool same = true;
    std::string failure; // the comparison could not be made: why, of each run that did not finish
    size_t line = 0;     // the first that differs, counted from 1
    std::string onLinux;
    std::string onWindows;
};

Outcome Compare(const Run& onLinux, const Run& onWindows)
{
    Outcome outcome;
    for (const Run* run : {&onLinux, &onWindows})
        if (!run->failure.empty())
            outcome.failure += (outcome.failure.empty() ? "" : "; ") + run->failure;
    if (!outcome.failure.empty()) {
        outcome.same = false;
        return outcome;
    }
    const std::vector<std::string> a = Normalised(onLinux.lines);
    const std::vector<std::string> b = Normalised(onWindows.lines);
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const std::string left = i < a.size() ? a[i] : "(the transcript ends)";
        const std::string right = i < b.size() ? b[i] : "(the transcript ends)";
        if (left != right) {
            outcome = {false, {}, i + 1, left, right};
            break;
        }
    }
    return outcome;
}

class Comparison {
public:
    explicit Comparison(const Options& options) : m_options(options)
    {
        const char* prefix = std::getenv("WINEPREFIX");
        if (prefix == nullptr || *prefix == 0)
            throw std::runtime_error("WINEPREFIX is not set: the Windows runs need a prefix with "
                                     "a warm server (see README.md)");
        const char* wine = std::getenv("WINE");
        m_linux = {"linux", {(options.linuxBin / "differential_sequence").string()}, false, {}};
        m_windows = {"windows",
                     {wine != nullptr && *wine != 0 ? wine : "/usr/lib/wine/wine64",
                      (options.windowsBin / "differential_sequence.exe").string()},
                     true,
                     fs::path(prefix) / "drive_c"};
        for (const Build* build : {&m_linux, &m_windows})
            if (!fs::exists(build->command.back()))
                throw std::runtime_error("no runner " + build->command.back() +
                                         " (build the linux and windows presets first)");
    }

    // Both builds side by side: the Linux run on a thread of its own while Wine runs.
    Outcome RunBoth(const std::string& steps, const fs::path& dir)
    {
        const int limit = m_options.runSeconds;
        Run onLinux;
        std::thread native([&] { onLinux = RunOn(m_linux, steps, dir / "linux", limit); });
        const Run onWindows = RunOn(m_windows, steps, dir / "windows", limit);
        native.join();
        return Compare(onLinux, onWindows);
    }

    // Seeds from..from+count-1: Linux runs spread over the jobs, the Windows runs one by one.
    int Seeds()
    {
        const Options& o = m_options;
        const auto start = std::chrono::steady_clock::now();
        std::vector<Run> onLinux(o.seeds);
        std::vector<Run> onWindows(o.seeds);
        // Only what an earlier run of these seeds left.
        for (uint64_t i = 0; i < o.seeds; ++i)
            fs::remove_all(o.out / ("seed-" + std::to_string(o.from + i)));
        std::atomic<uint64_t> next{0};
        auto dirOf = [&](uint64_t i) { return o.out / ("seed-" + std::to_string(o.from + i)); };
        // A run, unless too many have timed out already.
        auto runOf = [&](const Build& build, uint64_t i) {
            if (m_timeouts >= kTimeoutsBeforeStopping)
                return Run{{}, std::string(build.name) + " run: not started", false, false};
            Run run = RunOn(build, StepsText(GenerateSequence(o.from + i)), dirOf(i) / build.name,
                            o.runSeconds);
            m_timeouts += run.timedOut ? 1 : 0;
            return run;
        };
        std::vector<std::thread> natives;
        for (unsigned j = 1; j < std::max(2u, o.jobs); ++j)
            natives.emplace_back([&] {
                for (uint64_t i; (i = next++) < o.seeds;)
                    onLinux[i] = runOf(m_linux, i);
            });
        double wineSeconds = 0;
        {
            const auto wineStart = std::chrono::steady_clock::now();
            for (uint64_t i = 0; i < o.seeds; ++i)
                onWindows[i] = runOf(m_windows, i);
            wineSeconds = Seconds(wineStart);
        }
        for (std::thread& native : natives)
            native.join();

        int differing = 0;
        int failed = 0;
        int notRun = 0;
        for (uint64_t i = 0; i < o.seeds; ++i) {
            const Outcome outcome = Compare(onLinux[i], onWindows[i]);
            if (outcome.same) {
                fs::remove_all(dirOf(i));
                continue;
            }
            if (!outcome.failure.empty()) {
                ++failed;
                // A seed neither of whose runs got to fail is only counted.
                if (!(onLinux[i].started && !onLinux[i].failure.empty()) &&
                    !(onWindows[i].started && !onWindows[i].failure.empty())) {
                    ++notRun;
                    continue;
                }
                std::printf("differential: seed %llu could not be compared: %s\n  transcripts: "
                            "%s/{linux,windows}/transcript\n",
                            static_cast<unsigned long long>(o.from + i), outcome.failure.c_str(),
                            dirOf(i).string().c_str());
                continue;
            }
            ++differing;
            std::printf("differential: seed %llu differs\n",
                        static_cast<unsigned long long>(o.from + i));
            Report(outcome, dirOf(i));
            if (differing <= o.shortenings)
                Shorten(GenerateSequence(o.from + i), dirOf(i));
        }
        std::printf("differential: %llu seeds (%llu to %llu), %d differing, %d not compared; %.1f "
                    "s, the Windows runs %.1f s of it; normalised: %s\n",
                    static_cast<unsigned long long>(o.seeds),
                    static_cast<unsigned long long>(o.from),
                    static_cast<unsigned long long>(o.from + o.seeds - 1), differing, failed,
                    Seconds(start), wineSeconds, NormalisationNames().c_str());
        if (notRun > 0)
            std::printf("differential: %d of those seeds were not run: %d runs had timed out "
                        "(after %d s each)\n",
                        notRun, m_timeouts.load(), o.runSeconds);
        return differing == 0 && failed == 0 ? 0 : 1;
    }

    int StepsFile()
    {
        const std::vector<Step> steps = ParseSteps(ReadFileBytes(m_options.stepsFile));
        const fs::path dir = m_options.out / "steps";
        const Outcome outcome = RunBoth(StepsText(steps), dir);
        if (outcome.same) {
            std::printf("differential: %s gives the same transcript on both builds\n",
                        m_options.stepsFile.string().c_str());
            return 0;
        }
        if (!outcome.failure.empty()) {
            std::printf("differential: %s could not be compared: %s\n  transcripts: "
                        "%s/{linux,windows}/transcript\n",
                        m_options.stepsFile.string().c_str(), outcome.failure.c_str(),
                        dir.string().c_str());
            return 1;
        }
        std::printf("differential: %s differs\n", m_options.stepsFile.string().c_str());
        Report(outcome, dir);
        Shorten(steps, dir);
        return 1;
    }

private:
    static double Seconds(std::chrono::steady_clock::time_point since)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }

    static std::string NormalisationNames()
    {
        std::string names;
        for (const Normalisation& normalisation : Normalisations())
            names += std::string(names.empty() ? "" : ", ") + normalisation.name;
        return names;
    }

    // A long line is shown around its first difference.
    static void Report(const Outcome& outcome, const fs::path& dir)
    {
        size_t column = 0;
        while (column < outcome.onLinux.size() && column < outcome.onWindows.size() &&
               outcome.onLinux[column] == outcome.onWindows[column])
            ++column;
        const size_t from = column > 60 ? column - 60 : 0;
        auto shown = [&](const std::string& line) {
            std::string part = line.substr(std::min(from, line.size()), 160);
            return (from > 0 ? "..." : "") + part + (from + 160 < line.size() ? "..." : "");
        };
        std::printf("  first difference at line %zu of the normalised transcripts, column %zu:\n"
                    "    linux   | %s\n    windows | %s\n  transcripts: %s/{linux,windows}/"
                    "transcript\n",
                    outcome.line, column + 1, shown(outcome.onLinux).c_str(),
                    shown(outcome.onWindows).c_str(), dir.string().c_str());
    }

    // Drops steps, in halves, then quarters, down to single steps, as long as the builds still
    // differ; the setup stays. A shorter sequence that cannot be compared (a run that timed out
    // or did not finish) stops it there, since each such run may cost a whole run limit.
    void Shorten(std::vector<Step> steps, const fs::path& dir)
    {
        int runs = 0;
        bool dropped = false;
        std::string stopped;
        for (size_t chunk = std::max<size_t>(1, (steps.size() - 1) / 2);
             chunk >= 1 && stopped.empty(); chunk /= 2) {
            for (size_t at = 1; at < steps.size() && runs < 120 && stopped.empty();) {
                std::vector<Step> shorter(steps.begin(), steps.begin() + static_cast<long>(at));
                shorter.insert(shorter.end(),
                               steps.begin() +
                                   static_cast<long>(std::min(steps.size(), at + chunk)),
                               steps.end());
                ++runs;
                const Outcome outcome = RunBoth(StepsText(shorter), dir / "shortening");
                if (!outcome.failure.empty()) {
                    stopped = outcome.failure;
                } else if (!outcome.same) {
                    steps = shorter;
                    dropped = true;
                } else {
                    at += chunk;
                }
            }
            if (chunk == 1)
                break;
        }
        const fs::path shortened = dir / "shortened.steps";
        WriteText(shortened, StepsText(steps));
        if (stopped.empty())
            fs::remove_all(dir / "shortening");
        else
            std::printf("  shortening stopped: a shorter sequence could not be compared: %s "
                        "(%s/shortening)\n",
                        stopped.c_str(), dir.string().c_str());
        std::printf("  shortened to %zu steps (%d runs)%s:\n", steps.size(), runs,
                    dropped ? "" : ", none of them could go");
        for (const Step& step : steps)
            std::printf("    %s\n", step.Text().c_str());
        // Once more, so that its transcripts are there to read.
        const Outcome outcome = RunBoth(StepsText(steps), dir / "shortened");
        if (outcome.same)
            std::printf("  (it gave the same transcripts on this last run)\n");
        else if (!outcome.failure.empty())
            std::printf("  (it could not be compared on this last run: %s)\n",
                        outcome.failure.c_str());
        else
            Report(outcome, dir / "shortened");
        std::printf("  run it again: ./build.sh differential --steps %s\n",
                    shortened.string().c_str());
    }

    const Options m_options;
    Build m_linux;
    Build m_windows;
    std::atomic<int> m_timeouts{0};
};

int Usage()
{
    std::fputs("usage: differential_compare --linux BIN --windows BIN [--seeds N] [--from S] "
               "[--jobs J] [--out DIR] [--shorten K] [--run-limit SECONDS]\n"
               "       differential_compare --linux BIN --windows BIN --steps FILE [--out DIR] "
               "[--run-limit SECONDS]\n"
               "       differential_compare --check-readme README.md\n",
               stderr);
    return 2;
}

int CheckReadme(const fs::path& readme)
{
    const std::vector<std::string> problems = ReadmeProblems(ReadFileBytes(readme));
    for (const std::string& problem : problems)
        std::printf("%s: %s\n", readme.string().c_str(), problem.c_str());
    return problems.empty() ? 0 : 1;
}

} // namespace

int Main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--check-readme" && hasValue)
            return CheckReadme(argv[++i]);
        if (arg == "--linux" && hasValue)
            options.linuxBin = argv[++i];
        else if (arg == "--windows" && hasValue)
            options.windowsBin = argv[++i];
        else if (arg == "--out" && hasValue)
            options.out = argv[++i];
        else if (arg == "--steps" && hasValue)
            options.stepsFile = argv[++i];
        else if (arg == "--seeds" && hasValue)
            options.seeds = std::stoull(argv[++i]);
        else if (arg == "--from" && hasValue)
            options.from = std::stoull(argv[++i]);
        else if (arg == "--shorten" && hasValue)
            options.shortenings = std::stoi(argv[++i]);
        else if (arg == "--run-limit" && hasValue)
            options.runSeconds = std::stoi(argv[++i]);
        else if (arg == "--jobs" && hasValue)
            options.jobs = static_cast<unsigned>(std::stoul(argv[++i]));
        else
            return Usage();
    }
    if (options.linuxBin.empty() || options.windowsBin.empty())
        return Usage();
    options.out = fs::absolute(options.out);
    options.linuxBin = fs::absolute(options.linuxBin);
    options.windowsBin = fs::absolute(options.windowsBin);
    Comparison comparison(options);
    return options.stepsFile.empty() ? comparison.Seeds() : comparison.StepsFile();
}

} // namespace zirir::differential

int main(int argc, char** argv)
{
    try {
        return zirir::differential::Main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "differential_compare: %s\n", error.what());
        return 2;
    }
}
