// The library's dump folder: the names of its files, what they tell about the contents, and a
// run's own second to name them after.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "audiofile/AudioIo.h"

namespace zirir::host {

struct DumpName {
    std::string stream; // "MIC_IN" or "DSP_OUT"
    int channels = 0;
    SampleType sampleType = SampleType::Int16;
    int sampleRate = 0;
    size_t BytesPerFrame() const
    {
        return static_cast<size_t>(channels) * (sampleType == SampleType::Float32 ? 4 : 2);
    }
};

// "KORVDll_210303_070409_": how the names of the dumps created in the UTC second `when` begin.
std::string DumpNamePrefix(std::time_t when);

// Reads a file name such as KORVDll_210303_070409_MIC_IN_4ch_float_16000.in; false with `error`
// when it is not one.
bool ParseDumpName(const std::string& fileName, DumpName& name, std::string& error);

// The library names its dumps after the UTC second it initialises in, and replaces files of
// those names: a run in a second whose names another run took waits for the next one, and says
// so in a note; for at most this long, then it goes on and says that.
constexpr std::time_t kLongestDumpSecondWait = 3;
void WaitForAFreeDumpSecond();

// The dump files this process holds open, MIC_IN first: once initialised, exactly those its
// library created (another run's of the same second are held by that run, or by no one).
std::vector<std::filesystem::path> DumpsOfThisProcess();

} // namespace zirir::host
