// A loaded library with the fake effect registered, COM on the test thread, the debugger texts
// recorded and the library's Sleep observed; plus the independent definitions of the conversions.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DebugRecorder.h"
#include "DumpDirectory.h"
#include "FakeEffect.h"
#include "Files.h"
#include "Library.h"
#include "Reference.h"
#include "ScopedCom.h"
#include "SleepSpy.h"

namespace zirir::test {

constexpr size_t kBlockSamples = 3200; // 800 frames of 4 channels
constexpr size_t kBlockFrames = 800;

// A scenario's one line in the child's working directory, which the parent reads back.
inline void Report(const std::string& text)
{
    std::ofstream("report.txt", std::ios::app | std::ios::binary) << text << "\n";
}

inline std::string ReadReport(const std::filesystem::path& directory)
{
    return ReadFileBytes(directory / "report.txt");
}

template <typename T> std::string BytesOf(const std::vector<T>& values)
{
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

struct Block {
    Block() : samples(kBlockSamples, 0) {}
    std::vector<int32_t> samples;
    int markers[2] = {1, 2};
    PreProcIoRecord Record() const { return {&markers[0], &markers[1], samples.data()}; }
};

class ContextTest : public testing::Test {
protected:
    ContextTest() : sleeps(preProc.library) {}

    void TearDown() override
    {
        preProc.exports.Release(nullptr);
        effect.JoinThreads();
        std::error_code ignored;
        for (const std::string& path : dumps)
            std::filesystem::remove(LocalPath(path), ignored);
    }

    // Initialises with a slot that holds a value; keeps what standard output received.
    int32_t Initialize()
    {
        void* slot = reinterpret_cast<void*>(0x51);
        return InitializeWithSlot(&slot);
    }

    int32_t InitializeWithSlot(void** slot)
    {
        int32_t result = -1;
        output = CapturedStdout([&] { result = preProc.exports.Initialize(slot); });
        const std::vector<std::string> paths = DumpPathsIn(output);
        dumps.insert(dumps.end(), paths.begin(), paths.end());
        return result;
    }

    int32_t Process(const Block& block, std::vector<int16_t>& out)
    {
        out.resize(kBlockFrames);
        const PreProcIoRecord record = block.Record();
        return preProc.exports.Process(nullptr, &record, out.data());
    }

    int32_t Process(const Block& block)
    {
        std::vector<int16_t> out;
        return Process(block, out);
    }

    // The last initialisation's dump files, MIC_IN then DSP_OUT.
    std::filesystem::path MicIn() const { return LocalPath(dumps.at(dumps.size() - 2)); }
    std::filesystem::path DspOut() const { return LocalPath(dumps.at(dumps.size() - 1)); }

    ScopedWorkingDirectory workingDirectory;
    ScopedCom com;
    LoadedPreProc preProc;
    FakeEffectClass effect;
    SleepSpy sleeps;
    ScopedRecording recording;
    std::string output;
    std::vector<std::string> dumps;
};

} // namespace zirir::test
