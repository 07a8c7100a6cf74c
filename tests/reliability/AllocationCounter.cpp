// Replacement operator new and malloc that count while counting is on.
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zirir::test {
namespace {
// Replaces the global allocation functions outside Windows so that Note can count the calls made
// between StartCountingAllocations and StopCountingAllocations. The switch and the count belong to
// the whole process, so allocations of other threads are counted too. Frees are not counted.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

// Runs inside malloc, so it must not allocate: that would call it again without end.
[[maybe_unused]] void Note()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

#ifdef _WIN32
bool AllocationCountingAvailable()
{
    return false;
}
#else
bool AllocationCountingAvailable()
{
    return true;
}
#endif

void StartCountingAllocations()
{
    // Zeroed before counting starts; the other order could wipe out what another thread had just
    // added.
    g_allocations = 0;
    g_counting = true;
}

long StopCountingAllocations()
{
    g_counting = false;
    return g_allocations;
}

} // namespace zirir::test

#ifndef _WIN32
// Every form of operator new ends in malloc, which is counted through glibc's own entry; under a
// sanitizer, which owns malloc, operator new counts itself.
#if defined(__SANITIZE_ADDRESS__)
#define ZIRIR_NOTE_NEW() zirir::test::Note()
#else
// malloc does the counting in this build; noting here as well would count each new twice.
#define ZIRIR_NOTE_NEW() static_cast<void>(0)
#endif
void* operator new(std::size_t size)
{
    ZIRIR_NOTE_NEW();
    // malloc(0) may return null, which would look like a failure, so a size of 0 asks for 1 byte.
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    // Passes on without noting, so an array counts once.
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ZIRIR_NOTE_NEW();
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
// The replaced operators new take their memory from malloc, so each form of delete must hand it to
// free.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

#if !defined(__SANITIZE_ADDRESS__)
// The replacements below go through these entries, since calling malloc from malloc would recurse.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t count, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);
extern "C" void* malloc(std::size_t size)
{
    zirir::test::Note();
    return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size)
{
    zirir::test::Note();
    return __libc_calloc(count, size);
}
// Each call counts as one allocation, even if the block is resized in place.
extern "C" void* realloc(void* p, std::size_t size)
{
    zirir::test::Note();
    return __libc_realloc(p, size);
}
#endif
#endif
