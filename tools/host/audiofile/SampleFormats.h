// Samples of the formats files and devices hold, as the full-scale 32-bit integers the library
// takes: integers left-justified, floats scaled by 2^31 and clamped.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace zirir::host {

// NaN becomes silence, as the library makes of a NaN in its output, not a full-scale click.
inline int32_t FromFloat(double value)
{
    if (std::isnan(value))
        return 0;
    const double scaled = std::nearbyint(value * 2147483648.0);
    if (scaled <= -2147483648.0)
        return INT32_MIN;
    if (scaled >= 2147483647.0)
        return INT32_MAX;
    return static_cast<int32_t>(scaled);
}

// From little-endian bytes at any address.
inline int32_t FromFloat32(const unsigned char* in)
{
    float v;
    std::memcpy(&v, in, 4);
    return FromFloat(v);
}

inline int32_t FromS16(const unsigned char* in)
{
    return static_cast<int32_t>((uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 24));
}

inline int32_t FromS24Packed(const unsigned char* in)
{
    return static_cast<int32_t>((uint32_t{in[0]} << 8) | (uint32_t{in[1]} << 16) |
                                (uint32_t{in[2]} << 24));
}

// 24 bits in the low three bytes of four.
inline int32_t FromS24In32(const unsigned char* in)
{
    return FromS24Packed(in);
}

} // namespace zirir::host
