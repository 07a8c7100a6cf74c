// What an audio engine hands an effect, as small counted objects the tests can inspect.
#pragma once

#include <array>
#include <atomic>
#include <cstring>

#include "Platform.h"
#include "StreamFormatBytes.h"
#include "effect/ApoInterfaces.h"

namespace zirir::test {

// Reference counting shared by the fakes: they live in the test, so the last Release only shows
// in the count, which a test compares with 1 at its end.
template <typename Interface> class Counted : public Interface {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_cRef; }
    ULONG Count() const { return m_cRef.load(); }

protected:
    HRESULT Query(REFIID riid, const IID& own, void** ppv)
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, own))
            return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> m_cRef{1};
};

class FakeMediaType : public Counted<IAudioMediaType> {
public:
    explicit FakeMediaType(const FormatBytes& bytes = kStreamFormatBytes) : m_bytes(bytes) {}
    void SetFormat(const FormatBytes& bytes) { m_bytes = bytes; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        return Query(riid, IID_IAudioMediaType, ppv);
    }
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
class FakePropertyStore : public Counted<IPropertyStore> {
public:
    enum class Answer { Fails, Empty, UI4 };
    void SetAnswer(Answer answer, ULONG value)
    {
        m_answer = answer;
        m_value = value;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        return Query(riid, IID_IPropertyStore, ppv);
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

class FakeDeviceCollection : public Counted<IMMDeviceCollection> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        return Query(riid, IID_IMMDeviceCollection, ppv);
    }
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
