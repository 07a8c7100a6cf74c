// Parsing the library's dump-file names.
#include "pipeline/DumpFolder.h"

#include <regex>

namespace zirir::host {

std::string DumpNamePrefix(std::time_t when)
{
    char text[32];
    std::strftime(text, sizeof text, "KORVDll_%y%m%d_%H%M%S_", std::gmtime(&when));
    return text;
}

bool ParseDumpName(const std::string& fileName, DumpName& name, std::string& error)
{
    static const std::regex pattern(
        R"(KORVDll_\d{6}_\d{6}_(MIC_IN|DSP_OUT)_([1-9]\d{0,2})ch_(float|short)_([1-9]\d{0,5})\.(in|out))");
    std::smatch match;
    if (!std::regex_match(fileName, match, pattern)) {
        error = "the name does not follow the dump pattern "
                "KORVDll_YYMMDD_HHMMSS_<MIC_IN|DSP_OUT>_<N>ch_<float|short>_<rate>.<in|out>";
        return false;
    }
    // The extension belongs to the stream: MIC_IN files end in .in, DSP_OUT files in .out.
    if ((match[1] == "MIC_IN") != (match[5] == "in")) {
        error = "the name's stream " + match[1].str() + " does not go with the extension ." +
                match[5].str();
        return false;
    }
    name.stream = match[1];
    name.channels = std::stoi(match[2]);
    name.sampleType = match[3] == "float" ? SampleType::Float32 : SampleType::Int16;
    name.sampleRate = std::stoi(match[4]);
    return true;
}

} // namespace zirir::host
