// What the host benchmarks share: the recordings they write and running zirir-host on them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/WavHeader.h"

namespace zirir::bench {

// A plain PCM WAV header for `dataBytes` of samples that follow it.
inline void WriteWavHeader(std::ostream& out, uint16_t channels, uint32_t rate, uint16_t bits,
                           uint32_t dataBytes)
{
    out << zirir::test::WavHeader(1, false, channels, static_cast<int>(rate), bits, dataBytes);
}

// Runs the host and returns its exit code (-1 when a signal ended it). The library's texts on
// standard output are kept out of the figures; what the host says goes to host.log.
inline int RunHostProgram(const std::vector<std::string>& args,
                          const std::string& alsaConfig = std::string())
{
    zirir::test::ChildOptions options;
    if (!alsaConfig.empty())
        options.environment.emplace_back("ALSA_CONFIG_PATH", alsaConfig);
    zirir::test::Child child = zirir::test::StartChild(args, options, "/dev/null", "host.log");
    const zirir::test::ChildEnd end = zirir::test::WaitChild(child);
    return end.exited ? end.code : -1;
}

} // namespace zirir::bench
