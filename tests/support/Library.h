// Loading and unloading a module by path, and the library's eight exports resolved by name.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "api/ZirirSstPreProc.h"

namespace zirir::test {

// The test executable's own path, and a module beside it ("ZirirSstPreProc" gives the
// libZirirSstPreProc.so or ZirirSstPreProc.dll of this build).
std::filesystem::path ExecutablePath();
std::filesystem::path ModulePath(const std::string& baseName);

class Library {
public:
    explicit Library(const std::filesystem::path& path);
    ~Library() { Unload(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    void Unload();
    bool Loaded() const { return m_handle != nullptr; }
    void* RawSymbol(const char* name) const;
    void* RawHandle() const { return m_handle; }

    template <typename T> T Symbol(const char* name) const
    {
        void* address = RawSymbol(name);
        if (address == nullptr)
            throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<T>(address);
    }

private:
    void* m_handle = nullptr;
};

struct PreProcExports {
    explicit PreProcExports(const Library& library)
        : ApiVersion(library.Symbol<PFN_ZirirSstPreProcApiVersion>("ZirirSstPreProcApiVersion")),
          GetVersion(library.Symbol<PFN_ZirirSstPreProcGetVersion>("ZirirSstPreProcGetVersion")),
          GetSize(library.Symbol<PFN_ZirirSstPreProcGetSize>("ZirirSstPreProcGetSize")),
          Initialize(library.Symbol<PFN_ZirirSstPreProcInitialize>("ZirirSstPreProcInitialize")),
          SetConfig(library.Symbol<PFN_ZirirSstPreProcSetConfig>("ZirirSstPreProcSetConfig")),
          GetConfig(library.Symbol<PFN_ZirirSstPreProcGetConfig>("ZirirSstPreProcGetConfig")),
          Process(library.Symbol<PFN_ZirirSstPreProcProcess>("ZirirSstPreProcProcess")),
          Release(library.Symbol<PFN_ZirirSstPreProcRelease>("ZirirSstPreProcRelease"))
    {
    }
    PFN_ZirirSstPreProcApiVersion ApiVersion;
    PFN_ZirirSstPreProcGetVersion GetVersion;
    PFN_ZirirSstPreProcGetSize GetSize;
    PFN_ZirirSstPreProcInitialize Initialize;
    PFN_ZirirSstPreProcSetConfig SetConfig;
    PFN_ZirirSstPreProcGetConfig GetConfig;
    PFN_ZirirSstPreProcProcess Process;
    PFN_ZirirSstPreProcRelease Release;
};

// The library of this build, loaded for the lifetime of the object.
struct LoadedPreProc {
    LoadedPreProc() : library(ModulePath("ZirirSstPreProc")), exports(library) {}
    Library library;
    PreProcExports exports;
};

} // namespace zirir::test
