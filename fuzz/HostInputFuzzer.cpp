// The host's input path on arbitrary bytes as a file: libsndfile's reader, the resampler and the
// spreading to four microphones, as a run of the host takes them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/host/audiofile/AudioIo.h"
#include "tools/host/pipeline/BlockSource.h"
#include "tools/host/pipeline/FileRecording.h"

namespace {

using namespace zirir::host;

// Past the resampler's start and a few of its chunks; more blocks of a long input add nothing.
constexpr int kMostBlocks = 40;

void Check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "host input path: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    std::unique_ptr<AudioReader> reader = OpenAudioReaderFromMemory(data, size, error);
    if (reader == nullptr) {
        Check(!error.empty(), "a refused file without a reason");
        return 0;
    }
    const InputFormat format = reader->Format();
    const int channels = format.channels;
    // What the host refuses before it reads a frame goes no further.
    if (!RefusalOfFormat(format).empty())
        return 0;
    const bool resampled = format.sampleRate != kLibraryRate;
    if (resampled) {
        reader = ResampleTo16k(std::move(reader), error);
        if (reader == nullptr)
            return 0;
    }

    FileBlockSource source(std::move(reader));
    const bool empty = source.Empty();
    source.ExpectedBlocks();
    std::vector<int32_t> block(kBlockFrames * kMicrophones);
    int64_t delivered = 0;
    for (int n = 0; n < kMostBlocks; ++n) {
        const size_t frames = source.Next(block);
        Check(frames <= kBlockFrames, "more frames than a block holds");
        Check(!empty || frames == 0, "frames from a source that said it was empty");
        for (size_t i = frames * kMicrophones; i < block.size(); ++i)
            Check(block[i] == 0, "the rest of a short block is not silence");
        for (size_t f = 0; f < frames; ++f) {
            const int32_t* microphones = &block[f * kMicrophones];
            // One channel reaches every microphone; two alternate.
            if (channels == 1)
                Check(microphones[1] == microphones[0] && microphones[2] == microphones[0] &&
                          microphones[3] == microphones[0],
                      "one channel not on every microphone");
            else if (channels == 2)
                Check(microphones[2] == microphones[0] && microphones[3] == microphones[1],
                      "two channels not alternating over the microphones");
        }
        delivered += static_cast<int64_t>(frames);
        if (frames == 0)
            break;
    }
    // Without resampling every frame read from the file reaches a block.
    if (!resampled)
        Check(delivered == source.Reader().FileFramesRead(), "frames read but not delivered");
    return 0;
}
