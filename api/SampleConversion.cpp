// Block conversions: straight loops over contiguous memory.
#include "SampleConversion.h"

void ConvertInputBlock(const int32_t* input, float* output, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        output[i] = ConvertInputSample(input[i]);
}

void ConvertOutputBlock(const float* stereo, int16_t* output, size_t frames)
{
    for (size_t k = 0; k < frames; ++k)
        output[k] = ConvertOutputSample(stereo[2 * k]);
}
