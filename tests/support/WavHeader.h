// The header of a WAV file, written independently of the host's own audio code: for the tools'
// tests' inputs and the benchmarks' recordings alike.
#pragma once

#include <cstdint>
#include <string>

namespace zirir::test {

// `value` as `bytes` little-endian bytes at the end of `out`.
inline void PutLittleEndian(std::string& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The RIFF, format and data chunk headers for `dataBytes` of samples that follow: the 16-byte
// format, or with `extensible` the 40-byte WAVE_FORMAT_EXTENSIBLE one with `formatTag` as its
// sub-format.
inline std::string WavHeader(int formatTag, bool extensible, int channels, int sampleRate,
                             int bitsPerSample, uint32_t dataBytes)
{
    const uint32_t blockAlign = static_cast<uint32_t>(channels * bitsPerSample / 8);
    std::string format;
    PutLittleEndian(format, extensible ? 0xFFFE : static_cast<uint32_t>(formatTag), 2);
    PutLittleEndian(format, static_cast<uint32_t>(channels), 2);
    PutLittleEndian(format, static_cast<uint32_t>(sampleRate), 4);
    PutLittleEndian(format, static_cast<uint32_t>(sampleRate) * blockAlign, 4);
    PutLittleEndian(format, blockAlign, 2);
    PutLittleEndian(format, static_cast<uint32_t>(bitsPerSample), 2);
    if (extensible) {
        PutLittleEndian(format, 22, 2);
        PutLittleEndian(format, static_cast<uint32_t>(bitsPerSample), 2);
        PutLittleEndian(format, 0, 4);
        // {0000xxxx-0000-0010-8000-00AA00389B71}
        PutLittleEndian(format, static_cast<uint32_t>(formatTag), 4);
        PutLittleEndian(format, 0, 2);
        PutLittleEndian(format, 0x10, 2);
        format += std::string("\x80\x00\x00\xAA\x00\x38\x9B\x71", 8);
    }
    std::string header = "RIFF";
    PutLittleEndian(header, static_cast<uint32_t>(4 + 8 + format.size() + 8 + dataBytes), 4);
    header += "WAVEfmt ";
    PutLittleEndian(header, static_cast<uint32_t>(format.size()), 4);
    header += format + "data";
    PutLittleEndian(header, dataBytes, 4);
    return header;
}

} // namespace zirir::test
