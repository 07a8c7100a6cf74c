// The system-effects property store the library hands the effect in the audio engine's place.
#pragma once

#include <atomic>

#include "Platform.h"

// Lists no property, keeps nothing written to it, and answers one key: system effects are not
// disabled. The effect may call it from any of its threads.
class CSimPropertyStore final : public IPropertyStore {
public:
    // The count starts at 1, the creator's reference.
    CSimPropertyStore();

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IPropertyStore
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) override;
    HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY* pkey) override;
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override;
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) override;
    HRESULT STDMETHODCALLTYPE Commit() override;

private:
    ~CSimPropertyStore() = default;

    std::atomic<ULONG> m_cRef;
};
