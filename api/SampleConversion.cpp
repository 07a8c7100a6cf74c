// Block conversions: straight loops over contiguous memory that the compiler vectorises.
#include "SampleConversion.h"

// Where the loader picks among clones at load time (ELF indirect functions), the loops also get
// an AVX2 version: eight lanes instead of four. Elsewhere the baseline build is the only one.
// GCC only: clang 14 names the dispatcher so that callers must see the attribute too.
#if defined(__ELF__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZIRIR_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZIRIR_VECTOR_CLONES
#endif

ZIRIR_VECTOR_CLONES
void ConvertInputBlock(const int32_t* __restrict input, float* __restrict output, size_t count)
{
    const float scale = InputScale();
    for (size_t i = 0; i < count; ++i)
        output[i] = static_cast<float>(input[i]) * scale;
}

// The same result as ConvertOutputSample, in a form without branches that vectorises well. The
// clamps and the NaN rule are applied before the conversion, because a vector conversion turns NaN
// and values out of range into 0x80000000. They work on the bit pattern: for floats of one sign
// the patterns are ordered as the values, so limiting the magnitude's pattern to that of 1.0
// clamps v to [-1, 1] (infinities and huge values included), and a NaN's magnitude pattern, above
// that of infinity, becomes 0. v × 32768 of the clamped value is exact and truncates to -32768 ..
// 32768; only +1.0 reaches 32768 and is lowered to 32767.
// Each frame is read as one 64-bit word of which channel 0 is the low half: the compiler then
// narrows the words instead of gathering every other float, which is much cheaper.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "channel 0 is the low half of a frame");

ZIRIR_VECTOR_CLONES
void ConvertOutputBlock(const float* __restrict stereo, int16_t* __restrict output, size_t frames)
{
    for (size_t k = 0; k < frames; ++k) {
        uint64_t frame;
        std::memcpy(&frame, &stereo[2 * k], sizeof frame);
        const uint32_t bits = static_cast<uint32_t>(frame);
        int32_t magnitude = static_cast<int32_t>(bits & 0x7FFFFFFFu);
        magnitude = magnitude > 0x7F800000 ? 0 : magnitude;
        magnitude = magnitude < 0x3F800000 ? magnitude : 0x3F800000;
        const uint32_t clampedBits = (bits & 0x80000000u) | static_cast<uint32_t>(magnitude);
        float clamped;
        std::memcpy(&clamped, &clampedBits, sizeof clamped);
        const int32_t sample = static_cast<int32_t>(clamped * 32768.0f);
        output[k] = static_cast<int16_t>(sample < 32767 ? sample : 32767);
    }
}
