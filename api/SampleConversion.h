// The two sample conversions of a block: host int32 into the effect's floats, channel 0 out as
// int16.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr float kInputScale = -0x1p-31f; // inverts the sign

// One sample: nearest float (ties to even), then the product in single precision.
inline float ConvertInputSample(int32_t sample)
{
    return static_cast<float>(sample) * kInputScale;
}

// One sample: the clamps in their order, then v × 32768 truncated toward zero; NaN gives 0.
inline int16_t ConvertOutputSample(float v)
{
    if (v <= -1.0f)
        return -32768;
    if (v >= 1.0f)
        return 32767;
    if (v != v)
        return 0;
    return static_cast<int16_t>(static_cast<int32_t>(v * 32768.0f));
}

// count samples, index for index; the same results as ConvertInputSample. The host's samples may
// lie at any address. The buffers do not overlap.
void ConvertInputBlock(const int32_t* input, float* output, size_t count);
// Channel 0 of `frames` interleaved stereo frames into one 16-bit channel, which may lie at any
// address; the same results as ConvertOutputSample. The buffers do not overlap.
void ConvertOutputBlock(const float* stereo, int16_t* output, size_t frames);

// The kernels behind the two block conversions. Each can be called on its own, so that tests and
// benchmarks hold every one to the definitions above on any machine that runs it.
enum class SampleKernel {
    Scalar, // the definitions, one sample at a time
    Sse2,   // four lanes; every x64 processor has it
    Avx2,   // eight lanes
    Avx512, // sixteen lanes (AVX-512F) for the input; the output is the AVX2 kernel's
};
// Whether this processor (and its system) runs the kernel.
bool SampleKernelRuns(SampleKernel kernel);
// The kernel ConvertInputBlock and ConvertOutputBlock use: the widest that runs here, but AVX-512
// only where the processor keeps its clock for it (VBMI2 and later).
SampleKernel MachineSampleKernel();
// The block conversions with a given kernel, which must run here.
void ConvertInputBlockWith(SampleKernel kernel, const int32_t* input, float* output, size_t count);
void ConvertOutputBlockWith(SampleKernel kernel, const float* stereo, int16_t* output,
                            size_t frames);
