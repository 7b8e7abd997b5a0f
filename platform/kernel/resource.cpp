/*++

Module Name:

    resource.cpp

Abstract:

    Executive resources (reader/writer locks with recursive ownership),
    critical regions and the interlocked operations.

    An ERESOURCE is a plain structure; ExInitializeResourceLite gives it a host
    object (not pool memory: the driver does not allocate it) and marks the
    structure with a signature and the number of the current reset, so a
    resource that was never initialised, was deleted, or belongs to an earlier
    test is recognised without touching freed memory.

    A shared acquire and its release take no lock of the process or of the
    resource: the shared holders are counted per stripe of threads, and what
    each thread holds is its own bookkeeping, so readers on many processors
    do not wait for each other, as on the platform.  Exclusive acquires take
    the resource's own lock.

    Rules that the stand-in checks (each a violation):
      - an acquire outside a critical region;
      - a release by a thread that does not hold the resource;
      - a delete while any thread holds it;
      - an exclusive acquire by a thread that holds the resource shared (it
        would wait for itself forever: reported, and refused, instead);
      - leaving a critical region that was never entered;
      - any use of a resource that is not initialised, or deleted.
    An exclusive owner may acquire again, exclusive or shared, recursively.
    A shared acquire by a thread that does not hold the resource yet waits
    while an exclusive acquire is waiting, so writers are not starved.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/pool.h>
#include <standin/verify.h>

#include <fltKernel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kernel_internal.h"
#include "stripes.h"

namespace
{

using standin::kernel::Padded;
using standin::kernel::StripeCount;
using standin::kernel::ThreadStripe;

constexpr ULONG ResourceSignature = STANDIN_TAG('E', 'R', 'e', 's');

//
// One resource.  Shared holds are counted per stripe of threads, so readers
// on different processors touch different cache lines and take no lock; an
// exclusive acquire announces itself in Writers, after which new readers step
// back and wait, and it waits until every stripe is empty.  Both sides write
// their own word and then read the other's, all sequentially consistent, so
// either the reader sees the writer or the writer sees the reader.  Which
// thread holds what is the thread's own bookkeeping (ThreadHoldings).
//
struct ResourceState {
    PERESOURCE Resource = nullptr; // the structure it was initialised for
    Padded<std::atomic<LONG>> Readers[StripeCount];
    alignas(standin::kernel::CacheLine) std::atomic<LONG> Writers{0}; // exclusive acquires waiting or granted
    std::mutex Lock;                                                  // the fields below and the waits
    std::condition_variable Changed;
    bool ExclusiveHeld = false;
    bool Deleted = false;

    LONG ReaderCount() const
    {
        LONG count = 0;
        for (const auto &stripe : Readers) {
            count += stripe.Value.load();
        }
        return count;
    }
};

//
// Resources by state.  Deleted resources stay here (Deleted set) until the
// next reset, so a stale copy of a deleted ERESOURCE still names memory of
// ours.  The lock is taken by initialise, delete, reset and the leak report,
// never by an acquire or a release.
//
struct ResourceTable {
    std::mutex Lock;
    std::unordered_map<ResourceState *, std::unique_ptr<ResourceState>> States;
};

ResourceTable &Resources()
{
    static ResourceTable *table = new ResourceTable;
    return *table;
}

// Counts resets; an ERESOURCE keeps the count of its initialisation in
// Reserved, so one from before a reset is recognised without following its
// Implementation pointer.
std::atomic<ULONG> ResourceGeneration{1};

//
// What the calling thread holds: per resource, the shared count or the
// exclusive count (an exclusive owner's shared acquires count as exclusive).
//
struct Holding {
    ResourceState *State;
    ULONG Shared;
    ULONG Exclusive;
};

struct ThreadHoldings {
    ULONG Generation = 0;
    std::vector<Holding> List;
};
thread_local ThreadHoldings Held;

std::vector<Holding> &CurrentHoldings()
{
    ULONG generation = ResourceGeneration.load(std::memory_order_relaxed);
    if (Held.Generation != generation) {
        Held.Generation = generation;
        Held.List.clear();
    }
    return Held.List;
}

Holding *FindHolding(ResourceState *State)
{
    for (Holding &holding : CurrentHoldings()) {
        if (holding.State == State) {
            return &holding;
        }
    }
    return nullptr;
}

void DropHolding(ResourceState *State)
{
    std::vector<Holding> &list = CurrentHoldings();
    list.erase(std::remove_if(list.begin(), list.end(), [State](const Holding &h) { return h.State == State; }),
               list.end());
}

//
// Critical regions: a depth per thread.  The generation lets a reset forget
// the depths of every thread, including threads it cannot reach.
//
std::atomic<ULONG> RegionGeneration{1};
standin::kernel::StripedCounter RegionsEntered; // entered and not left, all threads

struct RegionDepth {
    ULONG Generation = 0;
    ULONG Depth = 0;
};
thread_local RegionDepth ThreadRegion;

ULONG CurrentRegionDepth()
{
    ULONG generation = RegionGeneration.load(std::memory_order_relaxed);
    if (ThreadRegion.Generation != generation) {
        ThreadRegion.Generation = generation;
        ThreadRegion.Depth = 0;
    }
    return ThreadRegion.Depth;
}

ResourceState *Lookup(PERESOURCE Resource, PCSTR Operation)
{
    ResourceState *state = nullptr;
    if (Resource != nullptr && Resource->Signature == ResourceSignature &&
        Resource->Reserved == ResourceGeneration.load(std::memory_order_relaxed)) {
        state = static_cast<ResourceState *>(Resource->Implementation);
        if (state != nullptr && state->Resource != Resource) {
            state = nullptr;
        }
    }
    if (state == nullptr) {
        StandinReportViolation("resource", "%s on %p, which is not an initialised resource", Operation,
                               static_cast<void *>(Resource));
    }
    return state;
}

void CheckCriticalRegion(PERESOURCE Resource, PCSTR Operation)
{
    if (CurrentRegionDepth() == 0) {
        StandinReportViolation("resource", "%s on %p outside a critical region", Operation,
                               static_cast<void *>(Resource));
    }
}

// The caller holds State.Lock.
bool HeldByAnyone(const ResourceState &State)
{
    return State.ExclusiveHeld || State.ReaderCount() != 0;
}

} // namespace

namespace standin::kernel
{

ULONG ResourceLeakCount()
{
    ResourceTable &table = Resources();
    std::lock_guard guard(table.Lock);
    ULONG count = 0;
    for (const auto &[key, state] : table.States) {
        count += state->Deleted ? 0 : 1;
    }
    long regions = RegionsEntered.Sum();
    return count + (regions > 0 ? static_cast<ULONG>(regions) : 0);
}

void DescribeResourceLeaks(std::string &Out)
{
    ResourceTable &table = Resources();
    std::lock_guard guard(table.Lock);
    for (const auto &[key, state] : table.States) {
        if (state->Deleted) {
            continue;
        }
        std::lock_guard stateGuard(state->Lock);
        char line[160];
        snprintf(line, sizeof(line), "resource at %p initialised and not deleted%s\n",
                 static_cast<void *>(state->Resource), HeldByAnyone(*state) ? " (still held)" : "");
        Out += line;
    }
    long regions = RegionsEntered.Sum();
    if (regions > 0) {
        Out += "critical regions entered and not left: " + std::to_string(regions) + "\n";
    }
}

void ResetResources()
{
    std::unordered_map<ResourceState *, std::unique_ptr<ResourceState>> gone;
    ResourceTable &table = Resources();
    {
        std::lock_guard guard(table.Lock);
        gone.swap(table.States);
        ResourceGeneration.fetch_add(1);
        RegionGeneration.fetch_add(1);
        RegionsEntered.Clear();
    }
}

} // namespace standin::kernel

extern "C" {

NTKERNELAPI NTSTATUS NTAPI ExInitializeResourceLite(PERESOURCE Resource)
{
    STANDIN_PLATFORM_CALL();
    if (Resource == nullptr) {
        StandinReportViolation("resource", "ExInitializeResourceLite with a NULL resource");
        return STATUS_INVALID_PARAMETER;
    }
    ResourceTable &table = Resources();
    std::unique_lock guard(table.Lock);
    if (Resource->Signature == ResourceSignature && Resource->Reserved == ResourceGeneration.load()) {
        auto found = table.States.find(static_cast<ResourceState *>(Resource->Implementation));
        if (found != table.States.end() && found->second->Resource == Resource && !found->second->Deleted) {
            guard.unlock();
            StandinReportViolation("resource", "ExInitializeResourceLite on %p, which is already initialised",
                                   static_cast<void *>(Resource));
            return STATUS_INVALID_PARAMETER;
        }
    }
    auto state = std::make_unique<ResourceState>();
    state->Resource = Resource;
    Resource->Implementation = state.get();
    Resource->Signature = ResourceSignature;
    Resource->Reserved = ResourceGeneration.load();
    table.States.emplace(state.get(), std::move(state));
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource)
{
    STANDIN_PLATFORM_CALL();
    ResourceState *state = Lookup(Resource, "ExDeleteResourceLite");
    if (state == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ResourceTable &table = Resources();
    std::lock_guard guard(table.Lock);
    {
        std::lock_guard stateGuard(state->Lock);
        if (HeldByAnyone(*state) || state->Writers.load() != 0) {
            StandinReportViolation("resource", "ExDeleteResourceLite on %p while it is held",
                                   static_cast<void *>(Resource));
            return STATUS_INVALID_PARAMETER;
        }
        state->Deleted = true;
        state->Resource = nullptr;
    }
    Resource->Implementation = nullptr;
    Resource->Signature = 0;
    return STATUS_SUCCESS;
}

NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait)
{
    STANDIN_PLATFORM_CALL();
    ResourceState *state = Lookup(Resource, "ExAcquireResourceExclusiveLite");
    if (state == nullptr) {
        return FALSE;
    }
    CheckCriticalRegion(Resource, "ExAcquireResourceExclusiveLite");
    Holding *holding = FindHolding(state);
    if (holding != nullptr && holding->Exclusive != 0) {
        holding->Exclusive++;
        return TRUE;
    }
    if (holding != nullptr && holding->Shared != 0) {
        StandinReportViolation("resource",
                               "ExAcquireResourceExclusiveLite on %p by a thread that holds it shared "
                               "(it would wait for itself)",
                               static_cast<void *>(Resource));
        return FALSE;
    }
    {
        std::unique_lock stateGuard(state->Lock);
        state->Writers.fetch_add(1);
        auto available = [state] { return !state->ExclusiveHeld && state->ReaderCount() == 0; };
        if (!available()) {
            if (!Wait) {
                state->Writers.fetch_sub(1);
                state->Changed.notify_all(); // readers that stepped back for this acquire
                return FALSE;
            }
            state->Changed.wait(stateGuard, available);
        }
        state->ExclusiveHeld = true;
    }
    CurrentHoldings().push_back(Holding{state, 0, 1});
    return TRUE;
}

NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait)
{
    STANDIN_PLATFORM_CALL();
    ResourceState *state = Lookup(Resource, "ExAcquireResourceSharedLite");
    if (state == nullptr) {
        return FALSE;
    }
    CheckCriticalRegion(Resource, "ExAcquireResourceSharedLite");
    // The exclusive owner, and a thread already holding it shared, get it
    // again at once.
    Holding *holding = FindHolding(state);
    if (holding != nullptr) {
        (holding->Exclusive != 0 ? holding->Exclusive : holding->Shared)++;
        return TRUE;
    }
    std::atomic<LONG> &stripe = state->Readers[ThreadStripe()].Value;
    for (;;) {
        stripe.fetch_add(1);
        if (state->Writers.load() == 0) {
            break;
        }
        // An exclusive acquire is waiting or granted: step back, tell it the
        // count went down again, and wait until no exclusive acquire is left.
        stripe.fetch_sub(1);
        std::unique_lock stateGuard(state->Lock);
        state->Changed.notify_all();
        if (!Wait) {
            return FALSE;
        }
        state->Changed.wait(stateGuard, [state] { return state->Writers.load() == 0; });
    }
    CurrentHoldings().push_back(Holding{state, 1, 0});
    return TRUE;
}

NTKERNELAPI VOID NTAPI ExReleaseResourceLite(PERESOURCE Resource)
{
    STANDIN_PLATFORM_CALL();
    ResourceState *state = Lookup(Resource, "ExReleaseResourceLite");
    if (state == nullptr) {
        return;
    }
    Holding *holding = FindHolding(state);
    if (holding == nullptr) {
        StandinReportViolation("resource", "ExReleaseResourceLite on %p by a thread that does not hold it",
                               static_cast<void *>(Resource));
        return;
    }
    if (holding->Exclusive != 0) {
        if (--holding->Exclusive != 0) {
            return;
        }
        DropHolding(state);
        std::lock_guard stateGuard(state->Lock);
        state->ExclusiveHeld = false;
        state->Writers.fetch_sub(1);
        state->Changed.notify_all();
        return;
    }
    if (--holding->Shared != 0) {
        return;
    }
    DropHolding(state);
    state->Readers[ThreadStripe()].Value.fetch_sub(1);
    if (state->Writers.load() != 0) {
        std::lock_guard stateGuard(state->Lock);
        state->Changed.notify_all();
    }
}

NTKERNELAPI BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource)
{
    ResourceState *state = Lookup(Resource, "ExIsResourceAcquiredExclusiveLite");
    if (state == nullptr) {
        return FALSE;
    }
    Holding *holding = FindHolding(state);
    return holding != nullptr && holding->Exclusive != 0 ? TRUE : FALSE;
}

// How many times the calling thread holds the resource, shared or exclusive.
NTKERNELAPI ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource)
{
    ResourceState *state = Lookup(Resource, "ExIsResourceAcquiredSharedLite");
    if (state == nullptr) {
        return 0;
    }
    Holding *holding = FindHolding(state);
    if (holding == nullptr) {
        return 0;
    }
    return holding->Exclusive != 0 ? holding->Exclusive : holding->Shared;
}

NTKERNELAPI VOID NTAPI KeEnterCriticalRegion(VOID)
{
    STANDIN_PLATFORM_CALL();
    CurrentRegionDepth();
    ThreadRegion.Depth++;
    RegionsEntered.Add(1);
}

NTKERNELAPI VOID NTAPI KeLeaveCriticalRegion(VOID)
{
    STANDIN_PLATFORM_CALL();
    if (CurrentRegionDepth() == 0) {
        StandinReportViolation("resource", "KeLeaveCriticalRegion without a critical region entered");
        return;
    }
    ThreadRegion.Depth--;
    RegionsEntered.Add(-1);
}

//
// Interlocked operations, full barriers as on the platform.
//
static void CheckAligned(const volatile void *Target, PCSTR Operation)
{
    if ((reinterpret_cast<ULONG_PTR>(Target) & 3) != 0) {
        StandinReportViolation("interlocked", "%s on the unaligned address %p", Operation, const_cast<void *>(Target));
    }
}

NTKERNELAPI LONG NTAPI InterlockedExchange(LONG volatile *Target, LONG Value)
{
    CheckAligned(Target, "InterlockedExchange");
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

NTKERNELAPI LONG NTAPI InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand)
{
    CheckAligned(Destination, "InterlockedCompareExchange");
    LONG expected = Comparand;
    __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

NTKERNELAPI LONG NTAPI InterlockedIncrement(LONG volatile *Addend)
{
    CheckAligned(Addend, "InterlockedIncrement");
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

NTKERNELAPI LONG NTAPI InterlockedDecrement(LONG volatile *Addend)
{
    CheckAligned(Addend, "InterlockedDecrement");
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

//
// One aligned 32-bit access without ordering: a relaxed atomic on the host,
// so a store and a load on two threads are not a data race.
//
NTKERNELAPI VOID NTAPI WriteULongNoFence(ULONG volatile *Destination, ULONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

NTKERNELAPI ULONG NTAPI ReadULongNoFence(ULONG const volatile *Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}

} // extern "C"
