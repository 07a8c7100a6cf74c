// Loader notifications, seen from outside a child process: load, unload, exit and threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "DebugRecorder.h"
#include "Library.h"
#include "NamedCases.h"
#include "Scenario.h"
#include "System.h"

namespace zirir::test {
namespace {

const std::string kAttach = "<Orvandel> DllMain, DLL_PROCESS_ATTACH";
const std::string kDetach = "<Orvandel> DllMain, DLL_PROCESS_DETACH";
const std::string kThreadAttach = "<Orvandel> DllMain, DLL_THREAD_ATTACH";
const std::string kThreadDetach = "<Orvandel> DllMain, DLL_THREAD_DETACH";

ZIRIR_SCENARIO(LoadAndUnload)
{
    Library library(ModulePath("ZirirSstPreProc"));
    library.Unload();
}

ZIRIR_SCENARIO(LoadAndExit)
{
    static Library* library = new Library(ModulePath("ZirirSstPreProc"));
    (void)library;
    std::exit(0);
}

ZIRIR_SCENARIO(ThreadCallsAnExport)
{
    Library library(ModulePath("ZirirSstPreProc"));
    PreProcExports exports(library);
    RecordedThread([&] { exports.ApiVersion(); }).join();
    library.Unload();
}

ZIRIR_SCENARIO(ThreadWithoutCalls)
{
    Library library(ModulePath("ZirirSstPreProc"));
    RecordedThread([] {}).join();
    library.Unload();
}

struct EntryCase {
    const char* scenario;
    std::vector<std::string> texts;
};

ZIRIR_NAMED_CASE(EntryCase, scenario)

class ModuleEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(ModuleEntry, WritesExactlyTheNotificationTexts)
{
    const ScenarioResult result = RunScenario(GetParam().scenario);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.debugTexts, GetParam().texts);
}

// A thread that calls in is reported on both builds; one that never calls in is reported only by
// the Windows loader (the Linux stand-in learns of a thread at its first call).
INSTANTIATE_TEST_SUITE_P(
    Scenarios, ModuleEntry,
    testing::Values(
        EntryCase{"LoadAndUnload", {kAttach, kDetach}},
        EntryCase{"LoadAndExit", {kAttach, kDetach}},
        EntryCase{"ThreadCallsAnExport",
                  {kAttach, kThreadAttach, "ZirirSstPreProcApiVersion", kThreadDetach, kDetach}},
        EntryCase{"ThreadWithoutCalls",
                  kLoaderReportsEveryThread
                      ? std::vector<std::string>{kAttach, kThreadAttach, kThreadDetach, kDetach}
                      : std::vector<std::string>{kAttach, kDetach}}),
    CaseName());

} // namespace
} // namespace zirir::test
