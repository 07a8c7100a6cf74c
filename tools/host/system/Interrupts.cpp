// The interrupt state both systems share.
#include "system/Interrupts.h"

#include "system/HostSystem.h"

namespace zirir::host {

namespace interrupts {

// Holds the process-wide interrupt state, atomic because a handler changes it while the run reads
// it.
std::atomic<int> count{0};
std::atomic<bool> bounded{true};
std::atomic<bool> reported{false};

namespace {
std::atomic<int> g_abandonAt{1};
} // namespace

Commit& TheCommit()
{
    static Commit commit;
    return commit;
}

std::string EndingLine(bool overdue, const std::string& output)
{
    return "zirir-host: error: " +
           (overdue ? InterruptName() + " ended the run, which did not stop within 2 s"
                    : std::string("stopped at once by a second interrupt")) +
           (output.empty() ? std::string() : "; nothing written to '" + output + "'") + "\n";
}

} // namespace interrupts

void InterruptStopsCapture()
{
    // With one interrupt counted, InterruptAbandons now gives false (1 >= 2), so a staged file can
    // still be committed.
    interrupts::g_abandonAt = 2;
}

void InterruptHeard()
{
    // The Windows handler reads this only after its wait, so a call within those two seconds still
    // prevents the forced end.
    interrupts::bounded = false;
}

void InterruptReported()
{
    interrupts::reported = true;
}

bool InterruptAbandons()
{
    return interrupts::count >= interrupts::g_abandonAt;
}

} // namespace zirir::host
