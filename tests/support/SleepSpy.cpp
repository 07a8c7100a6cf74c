// The record shared by both platforms' Sleep hooks.
#include "SleepSpy.h"

#include <mutex>

namespace zirir::test {

namespace {
std::mutex g_mutex;
std::vector<uint32_t> g_calls;
} // namespace

void RecordSleep(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back(milliseconds);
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
}

} // namespace zirir::test
