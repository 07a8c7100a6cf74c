// The debugger channel: each text goes, whole, to the one attached listener.
#include "DebugChannel.h"

#include <pthread.h>

#include <atomic>

namespace {

// The listener and its context change together under the write lock. A text holds the read lock
// while its listener runs, so a change waits for the texts in flight: once it returns, the old
// listener is not running and is never called again. Initialised statically and never destroyed,
// since texts may still come while the process exits. Readers go first (glibc's default), so a
// listener that writes a text of its own cannot deadlock against a waiting change.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
ZIRIR_DEBUG_LISTENER g_listener = nullptr;
void* g_context = nullptr;
// Without a listener, as most of the time, a text costs no lock.
std::atomic<bool> g_attached{false};

class Locked {
public:
    explicit Locked(bool write)
    {
        write ? pthread_rwlock_wrlock(&g_lock) : pthread_rwlock_rdlock(&g_lock);
    }
    ~Locked() { pthread_rwlock_unlock(&g_lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

} // namespace

extern "C" void WINAPI OutputDebugStringW(LPCWSTR text)
{
    if (text == nullptr || !g_attached.load(std::memory_order_acquire))
        return;
    const Locked reading(false);
    if (g_listener != nullptr)
        g_listener(text, g_context);
}

extern "C" void ZirirSetDebugListener(ZIRIR_DEBUG_LISTENER listener, void* context)
{
    const Locked writing(true);
    g_listener = listener;
    g_context = listener != nullptr ? context : nullptr;
    g_attached.store(listener != nullptr, std::memory_order_release);
}
