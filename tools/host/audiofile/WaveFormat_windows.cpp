// Wave formats: their tags, their samples' encodings and the extensible form.
#include "audiofile/WaveFormat_windows.h"

#include <cstring>

namespace zirir::host {

// Moves between the Windows wave structures and the host's own sample encodings. For reading,
// WaveFormatTag first reduces a plain or extensible format to one tag, and WaveSampleEncoding then
// maps that tag and the bit width to an encoding. ExtensibleFormat goes the other way and builds a
// structure from plain numbers.
bool WaveFormatTag(const WAVEFORMATEX& format, size_t size, WORD& tag)
{
    tag = format.wFormatTag;
    if (tag != WAVE_FORMAT_EXTENSIBLE)
        return true;
    if (size < sizeof(WAVEFORMATEXTENSIBLE))
        return false;
    const GUID& guid = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat;
    const GUID base = WaveSubFormat(0);
    // A tag is 16 bits wide, so a larger Data1 would be cut by the cast below and pass for another
    // tag.
    if (guid.Data1 > 0xFFFF || guid.Data2 != base.Data2 || guid.Data3 != base.Data3 ||
        std::memcmp(guid.Data4, base.Data4, sizeof base.Data4) != 0)
        return false;
    tag = static_cast<WORD>(guid.Data1);
    return true;
}

bool WaveSampleEncoding(WORD tag, WORD bits, SampleEncoding& encoding)
{
    if (tag == WAVE_FORMAT_PCM) {
        switch (bits) {
        case 8:
            encoding = SampleEncoding::Unsigned8;
            return true;
        case 16:
            encoding = SampleEncoding::Signed16;
            return true;
        case 24:
            encoding = SampleEncoding::Signed24;
            return true;
        case 32:
            encoding = SampleEncoding::Signed32;
            return true;
        }
    } else if (tag == WAVE_FORMAT_IEEE_FLOAT) {
        if (bits == 32) {
            encoding = SampleEncoding::Float32;
            return true;
        }
        if (bits == 64) {
            encoding = SampleEncoding::Float64;
            return true;
        }
    }
    return false;
}

WAVEFORMATEXTENSIBLE ExtensibleFormat(WORD channels, DWORD rate, WORD bits, bool isFloat)
{
    WAVEFORMATEXTENSIBLE wave{};
    wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wave.Format.nChannels = channels;
    wave.Format.nSamplesPerSec = rate;
    wave.Format.wBitsPerSample = bits;
    // One frame over all channels, in bytes: 2 channels of 24 bits give 6, which at a rate of
    // 48000 makes 288000 bytes a second.
    wave.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    wave.Format.nAvgBytesPerSec = rate * wave.Format.nBlockAlign;
    // Counts only the bytes that follow the WAVEFORMATEX part: 40 - 18 = 22.
    wave.Format.cbSize = sizeof wave - sizeof wave.Format;
    wave.Samples.wValidBitsPerSample = bits;
    wave.dwChannelMask = 0;
    wave.SubFormat = WaveSubFormat(isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    return wave;
}

} // namespace zirir::host
