// The two counts behind DllCanUnloadNow.
#include "ServerCount.h"

#include <atomic>

namespace {
// Two independent atomic counters are raised and lowered without a mutex; the server is in use
// while either differs from zero.
std::atomic<LONG> g_cObjects{0};
std::atomic<LONG> g_cLocks{0};
} // namespace

void ServerObjectCreated()
{
    g_cObjects.fetch_add(1);
}

void ServerObjectDestroyed()
{
    g_cObjects.fetch_sub(1);
}

void ServerLock(BOOL fLock)
{
    if (fLock)
        g_cLocks.fetch_add(1);
    else
        g_cLocks.fetch_sub(1);
}

bool ServerInUse()
{
    return g_cObjects.load() != 0 || g_cLocks.load() != 0;
}
