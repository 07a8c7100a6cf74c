// The block conversions against the one-sample definitions: every tricky value, and random data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Reference.h"
#include "api/SampleConversion.h"

namespace zirir::test {
namespace {

uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float FromBits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct InputCase {
    int32_t sample;
    uint32_t floatBits;
};

const InputCase kInputCases[] = {
    {INT32_MIN, 0x3F800000u},                     // full-scale negative becomes +1.0
    {-2147483647, 0x3F800000u},                   // rounds to the same float
    {INT32_MAX, 0xBF800000u},                     // -1.0
    {1073741824, 0xBF000000u},                    // -0.5
    {-1073741824, 0x3F000000u},                   // +0.5
    {1, 0xB0000000u},                             // -2^-31
    {-1, 0x30000000u},          {0, 0x80000000u}, // negative zero: dump bytes 00 00 00 80
    {16777217, 0xBC000000u},                      // 2^24 + 1: a tie, to even (2^24)
    {16777219, 0xBC000002u},                      // 2^24 + 3: a tie, to even (2^24 + 4)
    {16777218, 0xBC000001u},                      // exact
    {2147483520, 0xBF7FFFFFu},                    // 2^31 - 128: the largest float below 2^31
    {2147483583, 0xBF7FFFFFu},                    // just below the tie with 2^31
    {2147483584, 0xBF800000u},                    // the tie, to even (2^31)
    {-2147483584, 0x3F800000u}, {305419896, 0xBE11A2B4u},
};

TEST(SampleConversion, EveryTrickyInputSampleGivesItsFloat)
{
    for (const InputCase& c : kInputCases) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(Bits(ConvertInputSample(c.sample)), c.floatBits);
        EXPECT_EQ(Bits(ReferenceInput(c.sample)), c.floatBits);
    }
}

struct OutputCase {
    const char* name;
    uint32_t floatBits;
    int16_t sample;
};

const OutputCase kOutputCases[] = {
    {"-1.0", 0xBF800000u, -32768},
    {"1.0", 0x3F800000u, 32767},
    {"0.5", 0x3F000000u, 16384},
    {"-0.5", 0xBF000000u, -16384},
    {"largest below 1.0", 0x3F7FFFFFu, 32767},
    {"its negative", 0xBF7FFFFFu, -32767},
    {"just above 1.0", 0x3F800001u, 32767},
    {"just below -1.0", 0xBF800001u, -32768},
    {"32767/32768", 0x3F7FFE00u, 32767},
    {"-32767/32768", 0xBF7FFE00u, -32767},
    {"1/32768", 0x38000000u, 1},
    {"-1/32768", 0xB8000000u, -1},
    {"just below 1/32768", 0x37FFFFFFu, 0},
    {"just above -1/32768", 0xB7FFFFFFu, 0},
    {"0.00001", Bits(0.00001f), 0},
    {"-0.00001", Bits(-0.00001f), 0},
    {"0.0", 0x00000000u, 0},
    {"-0.0", 0x80000000u, 0},
    {"smallest denormal", 0x00000001u, 0},
    {"negative denormal", 0x807FFFFFu, 0},
    {"quiet NaN", 0x7FC00000u, 0},
    {"negative NaN", 0xFFC00000u, 0},
    {"signalling NaN", 0x7F800001u, 0},
    {"all ones NaN", 0xFFFFFFFFu, 0},
    {"+inf", 0x7F800000u, 32767},
    {"-inf", 0xFF800000u, -32768},
    {"1e30", Bits(1e30f), 32767},
    {"-1e30", Bits(-1e30f), -32768},
    {"largest float", 0x7F7FFFFFu, 32767},
    {"lowest float", 0xFF7FFFFFu, -32768},
    {"2^31", 0x4F000000u, 32767},
    {"-2^31", 0xCF000000u, -32768},
    {"65536", 0x47800000u, 32767},
    {"-65536", 0xC7800000u, -32768},
};

TEST(SampleConversion, EveryTrickyOutputValueGivesItsSample)
{
    for (const OutputCase& c : kOutputCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConvertOutputSample(FromBits(c.floatBits)), c.sample);
        EXPECT_EQ(ReferenceOutput(FromBits(c.floatBits)), c.sample);
    }
}

// Every tricky value at every position of blocks of every length up to a few vector widths, so
// that each lands in the vector body and in the scalar tail of the loop.
TEST(SampleConversion, InputBlockMatchesTheTableAtEveryPosition)
{
    constexpr size_t kMaxLength = 67;
    std::vector<int32_t> input(kMaxLength);
    std::vector<float> output(kMaxLength + 1);
    for (size_t length = 1; length <= kMaxLength; ++length) {
        for (size_t start = 0; start < length; ++start) {
            for (size_t i = 0; i < length; ++i)
                input[i] = kInputCases[(start + i) % std::size(kInputCases)].sample;
            const float sentinel = FromBits(0x7FA5A5A5u);
            std::fill(output.begin(), output.end(), sentinel);
            ConvertInputBlock(input.data(), output.data(), length);
            for (size_t i = 0; i < length; ++i) {
                const InputCase& c = kInputCases[(start + i) % std::size(kInputCases)];
                ASSERT_EQ(Bits(output[i]), c.floatBits)
                    << "sample " << c.sample << " at " << i << " of " << length;
            }
            ASSERT_EQ(Bits(output[length]), Bits(sentinel)) << "wrote past " << length;
        }
    }
}

TEST(SampleConversion, OutputBlockMatchesTheTableAtEveryPosition)
{
    constexpr size_t kMaxLength = 67;
    std::vector<float> stereo(2 * kMaxLength);
    std::vector<int16_t> output(kMaxLength + 1);
    for (size_t length = 1; length <= kMaxLength; ++length) {
        for (size_t start = 0; start < length; ++start) {
            for (size_t k = 0; k < length; ++k) {
                stereo[2 * k] =
                    FromBits(kOutputCases[(start + k) % std::size(kOutputCases)].floatBits);
                // Channel 1 holds other tricky values; it must not reach the output.
                stereo[2 * k + 1] =
                    FromBits(kOutputCases[(start + k + 7) % std::size(kOutputCases)].floatBits);
            }
            std::fill(output.begin(), output.end(), int16_t{0x5A5A});
            ConvertOutputBlock(stereo.data(), output.data(), length);
            for (size_t k = 0; k < length; ++k) {
                const OutputCase& c = kOutputCases[(start + k) % std::size(kOutputCases)];
                ASSERT_EQ(output[k], c.sample) << c.name << " at " << k << " of " << length;
            }
            ASSERT_EQ(output[length], 0x5A5A) << "wrote past " << length;
        }
    }
}

// A whole block of each size the library uses, with random bits (every class of float: NaNs,
// infinities, denormals, huge values), random values around the clamps, and random int32.
constexpr size_t kInputBlock = 3200;
constexpr size_t kOutputFrames = 800;
constexpr int kRandomBlocks = 3000; // 9.6 million input samples, 4.8 million output values

TEST(SampleConversion, InputBlockEqualsTheDefinitionOnRandomSamples)
{
    std::mt19937 random(20240601);
    std::vector<int32_t> input(kInputBlock);
    std::vector<float> output(kInputBlock);
    for (int block = 0; block < kRandomBlocks; ++block) {
        for (int32_t& sample : input)
            sample = static_cast<int32_t>(random());
        ConvertInputBlock(input.data(), output.data(), kInputBlock);
        for (size_t i = 0; i < kInputBlock; ++i) {
            if (Bits(output[i]) != Bits(ConvertInputSample(input[i])) ||
                Bits(output[i]) != Bits(ReferenceInput(input[i])))
                FAIL() << "sample " << input[i] << " gave bits " << std::hex << Bits(output[i]);
        }
    }
}

TEST(SampleConversion, OutputBlockEqualsTheDefinitionOnRandomValues)
{
    std::mt19937 random(20240602);
    std::uniform_real_distribution<float> nearClamps(-1.5f, 1.5f);
    std::vector<float> stereo(2 * kOutputFrames);
    std::vector<int16_t> output(kOutputFrames);
    for (int block = 0; block < 2 * kRandomBlocks; ++block) {
        const bool anyBits = block % 2 == 0;
        for (float& v : stereo)
            v = anyBits ? FromBits(static_cast<uint32_t>(random())) : nearClamps(random);
        ConvertOutputBlock(stereo.data(), output.data(), kOutputFrames);
        for (size_t k = 0; k < kOutputFrames; ++k) {
            const float v = stereo[2 * k];
            if (output[k] != ConvertOutputSample(v) || output[k] != ReferenceOutput(v))
                FAIL() << "value bits " << std::hex << Bits(v) << " gave " << std::dec << output[k];
        }
    }
}

} // namespace
} // namespace zirir::test
