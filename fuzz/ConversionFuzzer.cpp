// The block conversions of every kernel this machine runs against their one-sample definitions,
// on arbitrary sample bytes read where the fuzzer put them (at any alignment).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/SampleConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte moves the samples off their alignment; the rest are the samples.
    const size_t offset = size > 0 ? data[0] % sizeof(int32_t) : 0;
    if (size < 1 + offset + 2 * sizeof(float))
        return 0;
    const uint8_t* bytes = data + 1 + offset;
    const size_t available = size - 1 - offset;
    const SampleKernel kernels[] = {SampleKernel::Scalar, SampleKernel::Sse2, SampleKernel::Avx2,
                                    SampleKernel::Avx512};

    // The bytes as int32 samples into the effect's floats.
    const size_t samples = available / sizeof(int32_t);
    std::vector<float> floats(samples);
    for (SampleKernel kernel : kernels) {
        if (!SampleKernelRuns(kernel))
            continue;
        ConvertInputBlockWith(kernel, reinterpret_cast<const int32_t*>(bytes), floats.data(),
                              samples);
        for (size_t i = 0; i < samples; ++i) {
            int32_t sample;
            std::memcpy(&sample, bytes + i * sizeof sample, sizeof sample);
            const float expected = ConvertInputSample(sample);
            if (std::memcmp(&floats[i], &expected, sizeof expected) != 0)
                std::abort();
        }
    }

    // The same bytes as stereo float frames out to 16-bit channel 0.
    const size_t frames = available / (2 * sizeof(float));
    std::vector<float> stereo(2 * frames);
    std::memcpy(stereo.data(), bytes, 2 * frames * sizeof(float));
    std::vector<int16_t> output(frames);
    for (SampleKernel kernel : kernels) {
        if (!SampleKernelRuns(kernel))
            continue;
        ConvertOutputBlockWith(kernel, stereo.data(), output.data(), frames);
        for (size_t k = 0; k < frames; ++k) {
            if (output[k] != ConvertOutputSample(stereo[2 * k]))
                std::abort();
        }
    }
    return 0;
}
