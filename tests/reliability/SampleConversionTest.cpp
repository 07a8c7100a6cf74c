// The block conversions against the one-sample definitions: every tricky value at every position,
// every one of the 2^32 inputs of each direction, and the host's buffers at any address; for every
// kernel this machine runs, the narrower ones the library passes over among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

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

// Seventeen cases: a count no kernel's width divides, so that a value read from the wrong vector
// of a block shows.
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
    {-16777217, 0x3C000000u},                     // a tie below zero, to even (-2^24)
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

struct Kernel {
    SampleKernel kernel;
    const char* name;
};
const Kernel kKernels[] = {{SampleKernel::Scalar, "Scalar"},
                           {SampleKernel::Sse2, "Sse2"},
                           {SampleKernel::Avx2, "Avx2"},
                           {SampleKernel::Avx512, "Avx512"}};

std::vector<Kernel> KernelsThatRun()
{
    std::vector<Kernel> kernels;
    for (const Kernel& k : kKernels)
        if (SampleKernelRuns(k.kernel))
            kernels.push_back(k);
    return kernels;
}

// The library's own choice: AVX-512 exactly where the processor has it (and AVX2 and VBMI2, which
// the processors that slow down for 512-bit work lack) and the system saves its mask and 512-bit
// registers, else AVX2 where the processor has it and the system saves
// the 256-bit registers; asked here of the processor directly.
TEST(SampleConversion, MachineKernelIsTheWidestTheProcessorAndSystemRun)
{
#if defined(__x86_64__)
    unsigned a, b, c, d;
    bool avx2 = false, avx512 = false, vbmi2 = false;
    if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE) && (c & bit_AVX)) {
        unsigned low, high;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            avx2 = (low & 0x06) == 0x06 && (b & bit_AVX2);
            // SSE, AVX, the opmask registers, the upper halves of zmm0-15 and zmm16-31.
            avx512 = avx2 && (low & 0xE6) == 0xE6 && (b & bit_AVX512F);
            vbmi2 = (c & bit_AVX512VBMI2) != 0;
        }
    }
    EXPECT_EQ(MachineSampleKernel(), avx512 && vbmi2 ? SampleKernel::Avx512
                                     : avx2          ? SampleKernel::Avx2
                                                     : SampleKernel::Sse2);
    EXPECT_TRUE(SampleKernelRuns(SampleKernel::Sse2));
    EXPECT_EQ(SampleKernelRuns(SampleKernel::Avx2), avx2);
    EXPECT_EQ(SampleKernelRuns(SampleKernel::Avx512), avx512);
#else
    EXPECT_EQ(MachineSampleKernel(), SampleKernel::Scalar);
#endif
}

// Every tricky value at every position of blocks of every length up to a few vector widths, so
// that each lands in the vector body and in the scalar tail of every kernel.
TEST(SampleConversion, InputBlockMatchesTheTableAtEveryPosition)
{
    // The widest kernel's four-vector step, then its one-vector step, then its tail.
    constexpr size_t kMaxLength = 64 + 16 + 15;
    std::vector<int32_t> input(kMaxLength);
    std::vector<float> output(kMaxLength + 1);
    for (const Kernel& k : KernelsThatRun()) {
        SCOPED_TRACE(k.name);
        for (size_t length = 1; length <= kMaxLength; ++length) {
            for (size_t start = 0; start < length; ++start) {
                for (size_t i = 0; i < length; ++i)
                    input[i] = kInputCases[(start + i) % std::size(kInputCases)].sample;
                const float sentinel = FromBits(0x7FA5A5A5u);
                std::fill(output.begin(), output.end(), sentinel);
                ConvertInputBlockWith(k.kernel, input.data(), output.data(), length);
                for (size_t i = 0; i < length; ++i) {
                    const InputCase& c = kInputCases[(start + i) % std::size(kInputCases)];
                    ASSERT_EQ(Bits(output[i]), c.floatBits)
                        << "sample " << c.sample << " at " << i << " of " << length;
                }
                ASSERT_EQ(Bits(output[length]), Bits(sentinel)) << "wrote past " << length;
            }
        }
    }
}

TEST(SampleConversion, OutputBlockMatchesTheTableAtEveryPosition)
{
    constexpr size_t kMaxLength = 67;
    std::vector<float> stereo(2 * kMaxLength);
    std::vector<int16_t> output(kMaxLength + 1);
    for (const Kernel& k : KernelsThatRun()) {
        SCOPED_TRACE(k.name);
        for (size_t length = 1; length <= kMaxLength; ++length) {
            for (size_t start = 0; start < length; ++start) {
                for (size_t f = 0; f < length; ++f) {
                    stereo[2 * f] =
                        FromBits(kOutputCases[(start + f) % std::size(kOutputCases)].floatBits);
                    // Channel 1 holds other tricky values; it must not reach the output.
                    stereo[2 * f + 1] =
                        FromBits(kOutputCases[(start + f + 7) % std::size(kOutputCases)].floatBits);
                }
                std::fill(output.begin(), output.end(), int16_t{0x5A5A});
                ConvertOutputBlockWith(k.kernel, stereo.data(), output.data(), length);
                for (size_t f = 0; f < length; ++f) {
                    const OutputCase& c = kOutputCases[(start + f) % std::size(kOutputCases)];
                    ASSERT_EQ(output[f], c.sample) << c.name << " at " << f << " of " << length;
                }
                ASSERT_EQ(output[length], 0x5A5A) << "wrote past " << length;
            }
        }
    }
}

// The host's buffers may lie at any address: its samples at every byte offset of an int32, its
// output at an odd address. UBSan, in the sanitiser build, reports any misaligned access.
TEST(SampleConversion, HostBuffersAtAnyAddressConvertRight)
{
    constexpr size_t kLength = 3 * 32 + 7; // vector bodies and a tail
    std::vector<unsigned char> bytes((kLength + 1) * sizeof(int32_t));
    std::vector<float> floats(kLength);
    std::vector<float> stereo(2 * kLength);
    for (size_t f = 0; f < kLength; ++f) {
        stereo[2 * f] = FromBits(kOutputCases[f % std::size(kOutputCases)].floatBits);
        stereo[2 * f + 1] = FromBits(kOutputCases[(f + 3) % std::size(kOutputCases)].floatBits);
    }
    for (const Kernel& k : KernelsThatRun()) {
        SCOPED_TRACE(k.name);
        for (size_t offset = 0; offset < sizeof(int32_t); ++offset) {
            SCOPED_TRACE("byte offset " + std::to_string(offset));
            for (size_t i = 0; i < kLength; ++i)
                std::memcpy(&bytes[offset + i * sizeof(int32_t)],
                            &kInputCases[i % std::size(kInputCases)].sample, sizeof(int32_t));
            const auto* samples = reinterpret_cast<const int32_t*>(bytes.data() + offset);
            ConvertInputBlockWith(k.kernel, samples, floats.data(), kLength);
            for (size_t i = 0; i < kLength; ++i)
                ASSERT_EQ(Bits(floats[i]), kInputCases[i % std::size(kInputCases)].floatBits)
                    << "at " << i;

            auto* output = reinterpret_cast<int16_t*>(bytes.data() + offset);
            ConvertOutputBlockWith(k.kernel, stereo.data(), output, kLength);
            for (size_t f = 0; f < kLength; ++f) {
                int16_t sample;
                std::memcpy(&sample, bytes.data() + offset + f * sizeof sample, sizeof sample);
                ASSERT_EQ(sample, kOutputCases[f % std::size(kOutputCases)].sample) << "at " << f;
            }
        }
    }
}

// Calls check(first, count, buffers, failure) for chunks that together cover every 32-bit
// pattern, on every processor, each with buffers of its own for a chunk; returns the first
// failure any chunk wrote, or an empty text.
template <typename Buffers, typename Check> std::string ForEveryPattern(size_t chunk, Check check)
{
    constexpr uint64_t kPatterns = uint64_t{1} << 32;
    const uint64_t chunks = (kPatterns + chunk - 1) / chunk;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<bool> failed{false};
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Buffers buffers(chunk);
            for (uint64_t c = t; c < chunks && !failed.load(std::memory_order_relaxed);
                 c += threads) {
                const uint64_t first = c * chunk;
                const auto count =
                    static_cast<size_t>(std::min<uint64_t>(chunk, kPatterns - first));
                if (!check(static_cast<uint32_t>(first), count, buffers, failures[t]))
                    failed = true;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    for (const std::string& failure : failures)
        if (!failure.empty())
            return failure;
    return {};
}

// Each chunk one block of the library's size; the definition against the independent statement,
// then every kernel and the library's own choice against the definition.
TEST(SampleConversion, EveryInputSampleGivesTheDefinitionsFloatInEveryKernel)
{
    struct Buffers {
        explicit Buffers(size_t chunk)
            : samples(chunk), definition(chunk), independent(chunk), output(chunk)
        {
        }
        std::vector<int32_t> samples;
        std::vector<float> definition, independent, output;
    };
    const std::vector<Kernel> kernels = KernelsThatRun();
    const auto check = [&](uint32_t first, size_t count, Buffers& b, std::string& failure) {
        for (size_t i = 0; i < count; ++i) {
            b.samples[i] = static_cast<int32_t>(first + static_cast<uint32_t>(i));
            b.definition[i] = ConvertInputSample(b.samples[i]);
            b.independent[i] = ReferenceInput(b.samples[i]);
        }
        const auto differs = [&](const std::vector<float>& got, const char* name) {
            if (std::memcmp(got.data(), b.definition.data(), count * sizeof(float)) == 0)
                return false;
            size_t i = 0;
            while (Bits(got[i]) == Bits(b.definition[i]))
                ++i;
            std::ostringstream text;
            text << name << ": sample " << b.samples[i] << " gave bits " << std::hex << Bits(got[i])
                 << ", the definition " << Bits(b.definition[i]);
            failure = text.str();
            return true;
        };
        if (differs(b.independent, "independent statement"))
            return false;
        for (const Kernel& k : kernels) {
            ConvertInputBlockWith(k.kernel, b.samples.data(), b.output.data(), count);
            if (differs(b.output, k.name))
                return false;
        }
        ConvertInputBlock(b.samples.data(), b.output.data(), count);
        return !differs(b.output, "ConvertInputBlock");
    };
    EXPECT_EQ(ForEveryPattern<Buffers>(3200, check), "");
}

// Every float bit pattern in channel 0; channel 1 holds another one, which must not matter.
TEST(SampleConversion, EveryOutputValueGivesTheDefinitionsSampleInEveryKernel)
{
    struct Buffers {
        explicit Buffers(size_t chunk)
            : stereo(2 * chunk), definition(chunk), independent(chunk), output(chunk)
        {
        }
        std::vector<float> stereo;
        std::vector<int16_t> definition, independent, output;
    };
    const std::vector<Kernel> kernels = KernelsThatRun();
    const auto check = [&](uint32_t first, size_t count, Buffers& b, std::string& failure) {
        for (size_t f = 0; f < count; ++f) {
            const uint32_t bits = first + static_cast<uint32_t>(f);
            b.stereo[2 * f] = FromBits(bits);
            b.stereo[2 * f + 1] = FromBits(~bits);
            b.definition[f] = ConvertOutputSample(b.stereo[2 * f]);
            b.independent[f] = ReferenceOutput(b.stereo[2 * f]);
        }
        const auto differs = [&](const std::vector<int16_t>& got, const char* name) {
            if (std::memcmp(got.data(), b.definition.data(), count * sizeof(int16_t)) == 0)
                return false;
            size_t f = 0;
            while (got[f] == b.definition[f])
                ++f;
            std::ostringstream text;
            text << name << ": value bits " << std::hex << Bits(b.stereo[2 * f]) << std::dec
                 << " gave " << got[f] << ", the definition " << b.definition[f];
            failure = text.str();
            return true;
        };
        if (differs(b.independent, "independent statement"))
            return false;
        for (const Kernel& k : kernels) {
            ConvertOutputBlockWith(k.kernel, b.stereo.data(), b.output.data(), count);
            if (differs(b.output, k.name))
                return false;
        }
        ConvertOutputBlock(b.stereo.data(), b.output.data(), count);
        return !differs(b.output, "ConvertOutputBlock");
    };
    EXPECT_EQ(ForEveryPattern<Buffers>(800, check), "");
}

} // namespace
} // namespace zirir::test
