// The workers' private drive C folders and where the library's dumps go in them: on a
// memory-backed file system where the machine has one with room, so that dumps to be discarded
// cost no disk bandwidth; otherwise, and for dumps to be kept, beside the outputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zirir::host {

class ScratchSpace {
public:
    // `keepDumps`: the dumps are moved beside the outputs, so they are written on the outputs'
    // file system. Null with `error` when no folder can be made.
    static std::unique_ptr<ScratchSpace> Create(const std::filesystem::path& outputDirectory,
                                                bool keepDumps, int jobs, std::string& error);
    // Removes every folder it made (in the process that created it only).
    ~ScratchSpace();
    ScratchSpace(const ScratchSpace&) = delete;
    ScratchSpace& operator=(const ScratchSpace&) = delete;

    // Worker `slot`'s drive C, made empty; the library makes its dump folder in it.
    std::filesystem::path DriveC(int slot) const;
    bool PrepareDriveC(int slot, std::string& error) const;
    // Before a recording whose dumps take `dumpBytes` (negative: unknown): its dump folder on
    // memory where they fit beside the other workers' recordings there, in half the room the
    // memory had at the start, else on disk.
    bool PlaceDumps(int slot, int64_t dumpBytes, std::string& error) const;
    // Removes what a worker left in its drive C and its claim on the memory (after a recording, or
    // after a worker ended).
    void Clear(int slot) const;

    // The memory-backed folder the drive C folders lie in; empty when they lie on disk.
    const std::filesystem::path& MemoryFolder() const { return m_memory; }
    // The folder beside the outputs.
    const std::filesystem::path& DiskFolder() const { return m_disk; }

private:
    ScratchSpace() = default;
    std::filesystem::path DumpFolder(int slot) const;

    std::filesystem::path m_memory; // on a memory-backed file system, or empty
    std::filesystem::path m_disk;   // beside the outputs
    bool m_keepDumps = false;
    int m_jobs = 1;
    // What each worker's recording in flight claims of the memory, in a mapping the workers
    // share; and what they may claim together.
    std::atomic<int64_t>* m_claims = nullptr;
    int64_t m_memoryBudget = 0;
    std::vector<int> m_locks; // held by the batch and, inherited, by its workers
    int m_owner = 0;          // the process that made the folders
};

} // namespace zirir::host
