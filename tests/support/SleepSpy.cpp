// The record shared by both platforms' Sleep hooks.
#include "SleepSpy.h"

#include <mutex>

namespace zirir::test {

namespace {
// Holds the sleeps and the optional action that the hooks and SleepSpy share, under one mutex
// because the sleeping thread may not be the test's.
std::mutex g_mutex;
std::vector<uint32_t>& g_calls = *new std::vector<uint32_t>; // outlives every module's unload
std::function<void()>& g_onSleep = *new std::function<void()>;
} // namespace

void RecordSleep(uint32_t milliseconds)
{
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.push_back(milliseconds);
        action = g_onSleep;
    }
    // Called outside the lock, since an action that uses Calls or OnSleep would otherwise deadlock
    // on the same mutex.
    if (action)
        action();
}

void SleepSpy::OnSleep(std::function<void()> action)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_onSleep = std::move(action);
}

std::vector<uint32_t> SleepSpy::Calls() const
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

void SleepSpy::Clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_onSleep = nullptr;
}

} // namespace zirir::test
