// Loading the pre-processing library and resolving its exports.
#include "pipeline/LoadedLibrary.h"

namespace zirir::host {

namespace {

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

} // namespace

std::unique_ptr<PreProcModule> PreProcModule::Load(const std::filesystem::path& path,
                                                   std::string& error)
{
    auto library = std::make_unique<PreProcModule>();
    library->module = LoadedModule::Load(path, error);
    if (library->module == nullptr)
        return nullptr;
    const LoadedModule& m = *library->module;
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

} // namespace zirir::host
