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
    memory.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/pool.h>
#include <standin/verify.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kernel_internal.h"

namespace
{

constexpr UCHAR NewBlockFill = 0xCD;
constexpr UCHAR FreedBlockFill = 0xDD;

struct Block {
    POOL_TYPE Type;
    ULONG Tag;
    SIZE_T Size;
    ULONGLONG Sequence; // allocation order, for a stable leak list
};

struct PoolState {
    std::mutex Lock;
    std::unordered_map<PVOID, Block> Outstanding;
    // Addresses freed and not handed out again: a second free of one of
    // them is a double free rather than a foreign pointer.
    std::unordered_set<PVOID> Freed;
    ULONGLONG NextSequence = 1;
    ULONG Attempts = 0;
    std::unordered_map<ULONG, ULONG> AttemptsByTag;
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
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    return static_cast<ULONG>(pool.Outstanding.size());
}

void DescribePoolLeaks(std::string &Out)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    std::map<ULONGLONG, std::pair<PVOID, Block>> ordered;
    for (const auto &[address, block] : pool.Outstanding) {
        ordered.emplace(block.Sequence, std::make_pair(address, block));
    }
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
    std::lock_guard guard(pool.Lock);
    for (auto &[address, block] : pool.Outstanding) {
        free(address);
    }
    pool.Outstanding.clear();
    pool.Freed.clear();
    pool.Attempts = 0;
    pool.AttemptsByTag.clear();
    pool.FailCountdown = 0;
    pool.FailedNthTag = 0;
    pool.FailedNth = FALSE;
    pool.FailingTags.clear();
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
    {
        std::lock_guard guard(pool.Lock);
        pool.Attempts++;
        pool.AttemptsByTag[Tag]++;
        bool fail = pool.FailingTags.count(Tag) != 0;
        if (pool.FailCountdown != 0 && --pool.FailCountdown == 0) {
            fail = true;
            pool.FailedNth = TRUE;
            pool.FailedNthTag = Tag;
        }
        if (fail) {
            return nullptr;
        }
    }
    // A block of 0 bytes is a real, distinct block that must be freed; the
    // host allocator gives one that cannot be read or written.
    PVOID block = malloc(NumberOfBytes);
    if (block == nullptr && NumberOfBytes == 0) {
        block = malloc(1);
    }
    if (block == nullptr) {
        return nullptr;
    }
    memset(block, NewBlockFill, NumberOfBytes);
    std::lock_guard guard(pool.Lock);
    pool.Freed.erase(block);
    pool.Outstanding[block] = Block{PoolType, Tag, NumberOfBytes, pool.NextSequence++};
    return block;
}

NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    STANDIN_PLATFORM_CALL();
    PoolState &pool = Pool();
    std::unique_lock guard(pool.Lock);
    auto found = pool.Outstanding.find(P);
    if (found == pool.Outstanding.end()) {
        bool doubleFree = P != nullptr && pool.Freed.count(P) != 0;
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
    pool.Outstanding.erase(found);
    pool.Freed.insert(P);
    memset(P, FreedBlockFill, block.Size);
    free(P);
}

ULONG StandinPoolOutstandingCount(VOID)
{
    return standin::kernel::PoolLeakCount();
}

ULONG StandinPoolOutstandingByTag(ULONG Tag)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    ULONG count = 0;
    for (const auto &[address, block] : pool.Outstanding) {
        count += block.Tag == Tag ? 1 : 0;
    }
    return count;
}

SIZE_T StandinPoolOutstandingBytesByTag(ULONG Tag)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    SIZE_T bytes = 0;
    for (const auto &[address, block] : pool.Outstanding) {
        bytes += block.Tag == Tag ? block.Size : 0;
    }
    return bytes;
}

BOOLEAN StandinPoolQueryBlock(PVOID P, POOL_TYPE *PoolType, PULONG Tag, PSIZE_T Size)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    auto found = pool.Outstanding.find(P);
    if (found == pool.Outstanding.end()) {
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
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    return pool.Attempts;
}

ULONG StandinPoolAllocationCountByTag(ULONG Tag)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    auto found = pool.AttemptsByTag.find(Tag);
    return found != pool.AttemptsByTag.end() ? found->second : 0;
}

VOID StandinPoolFailNth(ULONG N)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    pool.FailCountdown = N;
    pool.FailedNth = FALSE;
    pool.FailedNthTag = 0;
}

BOOLEAN StandinPoolFailedNth(PULONG Tag)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    if (Tag != nullptr) {
        *Tag = pool.FailedNthTag;
    }
    return pool.FailedNth;
}

VOID StandinPoolFailTag(ULONG Tag, BOOLEAN Fail)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    if (Fail) {
        pool.FailingTags.insert(Tag);
    } else {
        pool.FailingTags.erase(Tag);
    }
}

VOID StandinPoolClearFaults(VOID)
{
    PoolState &pool = Pool();
    std::lock_guard guard(pool.Lock);
    pool.FailCountdown = 0;
    pool.FailingTags.clear();
}

} // extern "C"
