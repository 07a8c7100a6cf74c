// The one stream format of both connections, with its label.
#pragma once

#include "Platform.h"

struct NamedFormat {
    WAVEFORMATEXTENSIBLE Format;
    const WCHAR* Name;
};

// 16 kHz, two channels of 16-bit integer PCM, valid bits 0, front left and right.
extern const NamedFormat g_StreamFormat;
