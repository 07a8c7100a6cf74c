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

// The same result as ConvertOutputSample, in a form without branches. The clamps and the NaN rule
// are applied to the float before it is converted, because a vector conversion turns NaN and
// values out of range into 0x80000000. v × 32768 is exact (a power of two), so testing the
// product against ±32768 is testing v against ±1; values from 32767 up to 32768 truncate to
// 32767 anyway, and −inf, +inf and huge values fall into the clamps.
ZIRIR_VECTOR_CLONES
void ConvertOutputBlock(const float* __restrict stereo, int16_t* __restrict output, size_t frames)
{
    for (size_t k = 0; k < frames; ++k) {
        float w = stereo[2 * k] * 32768.0f;
        w = w == w ? w : 0.0f;
        w = w < 32767.0f ? w : 32767.0f;
        w = w > -32768.0f ? w : -32768.0f;
        output[k] = static_cast<int16_t>(static_cast<int32_t>(w));
    }
}
