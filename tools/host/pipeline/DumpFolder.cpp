// The library's dump-file names, and the files of a run among the folder's.
#include "pipeline/DumpFolder.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "Messages.h"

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

DumpListing ListDumps()
{
    DumpListing dumps;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(DumpDirectory(), error)) {
        DumpName name;
        std::string ignored;
        if (entry.is_regular_file(error) &&
            ParseDumpName(PathToUtf8(entry.path().filename()), name, ignored))
            dumps[entry.path()] = entry.last_write_time(error);
    }
    return dumps;
}

namespace {

bool HoldsDumpsOf(std::time_t second)
{
    const std::string prefix = DumpNamePrefix(second);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(DumpDirectory(), error))
        if (PathToUtf8(entry.path().filename()).rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

void WaitForAFreeDumpSecond()
{
    bool noticed = false;
    for (;;) {
        // The clock the library reads; on Linux it may lag the precise one by a tick.
        const std::time_t second = std::time(nullptr);
        if (!HoldsDumpsOf(second))
            return;
        if (!noticed)
            Notice(Quoted(DumpDirectory()) + " holds dump files of this second (" +
                   DumpNamePrefix(second) +
                   "...); waiting for the next second, so that they are not replaced");
        noticed = true;
        std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(second + 1));
        while (std::time(nullptr) == second)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::filesystem::path> DumpsCreatedSince(const DumpListing& before)
{
    std::vector<std::filesystem::path> created;
    for (const auto& [path, time] : ListDumps()) {
        const auto old = before.find(path);
        std::error_code error;
        if ((old == before.end() || old->second != time) &&
            std::filesystem::file_size(path, error) == 0 && !error)
            created.push_back(path);
    }
    std::stable_partition(created.begin(), created.end(),
                          [](const std::filesystem::path& p) { return p.extension() == ".in"; });
    return created;
}

} // namespace zirir::host
