// What the library takes and gives, for every part of the host: blocks of 800 frames of four
// microphones at 16 kHz, full-scale 32-bit samples in, 16-bit samples out.
#pragma once

#include <cstddef>

#include "api/ZirirSstPreProc.h"

namespace zirir::host {

constexpr size_t kBlockFrames = kPreProcFramesPerBlock;
constexpr size_t kMicrophones = kPreProcInputChannels;
constexpr int kLibraryRate = 16000;

// One more than the largest magnitude of a sample: a microphone's int32, the output's int16.
constexpr double kMicrophoneFullScale = 2147483648.0;
constexpr double kOutputFullScale = 32768.0;

} // namespace zirir::host
