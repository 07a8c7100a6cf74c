// The scenario registry, the child side of a scenario, and the parent side that runs it.
#include "Scenario.h"

#include <chrono>
#include <cstdlib>
#include <map>

#include "DebugRecorder.h"
#include "Files.h"
#include "Library.h"

namespace zirir::test {

namespace {

// Lets a test run a named body in a fresh process of its own executable. Static registrations fill
// the registry before main; RunScenario then starts the child with the flag, the name, a record
// path and the arguments, in the order RunScenarioFromCommandLine reads them back. Results return
// as exit code, standard output file and record file.
constexpr const char* kScenarioFlag = "--zirir-scenario";

std::map<std::string, ScenarioBody>& Registry()
{
    // A function's static is built at first use, so registrations from other source files work
    // whatever their initialisation order.
    static std::map<std::string, ScenarioBody> registry;
    return registry;
}

} // namespace

ScenarioRegistration::ScenarioRegistration(const char* name, ScenarioBody body)
{
    Registry()[name] = body;
}

// Child command line: --zirir-scenario NAME RECORD_FILE|- [args...]
bool RunScenarioFromCommandLine(int argc, char** argv)
{
    if (argc < 4 || std::string(argv[1]) != kScenarioFlag)
        return false;
    const auto found = Registry().find(argv[2]);
    // Returning false here would make the child run the whole GoogleTest suite instead.
    if (found == Registry().end())
        std::exit(125);
    const std::string record = argv[3];
    if (record != "-") {
        // The file is set before the listener starts, so the first text already reaches it.
        DebugRecorder::Instance().StreamTo(record);
        DebugRecorder::Instance().Start();
    }
    found->second(std::vector<std::string>(argv + 4, argv + argc));
    std::exit(0);
}

ScenarioResult RunScenario(const std::string& name, const ChildOptions& options)
{
    TempDir scratch;
    const auto stdoutPath = scratch.Path() / "stdout";
    const auto recordPath = scratch.Path() / "record";
    std::vector<std::string> argv = {ExecutablePath().string(), kScenarioFlag, name,
                                     options.record ? recordPath.string() : std::string("-")};
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    ScenarioResult result;
    // Both files are read only after the child has ended.
    result.exitCode = SpawnAndWait(argv, options, stdoutPath);
    result.output = ReadFileBytes(stdoutPath);
    if (options.record)
        result.debugTexts = ReadRecordFile(recordPath.string());
    return result;
}

} // namespace zirir::test
