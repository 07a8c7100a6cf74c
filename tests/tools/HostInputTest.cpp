// The host's file reader on every container and sample format libsndfile writes, whole and cut
// short: a file cut short shows as one, or its container is known not to tell.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <vector>

#include "Files.h"
#include "ToolsSupport.h"
#include "audiofile/AudioIo.h"

namespace zirir::test {
namespace {

using host::AudioReader;
using host::InputFormat;
using host::kUnknownLength;

struct Pair {
    std::string name; // "WAV (Microsoft), IMA ADPCM"
    SF_INFO info{};
    std::string extension;
};

// Every container and sample format libsndfile writes but raw samples, at two channels of 16 kHz
// where the pair allows, else one channel, else 8 kHz.
std::vector<Pair> WritablePairs()
{
    int majors = 0;
    int subtypes = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof majors);
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof subtypes);
    std::vector<Pair> pairs;
    for (int m = 0; m < majors; ++m) {
        SF_FORMAT_INFO major{};
        major.format = m;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof major);
        // Samples without a header are nothing a reader can open.
        if (major.format == SF_FORMAT_RAW)
            continue;
        for (int s = 0; s < subtypes; ++s) {
            SF_FORMAT_INFO subtype{};
            subtype.format = s;
            sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &subtype, sizeof subtype);
            Pair pair;
            pair.name = std::string(major.name) + ", " + subtype.name;
            pair.extension = major.extension;
            pair.info.format = major.format | subtype.format;
            bool found = false;
            for (const auto& [channels, rate] : {std::pair{2, 16000}, {1, 16000}, {1, 8000}}) {
                pair.info.channels = channels;
                pair.info.samplerate = rate;
                if ((found = sf_format_check(&pair.info) != 0))
                    break;
            }
            if (found)
                pairs.push_back(pair);
        }
    }
    return pairs;
}

// Two seconds of a different value in every sample; false where libsndfile cannot write the pair
// to a file of its own (a container that needs a second file beside it).
bool WriteTwoSeconds(const std::filesystem::path& path, Pair pair)
{
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &pair.info);
    if (file == nullptr)
        return false;
    std::vector<int> samples(static_cast<size_t>(2 * pair.info.samplerate * pair.info.channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int>(static_cast<uint32_t>(i) * 2654435761u >> 1);
    sf_writef_int(file, samples.data(), 2 * pair.info.samplerate);
    sf_close(file);
    SF_INFO info{};
    file = sf_open(path.c_str(), SFM_READ, &info);
    if (file != nullptr)
        sf_close(file);
    return file != nullptr;
}

// What the reader told of a file once read to its end.
struct ReadOutcome {
    bool opened = false;
    InputFormat format;
    int64_t read = 0;
    std::string error;

    // What the host takes as a file cut short: the header announced more than is there, reading
    // ended short of the count, or reading failed.
    bool ShowsShort() const
    {
        return !error.empty() ||
               (format.frames != kUnknownLength &&
                ((format.framesPresent != kUnknownLength && format.framesPresent < format.frames) ||
                 read < format.frames));
    }
};

ReadOutcome ReadToTheEnd(const std::filesystem::path& path)
{
    ReadOutcome outcome;
    std::string error;
    std::unique_ptr<AudioReader> reader = host::OpenAudioReader(path, error);
    if (reader == nullptr) {
        outcome.error = error;
        return outcome;
    }
    outcome.opened = true;
    outcome.format = reader->Format();
    std::vector<int32_t> samples(4096 * static_cast<size_t>(outcome.format.channels));
    while (reader->Read(samples.data(), 4096) > 0) {
    }
    outcome.read = reader->FileFramesRead();
    outcome.error = reader->ReadError();
    return outcome;
}

TEST(HostInput, EveryContainerShowsACutOrSaysItCannotTell)
{
    TempDir dir;
    int written = 0;
    for (const Pair& pair : WritablePairs()) {
        SCOPED_TRACE(pair.name);
        const std::filesystem::path whole = dir.Path() / ("whole." + pair.extension);
        if (!WriteTwoSeconds(whole, pair))
            continue;
        ++written;
        const std::string bytes = ReadFileBytes(whole);
        const ReadOutcome complete = ReadToTheEnd(whole);
        EXPECT_TRUE(complete.opened) << complete.error;
        EXPECT_FALSE(complete.ShowsShort()) << complete.format.frames << " announced, "
                                            << complete.read << " read: " << complete.error;
        for (const double cut : {0.5, 0.97}) {
            SCOPED_TRACE("cut to " + std::to_string(cut));
            const std::filesystem::path shortened = dir.Path() / ("cut." + pair.extension);
            WriteBytes(shortened, bytes.substr(0, static_cast<size_t>(bytes.size() * cut)));
            const ReadOutcome outcome = ReadToTheEnd(shortened);
            // Refused at the open, shown as short, or a container that cannot tell.
            EXPECT_TRUE(!outcome.opened || outcome.ShowsShort() ||
                        !outcome.format.tellsWhetherWhole)
                << outcome.format.frames << " announced, " << outcome.read << " read";
            // A container said to tell does.
            if (outcome.opened && complete.format.tellsWhetherWhole) {
                EXPECT_TRUE(outcome.ShowsShort())
                    << outcome.format.frames << " announced, " << outcome.read << " read";
            }
        }
    }
    // libsndfile 1.2.0 writes 121 of them to a file of their own.
    EXPECT_GE(written, 100);
}

} // namespace
} // namespace zirir::test
