// The effect's class made available to COM from a module file, for this process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "system/Com.h"
#include "system/HostSystem.h"

namespace zirir::host {

// The effect class the library creates, in registry form ("{AA4CE0BA-...}"), for messages.
std::string EffectClassText();

// The effect module's class object, registered for this process until destruction.
class EffectRegistration {
public:
    static std::unique_ptr<EffectRegistration> Register(const std::filesystem::path& path,
                                                        std::string& error);
    ~EffectRegistration();
    EffectRegistration(const EffectRegistration&) = delete;
    EffectRegistration& operator=(const EffectRegistration&) = delete;

private:
    EffectRegistration() = default;
    std::unique_ptr<LoadedModule> m_module;
    std::unique_ptr<ClassRegistration> m_class;
};

} // namespace zirir::host
