// What the host benchmarks share: the recordings they write and running zirir-host on them.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace zirir::bench {

inline void PutLittleEndian(std::ostream& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A plain PCM WAV header for `dataBytes` of samples that follow it.
inline void WriteWavHeader(std::ostream& out, uint16_t channels, uint32_t rate, uint16_t bits,
                           uint32_t dataBytes)
{
    const uint32_t frameBytes = channels * bits / 8u;
    out.write("RIFF", 4);
    PutLittleEndian(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    PutLittleEndian(out, 16, 4);
    PutLittleEndian(out, 1, 2); // integer PCM
    PutLittleEndian(out, channels, 2);
    PutLittleEndian(out, rate, 4);
    PutLittleEndian(out, rate * frameBytes, 4);
    PutLittleEndian(out, frameBytes, 2);
    PutLittleEndian(out, bits, 2);
    out.write("data", 4);
    PutLittleEndian(out, dataBytes, 4);
}

// Runs the host and returns its exit code (-1 when a signal ended it). The library's texts on
// standard output are kept out of the figures; what the host says goes to host.log.
inline int RunHostProgram(const std::vector<std::string>& args,
                          const std::string& alsaConfig = std::string())
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr ||
            freopen("host.log", "w", stderr) == nullptr)
            _exit(126);
        if (!alsaConfig.empty())
            setenv("ALSA_CONFIG_PATH", alsaConfig.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace zirir::bench
