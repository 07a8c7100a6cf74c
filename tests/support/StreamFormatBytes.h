// The 40 bytes of the stream format the pre-processing library declares, written out on their own
// so that tests compare the library's record with an independent statement of it.
#pragma once

#include <array>

#include "Platform.h"

namespace zirir::test {

// WAVE_FORMAT_EXTENSIBLE, 2 channels, 16000 Hz, 64000 bytes a second, block align 4, 16 bits,
// 22 bytes of extension, valid bits 0, channel mask 3, KSDATAFORMAT_SUBTYPE_PCM.
using FormatBytes = std::array<BYTE, 40>;
inline constexpr FormatBytes kStreamFormatBytes = {
    0xFE, 0xFF, 0x02, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x04, 0x00,
    0x10, 0x00, 0x16, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

} // namespace zirir::test
