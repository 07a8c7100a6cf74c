// The debugger channel: each text goes, whole, to the one attached listener.
#include "DebugChannel.h"

#include <atomic>

namespace {

struct Listener {
    ZIRIR_DEBUG_LISTENER callback;
    void* context;
};

// Two slots so a listener and its context are swapped in together, without a lock.
Listener g_slots[2];
std::atomic<Listener*> g_current{nullptr};

} // namespace

extern "C" void WINAPI OutputDebugStringW(LPCWSTR text)
{
    const Listener* listener = g_current.load(std::memory_order_acquire);
    if (listener != nullptr && text != nullptr)
        listener->callback(text, listener->context);
}

extern "C" void ZirirSetDebugListener(ZIRIR_DEBUG_LISTENER listener, void* context)
{
    if (listener == nullptr) {
        g_current.store(nullptr, std::memory_order_release);
        return;
    }
    Listener* slot = g_current.load() == &g_slots[0] ? &g_slots[1] : &g_slots[0];
    slot->callback = listener;
    slot->context = context;
    g_current.store(slot, std::memory_order_release);
}
