// What the interrupt handling of both systems shares: the interrupts so far, what they mean for
// the run, and the lock under which a staged file takes its name or the process ends instead.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace zirir::host::interrupts {

// How long the run has after the first interrupt to end by itself.
constexpr int kBoundMs = 2000;

extern std::atomic<int> count;
extern std::atomic<bool> bounded;  // the first interrupt's bound holds (until InterruptHeard)
extern std::atomic<bool> reported; // the run said how an interrupt ended it

struct Commit {
    std::mutex lock;
    std::string output;    // the staged file's target as the user named it, for the message
    std::string temporary; // a named temporary file to remove (Linux without unnamed files)
    bool committed = false;
};
Commit& TheCommit();

// "stopped at once by a second interrupt; nothing written to 'out.wav'" or, overdue, "SIGTERM
// ended the run, which did not stop within 2 s; ...": the line the process ends with.
std::string EndingLine(bool overdue, const std::string& output);

} // namespace zirir::host::interrupts
