// A bounded single-producer, single-consumer ring of output blocks: the capture thread puts,
// the writer thread takes, and neither ever waits for the other.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "LibraryFormat.h"

namespace zirir::host {

struct OutputBlock {
    int64_t number = 0; // the block's number in the run, from 1
    size_t frames = 0;
    std::array<int16_t, kBlockFrames> samples{};
};

class OutputRing {
public:
    explicit OutputRing(size_t capacity)
        : m_capacity(capacity + 1), m_slots(new OutputBlock[m_capacity])
    {
    }

    // Producer: the slot to fill, or null when the ring is full; Publish() hands it over.
    OutputBlock* Claim()
    {
        const size_t head = m_head.load(std::memory_order_relaxed);
        const size_t next = Next(head);
        if (next == m_tail.load(std::memory_order_acquire))
            return nullptr;
        return &m_slots[head];
    }
    void Publish()
    {
        m_head.store(Next(m_head.load(std::memory_order_relaxed)), std::memory_order_release);
    }

    // Consumer: the oldest block, or null when the ring is empty; Release() frees it.
    const OutputBlock* Peek() const
    {
        const size_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire))
            return nullptr;
        return &m_slots[tail];
    }
    void Release()
    {
        m_tail.store(Next(m_tail.load(std::memory_order_relaxed)), std::memory_order_release);
    }

    size_t Capacity() const { return m_capacity - 1; }
    // The blocks waiting, as either side sees them at this moment.
    size_t Waiting() const
    {
        const size_t head = m_head.load(std::memory_order_acquire);
        const size_t tail = m_tail.load(std::memory_order_acquire);
        return head >= tail ? head - tail : head + m_capacity - tail;
    }

private:
    size_t Next(size_t index) const { return index + 1 == m_capacity ? 0 : index + 1; }

    const size_t m_capacity; // one slot stays free, so that full and empty differ
    std::unique_ptr<OutputBlock[]> m_slots;
    // Each index on a cache line of its own: the two threads write one each.
    alignas(64) std::atomic<size_t> m_head{0};
    alignas(64) std::atomic<size_t> m_tail{0};
};

} // namespace zirir::host
