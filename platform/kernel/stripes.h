/*++

Module Name:

    stripes.h

Abstract:

    Bookkeeping that many threads update at once without sharing a lock or a
    cache line, as the platform's per-processor structures do: each thread
    has a stripe of its own (threads are dealt stripes in turn, so the first
    StripeCount threads never share one), counters keep one slot per stripe
    and are added up when read, and sets of addresses are split into shards by
    address, each with its own lock.

    The sums are exact whenever no thread changes them while they are read,
    which is when the verifier reads them (at the end of a test, at a leak
    report).

Environment:

    Stand-in platform, inside the standin library only.

--*/

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace standin::kernel
{

constexpr size_t StripeCount = 64;
constexpr size_t CacheLine = 64;

// The calling thread's stripe, 0 .. StripeCount - 1; the same for the whole
// life of the thread.
inline std::atomic<size_t> NextStripe{0};

inline size_t ThreadStripe()
{
    thread_local size_t stripe = NextStripe.fetch_add(1, std::memory_order_relaxed) % StripeCount;
    return stripe;
}

template <typename T> struct alignas(CacheLine) Padded {
    T Value{};
};

// A signed count kept per stripe.
class StripedCounter
{
public:
    void Add(long Delta) { Slots[ThreadStripe()].Value.fetch_add(Delta, std::memory_order_relaxed); }
    long Sum() const
    {
        long sum = 0;
        for (const auto &slot : Slots) {
            sum += slot.Value.load(std::memory_order_relaxed);
        }
        return sum;
    }
    void Clear()
    {
        for (auto &slot : Slots) {
            slot.Value.store(0, std::memory_order_relaxed);
        }
    }

private:
    Padded<std::atomic<long>> Slots[StripeCount];
};

// The shard of an address.  Every bit counts: threads that make the same
// allocations get blocks at the same offsets of their own arenas, which
// differ only in the high bits, so the address is mixed whole (a Fibonacci
// hash) before the top bits pick the shard.
inline size_t ShardOf(const void *Address, size_t Shards)
{
    uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(Address) >> 4);
    return static_cast<size_t>(((value * 0x9E3779B97F4A7C15ull) >> 32) % Shards);
}

} // namespace standin::kernel
