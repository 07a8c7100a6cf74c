// Stopping a live capture with SIGINT or SIGTERM at a chosen moment, and a second signal while it
// finishes (Linux: signals sent from outside).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "CaptureSupport.h"

namespace zirir::test {
namespace {

struct Stop {
    const char* name;
    std::vector<int> signals; // sent 1 s after the start, then 0.3 s apart
    const char* seam;
    int exitCode;
};

void PrintTo(const Stop& stop, std::ostream* out)
{
    *out << stop.name;
}

class CaptureStops : public CaptureRun, public testing::WithParamInterface<Stop> {
protected:
    // zirir-host capture from the paced device, signalled from here.
    ProgramResult CaptureAndSignal(const std::vector<int>& signals, const std::string& seam)
    {
        const std::filesystem::path errors = m_fileDir.Path() / "capture-errors.txt";
        std::vector<std::string> argv = {HostProgram().string(),
                                         "capture",
                                         "--effect",
                                         CopyEffectModule().string(),
                                         "--device",
                                         "prepared_paced",
                                         Out().string()};
        const pid_t pid = fork();
        if (pid == 0) {
            const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int out = open("/dev/null", O_WRONLY);
            if (err < 0 || out < 0 || dup2(err, STDERR_FILENO) < 0 ||
                dup2(out, STDOUT_FILENO) < 0 || chdir(m_dir.Path().c_str()) != 0)
                _exit(126);
            if (!seam.empty())
                setenv("ZIRIR_HOST_TEST_SEAM", seam.c_str(), 1);
            std::vector<char*> args;
            for (auto& arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        for (size_t i = 0; i < signals.size(); ++i) {
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            kill(pid, signals[i]);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        ProgramResult result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.errors = ReadFileBytes(errors);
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

    const ProgramResult captured = CaptureAndSignal(stop.signals, stop.seam);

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
    // About a second of a real-time device, less the library's start.
    EXPECT_GT(frames, 8000u);
    EXPECT_LT(frames, 32000u);
    const ProgramResult file = ProcessFile(device, 0, frames);
    ASSERT_EQ(file.exitCode, 0) << file.errors;
    ExpectSameRun(frames);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CaptureStops,
    testing::Values(Stop{"Interrupt", {SIGINT}, "", 0}, Stop{"Terminate", {SIGTERM}, "", 0},
                    // The writer takes twice as long as a block lasts, so finishing takes a while.
                    Stop{"SecondInterruptWhileFinishing", {SIGINT, SIGINT}, "slow-writer", 130}),
    [](const testing::TestParamInfo<Stop>& info) { return info.param.name; });

} // namespace
} // namespace zirir::test
