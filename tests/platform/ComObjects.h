// Counted COM objects for the platform tests: a plain object, a class factory that makes them and
// notification clients.
#pragma once

#include <cstdint>

#include "Platform.h"
#include "UnknownImpl.h"

namespace zirir::test {

// A value for an out-pointer, so that a test sees whether a call cleared it.
template <typename T> T* Garbage()
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(0xDEADBEEF));
}

// Lives on the heap; frees itself at its last Release.
class FakeObject final : public platform::CUnknownImpl<IUnknown> {};

// Owned by the test, which starts with the one reference and checks the count when done; it
// remembers the outer object of its last CreateInstance.
class FakeFactory final : public platform::CUnknownImpl<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        m_lastOuter = outer;
        auto* object = new FakeObject;
        const HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

    using CUnknownImpl::Count;
    IUnknown* LastOuter() const { return m_lastOuter; }

private:
    void LastReleased() override {}

    IUnknown* m_lastOuter = nullptr;
};

// IMMNotificationClient's calls, each ignored, on an object of these interfaces (that one among
// them).
template <typename... Interfaces>
class IgnoresNotifications : public platform::CUnknownImpl<Interfaces...> {
public:
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override
    {
        return S_OK;
    }
};

// A client that is only registered, owned by the test, which may check that nothing kept a
// reference to it.
class NullNotificationClient final : public IgnoresNotifications<IMMNotificationClient> {
public:
    using IgnoresNotifications::Count;

private:
    void LastReleased() override {}
};

} // namespace zirir::test
