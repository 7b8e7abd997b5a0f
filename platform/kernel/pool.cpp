/*++

Module Name:

    pool.cpp

Abstract:

    The stand-in pool.  Blocks are host memory; every outstanding block is
    recorded with its pool type, tag and size, so that frees can be checked
    (double free, a pointer the pool never gave out, a tag that is not the
    block's) and what is left after a test can be listed.  New blocks are
    filled with 0xCD and freed ones with 0xDD, so code that forgets to zero a
    block or reads one after freeing it sees garbage instead of luckily zeroed
    memory.  Behind every block lie a few bytes of a pattern of the block's
    own, checked when it is freed: a write past the end is reported as an
    overrun, and a read past the end sees bytes that differ from block to
    block (every other one starting with a zero unit), so two blocks of equal
    contents compared one unit too far compare unequal and a scan for a zero
    unit that runs past the end stops there, where the platform's special
    pool would fault.

    The records are split into shards by address and the attempt counts into
    stripes by thread, each with a lock of its own, so threads that allocate
    and free at the same time do not wait for one another; fault injection
    takes a lock only while a fault is armed.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/pool.h>
#include <standin/verify.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "kernel_internal.h"
#include "stripes.h"

namespace
{

constexpr UCHAR NewBlockFill = 0xCD;
constexpr UCHAR FreedBlockFill = 0xDD;

// Under ASan the tail is left out: its own redzone sees both a write and a
// read past the end, and a tail of ours would hide the read from it.
#if defined(__SANITIZE_ADDRESS__)
#define STANDIN_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STANDIN_POOL_ASAN 1
#endif
#endif
#ifdef STANDIN_POOL_ASAN
constexpr size_t TailBytes = 0;
#else
constexpr size_t TailBytes = 16;
#endif

// The tail's byte I of the block with allocation number Sequence.  Every
// other block's tail starts with a zero unit, so that a scan for a zero unit
// that runs past the end finds one; the rest is a pattern of the block's
// own, so that a compare that runs past the end of two blocks sees them
// differ.  A thread's blocks take turns, as their numbers rise one by one.
UCHAR TailByte(ULONGLONG Sequence, size_t I)
{
    if (I < 2 && (Sequence & 1) == 0) {
        return 0;
    }
    ULONGLONG x = (Sequence + 1) * 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    return static_cast<UCHAR>((x >> (8 * (I % 8))) ^ (I * 0x3B));
}

struct Block {
    POOL_TYPE Type;
    ULONG Tag;
    SIZE_T Size;
    ULONGLONG Sequence; // allocation order, for a stable leak list
    // Freed and not handed out again: a second free of the address is a
    // double free rather than a foreign pointer.  The record stays, so a
    // block that the host allocator hands out again at the same address
    // reuses it instead of allocating a record of its own.
    bool Freed;
};

// The records of the blocks whose addresses fall into one shard.
struct alignas(standin::kernel::CacheLine) PoolShard {
    std::mutex Lock;
    std::unordered_map<PVOID, Block> Blocks;
};

// The allocation attempts of the threads of one stripe.
struct alignas(standin::kernel::CacheLine) AttemptStripe {
    std::mutex Lock;
    ULONG Attempts = 0;
    std::unordered_map<ULONG, ULONG> AttemptsByTag;
};

constexpr size_t ShardCount = 256; // eight threads of fixed addresses rarely share one
constexpr ULONGLONG SequenceChunk = 256;

struct PoolState {
    PoolShard Shards[ShardCount];
    AttemptStripe Stripes[standin::kernel::StripeCount];
    std::atomic<ULONGLONG> NextSequence{1};
    // Fault injection: Armed is set while a countdown runs or a tag fails,
    // and only then is FaultLock taken.
    std::atomic<bool> Armed{false};
    std::mutex FaultLock;
    ULONG FailCountdown = 0;
    ULONG FailedNthTag = 0;
    BOOLEAN FailedNth = FALSE;
    std::set<ULONG> FailingTags;
};

PoolState &Pool()
{
    static PoolState *state = new PoolState;
    return *state;
}

PoolShard &ShardOf(PoolState &Pool, PVOID Address)
{
    return Pool.Shards[standin::kernel::ShardOf(Address, ShardCount)];
}

// Allocation order, for a stable leak list: each thread takes its numbers in
// chunks, so they rise in the order of each thread's allocations.
ULONGLONG NextSequence(PoolState &Pool)
{
    thread_local ULONGLONG next = 0;
    thread_local ULONGLONG end = 0;
    if (next == end) {
        next = Pool.NextSequence.fetch_add(SequenceChunk, std::memory_order_relaxed);
        end = next + SequenceChunk;
    }
    return next++;
}

// The caller holds FaultLock.
void Rearm(PoolState &Pool)
{
    Pool.Armed.store(Pool.FailCountdown != 0 || !Pool.FailingTags.empty());
}

// Counts the attempt, and tells whether an injected fault makes it fail.
bool CountAttempt(PoolState &Pool, ULONG Tag)
{
    {
        AttemptStripe &stripe = Pool.Stripes[standin::kernel::ThreadStripe()];
        std::lock_guard guard(stripe.Lock);
        stripe.Attempts++;
        stripe.AttemptsByTag[Tag]++;
    }
    if (!Pool.Armed.load()) {
        return false;
    }
    std::lock_guard guard(Pool.FaultLock);
    bool fail = Pool.FailingTags.count(Tag) != 0;
    if (Pool.FailCountdown != 0 && --Pool.FailCountdown == 0) {
        fail = true;
        Pool.FailedNth = TRUE;
        Pool.FailedNthTag = Tag;
    }
    Rearm(Pool);
    return fail;
}

// Calls Visit(address, block) for every outstanding block, one shard at a time.
template <typename Visitor> void ForEachBlock(PoolState &Pool, Visitor Visit)
{
    for (PoolShard &shard : Pool.Shards) {
        std::lock_guard guard(shard.Lock);
        for (const auto &[address, block] : shard.Blocks) {
            if (!block.Freed) {
                Visit(address, block);
            }
        }
    }
}

PCSTR PoolTypeName(POOL_TYPE Type)
{
    switch (Type) {
    case NonPagedPool:
        return "NonPagedPool";
    case PagedPool:
        return "PagedPool";
    case NonPagedPoolNx:
        return "NonPagedPoolNx";
    }
    return "?";
}

bool KnownPoolType(POOL_TYPE Type)
{
    return Type == NonPagedPool || Type == PagedPool || Type == NonPagedPoolNx;
}

// The tag's four characters as the platform's pool tools show them.
std::string TagText(ULONG Tag)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((Tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

} // namespace

namespace standin::kernel
{

ULONG PoolLeakCount()
{
    ULONG count = 0;
    ForEachBlock(Pool(), [&count](PVOID, const Block &) { count++; });
    return count;
}

void DescribePoolLeaks(std::string &Out)
{
    std::map<ULONGLONG, std::pair<PVOID, Block>> ordered;
    ForEachBlock(Pool(), [&ordered](PVOID address, const Block &block) {
        ordered.emplace(block.Sequence, std::make_pair(address, block));
    });
    for (const auto &[sequence, entry] : ordered) {
        char line[160];
        snprintf(line, sizeof(line), "pool block '%s' (0x%08X) %s %zu bytes at %p\n", TagText(entry.second.Tag).c_str(),
                 static_cast<unsigned>(entry.second.Tag), PoolTypeName(entry.second.Type),
                 static_cast<size_t>(entry.second.Size), entry.first);
        Out += line;
    }
}

void ResetPool()
{
    PoolState &pool = Pool();
    for (PoolShard &shard : pool.Shards) {
        std::lock_guard guard(shard.Lock);
        for (auto &[address, block] : shard.Blocks) {
            if (!block.Freed) {
                free(address);
            }
        }
        shard.Blocks.clear();
    }
    for (AttemptStripe &stripe : pool.Stripes) {
        std::lock_guard guard(stripe.Lock);
        stripe.Attempts = 0;
        stripe.AttemptsByTag.clear();
    }
    std::lock_guard guard(pool.FaultLock);
    pool.FailCountdown = 0;
    pool.FailedNthTag = 0;
    pool.FailedNth = FALSE;
    pool.FailingTags.clear();
    Rearm(pool);
}

} // namespace standin::kernel

extern "C" {

NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    STANDIN_PLATFORM_CALL();
    if (!KnownPoolType(PoolType)) {
        StandinReportViolation("pool", "allocation of %zu bytes with tag '%s' from unknown pool type %d",
                               static_cast<size_t>(NumberOfBytes), TagText(Tag).c_str(), static_cast<int>(PoolType));
        return nullptr;
    }
    PoolState &pool = Pool();
    if (CountAttempt(pool, Tag)) {
        return nullptr;
    }
    // A block of 0 bytes is a real, distinct block that must be freed; the
    // host allocator gives one that cannot be read or written.
    if (NumberOfBytes > SIZE_MAX - TailBytes - 1) {
        return nullptr;
    }
    PVOID block = malloc(NumberOfBytes + TailBytes);
    if (block == nullptr && NumberOfBytes + TailBytes == 0) {
        block = malloc(1);
    }
    if (block == nullptr) {
        return nullptr;
    }
    memset(block, NewBlockFill, NumberOfBytes);
    ULONGLONG sequence = NextSequence(pool);
    for (size_t i = 0; i < TailBytes; i++) {
        static_cast<PUCHAR>(block)[NumberOfBytes + i] = TailByte(sequence, i);
    }
    PoolShard &shard = ShardOf(pool, block);
    std::lock_guard guard(shard.Lock);
    shard.Blocks[block] = Block{PoolType, Tag, NumberOfBytes, sequence, false};
    return block;
}

NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    STANDIN_PLATFORM_CALL();
    PoolShard &shard = ShardOf(Pool(), P);
    std::unique_lock guard(shard.Lock);
    auto found = shard.Blocks.find(P);
    if (found == shard.Blocks.end() || found->second.Freed) {
        bool doubleFree = found != shard.Blocks.end();
        guard.unlock();
        if (doubleFree) {
            StandinReportViolation("pool", "double free of the block at %p (tag '%s')", P, TagText(Tag).c_str());
        } else {
            StandinReportViolation("pool", "free of %p, which is not a pool block (tag '%s')", P, TagText(Tag).c_str());
        }
        return;
    }
    Block block = found->second;
    if (Tag != 0 && Tag != block.Tag) {
        guard.unlock();
        StandinReportViolation("pool", "free of the block at %p with tag '%s', but it was allocated with tag '%s'", P,
                               TagText(Tag).c_str(), TagText(block.Tag).c_str());
        return;
    }
    found->second.Freed = true;
    guard.unlock();
    for (size_t i = 0; i < TailBytes; i++) {
        if (static_cast<PUCHAR>(P)[block.Size + i] != TailByte(block.Sequence, i)) {
            StandinReportViolation("pool", "overrun of the block at %p (tag '%s', %zu bytes): byte %zu past its end was written",
                                   P, TagText(block.Tag).c_str(), static_cast<size_t>(block.Size), i);
            break;
        }
    }
    memset(P, FreedBlockFill, block.Size);
    free(P);
}

ULONG StandinPoolOutstandingCount(VOID)
{
    return standin::kernel::PoolLeakCount();
}

ULONG StandinPoolOutstandingByTag(ULONG Tag)
{
    ULONG count = 0;
    ForEachBlock(Pool(), [&count, Tag](PVOID, const Block &block) { count += block.Tag == Tag ? 1 : 0; });
    return count;
}

SIZE_T StandinPoolOutstandingBytesByTag(ULONG Tag)
{
    SIZE_T bytes = 0;
    ForEachBlock(Pool(), [&bytes, Tag](PVOID, const Block &block) { bytes += block.Tag == Tag ? block.Size : 0; });
    return bytes;
}

BOOLEAN StandinPoolQueryBlock(PVOID P, POOL_TYPE *PoolType, PULONG Tag, PSIZE_T Size)
{
    PoolShard &shard = ShardOf(Pool(), P);
    std::lock_guard guard(shard.Lock);
    auto found = shard.Blocks.find(P);
    if (found == shard.Blocks.end() || found->second.Freed) {
        return FALSE;
    }
    if (PoolType != nullptr) {
        *PoolType = found->second.Type;
    }
    if (Tag != nullptr) {
        *Tag = found->second.Tag;
    }
    if (Size != nullptr) {
        *Size = found->second.Size;
    }
    return TRUE;
}

ULONG StandinPoolAllocationCount(VOID)
{
    ULONG count = 0;
    for (AttemptStripe &stripe : Pool().Stripes) {
        std::lock_guard guard(stripe.Lock);
        count += stripe.Attempts;
    }
    return count;
}

ULONG StandinPoolAllocationCountByTag(ULONG Tag)
{
    ULONG count = 0;
    for (AttemptStripe &stripe : Pool().Stripes) {
        std::lock_guard guard(stripe.Lock);
        auto found = stripe.AttemptsByTag.find(Tag);
        count += found != stripe.AttemptsByTag.end() ? found->second : 0;
    }
    return count;
}

VOID StandinPoolFailNth(ULONG N)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.FaultLock);
    pool.FailCountdown = N;
    pool.FailedNth = FALSE;
    pool.FailedNthTag = 0;
    Rearm(pool);
}

BOOLEAN StandinPoolFailedNth(PULONG Tag)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.FaultLock);
    if (Tag != nullptr) {
        *Tag = pool.FailedNthTag;
    }
    return pool.FailedNth;
}

VOID StandinPoolFailTag(ULONG Tag, BOOLEAN Fail)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.FaultLock);
    if (Fail) {
        pool.FailingTags.insert(Tag);
    } else {
        pool.FailingTags.erase(Tag);
    }
    Rearm(pool);
}

VOID StandinPoolClearFaults(VOID)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.FaultLock);
    pool.FailCountdown = 0;
    pool.FailingTags.clear();
    Rearm(pool);
}

} // extern "C"
