// IUnknown written once for the tests' own COM objects, on both builds (the platform's
// CUnknownImpl serves its Linux stand-ins only): QueryInterface answers IID_IUnknown with the
// first interface and each listed interface with itself, nulling the out-pointer first, and one
// std::atomic counts. The last Release calls LastReleased, which frees a heap object; an object
// that lives in a test or a static overrides it to do nothing.
#pragma once

#include <atomic>

#include "Platform.h"
#include "effect/ApoInterfaces.h"

namespace zirir::test {

// The identifier of each interface a test object may implement.
inline const IID& IidOf(IClassFactory*)
{
    return IID_IClassFactory;
}
inline const IID& IidOf(IPropertyStore*)
{
    return IID_IPropertyStore;
}
inline const IID& IidOf(IMMDeviceCollection*)
{
    return IID_IMMDeviceCollection;
}
inline const IID& IidOf(IAudioMediaType*)
{
    return IID_IAudioMediaType;
}
inline const IID& IidOf(IAudioProcessingObject*)
{
    return IID_IAudioProcessingObject;
}
inline const IID& IidOf(IAudioProcessingObjectRT*)
{
    return IID_IAudioProcessingObjectRT;
}
inline const IID& IidOf(IAudioProcessingObjectConfiguration*)
{
    return IID_IAudioProcessingObjectConfiguration;
}

template <typename First, typename... Rest> class TestUnknown : public First, public Rest... {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown))
            *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        else if (!(Offer<First>(riid, ppv) || (Offer<Rest>(riid, ppv) || ...)))
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_cRef; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG count = --m_cRef;
        if (count == 0)
            LastReleased();
        return count;
    }
    ULONG Count() const { return m_cRef.load(); }

protected:
    TestUnknown() = default;
    virtual ~TestUnknown() = default;
    TestUnknown(const TestUnknown&) = delete;
    TestUnknown& operator=(const TestUnknown&) = delete;

    virtual void LastReleased() { delete this; }

private:
    template <typename Interface> bool Offer(REFIID riid, void** ppv)
    {
        if (!IsEqualIID(riid, IidOf(static_cast<Interface*>(nullptr))))
            return false;
        *ppv = static_cast<Interface*>(this);
        return true;
    }

    std::atomic<ULONG> m_cRef{1};
};

// A test object that lives where the test put it: the last Release only shows in Count().
template <typename... Interfaces> class TestCounted : public TestUnknown<Interfaces...> {
protected:
    void LastReleased() override {}
};

} // namespace zirir::test
