// The block conversions against their one-sample definitions, on arbitrary sample bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/SampleConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 * sizeof(float))
        return 0;
    // The input as int32 samples into the effect's floats.
    const size_t samples = size / sizeof(int32_t);
    std::vector<int32_t> input(samples);
    std::memcpy(input.data(), data, samples * sizeof(int32_t));
    std::vector<float> floats(samples);
    ConvertInputBlock(input.data(), floats.data(), samples);
    for (size_t i = 0; i < samples; ++i) {
        const float expected = ConvertInputSample(input[i]);
        if (std::memcmp(&floats[i], &expected, sizeof expected) != 0)
            std::abort();
    }

    // The same bytes as stereo float frames out to 16-bit channel 0.
    const size_t frames = size / (2 * sizeof(float));
    std::vector<float> stereo(2 * frames);
    std::memcpy(stereo.data(), data, 2 * frames * sizeof(float));
    std::vector<int16_t> output(frames);
    ConvertOutputBlock(stereo.data(), output.data(), frames);
    for (size_t k = 0; k < frames; ++k) {
        if (output[k] != ConvertOutputSample(stereo[2 * k]))
            std::abort();
    }
    return 0;
}
