// The pre-processing library loaded by path, with its eight exports resolved by name, and what a
// run loads with it: COM and the effect's class.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api/ZirirSstPreProc.h"
#include "pipeline/EffectRegistration.h"
#include "system/HostSystem.h"

namespace zirir::host {

// The program's options of the library, the same for every command that loads it.
struct LibraryOptions {
    std::filesystem::path library; // empty: the one beside the program
    std::filesystem::path effect;  // empty: the one beside the program
    bool registeredEffect = false; // leave the effect's class to what COM finds
    bool debugOutput = false;      // the library's debugger texts on standard error
};

struct PreProcModule {
    // Null with `error` naming the path and what was wrong (not loadable, an export missing).
    static std::unique_ptr<PreProcModule> Load(const std::filesystem::path& path,
                                               std::string& error);

    std::unique_ptr<LoadedModule> module;
    PFN_ZirirSstPreProcApiVersion ApiVersion = nullptr;
    PFN_ZirirSstPreProcGetVersion GetVersion = nullptr;
    PFN_ZirirSstPreProcGetSize GetSize = nullptr;
    PFN_ZirirSstPreProcInitialize Initialize = nullptr;
    PFN_ZirirSstPreProcSetConfig SetConfig = nullptr;
    PFN_ZirirSstPreProcGetConfig GetConfig = nullptr;
    PFN_ZirirSstPreProcProcess Process = nullptr;
    PFN_ZirirSstPreProcRelease Release = nullptr;
};

// COM, the effect and the library; members go in the opposite order, the library first. One load
// serves any number of runs of the block loop, one after the other.
struct LoadedLibrary {
    std::unique_ptr<ComApartment> apartment;
    std::unique_ptr<EffectRegistration> effect; // null: the class is left to what COM finds
    std::unique_ptr<PreProcModule> library;
};

// Returns 0 or, having said why, the exit code of the failure.
int LoadLibraryAndEffect(const LibraryOptions& options, LoadedLibrary& loaded);

} // namespace zirir::host
