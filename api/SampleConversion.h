// The two sample conversions of a block: host int32 into the effect's floats, channel 0 out as
// int16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// −2^-31, bit pattern 0xB0000000: the scale inverts every sample's sign on the way in.
inline float InputScale()
{
    const uint32_t bits = 0xB0000000u;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return scale;
}

// One sample: nearest float (ties to even), then the product in single precision.
inline float ConvertInputSample(int32_t sample)
{
    return static_cast<float>(sample) * InputScale();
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

// count samples, index for index; the same results as ConvertInputSample. The buffers do not
// overlap.
void ConvertInputBlock(const int32_t* input, float* output, size_t count);
// Channel 0 of `frames` interleaved stereo frames into one 16-bit channel; the same results as
// ConvertOutputSample. The buffers do not overlap.
void ConvertOutputBlock(const float* stereo, int16_t* output, size_t frames);
