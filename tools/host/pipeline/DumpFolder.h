// The library's dump-file names and what they tell about the file's contents.
#pragma once

#include <ctime>
#include <string>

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

} // namespace zirir::host
