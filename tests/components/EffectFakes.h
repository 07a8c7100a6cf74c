// What an audio engine hands an effect, as small counted objects the tests can inspect.
#pragma once

#include <array>
#include <atomic>
#include <cstring>

#include "Platform.h"
#include "StreamFormatBytes.h"
#include "TestUnknown.h"
#include "effect/ApoInterfaces.h"

namespace zirir::test {

// The fakes live in the test: the last Release only shows in the count, which a test compares
// with 1 at its end.
class FakeMediaType : public TestCounted<IAudioMediaType> {
public:
    explicit FakeMediaType(const FormatBytes& bytes = kStreamFormatBytes) : m_bytes(bytes) {}
    void SetFormat(const FormatBytes& bytes) { m_bytes = bytes; }
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) override
    {
        *pfCompressed = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType*, DWORD*) override { return E_NOTIMPL; }
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override
    {
        return reinterpret_cast<const WAVEFORMATEX*>(m_bytes.data());
    }
    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override
    {
        return E_NOTIMPL;
    }

private:
    alignas(8) FormatBytes m_bytes;
};

// A store answering PKEY_AudioEndpoint_Disable_SysFx as it is told; every other key is empty.
class FakePropertyStore : public TestCounted<IPropertyStore> {
public:
    enum class Answer { Fails, Empty, UI4 };
    void SetAnswer(Answer answer, ULONG value)
    {
        m_answer = answer;
        m_value = value;
    }
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) override
    {
        *cProps = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_INVALIDARG; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override
    {
        std::memset(pv, 0, sizeof(*pv));
        if (!IsEqualPropertyKey(key, PKEY_AudioEndpoint_Disable_SysFx))
            return S_OK;
        if (m_answer == Answer::Fails)
            return E_FAIL;
        if (m_answer == Answer::UI4) {
            pv->vt = VT_UI4;
            pv->ulVal = m_value;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }

private:
    Answer m_answer = Answer::Empty;
    ULONG m_value = 0;
};

class FakeDeviceCollection : public TestCounted<IMMDeviceCollection> {
public:
    HRESULT STDMETHODCALLTYPE GetCount(UINT* pcDevices) override
    {
        *pcDevices = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT, IMMDevice** ppDevice) override
    {
        *ppDevice = nullptr;
        return E_INVALIDARG;
    }
};

} // namespace zirir::test
