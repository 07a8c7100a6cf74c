// Filling the library's blocks from a file.
#include "pipeline/BlockSource.h"

#include <algorithm>

namespace zirir::host {

bool Spreads(int channels)
{
    return channels == 1 || channels == 2 || channels == static_cast<int>(kMicrophones);
}

std::string SpreadNotice(int channels)
{
    if (channels == 1)
        return "1 channel; all four microphones get it";
    if (channels == 2)
        return "2 channels; microphones 0 and 2 get the first, 1 and 3 the second";
    return {};
}

void SpreadToMicrophones(const int32_t* samples, size_t channels, size_t frames, int32_t* block)
{
    // Four channels already have the block's layout, so the frames are copied as they are.
    if (channels == kMicrophones) {
        std::copy_n(samples, frames * kMicrophones, block);
        return;
    }
    // Which channel each microphone takes, worked out once: a division per sample cost more than
    // reading the file.
    size_t source[kMicrophones];
    // One channel gives the sources 0, 0, 0, 0 and two give 0, 1, 0, 1.
    for (size_t m = 0; m < kMicrophones; ++m)
        source[m] = m % channels;
    for (size_t f = 0; f < frames; ++f) {
        const int32_t* frame = samples + f * channels;
        int32_t* microphones = block + f * kMicrophones;
        for (size_t m = 0; m < kMicrophones; ++m)
            microphones[m] = frame[source[m]];
    }
}

// The initialisers build on each other: the channel count is read from m_reader and the scratch
// size from m_channels, so the members must stay declared in that order. The reader must not be
// null.
FileBlockSource::FileBlockSource(std::unique_ptr<AudioReader> reader)
    : m_reader(std::move(reader)), m_channels(static_cast<size_t>(m_reader->Format().channels)),
      m_scratch(kBlockFrames * m_channels)
{
}

bool FileBlockSource::Empty()
{
    // The frame read to find out stays at the start of m_scratch for Next to use. A second call
    // before Next finds it there and reads nothing more.
    if (m_buffered == 0)
        m_buffered = m_reader->Read(m_scratch.data(), 1);
    return m_buffered == 0;
}

size_t FileBlockSource::Next(std::vector<int32_t>& block)
{
    size_t frames = m_buffered;
    m_buffered = 0;
    // A read may give fewer frames than asked for, so reading goes on behind what is there until
    // the block is full or a read gives none. A frame left by Empty() counts as the first.
    while (frames < kBlockFrames) {
        const size_t n =
            m_reader->Read(m_scratch.data() + frames * m_channels, kBlockFrames - frames);
        if (n == 0)
            break;
        frames += n;
    }
    SpreadToMicrophones(m_scratch.data(), m_channels, frames, block.data());
    // Only a last, short block has a rest to silence.
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(frames * kMicrophones), block.end(), 0);
    return frames;
}

int64_t FileBlockSource::ExpectedFrames() const
{
    const InputFormat& format = m_reader->Format();
    // The frames really present win over the number the header announces, where they are known.
    return format.framesPresent != kUnknownLength ? format.framesPresent : format.frames;
}

int64_t FileBlockSource::ExpectedBlocks() const
{
    const int64_t frames = ExpectedFrames();
    if (frames == kUnknownLength)
        return 0;
    const auto block = static_cast<int64_t>(kBlockFrames);
    // Rounded up, as a partial block is still handed out: one frame more than a full block makes
    // two. Testing the remainder avoids an addition that could overflow for a huge count.
    return frames / block + (frames % block != 0 ? 1 : 0);
}

} // namespace zirir::host
