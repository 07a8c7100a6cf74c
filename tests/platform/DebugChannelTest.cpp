// The debugger channel's listener changed while texts arrive, as a host may change it from any
// thread: no text meets a listener with another's context, and a change returns only once the
// listener it replaced is done.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform.h"

namespace zirir::test {
namespace {

struct Counted {
    const Counted* self;
    std::atomic<long> texts{0};
    std::atomic<long> strangers{0}; // texts that came with another listener's context
};

Counted g_first;
Counted g_second;

void First(LPCWSTR, void* context)
{
    ++g_first.texts;
    if (static_cast<Counted*>(context)->self != &g_first)
        ++g_first.strangers;
}

void Second(LPCWSTR, void* context)
{
    ++g_second.texts;
    if (static_cast<Counted*>(context)->self != &g_second)
        ++g_second.strangers;
}

TEST(DebugChannel, AListenerChangedWhileTextsArriveGetsEveryTextWithItsOwnContext)
{
    g_first.self = &g_first;
    g_second.self = &g_second;
    ZirirSetDebugListener(First, &g_first);
    std::atomic<bool> changing{true};
    long written = 0;
    std::thread writer([&] {
        while (changing.load()) {
            OutputDebugStringW(L"ZirirSstPreProcProcess \n");
            ++written;
        }
    });
    for (int change = 0; change < 20000; ++change) {
        if (change % 2 == 0)
            ZirirSetDebugListener(Second, &g_second);
        else
            ZirirSetDebugListener(First, &g_first);
    }
    changing = false;
    writer.join();
    ZirirSetDebugListener(nullptr, nullptr);

    EXPECT_EQ(g_first.strangers.load() + g_second.strangers.load(), 0);
    EXPECT_EQ(g_first.texts.load() + g_second.texts.load(), written) << "a text was lost";
}

std::atomic<bool> g_inListener{false};
std::atomic<bool> g_detaching{false};

// Stays in the listener until the other thread is about to detach it, and a little beyond.
void Slow(LPCWSTR, void*)
{
    g_inListener = true;
    while (!g_detaching.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_inListener = false;
}

TEST(DebugChannel, DetachingReturnsOnlyOnceTheListenerIsDone)
{
    ZirirSetDebugListener(Slow, nullptr);
    std::thread writer([] { OutputDebugStringW(L"ZirirSstPreProcProcess \n"); });
    while (!g_inListener.load())
        std::this_thread::yield();

    g_detaching = true;
    ZirirSetDebugListener(nullptr, nullptr);
    const bool stillRunning = g_inListener.load();
    writer.join();

    EXPECT_FALSE(stillRunning) << "the detach returned while the listener still ran";
}

} // namespace
} // namespace zirir::test
