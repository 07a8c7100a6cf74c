// The conversions to full-scale 32-bit samples, one loop per encoding.
#include "audiofile/SampleFormats.h"

#include <cstring>

namespace zirir::host {

namespace {

// Turns little-endian samples of each supported encoding into 32-bit integers at full scale.
// ToFullScale picks one loop for the whole block; integers narrower than 32 bits are moved to the
// top bits, and floats go through FromFloat. Input is taken bytewise or with memcpy, so it needs
// no alignment. The output must have room for `count` samples, counted over all channels.
int32_t FromS24(const unsigned char* in)
{
    // The sign bit lands in bit 31, so no sign extension is needed: 01 00 00 gives 256 and 00 00
    // 80 gives INT32_MIN.
    return static_cast<int32_t>((uint32_t{in[0]} << 8) | (uint32_t{in[1]} << 16) |
                                (uint32_t{in[2]} << 24));
}

} // namespace

size_t BytesPerSample(SampleEncoding encoding)
{
    switch (encoding) {
    case SampleEncoding::Unsigned8:
        return 1;
    case SampleEncoding::Signed16:
        return 2;
    case SampleEncoding::Signed24:
        return 3;
    case SampleEncoding::Signed24In32:
    case SampleEncoding::Signed32:
    case SampleEncoding::Float32:
        return 4;
    case SampleEncoding::Float64:
        return 8;
    }
    // Reached only by a value outside the enumeration.
    return 0;
}

void ToFullScale(const unsigned char* in, SampleEncoding encoding, size_t count, int32_t* out)
{
    switch (encoding) {
    case SampleEncoding::Unsigned8:
        // Flipping the top bit turns the unsigned midpoint 0x80 into 0; 0x00 becomes INT32_MIN and
        // 0xFF becomes 0x7F000000.
        for (size_t i = 0; i < count; ++i)
            out[i] = static_cast<int32_t>(static_cast<uint32_t>(in[i] ^ 0x80) << 24);
        break;
    case SampleEncoding::Signed16:
        for (size_t i = 0; i < count; ++i)
            out[i] =
                static_cast<int32_t>((uint32_t{in[2 * i]} << 16) | (uint32_t{in[2 * i + 1]} << 24));
        break;
    case SampleEncoding::Signed24:
        for (size_t i = 0; i < count; ++i)
            out[i] = FromS24(in + 3 * i);
        break;
    case SampleEncoding::Signed24In32:
        // Steps by four bytes and ignores the fourth, whatever it holds.
        for (size_t i = 0; i < count; ++i)
            out[i] = FromS24(in + 4 * i);
        break;
    case SampleEncoding::Signed32:
        // A plain copy is right only on a little-endian host.
        std::memcpy(out, in, count * 4);
        break;
    case SampleEncoding::Float32:
        for (size_t i = 0; i < count; ++i) {
            float v;
            std::memcpy(&v, in + 4 * i, 4);
            out[i] = FromFloat(v);
        }
        break;
    case SampleEncoding::Float64:
        for (size_t i = 0; i < count; ++i) {
            double v;
            std::memcpy(&v, in + 8 * i, 8);
            out[i] = FromFloat(v);
        }
        break;
    }
}

} // namespace zirir::host
