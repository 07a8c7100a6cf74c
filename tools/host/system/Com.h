// COM on the host's threads: the apartment, a class object's registration, owned interface
// pointers, result codes as text. On Linux over the platform library's public ZirirPlatform.h,
// as any Linux host calls it; on Windows over objbase.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace zirir::host {

// A class or interface identifier, laid out as COM lays out a GUID.
struct ComGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// IID_IClassFactory, which a module's DllGetClassObject is asked for.
extern const ComGuid kClassFactoryInterface;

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
    Owned(Owned&& other) noexcept : m_pointer(other.Detach()) {}
    Owned& operator=(Owned&& other) noexcept
    {
        if (this != &other) {
            Reset();
            m_pointer = other.Detach();
        }
        return *this;
    }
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

// Releases a reference to a COM object of which the host knows only that it is one.
void ReleaseObject(void* object);

// The calling thread in the multithreaded apartment until destruction.
class ComApartment {
public:
    static std::unique_ptr<ComApartment> Enter(std::string& error);
    ~ComApartment();

private:
    ComApartment() = default;
};

// A class object (its IUnknown) registered for in-process use by this process's multithreaded
// apartment until destruction. COM holds a reference of its own meanwhile.
class ClassRegistration {
public:
    static std::unique_ptr<ClassRegistration> Register(const ComGuid& classId, void* classObject,
                                                       std::string& error);
    ~ClassRegistration();
    ClassRegistration(const ClassRegistration&) = delete;
    ClassRegistration& operator=(const ClassRegistration&) = delete;

private:
    explicit ClassRegistration(uint32_t cookie) : m_cookie(cookie) {}
    uint32_t m_cookie;
};

} // namespace zirir::host
