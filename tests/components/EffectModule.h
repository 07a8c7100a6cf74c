// The reference effect's module loaded by path, its two exports, and COM on the test thread.
#pragma once

#include "Library.h"
#include "Platform.h"
#include "effect/ApoInterfaces.h"

namespace zirir::test {

typedef HRESULT(STDMETHODCALLTYPE* PFN_DllGetClassObject)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDMETHODCALLTYPE* PFN_DllCanUnloadNow)();

struct EffectModule {
    EffectModule()
        : library(ModulePath("ZirirReferenceEffect")),
          GetClassObject(library.Symbol<PFN_DllGetClassObject>("DllGetClassObject")),
          CanUnloadNow(library.Symbol<PFN_DllCanUnloadNow>("DllCanUnloadNow"))
    {
    }
    Library library;
    PFN_DllGetClassObject GetClassObject;
    PFN_DllCanUnloadNow CanUnloadNow;
};

// COM for the lifetime of the object, as every host of an effect has it.
struct ComApartment {
    ComApartment() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment()
    {
        if (SUCCEEDED(hr))
            CoUninitialize();
    }
    HRESULT hr;
};

} // namespace zirir::test
