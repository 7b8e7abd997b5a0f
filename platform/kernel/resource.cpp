/*++

Module Name:

    resource.cpp

Abstract:

    Executive resources (reader/writer locks with recursive ownership),
    critical regions and the interlocked operations.

    An ERESOURCE is a plain structure; ExInitializeResourceLite gives it a host
    object (not pool memory: the driver does not allocate it) that is found
    again through a table of live resources, so a resource that was never
    initialised, or was deleted, is recognised without touching freed memory.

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

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "kernel_internal.h"

namespace
{

constexpr ULONG ResourceSignature = STANDIN_TAG('E', 'R', 'e', 's');

struct ResourceState {
    std::mutex Lock;
    std::condition_variable Changed;
    std::thread::id ExclusiveOwner; // default id when not owned exclusive
    ULONG ExclusiveCount = 0;
    std::unordered_map<std::thread::id, ULONG> SharedCount;
    ULONG ExclusiveWaiters = 0;
    PERESOURCE Resource; // the structure it was initialised for
};

struct ResourceTable {
    std::shared_mutex Lock;
    std::unordered_map<PVOID, std::shared_ptr<ResourceState>> Live;
};

ResourceTable &Resources()
{
    static ResourceTable *table = new ResourceTable;
    return *table;
}

//
// Critical regions: a depth per thread.  The generation lets a reset forget
// the depths of every thread, including threads it cannot reach.
//
std::atomic<ULONG> RegionGeneration{1};
std::atomic<LONG> RegionsEntered{0}; // entered and not left, all threads

struct RegionDepth {
    ULONG Generation = 0;
    ULONG Depth = 0;
};
thread_local RegionDepth ThreadRegion;

ULONG CurrentRegionDepth()
{
    if (ThreadRegion.Generation != RegionGeneration.load()) {
        ThreadRegion.Generation = RegionGeneration.load();
        ThreadRegion.Depth = 0;
    }
    return ThreadRegion.Depth;
}

std::shared_ptr<ResourceState> Lookup(PERESOURCE Resource, PCSTR Operation)
{
    std::shared_ptr<ResourceState> state;
    if (Resource != nullptr && Resource->Signature == ResourceSignature) {
        ResourceTable &table = Resources();
        std::shared_lock guard(table.Lock);
        auto found = table.Live.find(Resource->Implementation);
        if (found != table.Live.end() && found->second->Resource == Resource) {
            state = found->second;
        }
    }
    if (!state) {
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

bool HeldByAnyone(const ResourceState &State)
{
    if (State.ExclusiveCount != 0) {
        return true;
    }
    for (const auto &[thread, count] : State.SharedCount) {
        if (count != 0) {
            return true;
        }
    }
    return false;
}

ULONG SharedHeldBy(const ResourceState &State, std::thread::id Thread)
{
    auto found = State.SharedCount.find(Thread);
    return found != State.SharedCount.end() ? found->second : 0;
}

bool SharedHeldByOthers(const ResourceState &State, std::thread::id Thread)
{
    for (const auto &[holder, count] : State.SharedCount) {
        if (holder != Thread && count != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

namespace standin::kernel
{

ULONG ResourceLeakCount()
{
    ResourceTable &table = Resources();
    std::shared_lock guard(table.Lock);
    LONG regions = RegionsEntered.load();
    return static_cast<ULONG>(table.Live.size()) + (regions > 0 ? static_cast<ULONG>(regions) : 0);
}

void DescribeResourceLeaks(std::string &Out)
{
    ResourceTable &table = Resources();
    std::shared_lock guard(table.Lock);
    for (const auto &[implementation, state] : table.Live) {
        std::lock_guard stateGuard(state->Lock);
        char line[160];
        snprintf(line, sizeof(line), "resource at %p initialised and not deleted%s\n",
                 static_cast<void *>(state->Resource), HeldByAnyone(*state) ? " (still held)" : "");
        Out += line;
    }
    LONG regions = RegionsEntered.load();
    if (regions > 0) {
        Out += "critical regions entered and not left: " + std::to_string(regions) + "\n";
    }
}

void ResetResources()
{
    ResourceTable &table = Resources();
    std::unique_lock guard(table.Lock);
    table.Live.clear();
    RegionGeneration.fetch_add(1);
    RegionsEntered.store(0);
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
    if (Resource->Signature == ResourceSignature) {
        auto found = table.Live.find(Resource->Implementation);
        if (found != table.Live.end() && found->second->Resource == Resource) {
            guard.unlock();
            StandinReportViolation("resource", "ExInitializeResourceLite on %p, which is already initialised",
                                   static_cast<void *>(Resource));
            return STATUS_INVALID_PARAMETER;
        }
    }
    auto state = std::make_shared<ResourceState>();
    state->Resource = Resource;
    table.Live[state.get()] = state;
    Resource->Implementation = state.get();
    Resource->Signature = ResourceSignature;
    Resource->Reserved = 0;
    return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource)
{
    STANDIN_PLATFORM_CALL();
    std::shared_ptr<ResourceState> state = Lookup(Resource, "ExDeleteResourceLite");
    if (!state) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard stateGuard(state->Lock);
        if (HeldByAnyone(*state) || state->ExclusiveWaiters != 0) {
            StandinReportViolation("resource", "ExDeleteResourceLite on %p while it is held",
                                   static_cast<void *>(Resource));
            return STATUS_INVALID_PARAMETER;
        }
    }
    ResourceTable &table = Resources();
    std::unique_lock guard(table.Lock);
    table.Live.erase(state.get());
    Resource->Implementation = nullptr;
    Resource->Signature = 0;
    return STATUS_SUCCESS;
}

NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait)
{
    STANDIN_PLATFORM_CALL();
    std::shared_ptr<ResourceState> state = Lookup(Resource, "ExAcquireResourceExclusiveLite");
    if (!state) {
        return FALSE;
    }
    CheckCriticalRegion(Resource, "ExAcquireResourceExclusiveLite");
    std::thread::id self = std::this_thread::get_id();
    std::unique_lock stateGuard(state->Lock);
    if (state->ExclusiveCount != 0 && state->ExclusiveOwner == self) {
        state->ExclusiveCount++;
        return TRUE;
    }
    if (SharedHeldBy(*state, self) != 0) {
        stateGuard.unlock();
        StandinReportViolation("resource",
                               "ExAcquireResourceExclusiveLite on %p by a thread that holds it shared "
                               "(it would wait for itself)",
                               static_cast<void *>(Resource));
        return FALSE;
    }
    auto available = [&] { return state->ExclusiveCount == 0 && !SharedHeldByOthers(*state, self); };
    if (!available()) {
        if (!Wait) {
            return FALSE;
        }
        state->ExclusiveWaiters++;
        state->Changed.wait(stateGuard, available);
        state->ExclusiveWaiters--;
    }
    state->ExclusiveOwner = self;
    state->ExclusiveCount = 1;
    return TRUE;
}

NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait)
{
    STANDIN_PLATFORM_CALL();
    std::shared_ptr<ResourceState> state = Lookup(Resource, "ExAcquireResourceSharedLite");
    if (!state) {
        return FALSE;
    }
    CheckCriticalRegion(Resource, "ExAcquireResourceSharedLite");
    std::thread::id self = std::this_thread::get_id();
    std::unique_lock stateGuard(state->Lock);
    // The exclusive owner, and a thread already holding it shared, get it
    // again at once.
    if (state->ExclusiveCount != 0 && state->ExclusiveOwner == self) {
        state->ExclusiveCount++;
        return TRUE;
    }
    if (SharedHeldBy(*state, self) != 0) {
        state->SharedCount[self]++;
        return TRUE;
    }
    auto available = [&] { return state->ExclusiveCount == 0 && state->ExclusiveWaiters == 0; };
    if (!available()) {
        if (!Wait) {
            return FALSE;
        }
        state->Changed.wait(stateGuard, available);
    }
    state->SharedCount[self]++;
    return TRUE;
}

NTKERNELAPI VOID NTAPI ExReleaseResourceLite(PERESOURCE Resource)
{
    STANDIN_PLATFORM_CALL();
    std::shared_ptr<ResourceState> state = Lookup(Resource, "ExReleaseResourceLite");
    if (!state) {
        return;
    }
    std::thread::id self = std::this_thread::get_id();
    std::unique_lock stateGuard(state->Lock);
    if (state->ExclusiveCount != 0 && state->ExclusiveOwner == self) {
        if (--state->ExclusiveCount == 0) {
            state->ExclusiveOwner = std::thread::id();
        }
    } else if (SharedHeldBy(*state, self) != 0) {
        if (--state->SharedCount[self] == 0) {
            state->SharedCount.erase(self);
        }
    } else {
        stateGuard.unlock();
        StandinReportViolation("resource", "ExReleaseResourceLite on %p by a thread that does not hold it",
                               static_cast<void *>(Resource));
        return;
    }
    stateGuard.unlock();
    state->Changed.notify_all();
}

NTKERNELAPI BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource)
{
    std::shared_ptr<ResourceState> state = Lookup(Resource, "ExIsResourceAcquiredExclusiveLite");
    if (!state) {
        return FALSE;
    }
    std::lock_guard stateGuard(state->Lock);
    return state->ExclusiveCount != 0 && state->ExclusiveOwner == std::this_thread::get_id();
}

// How many times the calling thread holds the resource, shared or exclusive.
NTKERNELAPI ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource)
{
    std::shared_ptr<ResourceState> state = Lookup(Resource, "ExIsResourceAcquiredSharedLite");
    if (!state) {
        return 0;
    }
    std::thread::id self = std::this_thread::get_id();
    std::lock_guard stateGuard(state->Lock);
    if (state->ExclusiveCount != 0 && state->ExclusiveOwner == self) {
        return state->ExclusiveCount;
    }
    return SharedHeldBy(*state, self);
}

NTKERNELAPI VOID NTAPI KeEnterCriticalRegion(VOID)
{
    STANDIN_PLATFORM_CALL();
    CurrentRegionDepth();
    ThreadRegion.Depth++;
    RegionsEntered.fetch_add(1);
}

NTKERNELAPI VOID NTAPI KeLeaveCriticalRegion(VOID)
{
    STANDIN_PLATFORM_CALL();
    if (CurrentRegionDepth() == 0) {
        StandinReportViolation("resource", "KeLeaveCriticalRegion without a critical region entered");
        return;
    }
    ThreadRegion.Depth--;
    RegionsEntered.fetch_sub(1);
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
