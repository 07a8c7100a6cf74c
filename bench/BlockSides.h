// The two sides of the block figures: one block through ZirirSstPreProcProcess (copying test
// effect, both dumps on), and its floor, the same two file writes and the same copies done
// directly. Both write their dumps to KORVDll_dump in the working directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "api/ZirirSstPreProc.h"

namespace zirir::bench {

constexpr size_t kSamples = 3200;
constexpr size_t kFrames = 800;
constexpr size_t kMicInBytes = kSamples * sizeof(float);
constexpr size_t kEffectBytes = 2 * kFrames * sizeof(float);
constexpr size_t kDspOutBytes = kFrames * sizeof(int16_t);
// Dumps grow by 14,400 bytes a block: new, empty files this often, outside the timed region.
constexpr int64_t kBlocksPerFile = 2000;

// Disk use stays bounded: the files written so far go before new ones start (open ones included;
// their space returns when they are closed).
inline void RemoveDumps(const char* folder)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        std::filesystem::remove(entry.path(), error);
}

struct HostBuffers {
    HostBuffers() : samples(new int32_t[kSamples]), output(new int16_t[kFrames])
    {
        std::mt19937 random(11);
        for (size_t i = 0; i < kSamples; ++i)
            samples[i] = static_cast<int32_t>(random()) >> 4;
    }
    std::unique_ptr<int32_t[]> samples;
    std::unique_ptr<int16_t[]> output;
};
// One side of the figure: a block, and new empty dump files (outside the timed region).
class LibrarySide {
public:
    LibrarySide() : m_io{m_host.samples.get(), m_host.samples.get(), m_host.samples.get()}
    {
        m_ready = Renew();
    }
    ~LibrarySide()
    {
        ZirirSstPreProcRelease(nullptr);
        RemoveDumps("KORVDll_dump");
    }
    bool Ready() const { return m_ready; }
    bool Block() { return ZirirSstPreProcProcess(nullptr, &m_io, m_host.output.get()) == 0; }
    // A repeated initialisation closes the dumps and starts empty ones; its first block locks the
    // effect (the one-time wait comes with the very first block only).
    bool Renew()
    {
        RemoveDumps("KORVDll_dump");
        void* instance = nullptr;
        return ZirirSstPreProcInitialize(&instance) == 0 && Block();
    }

private:
    HostBuffers m_host;
    const PreProcIoRecord m_io;
    bool m_ready = false;
};

// The floor: the least a block must do, its three copies and its two dump writes, with buffers
// like the library's.
// Its files have a folder of their own beside the library's, so that neither side ever removes
// the other's open files and writes on into unlinked ones.
class FloorSide {
public:
    FloorSide() : m_input(new float[2 * kSamples]), m_output(new float[kSamples])
    {
        mkdir(kFolder, 0755);
        m_ready = Renew();
    }
    ~FloorSide()
    {
        Close();
        RemoveDumps(kFolder);
        rmdir(kFolder);
    }
    bool Ready() const { return m_ready; }
    bool Block()
    {
        std::memcpy(m_input.get(), m_host.samples.get(), kMicInBytes);
        const bool inWritten = write(m_micIn, m_input.get(), kMicInBytes) >= 0;
        std::memcpy(m_output.get(), m_input.get(), kEffectBytes);
        std::memcpy(m_host.output.get(), m_output.get(), kDspOutBytes);
        const bool outWritten = write(m_dspOut, m_host.output.get(), kDspOutBytes) >= 0;
        return inWritten && outWritten;
    }
    bool Renew()
    {
        Close();
        RemoveDumps(kFolder);
        m_micIn = open("floor_dump/floor.in", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        m_dspOut = open("floor_dump/floor.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        return m_micIn >= 0 && m_dspOut >= 0;
    }

private:
    void Close()
    {
        if (m_micIn >= 0)
            close(m_micIn);
        if (m_dspOut >= 0)
            close(m_dspOut);
        m_micIn = m_dspOut = -1;
    }

    static constexpr const char* kFolder = "floor_dump";
    HostBuffers m_host;
    std::unique_ptr<float[]> m_input;
    std::unique_ptr<float[]> m_output;
    int m_micIn = -1;
    int m_dspOut = -1;
    bool m_ready = false;
};

} // namespace zirir::bench
