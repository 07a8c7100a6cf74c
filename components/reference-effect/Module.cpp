// The in-process server's two exports.
#include <new>

#include "CReferenceApoFactory.h"
#include "ServerCount.h"
#include "effect/ApoInterfaces.h"

// No DllRegisterServer: the class id is the one of the effect the library is built for, so
// registering it would take over that effect's registration on a machine, and unregistering would
// delete it. A host makes this effect available in its own process with CoRegisterClassObject.

STDAPI ZIRIR_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_TeppApo))
        return CLASS_E_CLASSNOTAVAILABLE;
    CReferenceApoFactory* pFactory = new (std::nothrow) CReferenceApoFactory();
    if (pFactory == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT hr = pFactory->QueryInterface(riid, ppv);
    pFactory->Release();
    return hr;
}

STDAPI ZIRIR_EXPORT DllCanUnloadNow()
{
    return ServerInUse() ? S_FALSE : S_OK;
}
