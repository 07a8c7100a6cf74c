// In-process registration of the effect's class object.
#include "pipeline/EffectRegistration.h"

#include <cstdio>

#include "effect/EffectClass.h"

namespace zirir::host {

namespace {

// The effect the library is built for; its module is ours or the one given by path.
constexpr ComGuid kEffectClass = EffectClassId<ComGuid>();

// A COM server module's two entries (REFCLSID and REFIID arguments are passed as pointers).
typedef int32_t (*GetClassObjectFunction)(const ComGuid* clsid, const ComGuid* iid, void** object);
typedef int32_t (*CanUnloadNowFunction)();
constexpr int32_t kCanUnload = 0; // S_OK

} // namespace

std::string EffectClassText()
{
    const ComGuid& g = kEffectClass;
    char text[39];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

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
    void* factory = nullptr;
    const int32_t hr = getClassObject(&kEffectClass, &kClassFactoryInterface, &factory);
    if (hr < 0 || factory == nullptr) {
        error = "DllGetClassObject for " + EffectClassText() + " failed with " + ResultText(hr);
        return nullptr;
    }
    registration->m_class = ClassRegistration::Register(kEffectClass, factory, error);
    // COM keeps its own reference while the class is registered.
    ReleaseObject(factory);
    if (registration->m_class == nullptr)
        return nullptr;
    return registration;
}

EffectRegistration::~EffectRegistration()
{
    m_class.reset();
    // A module that still serves objects stays loaded until the process ends.
    if (m_module != nullptr) {
        auto canUnloadNow =
            reinterpret_cast<CanUnloadNowFunction>(m_module->Symbol("DllCanUnloadNow"));
        if (canUnloadNow != nullptr && canUnloadNow() == kCanUnload)
            m_module->Unload();
        else
            m_module->KeepLoaded();
    }
}

} // namespace zirir::host
