// Loading the pre-processing library and resolving its exports, after COM and the effect.
#include "pipeline/LoadedLibrary.h"

#include "Messages.h"

namespace zirir::host {

namespace {

// T comes from the member passed in, so the cast gives the export whatever signature the member's
// PFN type declares. Only the name is looked up at run time: a changed parameter list has to be
// matched in that type by hand.
template <typename T>
bool Resolve(const LoadedModule& module, const char* name, T& function, std::string& error)
{
    function = reinterpret_cast<T>(module.Symbol(name));
    if (function == nullptr) {
        error = std::string("it has no export named ") + name;
        return false;
    }
    return true;
}

// An empty path stands for the option not given; any other path is passed on as it is.
std::filesystem::path Beside(const std::filesystem::path& given, HostModule module)
{
    return given.empty() ? DefaultModulePath(module) : given;
}

} // namespace

std::unique_ptr<PreProcModule> PreProcModule::Load(const std::filesystem::path& path,
                                                   std::string& error)
{
    auto library = std::make_unique<PreProcModule>();
    library->module = LoadedModule::Load(path, error);
    if (library->module == nullptr)
        return nullptr;
    const LoadedModule& m = *library->module;
    // The chain stops at the first name that does not resolve, so `error` names that one.
    // Returning null destroys `library` and the module with it, so a caller never holds a table
    // with null entries.
    if (!Resolve(m, "ZirirSstPreProcApiVersion", library->ApiVersion, error) ||
        !Resolve(m, "ZirirSstPreProcGetVersion", library->GetVersion, error) ||
        !Resolve(m, "ZirirSstPreProcGetSize", library->GetSize, error) ||
        !Resolve(m, "ZirirSstPreProcInitialize", library->Initialize, error) ||
        !Resolve(m, "ZirirSstPreProcSetConfig", library->SetConfig, error) ||
        !Resolve(m, "ZirirSstPreProcGetConfig", library->GetConfig, error) ||
        !Resolve(m, "ZirirSstPreProcProcess", library->Process, error) ||
        !Resolve(m, "ZirirSstPreProcRelease", library->Release, error))
        return nullptr;
    return library;
}

// Each part goes into `loaded` as soon as it is made. After a failure the parts already there stay
// with the caller and are undone when `loaded` is destroyed.
int LoadLibraryAndEffect(const LibraryOptions& options, LoadedLibrary& loaded)
{
    // The listener goes first, so that the library's load text shows too.
    if (options.debugOutput)
        ShowDebuggerTexts();
    std::string error;
    loaded.apartment = ComApartment::Enter(error);
    if (loaded.apartment == nullptr)
        return Failure(error);
    // With registeredEffect set, `options.effect` is not read and `loaded.effect` stays as it was,
    // null in a fresh LoadedLibrary.
    if (!options.registeredEffect) {
        const std::filesystem::path effectPath = Beside(options.effect, HostModule::Effect);
        loaded.effect = EffectRegistration::Register(effectPath, error);
        if (loaded.effect == nullptr)
            return Failure("cannot use the effect " + Quoted(effectPath) + ": " + error);
    }
    const std::filesystem::path libraryPath = Beside(options.library, HostModule::Library);
    loaded.library = PreProcModule::Load(libraryPath, error);
    if (loaded.library == nullptr)
        return Failure("cannot use the library " + Quoted(libraryPath) + ": " + error);
    return 0;
}

} // namespace zirir::host
