// The COM runtime: per-thread apartments, registered and built-in class objects, task memory.
#include <cstdlib>
#include <mutex>
#include <vector>

#include "DeviceApi.h"
#include "Fixme.h"
#include "MMDeviceApi.h"
#include "ObjBase.h"
#include "PropSys.h"

namespace {

// The process has one multithreaded apartment; every single-threaded apartment is one thread's,
// and a thread that initialises again after leaving gets a new one. 0 is no apartment.
constexpr uint64_t kNoApartment = 0;
constexpr uint64_t kMultithreadedApartment = 1;

struct ThreadCom {
    ULONG inits = 0;
    uint64_t apartment = kNoApartment;
};
thread_local ThreadCom t_com;

struct Registration {
    CLSID clsid;
    IUnknown* object;
    DWORD context;
    DWORD cookie;
    uint64_t apartment;
};

struct Registry {
    std::mutex lock;
    std::vector<Registration> registrations; // oldest first
    DWORD nextCookie = 1;
    uint64_t nextApartment = kMultithreadedApartment + 1;
    ULONG mtaThreads = 0;
};

// Never destroyed, so that a class revoked from another static destructor finds it intact.
Registry& GetRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

// A thread that has not initialised COM belongs to the multithreaded apartment while that exists,
// as on Windows. Called with the registry locked.
uint64_t CurrentApartment(const Registry& registry)
{
    if (t_com.inits > 0)
        return t_com.apartment;
    return registry.mtaThreads > 0 ? kMultithreadedApartment : kNoApartment;
}

const Registration* FindRegistration(const Registry& registry, uint64_t apartment, REFCLSID clsid,
                                     DWORD context)
{
    for (const Registration& registration : registry.registrations) {
        if (registration.apartment == apartment && (registration.context & context) != 0 &&
            IsEqualCLSID(registration.clsid, clsid))
            return &registration;
    }
    return nullptr;
}

struct BuiltInClass {
    const CLSID* clsid;
    DWORD context;
    IClassFactory* (*classObject)();
};

const BuiltInClass kBuiltInClasses[] = {
    {&CLSID_MMDeviceEnumerator, CLSCTX_INPROC_SERVER,
     &zirir::platform::DeviceEnumeratorClassObject},
};

// Takes out every registration of an apartment that is being left; the caller releases them
// outside the lock.
std::vector<IUnknown*> TakeApartmentRegistrations(Registry& registry, uint64_t apartment)
{
    std::vector<IUnknown*> taken;
    auto& list = registry.registrations;
    for (auto it = list.begin(); it != list.end();) {
        if (it->apartment == apartment) {
            taken.push_back(it->object);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

} // namespace

extern "C" int32_t ZirirCoInitializeEx(void* /*reserved*/, uint32_t dwCoInit)
{
    const bool multithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
    if (t_com.inits > 0) {
        if (multithreaded != (t_com.apartment == kMultithreadedApartment))
            return RPC_E_CHANGED_MODE;
        ++t_com.inits;
        return S_FALSE;
    }
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (multithreaded) {
        ++registry.mtaThreads;
        t_com.apartment = kMultithreadedApartment;
    } else {
        t_com.apartment = registry.nextApartment++;
    }
    t_com.inits = 1;
    return S_OK;
}

extern "C" HRESULT STDMETHODCALLTYPE CoInitialize(LPVOID pvReserved)
{
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

// Leaving an apartment revokes what was registered in it: a single-threaded apartment ends with
// its thread's last CoUninitialize, the multithreaded one with the last of its threads.
extern "C" void ZirirCoUninitialize(void)
{
    if (t_com.inits == 0 || --t_com.inits > 0)
        return;
    const uint64_t apartment = t_com.apartment;
    t_com.apartment = kNoApartment;
    std::vector<IUnknown*> revoked;
    {
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        if (apartment != kMultithreadedApartment || --registry.mtaThreads == 0)
            revoked = TakeApartmentRegistrations(registry, apartment);
    }
    for (IUnknown* object : revoked)
        object->Release();
}

extern "C" HRESULT STDMETHODCALLTYPE CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext,
                                                      LPVOID /*pvReserved*/, REFIID riid,
                                                      LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_INVALIDARG;
    *ppv = nullptr;

    // A class object registered in the caller's apartment goes before a built-in class; of two
    // registrations of one class, the older serves.
    IUnknown* registered = nullptr;
    {
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        const uint64_t apartment = CurrentApartment(registry);
        if (apartment == kNoApartment)
            return CO_E_NOTINITIALIZED;
        if (const Registration* found =
                FindRegistration(registry, apartment, rclsid, dwClsContext)) {
            registered = found->object;
            registered->AddRef();
        }
    }
    if (registered != nullptr) {
        const HRESULT hr = registered->QueryInterface(riid, ppv);
        registered->Release();
        return hr;
    }

    for (const BuiltInClass& builtIn : kBuiltInClasses) {
        if ((builtIn.context & dwClsContext) != 0 && IsEqualCLSID(*builtIn.clsid, rclsid))
            return builtIn.classObject()->QueryInterface(riid, ppv);
    }
    zirir::platform::Fixme("CoGetClassObject %s: no registry here, only classes registered in "
                           "this process are found",
                           zirir::platform::GuidText(rclsid).c_str());
    return REGDB_E_CLASSNOTREG;
}

// Aggregation is the class's decision: the outer object goes to its CreateInstance as on Windows.
extern "C" HRESULT STDMETHODCALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter,
                                                      DWORD dwClsContext, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

// Single use and suspension concern activation from other processes, which this runtime has not:
// every registration serves its apartment at once, as many times as asked. What remains of single
// use is that such a registration may not join another one of its class.
extern "C" int32_t ZirirCoRegisterClassObject(const ZirirGuid* clsid, void* classObject,
                                              uint32_t dwClsContext, uint32_t flags,
                                              uint32_t* lpdwRegister)
{
    if (lpdwRegister == nullptr || classObject == nullptr)
        return E_INVALIDARG;
    const CLSID& rclsid = *clsid;
    IUnknown* pUnk = static_cast<IUnknown*>(classObject);
    // A multiple-use local server serves its own process in-process too.
    if ((flags & REGCLS_MULTIPLEUSE) != 0 && (dwClsContext & CLSCTX_LOCAL_SERVER) != 0)
        dwClsContext |= CLSCTX_INPROC_SERVER;

    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    const uint64_t apartment = CurrentApartment(registry);
    if (apartment == kNoApartment)
        return CO_E_NOTINITIALIZED;
    // The class is served here already: a multiple-use registration adds nothing and succeeds,
    // leaving the caller's cookie as it was; any other is refused.
    if (FindRegistration(registry, apartment, rclsid, dwClsContext) != nullptr)
        return (flags & REGCLS_MULTIPLEUSE) != 0 ? S_OK : CO_E_OBJISREG;

    pUnk->AddRef();
    const DWORD cookie = registry.nextCookie++;
    if (registry.nextCookie == 0)
        registry.nextCookie = 1;
    registry.registrations.push_back({rclsid, pUnk, dwClsContext, cookie, apartment});
    *lpdwRegister = cookie;
    return S_OK;
}

extern "C" int32_t ZirirCoRevokeClassObject(uint32_t dwRegister)
{
    IUnknown* object = nullptr;
    {
        Registry& registry = GetRegistry();
        std::lock_guard<std::mutex> guard(registry.lock);
        const uint64_t apartment = CurrentApartment(registry);
        if (apartment == kNoApartment)
            return CO_E_NOTINITIALIZED;
        auto& list = registry.registrations;
        auto it = list.begin();
        while (it != list.end() && it->cookie != dwRegister)
            ++it;
        if (it == list.end())
            return E_INVALIDARG;
        if (it->apartment != apartment)
            return RPC_E_WRONG_THREAD;
        object = it->object;
        list.erase(it);
    }
    object->Release();
    return S_OK;
}

extern "C" LPVOID STDMETHODCALLTYPE CoTaskMemAlloc(SIZE_T cb)
{
    // A zero-byte request still yields a block of its own.
    return std::malloc(cb != 0 ? cb : 1);
}

extern "C" void STDMETHODCALLTYPE CoTaskMemFree(LPVOID pv)
{
    std::free(pv);
}

extern "C" HRESULT STDMETHODCALLTYPE PropVariantClear(PROPVARIANT* pvar)
{
    if (pvar == nullptr)
        return S_OK;
    switch (pvar->vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_ERROR:
    case VT_CY:
    case VT_DATE:
    case VT_FILETIME:
        break;
    case VT_LPSTR:
        CoTaskMemFree(pvar->pszVal);
        break;
    case VT_LPWSTR:
        CoTaskMemFree(pvar->pwszVal);
        break;
    case VT_CLSID:
        CoTaskMemFree(pvar->puuid);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (pvar->punkVal != nullptr)
            pvar->punkVal->Release();
        break;
    case VT_BLOB:
    case VT_BLOB_OBJECT:
        CoTaskMemFree(pvar->blob.pBlobData);
        break;
    default:
        // Besides unknown types: BSTRs, vectors, streams and storages, which need services this
        // runtime does not have. The value is emptied all the same, as Windows empties a value of
        // an unknown type.
        zirir::platform::Fixme(
            "PropVariantClear of type %u not implemented, emptied without freeing",
            static_cast<unsigned>(pvar->vt));
        PropVariantInit(pvar);
        return STG_E_INVALIDPARAMETER;
    }
    PropVariantInit(pvar);
    return S_OK;
}
