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
    // The prefix takes 22 characters and its terminator, so it fits.
    char text[32];
    std::strftime(text, sizeof text, "KORVDll_%y%m%d_%H%M%S_", std::gmtime(&when));
    return text;
}

bool ParseDumpName(const std::string& fileName, DumpName& name, std::string& error)
{
    // Compiled once, on the first call. The digit limits keep the numbers at no more than 999
    // channels and a rate of 999999, so std::stoi below cannot overflow, and a leading zero is
    // refused.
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
    // Filled in only after both checks passed, so a refused name leaves the caller's DumpName as
    // it was.
    name.stream = match[1];
    name.channels = std::stoi(match[2]);
    name.sampleType = match[3] == "float" ? SampleType::Float32 : SampleType::Int16;
    name.sampleRate = std::stoi(match[4]);
    return true;
}

namespace {

bool HoldsDumpsOf(std::time_t second)
{
    const std::string prefix = DumpNamePrefix(second);
    std::error_code error;
    // With the error code given, a folder that is missing or cannot be opened yields no entries
    // instead of an exception, and the second counts as free.
    for (const auto& entry : std::filesystem::directory_iterator(DumpDirectory(), error))
        if (PathToUtf8(entry.path().filename()).rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace

void WaitForAFreeDumpSecond()
{
    bool noticed = false;
    const std::time_t first = std::time(nullptr);
    for (;;) {
        // The clock the library reads; on Linux it may lag the precise one by a tick.
        const std::time_t second = std::time(nullptr);
        // An interruption ends the wait as well; the caller's own check then deals with it.
        if (!HoldsDumpsOf(second) || Interrupted())
            return;
        // Anyone who may write the folder can fill every second ahead: the wait has a bound.
        if (second - first >= kLongestDumpSecondWait) {
            Notice(Quoted(DumpDirectory()) + " held dump files of every second for " +
                   std::to_string(kLongestDumpSecondWait) +
                   " s; going on, so this second's dumps (" + DumpNamePrefix(second) +
                   "...) may replace files of the same names");
            return;
        }
        if (!noticed)
            Notice(Quoted(DumpDirectory()) + " holds dump files of this second (" +
                   DumpNamePrefix(second) +
                   "...); waiting for the next second, so that they are not replaced");
        // The notice is given once, however many seconds are waited out.
        noticed = true;
        std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(second + 1));
        // The sleep follows the precise clock, and std::time may still give the old second when it
        // ends. Short sleeps bridge that gap, so that the next turn looks at a new second.
        while (std::time(nullptr) == second)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::filesystem::path> DumpsOfThisProcess()
{
    std::vector<std::filesystem::path> held;
    for (const std::filesystem::path& path : FilesHeldUnder(DumpDirectory())) {
        DumpName name;
        std::string ignored;
        // Other files the process holds under the folder are passed over, so the reason a name was
        // refused is not needed.
        if (ParseDumpName(PathToUtf8(path.filename()), name, ignored))
            held.push_back(path);
    }
    // Sorting alone would put DSP_OUT before MIC_IN within a second. The stable partition moves
    // the .in files to the front and keeps the sorted order inside both groups.
    std::sort(held.begin(), held.end());
    std::stable_partition(held.begin(), held.end(),
                          [](const std::filesystem::path& p) { return p.extension() == ".in"; });
    return held;
}

} // namespace zirir::host
