// The prepared devices' samples and the runs the capture tests compare.
#include "CaptureSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>

#include "System.h"

namespace zirir::test {

namespace {

// The devices the cases name, each with a Windows entry of its own (tests/tools/CMakeLists.txt).
const PreparedDevice kDevices[] = {
#include "PreparedDevices.inc"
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

// The device's frame that the capture's output begins with. Through ALSA the host's first read
// gets the device's first frame. Wine's engine, as it starts the stream, drops what the device
// has captured by then, which is nothing unless the machine is slow enough for a frame to pass
// (1 or 32 frames in runs on a loaded machine): the capture then begins later in the samples. It
// is looked for among the frames the engine's 200 ms buffer can hold.
size_t CaptureBegan(const PreparedDevice& device, const std::filesystem::path& output)
{
    constexpr size_t kEngineBufferFrames = 3200;
    constexpr size_t kCompared = 16;
    if (kCaptureThroughAlsa || device.sampleRate != 16000)
        return 0;
    const std::vector<int16_t> captured = ReadWav(output).Samples<int16_t>();
    const std::vector<int32_t> samples = device.Samples();
    const size_t channels = static_cast<size_t>(device.channels);
    if (captured.size() < kCompared ||
        samples.size() < (kEngineBufferFrames + kCompared) * channels)
        return 0;
    const auto output0 = [&](size_t frame) {
        const int32_t sample = samples[frame * channels];
        return ExpectedOutput(
            device.bits == 16 ? static_cast<int32_t>(static_cast<uint32_t>(sample) << 16) : sample);
    };
    for (size_t began = 0; began < kEngineBufferFrames; ++began) {
        size_t i = 0;
        while (i < kCompared && captured[i] == output0(began + i))
            ++i;
        if (i == kCompared)
            return began;
    }
    return 0;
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
    // so a device never reads a file half-written. (Not named by an address: under Wine every
    // process has the same ones.)
    const std::filesystem::path copy =
        path.string() + "." + std::to_string(std::random_device()()) + ".tmp";
    WriteBytes(copy, bytes);
    std::filesystem::rename(copy, path);
}

std::filesystem::path PreparedDirectory()
{
    const char* config = std::getenv("ALSA_CONFIG_PATH");
    return config == nullptr ? std::filesystem::path() : UnixPathHere(config).parent_path();
}

std::string NoDeviceConfig()
{
    const char* config = std::getenv("ALSA_CONFIG_PATH");
    return config == nullptr
               ? std::string()
               : (std::filesystem::path(config).parent_path() / "NoDevice.conf").generic_string();
}

std::string WineEntryDevice()
{
    const char* device = kCaptureThroughAlsa ? nullptr : std::getenv("ZIRIR_WINE_DEVICE");
    return device == nullptr ? std::string() : device;
}

bool RunsHere(const char* wineDevice)
{
    // A case of a device without a Windows entry would never run under Wine, unnoticed.
    if (wineDevice != kAlsaOnly && std::strcmp(wineDevice, kNoDevice) != 0 &&
        std::none_of(std::begin(kDevices), std::end(kDevices), [&](const PreparedDevice& device) {
            return std::strcmp(wineDevice, device.name) == 0;
        })) {
        ADD_FAILURE() << wineDevice << " is no prepared device with a Windows entry: add it to the "
                      << "list in tests/tools/CMakeLists.txt";
        return false;
    }
    return kCaptureThroughAlsa || (wineDevice != nullptr && WineEntryDevice() == wineDevice);
}

std::vector<std::string> DeviceArguments(const std::string& name)
{
    return kCaptureThroughAlsa ? std::vector<std::string>{"--device", name}
                               : std::vector<std::string>{};
}

const char* ForThisBuild(const char* alsa, const char* wasapi)
{
    return kCaptureThroughAlsa ? alsa : wasapi;
}

std::vector<std::string> ExpectedListing()
{
    if (kCaptureThroughAlsa)
        return {"  prepared_2x16_48k  Prepared samples, 2 x S16_LE at 48000 Hz (2 channels, "
                "48000 Hz, S16_LE)\n",
                "  prepared_1x32_16k  Prepared samples, 1 x S32_LE at 16000 Hz (1 channel, "
                "16000 Hz, S32_LE)\n",
                "  prepared_6ch       Six channels only (6 channels, 16000 Hz, S32_LE)\n",
                "* default            Prepared samples, the default device ("};
    // Wine's endpoint for ALSA's default device, and its shared-mode mix format.
    return {"* {0.0.1.00000000}.{", "  In: default (shared mode: 4 x 32-bit integer at "};
}

void CaptureRun::SetUp()
{
    // Without the suite's configuration the devices would be the machine's, and the prepared
    // samples would be written to the working directory.
    if (PreparedDirectory().empty())
        GTEST_FAIL() << "ALSA_CONFIG_PATH names no configuration: run this suite through ctest";
    // Or no case of a Windows entry would run.
    const std::string entry = WineEntryDevice();
    if (!kCaptureThroughAlsa && entry != kNoDevice &&
        std::none_of(std::begin(kDevices), std::end(kDevices),
                     [&](const PreparedDevice& device) { return entry == device.name; }))
        GTEST_FAIL() << "ZIRIR_WINE_DEVICE names no prepared device: run this suite through ctest";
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

ProgramResult CaptureRun::ProcessFile(const PreparedDevice& device, size_t frames,
                                      const std::vector<std::pair<size_t, size_t>>& gaps)
{
    m_captureBegan = CaptureBegan(device, Out());
    const std::vector<int32_t> all = device.Samples();
    const size_t channels = static_cast<size_t>(device.channels);
    std::vector<int32_t> kept;
    size_t at = m_captureBegan;
    for (const auto& [gapStart, gapFrames] : gaps) {
        kept.insert(kept.end(), all.begin() + static_cast<ptrdiff_t>(at * channels),
                    all.begin() + static_cast<ptrdiff_t>((m_captureBegan + gapStart) * channels));
        at = m_captureBegan + gapStart + gapFrames;
    }
    const size_t remaining = frames - kept.size() / channels;
    kept.insert(kept.end(), all.begin() + static_cast<ptrdiff_t>(at * channels),
                all.begin() + static_cast<ptrdiff_t>((at + remaining) * channels));
    const std::filesystem::path in = m_fileDir.Path() / "in.wav";
    // Where both runs write to drive C's one dump folder, under names of the second they start
    // in, the file's run waits until its names cannot be the capture's.
    while (!kDriveCIsTheWorkingDirectory && std::time(nullptr) < m_captureStarted + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

namespace {

// Where two byte strings first differ, in units of `width` bytes; empty when they are equal.
std::string FirstDifference(const std::string& a, const std::string& b, size_t width,
                            const char* unit)
{
    if (a == b)
        return {};
    const auto [at, ignored] =
        std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin());
    const size_t offset = static_cast<size_t>(at - a.begin());
    return "first differ at " + std::string(unit) + " " + std::to_string(offset / width) +
           " (sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + " bytes)";
}

} // namespace

testing::AssertionResult CaptureRun::SameRun(size_t outputFrames) const
{
    const WavFile captured = ReadWav(Out());
    const WavFile file = ReadWav(m_fileDir.Path() / "out.wav");
    if (captured.channels != 1 || file.channels != 1)
        return testing::AssertionFailure() << "the outputs have " << captured.channels << " and "
                                           << file.channels << " channels, not 1 (0: no WAV file)";
    std::string faults;
    if (captured.Frames() != outputFrames || file.Frames() != outputFrames)
        faults += "\nthe outputs hold " + std::to_string(captured.Frames()) + " and " +
                  std::to_string(file.Frames()) + " frames, not " + std::to_string(outputFrames);
    const std::string output = FirstDifference(captured.data, file.data, 2, "frame");
    if (!output.empty())
        faults += "\nthe capture's and the file's outputs " + output;
    if (m_captureDumpBytes.size() != 2 || m_fileDumps.size() != 2)
        faults += "\nthe runs reported " + std::to_string(m_captureDumpBytes.size()) + " and " +
                  std::to_string(m_fileDumps.size()) + " dumps, not 2";
    for (size_t i = 0; i < std::min<size_t>({m_captureDumpBytes.size(), m_fileDumps.size(), 2});
         ++i) {
        const std::string dump =
            FirstDifference(m_captureDumpBytes[i], ReadFileBytes(m_fileDumps[i]), 1, "byte");
        if (!dump.empty())
            faults +=
                "\n" + m_captureDumps[i].string() + " and " + m_fileDumps[i].string() + " " + dump;
    }
    if (!faults.empty() && m_captureBegan > 0)
        faults += "\nthe capture began at the device's frame " + std::to_string(m_captureBegan);
    if (!faults.empty())
        return testing::AssertionFailure() << faults;
    return testing::AssertionSuccess();
}

} // namespace zirir::test
