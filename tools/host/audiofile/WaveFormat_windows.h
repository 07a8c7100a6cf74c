// The Windows API's wave formats, read and built once for the WAV files and the capture devices.
#pragma once

#include <windows.h>

#include <mmreg.h>

#include <cstddef>

#include "audiofile/SampleFormats.h"

namespace zirir::host {

// {0000xxxx-0000-0010-8000-00AA00389B71}: the sub-formats of WAVE_FORMAT_EXTENSIBLE.
constexpr GUID WaveSubFormat(unsigned short tag)
{
    return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// The tag `format` stands for (`size` bytes of it can be read): its own or, for the extensible
// form, its sub-format's; false for an extensible format cut short or with a sub-format of no tag.
bool WaveFormatTag(const WAVEFORMATEX& format, size_t size, WORD& tag);

// PCM of 8, 16, 24 or 32 bits, or float of 32 or 64; false for anything else.
bool WaveSampleEncoding(WORD tag, WORD bits, SampleEncoding& encoding);

// The extensible form of `channels` samples of `bits` bits at `rate`, integer or float, with no
// speaker positions (they are microphones).
WAVEFORMATEXTENSIBLE ExtensibleFormat(WORD channels, DWORD rate, WORD bits, bool isFloat);

} // namespace zirir::host
