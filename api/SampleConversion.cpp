// Block conversions: the definitions, one sample at a time, as the reference and for the tail of
// a block, and SSE2, AVX2 and AVX-512 kernels chosen at run time. The one file with intrinsics.
#include "SampleConversion.h"

#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZIRIR_X64_KERNELS 1
// Per function, so that the rest of the build keeps the x64 baseline and runs on every processor.
#define ZIRIR_AVX2 __attribute__((target("avx2")))
#define ZIRIR_AVX512 __attribute__((target("avx512f")))
#endif

namespace {

// The host's buffers are read and written through memcpy: they need not be aligned for their
// type.
void ScalarInput(const int32_t* input, float* output, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        int32_t sample;
        std::memcpy(&sample, input + i, sizeof sample);
        output[i] = ConvertInputSample(sample);
    }
}

void ScalarOutput(const float* stereo, int16_t* output, size_t frames)
{
    for (size_t k = 0; k < frames; ++k) {
        const int16_t sample = ConvertOutputSample(stereo[2 * k]);
        std::memcpy(output + k, &sample, sizeof sample);
    }
}

#if ZIRIR_X64_KERNELS

// The output clamps on four or eight lanes: the minimum with 1 lowers everything above 1 (+inf
// included), the ordered mask turns a NaN lane into 0 whatever the minimum gave it, and v × 32768,
// exact, is truncated toward zero. What lies at -1 or below truncates to -32768 or less
// (0x80000000 beyond the int32 range, -inf included), which the saturating pack to 16 bits makes
// -32768; 32768, from +1, becomes 32767.

__m128i Sse2Truncated(__m128 v)
{
    const __m128 clamped = _mm_and_ps(_mm_min_ps(_mm_set1_ps(1.0f), v), _mm_cmpord_ps(v, v));
    return _mm_cvttps_epi32(_mm_mul_ps(clamped, _mm_set1_ps(32768.0f)));
}

void Sse2Input(const int32_t* input, float* output, size_t count)
{
    const __m128 scale = _mm_set1_ps(kInputScale);
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
        _mm_storeu_ps(output + i, _mm_mul_ps(_mm_cvtepi32_ps(samples), scale));
    }
    ScalarInput(input + i, output + i, count - i);
}

// Eight frames a step: the even floats of four loads are channel 0, in order.
void Sse2Output(const float* stereo, int16_t* output, size_t frames)
{
    size_t k = 0;
    for (; k + 8 <= frames; k += 8) {
        const float* frame = stereo + 2 * k;
        const __m128 low =
            _mm_shuffle_ps(_mm_loadu_ps(frame), _mm_loadu_ps(frame + 4), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 high = _mm_shuffle_ps(_mm_loadu_ps(frame + 8), _mm_loadu_ps(frame + 12),
                                           _MM_SHUFFLE(2, 0, 2, 0));
        const __m128i samples = _mm_packs_epi32(Sse2Truncated(low), Sse2Truncated(high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(output + k), samples);
    }
    ScalarOutput(stereo + 2 * k, output + k, frames - k);
}

ZIRIR_AVX2 __m256i Avx2Truncated(__m256 v)
{
    const __m256 clamped =
        _mm256_and_ps(_mm256_min_ps(_mm256_set1_ps(1.0f), v), _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    return _mm256_cvttps_epi32(_mm256_mul_ps(clamped, _mm256_set1_ps(32768.0f)));
}

// Thirty-two samples a step: four independent conversions keep loads and stores in flight.
ZIRIR_AVX2 void Avx2Input(const int32_t* input, float* output, size_t count)
{
    const __m256 scale = _mm256_set1_ps(kInputScale);
    const auto convert = [scale](const int32_t* from, float* to) ZIRIR_AVX2 {
        const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        _mm256_storeu_ps(to, _mm256_mul_ps(_mm256_cvtepi32_ps(samples), scale));
    };
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        convert(input + i, output + i);
        convert(input + i + 8, output + i + 8);
        convert(input + i + 16, output + i + 16);
        convert(input + i + 24, output + i + 24);
    }
    for (; i + 8 <= count; i += 8)
        convert(input + i, output + i);
    ScalarInput(input + i, output + i, count - i);
}

// Sixty-four samples a step, in four conversions as in the AVX2 kernel; 64-byte vectors, the width
// of memcpy's own moves on processors that have them.
ZIRIR_AVX512 void Avx512Input(const int32_t* input, float* output, size_t count)
{
    const __m512 scale = _mm512_set1_ps(kInputScale);
    const auto convert = [scale](const int32_t* from, float* to) ZIRIR_AVX512 {
        const __m512i samples = _mm512_loadu_si512(from);
        // Every lane kept: the plain conversion. GCC 12 warns on the undefined vector the unmasked
        // intrinsic passes its builtin.
        _mm512_storeu_ps(to, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, samples), scale));
    };
    size_t i = 0;
    for (; i + 64 <= count; i += 64) {
        convert(input + i, output + i);
        convert(input + i + 16, output + i + 16);
        convert(input + i + 32, output + i + 32);
        convert(input + i + 48, output + i + 48);
    }
    for (; i + 16 <= count; i += 16)
        convert(input + i, output + i);
    ScalarInput(input + i, output + i, count - i);
}

// Sixteen frames a step. The shuffles work within 128-bit halves, so channel 0 comes out as
// frames 0 1 4 5 | 2 3 6 7 (and 8 ... 15 alike), and the pack interleaves the two halves again;
// one permutation of 32-bit pairs puts the sixteen samples back in order.
ZIRIR_AVX2 void Avx2Output(const float* stereo, int16_t* output, size_t frames)
{
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    size_t k = 0;
    for (; k + 16 <= frames; k += 16) {
        const float* frame = stereo + 2 * k;
        const __m256 low = _mm256_shuffle_ps(_mm256_loadu_ps(frame), _mm256_loadu_ps(frame + 8),
                                             _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 high = _mm256_shuffle_ps(_mm256_loadu_ps(frame + 16),
                                              _mm256_loadu_ps(frame + 24), _MM_SHUFFLE(2, 0, 2, 0));
        const __m256i packed = _mm256_packs_epi32(Avx2Truncated(low), Avx2Truncated(high));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + k),
                            _mm256_permutevar8x32_epi32(packed, order));
    }
    ScalarOutput(stereo + 2 * k, output + k, frames - k);
}

bool ProcessorRunsAvx2()
{
    // The check also asks the system (XGETBV) whether it saves the 256-bit registers.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool ProcessorRunsAvx512()
{
    // Its system check (XGETBV) covers the mask and 512-bit registers as well. AVX2 is asked too:
    // the kernel's output direction is the AVX2 one.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && ProcessorRunsAvx2();
}

// Processors before VBMI2 (Skylake-SP and its kin) lower the core's clock for a while after
// 512-bit arithmetic, which would slow the host's own work for a saving of tens of nanoseconds.
bool ProcessorPrefersAvx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512vbmi2");
}

#endif

} // namespace

bool SampleKernelRuns(SampleKernel kernel)
{
    switch (kernel) {
    case SampleKernel::Scalar:
        return true;
#if ZIRIR_X64_KERNELS
    case SampleKernel::Sse2:
        return true;
    case SampleKernel::Avx2: {
        static const bool runs = ProcessorRunsAvx2();
        return runs;
    }
    case SampleKernel::Avx512: {
        static const bool runs = ProcessorRunsAvx512();
        return runs;
    }
#endif
    default:
        return false;
    }
}

SampleKernel MachineSampleKernel()
{
    static const SampleKernel kernel = [] {
#if ZIRIR_X64_KERNELS
        if (SampleKernelRuns(SampleKernel::Avx512) && ProcessorPrefersAvx512())
            return SampleKernel::Avx512;
#endif
        for (SampleKernel kernel : {SampleKernel::Avx2, SampleKernel::Sse2})
            if (SampleKernelRuns(kernel))
                return kernel;
        return SampleKernel::Scalar;
    }();
    return kernel;
}

void ConvertInputBlockWith(SampleKernel kernel, const int32_t* input, float* output, size_t count)
{
    switch (kernel) {
#if ZIRIR_X64_KERNELS
    case SampleKernel::Avx512:
        return Avx512Input(input, output, count);
    case SampleKernel::Avx2:
        return Avx2Input(input, output, count);
    case SampleKernel::Sse2:
        return Sse2Input(input, output, count);
#endif
    default:
        return ScalarInput(input, output, count);
    }
}

void ConvertOutputBlockWith(SampleKernel kernel, const float* stereo, int16_t* output,
                            size_t frames)
{
    switch (kernel) {
#if ZIRIR_X64_KERNELS
    // The AVX2 output already runs about as fast as memcpy of what it reads: wider gains nothing.
    case SampleKernel::Avx512:
    case SampleKernel::Avx2:
        return Avx2Output(stereo, output, frames);
    case SampleKernel::Sse2:
        return Sse2Output(stereo, output, frames);
#endif
    default:
        return ScalarOutput(stereo, output, frames);
    }
}

void ConvertInputBlock(const int32_t* input, float* output, size_t count)
{
    ConvertInputBlockWith(MachineSampleKernel(), input, output, count);
}

void ConvertOutputBlock(const float* stereo, int16_t* output, size_t frames)
{
    ConvertOutputBlockWith(MachineSampleKernel(), stereo, output, frames);
}
