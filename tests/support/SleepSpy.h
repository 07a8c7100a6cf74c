// Sees every Sleep that the library calls: through the platform's hook on Linux, by patching the
// library's import slot on Windows. The wait itself is skipped unless asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Library.h"

namespace zirir::test {

class SleepSpy {
public:
    explicit SleepSpy(const Library& library, bool keepWaiting = false);
    ~SleepSpy();
    SleepSpy(const SleepSpy&) = delete;
    SleepSpy& operator=(const SleepSpy&) = delete;

    std::vector<uint32_t> Calls() const;
    void Clear();
    // Runs at every Sleep, before the wait, on the sleeping thread.
    void OnSleep(std::function<void()> action);

private:
    const Library& m_library;
};

// Calls recorded by the active spy (there is at most one).
void RecordSleep(uint32_t milliseconds);

} // namespace zirir::test
