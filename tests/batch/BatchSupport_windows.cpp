// The batch tests on Windows: its host reads WAV files only and runs as the user it is.
#include <stdexcept>

#include "BatchSupport.h"

namespace zirir::test {

const bool kBatchRunsInItsOwnProcess = true;

void WriteWithSndfile(const std::filesystem::path& path, Kind, int, int,
                      const std::vector<int32_t>&)
{
    throw std::runtime_error("the Windows build's tests write WAV files only: " + path.string());
}

void MakeFifo(const std::filesystem::path& path)
{
    throw std::runtime_error("Windows has no FIFOs: " + path.string());
}

void AsAnOrdinaryUser(const std::filesystem::path&, ChildOptions&) {}

} // namespace zirir::test
