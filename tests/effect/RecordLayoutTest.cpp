// The records handed to the effect, byte for byte as the 64-bit audio engine lays them out.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "NamedCases.h"
#include "Platform.h"
#include "StreamFormatBytes.h"
#include "effect/ApoInterfaces.h"
#include "effect/StreamFormat.h"

namespace zirir::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Pins down the binary form of the structures and constants shared with the audio engine. Each
// layout case fills a structure through its named fields, copies it out with BytesOf and compares
// it with a byte image that Record assembles from offsets and Le values, so neither side depends
// on the other. The stream format is compared with a separate byte table, and identifiers are
// compared with GUIDs that ParseGuid reads from their registry text. The expected values assume a
// little-endian 64-bit build.
template <typename T> Bytes BytesOf(const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(bytes, bytes + sizeof(T));
}

// Little-endian bytes of a value placed at an offset of an otherwise zero record.
struct Field {
    size_t offset;
    Bytes bytes;
};

// Starts from zeros, so a byte that no field covers is expected to be zero. Offset and length are
// not checked against size, so each field has to fit inside the record.
Bytes Record(size_t size, const std::vector<Field>& fields)
{
    Bytes record(size, 0);
    for (const Field& field : fields)
        std::memcpy(record.data() + field.offset, field.bytes.data(), field.bytes.size());
    return record;
}

// Puts the lowest byte first: Le(0x01020304, 4) gives 04 03 02 01. The width may be at most 8,
// because a shift by 64 or more bits is undefined.
Bytes Le(uint64_t value, size_t width)
{
    Bytes bytes;
    for (size_t i = 0; i < width; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return bytes;
}

// Its sixteen bytes all differ, so a swapped or shifted byte cannot go unnoticed.
const GUID kSomeGuid = {
    0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
// The first three members are integers and appear with their bytes reversed; the last eight are
// single bytes and keep their order.
const Bytes kSomeGuidBytes = {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07,
                              0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};

// Each record is built through its fields with distinct values; its bytes must show every value
// at the offset and width the engine uses, and zero in every gap.
struct LayoutCase {
    const char* name;
    // A function and not a finished value, so the structure is filled when the test runs.
    std::function<Bytes()> build;
    Bytes expected;
};

ZIRIR_NAMED_CASE(LayoutCase, name)

class RecordLayout : public testing::TestWithParam<LayoutCase> {};

// Comparing whole vectors also compares their lengths, so a structure that grows or shrinks fails
// even if its fields stay in place.
TEST_P(RecordLayout, PlacesEveryFieldAtItsOffset)
{
    EXPECT_EQ(GetParam().build(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordLayout,
    testing::Values(
        LayoutCase{"ConnectionDescriptor",
                   [] {
                       APO_CONNECTION_DESCRIPTOR d;
                       // The gaps at 4, 20 and 36, four bytes each, are padding that no assignment
                       // reaches. Without the memset they would hold leftovers and the comparison
                       // would be unreliable.
                       std::memset(&d, 0, sizeof d);
                       d.Type = APO_CONNECTION_BUFFER_TYPE_DEPENDANT;
                       d.pBuffer = 0x1112131415161718;
                       d.u32MaxFrameCount = 0x21222324;
                       // Just a bit pattern in pointer form; nothing follows it. The same goes for
                       // the pointers in the init record below.
                       d.pFormat = reinterpret_cast<IAudioMediaType*>(0x3132333435363738);
                       d.u32Signature = APO_CONNECTION_DESCRIPTOR_SIGNATURE;
                       return BytesOf(d);
                   },
                   Record(40, {{0, Le(2, 4)},
                               {8, Le(0x1112131415161718, 8)},
                               {16, Le(0x21222324, 4)},
                               {24, Le(0x3132333435363738, 8)},
                               {32, {0x53, 0x44, 0x43, 0x41}}})},
        LayoutCase{"ConnectionProperty",
                   [] {
                       APO_CONNECTION_PROPERTY p;
                       // The last field ends at 20, and the 8-byte alignment of pBuffer rounds the
                       // size up to 24, so four tail bytes must be cleared.
                       std::memset(&p, 0, sizeof p);
                       p.pBuffer = 0x1112131415161718;
                       p.u32ValidFrameCount = 0x21222324;
                       p.u32BufferFlags = BUFFER_SILENT;
                       p.u32Signature = 0x41424344;
                       return BytesOf(p);
                   },
                   Record(24, {{0, Le(0x1112131415161718, 8)},
                               {8, Le(0x21222324, 4)},
                               {12, Le(2, 4)},
                               {16, Le(0x41424344, 4)}})},
        LayoutCase{"SystemEffectsInitRecord",
                   [] {
                       APOInitSystemEffects2 r;
                       // A GUID needs an alignment of just 4, so clsid follows cbSize directly and
                       // ends at 20. The first pointer then moves up to 24, and the record's tail
                       // is padded from 84 to 88.
                       std::memset(&r, 0, sizeof r);
                       r.APOInit.cbSize = 0x01020304;
                       r.APOInit.clsid = kSomeGuid;
                       r.pAPOEndpointProperties = reinterpret_cast<IPropertyStore*>(0x1112131415161718);
                       r.pAPOSystemEffectsProperties =
                           reinterpret_cast<IPropertyStore*>(0x2122232425262728);
                       r.pReserved = reinterpret_cast<void*>(0x3132333435363738);
                       r.pDeviceCollection =
                           reinterpret_cast<IMMDeviceCollection*>(0x4142434445464748);
                       // The two 32-bit indexes fill bytes 56 to 63 together, so the mode GUID
                       // starts at 64 without a gap.
                       r.nSoftwareIoDeviceInCollection = 0x51525354;
                       r.nSoftwareIoConnectorIndex = 0x61626364;
                       r.AudioProcessingMode = kSomeGuid;
                       r.InitializeForDiscoveryOnly = 0x71727374;
                       return BytesOf(r);
                   },
                   Record(88, {{0, Le(0x01020304, 4)},
                               {4, kSomeGuidBytes},
                               {24, Le(0x1112131415161718, 8)},
                               {32, Le(0x2122232425262728, 8)},
                               {40, Le(0x3132333435363738, 8)},
                               {48, Le(0x4142434445464748, 8)},
                               {56, Le(0x51525354, 4)},
                               {60, Le(0x61626364, 4)},
                               {64, kSomeGuidBytes},
                               {80, Le(0x71727374, 4)}})},
        LayoutCase{"UncompressedAudioFormat",
                   [] {
                       // Needs no memset: a 16-byte GUID and five 4-byte fields make exactly 36
                       // bytes, and each of them is assigned.
                       UNCOMPRESSEDAUDIOFORMAT f;
                       f.guidFormatType = kSomeGuid;
                       f.dwSamplesPerFrame = 0x11121314;
                       f.dwBytesPerSampleContainer = 0x21222324;
                       f.dwValidBitsPerSample = 0x31323334;
                       f.fFramesPerSecond = 1.0f; // 0x3F800000
                       f.dwChannelMask = 0x41424344;
                       return BytesOf(f);
                   },
                   Record(36, {{0, kSomeGuidBytes},
                               {16, Le(0x11121314, 4)},
                               {20, Le(0x21222324, 4)},
                               {24, Le(0x31323334, 4)},
                               {28, Le(0x3F800000, 4)},
                               {32, Le(0x41424344, 4)}})},
        LayoutCase{"WaveFormatExtensible",
                   [] {
                       // There is no padding here either. The base header takes 18 bytes, the
                       // valid bits follow at 18, and the mask then falls on 20 and the GUID on
                       // 24.
                       WAVEFORMATEXTENSIBLE w;
                       w.Format.wFormatTag = 0x0102;
                       w.Format.nChannels = 0x0304;
                       w.Format.nSamplesPerSec = 0x05060708;
                       w.Format.nAvgBytesPerSec = 0x090A0B0C;
                       w.Format.nBlockAlign = 0x0D0E;
                       w.Format.wBitsPerSample = 0x0F10;
                       w.Format.cbSize = 0x1112;
                       w.Samples.wValidBitsPerSample = 0x1314;
                       w.dwChannelMask = 0x15161718;
                       w.SubFormat = kSomeGuid;
                       return BytesOf(w);
                   },
                   Record(40, {{0, Le(0x0102, 2)},
                               {2, Le(0x0304, 2)},
                               {4, Le(0x05060708, 4)},
                               {8, Le(0x090A0B0C, 4)},
                               {12, Le(0x0D0E, 2)},
                               {14, Le(0x0F10, 2)},
                               {16, Le(0x1112, 2)},
                               {18, Le(0x1314, 2)},
                               {20, Le(0x15161718, 4)},
                               {24, kSomeGuidBytes}})},
        LayoutCase{"UnsignedPropVariant",
                   [] {
                       PROPVARIANT v;
                       // Clears the reserved words between the type and the value, and the part of
                       // the 16-byte value area that a 4-byte number leaves unused: bytes 12 to
                       // 23.
                       std::memset(&v, 0, sizeof v);
                       v.vt = VT_UI4;
                       v.ulVal = 0x01020304;
                       return BytesOf(v);
                   },
                   Record(24, {{0, Le(19, 2)}, {8, Le(0x01020304, 4)}})}),
    CaseName());

// Compares the bytes with a separate table, then the subtype with the named GUID, so a failure
// shows whether the identifier itself is affected.
TEST(StreamFormat, IsTheFortyBytesOfTheDeclaredFormat)
{
    const Bytes expected(kStreamFormatBytes.begin(), kStreamFormatBytes.end());
    EXPECT_EQ(BytesOf(g_StreamFormat.Format), expected);
    EXPECT_TRUE(IsEqualGUID(g_StreamFormat.Format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
}

TEST(StreamFormat, IsStoredWithItsLabelAfterTheRecord)
{
    // The record is 40 bytes long, a multiple of the pointer's alignment, so the label pointer
    // follows it without a gap.
    EXPECT_EQ(offsetof(NamedFormat, Name), 40u);
    ASSERT_NE(g_StreamFormat.Name, nullptr);
    // Compares the characters and not the pointers; the null check before it is fatal because
    // building a wstring from null is undefined.
    EXPECT_EQ(std::wstring(g_StreamFormat.Name), L"Custom #1 (really 16 KHz, 16-bit, stereo)");
}

// The registry form of a GUID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
GUID ParseGuid(const std::string& text)
{
    // The position counts the opening brace as 0, so the groups start at 1, 10, 15, 20 and 25.
    // Eight digits at most are read at a time, which fits in 32 bits, and text without a
    // hexadecimal digit makes stoul throw.
    const auto hex = [&](size_t at, size_t digits) {
        return static_cast<uint32_t>(std::stoul(text.substr(at, digits), nullptr, 16));
    };
    GUID guid;
    guid.Data1 = hex(1, 8);
    guid.Data2 = static_cast<uint16_t>(hex(10, 4));
    guid.Data3 = static_cast<uint16_t>(hex(15, 4));
    // The fourth group holds the first two bytes of Data4, read one by one because they are stored
    // in the order in which they are written.
    guid.Data4[0] = static_cast<uint8_t>(hex(20, 2));
    guid.Data4[1] = static_cast<uint8_t>(hex(22, 2));
    // The last group starts at 25, after the fourth dash; its sixth byte is read from 35 and 36,
    // just before the closing brace.
    for (size_t i = 0; i < 6; ++i)
        guid.Data4[2 + i] = static_cast<uint8_t>(hex(25 + 2 * i, 2));
    return guid;
}

// Holds the constant by address, so its value is read when the test runs and not when the cases
// are listed.
struct IdentifierCase {
    const char* name;
    const GUID* value;
    const char* registryForm;
};

ZIRIR_NAMED_CASE(IdentifierCase, name)

class Identifiers : public testing::TestWithParam<IdentifierCase> {};

// Reads the text into a GUID first, so both sides have the same memory order. The text AA4CE0BA,
// for instance, is stored as BA E0 4C AA on both.
TEST_P(Identifiers, MatchTheirRegistryForm)
{
    EXPECT_EQ(BytesOf(*GetParam().value), BytesOf(ParseGuid(GetParam().registryForm)));
}

// The two subtypes differ in their first group alone, 1 for PCM and 3 for float. The last entry
// covers just the format half of its property key, since a GUID has no room for the pid.
INSTANTIATE_TEST_SUITE_P(
    Effect, Identifiers,
    testing::Values(IdentifierCase{"TeppApo", &CLSID_TeppApo,
                                   "{AA4CE0BA-E016-4FE4-B44C-3E4208100300}"},
                    IdentifierCase{"IAudioProcessingObject", &IID_IAudioProcessingObject,
                                   "{FD7F2B29-24D0-4B5C-B177-592C39F9CA10}"},
                    IdentifierCase{"IAudioProcessingObjectRT", &IID_IAudioProcessingObjectRT,
                                   "{9E1D6A6D-DDBC-4E95-A4C7-AD64BA37846C}"},
                    IdentifierCase{"IAudioProcessingObjectConfiguration",
                                   &IID_IAudioProcessingObjectConfiguration,
                                   "{0E5ED805-ABA6-49C3-8F9A-2B8C889C4FA8}"},
                    IdentifierCase{"IAudioMediaType", &IID_IAudioMediaType,
                                   "{4E997F73-B71F-4798-873B-ED7DFCF15B4D}"},
                    IdentifierCase{"SubtypePcm", &KSDATAFORMAT_SUBTYPE_PCM,
                                   "{00000001-0000-0010-8000-00AA00389B71}"},
                    IdentifierCase{"SubtypeIeeeFloat", &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT,
                                   "{00000003-0000-0010-8000-00AA00389B71}"},
                    IdentifierCase{"DisableSysFxFormat", &PKEY_AudioEndpoint_Disable_SysFx.fmtid,
                                   "{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E}"}),
    CaseName());

} // namespace
} // namespace zirir::test
