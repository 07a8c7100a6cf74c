// zirir-host capturing from ALSA devices that read prepared samples (PreparedDevices.conf, named
// by this suite's ALSA_CONFIG_PATH): output and dumps against the file mode on the same samples,
// the stop at --duration, the seam's overruns, lost device and held writer, the device listing
// and the errors.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>

#include "CaptureSupport.h"
#include "NamedCases.h"
#include "System.h"

namespace zirir::test {
namespace {

struct DeviceCase {
    const char* name;
    const char* device;
    const char* wine; // the Windows entry's device, or kAlsaOnly
    double duration;
    size_t blocks;       // the capture's blocks
    size_t outputFrames; // at 16 kHz
    const char* notices; // what the host says it negotiated, through ALSA
    const char* wasapi;  // and through WASAPI
};

ZIRIR_NAMED_CASE(DeviceCase, name)

class CaptureMatchesFile : public CaptureRun, public testing::WithParamInterface<DeviceCase> {};

TEST_P(CaptureMatchesFile, OutputAndDumpsEqualTheFileMode)
{
    const DeviceCase& c = GetParam();
    if (!RunsHere(c.wine))
        GTEST_SKIP() << "another Windows entry's case";
    const PreparedDevice& device = Prepared(c.device);
    const size_t deviceFrames = static_cast<size_t>(std::llround(c.duration * device.sampleRate));

    std::vector<std::string> args = DeviceArguments(c.device);
    args.insert(args.end(), {"--duration", std::to_string(c.duration)});
    const ProgramResult captured = Capture(args);
    ASSERT_EQ(captured.exitCode, 0) << captured.errors;
    EXPECT_NE(captured.errors.find(ForThisBuild(c.notices, c.wasapi)), std::string::npos)
        << captured.errors;
    EXPECT_NE(captured.errors.find("processed " + std::to_string(c.blocks) + " blocks"),
              std::string::npos)
        << captured.errors;
    EXPECT_NE(captured.errors.find("overruns: 0\n"), std::string::npos) << captured.errors;
    // The device sets the pace: a speed against real time means nothing here.
    EXPECT_EQ(captured.errors.find("real time"), std::string::npos) << captured.errors;

    const ProgramResult file = ProcessFile(device, deviceFrames);
    ASSERT_EQ(file.exitCode, 0) << file.errors;
    EXPECT_TRUE(SameRun(c.outputFrames)) << captured.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, CaptureMatchesFile,
    testing::Values(DeviceCase{"FourChannels32Bit16k", "prepared_4x32_16k", "prepared_4x32_16k",
                               2.5, 50, 40000, "4 x S32_LE at 16000 Hz (periods of 800 frames",
                               "4 x 32-bit integer at 16000 Hz (shared mode, buffer "},
                    // 1.25 s at 48 kHz: 20000 frames at 16 kHz through the same resampler as the
                    // file's. Wine delivers such a device's samples as 16 kHz, which
                    // ADeviceIsNeverTakenForAnotherRate refuses.
                    DeviceCase{"TwoChannels16Bit48k", "prepared_2x16_48k", kAlsaOnly, 1.25, 25,
                               20000, "note: resampling the device's 48000 Hz to 16000 Hz", ""},
                    // A last block of 480 frames, padded for the library and trimmed in the output.
                    DeviceCase{"OneChannel32Bit16k", "prepared_1x32_16k", "prepared_1x32_16k", 1.03,
                               21, 16480,
                               "note: the device gives 1 channel; all four microphones get it",
                               "note: the device gives 1 channel; all four microphones get it"}),
    CaseName());

// A 48 kHz device: ALSA runs it at its rate, which the host resamples; Wine's engine agrees to
// 16 kHz and delivers the 48 kHz samples, which the host must refuse rather than label 16 kHz.
TEST_F(CaptureRun, ADeviceIsNeverTakenForAnotherRate)
{
    if (!RunsHere("prepared_2x16_48k"))
        GTEST_SKIP() << "another Windows entry's case";
    Prepared("prepared_2x16_48k");
    std::vector<std::string> args = DeviceArguments("prepared_2x16_48k");
    args.insert(args.end(), {"--duration", "1.25"});
    const std::string expected =
        ForThisBuild("note: resampling the device's 48000 Hz to 16000 Hz",
                     " frames a second where it agreed to 16000, so its audio is not at the "
                     "rate it is said to be; nothing written to ");
    // Through WASAPI under Wine.
    const bool refused = !kCaptureThroughAlsa;

    const ProgramResult result = Capture(args);

    EXPECT_EQ(result.exitCode, refused ? 1 : 0) << result.errors;
    EXPECT_NE(result.errors.find(expected), std::string::npos) << result.errors;
    EXPECT_EQ(std::filesystem::exists(Out()), !refused);
    // Nor is a temporary file left behind.
    if (refused) {
        EXPECT_TRUE(ListTree(m_dir.Path()).empty());
    }
}

// Faults of the capture source at a chosen block, through the host's test seam.
TEST_F(CaptureRun, AnOverrunIsCountedSaidAndLeavesItsGap)
{
    if (!RunsHere("prepared_4x32_16k"))
        GTEST_SKIP() << "another Windows entry's case";
    const PreparedDevice& device = Prepared("prepared_4x32_16k");
    std::vector<std::string> args = DeviceArguments("prepared_4x32_16k");
    args.insert(args.end(), {"--duration", "1"});
    const ProgramResult captured = Capture(args, "overrun@5+1234");

    ASSERT_EQ(captured.exitCode, 0) << captured.errors;
    EXPECT_NE(captured.errors.find("warning: overrun at block 5: the device dropped 1234 frames "
                                   "(77.1 ms), which are missing from the output; capture went "
                                   "on\n"),
              std::string::npos)
        << captured.errors;
    EXPECT_NE(captured.errors.find("overruns: 1 (1234 device frames lost, 0.077 s)"),
              std::string::npos)
        << captured.errors;
    // The output holds the 16000 frames the device delivered, the dropped ones left out.
    const ProgramResult file = ProcessFile(device, 16000, {{3200, 1234}});
    ASSERT_EQ(file.exitCode, 0) << file.errors;
    EXPECT_TRUE(SameRun(16000)) << captured.errors;
}

TEST_F(CaptureRun, ARealOverrunIsRecoveredAndMeasured)
{
    if (!RunsHere(kAlsaOnly))
        GTEST_SKIP() << "the paced device is ALSA's";
    // The capture thread stops reading for at least 700 ms at block 10; the paced device's
    // buffer holds 400 ms, so ALSA overruns and at least 300 ms (4800 frames) are lost.
    const PreparedDevice& device = Prepared("prepared_1x32_16k"); // what the paced device reads
    const auto start = std::chrono::steady_clock::now();
    const ProgramResult captured =
        Capture({"--device", "prepared_paced", "--duration", "2"}, "stall@10+700");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    ASSERT_EQ(captured.exitCode, 0) << captured.errors;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        captured.errors, match,
        std::regex(R"(warning: overrun at block 10: the device dropped (\d+) frames)")))
        << captured.errors;
    const long lost = std::stol(match[1]);
    EXPECT_GT(lost, 3200) << captured.errors;
    // No more than the device's pace allows: it gave the 32000 frames kept and the lost ones in
    // real time, within the run's wall time however long a loaded machine made it.
    EXPECT_LE(static_cast<double>(lost), seconds * 16000 - 32000)
        << "in a run of " << seconds << " s\n"
        << captured.errors;
    EXPECT_NE(captured.errors.find("overruns: 1 ("), std::string::npos) << captured.errors;
    // The file plugin reads its samples only as they are read, so none of them is skipped.
    const ProgramResult file = ProcessFile(device, 32000);
    ASSERT_EQ(file.exitCode, 0) << file.errors;
    EXPECT_TRUE(SameRun(32000)) << captured.errors;
}

TEST_F(CaptureRun, AVanishedDeviceKeepsTheBlocksBeforeIt)
{
    if (!RunsHere("prepared_4x32_16k"))
        GTEST_SKIP() << "another Windows entry's case";
    const PreparedDevice& device = Prepared("prepared_4x32_16k");
    std::vector<std::string> args = DeviceArguments("prepared_4x32_16k");
    args.insert(args.end(), {"--duration", "2"});
    const ProgramResult captured = Capture(args, "lost@8");

    EXPECT_EQ(captured.exitCode, 1) << captured.errors;
    EXPECT_NE(captured.errors.find(std::string("error: the capture device ") +
                                   ForThisBuild("'prepared_4x32_16k'", "'In: default'") +
                                   " was lost 0.35 s into the capture, after block 7 (it was "
                                   "removed); the 7 blocks captured before it are in '" +
                                   Out().string() + "'"),
              std::string::npos)
        << captured.errors;
    const ProgramResult file = ProcessFile(device, 7 * 800);
    ASSERT_EQ(file.exitCode, 0) << file.errors;
    EXPECT_TRUE(SameRun(7 * 800)) << captured.errors;
}

TEST_F(CaptureRun, AWriterHeldBackLosesOutputNotCapture)
{
    if (!RunsHere(kAlsaOnly))
        GTEST_SKIP() << "it names the device as ALSA does";
    // 300 blocks against a ring of 200 that nothing empties until the capture is over.
    const PreparedDevice& device = Prepared("prepared_1x32_16k");
    const ProgramResult captured =
        Capture({"--device", "prepared_1x32_16k", "--duration", "15"}, "hold-writer");

    ASSERT_EQ(captured.exitCode, 0) << captured.errors;
    EXPECT_NE(captured.errors.find("processed 300 blocks"), std::string::npos) << captured.errors;
    EXPECT_NE(captured.errors.find("warning: the output file fell behind and blocks 201 to 300 "
                                   "are lost from the output (100 blocks); capture went on"),
              std::string::npos)
        << captured.errors;
    EXPECT_NE(captured.errors.find("lost output: 100 blocks (80000 frames) while the output "
                                   "file fell behind"),
              std::string::npos)
        << captured.errors;
    const std::vector<int16_t> output = ReadWav(Out()).Samples<int16_t>();
    ASSERT_EQ(output.size(), 200u * 800u);
    const std::vector<int32_t> samples = device.Samples();
    for (size_t f = 0; f < output.size(); ++f)
        ASSERT_EQ(output[f], ExpectedOutput(samples[f])) << "frame " << f;
}

TEST_F(CaptureRun, TheListingShowsThePreparedDevices)
{
    if (!RunsHere("prepared_4x32_16k"))
        GTEST_SKIP() << "another Windows entry's case";
    // A device whose samples are missing does not open and so offers nothing.
    for (const char* device : {"prepared_4x32_16k", "prepared_2x16_48k", "prepared_1x32_16k"})
        Prepared(device);
    const ProgramResult listed = RunHost({"devices"}, m_dir.Path());

    ASSERT_EQ(listed.exitCode, 0) << listed.errors;
    for (const std::string& line : ExpectedListing())
        EXPECT_NE(listed.output.find(line), std::string::npos) << line << "in\n" << listed.output;
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    int exitCode;
    const char* wine;    // the Windows entry's device; kNoDevice: run with no device at all
    const char* andThen; // a second part of the message, after the first; "": none
};

ZIRIR_NAMED_CASE(ErrorCase, name)

class CaptureErrors : public CaptureRun, public testing::WithParamInterface<ErrorCase> {};

TEST_P(CaptureErrors, OneSentenceAndNothingLeftBehind)
{
    const ErrorCase& c = GetParam();
    if (!RunsHere(c.wine))
        GTEST_SKIP() << "another Windows entry's case";
    const bool noDevices = c.wine != kAlsaOnly && std::strcmp(c.wine, kNoDevice) == 0;
    std::vector<std::string> args = {"capture"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult result =
        RunHost(args, m_dir.Path(),
                noDevices ? std::vector<std::pair<std::string, std::string>>{{"ALSA_CONFIG_PATH",
                                                                              NoDeviceConfig()}}
                          : std::vector<std::pair<std::string, std::string>>{});

    EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
    const size_t at = result.errors.find(c.message);
    EXPECT_NE(at, std::string::npos) << result.errors;
    if (*c.andThen != '\0' && at != std::string::npos) {
        EXPECT_NE(result.errors.find(c.andThen, at + std::strlen(c.message)), std::string::npos)
            << result.errors;
    }
    EXPECT_TRUE(ListTree(m_dir.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureErrors,
    testing::Values(
        ErrorCase{"NoDevice",
                  {"out.wav"},
                  "zirir-host: error: there is no capture device (",
                  1,
                  kNoDevice,
                  ""},
        // The names the devices go by, the default among them.
        ErrorCase{"NoSuchDevice",
                  {"--device", "prepared_none", "out.wav"},
                  "zirir-host: error: there is no capture device 'prepared_none' (",
                  1,
                  "prepared_4x32_16k",
                  "; the devices are: "},
        ErrorCase{"SixChannels",
                  {"--device", "prepared_6ch", "out.wav"},
                  "zirir-host: error: the capture device 'prepared_6ch' has no 1, 2 or 4 channel "
                  "mode the host can spread to four microphones; it offers 6 channels, 16000 Hz, "
                  "S32_LE\n",
                  1,
                  kAlsaOnly,
                  ""},
        ErrorCase{"MuLaw",
                  {"--device", "prepared_mulaw", "out.wav"},
                  "zirir-host: error: the capture device 'prepared_mulaw' offers no sample format "
                  "the host reads (S32, S24, S16 or float); it offers 1 channel, 8000 Hz, MU_LAW\n",
                  1,
                  kAlsaOnly,
                  ""},
        ErrorCase{"Busy",
                  {"--device", "prepared_busy", "out.wav"},
                  "zirir-host: error: the capture device 'prepared_busy' is busy (another program "
                  "is using it)\n",
                  1,
                  kAlsaOnly,
                  ""},
        ErrorCase{"UnwritableOutput",
                  {"missing/out.wav"},
                  "zirir-host: error: cannot write 'missing/out.wav': ",
                  1,
                  "prepared_4x32_16k",
                  ""},
        ErrorCase{"Realtime",
                  {"--realtime", "out.wav"},
                  "zirir-host: error: --realtime: capture does not take it; it is for zirir-host "
                  "INPUT OUTPUT\n",
                  2,
                  "prepared_4x32_16k",
                  ""},
        // Too long for a 64-bit frame count: it once captured one frame.
        ErrorCase{"DurationBeyondAnyCapture",
                  {"--duration", "1e20", "out.wav"},
                  "zirir-host: error: --duration: '1e20' is no duration: it must be a number of "
                  "seconds, more than 0 and at most 10000000 (about 115 days)\n",
                  2,
                  "prepared_4x32_16k",
                  ""},
        // One rule for numbers: digits, nothing around them; "" once meant no limit.
        ErrorCase{"DurationEmpty",
                  {"--duration", "", "out.wav"},
                  "zirir-host: error: --duration: '' is no duration: it must be a number of "
                  "seconds",
                  2,
                  "prepared_4x32_16k",
                  ""},
        ErrorCase{"DurationWithASpaceAfter",
                  {"--duration", "5 ", "out.wav"},
                  "zirir-host: error: --duration: '5 ' is no duration",
                  2,
                  "prepared_4x32_16k",
                  ""},
        ErrorCase{"DurationWithASpaceBefore",
                  {"--duration", " 5", "out.wav"},
                  "zirir-host: error: --duration: ' 5' is no duration",
                  2,
                  "prepared_4x32_16k",
                  ""},
        ErrorCase{"WarningWithASpaceBefore",
                  {"--realtime-warning-ms", " 5", "out.wav"},
                  "zirir-host: error: --realtime-warning-ms: ' 5' is no time for a block call: it "
                  "must be a whole number of milliseconds from 1 to 60000\n",
                  2,
                  "prepared_4x32_16k",
                  ""},
        // What the user typed, control characters written out: the message stays one line.
        ErrorCase{"DeviceNameWithANewline",
                  {"--device", "no\ndevice", "out.wav"},
                  "zirir-host: error: there is no capture device 'no\\ndevice' (",
                  1,
                  "prepared_4x32_16k",
                  "; the devices are: "}),
    CaseName());

} // namespace
} // namespace zirir::test
