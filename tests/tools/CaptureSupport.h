// What the capture tests share: the prepared devices' samples, and one capture beside one run of
// the file mode on the same samples, in directories of their own.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Files.h"
#include "ToolsSupport.h"

namespace zirir::test {

// A device of PreparedDevices.conf and the samples its raw file holds.
struct PreparedDevice {
    const char* name;
    int channels;
    int sampleRate;
    int bits; // 16 or 32
    size_t frames;
    uint32_t seed;

    // Interleaved, as the device delivers them (16-bit samples as they are, not scaled).
    std::vector<int32_t> Samples() const;
    // Writes the raw file the configuration names, once per directory.
    void Prepare() const;
};

// Where the prepared devices' files lie, from this suite's ALSA_CONFIG_PATH; empty when it is not
// set (the suite was not started by ctest).
std::filesystem::path PreparedDirectory();
std::string NoDeviceConfig();

// Under Wine only ALSA's default device is an endpoint: each of the suite's Windows entries makes
// one prepared device the default, names it in ZIRIR_WINE_DEVICE and runs the cases that need it.
// A case says which device that is; on Linux every case runs. A case that names a device without
// an entry fails on both builds.
constexpr const char* kAlsaOnly = nullptr; // a case of ALSA's own devices or names
constexpr const char* kNoDevice = "none";  // a case of a machine without capture devices
bool RunsHere(const char* wineDevice);
// The device this Windows entry made the default; empty on Linux or when no entry named one.
std::string WineEntryDevice();

// The arguments that pick a prepared device. Under Wine only ALSA's default device is an
// endpoint: each of the suite's Windows entries makes a prepared device the default instead.
std::vector<std::string> DeviceArguments(const std::string& name);
// The first text on Linux (ALSA), the second on Windows (WASAPI).
const char* ForThisBuild(const char* alsa, const char* wasapi);
// Lines, or parts of them, that `zirir-host devices` shows for the prepared devices.
std::vector<std::string> ExpectedListing();

class CaptureRun : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The prepared device of that name, its raw file written.
    const PreparedDevice& Prepared(const std::string& name);
    // zirir-host capture ARGS... OUTPUT with the copying effect; `seam` for ZIRIR_HOST_TEST_SEAM.
    ProgramResult Capture(const std::vector<std::string>& args, const std::string& seam = {});
    // The file mode on a WAV of `frames` frames of the device's samples from the one the capture
    // began with, leaving out each gap (first frame, count, from that one) first.
    ProgramResult ProcessFile(const PreparedDevice& device, size_t frames,
                              const std::vector<std::pair<size_t, size_t>>& gaps = {});
    // Whether the capture's output and both dumps equal the file mode's, byte for byte, and
    // both outputs hold `outputFrames` frames; otherwise where they first differ.
    testing::AssertionResult SameRun(size_t outputFrames) const;

    std::filesystem::path Out() const { return m_dir.Path() / "out.wav"; }

    TempDir m_dir;     // the capture's
    TempDir m_fileDir; // the file mode's
    std::vector<std::filesystem::path> m_captureDumps;
    std::vector<std::filesystem::path> m_fileDumps;
    // Read as soon as the capture ends: under Wine every run shares drive C's dump folder.
    std::vector<std::string> m_captureDumpBytes;
    time_t m_captureStarted = 0;
    size_t m_captureBegan = 0; // the device's frame the capture began with
};

} // namespace zirir::test
