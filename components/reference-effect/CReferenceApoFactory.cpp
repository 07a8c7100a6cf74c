// The class factory: makes one new effect object per CreateInstance, never aggregated.
#include "CReferenceApoFactory.h"

#include <new>

#include "CReferenceApo.h"
#include "ServerCount.h"

// The factory begins with one reference, held by its creator, and deletes itself when the last one
// is released. It counts as a live server object for its whole life, so DllCanUnloadNow refuses
// while a factory exists, even one that has made no effect.
CReferenceApoFactory::CReferenceApoFactory() : m_cRef(1)
{
    ServerObjectCreated();
}

CReferenceApoFactory::~CReferenceApoFactory()
{
    ServerObjectDestroyed();
}

HRESULT CReferenceApoFactory::QueryInterface(REFIID riid, void** ppvObject)
{
    if (ppvObject == nullptr)
        return E_POINTER;
    *ppvObject = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
        return E_NOINTERFACE;
    *ppvObject = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG CReferenceApoFactory::AddRef()
{
    return ++m_cRef;
}

ULONG CReferenceApoFactory::Release()
{
    // The new count is kept in a local because m_cRef no longer exists after delete this.
    const ULONG cRef = --m_cRef;
    if (cRef == 0)
        delete this;
    return cRef;
}

HRESULT CReferenceApoFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject)
{
    if (ppvObject == nullptr)
        return E_POINTER;
    *ppvObject = nullptr;
    if (pUnkOuter != nullptr)
        return CLASS_E_NOAGGREGATION;
    CReferenceApo* pApo = new (std::nothrow) CReferenceApo();
    if (pApo == nullptr)
        return E_OUTOFMEMORY;
    // The creator's reference goes once the caller holds its own (or the query failed).
    const HRESULT hr = pApo->QueryInterface(riid, ppvObject);
    // A supported interface takes the count 1, 2, 1; an unsupported one takes it 1, 0, which
    // deletes the effect here.
    pApo->Release();
    return hr;
}

HRESULT CReferenceApoFactory::LockServer(BOOL fLock)
{
    ServerLock(fLock);
    return S_OK;
}
