// The media type of a connection: a copy of its wave format, compared and described on request.
#include "AudioMediaType.h"

#include <cstring>
#include <new>

namespace {

// The cast exposes fields beyond the WAVEFORMATEX header; for a stored copy, the size checks in
// CreateAudioMediaType guarantee that they exist.
const WAVEFORMATEXTENSIBLE* AsExtensible(const WAVEFORMATEX* pFormat)
{
    if (pFormat->wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        return nullptr;
    return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(pFormat);
}

// The sub-format of an extensible format; for any other format the GUID that stands for its tag.
GUID FormatType(const WAVEFORMATEX* pFormat)
{
    if (const WAVEFORMATEXTENSIBLE* pExtensible = AsExtensible(pFormat))
        return pExtensible->SubFormat;
    // These sub-format GUIDs differ only in Data1, which holds the tag, so PCM serves as the
    // template: tag 3 yields KSDATAFORMAT_SUBTYPE_IEEE_FLOAT. A plain format thus compares equal
    // in type to an extensible one of the same encoding.
    GUID type = KSDATAFORMAT_SUBTYPE_PCM;
    type.Data1 = pFormat->wFormatTag;
    return type;
}

// The cbSize bytes after the header.
const BYTE* UserData(const WAVEFORMATEX* pFormat)
{
    return reinterpret_cast<const BYTE*>(pFormat) + sizeof(WAVEFORMATEX);
}

} // namespace

HRESULT CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                             IAudioMediaType** ppIAudioMediaType)
{
    if (ppIAudioMediaType == nullptr)
        return E_POINTER;
    *ppIAudioMediaType = nullptr;
    if (pAudioFormat == nullptr)
        return E_POINTER;
    // The whole header must be present before cbSize can be read from it.
    if (cbAudioFormatSize < sizeof(WAVEFORMATEX))
        return E_INVALIDARG;
    // cbSize is 16 bits wide, so the sum is at most 18 + 65535 and cannot wrap. An extensible
    // format with cbSize 22 needs 40 bytes.
    const UINT32 cbFormat = sizeof(WAVEFORMATEX) + pAudioFormat->cbSize;
    if (cbAudioFormatSize < cbFormat)
        return E_INVALIDARG;
    if (pAudioFormat->wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
        cbFormat < sizeof(WAVEFORMATEXTENSIBLE))
        return E_INVALIDARG;

    // Only cbFormat bytes are kept; anything the caller passed beyond them is dropped.
    BYTE* pFormat = new (std::nothrow) BYTE[cbFormat];
    if (pFormat == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(pFormat, pAudioFormat, cbFormat);
    CAudioMediaType* pMediaType = new (std::nothrow) CAudioMediaType(pFormat);
    if (pMediaType == nullptr) {
        // No object exists to take ownership of the copy, so it is freed here.
        delete[] pFormat;
        return E_OUTOFMEMORY;
    }
    *ppIAudioMediaType = pMediaType;
    return S_OK;
}

CAudioMediaType::CAudioMediaType(BYTE* pFormat) : m_cRef(1), m_pFormat(pFormat) {}

CAudioMediaType::~CAudioMediaType()
{
    delete[] m_pFormat;
}

HRESULT CAudioMediaType::QueryInterface(REFIID riid, void** ppvObject)
{
    if (ppvObject == nullptr)
        return E_POINTER;
    *ppvObject = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IAudioMediaType))
        return E_NOINTERFACE;
    *ppvObject = static_cast<IAudioMediaType*>(this);
    AddRef();
    return S_OK;
}

ULONG CAudioMediaType::AddRef()
{
    return ++m_cRef;
}

ULONG CAudioMediaType::Release()
{
    // The result is kept in a local because m_cRef must not be read once the object is deleted.
    const ULONG cRef = --m_cRef;
    if (cRef == 0)
        delete this;
    return cRef;
}

// Anything other than PCM or IEEE float counts as compressed; an extensible format is judged by
// its sub-format, not its tag.
HRESULT CAudioMediaType::IsCompressedFormat(BOOL* pfCompressed)
{
    if (pfCompressed == nullptr)
        return E_POINTER;
    const GUID type = FormatType(GetAudioFormat());
    *pfCompressed = IsEqualGUID(type, KSDATAFORMAT_SUBTYPE_PCM) ||
                            IsEqualGUID(type, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
                        ? FALSE
                        : TRUE;
    return S_OK;
}

// S_OK when all three parts match, S_FALSE otherwise; the flags say which parts match.
HRESULT CAudioMediaType::IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags)
{
    if (pIAudioType == nullptr || pdwFlags == nullptr)
        return E_POINTER;
    *pdwFlags = 0;
    const WAVEFORMATEX* pMine = GetAudioFormat();
    // This pointer is borrowed from the other media type, so it is not freed here.
    const WAVEFORMATEX* pOther = pIAudioType->GetAudioFormat();
    if (pOther == nullptr)
        return E_INVALIDARG;

    DWORD dwFlags = 0;
    // The three tests are independent. Plain PCM against extensible PCM at the same rate matches
    // in type only: the tags in the header differ, and so do the cbSize values, 0 and 22.
    if (IsEqualGUID(FormatType(pMine), FormatType(pOther)))
        dwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
    // The header up to cbSize, which only says how much user data follows.
    if (std::memcmp(pMine, pOther, offsetof(WAVEFORMATEX, cbSize)) == 0)
        dwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
    // Sizes are compared first so that memcmp stays within both formats; two empty user data parts
    // match.
    if (pMine->cbSize == pOther->cbSize &&
        std::memcmp(UserData(pMine), UserData(pOther), pMine->cbSize) == 0)
        dwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    *pdwFlags = dwFlags;
    constexpr DWORD kAll = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                           AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    return dwFlags == kAll ? S_OK : S_FALSE;
}

// The pointer refers to the object's own buffer and is valid only while the caller holds a
// reference.
const WAVEFORMATEX* CAudioMediaType::GetAudioFormat()
{
    return reinterpret_cast<const WAVEFORMATEX*>(m_pFormat);
}

HRESULT
CAudioMediaType::GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat)
{
    if (pUncompressedAudioFormat == nullptr)
        return E_POINTER;
    const WAVEFORMATEX* pFormat = GetAudioFormat();
    const WAVEFORMATEXTENSIBLE* pExtensible = AsExtensible(pFormat);
    UNCOMPRESSEDAUDIOFORMAT& format = *pUncompressedAudioFormat;
    format.guidFormatType = FormatType(pFormat);
    format.dwSamplesPerFrame = pFormat->nChannels;
    // The container size comes from the block alignment, so 4 bytes over 2 channels gives 2; zero
    // channels gives 0 instead of a division by zero.
    format.dwBytesPerSampleContainer =
        pFormat->nChannels == 0 ? 0 : pFormat->nBlockAlign / pFormat->nChannels;
    // An extensible format's valid bits are passed on unchanged, even 0, without falling back to
    // wBitsPerSample.
    format.dwValidBitsPerSample =
        pExtensible != nullptr ? pExtensible->Samples.wValidBitsPerSample : pFormat->wBitsPerSample;
    format.fFramesPerSecond = static_cast<FLOAT>(pFormat->nSamplesPerSec);
    format.dwChannelMask = pExtensible != nullptr ? pExtensible->dwChannelMask : 0;
    return S_OK;
}
