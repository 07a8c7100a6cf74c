// COM on the host's thread, and the effect's class made available to it from a module file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "system/HostSystem.h"

namespace zirir::host {

// The effect class the library creates.
extern const char* const kEffectClassText;

// "0x80040154"
std::string ResultText(long result);

// A COM pointer owned by a scope, released at its end.
template <typename T> class Owned {
public:
    Owned() = default;
    explicit Owned(T* pointer) : m_pointer(pointer) {}
    ~Owned() { Reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* operator->() const { return m_pointer; }
    T* Get() const { return m_pointer; }
    // For a function that hands out a reference: what was held is released first.
    T** Put()
    {
        Reset();
        return &m_pointer;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }
    T* Detach() { return std::exchange(m_pointer, nullptr); }
    void Reset()
    {
        if (T* held = std::exchange(m_pointer, nullptr))
            held->Release();
    }

private:
    T* m_pointer = nullptr;
};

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
