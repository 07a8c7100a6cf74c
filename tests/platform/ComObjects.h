// Counted COM objects for the platform tests: a plain object and a class factory that makes them.
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform.h"

namespace zirir::test {

// A value for an out-pointer, so that a test sees whether a call cleared it.
template <typename T> T* Garbage()
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(0xDEADBEEF));
}

// Lives on the heap; frees itself at its last Release.
class FakeObject final : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown))
            return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG count = --m_cRef;
        if (count == 0)
            delete this;
        return count;
    }

private:
    std::atomic<ULONG> m_cRef{1};
};

// Owned by the test, which starts with the one reference and checks the count when done; it
// remembers the outer object of its last CreateInstance.
class FakeFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
            return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override { return --m_cRef; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        m_lastOuter = outer;
        auto* object = new FakeObject;
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    ULONG Count() const { return m_cRef; }
    IUnknown* LastOuter() const { return m_lastOuter; }

private:
    std::atomic<ULONG> m_cRef{1};
    IUnknown* m_lastOuter = nullptr;
};

} // namespace zirir::test
