// Writes the seeds of the host input fuzzer into a folder: a short file of every container and
// sample format libsndfile writes, and the hostile shapes of a few of them that the reader has
// met without harm (truncated at every header offset, chunk sizes that lie, no channels, absurd
// rates, a FLAC of unknown length).
//   zirir-seeds-host-input FOLDER
#include <sndfile.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Frames, not samples: a file with four channels holds 1200 values.
constexpr int kFrames = 300;

// The stream-buffer iterators pass every byte through unchanged, whitespace included. A file that
// can't be opened gives an empty string.
std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An existing file of the same name is replaced, so each variant needs a name of its own.
void WriteBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// sf_command takes the index in info.format and overwrites it with the format's code. A major
// format is named by its extension where it has one, a subtype by its description, so "Signed 16
// bit PCM" becomes "Signed-16-bit-PCM".
std::string FormatName(int command, int index)
{
    SF_FORMAT_INFO info{};
    info.format = index;
    sf_command(nullptr, command, &info, sizeof info);
    std::string name = info.extension != nullptr && command == SFC_GET_FORMAT_MAJOR
                           ? info.extension
                           : (info.name != nullptr ? info.name : "");
    // The result becomes part of a file name, where a slash would split it into folders. The cast
    // is needed because isalnum is undefined for a negative char.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '-';
    return name;
}

// The same field carries the index in and the code out.
int FormatCode(int command, int index)
{
    SF_FORMAT_INFO info{};
    info.format = index;
    sf_command(nullptr, command, &info, sizeof info);
    return info.format;
}

// A tone with some noise, so that lossy and adaptive coders have something to code.
bool WriteFile(const fs::path& path, int format, int channels, int rate)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = rate;
    // main pairs each major format with each subtype; pairs that don't go together end here and
    // aren't counted.
    if (!sf_format_check(&info))
        return false;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr)
        return false;
    std::vector<float> samples(static_cast<size_t>(kFrames * channels));
    // A fixed start value makes every run produce the same noise, hence the same input to the
    // coders.
    uint32_t state = 12345;
    for (size_t i = 0; i < samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of state over 2^24 lie in [0, 1), so the noise stays within 0.05 either
        // way and the sum within 0.55, short of clipping. The phase follows the interleaved index,
        // so channels of one frame differ.
        samples[i] = 0.5f * std::sin(static_cast<float>(i) * 0.05f) +
                     0.1f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    sf_writef_float(file, samples.data(), kFrames);
    return sf_close(file) == 0;
}

// Lowest byte first: 3 in four bytes is 03 00 00 00. Bytes past the end are dropped, so the string
// never grows.
void PutLe(std::string& bytes, size_t at, uint32_t value, int size)
{
    for (int i = 0; i < size && at + i < bytes.size(); ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Highest byte first: 3 in two bytes is 00 03. The end of the string is a limit here too.
void PutBe(std::string& bytes, size_t at, uint64_t value, int size)
{
    for (int i = 0; i < size && at + i < bytes.size(); ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * (size - 1 - i))) & 0xFF);
}

// An IEEE 754 80-bit extended number, as AIFF gives its rate.
void PutExtended(std::string& bytes, size_t at, double value)
{
    int exponent = 0;
    // frexp gives a mantissa in [0.5, 1), while the extended format counts from [1, 2) with a bias
    // of 16383, hence 16382 below. For 1.0 the mantissa is 0.5 and the exponent 1: the field is
    // 16383 and the significand 2^63, its explicit top bit.
    const double mantissa = std::frexp(value, &exponent);
    PutBe(bytes, at, static_cast<uint64_t>(16382 + exponent), 2);
    PutBe(bytes, at + 2, static_cast<uint64_t>(std::ldexp(mantissa, 64)), 8);
}

// Both references must outlive the object, which copies neither the folder nor the base name.
struct Variants {
    const fs::path& folder;
    const std::string& base;
    int count = 0;

    void Add(const std::string& what, const std::string& bytes)
    {
        WriteBytes(folder / (base + "-" + what), bytes);
        ++count;
    }
};

// The fixed offsets hold for a header whose fmt chunk comes first with 16 bytes of content and
// whose data chunk follows at once: channels at 22, rate at 24, bits at 34, data size at 40.
void WavVariants(Variants& out, const std::string& wav)
{
    const uint32_t values[] = {0, 1, 2, 3, 0x7FFFFFFF, 0xFFFFFFFF};
    for (uint32_t value : values) {
        const std::string v = std::to_string(value);
        // Each variant starts from a fresh copy, so only one field lies at a time.
        std::string bytes = wav;
        PutLe(bytes, 4, value, 4);
        out.Add("riff-size-" + v, bytes);
        bytes = wav;
        PutLe(bytes, 16, value, 4);
        out.Add("fmt-size-" + v, bytes);
        bytes = wav;
        PutLe(bytes, 40, value, 4);
        out.Add("data-size-" + v, bytes);
        bytes = wav;
        PutLe(bytes, 24, value, 4);
        out.Add("rate-" + v, bytes);
    }
    for (uint32_t channels : {0u, 3u, 5u, 65535u}) {
        std::string bytes = wav;
        PutLe(bytes, 22, channels, 2);
        out.Add("channels-" + std::to_string(channels), bytes);
    }
    for (uint32_t bits : {0u, 1u, 7u, 12u, 33u, 64u, 65535u}) {
        std::string bytes = wav;
        PutLe(bytes, 34, bits, 2);
        out.Add("bits-" + std::to_string(bits), bytes);
    }
    for (uint32_t rate : {800000000u, 4000u, 768000u}) {
        std::string bytes = wav;
        PutLe(bytes, 24, rate, 4);
        out.Add("rate-" + std::to_string(rate), bytes);
    }
    std::string longer = wav;
    // 300 stereo frames of 16 bits are 1200 bytes, and the field now claims more than 12000.
    PutLe(longer, 40, static_cast<uint32_t>(wav.size()) * 10, 4);
    out.Add("data-size-beyond-the-end", longer);
}

void AiffVariants(Variants& out, const std::string& aiff)
{
    // Chunks are found by name, and the offsets below count from there: size at 4, channels at 8,
    // frames at 10, rate at 16.
    const size_t comm = aiff.find("COMM");
    const size_t ssnd = aiff.find("SSND");
    if (comm == std::string::npos || ssnd == std::string::npos)
        return;
    for (uint32_t channels : {0u, 3u, 65535u}) {
        std::string bytes = aiff;
        PutBe(bytes, comm + 8, channels, 2);
        out.Add("channels-" + std::to_string(channels), bytes);
    }
    for (double rate : {0.0, 1.0, 2.0, 800e6, 1e300}) {
        std::string bytes = aiff;
        PutExtended(bytes, comm + 16, rate);
        // Converting 1e300 to long long would be undefined, so the name is capped at 1e18; the
        // bytes keep the full rate.
        out.Add("rate-" + std::to_string(static_cast<long long>(std::fmin(rate, 1e18))), bytes);
    }
    for (uint32_t value : {0u, 7u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        std::string bytes = aiff;
        PutBe(bytes, ssnd + 4, value, 4);
        out.Add("ssnd-size-" + std::to_string(value), bytes);
        bytes = aiff;
        PutBe(bytes, comm + 4, value, 4);
        out.Add("comm-size-" + std::to_string(value), bytes);
        bytes = aiff;
        PutBe(bytes, comm + 10, value, 4);
        out.Add("frames-" + std::to_string(value), bytes);
    }
}

// STREAMINFO follows "fLaC" and a 4-byte block header: the rate is 20 bits at byte 18, then 3
// bits of channels less one, 5 of bits less one and 36 of total samples.
void FlacVariants(Variants& out, const std::string& flac)
{
    // 42 bytes are the marker, the block header and the 34 bytes of STREAMINFO, so the fixed
    // indexes below stay inside the string.
    if (flac.size() < 42 || flac.compare(0, 4, "fLaC") != 0)
        return;
    std::string unknown = flac;
    // The low half of byte 21 and bytes 22 to 25 are the 36-bit total, where 0 means unknown. The
    // high half belongs to the bits per sample and is kept.
    unknown[21] = static_cast<char>(unknown[21] & 0xF0);
    PutBe(unknown, 22, 0, 4);
    out.Add("unknown-length", unknown);
    for (uint32_t rate : {0u, 1u, 2u, 0xFFFFFu}) {
        std::string bytes = flac;
        bytes[18] = static_cast<char>((rate >> 12) & 0xFF);
        bytes[19] = static_cast<char>((rate >> 4) & 0xFF);
        // Only the rate's last four bits live here; the low half holds the channels and the first
        // bit of the sample size. Rate 1 gives 00 00 and then 1 in the high half.
        bytes[20] = static_cast<char>(((rate & 0xF) << 4) | (bytes[20] & 0x0F));
        out.Add("rate-" + std::to_string(rate), bytes);
    }
}

// The 64-bit sizes of RF64's ds64 chunk: the RIFF and data sizes, then the frame count.
void Rf64Variants(Variants& out, const std::string& rf64)
{
    const size_t ds64 = rf64.find("ds64");
    if (ds64 == std::string::npos)
        return;
    const uint64_t values[] = {0, 1, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF};
    for (uint64_t value : values) {
        // The three fields start 8, 16 and 24 bytes after the chunk's name.
        for (int field = 0; field < 3; ++field) {
            std::string bytes = rf64;
            // PutLe takes 32-bit values, so the eight bytes are laid down here, lowest first.
            for (int i = 0; i < 8; ++i)
                bytes[ds64 + 8 + 8 * field + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
            out.Add("ds64-" + std::to_string(field) + "-" + std::to_string(value), bytes);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    fs::create_directories(folder);

    int majors = 0;
    int subtypes = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof majors);
    sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof subtypes);
    int written = 0;
    for (int m = 0; m < majors; ++m) {
        const int major = FormatCode(SFC_GET_FORMAT_MAJOR, m);
        const std::string majorName = FormatName(SFC_GET_FORMAT_MAJOR, m);
        for (int s = 0; s < subtypes; ++s) {
            const int subtype = FormatCode(SFC_GET_FORMAT_SUBTYPE, s);
            const std::string name = majorName + "-" + FormatName(SFC_GET_FORMAT_SUBTYPE, s);
            // RAW files carry no header for the reader to find their format by.
            if ((major & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW)
                continue;
            written += WriteFile(folder / (name + "-1ch-16000"), major | subtype, 1, 16000);
        }
    }

    // Each channel count the host spreads, and rates it resamples, in the commonest formats.
    const int common[] = {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
                          SF_FORMAT_AIFF | SF_FORMAT_FLOAT};
    for (int format : common)
        for (int channels : {2, 4})
            for (int rate : {8000, 16000, 44100, 48000})
                written +=
                    WriteFile(folder / ("common-" + std::to_string(format) + "-" +
                                        std::to_string(channels) + "ch-" + std::to_string(rate)),
                              format, channels, rate);

    // The hostile shapes, made from three of them.
    struct Base {
        const char* name;
        int format;
        // Null where truncations are the only variants.
        void (*variants)(Variants&, const std::string&);
        size_t truncateUpTo; // every truncation of the header
    };
    const Base bases[] = {{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, WavVariants, 64},
                          {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, AiffVariants, 80},
                          {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, FlacVariants, 96},
                          {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, nullptr, 96},
                          {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, Rf64Variants, 96},
                          {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, nullptr, 96}};
    for (const Base& base : bases) {
        const fs::path path = folder / (std::string("hostile-") + base.name);
        // A format that this libsndfile can't write is left out, and the others still go ahead.
        if (!WriteFile(path, base.format, 2, 16000))
            continue;
        const std::string bytes = ReadBytes(path);
        // The intact file served only as a source and is not kept as a seed.
        fs::remove(path);
        // The braces matter: they extend the temporary string's life to that of out, which holds
        // only a reference to it.
        Variants out{folder, std::string("hostile-") + base.name};
        // Sizes run from 0, an empty file, to one below the limit: cut-0 to cut-63 for wav.
        for (size_t size = 0; size < base.truncateUpTo && size < bytes.size(); ++size)
            out.Add("cut-" + std::to_string(size), bytes.substr(0, size));
        if (base.variants != nullptr)
            base.variants(out, bytes);
        written += out.count;
    }
    std::printf("%d seeds in %s\n", written, folder.c_str());
    // A run that yields no seed at all fails, with a status distinct from the 2 of wrong usage.
    return written > 0 ? 0 : 1;
}
