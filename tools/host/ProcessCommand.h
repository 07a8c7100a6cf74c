// Running a recording through the library, as the pipeline's host would.
#pragma once

#include <filesystem>

namespace zirir::host {

struct ProcessOptions {
    std::filesystem::path input;
    std::filesystem::path output;
    std::filesystem::path library; // empty: the one beside the program
    std::filesystem::path effect;  // empty: the one beside the program
    bool registeredEffect = false; // leave the effect's class to what COM finds
    bool realtime = false;
    bool debugOutput = false;
};

// Returns the program's exit code.
int RunProcess(const ProcessOptions& options);

} // namespace zirir::host
