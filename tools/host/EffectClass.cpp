// COM initialisation and in-process registration of the effect's class object.
#include "EffectClass.h"

#include <cstdio>

#include "Platform.h"

namespace zirir::host {

namespace {

// The effect the library is built for; its module is ours or the one given by path.
constexpr CLSID kEffectClass = {
    0xAA4CE0BA, 0xE016, 0x4FE4, {0xB4, 0x4C, 0x3E, 0x42, 0x08, 0x10, 0x03, 0x00}};

typedef HRESULT(STDMETHODCALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT(STDMETHODCALLTYPE* CanUnloadNowFunction)();

} // namespace

// The text form of kEffectClass, for messages; the two must change together.
const char* const kEffectClassText = "{AA4CE0BA-E016-4FE4-B44C-3E4208100300}";

std::string ResultText(long result)
{
    // "0x", eight digits and the terminator take 11 of the 16 bytes. The mask matters where long
    // has 64 bits: -2147221164 would print sign-extended, but masked it gives 0x80040154.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result) & 0xFFFFFFFFul);
    return text;
}

std::unique_ptr<ComApartment> ComApartment::Enter(std::string& error)
{
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE, for a thread already initialised this way, passes as success and still needs its
    // own CoUninitialize. An object exists only after success, so the destructor keeps the calls
    // balanced.
    if (FAILED(hr)) {
        error = "CoInitializeEx failed with " + ResultText(hr);
        return nullptr;
    }
    return std::unique_ptr<ComApartment>(new ComApartment());
}

// Has to run on the thread that called Enter, since COM counts initialisations per thread.
ComApartment::~ComApartment()
{
    CoUninitialize();
}

// Needs COM initialised on the calling thread, and still so at destruction. Each early return
// destroys the partly built registration: its cookie is still 0, so nothing is revoked, and the
// destructor deals with whatever module was loaded.
std::unique_ptr<EffectRegistration> EffectRegistration::Register(const std::filesystem::path& path,
                                                                 std::string& error)
{
    std::unique_ptr<EffectRegistration> registration(new EffectRegistration());
    registration->m_module = LoadedModule::Load(path, error);
    if (registration->m_module == nullptr)
        return nullptr;
    auto getClassObject = reinterpret_cast<GetClassObjectFunction>(
        registration->m_module->Symbol("DllGetClassObject"));
    if (getClassObject == nullptr) {
        error = "it has no export named DllGetClassObject";
        return nullptr;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr =
        getClassObject(kEffectClass, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || factory == nullptr) {
        error = std::string("DllGetClassObject for ") + kEffectClassText + " failed with " +
                ResultText(hr);
        return nullptr;
    }
    DWORD cookie = 0;
    // From here COM finds the class in this process without a registry entry, and the one
    // registration serves repeated creations.
    hr = CoRegisterClassObject(kEffectClass, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                               &cookie);
    // COM keeps its own reference while the class is registered.
    factory->Release();
    if (FAILED(hr)) {
        error = "CoRegisterClassObject failed with " + ResultText(hr);
        return nullptr;
    }
    registration->m_cookie = cookie;
    return registration;
}

EffectRegistration::~EffectRegistration()
{
    // Revoking comes first: it drops COM's reference to the factory, whose code lies in the
    // module, before the module is asked whether it can go.
    if (m_cookie != 0)
        CoRevokeClassObject(static_cast<DWORD>(m_cookie));
    // A module that still serves objects stays loaded until the process ends.
    if (m_module != nullptr) {
        auto canUnloadNow =
            reinterpret_cast<CanUnloadNowFunction>(m_module->Symbol("DllCanUnloadNow"));
        // A module without this export cannot be asked, so it is kept loaded like one that answers
        // S_FALSE.
        if (canUnloadNow != nullptr && canUnloadNow() == S_OK)
            m_module->Unload();
        else
            m_module->KeepLoaded();
    }
}

} // namespace zirir::host
