// The one conversion of every reader and device: each encoding's extremes, zero and the values it
// can only just hold, as the full-scale 32-bit samples the library takes, read from any address.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "NamedCases.h"
#include "audiofile/SampleFormats.h"

namespace zirir::test {
namespace {

using zirir::host::SampleEncoding;

std::vector<unsigned char> FloatBytes(const std::vector<float>& values)
{
    std::vector<unsigned char> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

std::vector<unsigned char> DoubleBytes(const std::vector<double>& values)
{
    std::vector<unsigned char> bytes(values.size() * sizeof(double));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

struct EncodingCase {
    const char* name;
    SampleEncoding encoding;
    std::vector<unsigned char> bytes; // little-endian, as files and devices hold them
    std::vector<int32_t> fullScale;
};

ZIRIR_NAMED_CASE(EncodingCase, name)

const EncodingCase kEncodings[] = {
    // Offset binary: 0x80 is silence.
    {"Unsigned8",
     SampleEncoding::Unsigned8,
     {0x00, 0x80, 0xFF, 0x7F, 0x81},
     {INT32_MIN, 0, 0x7F000000, -0x01000000, 0x01000000}},
    {"Signed16",
     SampleEncoding::Signed16,
     {0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F, 0xFF, 0xFF, 0x34, 0x12},
     {INT32_MIN, 0, 0x7FFF0000, -0x00010000, 0x12340000}},
    {"Signed24Packed",
     SampleEncoding::Signed24,
     {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x7F, 0x01, 0x02, 0x03},
     {INT32_MIN, 0, 0x7FFFFF00, 0x03020100}},
    // ALSA's S24_LE: the sample in the low three bytes; the fourth, whatever it holds, is not
    // part of it.
    {"Signed24InLowThreeOfFour",
     SampleEncoding::Signed24In32,
     {0x00, 0x00, 0x80, 0xAA, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF},
     {INT32_MIN, 0x7FFFFF00, 0x03020100, -0x00000100}},
    {"Signed32",
     SampleEncoding::Signed32,
     {0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x02, 0x03, 0x04},
     {INT32_MIN, INT32_MAX, 0x04030201}},
    // Floats are scaled by 2^31 and clamped; +1.0 is one past the largest sample. NaN is silence.
    {"Float32",
     SampleEncoding::Float32,
     FloatBytes({-1.0f, 0.0f, -0.0f, 1.0f, 0.5f, -0.25f, 2.0f, -2.0f, kInfinity, -kInfinity, kNan}),
     {INT32_MIN, 0, 0, INT32_MAX, 0x40000000, -0x20000000, INT32_MAX, INT32_MIN, INT32_MAX,
      INT32_MIN, 0}},
    // Only a double holds a step of one sample at this size.
    {"Float64",
     SampleEncoding::Float64,
     DoubleBytes({-1.0, 1.0, 0.25 + std::ldexp(1.0, -31), -0.5 - std::ldexp(1.0, -31), 1e300,
                  std::nan("")}),
     {INT32_MIN, INT32_MAX, 0x20000001, -0x40000001, INT32_MAX, 0}},
};

class FullScale : public testing::TestWithParam<EncodingCase> {};

TEST_P(FullScale, GivesEachSampleItsValueFromAnyAddress)
{
    const EncodingCase& c = GetParam();
    const size_t count = c.fullScale.size();
    ASSERT_EQ(zirir::host::BytesPerSample(c.encoding) * count, c.bytes.size());
    for (size_t offset : {0, 1, 3}) {
        SCOPED_TRACE("at offset " + std::to_string(offset));
        std::vector<unsigned char> in(offset, 0x5A);
        in.insert(in.end(), c.bytes.begin(), c.bytes.end());
        std::vector<int32_t> out(count + 1, 0x5A5A5A5A);

        zirir::host::ToFullScale(in.data() + offset, c.encoding, count, out.data());

        for (size_t i = 0; i < count; ++i)
            EXPECT_EQ(out[i], c.fullScale[i]) << "sample " << i;
        EXPECT_EQ(out[count], 0x5A5A5A5A) << "written past the samples given";
    }
}

INSTANTIATE_TEST_SUITE_P(Encodings, FullScale, testing::ValuesIn(kEncodings), CaseName());

} // namespace
} // namespace zirir::test
