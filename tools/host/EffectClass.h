// COM on the host's thread, and the effect's class made available to it from a module file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "System.h"

namespace zirir::host {

// The effect class the library creates.
extern const char* const kEffectClassText;

// "0x80040154"
std::string ResultText(long result);

// The calling thread in the multithreaded apartment until destruction.
class ComApartment {
public:
    static std::unique_ptr<ComApartment> Enter(std::string& error);
    ~ComApartment();

private:
    ComApartment() = default;
};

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
    unsigned long m_cookie = 0;
};

} // namespace zirir::host
