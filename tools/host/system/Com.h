// COM on the host's threads: the apartment, owned interface pointers, result codes as text.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace zirir::host {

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

} // namespace zirir::host
