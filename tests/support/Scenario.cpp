// The scenario registry, the child side of a scenario, and the parent side that runs it.
#include "Scenario.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include "DebugRecorder.h"
#include "Library.h"

namespace zirir::test {

namespace {

constexpr const char* kScenarioFlag = "--zirir-scenario";

std::map<std::string, ScenarioBody>& Registry()
{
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
    if (found == Registry().end())
        std::exit(125);
    const std::string record = argv[3];
    if (record != "-") {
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
    result.exitCode = SpawnAndWait(argv, options, stdoutPath);
    result.output = ReadFileBytes(stdoutPath);
    if (options.record)
        result.debugTexts = ReadRecordFile(recordPath.string());
    return result;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options)
{
    TempDir scratch;
    const auto stdoutPath = scratch.Path() / "stdout";
    const auto stderrPath = scratch.Path() / "stderr";
    ProgramResult result;
    result.exitCode = SpawnAndWait(argv, options, stdoutPath, stderrPath);
    result.output = ReadFileBytes(stdoutPath);
    result.errors = ReadFileBytes(stderrPath);
    return result;
}

TempDir::TempDir()
{
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("zirir-test-" + std::to_string(entropy()) + "-" +
                                 std::to_string(counter.fetch_add(1)));
        if (std::filesystem::create_directory(candidate)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string ReadFileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace zirir::test
