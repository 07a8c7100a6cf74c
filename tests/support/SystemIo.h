// What the recorder needs of the system: plain file writes (no stdio: it must work while exit()
// runs) and which thread is writing.
#pragma once

#include <cstdint>
#include <string>

namespace zirir::test {
int OpenForAppend(const std::string& path);
void WriteAll(int descriptor, const std::string& bytes);

// Tells the calling thread from every other thread of the process, also from an ended one whose
// id the system has given again: the id and when the thread started (0 where ids are not given
// again while the process lives).
struct ThreadKey {
    uint64_t id = 0;
    uint64_t started = 0;
    bool operator<(const ThreadKey& other) const
    {
        return id != other.id ? id < other.id : started < other.started;
    }
};
ThreadKey CurrentThreadKey();
} // namespace zirir::test
