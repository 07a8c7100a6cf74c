// zirir-host on Linux: the files libsndfile reads and writes, and other rates through libsoxr.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include "ChildProcess.h"
#include "Files.h"
#include "NamedCases.h"
#include "ToolsSupport.h"

namespace zirir::test {
namespace {

// Writes sound files into a temporary folder, runs the host program on them and checks its exit
// code, its messages and the sound it wrote. The parameterised tests share one path: a case
// prepares or damages an input, the host runs in the same folder, and the output is read back as
// 16-bit samples. Where the rate is already 16 kHz, channel 0 of the input decides every output
// sample exactly; where the rate changes, a tone is fitted instead. The input must be written
// before the run and the exit code checked before the output is read.
constexpr double kPi = 3.14159265358979323846;

// Samples are interleaved and span the full 32-bit range whatever the format, so a 16-bit file
// keeps the upper half of each. The size must be a multiple of `channels`, as libsndfile is given
// frames: 4936 samples of four channels are 1234 frames.
void WriteSound(const std::filesystem::path& path, int format, int channels, int rate,
                const std::vector<int32_t>& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed assertion leaves only this helper, not the test that called it; gtest allows ASSERT
    // only in functions returning void. With no handle to ask, a null argument gives the error of
    // the failed open.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(
        sf_writef_int(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels),
        static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(file);
}

// Stores the floats as they are, so NaN and values beyond 1.0 reach the host; an integer format
// could not carry them.
void WriteFloatSound(const std::filesystem::path& path, int channels, int rate,
                     const std::vector<float>& samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(file);
}

// A file read back whole: its header as libsndfile reports it, and its interleaved samples.
struct Sound {
    SF_INFO info{};
    std::vector<short> samples;
};

// A file that cannot be opened gives no samples, which the callers notice when they compare the
// length with the one they expect.
Sound ReadSound(const std::filesystem::path& path)
{
    Sound sound;
    // For reading, the format field must be zero on entry, which the member's initialiser sees to.
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sound.info);
    if (file == nullptr)
        return sound;
    // The read below counts in frames, so the buffer needs frames times channels; samples it does
    // not deliver stay zero.
    sound.samples.resize(static_cast<size_t>(sound.info.frames * sound.info.channels));
    sf_readf_short(file, sound.samples.data(), sound.info.frames);
    sf_close(file);
    return sound;
}

// The folder is also the working directory, so the library's dump folder appears inside it and
// goes with it. No option names an output format: the output's file name is the only hint.
ProgramResult RunOn(const TempDir& dir, const std::string& in, const std::string& out)
{
    return RunHost({(dir.Path() / in).string(), (dir.Path() / out).string(), "--effect",
                    CopyEffectModule().string()},
                   dir.Path());
}

// Four channels of ramps over the whole range, sample for sample different.
std::vector<int32_t> Ramps(size_t frames)
{
    std::vector<int32_t> samples(frames * 4);
    // Multiplying in unsigned arithmetic wraps modulo 2^32, where a signed product would overflow.
    // The odd factor maps different indices to different values.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int32_t>(static_cast<uint32_t>(i) * 2654435761u);
    // Indices 0 and 4 are channel 0 of the first two frames, the channel the expected output is
    // computed from, so both extremes are compared.
    samples[0] = INT32_MIN;
    samples[4] = INT32_MAX;
    return samples;
}

// One input format or output container. The file names matter for their extensions; `name` becomes
// part of the test's name.
struct ExactCase {
    const char* name;
    const char* input;
    const char* output;
    // Writes the input and returns channel 0 as the library receives it.
    std::function<std::vector<int32_t>(const std::filesystem::path&)> write;
};

ZIRIR_NAMED_CASE(ExactCase, name)

class HostFormats : public testing::TestWithParam<ExactCase> {};

// The case writes the input and hands back the 32-bit values the library should see in channel 0;
// ExpectedOutput turns each into the 16-bit sample the copying effect should give.
TEST_P(HostFormats, OutputIsExact)
{
    TempDir dir;
    const std::vector<int32_t> channel0 = GetParam().write(dir.Path() / GetParam().input);

    const ProgramResult result = RunOn(dir, GetParam().input, GetParam().output);

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    const Sound out = ReadSound(dir.Path() / GetParam().output);
    EXPECT_EQ(out.info.samplerate, 16000);
    EXPECT_EQ(out.info.channels, 1);
    // The mask drops the container, so one check serves both WAV and FLAC outputs.
    EXPECT_EQ(out.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    // Must stop the test on a mismatch, since the loop below indexes the output by the input's
    // length. It also shows that a last, partly filled block is neither dropped nor padded.
    ASSERT_EQ(out.samples.size(), channel0.size());
    for (size_t f = 0; f < channel0.size(); ++f)
        ASSERT_EQ(out.samples[f], ExpectedOutput(channel0[f])) << "frame " << f;
}

// The file keeps only its own resolution of each 32-bit sample.
std::vector<int32_t> Channel0(const std::vector<int32_t>& samples, uint32_t keep)
{
    // Every fourth sample of the interleaved input belongs to channel 0. With `keep` 0xFFFF0000, a
    // sample 0x12345678 becomes 0x12340000, as a 16-bit file would give it back.
    std::vector<int32_t> channel0;
    for (size_t i = 0; i < samples.size(); i += 4)
        channel0.push_back(static_cast<int32_t>(static_cast<uint32_t>(samples[i]) & keep));
    return channel0;
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostFormats,
    testing::Values(
        ExactCase{"Flac16In", "in.flac", "out.wav",
                  [](const std::filesystem::path& path) {
                      // 1234 frames are one block of 800 and 434 more, so the run ends inside a
                      // block.
                      const auto samples = Ramps(1234);
                      WriteSound(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 4, 16000, samples);
                      return Channel0(samples, 0xFFFF0000u);
                  }},
        ExactCase{"Wav24In", "in.wav", "out.wav",
                  [](const std::filesystem::path& path) {
                      const auto samples = Ramps(2000);
                      WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 4, 16000, samples);
                      return Channel0(samples, 0xFFFFFF00u);
                  }},
        ExactCase{"FloatIn", "in.wav", "out.wav",
                  [](const std::filesystem::path& path) {
                      // Values with few bits, which any full-scale conversion keeps exactly.
                      std::vector<float> samples(4 * 900);
                      // Holds the same values scaled to 32 bits: the first is -127/128, times 2^31
                      // that is -2130706432. The largest, 127/128, still fits, so the conversion
                      // cannot overflow.
                      std::vector<int32_t> channel0;
                      for (size_t i = 0; i < samples.size(); ++i)
                          samples[i] = static_cast<float>(static_cast<int>(i % 255) - 127) / 128.0f;
                      for (size_t i = 0; i < samples.size(); i += 4)
                          channel0.push_back(static_cast<int32_t>(samples[i] * 2147483648.0));
                      WriteFloatSound(path, 4, 16000, samples);
                      return channel0;
                  }},
        // NaN is silence, not a full-scale click; beyond full scale is clamped.
        ExactCase{"FloatNanAndBeyondFullScale", "in.wav", "out.wav",
                  [](const std::filesystem::path& path) {
                      const float values[] = {std::nanf(""), 1.5f, -1.5f, 0.25f, -std::nanf("")};
                      // In the order of `values`: 0.25 of full scale is 2^31 / 4 = 2^29, and a NaN
                      // of either sign gives 0.
                      const int32_t expected[] = {0, INT32_MAX, INT32_MIN, 1 << 29, 0};
                      std::vector<float> samples;
                      std::vector<int32_t> channel0;
                      for (size_t f = 0; f < 1000; ++f) {
                          // All four channels of a frame get the same value, and the five values
                          // take turns from frame to frame.
                          samples.insert(samples.end(), 4, values[f % 5]);
                          channel0.push_back(expected[f % 5]);
                      }
                      WriteFloatSound(path, 4, 16000, samples);
                      return channel0;
                  }},
        ExactCase{"FlacOut", "in.wav", "out.flac",
                  [](const std::filesystem::path& path) {
                      const auto samples = Ramps(1600);
                      WriteSound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 4, 16000, samples);
                      // A 32-bit WAV loses nothing, so the mask keeps every bit; the reduction to
                      // 16 bits happens on the way out.
                      return Channel0(samples, 0xFFFFFFFFu);
                  }}),
    CaseName());

// The two lengths describe the same duration: 4001 frames at 8 kHz become 4001 * 16000 / 8000 =
// 8002.
struct RateCase {
    int rate;
    int channels;
    size_t frames;         // at the input's rate
    size_t expectedFrames; // at 16 kHz
};

class HostResampling : public testing::TestWithParam<RateCase> {};

// A 1 kHz tone keeps its level through the resampler, and the output is the tone alone.
TEST_P(HostResampling, KeepsTheToneAndTheLength)
{
    const RateCase& c = GetParam();
    TempDir dir;
    // In 16-bit units, the scale in which the output is read back.
    const double amplitude = 8000.0;
    std::vector<int32_t> samples(c.frames * static_cast<size_t>(c.channels));
    // Each channel carries the same tone. Rounding to a 16-bit value first and then multiplying by
    // 65536 puts it in the upper half, so the 16-bit file stores it exactly; the peak, 524288000,
    // stays within 32 bits.
    for (size_t f = 0; f < c.frames; ++f)
        for (int ch = 0; ch < c.channels; ++ch)
            samples[f * static_cast<size_t>(c.channels) + static_cast<size_t>(ch)] =
                static_cast<int32_t>(
                    std::lround(amplitude * std::sin(2 * kPi * 1000.0 * f / c.rate))) *
                65536;
    WriteSound(dir.Path() / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.channels, c.rate,
               samples);

    const ProgramResult result = RunOn(dir, "in.wav", "out.wav");

    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(result.errors.find("note: '" + (dir.Path() / "in.wav").string() + "' is at " +
                                 std::to_string(c.rate) + " Hz; resampling it to 16000 Hz"),
              std::string::npos)
        << result.errors;
    const Sound out = ReadSound(dir.Path() / "out.wav");
    ASSERT_EQ(out.samples.size(), c.expectedFrames);

    // Least squares fit of a 1 kHz sine and cosine away from the ends; the library inverts.
    const size_t skip = 200;
    // Sums for the normal equations: `s` and `co` correlate the output with sine and cosine, the
    // other three correlate the two with each other.
    double s = 0, co = 0, ss = 0, cc = 0, sc = 0;
    // Writing the bound as a sum avoids the unsigned wrap that `size() - skip` would have for a
    // short output. Of 8000 samples, 7600 are used, or 475 periods of 16 samples.
    for (size_t k = skip; k + skip < out.samples.size(); ++k) {
        const double w = 2 * kPi * 1000.0 * k / 16000.0;
        s += -out.samples[k] * std::sin(w);
        co += -out.samples[k] * std::cos(w);
        ss += std::sin(w) * std::sin(w);
        cc += std::cos(w) * std::cos(w);
        sc += std::sin(w) * std::cos(w);
    }
    // Solves the two equations by Cramer's rule. Over whole periods `sc` is nearly 0 and `ss` and
    // `cc` are about 3800 each, so the determinant is far from zero.
    const double det = ss * cc - sc * sc;
    const double a = (s * cc - co * sc) / det;
    const double b = (co * ss - s * sc) / det;
    // The length of (a, b) is the amplitude whatever the phase, so a small delay in the resampler
    // does not matter. One percent allows 7920 to 8080.
    EXPECT_NEAR(std::hypot(a, b), amplitude, amplitude * 0.01);
    // Subtracts the fitted tone, not the ideal one, so a permitted error in level or phase does
    // not count as noise. The limit below is about 56.6 in 16-bit units.
    double residual = 0;
    size_t n = 0;
    for (size_t k = skip; k + skip < out.samples.size(); ++k, ++n) {
        const double w = 2 * kPi * 1000.0 * k / 16000.0;
        const double e = -out.samples[k] - (a * std::sin(w) + b * std::cos(w));
        residual += e * e;
    }
    // Everything but the tone more than 40 dB below it.
    EXPECT_LT(std::sqrt(residual / n), amplitude / std::sqrt(2.0) * 0.01);
}

// Covers a rate above 16 kHz by a whole factor, one by a fractional factor and one below it, each
// with another channel count. Names such as 48000Hz4Channels keep to the letters and digits gtest
// accepts.
INSTANTIATE_TEST_SUITE_P(Rates, HostResampling,
                         testing::Values(RateCase{48000, 4, 24000, 8000},
                                         RateCase{44100, 1, 22050, 8000},
                                         RateCase{8000, 2, 4001, 8002}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             return std::to_string(info.param.rate) + "Hz" +
                                    std::to_string(info.param.channels) + "Channels";
                         });

// FLAC files whose length is not what STREAMINFO says: the header's count is a hint, never a
// bound; a file that ends early is refused unless asked for.
struct FlacLengthCase {
    const char* name;
    // Alters the bytes of a valid FLAC file in place, before the host sees them.
    std::function<void(std::string& bytes)> damage;
    std::vector<std::string> options;
    int exitCode;
    const char* message; // "{in}" stands for the input's path
    size_t outputFrames; // when the run succeeds
};

ZIRIR_NAMED_CASE(FlacLengthCase, name)

class HostFlacLength : public testing::TestWithParam<FlacLengthCase> {};

// Writes a good file of one second, damages its bytes and runs the host over an existing output. A
// refusal must leave that output alone; a success must give the undamaged samples, as far as the
// case says they go.
TEST_P(HostFlacLength, ProcessesWhatIsThereOrSaysWhy)
{
    const FlacLengthCase& c = GetParam();
    TempDir dir;
    const std::filesystem::path in = dir.Path() / "in.flac";
    const std::vector<int32_t> samples = Ramps(16000);
    WriteSound(in, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 4, 16000, samples);
    std::string bytes = ReadFileBytes(in);
    // The damage functions use offsets counted from this marker, so it has to be at the very
    // start.
    ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
    c.damage(bytes);
    WriteBytes(in, bytes);
    WriteBytes(dir.Path() / "out.wav", "an earlier output");

    std::vector<std::string> args = {in.string(), (dir.Path() / "out.wav").string(), "--effect",
                                     CopyEffectModule().string()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProgramResult result = RunHost(args, dir.Path());

    EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
    std::string message = c.message;
    // The folder's path is known only at run time, so the case holds a placeholder; only its first
    // occurrence is replaced.
    if (const size_t at = message.find("{in}"); at != std::string::npos)
        message.replace(at, 4, in.string());
    EXPECT_NE(result.errors.find(message), std::string::npos) << result.errors;
    if (c.exitCode != 0) {
        EXPECT_EQ(ReadFileBytes(dir.Path() / "out.wav"), "an earlier output");
        return;
    }
    const Sound out = ReadSound(dir.Path() / "out.wav");
    ASSERT_EQ(out.samples.size(), c.outputFrames);
    // Computed from the samples before the damage: a shortened output must equal the beginning of
    // the whole one.
    const std::vector<int32_t> channel0 = Channel0(samples, 0xFFFF0000u);
    for (size_t f = 0; f < c.outputFrames; ++f)
        ASSERT_EQ(out.samples[f], ExpectedOutput(channel0[f])) << "frame " << f;
}

// STREAMINFO's 36-bit total of samples, 0 where the encoder did not know it.
void ForgetTheTotal(std::string& bytes)
{
    // Byte 21 is shared: its upper four bits belong to the sample size and must stay, its lower
    // four are the top of the total. The other 32 bits fill bytes 22 to 25.
    bytes[21] = static_cast<char>(bytes[21] & 0xF0);
    for (size_t i = 22; i < 26; ++i)
        bytes[i] = 0;
}

// A total of 1000 samples, fewer than the stream holds.
void UnderstateTheTotal(std::string& bytes)
{
    // Clears the upper bytes first, so that only the two set below count. The total is big-endian:
    // 1000 is 0x03E8, giving 0x03 and 0xE8.
    ForgetTheTotal(bytes);
    bytes[24] = static_cast<char>(1000 >> 8);
    bytes[25] = static_cast<char>(1000 & 0xFF);
}

// Overwrites every audio frame, after the metadata blocks.
void SpoilTheFrames(std::string& bytes)
{
    // Starts behind the four-byte marker, at the first metadata block's header.
    size_t at = 4;
    bool last = false;
    while (!last && at + 4 <= bytes.size()) {
        // The top bit of a block's first byte marks the last metadata block; the audio follows it.
        last = (static_cast<unsigned char>(bytes[at]) & 0x80) != 0;
        // Adds the four header bytes and the 24-bit big-endian length. A first block of 34 bytes
        // leads from 4 to 42. Without the unsigned casts, a byte of 0x80 or more would be
        // sign-extended and spoil the sum.
        at += 4 + (static_cast<size_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                   static_cast<size_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                   static_cast<unsigned char>(bytes[at + 3]));
    }
    // The file keeps its length and its announced total, so this is a failure to decode, not a
    // cut. No 0xFF is left, the byte a FLAC frame's sync code begins with.
    for (; at < bytes.size(); ++at)
        bytes[at] = 0x55;
}

// One second is 16000 frames, or 20 blocks of 800. In the cut cases the 4096 frames held and the
// 11904 missing add up to the announced 16000; the same cut is refused without the option and
// accepted with it.
INSTANTIATE_TEST_SUITE_P(
    Flac, HostFlacLength,
    testing::Values(
        FlacLengthCase{
            "UnknownTotal", ForgetTheTotal, {}, 0, "processed 20 blocks (1.00 s of audio)", 16000},
        // Once cut to the announced 1000 frames without a word.
        FlacLengthCase{"TotalBelowTheStream",
                       UnderstateTheTotal,
                       {},
                       0,
                       "processed 20 blocks (1.00 s of audio)",
                       16000},
        FlacLengthCase{"CutShort",
                       [](std::string& b) { b.resize(b.size() / 2); },
                       {},
                       1,
                       "error: '{in}' announces 16000 frames but holds 4096 (11904 missing; is it "
                       "cut short?); nothing written to ",
                       0},
        FlacLengthCase{"CutShortAllowed",
                       [](std::string& b) { b.resize(b.size() / 2); },
                       {"--allow-short-input"},
                       0,
                       "note: '{in}' announces 16000 frames but holds 4096 (11904 missing; is it "
                       "cut short?); the output holds what is there",
                       4096},
        FlacLengthCase{"NothingDecodes",
                       SpoilTheFrames,
                       {},
                       1,
                       "error: '{in}' announces 16000 frames, but none of them can be decoded: ",
                       0}),
    CaseName());

// Containers other than WAV (AIFF of µ-law, whose frames the host does not size): a size the header
// states beyond the file's end is a file cut short in any of them, refused before a block is
// processed; a container that states no length says that a copy cut short could not be told.
TEST(HostContainers, ACutFileIsRefusedAndAContainerWithoutALengthSaysSo)
{
    TempDir dir;
    const std::vector<int32_t> samples = Ramps(16000);
    WriteSound(dir.Path() / "whole.aiff", SF_FORMAT_AIFF | SF_FORMAT_ULAW, 4, 16000, samples);
    const std::string aiff = ReadFileBytes(dir.Path() / "whole.aiff");
    // The header is left as it was and still states the size of the whole file.
    WriteBytes(dir.Path() / "cut.aiff", aiff.substr(0, aiff.size() / 2));
    WriteSound(dir.Path() / "whole.sf", SF_FORMAT_IRCAM | SF_FORMAT_PCM_16, 4, 16000, samples);

    const ProgramResult cut = RunOn(dir, "cut.aiff", "out.wav");
    EXPECT_EQ(cut.exitCode, 1) << cut.errors;
    // The FORM size leaves out the eight bytes of its own identifier and size field, hence the 8
    // taken from both numbers: a file of 64100 bytes states 64092, and its half holds 32042.
    EXPECT_NE(cut.errors.find("zirir-host: error: '" + (dir.Path() / "cut.aiff").string() +
                              "' states " + std::to_string(aiff.size() - 8) +
                              " bytes in its header (FORM), but the file holds " +
                              std::to_string(aiff.size() / 2 - 8) +
                              " (is it cut short?); --allow-short-input processes what is there\n"),
              std::string::npos)
        << cut.errors;
    // Refused before the library was loaded: it made no dumps.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "KORVDll_dump"));

    // This file is whole, so the run succeeds and the missing length is only worth a note.
    const ProgramResult ircam = RunOn(dir, "whole.sf", "out.wav");
    EXPECT_EQ(ircam.exitCode, 0) << ircam.errors;
    EXPECT_NE(ircam.errors.find("zirir-host: note: '" + (dir.Path() / "whole.sf").string() +
                                "' is SF (Berkeley/IRCAM/CARL), Signed 16 bit PCM, whose header "
                                "does not tell how long it is: a copy cut short would read as a "
                                "shorter recording\n"),
              std::string::npos)
        << ircam.errors;
}

} // namespace
} // namespace zirir::test
