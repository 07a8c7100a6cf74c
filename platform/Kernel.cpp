// Sleep over nanosleep, resumed after signals so that the wait is never cut short.
#include "Kernel.h"

#include <cerrno>
#include <ctime>

#ifdef ZIRIR_PLATFORM_TEST_HOOKS
#include <atomic>

#include "TestHooks.h"

namespace {
std::atomic<ZIRIR_SLEEP_HOOK> g_sleepHook{nullptr};
}

extern "C" void ZirirSetSleepHook(ZIRIR_SLEEP_HOOK hook)
{
    g_sleepHook.store(hook);
}
#endif

extern "C" void WINAPI Sleep(DWORD milliseconds)
{
#ifdef ZIRIR_PLATFORM_TEST_HOOKS
    if (ZIRIR_SLEEP_HOOK hook = g_sleepHook.load()) {
        hook(milliseconds);
        return;
    }
#endif
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}
