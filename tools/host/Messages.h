// What the program says: always on standard error, one line each, under the program's name.
#pragma once

#include <cstdint>
#include <string>

#include "system/HostSystem.h"

namespace zirir::host {

inline void Report(const std::string& text)
{
    WriteToStandardError("zirir-host: " + text + "\n");
}

inline void Notice(const std::string& text)
{
    WriteToStandardError("zirir-host: note: " + text + "\n");
}

// Returns the exit code, so that a failing step reads `return Failure(...)`.
inline int Failure(const std::string& text, int exitCode = 1)
{
    WriteToStandardError("zirir-host: error: " + text + "\n");
    return exitCode;
}

// "1 frame", "2 frames".
inline std::string Plural(int64_t count, const std::string& singular, const std::string& plural)
{
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// A path as the user sees it in a message.
inline std::string Quoted(const std::filesystem::path& path)
{
    return "'" + PathToUtf8(path) + "'";
}

} // namespace zirir::host
