// Blocks of four microphones for the library, whatever they come from: a file or a live device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LibraryFormat.h"
#include "audiofile/AudioIo.h"

namespace zirir::host {

// What the block loop reads from.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // Fills `block` (kBlockFrames frames of kMicrophones samples) and returns the frames that
    // came from the source; the rest of the block is silence. 0 once the source is over.
    virtual size_t Next(std::vector<int32_t>& block) = 0;
    // The blocks the source expects to give, for progress; 0 when it cannot know.
    virtual int64_t ExpectedBlocks() const = 0;
};

// One, two or four channels; no other count can be spread to the microphones.
bool Spreads(int channels);
// How `channels` reach the microphones, for a notice after what gives them ("2 channels;
// microphones 0 and 2 get the first, 1 and 3 the second"); empty for four, which stay as they are.
std::string SpreadNotice(int channels);

// Spreads `frames` frames of one, two or four channels to the four microphones: one channel goes
// to every microphone, two alternate (left, right, left, right).
void SpreadToMicrophones(const int32_t* samples, size_t channels, size_t frames, int32_t* block);

// The blocks of a file, as its reader gives them.
class FileBlockSource : public BlockSource {
public:
    explicit FileBlockSource(std::unique_ptr<AudioReader> reader);

    // True when the file gives no frame at all; reads ahead what it needs to know.
    bool Empty();
    size_t Next(std::vector<int32_t>& block) override;
    int64_t ExpectedBlocks() const override;
    // The frames the file is expected to give at 16 kHz; kUnknownLength when it cannot tell.
    int64_t ExpectedFrames() const;
    const AudioReader& Reader() const { return *m_reader; }

private:
    std::unique_ptr<AudioReader> m_reader;
    size_t m_channels;
    std::vector<int32_t> m_scratch;
    size_t m_buffered = 0; // frames at the start of m_scratch, read ahead by Empty()
};

} // namespace zirir::host
