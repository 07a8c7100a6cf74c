// Turning one of the library's raw dump files into a WAV file.
#pragma once

#include <filesystem>

namespace zirir::host {

struct ConvertOptions {
    std::filesystem::path dump;
    std::filesystem::path output; // empty: the dump's name with .wav, beside it
    bool restoreSign = false;
};

// Returns the program's exit code.
int RunConvertDump(const ConvertOptions& options);

} // namespace zirir::host
