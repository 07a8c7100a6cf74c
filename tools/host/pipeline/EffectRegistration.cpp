// In-process registration of the effect's class object.
#include "pipeline/EffectRegistration.h"

#include "effect/EffectClass.h"

namespace zirir::host {

namespace {

// The effect the library is built for; its module is ours or the one given by path.
constexpr ComGuid kEffectClass = EffectClassId<ComGuid>();

// A COM server module's two entries (REFCLSID and REFIID arguments are passed as pointers).
typedef int32_t (*GetClassObjectFunction)(const ComGuid* clsid, const ComGuid* iid, void** object);
typedef int32_t (*CanUnloadNowFunction)();
constexpr int32_t kCanUnload = 0; // S_OK

// A GUID in registry form, "{AA4CE0BA-E016-4FE4-B44C-3E4208100300}", made at compile time.
struct GuidText {
    char text[39];
};

constexpr GuidText FormatGuid(const ComGuid& guid)
{
    const char digits[] = "0123456789ABCDEF";
    GuidText out{};
    size_t at = 0;
    auto hex = [&](unsigned long value, int count) {
        for (int shift = 4 * (count - 1); shift >= 0; shift -= 4)
            out.text[at++] = digits[(value >> shift) & 0xF];
    };
    out.text[at++] = '{';
    hex(guid.Data1, 8);
    out.text[at++] = '-';
    hex(guid.Data2, 4);
    out.text[at++] = '-';
    hex(guid.Data3, 4);
    out.text[at++] = '-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            out.text[at++] = '-';
        hex(guid.Data4[i], 2);
    }
    out.text[at++] = '}';
    return out;
}

constexpr GuidText kEffectClassGuidText = FormatGuid(kEffectClass);

} // namespace

const char* const kEffectClassText = kEffectClassGuidText.text;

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
        error = std::string("DllGetClassObject for ") + kEffectClassText + " failed with " +
                ResultText(hr);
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
