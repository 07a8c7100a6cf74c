// Scenarios: test code that runs in a child process of the test executable, for what can only be
// seen from outside a process (loading, unloading, exit, standard output).
#pragma once

#include <string>
#include <vector>

#include "ChildProcess.h"

namespace zirir::test {

using ScenarioBody = void (*)(const std::vector<std::string>& args);

struct ScenarioRegistration {
    ScenarioRegistration(const char* name, ScenarioBody body);
};

// Defines a scenario; the child ends through exit(0) after the body returns, unless the body
// ends it itself.
#define ZIRIR_SCENARIO(name)                                                                       \
    static void name(const std::vector<std::string>& args);                                        \
    static const ::zirir::test::ScenarioRegistration name##_registration(#name, name);             \
    static void name([[maybe_unused]] const std::vector<std::string>& args)

struct ScenarioResult {
    int exitCode = -1;
    std::string output;                  // the child's standard output, byte for byte
    std::vector<std::string> debugTexts; // its debugger-channel texts, in order
};

ScenarioResult RunScenario(const std::string& name, const ChildOptions& options = {});

// Runs a scenario when the command line asks for one; returns false otherwise.
bool RunScenarioFromCommandLine(int argc, char** argv);

} // namespace zirir::test
