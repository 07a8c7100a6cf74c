// The class factory of the reference effect.
#pragma once

#include <atomic>

#include "Platform.h"

// The reference count alone governs the lifetime: the private destructor keeps outside code from
// deleting a factory or placing one on the stack, so Release is how it ends.
class CReferenceApoFactory final : public IClassFactory {
public:
    CReferenceApoFactory();

    // IUnknown
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    // IClassFactory
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    STDMETHOD(LockServer)(BOOL fLock) override;

private:
    ~CReferenceApoFactory();

    std::atomic<ULONG> m_cRef;
};
