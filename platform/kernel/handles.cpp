/*++

Module Name:

    handles.cpp

Abstract:

    The kernel handle table: registry keys and tokens.  Handle values are
    multiples of four, never reused, so a stale handle, or one closed twice,
    is always recognised; ZwClose closes a handle of either kind.

    The table is split into shards, each with its own lock, and every thread
    takes its handle values in runs that fall into one shard, so threads that
    open and close handles at the same time do not wait for one another.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/verify.h>

#include <fltKernel.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel_internal.h"
#include "stripes.h"

namespace
{

using standin::kernel::HandleKind;
using standin::kernel::HandleObject;

struct HandleEntry {
    HandleKind Kind;
    std::shared_ptr<HandleObject> Object;
    ACCESS_MASK GrantedAccess;
};

constexpr size_t ShardCount = 64;
constexpr ULONG_PTR HandleStep = 4;
constexpr ULONG_PTR RunLength = 64; // handle values a thread takes at a time

using OpenHandles = std::unordered_map<ULONG_PTR, HandleEntry>;

struct alignas(standin::kernel::CacheLine) HandleShard {
    std::mutex Lock;
    OpenHandles Open;
    // The record of the handle closed last, kept for the next open, so a
    // handle opened and closed on every create allocates nothing.
    OpenHandles::node_type Spare;
};

struct HandleTable {
    HandleShard Shards[ShardCount];
    // Not reset with the table, so a handle of an earlier test never names
    // an object of a later one.
    std::atomic<ULONG_PTR> Next{0x1000};
};

HandleTable &Handles()
{
    static HandleTable *table = new HandleTable;
    return *table;
}

// A run of handle values lies in one shard.
HandleShard &ShardOf(HandleTable &Table, ULONG_PTR Value)
{
    return Table.Shards[(Value / (HandleStep * RunLength)) % ShardCount];
}

ULONG_PTR NextHandleValue(HandleTable &Table)
{
    thread_local ULONG_PTR next = 0;
    thread_local ULONG_PTR end = 0;
    if (next == end) {
        next = Table.Next.fetch_add(HandleStep * RunLength, std::memory_order_relaxed);
        end = next + HandleStep * RunLength;
    }
    ULONG_PTR value = next;
    next += HandleStep;
    return value;
}

PCSTR KindName(HandleKind Kind)
{
    return Kind == HandleKind::RegistryKey ? "registry key" : "token";
}

} // namespace

namespace standin::kernel
{

HANDLE InsertHandle(HandleKind Kind, std::shared_ptr<HandleObject> Object, ACCESS_MASK GrantedAccess)
{
    HandleTable &table = Handles();
    ULONG_PTR value = NextHandleValue(table);
    HandleShard &shard = ShardOf(table, value);
    std::lock_guard guard(shard.Lock);
    if (shard.Spare) {
        shard.Spare.key() = value;
        shard.Spare.mapped() = HandleEntry{Kind, std::move(Object), GrantedAccess};
        shard.Open.insert(std::move(shard.Spare));
        shard.Spare = OpenHandles::node_type();
    } else {
        shard.Open.emplace(value, HandleEntry{Kind, std::move(Object), GrantedAccess});
    }
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE Handle, HandleKind Kind, ACCESS_MASK *GrantedAccess)
{
    ULONG_PTR value = reinterpret_cast<ULONG_PTR>(Handle);
    HandleShard &shard = ShardOf(Handles(), value);
    std::lock_guard guard(shard.Lock);
    auto found = shard.Open.find(value);
    if (found == shard.Open.end() || found->second.Kind != Kind) {
        return nullptr;
    }
    if (GrantedAccess != nullptr) {
        *GrantedAccess = found->second.GrantedAccess;
    }
    return found->second.Object;
}

NTSTATUS UseHandle(HANDLE Handle, HandleKind Kind, NTSTATUS (*Use)(HandleObject &Object, ACCESS_MASK GrantedAccess,
                                                                   PVOID Context),
                   PVOID Context)
{
    ULONG_PTR value = reinterpret_cast<ULONG_PTR>(Handle);
    HandleShard &shard = ShardOf(Handles(), value);
    std::lock_guard guard(shard.Lock);
    auto found = shard.Open.find(value);
    if (found == shard.Open.end() || found->second.Kind != Kind) {
        return STATUS_INVALID_HANDLE;
    }
    return Use(*found->second.Object, found->second.GrantedAccess, Context);
}

ULONG OpenHandleCount(HandleKind Kind)
{
    ULONG count = 0;
    for (HandleShard &shard : Handles().Shards) {
        std::lock_guard guard(shard.Lock);
        for (const auto &[value, entry] : shard.Open) {
            count += entry.Kind == Kind ? 1 : 0;
        }
    }
    return count;
}

ULONG OpenHandleCountAll()
{
    ULONG count = 0;
    for (HandleShard &shard : Handles().Shards) {
        std::lock_guard guard(shard.Lock);
        count += static_cast<ULONG>(shard.Open.size());
    }
    return count;
}

void DescribeHandles(std::string &Out)
{
    std::map<ULONG_PTR, HandleEntry> ordered;
    for (HandleShard &shard : Handles().Shards) {
        std::lock_guard guard(shard.Lock);
        ordered.insert(shard.Open.begin(), shard.Open.end());
    }
    for (const auto &[value, entry] : ordered) {
        char prefix[96];
        snprintf(prefix, sizeof(prefix), "handle 0x%llx (%s, access 0x%X): ", static_cast<unsigned long long>(value),
                 KindName(entry.Kind), static_cast<unsigned>(entry.GrantedAccess));
        Out += prefix;
        Out += entry.Object->Describe();
        Out += "\n";
    }
}

void ResetHandles()
{
    std::vector<OpenHandles> closed(ShardCount);
    HandleTable &table = Handles();
    for (size_t i = 0; i < ShardCount; i++) {
        std::lock_guard guard(table.Shards[i].Lock);
        closed[i].swap(table.Shards[i].Open);
    }
    // The objects go away here, outside the table's locks.
}

} // namespace standin::kernel

extern "C" {

NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    STANDIN_PLATFORM_CALL();
    std::shared_ptr<HandleObject> object;
    ULONG_PTR value = reinterpret_cast<ULONG_PTR>(Handle);
    HandleShard &shard = ShardOf(Handles(), value);
    {
        std::lock_guard guard(shard.Lock);
        auto found = shard.Open.find(value);
        if (found != shard.Open.end()) {
            object = std::move(found->second.Object);
            if (shard.Spare) {
                shard.Open.erase(found);
            } else {
                shard.Spare = shard.Open.extract(found);
            }
        }
    }
    if (!object) {
        StandinReportViolation("handle", "ZwClose of %p, which is not an open handle", Handle);
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

} // extern "C"
