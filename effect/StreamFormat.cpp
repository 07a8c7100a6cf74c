// The fixed stream format.
#include "StreamFormat.h"

// Declared as 16-bit PCM although the buffers that travel with it carry floats: the effect is
// handed exactly this. Valid bits 0 rather than 16 is part of the same record. The sub-format is
// spelt out so that the record is a constant on both builds.
const NamedFormat g_StreamFormat = {
    {
        {
            WAVE_FORMAT_EXTENSIBLE, // wFormatTag
            2,                      // nChannels
            16000,                  // nSamplesPerSec
            64000,                  // nAvgBytesPerSec
            4,                      // nBlockAlign
            16,                     // wBitsPerSample
            22,                     // cbSize
        },
        {0},                                      // Samples.wValidBitsPerSample
        SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT, // dwChannelMask
        // KSDATAFORMAT_SUBTYPE_PCM
        {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}},
    },
    L"Custom #1 (really 16 KHz, 16-bit, stereo)",
};
