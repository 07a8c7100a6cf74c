// The audio processing object's interfaces, records and result codes, and the effect's class.
#pragma once

#include <cstddef>

#include "EffectClass.h"
#include "Platform.h"

// The SDK's audio engine headers are not part of MinGW; these follow the 64-bit Windows layouts.

typedef LONGLONG HNSTIME;

// Each APOERR code has the top bit set, so as a signed HRESULT it is negative and FAILED() holds
// for it.
#define APOERR_ALREADY_INITIALIZED ((HRESULT)0x887D0001)
#define APOERR_NOT_INITIALIZED ((HRESULT)0x887D0002)
#define APOERR_FORMAT_NOT_SUPPORTED ((HRESULT)0x887D0003)
#define APOERR_INVALID_APO_CLSID ((HRESULT)0x887D0004)
#define APOERR_BUFFERS_OVERLAP ((HRESULT)0x887D0005)
#define APOERR_ALREADY_UNLOCKED ((HRESULT)0x887D0006)
#define APOERR_NUM_CONNECTIONS_INVALID ((HRESULT)0x887D0007)
#define APOERR_INVALID_OUTPUT_MAXFRAMECOUNT ((HRESULT)0x887D0008)
#define APOERR_INVALID_CONNECTION_FORMAT ((HRESULT)0x887D0009)
#define APOERR_APO_LOCKED ((HRESULT)0x887D000A)

// Separate bits, so one DWORD can carry several at once: all three together make 0xE.
#define AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES 0x00000002
#define AUDIOMEDIATYPE_EQUAL_FORMAT_DATA 0x00000004
#define AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA 0x00000008

// "ACDS" from the most significant byte down.
#define APO_CONNECTION_DESCRIPTOR_SIGNATURE 0x41434453

// The 16-byte GUID and five 4-byte fields add up to 36 with no padding, since nothing here needs
// more than 4-byte alignment.
struct UNCOMPRESSEDAUDIOFORMAT {
    GUID guidFormatType;
    UINT32 dwSamplesPerFrame;
    UINT32 dwBytesPerSampleContainer;
    UINT32 dwValidBitsPerSample;
    FLOAT fFramesPerSecond;
    DWORD dwChannelMask;
};

enum APO_CONNECTION_BUFFER_TYPE {
    APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0,
    APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,
    APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2,
};

// The effect's APOProcess reads samples only when the input flag equals BUFFER_VALID; the other
// two values both give zeroed output marked BUFFER_SILENT.
enum APO_BUFFER_FLAGS {
    BUFFER_INVALID = 0,
    BUFFER_VALID = 1,
    BUFFER_SILENT = 2,
};

// Only ever passed by address here: nothing registers the effect.
struct APO_REG_PROPERTIES;

// Declaration order is the vtable layout. IUnknown fills slots 0 to 2, so IsCompressedFormat is
// slot 3 and GetAudioFormat slot 5; inserting or reordering methods would send calls to the wrong
// function.
struct IAudioMediaType : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) = 0;
    // The effect only reads through the returned pointer while checking a format; it neither frees
    // nor keeps it.
    virtual const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) = 0;
};

// Pointer alignment leaves three gaps: 4 bytes after Type, 4 after u32MaxFrameCount and 4 at the
// end, which makes 40.
struct APO_CONNECTION_DESCRIPTOR {
    APO_CONNECTION_BUFFER_TYPE Type;
    // An address held as an integer, which lets LockForProcess compare the two buffers' ranges for
    // overlap; zero is refused.
    UINT_PTR pBuffer;
    // A count of frames, not bytes. This effect locks only when it is exactly 800 on both
    // connections.
    UINT32 u32MaxFrameCount;
    IAudioMediaType* pFormat;
    UINT32 u32Signature;
};

// The fields take 20 bytes and the 8-byte alignment of pBuffer rounds the record up to 24.
struct APO_CONNECTION_PROPERTY {
    UINT_PTR pBuffer;
    // Read on the input side, where the effect caps it at 800, and written by the effect on the
    // output side.
    UINT32 u32ValidFrameCount;
    APO_BUFFER_FLAGS u32BufferFlags;
    UINT32 u32Signature;
};

// A CLSID needs only 4-byte alignment, so it follows cbSize directly: 4 + 16 = 20.
struct APOInitBaseStruct {
    // The size of the whole record that starts with this base, not of the base: Initialize wants
    // 88 here and the same value in cbDataSize.
    UINT32 cbSize;
    CLSID clsid;
};

// The 20-byte base is padded to 24 so that the four pointers sit at 24, 32, 40 and 48. The last
// BOOL ends at 84, and tail padding brings the record to 88.
struct APOInitSystemEffects2 {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
    UINT nSoftwareIoDeviceInCollection;
    UINT nSoftwareIoConnectorIndex;
    GUID AudioProcessingMode;
    BOOL InitializeForDiscoveryOnly;
};

// Each of the three effect interfaces derives from IUnknown on its own, so an object implementing
// them all has three IUnknown bases. A cast must name one of them, and the effect answers
// IID_IUnknown through this one so that its identity pointer stays the same.
struct IAudioProcessingObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) = 0;
    // Must succeed once before LockForProcess; the effect refuses a second call after a success.
    virtual HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) = 0;
    // On success the effect returns the requested format itself with a reference added, which the
    // caller has to release.
    virtual HRESULT STDMETHODCALLTYPE
    IsInputFormatSupported(IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedInputFormat,
                           IAudioMediaType** ppSupportedInputFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(
        IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
        IAudioMediaType** ppSupportedOutputFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) = 0;
};

struct IAudioProcessingObjectRT : public IUnknown {
    virtual void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections,
                                              APO_CONNECTION_PROPERTY** ppInputConnections,
                                              UINT32 u32NumOutputConnections,
                                              APO_CONNECTION_PROPERTY** ppOutputConnections) = 0;
    // The effect returns the count unchanged in both directions, as it neither resamples nor
    // delays: 800 frames need 800.
    virtual UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) = 0;
    virtual UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) = 0;
};

// LockForProcess and UnlockForProcess bracket the processing calls: outside them the effect's
// APOProcess returns without touching the output. Locking twice or unlocking twice gives an error,
// and each lock clears the filter history.
struct IAudioProcessingObjectConfiguration : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE LockForProcess(
        UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
        UINT32 u32NumOutputConnections, APO_CONNECTION_DESCRIPTOR** ppOutputConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockForProcess() = 0;
};

// QueryInterface compares all 16 bytes, so a changed digit here makes a query for that interface
// fail with E_NOINTERFACE. Being inline, each id is one object shared by all sources that include
// this header.
inline constexpr IID IID_IAudioMediaType = {
    0x4E997F73, 0xB71F, 0x4798, {0x87, 0x3B, 0xED, 0x7D, 0xFC, 0xF1, 0x5B, 0x4D}};
inline constexpr IID IID_IAudioProcessingObject = {
    0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}};
inline constexpr IID IID_IAudioProcessingObjectRT = {
    0x9E1D6A6D, 0xDDBC, 0x4E95, {0xA4, 0xC7, 0xAD, 0x64, 0xBA, 0x37, 0x84, 0x6C}};
inline constexpr IID IID_IAudioProcessingObjectConfiguration = {
    0x0E5ED805, 0xABA6, 0x49C3, {0x8F, 0x9A, 0x2B, 0x8C, 0x88, 0x9C, 0x4F, 0xA8}};

// The effect the library hosts.
inline constexpr CLSID CLSID_TeppApo = zirir::EffectClassId<CLSID>();

// The records the effect reads byte for byte.
static_assert(sizeof(PROPVARIANT) == 24, "PROPVARIANT is 24 bytes");
// Natural alignment would round the 18 bytes of fields up to 20; the platform header packs the
// structure, and the effect's header comparison relies on that.
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");
// The 18-byte header, 2 bytes of Samples, a 4-byte mask and a 16-byte sub-format make the 40 bytes
// the effect compares.
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE is 40 bytes");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, Samples) == 18, "the extension follows the header");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, dwChannelMask) == 20, "unaligned mask");
static_assert(offsetof(WAVEFORMATEXTENSIBLE, SubFormat) == 24, "sub-format last");
static_assert(sizeof(UNCOMPRESSEDAUDIOFORMAT) == 36, "UNCOMPRESSEDAUDIOFORMAT is 36 bytes");

// These records cross a binary boundary, so a shifted field would be misread at run time; the
// checks turn that into a build error.
static_assert(sizeof(APO_CONNECTION_DESCRIPTOR) == 40, "descriptor is 40 bytes");
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, Type) == 0, "descriptor Type");
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pBuffer) == 8, "descriptor pBuffer");
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, u32MaxFrameCount) == 16, "descriptor frames");
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, pFormat) == 24, "descriptor pFormat");
static_assert(offsetof(APO_CONNECTION_DESCRIPTOR, u32Signature) == 32, "descriptor signature");

static_assert(sizeof(APO_CONNECTION_PROPERTY) == 24, "connection property is 24 bytes");
static_assert(offsetof(APO_CONNECTION_PROPERTY, pBuffer) == 0, "property pBuffer");
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32ValidFrameCount) == 8, "property frames");
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32BufferFlags) == 12, "property flags");
static_assert(offsetof(APO_CONNECTION_PROPERTY, u32Signature) == 16, "property signature");

static_assert(sizeof(APOInitBaseStruct) == 20, "base init record is 20 bytes");
static_assert(sizeof(APOInitSystemEffects2) == 88, "init record is 88 bytes");
static_assert(offsetof(APOInitSystemEffects2, APOInit.cbSize) == 0, "init cbSize");
static_assert(offsetof(APOInitSystemEffects2, APOInit.clsid) == 4, "init clsid");
static_assert(offsetof(APOInitSystemEffects2, pAPOEndpointProperties) == 24, "init endpoint store");
static_assert(offsetof(APOInitSystemEffects2, pAPOSystemEffectsProperties) == 32,
              "init system-effects store");
static_assert(offsetof(APOInitSystemEffects2, pReserved) == 40, "init reserved");
static_assert(offsetof(APOInitSystemEffects2, pDeviceCollection) == 48, "init collection");
static_assert(offsetof(APOInitSystemEffects2, nSoftwareIoDeviceInCollection) == 56,
              "init software device");
static_assert(offsetof(APOInitSystemEffects2, nSoftwareIoConnectorIndex) == 60,
              "init software connector");
static_assert(offsetof(APOInitSystemEffects2, AudioProcessingMode) == 64, "init mode");
static_assert(offsetof(APOInitSystemEffects2, InitializeForDiscoveryOnly) == 80,
              "init discovery only");
