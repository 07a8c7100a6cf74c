// The simulated system-effects property store.
#include "SimPropertyStore.h"

#include <cstring>

namespace {

// Identifiers and keys arrive by reference, but a caller written in C passes addresses and may
// pass null. Reading the address back through a volatile keeps the check from being folded away.
bool IsNullAddress(const void* pAddress)
{
    const void* volatile pChecked = pAddress;
    return pChecked == nullptr;
}

} // namespace

CSimPropertyStore::CSimPropertyStore() : m_cRef(1) {}

HRESULT CSimPropertyStore::QueryInterface(REFIID riid, void** ppvObject)
{
    OutputDebugStringW(L"ZirirSstPreProcInitialize, CSimPropertyStore::QueryInterface \n");
    if (ppvObject == nullptr)
        return E_POINTER;
    *ppvObject = nullptr;
    if (IsNullAddress(&riid))
        return E_POINTER;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPropertyStore))
        return E_NOINTERFACE;
    *ppvObject = static_cast<IPropertyStore*>(this);
    AddRef();
    return S_OK;
}

ULONG CSimPropertyStore::AddRef()
{
    return ++m_cRef;
}

ULONG CSimPropertyStore::Release()
{
    const ULONG cRef = --m_cRef;
    if (cRef == 0)
        delete this;
    return cRef;
}

HRESULT CSimPropertyStore::GetCount(DWORD* cProps)
{
    if (cProps == nullptr)
        return E_POINTER;
    *cProps = 0;
    return S_OK;
}

HRESULT CSimPropertyStore::GetAt(DWORD, PROPERTYKEY* pkey)
{
    if (pkey == nullptr)
        return E_POINTER;
    std::memset(pkey, 0, sizeof(*pkey));
    return S_OK;
}

HRESULT CSimPropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT* pv)
{
    OutputDebugStringW(L"ZirirSstPreProcInitialize, CSimPropertyStore::GetValue \n");
    if (IsNullAddress(&key) || pv == nullptr)
        return E_POINTER;
    // Overwritten, not cleared: whatever the caller left there is not ours to free.
    std::memset(pv, 0, sizeof(*pv));
    if (IsEqualGUID(key.fmtid, PKEY_AudioEndpoint_Disable_SysFx.fmtid) &&
        key.pid == PKEY_AudioEndpoint_Disable_SysFx.pid) {
        pv->ulVal = 0;
        pv->vt = VT_UI4;
        OutputDebugStringW(L"ZirirSstPreProcInitialize, pv->vt = VT_UI4 \n");
    } else {
        OutputDebugStringW(L"ZirirSstPreProcInitialize, pv->vt = VT_EMPTY \n");
    }
    // An unknown key reads as an empty value, not as an error.
    return S_OK;
}

HRESULT CSimPropertyStore::SetValue(REFPROPERTYKEY, REFPROPVARIANT)
{
    return S_OK;
}

HRESULT CSimPropertyStore::Commit()
{
    return S_OK;
}
