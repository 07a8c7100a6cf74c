// The prepared devices' samples and the runs the capture tests compare.
#include "CaptureSupport.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

namespace zirir::test {

namespace {

const PreparedDevice kDevices[] = {
    {"prepared_4x32_16k", 4, 16000, 32, 4 * 16000, 11},
    {"prepared_2x16_48k", 2, 48000, 16, 2 * 48000, 12},
    {"prepared_1x32_16k", 1, 16000, 32, 16 * 16000, 13},
};

std::string RawName(const PreparedDevice& device)
{
    return std::to_string(device.channels) + "x" + std::to_string(device.bits) + "-" +
           std::to_string(device.sampleRate / 1000) + "k.raw";
}

std::string Bytes(const PreparedDevice& device, const std::vector<int32_t>& samples)
{
    const size_t width = static_cast<size_t>(device.bits / 8);
    std::string bytes(samples.size() * width, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint32_t value = static_cast<uint32_t>(samples[i]);
        for (size_t b = 0; b < width; ++b)
            bytes[i * width + b] = static_cast<char>((value >> (8 * b)) & 0xFF);
    }
    return bytes;
}

} // namespace

std::vector<int32_t> PreparedDevice::Samples() const
{
    std::vector<int32_t> samples(frames * static_cast<size_t>(channels));
    uint32_t state = seed;
    for (auto& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = bits == 16 ? static_cast<int16_t>(state >> 16) : static_cast<int32_t>(state);
    }
    return samples;
}

void PreparedDevice::Prepare() const
{
    const std::filesystem::path path = PreparedDirectory() / RawName(*this);
    const std::string bytes = Bytes(*this, Samples());
    std::error_code error;
    if (std::filesystem::file_size(path, error) == bytes.size() && ReadFileBytes(path) == bytes)
        return;
    // Test processes run side by side: each writes a copy of its own and renames it into place,
    // so a device never reads a file half-written.
    const std::filesystem::path copy =
        path.string() + "." + std::to_string(reinterpret_cast<uintptr_t>(&error)) + ".tmp";
    WriteBytes(copy, bytes);
    std::filesystem::rename(copy, path);
}

std::filesystem::path PreparedDirectory()
{
    const char* config = std::getenv("ALSA_CONFIG_PATH");
    if (config == nullptr)
        return {};
#ifdef _WIN32
    // Wine's drive Z is the Unix root.
    return std::filesystem::path(std::string("Z:") + config).parent_path();
#else
    return std::filesystem::path(config).parent_path();
#endif
}

std::string NoDeviceConfig()
{
    const char* config = std::getenv("ALSA_CONFIG_PATH");
    return config == nullptr
               ? std::string()
               : (std::filesystem::path(config).parent_path() / "NoDevice.conf").generic_string();
}

std::vector<std::string> DeviceArguments(const std::string& name)
{
#ifdef _WIN32
    (void)name;
    return {};
#else
    return {"--device", name};
#endif
}

const char* ForThisBuild(const char* alsa, const char* wasapi)
{
#ifdef _WIN32
    (void)alsa;
    return wasapi;
#else
    (void)wasapi;
    return alsa;
#endif
}

std::vector<std::string> ExpectedListing()
{
#ifdef _WIN32
    // Wine's endpoint for ALSA's default device, and its shared-mode mix format.
    return {"* {0.0.1.00000000}.{", "  In: default (shared mode: 4 x 32-bit integer at "};
#else
    return {"  prepared_2x16_48k  Prepared samples, 2 x S16_LE at 48000 Hz (2 channels, 48000 Hz, "
            "S16_LE)\n",
            "  prepared_1x32_16k  Prepared samples, 1 x S32_LE at 16000 Hz (1 channel, 16000 Hz, "
            "S32_LE)\n",
            "  prepared_6ch       Six channels only (6 channels, 16000 Hz, S32_LE)\n",
            "* default            Prepared samples, the default device ("};
#endif
}

void CaptureRun::TearDown()
{
    std::error_code ignored;
    for (const auto& dump : m_captureDumps)
        std::filesystem::remove(dump, ignored);
    for (const auto& dump : m_fileDumps)
        std::filesystem::remove(dump, ignored);
}

const PreparedDevice& CaptureRun::Prepared(const std::string& name)
{
    for (const PreparedDevice& device : kDevices)
        if (name == device.name) {
            device.Prepare();
            return device;
        }
    ADD_FAILURE() << "no prepared device " << name;
    return kDevices[0];
}

ProgramResult CaptureRun::Capture(const std::vector<std::string>& args, const std::string& seam)
{
    std::vector<std::string> all = {"capture", "--effect", CopyEffectModule().string()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(Out().string());
    std::vector<std::pair<std::string, std::string>> environment;
    if (!seam.empty())
        environment.emplace_back("ZIRIR_HOST_TEST_SEAM", seam);
    m_captureStarted = std::time(nullptr);
    ProgramResult result = RunHost(all, m_dir.Path(), environment);
    m_captureDumps = ReportedDumps(result.errors);
    m_captureDumpBytes.clear();
    for (const auto& dump : m_captureDumps)
        m_captureDumpBytes.push_back(ReadFileBytes(dump));
    return result;
}

ProgramResult CaptureRun::ProcessFile(const PreparedDevice& device, size_t first, size_t frames,
                                      const std::vector<std::pair<size_t, size_t>>& gaps)
{
    const std::vector<int32_t> all = device.Samples();
    const size_t channels = static_cast<size_t>(device.channels);
    std::vector<int32_t> kept;
    size_t at = first;
    for (const auto& [gapStart, gapFrames] : gaps) {
        kept.insert(kept.end(), all.begin() + static_cast<ptrdiff_t>(at * channels),
                    all.begin() + static_cast<ptrdiff_t>(gapStart * channels));
        at = gapStart + gapFrames;
    }
    const size_t remaining = frames - kept.size() / channels;
    kept.insert(kept.end(), all.begin() + static_cast<ptrdiff_t>(at * channels),
                all.begin() + static_cast<ptrdiff_t>((at + remaining) * channels));
    const std::filesystem::path in = m_fileDir.Path() / "in.wav";
#ifdef _WIN32
    // Under Wine both runs write to drive C's one dump folder, under names of the second they
    // start in: the file's run waits until its names cannot be the capture's.
    while (std::time(nullptr) < m_captureStarted + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
#endif
    if (device.bits == 16)
        WritePcmWav(in, device.channels, device.sampleRate,
                    std::vector<int16_t>(kept.begin(), kept.end()));
    else
        WritePcmWav(in, device.channels, device.sampleRate, kept);
    ProgramResult result = RunHost({in.string(), (m_fileDir.Path() / "out.wav").string(),
                                    "--effect", CopyEffectModule().string()},
                                   m_fileDir.Path());
    m_fileDumps = ReportedDumps(result.errors);
    return result;
}

void CaptureRun::ExpectSameRun(size_t outputFrames)
{
    const WavFile captured = ReadWav(Out());
    const WavFile file = ReadWav(m_fileDir.Path() / "out.wav");
    EXPECT_EQ(captured.channels, 1);
    EXPECT_EQ(captured.Frames(), outputFrames);
    EXPECT_EQ(file.Frames(), outputFrames);
    EXPECT_TRUE(captured.data == file.data) << "the outputs differ";
    ASSERT_EQ(m_captureDumpBytes.size(), 2u);
    ASSERT_EQ(m_fileDumps.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_TRUE(m_captureDumpBytes[i] == ReadFileBytes(m_fileDumps[i]))
            << m_captureDumps[i] << " differs from " << m_fileDumps[i];
}

} // namespace zirir::test
