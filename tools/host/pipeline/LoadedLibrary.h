// The pre-processing library loaded by path, with its eight exports resolved by name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "api/ZirirSstPreProc.h"
#include "system/HostSystem.h"

namespace zirir::host {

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

} // namespace zirir::host
