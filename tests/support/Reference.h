// Both conversions stated independently of the library, in double precision: the int32 sample and
// its product with 2^-31 are exact there, so the one rounding to float is the definition's.
#pragma once

#include <cmath>
#include <cstdint>

namespace zirir::test {

inline float ReferenceInput(int32_t sample)
{
    return static_cast<float>(static_cast<double>(sample) * -0x1p-31);
}

inline int16_t ReferenceOutput(float v)
{
    if (std::isnan(v))
        return 0;
    if (v <= -1.0f)
        return -32768;
    if (v >= 1.0f)
        return 32767;
    return static_cast<int16_t>(std::trunc(static_cast<double>(v) * 32768.0));
}

} // namespace zirir::test
