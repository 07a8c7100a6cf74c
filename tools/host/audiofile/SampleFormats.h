// Samples of the encodings files and devices hold, as the full-scale 32-bit integers the library
// takes: integers left-justified, floats scaled by 2^31 and clamped. One encoding and one
// conversion for every reader and device.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "LibraryFormat.h"

namespace zirir::host {

// Little-endian, at any address.
enum class SampleEncoding {
    Unsigned8,
    Signed16,
    Signed24,     // packed, three bytes
    Signed24In32, // in the low three bytes of four
    Signed32,
    Float32,
    Float64,
};

size_t BytesPerSample(SampleEncoding encoding);

// NaN becomes silence, as the library makes of a NaN in its output, not a full-scale click.
inline int32_t FromFloat(double value)
{
    if (std::isnan(value))
        return 0;
    const double scaled = std::nearbyint(value * kMicrophoneFullScale);
    if (scaled <= -kMicrophoneFullScale)
        return INT32_MIN;
    if (scaled >= kMicrophoneFullScale - 1)
        return INT32_MAX;
    return static_cast<int32_t>(scaled);
}

// `count` samples of `encoding` from `in` as full-scale 32-bit samples in `out`.
void ToFullScale(const unsigned char* in, SampleEncoding encoding, size_t count, int32_t* out);

} // namespace zirir::host
