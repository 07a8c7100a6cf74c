// Stopping a live capture with SIGINT or SIGTERM at a chosen moment, and a second signal while it
// finishes (Linux: signals sent from outside).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <thread>

#include "CaptureSupport.h"
#include "NamedCases.h"

namespace zirir::test {
namespace {

constexpr size_t kMicInBlockBytes = 800 * 4 * sizeof(float);

struct Stop {
    const char* name;
    std::vector<int> signals; // the first once the capture holds `blocks`, the rest as it ends
    size_t blocks;
    const char* seam;
    int exitCode;
};

ZIRIR_NAMED_CASE(Stop, name)

// Waits up to 20 s for `ready`, polling: how long a loaded machine takes is no part of the test.
template <typename Ready> bool Await(Ready&& ready)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The bytes of the MIC_IN dump in `folder`, 0 while there is none.
uintmax_t MicInBytes(const std::filesystem::path& folder)
{
    std::error_code ignored;
    uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        if (entry.path().extension() == ".in")
            bytes = std::max(bytes, entry.file_size(ignored));
    return bytes;
}

// Whether the process holds a file of the dump folder open, which it does while the library is
// loaded; false once it has ended.
bool HoldsADump(int64_t pid)
{
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ignored);
        if (target.string().find("/KORVDll_dump/") != std::string::npos)
            return true;
    }
    return false;
}

class CaptureStops : public CaptureRun, public testing::WithParamInterface<Stop> {
protected:
    // zirir-host capture from the paced device, signalled from here: the first signal once the
    // handlers are in place and `blocks` blocks went through the library, each further one once
    // the library is unloaded and the host finishes the output.
    ProgramResult CaptureAndSignal(const Stop& stop)
    {
        const std::filesystem::path errors = m_fileDir.Path() / "capture-errors.txt";
        ChildOptions options;
        options.workingDirectory = m_dir.Path().string();
        options.defaultSignals = true;
        if (*stop.seam != '\0')
            options.environment.emplace_back("ZIRIR_HOST_TEST_SEAM", stop.seam);
        Child child =
            StartChild({HostProgram().string(), "capture", "--effect", CopyEffectModule().string(),
                        "--device", "prepared_paced", Out().string()},
                       options, m_fileDir.Path() / "capture-output.txt", errors);
        const int64_t pid = child.id;
        // The host says this once it catches the signals.
        const bool capturing = Await([&] {
            return ReadFileBytes(errors).find("zirir-host: note: capturing until Ctrl-C") !=
                   std::string::npos;
        });
        const bool blocks =
            capturing && Await([&] {
                return MicInBytes(m_dir.Path() / "KORVDll_dump") >= stop.blocks * kMicInBlockBytes;
            });
        for (size_t i = 0; i < stop.signals.size(); ++i) {
            if (i > 0)
                Await([&] { return !HoldsADump(pid); });
            kill(static_cast<pid_t>(pid), stop.signals[i]);
        }
        const ChildEnd end = WaitChild(child);
        ProgramResult result;
        result.exitCode = end.ShellCode();
        result.errors = ReadFileBytes(errors);
        if (!capturing || !blocks)
            ADD_FAILURE() << "the capture did not reach " << stop.blocks << " blocks";
        m_captureDumps = ReportedDumps(result.errors);
        for (const auto& dump : m_captureDumps)
            m_captureDumpBytes.push_back(ReadFileBytes(dump));
        return result;
    }
};

TEST_P(CaptureStops, TheOutputHoldsWhatWasCaptured)
{
    const Stop& stop = GetParam();
    const PreparedDevice& device = Prepared("prepared_1x32_16k"); // what the paced device reads

    const ProgramResult captured = CaptureAndSignal(stop);

    ASSERT_EQ(captured.exitCode, stop.exitCode) << captured.errors;
    if (stop.exitCode != 0) {
        EXPECT_NE(captured.errors.find("error: stopped at once by a second interrupt; nothing "
                                       "written to '" +
                                       Out().string() + "'"),
                  std::string::npos)
            << captured.errors;
        // Nothing of the output, under its name or a temporary one.
        for (const std::string& entry : ListTree(m_dir.Path()))
            EXPECT_EQ(entry.rfind("KORVDll_dump", 0), 0u) << entry;
        return;
    }
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(captured.errors, match, std::regex(R"(wrote '.*' \((\d+) frames)")))
        << captured.errors;
    const size_t frames = std::stoul(match[1]);
    // At least the blocks the library had processed when the signal was sent.
    EXPECT_GE(frames, stop.blocks * 800);
    const ProgramResult file = ProcessFile(device, frames);
    ASSERT_EQ(file.exitCode, 0) << file.errors;
    EXPECT_TRUE(SameRun(frames));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CaptureStops,
    testing::Values(Stop{"Interrupt", {SIGINT}, 1, "", 0}, Stop{"Terminate", {SIGTERM}, 1, "", 0},
                    // The writer takes twice as long as a block lasts: after 2 s of capture half
                    // the blocks are still to write, which takes it 2 s more.
                    Stop{
                        "SecondInterruptWhileFinishing", {SIGINT, SIGINT}, 40, "slow-writer", 130}),
    CaseName());

// The whole host stopped (SIGSTOP) for a second while a paced device goes on: the device runs
// over, and what it dropped is told from the clock, at least the second less the buffer it held
// (once "dropped 0 frames"), and at most what the device gave in the run's wall time besides the
// frames kept.
TEST_F(CaptureRun, AStoppedHostMeasuresWhatTheDeviceDropped)
{
    Prepared("prepared_1x32_16k"); // what the paced device reads
    const std::filesystem::path errors = m_fileDir.Path() / "capture-errors.txt";
    ChildOptions options;
    options.workingDirectory = m_dir.Path().string();
    options.defaultSignals = true;
    // In a session of its own: a stopped process in the test runner's process group gets SIGHUP
    // and SIGCONT from the kernel should that group lose its last parent outside it meanwhile (as
    // when the shell that started the runner in the background ends), and the host takes SIGHUP
    // for an interrupt. The shell execs setsid, which execs the host: the child's id stays its.
    const auto start = std::chrono::steady_clock::now();
    Child child = StartChild({"/bin/sh", "-c", "exec setsid \"$0\" \"$@\"", HostProgram().string(),
                              "capture", "--effect", CopyEffectModule().string(), "--device",
                              "prepared_paced", "--duration", "3", Out().string()},
                             options, m_fileDir.Path() / "capture-output.txt", errors);
    const bool running =
        Await([&] { return MicInBytes(m_dir.Path() / "KORVDll_dump") >= 10 * kMicInBlockBytes; });
    kill(static_cast<pid_t>(child.id), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    kill(static_cast<pid_t>(child.id), SIGCONT);
    const ChildEnd end = WaitChild(child);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string said = ReadFileBytes(errors);

    ASSERT_TRUE(running) << said;
    ASSERT_EQ(end.ShellCode(), 0) << said;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        said, match,
        std::regex(R"(warning: overrun at block \d+: the device dropped (\d+) frames)")))
        << said;
    const long lost = std::stol(match[1]);
    EXPECT_GE(lost, 16000 - 6400) << said;
    EXPECT_LE(static_cast<double>(lost), seconds * 16000 - 48000)
        << "in a run of " << seconds << " s\n"
        << said;
}

} // namespace
} // namespace zirir::test
