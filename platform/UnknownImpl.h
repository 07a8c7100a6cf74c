// IUnknown written once for the platform's COM stand-ins: the interface table and the count.
#pragma once

#include <atomic>

#include "MMDeviceApi.h"
#include "ObjBase.h"
#include "PropSys.h"

namespace zirir::platform {

// The identifier of each interface a stand-in may implement (what __uuidof gives on Windows).
template <typename Interface> struct InterfaceIid;
#define ZIRIR_INTERFACE_IID(Interface)                                                             \
    template <> struct InterfaceIid<Interface> {                                                   \
        static constexpr const IID& value = IID_##Interface;                                       \
    }
ZIRIR_INTERFACE_IID(IUnknown);
ZIRIR_INTERFACE_IID(IClassFactory);
ZIRIR_INTERFACE_IID(IPropertyStore);
ZIRIR_INTERFACE_IID(IMMNotificationClient);
ZIRIR_INTERFACE_IID(IMMDevice);
ZIRIR_INTERFACE_IID(IMMDeviceCollection);
ZIRIR_INTERFACE_IID(IMMDeviceEnumerator);
#undef ZIRIR_INTERFACE_IID

// A COM object of the given interfaces, born with one reference. QueryInterface answers
// IID_IUnknown with the first interface and each listed interface with itself, nulling the
// out-pointer first; the last Release calls LastReleased, which frees a heap object. An object
// that lives elsewhere (a static, a test's local) overrides LastReleased to do nothing.
template <typename First, typename... Rest> class CUnknownImpl : public First, public Rest... {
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

protected:
    CUnknownImpl() = default;
    virtual ~CUnknownImpl() = default;
    CUnknownImpl(const CUnknownImpl&) = delete;
    CUnknownImpl& operator=(const CUnknownImpl&) = delete;

    virtual void LastReleased() { delete this; }
    ULONG Count() const { return m_cRef.load(); }

private:
    template <typename Interface> bool Offer(REFIID riid, void** ppv)
    {
        if (!IsEqualIID(riid, InterfaceIid<Interface>::value))
            return false;
        *ppv = static_cast<Interface*>(this);
        return true;
    }

    std::atomic<ULONG> m_cRef{1};
};

} // namespace zirir::platform
