// Our CreateAudioMediaType and its media type: the copy it keeps, comparisons, the uncompressed
// description, refused arguments and the reference count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "HResult.h"
#include "NamedCases.h"
#include "Platform.h"
#include "effect/ApoInterfaces.h"
#include "effect/AudioMediaType.h"
#include "effect/StreamFormat.h"

namespace zirir::test {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename T> Bytes BytesOf(const T* value, size_t size)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(value);
    return Bytes(bytes, bytes + size);
}

IAudioMediaType* Garbage()
{
    return reinterpret_cast<IAudioMediaType*>(static_cast<uintptr_t>(0xDEADBEEF));
}

WAVEFORMATEXTENSIBLE Stream()
{
    return g_StreamFormat.Format;
}

WAVEFORMATEXTENSIBLE Extensible(const GUID& subFormat)
{
    WAVEFORMATEXTENSIBLE format = Stream();
    format.SubFormat = subFormat;
    return format;
}

WAVEFORMATEX Plain(WORD tag, WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX format;
    format.wFormatTag = tag;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    format.wBitsPerSample = bits;
    format.cbSize = 0;
    return format;
}

// Holds the one reference a test took and checks it is the last one.
class MediaType {
public:
    template <typename Format>
    explicit MediaType(const Format& format, UINT32 size = sizeof(Format))
    {
        m_hr = CreateAudioMediaType(reinterpret_cast<const WAVEFORMATEX*>(&format), size, &m_type);
    }
    ~MediaType()
    {
        if (m_type != nullptr) {
            EXPECT_EQ(m_type->Release(), 0u);
        }
    }
    MediaType(const MediaType&) = delete;
    MediaType& operator=(const MediaType&) = delete;
    IAudioMediaType* operator->() const { return m_type; }
    IAudioMediaType* get() const { return m_type; }
    HRESULT hr() const { return m_hr; }

private:
    HRESULT m_hr = E_FAIL;
    IAudioMediaType* m_type = nullptr;
};

TEST(AudioMediaType, KeepsItsOwnCopyOfTheFormat)
{
    WAVEFORMATEXTENSIBLE format = Stream();
    MediaType type(format, 40);
    ASSERT_HR(type.hr(), S_OK);
    format.Format.nSamplesPerSec = 48000;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;

    const WAVEFORMATEX* kept = type->GetAudioFormat();
    ASSERT_NE(kept, nullptr);
    EXPECT_NE(static_cast<const void*>(kept), static_cast<const void*>(&format));
    EXPECT_EQ(BytesOf(kept, 40), BytesOf(&g_StreamFormat.Format, 40));
    EXPECT_EQ(type->GetAudioFormat(), kept) << "the same copy every time";
}

TEST(AudioMediaType, CopiesOnlyTheFormatWhenGivenMore)
{
    struct {
        WAVEFORMATEX format;
        uint8_t tail[6];
    } padded = {Plain(WAVE_FORMAT_PCM, 1, 8000, 8), {1, 2, 3, 4, 5, 6}};
    MediaType type(padded.format, sizeof padded);
    ASSERT_HR(type.hr(), S_OK);
    EXPECT_EQ(BytesOf(type->GetAudioFormat(), 18), BytesOf(&padded.format, 18));
    EXPECT_EQ(type->GetAudioFormat()->cbSize, 0);
}

struct RefusalCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    UINT32 size;
    HRESULT result;
};

ZIRIR_NAMED_CASE(RefusalCase, name)

WAVEFORMATEXTENSIBLE WithCbSize(WAVEFORMATEXTENSIBLE format, WORD cbSize)
{
    format.Format.cbSize = cbSize;
    return format;
}

WAVEFORMATEXTENSIBLE AsExtensible(const WAVEFORMATEX& header)
{
    WAVEFORMATEXTENSIBLE format{};
    format.Format = header;
    return format;
}

class Refusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, LeaveNoMediaType)
{
    IAudioMediaType* type = Garbage();
    EXPECT_EQ(CreateAudioMediaType(&GetParam().format.Format, GetParam().size, &type),
              GetParam().result);
    EXPECT_EQ(type, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, Refusals,
    testing::Values(
        RefusalCase{"SizeBelowTheHeader", Stream(), 17, E_INVALIDARG},
        RefusalCase{"SizeZero", Stream(), 0, E_INVALIDARG},
        RefusalCase{"SizeBelowHeaderAndCbSize", Stream(), 39, E_INVALIDARG},
        RefusalCase{"CbSizeBeyondTheSize", WithCbSize(Stream(), 23), 40, E_INVALIDARG},
        RefusalCase{"ExtensibleWithoutExtension", WithCbSize(Stream(), 0), 18, E_INVALIDARG},
        RefusalCase{"ExtensibleWithShortExtension", WithCbSize(Stream(), 21), 39, E_INVALIDARG},
        RefusalCase{"PcmWithExtraBytesNotGiven",
                    WithCbSize(AsExtensible(Plain(WAVE_FORMAT_PCM, 2, 16000, 16)), 2), 18,
                    E_INVALIDARG}),
    CaseName());

TEST(AudioMediaType, RefusesNullPointers)
{
    IAudioMediaType* type = Garbage();
    EXPECT_HR(CreateAudioMediaType(nullptr, 40, &type), E_POINTER);
    EXPECT_EQ(type, nullptr);
    EXPECT_HR(CreateAudioMediaType(&g_StreamFormat.Format.Format, 40, nullptr), E_POINTER);

    MediaType stream(g_StreamFormat.Format);
    ASSERT_HR(stream.hr(), S_OK);
    DWORD flags = 0;
    EXPECT_HR(stream->IsCompressedFormat(nullptr), E_POINTER);
    EXPECT_HR(stream->IsEqual(nullptr, &flags), E_POINTER);
    EXPECT_HR(stream->IsEqual(stream.get(), nullptr), E_POINTER);
    EXPECT_HR(stream->GetUncompressedAudioFormat(nullptr), E_POINTER);
}

TEST(AudioMediaType, TakesAPlainFormatOfEighteenBytes)
{
    const WAVEFORMATEX format = Plain(WAVE_FORMAT_PCM, 1, 8000, 16);
    MediaType type(format, 18);
    EXPECT_HR(type.hr(), S_OK);
}

struct CompressionCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    UINT32 size;
    BOOL compressed;
};

ZIRIR_NAMED_CASE(CompressionCase, name)

class Compression : public testing::TestWithParam<CompressionCase> {};

TEST_P(Compression, IsReportedForEverythingButPcmAndFloat)
{
    MediaType type(GetParam().format, GetParam().size);
    ASSERT_HR(type.hr(), S_OK);
    BOOL compressed = 7;
    EXPECT_HR(type->IsCompressedFormat(&compressed), S_OK);
    EXPECT_EQ(compressed, GetParam().compressed);
}

const GUID kOtherSubFormat = {
    0x00000055, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

INSTANTIATE_TEST_SUITE_P(
    Formats, Compression,
    testing::Values(
        CompressionCase{"StreamFormat", Stream(), 40, FALSE},
        CompressionCase{"ExtensibleFloat", Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 40, FALSE},
        CompressionCase{"ExtensibleOther", Extensible(kOtherSubFormat), 40, TRUE},
        CompressionCase{"PlainPcm", AsExtensible(Plain(WAVE_FORMAT_PCM, 2, 16000, 16)), 18, FALSE},
        CompressionCase{"PlainFloat", AsExtensible(Plain(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32)), 18,
                        FALSE},
        CompressionCase{"PlainOtherTag", AsExtensible(Plain(0x0055, 2, 44100, 0)), 18, TRUE}),
    CaseName());

struct EqualityCase {
    const char* name;
    WAVEFORMATEXTENSIBLE other;
    UINT32 size;
    DWORD flags;
};

ZIRIR_NAMED_CASE(EqualityCase, name)

constexpr DWORD kTypes = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
constexpr DWORD kData = AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
constexpr DWORD kUser = AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;

WAVEFORMATEXTENSIBLE WithRate(WAVEFORMATEXTENSIBLE format, DWORD rate)
{
    format.Format.nSamplesPerSec = rate;
    return format;
}

WAVEFORMATEXTENSIBLE WithMask(WAVEFORMATEXTENSIBLE format, DWORD mask)
{
    format.dwChannelMask = mask;
    return format;
}

WAVEFORMATEXTENSIBLE WithValidBits(WAVEFORMATEXTENSIBLE format, WORD bits)
{
    format.Samples.wValidBitsPerSample = bits;
    return format;
}

WAVEFORMATEXTENSIBLE PlainStream()
{
    WAVEFORMATEXTENSIBLE format = Stream();
    format.Format.wFormatTag = WAVE_FORMAT_PCM;
    format.Format.cbSize = 0;
    return format;
}

class Equality : public testing::TestWithParam<EqualityCase> {};

// Each part of the stream format compared on its own: the format type (the sub-format or the
// tag), the header up to cbSize, and the bytes after the header.
TEST_P(Equality, ComparesTypeHeaderAndUserDataSeparately)
{
    MediaType stream(g_StreamFormat.Format);
    MediaType other(GetParam().other, GetParam().size);
    ASSERT_HR(stream.hr(), S_OK);
    ASSERT_HR(other.hr(), S_OK);
    const HRESULT expected = GetParam().flags == (kTypes | kData | kUser) ? S_OK : S_FALSE;
    DWORD flags = 0xFFFFFFFF;
    EXPECT_EQ(stream->IsEqual(other.get(), &flags), expected);
    EXPECT_EQ(flags, GetParam().flags);
    flags = 0xFFFFFFFF;
    EXPECT_EQ(other->IsEqual(stream.get(), &flags), expected) << "symmetric";
    EXPECT_EQ(flags, GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Equality,
    testing::Values(EqualityCase{"Same", Stream(), 40, kTypes | kData | kUser},
                    EqualityCase{"OtherRate", WithRate(Stream(), 48000), 40, kTypes | kUser},
                    EqualityCase{"OtherChannelMask", WithMask(Stream(), 4), 40, kTypes | kData},
                    EqualityCase{"ValidBits16", WithValidBits(Stream(), 16), 40, kTypes | kData},
                    EqualityCase{"FloatSubFormat", Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 40,
                                 kData},
                    EqualityCase{"PlainPcmTag", PlainStream(), 18, kTypes}),
    CaseName());

TEST(AudioMediaType, EqualsItself)
{
    MediaType type(Plain(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32), 18);
    DWORD flags = 0;
    EXPECT_HR(type->IsEqual(type.get(), &flags), S_OK);
    EXPECT_EQ(flags, kTypes | kData | kUser);
}

struct UncompressedCase {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    UINT32 size;
    UNCOMPRESSEDAUDIOFORMAT expected;
};

ZIRIR_NAMED_CASE(UncompressedCase, name)

class Uncompressed : public testing::TestWithParam<UncompressedCase> {};

TEST_P(Uncompressed, DescribesTheFormat)
{
    MediaType type(GetParam().format, GetParam().size);
    ASSERT_HR(type.hr(), S_OK);
    UNCOMPRESSEDAUDIOFORMAT format;
    std::memset(&format, 0xCD, sizeof format);
    EXPECT_HR(type->GetUncompressedAudioFormat(&format), S_OK);
    const UNCOMPRESSEDAUDIOFORMAT& expected = GetParam().expected;
    EXPECT_TRUE(IsEqualGUID(format.guidFormatType, expected.guidFormatType));
    EXPECT_EQ(format.dwSamplesPerFrame, expected.dwSamplesPerFrame);
    EXPECT_EQ(format.dwBytesPerSampleContainer, expected.dwBytesPerSampleContainer);
    EXPECT_EQ(format.dwValidBitsPerSample, expected.dwValidBitsPerSample);
    EXPECT_EQ(format.fFramesPerSecond, expected.fFramesPerSecond);
    EXPECT_EQ(format.dwChannelMask, expected.dwChannelMask);
}

// The stream format declares valid bits 0, and that is what it describes.
INSTANTIATE_TEST_SUITE_P(
    Formats, Uncompressed,
    testing::Values(UncompressedCase{"StreamFormat",
                                     Stream(),
                                     40,
                                     {KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 0, 16000.0f, 3}},
                    UncompressedCase{"ExtensibleFloat",
                                     WithValidBits(Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT), 32),
                                     40,
                                     {KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 2, 32, 16000.0f, 3}},
                    UncompressedCase{"PlainFloatMono",
                                     AsExtensible(Plain(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32)),
                                     18,
                                     {KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 1, 4, 32, 48000.0f, 0}},
                    UncompressedCase{"PlainPcm24In32",
                                     [] {
                                         WAVEFORMATEXTENSIBLE f =
                                             AsExtensible(Plain(WAVE_FORMAT_PCM, 2, 44100, 24));
                                         f.Format.nBlockAlign = 8;
                                         return f;
                                     }(),
                                     18,
                                     {KSDATAFORMAT_SUBTYPE_PCM, 2, 4, 24, 44100.0f, 0}}),
    CaseName());

TEST(AudioMediaType, CountsReferencesOfItsTwoInterfaces)
{
    IAudioMediaType* type = nullptr;
    ASSERT_HR(CreateAudioMediaType(&g_StreamFormat.Format.Format, 40, &type), S_OK);
    void* result = nullptr;
    EXPECT_HR(type->QueryInterface(IID_IUnknown, &result), S_OK);
    EXPECT_EQ(result, static_cast<void*>(type));
    EXPECT_HR(type->QueryInterface(IID_IAudioMediaType, &result), S_OK);
    EXPECT_EQ(result, static_cast<void*>(type));
    result = type;
    EXPECT_HR(type->QueryInterface(IID_IAudioProcessingObject, &result), E_NOINTERFACE);
    EXPECT_EQ(result, nullptr);
    EXPECT_HR(type->QueryInterface(IID_IAudioMediaType, nullptr), E_POINTER);
    EXPECT_EQ(type->AddRef(), 4u);
    EXPECT_EQ(type->Release(), 3u);
    EXPECT_EQ(type->Release(), 2u);
    EXPECT_EQ(type->Release(), 1u);
    EXPECT_EQ(type->Release(), 0u);
}

} // namespace
} // namespace zirir::test
