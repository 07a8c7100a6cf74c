// How long the library's block calls took: a histogram of fixed size, so that timing a block
// allocates nothing however long a run lasts.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace zirir::host {

class BlockTimes {
public:
    void Add(int64_t block, std::chrono::nanoseconds call)
    {
        const uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(call.count(), 0));
        ++m_counts[Bucket(ns)];
        ++m_total;
        if (call > m_longest) {
            m_longest = call;
            m_longestBlock = block;
        }
        if (block > 1 && call > m_longestAfterFirst) {
            m_longestAfterFirst = call;
            m_longestAfterFirstBlock = block;
        }
    }

    // The call time that `fraction` of the calls did not exceed (the bucket's upper bound, within
    // 1/16 of the value).
    std::chrono::nanoseconds Percentile(double fraction) const
    {
        const auto wanted = static_cast<uint64_t>(fraction * static_cast<double>(m_total) + 0.5);
        uint64_t seen = 0;
        for (size_t i = 0; i < m_counts.size(); ++i) {
            seen += m_counts[i];
            if (seen >= wanted && seen > 0)
                return std::min(std::chrono::nanoseconds(static_cast<int64_t>(UpperBound(i))),
                                m_longest);
        }
        return m_longest;
    }

    uint64_t Count() const { return m_total; }
    std::chrono::nanoseconds Longest() const { return m_longest; }
    int64_t LongestBlock() const { return m_longestBlock; }
    // The first block after a load includes the library's one-time wait.
    std::chrono::nanoseconds LongestAfterFirst() const { return m_longestAfterFirst; }
    int64_t LongestAfterFirstBlock() const { return m_longestAfterFirstBlock; }

private:
    static constexpr int kSubBuckets = 16;

    // Sixteen buckets per power of two.
    static size_t Bucket(uint64_t ns)
    {
        if (ns < kSubBuckets)
            return static_cast<size_t>(ns);
        int exponent = 63 - __builtin_clzll(ns);
        const uint64_t mantissa = (ns >> (exponent - 4)) & (kSubBuckets - 1);
        return static_cast<size_t>((exponent - 3) * kSubBuckets) + mantissa;
    }
    static uint64_t UpperBound(size_t bucket)
    {
        if (bucket < kSubBuckets)
            return bucket;
        const int exponent = static_cast<int>(bucket / kSubBuckets) + 3;
        const uint64_t mantissa = bucket % kSubBuckets;
        return ((kSubBuckets + mantissa + 1) << (exponent - 4)) - 1;
    }

    std::array<uint64_t, 61 * kSubBuckets> m_counts{};
    uint64_t m_total = 0;
    std::chrono::nanoseconds m_longest{0};
    int64_t m_longestBlock = 0;
    std::chrono::nanoseconds m_longestAfterFirst{0};
    int64_t m_longestAfterFirstBlock = 0;
};

} // namespace zirir::host
