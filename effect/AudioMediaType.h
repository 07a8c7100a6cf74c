// Our own CreateAudioMediaType and the media type it makes: a counted copy of one wave format.
#pragma once

#include <atomic>

#include "ApoInterfaces.h"
#include "Platform.h"

// The audio SDK's function, which MinGW does not have. Refuses a format whose size does not cover
// its header and the cbSize bytes after it, and an extensible format without its extension.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                             IAudioMediaType** ppIAudioMediaType);

class CAudioMediaType final : public IAudioMediaType {
public:
    // Takes ownership of pFormat, a checked format of 18 + cbSize bytes; the count starts at 1.
    explicit CAudioMediaType(BYTE* pFormat);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IAudioMediaType
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) override;
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) override;
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override;
    HRESULT STDMETHODCALLTYPE
    GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) override;

private:
    ~CAudioMediaType();

    std::atomic<ULONG> m_cRef;
    BYTE* m_pFormat;
};
