// The dump directory as a test sees it.
#include "DumpDirectory.h"

#include <regex>

namespace zirir::test {

// Builds the dump paths and messages a test expects, and finds such paths in captured output. A
// path follows from the stream and a UTC second alone, so a test can name a file before it exists.
// The class at the end moves the whole process into a directory of its own and back.
const std::string kDumpDirectory = "c:\\KORVDll_dump";

std::vector<std::string> DumpPathsIn(const std::string& output)
{
    static const std::regex pattern(R"(c:\\KORVDll_dump\\KORVDll_\d{6}_\d{6}_)"
                                    R"((MIC_IN_4ch_float_16000\.in|DSP_OUT_1ch_short_16000\.out))");
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern);
         it != std::sregex_iterator(); ++it)
        paths.push_back(it->str());
    return paths;
}

std::string DumpPathAt(const std::string& stream, time_t when)
{
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "KORVDll_%y%m%d_%H%M%S", std::gmtime(&when));
    // "MIC_IN" at time 0 gives KORVDll_700101_000000_MIC_IN_4ch_float_16000.in; a stream of
    // another name gets the DSP_OUT ending.
    const std::string tail =
        stream == "MIC_IN" ? "_MIC_IN_4ch_float_16000.in" : "_DSP_OUT_1ch_short_16000.out";
    return kDumpDirectory + "\\" + stamp + tail;
}

std::vector<std::string> DumpPathsFrom(const std::string& stream, time_t from, int seconds)
{
    std::vector<std::string> paths;
    for (int second = 0; second < seconds; ++second)
        paths.push_back(DumpPathAt(stream, from + second));
    return paths;
}

std::string CreatedText(const std::string& path)
{
    return "Created a WAVE file at " + path;
}

std::string UnableText(const std::string& path, const std::string& hexCode)
{
    return "Unable to create dump file at " + path + ",  Return=" + hexCode;
}

ScopedWorkingDirectory::ScopedWorkingDirectory() : m_previous(std::filesystem::current_path())
{
    std::filesystem::current_path(m_directory.Path());
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
    // A destructor must not throw, so an error is dropped. This runs before m_directory is
    // destroyed, so the process has left it by then.
    std::error_code ignored;
    std::filesystem::current_path(m_previous, ignored);
}

} // namespace zirir::test
