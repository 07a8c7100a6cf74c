// The Windows build's wave formats, which its WAV reader and WASAPI capture share: the tag a
// format stands for (its own, or its extensible sub-format's), the sample encoding of a tag and
// size, and the extensible form the host asks a device for.
#include <gtest/gtest.h>

#include <cstring>

#include "NamedCases.h"
#include "audiofile/WaveFormat_windows.h"

namespace zirir::test {
namespace {

using zirir::host::SampleEncoding;

// Puts the wave-format helpers through known inputs and compares what they report. Two tables
// drive the tests: one reduces a format structure to its tag, the other turns a tag and a bit size
// into a sample encoding. The last test chains both behind the function that builds an extensible
// format, so a format made for a device must survive the same path as one read from a file. The
// constant here marks table rows whose format must be refused; it is compared, not passed in.
constexpr WORD kNoTag = 0xFFFF;

struct TagCase {
    const char* name;
    WORD formatTag;
    GUID subFormat; // for WAVE_FORMAT_EXTENSIBLE
    size_t size;    // of the format as the file or device gave it
    WORD tag;       // kNoTag: refused
};

ZIRIR_NAMED_CASE(TagCase, name)

constexpr GUID kOtherSubFormat = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x72}};
// The least size at which the table expects the sub-format to be read; one byte less must be
// refused.
constexpr size_t kExtensible = sizeof(WAVEFORMATEXTENSIBLE);

class WaveTag : public testing::TestWithParam<TagCase> {};

TEST_P(WaveTag, IsTheFormatsOwnOrItsSubFormats)
{
    const TagCase& c = GetParam();
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = c.formatTag;
    // The extension size follows from the given size: a plain format gets 18 - 18 = 0, a full
    // extensible one 40 - 18 = 22, and the one cut short 21.
    format.Format.cbSize = static_cast<WORD>(c.size - sizeof(WAVEFORMATEX));
    format.SubFormat = c.subFormat;
    WORD tag = 0;
    const bool known = zirir::host::WaveFormatTag(format.Format, c.size, tag);
    EXPECT_EQ(known, c.tag != kNoTag);
    // After a refusal the tag's content is left unchecked.
    if (known) {
        EXPECT_EQ(tag, c.tag);
    }
}

// Each refused row spoils one thing: a size of 39 bytes, a last GUID byte of 0x72 instead of 0x71,
// or a first GUID field of 0x00010001, which would pass for PCM if cut to 16 bits.
INSTANTIATE_TEST_SUITE_P(
    Formats, WaveTag,
    testing::Values(
        TagCase{"Pcm", WAVE_FORMAT_PCM, {}, sizeof(WAVEFORMATEX), WAVE_FORMAT_PCM},
        TagCase{"Float", WAVE_FORMAT_IEEE_FLOAT, {}, sizeof(WAVEFORMATEX), WAVE_FORMAT_IEEE_FLOAT},
        TagCase{"ExtensiblePcm", WAVE_FORMAT_EXTENSIBLE,
                zirir::host::WaveSubFormat(WAVE_FORMAT_PCM), kExtensible, WAVE_FORMAT_PCM},
        TagCase{"ExtensibleFloat", WAVE_FORMAT_EXTENSIBLE,
                zirir::host::WaveSubFormat(WAVE_FORMAT_IEEE_FLOAT), kExtensible,
                WAVE_FORMAT_IEEE_FLOAT},
        TagCase{"ExtensibleCutShort", WAVE_FORMAT_EXTENSIBLE,
                zirir::host::WaveSubFormat(WAVE_FORMAT_PCM), kExtensible - 1, kNoTag},
        TagCase{"ExtensibleOfAnotherFamily", WAVE_FORMAT_EXTENSIBLE, kOtherSubFormat, kExtensible,
                kNoTag},
        TagCase{"ExtensibleBeyondTags",
                WAVE_FORMAT_EXTENSIBLE,
                {0x00010001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
                kExtensible,
                kNoTag}),
    CaseName());

struct EncodingCase {
    const char* name;
    WORD tag;
    WORD bits;
    bool known;
    // Refused rows leave this value-initialised, and the test does not read it.
    SampleEncoding encoding;
};

ZIRIR_NAMED_CASE(EncodingCase, name)

class WaveEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(WaveEncoding, IsTheOneTheTagAndSizeName)
{
    const EncodingCase& c = GetParam();
    SampleEncoding encoding = SampleEncoding::Signed32;
    EXPECT_EQ(zirir::host::WaveSampleEncoding(c.tag, c.bits, encoding), c.known);
    if (c.known) {
        EXPECT_EQ(encoding, c.encoding);
    }
}

// The tag and the size decide together: 32 bits give Signed32 under PCM but Float32 under IEEE
// float. Twelve-bit PCM and 16-bit float pair a known tag with a size that must be refused.
INSTANTIATE_TEST_SUITE_P(
    TagsAndSizes, WaveEncoding,
    testing::Values(
        EncodingCase{"Pcm8", WAVE_FORMAT_PCM, 8, true, SampleEncoding::Unsigned8},
        EncodingCase{"Pcm16", WAVE_FORMAT_PCM, 16, true, SampleEncoding::Signed16},
        EncodingCase{"Pcm24", WAVE_FORMAT_PCM, 24, true, SampleEncoding::Signed24},
        EncodingCase{"Pcm32", WAVE_FORMAT_PCM, 32, true, SampleEncoding::Signed32},
        EncodingCase{"Float32", WAVE_FORMAT_IEEE_FLOAT, 32, true, SampleEncoding::Float32},
        EncodingCase{"Float64", WAVE_FORMAT_IEEE_FLOAT, 64, true, SampleEncoding::Float64},
        EncodingCase{"Pcm12", WAVE_FORMAT_PCM, 12, false, {}},
        EncodingCase{"Float16", WAVE_FORMAT_IEEE_FLOAT, 16, false, {}},
        EncodingCase{"Adpcm", WAVE_FORMAT_ADPCM, 4, false, {}}),
    CaseName());

// What the host asks a device for reads back as the tag and encoding it meant.
TEST(WaveExtensible, ReadsBackAsWhatItWasMadeOf)
{
    for (const bool isFloat : {false, true}) {
        SCOPED_TRACE(isFloat ? "float" : "integer");
        // Four channels of 32 bits make a frame of 4 * 4 = 16 bytes, and 16000 frames a second
        // make 256000 bytes. The 22 is what the extensible structure adds to the plain one.
        const WAVEFORMATEXTENSIBLE wave = zirir::host::ExtensibleFormat(4, 16000, 32, isFloat);
        EXPECT_EQ(wave.Format.nBlockAlign, 16);
        EXPECT_EQ(wave.Format.nAvgBytesPerSec, 256000u);
        EXPECT_EQ(wave.Format.cbSize, 22);
        EXPECT_EQ(wave.Samples.wValidBitsPerSample, 32);
        EXPECT_EQ(wave.dwChannelMask, 0u) << "microphones have no speaker positions";
        WORD tag = 0;
        ASSERT_TRUE(zirir::host::WaveFormatTag(wave.Format, sizeof wave, tag));
        EXPECT_EQ(tag, isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
        // Starts as an encoding neither pass expects, so an output left unwritten fails the
        // comparison below.
        SampleEncoding encoding = SampleEncoding::Unsigned8;
        ASSERT_TRUE(zirir::host::WaveSampleEncoding(tag, wave.Format.wBitsPerSample, encoding));
        EXPECT_EQ(encoding, isFloat ? SampleEncoding::Float32 : SampleEncoding::Signed32);
    }
}

} // namespace
} // namespace zirir::test
