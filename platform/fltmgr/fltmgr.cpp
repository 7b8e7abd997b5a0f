/*++

Module Name:

    fltmgr.cpp

Abstract:

    The stand-in Filter Manager: filter registration, instances on volumes,
    the filter rundown, operations through the instances, name information
    and the dirty rule of callback data.

    One lock guards the filters, volumes and instances; no callback is ever
    called with it held.  The callback data in flight and the name
    information handed out are kept apart, in shards by address with a lock
    each, so the calls a filter makes on every create (the name query and its
    release, the dirty mark) do not wait for other threads' creates.  Every call into a filter runs under the filter's rundown, which
    FltUnregisterFilter closes and then waits on, so no callback starts once
    unregistering has begun and none runs after it returned.  Filter objects
    stay in memory (unregistered) until the next reset, so that a late call
    with a stale filter is reported instead of reaching freed memory.

Environment:

    Stand-in platform, kernel side.

--*/

#include "fltmgr_internal.h"
#include "fltmgr_stack.h"
#include "kernel/stripes.h"

#include <standin/fltmgr.h>
#include <standin/pool.h>
#include <standin/verify.h>

#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace
{

// Runs file system operations through registered filters and checks that the filters keep the
// rules. A driver registers a filter, starting it offers it the mounted volumes, and an accepted
// offer puts an instance on the volume; StandinFltPerformOperation then walks those instances down
// to the file system and back up. The shared state sits in one object reached through Global().
// Where locks nest, AttachLock comes before Lock, Lock before a shard's lock, and NameFaultLock
// last. Unregistering closes the rundown, waits for it to drain and then tears the instances down.
const ULONG NameInformationTag = STANDIN_TAG('S', 'n', 'N', 'i');
const char Subsystem[] = "fltmgr";

// A filter moves through these states in one direction. Unregistering refuses new rundowns while
// callbacks already running finish; Unregistered is set once the last instance is gone.
enum class FilterState { Registered, Unregistering, Unregistered };
// Detaching is set under Lock by the thread that will tear the instance down. As the others pick
// Attached instances only, an instance is torn down once.
enum class InstanceState { Attached, Detaching };

// Either pointer may be null, which means that the filter is not called at that stage.
struct Operation {
    PFLT_PRE_OPERATION_CALLBACK Pre;
    PFLT_POST_OPERATION_CALLBACK Post;
};

} // namespace

// Owned by State::Filters. An instance is listed both here and on its volume; the two entries are
// added and removed under Lock.
struct _FLT_FILTER {
    PDRIVER_OBJECT Driver = nullptr;
    FLT_REGISTRATION Registration{};
    // Keyed by major function, with at most one entry for each, since FltRegisterFilter refuses a
    // table that names one twice.
    std::map<UCHAR, Operation> Operations;
    // Copied from State::Altitudes at registration. A later StandinFltSetDriverAltitude does not
    // move a registered filter, so the sorted instance lists stay in order.
    ULONG Altitude = 0;
    // Registration order, which decides between filters of equal altitude.
    ULONGLONG Sequence = 0;
    FilterState State = FilterState::Registered;
    // Set by FltStartFiltering. Until then a newly mounted volume is not offered to the filter and
    // a manual attach is refused.
    bool Started = false;
    // Number of holds that keep the filter from finishing its unregistration. Changed under Lock;
    // FltUnregisterFilter waits for zero.
    LONG Rundown = 0;
    std::vector<PFLT_INSTANCE> Instances;
};

struct _FLT_VOLUME {
    std::u16string Name;
    // Kept ready so that a lookup has to upper-case just the name it is looking for.
    std::u16string UpcaseName;
    DEVICE_TYPE DeviceType = 0;
    FLT_FILESYSTEM_TYPE FilesystemType = FLT_FSTYPE_UNKNOWN;
    // Once set, lookups by name, new offers and new operations pass the volume over.
    bool Dismounting = false;
    std::vector<PFLT_INSTANCE> Instances; // descending altitude
};

struct _FLT_INSTANCE {
    PFLT_FILTER Filter = nullptr;
    PFLT_VOLUME Volume = nullptr;
    InstanceState State = InstanceState::Attached;
    // Operations now holding a pointer to this instance. Teardown waits for zero before it deletes
    // the instance.
    LONG Operations = 0;
};

namespace
{

// One pool allocation holds the count, the structure the filter sees and the characters, so a
// single free releases them together. The filter gets a pointer to Information, and the shard's
// map leads from that address back to the block.
struct NameBlock {
    LONG References;
    FLT_FILE_NAME_INFORMATION Information;
    // the name's characters follow
};

// A countdown to a failure: N of 0 is off, and STANDIN_FAULT_ALWAYS fails each call without
// counting. Hit changes N, so its callers hold the lock that guards the fault.
struct Fault {
    ULONG N = 0;
    NTSTATUS Status = STATUS_SUCCESS;

    //
    // TRUE (with the status) when this call is the one to fail.
    //
    bool Hit(NTSTATUS *Result)
    {
        if (N == 0) {
            return false;
        }
        if (N == STANDIN_FAULT_ALWAYS) {
            *Result = Status;
            return true;
        }
        // With N at 3 the first two calls pass, leaving 2 and then 1, and the third fails. N is
        // then 0, so the calls after it succeed again.
        if (--N == 0) {
            *Result = Status;
            return true;
        }
        return false;
    }
};

//
// The callback data in flight and the name information outstanding whose
// addresses fall into one shard.
//
using NameMap = std::unordered_map<PFLT_FILE_NAME_INFORMATION, NameBlock *>;

// The alignment keeps neighbouring shards from sharing a cache line, so that threads working in
// different shards do not slow each other down.
struct alignas(standin::kernel::CacheLine) DataShard {
    std::mutex Lock;
    // Tested by address, so a pointer passed in by a filter can be checked without reading what it
    // points to.
    std::unordered_set<StandinCallbackData *> InFlight;
    NameMap Names;
    // Holding on to one map node saves a free and an allocation for each release and query pair
    // that lands in this shard.
    NameMap::node_type Spare; // the record of the name released last, for the next query
};

constexpr size_t DataShardCount = 256; // eight threads of fixed addresses rarely share one

struct State {
    std::mutex Lock;
    // One condition serves the waits on rundowns, on operation counts and on instance lists. The
    // waiters differ in what they wait for, hence notify_all.
    std::condition_variable Changed;
    // Held while setup callbacks run, when Lock cannot be.
    std::mutex AttachLock;                             // one offer or dismount at a time
    std::vector<std::unique_ptr<_FLT_FILTER>> Filters; // unregistered ones too, until reset
    // Raw pointers: a volume belongs to this list until StandinFltFreeVolume removes and deletes
    // it.
    std::vector<PFLT_VOLUME> Volumes;                  // not yet freed
    DataShard Shards[DataShardCount];
    // Keyed by driver rather than filter, because the altitude is set before the filter exists.
    std::map<PDRIVER_OBJECT, ULONG> Altitudes;
    ULONGLONG NextSequence = 1;
    Fault RegisterFault;
    Fault StartFault;
    Fault NameFault;
    std::mutex NameFaultLock;                // NameFault; taken last, after any other lock
    // Lets a name query skip NameFaultLock with one atomic read when no fault is set.
    std::atomic<bool> NameFaultArmed{false}; // NameFault set; only then is NameFaultLock taken
};

State &Global()
{
    static State *TheState = new State; // never destroyed: other threads may outlive main
    return *TheState;
}

//
// The rundowns the calling thread holds, to catch FltUnregisterFilter called
// from within one of the filter's own callbacks.
//
thread_local std::vector<PFLT_FILTER> HeldRundowns;

// Declared ahead because EnsureInitialised hands both to the kernel side before they are defined.
void Reset();
ULONG DescribeLeftovers(PCHAR Buffer, SIZE_T Size);

// Registers the two hooks once, however many threads arrive together. The calls that can come
// first, such as registering, mounting or setting a fault, go through it.
void EnsureInitialised()
{
    static std::once_flag Once;
    std::call_once(Once, [] {
        StandinRegisterResetHook(Reset);
        StandinRegisterLeakHook(DescribeLeftovers);
    });
}

// Compares addresses without following Filter, so a stale pointer can be tested. Unregistered
// filters are still known until a reset. The caller holds Lock.
bool IsKnownFilter(State &S, PFLT_FILTER Filter)
{
    for (auto &Known : S.Filters) {
        if (Known.get() == Filter) {
            return true;
        }
    }
    return false;
}

// Removes one entry, the latest, because a thread may hold the same filter's rundown several
// times. A thread without an entry for Filter is left as it is.
void ForgetHeld(PFLT_FILTER Filter)
{
    auto Found = std::find(HeldRundowns.rbegin(), HeldRundowns.rend(), Filter);
    if (Found != HeldRundowns.rend()) {
        // The base of a reverse iterator lies one past the element it refers to, so the step with
        // std::next is what makes erase hit the element found.
        HeldRundowns.erase(std::next(Found).base());
    }
}

LONG HeldByThisThread(PFLT_FILTER Filter)
{
    return (LONG)std::count(HeldRundowns.begin(), HeldRundowns.end(), Filter);
}

//
// Acquires the rundown without reporting anything; the caller holds the lock.
//
bool AcquireLocked(PFLT_FILTER Filter)
{
    // Refuses from the moment unregistering begins, so the count that FltUnregisterFilter waits on
    // can only fall.
    if (Filter->State != FilterState::Registered) {
        return false;
    }
    Filter->Rundown++;
    HeldRundowns.push_back(Filter);
    return true;
}

// The caller holds Lock. A release that has no matching acquire is reported and leaves the count
// at zero instead of making it negative.
void ReleaseLocked(State &S, PFLT_FILTER Filter)
{
    if (Filter->Rundown <= 0) {
        StandinReportViolation(Subsystem, "rundown of filter %p released more often than acquired", (void *)Filter);
        return;
    }
    Filter->Rundown--;
    ForgetHeld(Filter);
    // Notifies on each release, not just the last: StandinFltPerformOperation lowers an instance's
    // operation count right before calling this and relies on this wake-up.
    S.Changed.notify_all();
}

// Members not set here stay zero. The result is a copy per callback, so what one filter writes
// into it does not reach the next.
FLT_RELATED_OBJECTS MakeRelated(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject)
{
    FLT_RELATED_OBJECTS Related{};
    Related.Size = sizeof(FLT_RELATED_OBJECTS);
    Related.Filter = Instance->Filter;
    Related.Volume = Instance->Volume;
    Related.Instance = Instance;
    Related.FileObject = FileObject;
    return Related;
}

// Keeps the list from the highest altitude to the lowest, and equal altitudes in registration
// order. An instance at 200 goes into a list of 300 and 100 before the 100; with equal altitudes,
// sequence 2 goes between 1 and 3. The caller holds Lock.
void InsertByAltitude(std::vector<PFLT_INSTANCE> &List, PFLT_INSTANCE Instance)
{
    auto Before = [Instance](PFLT_INSTANCE Other) {
        if (Other->Filter->Altitude != Instance->Filter->Altitude) {
            return Other->Filter->Altitude < Instance->Filter->Altitude;
        }
        return Other->Filter->Sequence > Instance->Filter->Sequence;
    };
    List.insert(std::find_if(List.begin(), List.end(), Before), Instance);
}

void Erase(std::vector<PFLT_INSTANCE> &List, PFLT_INSTANCE Instance)
{
    List.erase(std::remove(List.begin(), List.end(), Instance), List.end());
}

//
// Offers Volume to Filter.  The caller holds AttachLock, not Lock.
//
NTSTATUS OfferVolume(PFLT_FILTER Filter, PFLT_VOLUME Volume, FLT_INSTANCE_SETUP_FLAGS Flags)
{
    State &S = Global();
    std::unique_ptr<_FLT_INSTANCE> Instance;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (Volume->Dismounting || Filter->State != FilterState::Registered) {
            return STATUS_FLT_DELETING_OBJECT;
        }
        // A filter has at most one instance on a volume. The caller's AttachLock keeps another
        // offer from adding one between this check and the insertion below.
        for (PFLT_INSTANCE Existing : Volume->Instances) {
            if (Existing->Filter == Filter) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
        // The rundown is held across the setup callback, which runs without Lock, so unregistering
        // cannot complete in the meantime.
        if (!AcquireLocked(Filter)) {
            return STATUS_FLT_DELETING_OBJECT;
        }
    }
    // Not in any list until the filter accepts, so operations and teardown cannot see a half-built
    // instance.
    Instance.reset(new _FLT_INSTANCE);
    Instance->Filter = Filter;
    Instance->Volume = Volume;

    NTSTATUS Status = STATUS_SUCCESS;
    if (Filter->Registration.InstanceSetupCallback != nullptr) {
        // The setup callback runs with AttachLock held, which is not recursive, so it must not
        // reach a mount, a dismount, a start or a manual attach on the same thread.
        FLT_RELATED_OBJECTS Related = MakeRelated(Instance.get(), nullptr);
        Status =
            Filter->Registration.InstanceSetupCallback(&Related, Flags, Volume->DeviceType, Volume->FilesystemType);
    }

    std::lock_guard<std::mutex> Guard(S.Lock);
    if (NT_SUCCESS(Status)) {
        // A status that is not a success skips this block, and the unique_ptr then deletes the
        // instance the filter declined.
        PFLT_INSTANCE Attached = Instance.release();
        InsertByAltitude(Volume->Instances, Attached);
        Filter->Instances.push_back(Attached);
        // NT_SUCCESS also accepts informational statuses; callers see plain success for those.
        Status = STATUS_SUCCESS;
    }
    // Released after the insertion under the same lock, so an unregistration waiting for the
    // rundown finds the new instance and tears it down.
    ReleaseLocked(S, Filter);
    return Status;
}

//
// Tears down an instance that the caller marked Detaching: the start callback,
// the wait for the operations on it, the complete callback.
//
void TeardownInstance(PFLT_INSTANCE Instance, FLT_INSTANCE_TEARDOWN_FLAGS Reason)
{
    // Callers either hold the filter's rundown, as dismount and detach do, or are the
    // unregistration itself. Lock must be free on entry, because the callbacks run without it and
    // the wait takes it.
    State &S = Global();
    PFLT_FILTER Filter = Instance->Filter;
    FLT_RELATED_OBJECTS Related = MakeRelated(Instance, nullptr);

    if (Filter->Registration.InstanceTeardownStartCallback != nullptr) {
        Filter->Registration.InstanceTeardownStartCallback(&Related, Reason);
    }
    {
        std::unique_lock<std::mutex> Guard(S.Lock);
        // New operations skip an instance that is Detaching, so the count can only fall. Calling
        // this from a callback of an operation on the same instance would wait for itself.
        S.Changed.wait(Guard, [Instance] { return Instance->Operations == 0; });
    }
    if (Filter->Registration.InstanceTeardownCompleteCallback != nullptr) {
        Filter->Registration.InstanceTeardownCompleteCallback(&Related, Reason);
    }

    std::lock_guard<std::mutex> Guard(S.Lock);
    // Both lists lose the pointer before the delete and under one hold of Lock, so nobody walking
    // either list can meet a freed instance.
    Erase(Instance->Volume->Instances, Instance);
    Erase(Filter->Instances, Instance);
    delete Instance;
    // Wakes a dismount or an unregistration that waits for this instance to leave its list.
    S.Changed.notify_all();
}

// Leaves out volumes being dismounted, so a new volume mounted under the same name can be found
// while the old one goes away.
PFLT_VOLUME FindVolumeLocked(State &S, const std::u16string &Name)
{
    std::u16string Upcase = StandinUpcase(Name);
    for (PFLT_VOLUME Volume : S.Volumes) {
        if (!Volume->Dismounting && Volume->UpcaseName == Upcase) {
            return Volume;
        }
    }
    return nullptr;
}

// Returns an instance in either state; detach and the attached query test State themselves. The
// caller holds Lock.
PFLT_INSTANCE FindInstanceLocked(PFLT_FILTER Filter, PFLT_VOLUME Volume)
{
    for (PFLT_INSTANCE Instance : Volume->Instances) {
        if (Instance->Filter == Filter) {
            return Instance;
        }
    }
    return nullptr;
}

// Filing and lookup must use the same address, since the address alone chooses the shard.
DataShard &ShardOf(State &S, const void *Address)
{
    return S.Shards[standin::kernel::ShardOf(Address, DataShardCount)];
}

//
// The callback data if it is in flight; the caller holds the lock of Data's
// shard.
//
StandinCallbackData *FindCallbackDataLocked(DataShard &Shard, PFLT_CALLBACK_DATA Data)
{
    // Needs Data to be the first member of StandinCallbackData: the record is filed under its own
    // address, while filters hold the address of that member. The candidate is not followed until
    // the set confirms it.
    auto *Candidate = reinterpret_cast<StandinCallbackData *>(Data);
    if (Data == nullptr || Shard.InFlight.count(Candidate) == 0) {
        return nullptr;
    }
    return Candidate;
}

// Copies the name's pointer and lengths, not its characters, so a swap of the buffer shows up
// later but an edit in place does not.
struct Snapshot {
    UNICODE_STRING FileName{};
    IO_STATUS_BLOCK IoStatus{};
};

Snapshot TakeSnapshot(StandinCallbackData *Data)
{
    Snapshot Taken;
    PFILE_OBJECT FileObject = Data->Iopb.TargetFileObject;
    if (FileObject != nullptr) {
        Taken.FileName = FileObject->FileName;
    }
    Taken.IoStatus = Data->Data.IoStatus;
    // Cleared before each callback, so one filter's mark does not excuse a change made by the
    // next.
    Data->Dirty = false;
    return Taken;
}

//
// The dirty rule, checked at the end of each callback: a filter that changed
// the file object's name, or the outcome of a completed operation, must have
// told the Filter Manager so.
//
void CheckDirty(StandinCallbackData *Data, const Snapshot &Before, bool Completed, PFLT_FILTER Filter,
                const char *Callback)
{
    PFILE_OBJECT FileObject = Data->Iopb.TargetFileObject;
    // A create built without a file object has no name to compare.
    if (FileObject != nullptr && !Data->Dirty) {
        const UNICODE_STRING &Now = FileObject->FileName;
        if (Now.Buffer != Before.FileName.Buffer || Now.Length != Before.FileName.Length ||
            Now.MaximumLength != Before.FileName.MaximumLength) {
            StandinReportViolation(Subsystem,
                                   "filter %p changed the file object's FileName in its %s callback without "
                                   "FltSetCallbackDataDirty",
                                   (void *)Filter, Callback);
        }
    }
    // Pre-operation callbacks pass Completed as FALSE, because a filter that completes an
    // operation there is expected to set its status.
    if (Completed && !Data->Dirty &&
        (Data->Data.IoStatus.Status != Before.IoStatus.Status ||
         Data->Data.IoStatus.Information != Before.IoStatus.Information)) {
        StandinReportViolation(Subsystem,
                               "filter %p changed the IoStatus of a completed operation in its %s callback "
                               "without FltSetCallbackDataDirty",
                               (void *)Filter, Callback);
    }
}

void Reset()
{
    // Called before Lock is taken: std::mutex is not recursive, so a function here that these
    // calls reach could not take it otherwise.
    StandinIoReset();
    StandinLoaderReset();

    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    // The volumes drop their pointers without deleting, since the filters' lists name the same
    // instances and the next loop deletes each of them once. The volumes themselves stay.
    for (PFLT_VOLUME Volume : S.Volumes) {
        Volume->Instances.clear();
    }
    for (auto &Filter : S.Filters) {
        for (PFLT_INSTANCE Instance : Filter->Instances) {
            delete Instance;
        }
        Filter->Instances.clear();
    }
    // From here on a filter pointer kept from before the reset is unknown.
    S.Filters.clear();
    // The kernel resets the pool after this hook, so the blocks can still be freed.
    for (DataShard &Shard : S.Shards) {
        std::lock_guard<std::mutex> ShardGuard(Shard.Lock);
        for (auto &Entry : Shard.Names) {
            ExFreePoolWithTag(Entry.second, NameInformationTag);
        }
        Shard.Names.clear();
    }
    S.Altitudes.clear();
    S.RegisterFault = Fault();
    S.StartFault = Fault();
    std::lock_guard<std::mutex> FaultGuard(S.NameFaultLock);
    S.NameFault = Fault();
    S.NameFaultArmed.store(false);
}

//
// The leak hook: name information still referenced, and filters still
// registered (a driver that was never stopped).
//
ULONG DescribeLeftovers(PCHAR Buffer, SIZE_T Size)
{
    // The count covers what was found even if the text does not fit, and a null Buffer asks for
    // the count alone.
    State &S = Global();
    std::string Text;
    ULONG Count = 0;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        // Gathers the shards into one map, so that the report runs in address order rather than
        // shard by shard.
        std::map<PFLT_FILE_NAME_INFORMATION, NameBlock *> Names;
        for (DataShard &Shard : S.Shards) {
            std::lock_guard<std::mutex> ShardGuard(Shard.Lock);
            Names.insert(Shard.Names.begin(), Shard.Names.end());
        }
        for (const auto &Entry : Names) {
            std::string Name;
            const UNICODE_STRING &Full = Entry.first->Name;
            // Length is in bytes and the characters have no terminator, so the loop is bounded by
            // the number of units.
            for (USHORT Index = 0; Index < Full.Length / sizeof(WCHAR); Index++) {
                WCHAR Unit = Full.Buffer[Index];
                Name += Unit >= 0x20 && Unit < 0x7F ? (char)Unit : '?';
            }
            Text += "fltmgr: name information " + Name + " with " + std::to_string(Entry.second->References) +
                    " reference(s) not released\n";
            Count++;
        }
        for (const auto &Filter : S.Filters) {
            // A filter still on its way out counts as well; just a finished unregistration clears
            // it.
            if (Filter->State != FilterState::Unregistered) {
                char Line[96];
                snprintf(Line, sizeof(Line), "fltmgr: filter %p still registered\n", (void *)Filter.get());
                Text += Line;
                Count++;
            }
        }
    }
    if (Buffer != nullptr && Size != 0) {
        // Cuts the text to leave room for the terminator: a Size of 10 takes at most 9 bytes of
        // text.
        size_t Bytes = std::min(Text.size(), (size_t)Size - 1);
        memcpy(Buffer, Text.data(), Bytes);
        Buffer[Bytes] = '\0';
    }
    return Count;
}

} // namespace

//
// Seam with the I/O manager.
//

std::u16string StandinUpcase(const std::u16string &Text)
{
    // Works unit by unit, so the length does not change. Volume names pass through it both when
    // stored and when looked up.
    std::u16string Upcase(Text);
    for (auto &Unit : Upcase) {
        Unit = RtlUpcaseUnicodeChar(Unit);
    }
    return Upcase;
}

// The caller owns the result and gives it back through StandinFltFreeCallbackData. Between the two
// calls the record counts as in flight, and filters may query its name or mark it dirty.
StandinCallbackData *StandinFltAllocateCallbackData(UCHAR MajorFunction, PFILE_OBJECT FileObject, PFLT_VOLUME Volume,
                                                    const std::u16string &VolumeName)
{
    EnsureInitialised();
    auto *Data = new StandinCallbackData;
    memset(&Data->Data, 0, sizeof(Data->Data));
    memset(&Data->Iopb, 0, sizeof(Data->Iopb));
    memset(&Data->Related, 0, sizeof(Data->Related));
    Data->Data.Iopb = &Data->Iopb;
    Data->Data.RequestorMode = 1; // UserMode: the opens come from applications
    Data->Iopb.MajorFunction = MajorFunction;
    Data->Iopb.TargetFileObject = FileObject;
    Data->Related.Size = sizeof(FLT_RELATED_OBJECTS);
    Data->Related.FileObject = FileObject;
    Data->Related.Volume = Volume;
    Data->Volume = Volume;
    Data->VolumeName = VolumeName;

    // Filed once the fields above are set, so a lookup that finds the record sees them filled in.
    DataShard &Shard = ShardOf(Global(), Data);
    std::lock_guard<std::mutex> Guard(Shard.Lock);
    Shard.InFlight.insert(Data);
    return Data;
}

void StandinFltFreeCallbackData(StandinCallbackData *Data)
{
    DataShard &Shard = ShardOf(Global(), Data);
    {
        std::lock_guard<std::mutex> Guard(Shard.Lock);
        // Taken out of the set before the delete, so a late call with this pointer is reported
        // instead of reading freed memory.
        Shard.InFlight.erase(Data);
    }
    delete Data;
}

PFLT_VOLUME StandinFltMountVolume(const std::u16string &Name, DEVICE_TYPE DeviceType,
                                  FLT_FILESYSTEM_TYPE FilesystemType)
{
    EnsureInitialised();
    State &S = Global();
    auto *Volume = new _FLT_VOLUME;
    Volume->Name = Name;
    Volume->UpcaseName = StandinUpcase(Name);
    Volume->DeviceType = DeviceType;
    Volume->FilesystemType = FilesystemType;

    // Held from before the volume is listed until the offers are done. A filter starting at the
    // same time has either finished and is among Started below, or starts later and finds the
    // volume in the list, so it is not missed.
    std::lock_guard<std::mutex> Attach(S.AttachLock);
    std::vector<PFLT_FILTER> Started;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        S.Volumes.push_back(Volume);
        for (auto &Filter : S.Filters) {
            if (Filter->State == FilterState::Registered && Filter->Started) {
                Started.push_back(Filter.get());
            }
        }
    }
    // The callbacks need Lock to be free, so they work from the copied list. Its pointers stay
    // good because unregistered filters are kept until a reset.
    for (PFLT_FILTER Filter : Started) {
        // The status is not used: a filter that declines does not stop the mount.
        OfferVolume(Filter, Volume, FLTFL_INSTANCE_SETUP_NEWLY_MOUNTED_VOLUME);
    }
    return Volume;
}

// Returns when no instance is left on the volume; freeing it is a separate call. It waits for the
// operations in progress, so it must not be called from a callback of an operation on the same
// volume.
void StandinFltDismountVolume(PFLT_VOLUME Volume)
{
    State &S = Global();
    {
        // Waits for an offer under way to finish. Later offers see Dismounting and are refused, so
        // the set of instances can only shrink in the loop below.
        std::lock_guard<std::mutex> Attach(S.AttachLock);
        std::lock_guard<std::mutex> Guard(S.Lock);
        Volume->Dismounting = true;
    }
    for (;;) {
        std::unique_lock<std::mutex> Guard(S.Lock);
        PFLT_INSTANCE Instance = nullptr;
        for (PFLT_INSTANCE Candidate : Volume->Instances) {
            if (Candidate->State == InstanceState::Attached) {
                Instance = Candidate;
                break;
            }
        }
        if (Instance == nullptr) {
            // Instances detaching for another reason (unregister) go away on their own.
            S.Changed.wait(Guard, [Volume] { return Volume->Instances.empty(); });
            return;
        }
        PFLT_FILTER Filter = Instance->Filter;
        // Taken before the state changes: if it is refused, the instance stays Attached for the
        // unregistration to find.
        if (!AcquireLocked(Filter)) {
            // The filter is being unregistered, which tears this instance down itself.
            S.Changed.wait(Guard, [Volume, Instance] {
                // Compares the pointer without following it, because the instance may have been
                // deleted during the wait.
                return std::find(Volume->Instances.begin(), Volume->Instances.end(), Instance) ==
                       Volume->Instances.end();
            });
            continue;
        }
        // Marked under the same hold of Lock that saw it Attached, so no other thread can claim it
        // in between.
        Instance->State = InstanceState::Detaching;
        Guard.unlock();
        TeardownInstance(Instance, FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT);
        Guard.lock();
        // The rundown covers the whole teardown, so FltUnregisterFilter cannot return while this
        // thread is in the filter's teardown callbacks.
        ReleaseLocked(S, Filter);
    }
}

// Deletes what is left without calling teardown callbacks, so StandinFltDismountVolume has to come
// first if the filters are to be told.
void StandinFltFreeVolume(PFLT_VOLUME Volume)
{
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (PFLT_INSTANCE Instance : Volume->Instances) {
        Erase(Instance->Filter->Instances, Instance);
        delete Instance;
    }
    S.Volumes.erase(std::remove(S.Volumes.begin(), S.Volumes.end(), Volume), S.Volumes.end());
    for (DataShard &Shard : S.Shards) {
        std::lock_guard<std::mutex> ShardGuard(Shard.Lock);
        for (StandinCallbackData *Data : Shard.InFlight) {
            if (Data->Volume == Volume) {
                // Callback data may outlive its volume; its pointer is cleared so that it does not
                // refer to freed memory.
                Data->Volume = nullptr;
            }
        }
    }
    delete Volume;
}

// Picks the participants once, calls their pre-operation callbacks from the highest altitude down,
// then the file system, then the post-operation callbacks in the opposite order. A null Volume
// goes straight to the file system.
void StandinFltPerformOperation(PFLT_VOLUME Volume, StandinCallbackData *Data, StandinFileSystemRoutine FileSystem,
                                void *Context)
{
    State &S = Global();
    const UCHAR Major = Data->Iopb.MajorFunction;

    struct Participant {
        PFLT_INSTANCE Instance;
        Operation Callbacks;
        PVOID CompletionContext;
        bool WantsPost;
    };
    std::vector<Participant> Participants;
    {
        // The list is copied because the callbacks run without Lock. A filter attached during the
        // operation takes no part in it.
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (Volume != nullptr && !Volume->Dismounting) {
            for (PFLT_INSTANCE Instance : Volume->Instances) {
                PFLT_FILTER Filter = Instance->Filter;
                // The state is tested first, so that no rundown is taken for an instance that is
                // then skipped and would not be released.
                if (Instance->State != InstanceState::Attached || !AcquireLocked(Filter)) {
                    continue;
                }
                // Counted even when the filter has no callback for this operation, since
                // Participants keeps the pointer until the end.
                Instance->Operations++;
                Operation Callbacks{nullptr, nullptr};
                auto Found = Filter->Operations.find(Major);
                if (Found != Filter->Operations.end()) {
                    Callbacks = Found->second;
                }
                Participants.push_back(Participant{Instance, Callbacks, nullptr, false});
            }
        }
    }

    bool Completed = false;
    // Ends as the number of participants reached, including one that completed the operation. With
    // three of them and the second completing, it is 2: the third sees nothing, and the first
    // still gets its post-operation call.
    size_t Called = 0;
    for (; Called < Participants.size() && !Completed; Called++) {
        Participant &P = Participants[Called];
        if (P.Callbacks.Pre == nullptr) {
            // Without a pre-operation callback nobody can ask for the post-operation call, so
            // having one registered is enough.
            P.WantsPost = P.Callbacks.Post != nullptr;
            continue;
        }
        Data->Iopb.TargetInstance = P.Instance;
        FLT_RELATED_OBJECTS Related = MakeRelated(P.Instance, Data->Iopb.TargetFileObject);
        Snapshot Before = TakeSnapshot(Data);
        PVOID CompletionContext = nullptr;
        FLT_PREOP_CALLBACK_STATUS Result = P.Callbacks.Pre(&Data->Data, &Related, &CompletionContext);
        CheckDirty(Data, Before, false, P.Instance->Filter, "pre-operation");
        bool AsksForPost = false;
        switch (Result) {
        case FLT_PREOP_SUCCESS_WITH_CALLBACK:
        case FLT_PREOP_SYNCHRONIZE:
            AsksForPost = true;
            break;
        case FLT_PREOP_COMPLETE:
            Completed = true;
            break;
        case FLT_PREOP_SUCCESS_NO_CALLBACK:
            break;
        default:
            StandinReportViolation(Subsystem, "filter %p returned pre-operation status %d, which is not supported here",
                                   (void *)P.Instance->Filter, (int)Result);
            break;
        }
        // Asking for the call is not enough when no post-operation callback was registered; a
        // context set in that case is reported below.
        if (AsksForPost && P.Callbacks.Post != nullptr) {
            P.WantsPost = true;
            P.CompletionContext = CompletionContext;
        } else if (CompletionContext != nullptr) {
            // Nothing would ever hand the context back, so whatever it holds is lost.
            StandinReportViolation(Subsystem,
                                   "filter %p set a completion context without a post-operation call to receive it",
                                   (void *)P.Instance->Filter);
        }
    }

    if (!Completed) {
        FileSystem(Context, Data);
    }

    // Testing before the decrement visits Called - 1 down to 0 without the unsigned index wrapping
    // inside the loop.
    for (size_t Index = Called; Index-- > 0;) {
        Participant &P = Participants[Index];
        if (!P.WantsPost) {
            continue;
        }
        Data->Iopb.TargetInstance = P.Instance;
        FLT_RELATED_OBJECTS Related = MakeRelated(P.Instance, Data->Iopb.TargetFileObject);
        Snapshot Before = TakeSnapshot(Data);
        FLT_POSTOP_CALLBACK_STATUS Result = P.Callbacks.Post(&Data->Data, &Related, P.CompletionContext, 0);
        // Here the operation is complete, so a change of its outcome needs the dirty mark too.
        CheckDirty(Data, Before, true, P.Instance->Filter, "post-operation");
        if (Result != FLT_POSTOP_FINISHED_PROCESSING) {
            StandinReportViolation(Subsystem,
                                   "filter %p returned post-operation status %d, which is not supported here",
                                   (void *)P.Instance->Filter, (int)Result);
        }
    }
    Data->Iopb.TargetInstance = nullptr;

    // The holds are dropped together once the last callback has returned, so the instance pointers
    // stay valid up to this point.
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (Participant &P : Participants) {
        // Lowered before the release, whose notification wakes a teardown waiting for this count.
        P.Instance->Operations--;
        ReleaseLocked(S, P.Instance->Filter);
    }
}

// Hands out a copy made under Lock. A filter that is still Unregistering answers too.
bool StandinFltRegistrationOf(PFLT_FILTER Filter, FLT_REGISTRATION *Registration)
{
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    if (!IsKnownFilter(S, Filter) || Filter->State == FilterState::Unregistered) {
        return false;
    }
    *Registration = Filter->Registration;
    return true;
}

//
// Seam with the communication ports.
//

BOOLEAN StandinFltAcquireRundown(PFLT_FILTER Filter)
{
    // A TRUE result must be matched by StandinFltReleaseRundown. The hold is recorded for the
    // calling thread, so releasing on that same thread keeps the check in FltUnregisterFilter
    // exact.
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    if (!IsKnownFilter(S, Filter)) {
        StandinReportViolation(Subsystem, "rundown of an unknown filter %p", (void *)Filter);
        return FALSE;
    }
    if (Filter->State == FilterState::Unregistered) {
        StandinReportViolation(Subsystem, "a callback of filter %p was attempted after FltUnregisterFilter returned",
                               (void *)Filter);
        return FALSE;
    }
    // A filter in the middle of unregistering is refused without a report, since meeting one is an
    // ordinary race and not a broken rule.
    return AcquireLocked(Filter) ? TRUE : FALSE;
}

VOID StandinFltReleaseRundown(PFLT_FILTER Filter)
{
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    if (!IsKnownFilter(S, Filter)) {
        StandinReportViolation(Subsystem, "rundown of an unknown filter %p released", (void *)Filter);
        return;
    }
    ReleaseLocked(S, Filter);
}

BOOLEAN StandinFltIsRegistered(PFLT_FILTER Filter)
{
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    // Stays TRUE while unregistering is in progress, unlike the test in AcquireLocked.
    return IsKnownFilter(S, Filter) && Filter->State != FilterState::Unregistered ? TRUE : FALSE;
}

//
// The platform's calls.
//

NTSTATUS FLTAPI FltRegisterFilter(PDRIVER_OBJECT Driver, const FLT_REGISTRATION *Registration, PFLT_FILTER *RetFilter)
{
    EnsureInitialised();
    State &S = Global();
    if (RetFilter == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *RetFilter = nullptr;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        NTSTATUS Injected;
        // Comes before the arguments are checked, and RetFilter is already null, so an injected
        // failure leaves no pointer behind.
        if (S.RegisterFault.Hit(&Injected)) {
            return Injected;
        }
    }
    if (Driver == nullptr || Registration == nullptr || Registration->Size != sizeof(FLT_REGISTRATION) ||
        Registration->Version != FLT_REGISTRATION_VERSION) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Registration->ContextRegistration != nullptr) {
        return STATUS_NOT_SUPPORTED;
    }

    auto Filter = std::make_unique<_FLT_FILTER>();
    Filter->Driver = Driver;
    Filter->Registration = *Registration;
    if (Registration->OperationRegistration != nullptr) {
        // The table ends with IRP_MJ_OPERATION_END; a table without one within
        // a table's possible length is refused rather than read on.
        const FLT_OPERATION_REGISTRATION *Entry = Registration->OperationRegistration;
        const int Longest = 2 * (IRP_MJ_MAXIMUM_FUNCTION + 1);
        int Index = 0;
        for (; Index < Longest && Entry[Index].MajorFunction != IRP_MJ_OPERATION_END; Index++) {
            UCHAR Major = Entry[Index].MajorFunction;
            // Refuses a major function out of range or named twice. The filter built so far is
            // freed by its unique_ptr.
            if (Major > IRP_MJ_MAXIMUM_FUNCTION || Filter->Operations.count(Major) != 0) {
                return STATUS_INVALID_PARAMETER;
            }
            Filter->Operations[Major] = Operation{Entry[Index].PreOperation, Entry[Index].PostOperation};
        }
        if (Index == Longest) {
            return STATUS_INVALID_PARAMETER;
        }
    }

    std::lock_guard<std::mutex> Guard(S.Lock);
    for (auto &Other : S.Filters) {
        // One live filter per driver; an unregistered one does not count, so a driver can register
        // again.
        if (Other->Driver == Driver && Other->State != FilterState::Unregistered) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    auto Altitude = S.Altitudes.find(Driver);
    // A driver without an altitude of its own gets 0, below the filters that were given a higher
    // one.
    Filter->Altitude = Altitude == S.Altitudes.end() ? 0 : Altitude->second;
    Filter->Sequence = S.NextSequence++;
    *RetFilter = Filter.get();
    // The raw pointer was stored above because the move leaves Filter empty.
    S.Filters.push_back(std::move(Filter));
    return STATUS_SUCCESS;
}

// Marks the filter started and offers it the volumes mounted by then. Holding AttachLock
// throughout keeps a mount or a dismount from falling between the copy of the list and the offers.
NTSTATUS FLTAPI FltStartFiltering(PFLT_FILTER Filter)
{
    EnsureInitialised();
    State &S = Global();
    std::lock_guard<std::mutex> Attach(S.AttachLock);
    std::vector<PFLT_VOLUME> Volumes;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (!IsKnownFilter(S, Filter)) {
            StandinReportViolation(Subsystem, "FltStartFiltering of an unknown filter %p", (void *)Filter);
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS Injected;
        // Fails before Started is set, so the same filter can be started again afterwards.
        if (S.StartFault.Hit(&Injected)) {
            return Injected;
        }
        if (Filter->State != FilterState::Registered || Filter->Started) {
            return STATUS_INVALID_PARAMETER;
        }
        Filter->Started = true;
        for (PFLT_VOLUME Volume : S.Volumes) {
            if (!Volume->Dismounting) {
                Volumes.push_back(Volume);
            }
        }
    }
    for (PFLT_VOLUME Volume : Volumes) {
        // A volume the filter declines does not make the start fail.
        OfferVolume(Filter, Volume, FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT);
    }
    return STATUS_SUCCESS;
}

// Returns with the filter's callbacks finished and its instances deleted. The filter object itself
// stays listed, so that a later use of the pointer can be recognised.
VOID FLTAPI FltUnregisterFilter(PFLT_FILTER Filter)
{
    State &S = Global();
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (!IsKnownFilter(S, Filter)) {
            StandinReportViolation(Subsystem, "FltUnregisterFilter of an unknown filter %p", (void *)Filter);
            return;
        }
        if (Filter->State != FilterState::Registered) {
            StandinReportViolation(Subsystem, "filter %p unregistered twice", (void *)Filter);
            return;
        }
        if (HeldByThisThread(Filter) != 0) {
            // It would wait for itself; the filter stays registered.
            StandinReportViolation(Subsystem,
                                   "FltUnregisterFilter of filter %p called from one of its own callbacks, "
                                   "which would wait for itself",
                                   (void *)Filter);
            return;
        }
        // From here AcquireLocked refuses, so no new operation, offer, dismount or detach can
        // enter the filter.
        Filter->State = FilterState::Unregistering;
    }

    // Called without Lock and before the wait, because rundowns taken through
    // StandinFltAcquireRundown count towards the total waited for next.
    StandinPortFilterUnregistering(Filter);

    {
        std::unique_lock<std::mutex> Guard(S.Lock);
        // Also waits out a dismount or detach in progress, since both hold the rundown until their
        // teardown is done.
        S.Changed.wait(Guard, [Filter] { return Filter->Rundown == 0; });
    }

    for (;;) {
        PFLT_INSTANCE Instance = nullptr;
        {
            std::lock_guard<std::mutex> Guard(S.Lock);
            for (PFLT_INSTANCE Candidate : Filter->Instances) {
                if (Candidate->State == InstanceState::Attached) {
                    Instance = Candidate;
                    break;
                }
            }
            if (Instance == nullptr) {
                break;
            }
            // Claimed under Lock, then torn down without it, one instance per pass.
            Instance->State = InstanceState::Detaching;
        }
        TeardownInstance(Instance, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD);
    }

    std::unique_lock<std::mutex> Guard(S.Lock);
    S.Changed.wait(Guard, [Filter] { return Filter->Instances.empty(); });
    // Set last: until now StandinFltIsRegistered still says TRUE and the driver cannot register
    // another filter.
    Filter->State = FilterState::Unregistered;
    S.Changed.notify_all();
}

// On success the caller holds one reference and gives it back through
// FltReleaseFileNameInformation. On failure the output is null, unless the output pointer itself
// was null.
NTSTATUS FLTAPI FltGetFileNameInformation(PFLT_CALLBACK_DATA CallbackData, FLT_FILE_NAME_OPTIONS NameOptions,
                                          PFLT_FILE_NAME_INFORMATION *FileNameInformation)
{
    EnsureInitialised();
    State &S = Global();
    if (FileNameInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileNameInformation = nullptr;

    //
    // The name is built straight into its block: the volume's name, then
    // the file object's name (with a backslash between them when it has none
    // of its own), or the fixed name of a create built by hand.
    //
    NameBlock *Block = nullptr;
    {
        // This lock is held while the name is built, so StandinFltFreeCallbackData cannot delete
        // the record in the middle.
        DataShard &Shard = ShardOf(S, CallbackData);
        std::lock_guard<std::mutex> Guard(Shard.Lock);
        StandinCallbackData *Data = FindCallbackDataLocked(Shard, CallbackData);
        if (Data == nullptr) {
            StandinReportViolation(Subsystem, "FltGetFileNameInformation with callback data %p that is not in flight",
                                   (void *)CallbackData);
            return STATUS_INVALID_PARAMETER;
        }
        if (S.NameFaultArmed.load()) {
            std::lock_guard<std::mutex> FaultGuard(S.NameFaultLock);
            NTSTATUS Injected;
            bool Hit = S.NameFault.Hit(&Injected);
            // Keeps the flag in step after a countdown runs out, so that later queries stop taking
            // the lock.
            S.NameFaultArmed.store(S.NameFault.N != 0);
            if (Hit) {
                return Injected;
            }
        }
        // Lets a create built by hand carry a failure for its own name queries.
        if (!NT_SUCCESS(Data->NameQueryStatus)) {
            return Data->NameQueryStatus;
        }
        // The low byte holds the format; the remaining bits are ignored. Normalized and opened
        // names come out the same.
        ULONG Format = NameOptions & 0xFF;
        if (Format == FLT_FILE_NAME_SHORT) {
            return STATUS_NOT_SUPPORTED;
        }
        if (Format != FLT_FILE_NAME_NORMALIZED && Format != FLT_FILE_NAME_OPENED) {
            return STATUS_INVALID_PARAMETER;
        }
        const char16_t *Parts[3] = {nullptr, nullptr, nullptr};
        size_t Lengths[3] = {0, 0, 0};
        size_t VolumeLength = 0;
        if (Data->FixedName) {
            Parts[0] = Data->NormalizedName.data();
            Lengths[0] = Data->NormalizedName.size();
            // Clipped so that Volume cannot run past the characters: with the 11 units of
            // \Device\Mup and a fixed name of 4 units, it covers 4.
            VolumeLength = std::min(Data->VolumeName.size(), Lengths[0]);
        } else {
            Parts[0] = Data->VolumeName.data();
            Lengths[0] = VolumeLength = Data->VolumeName.size();
            PFILE_OBJECT FileObject = Data->Iopb.TargetFileObject;
            // An empty or absent file name yields the volume's name alone.
            if (FileObject != nullptr && FileObject->FileName.Buffer != nullptr && FileObject->FileName.Length != 0) {
                const char16_t *Path = (const char16_t *)FileObject->FileName.Buffer;
                // \Device\Mup and a.txt give \Device\Mup\a.txt; a file name that starts with a
                // backslash is joined as it is.
                if (Path[0] != u'\\') {
                    Parts[1] = u"\\";
                    Lengths[1] = 1;
                }
                Parts[2] = Path;
                Lengths[2] = FileObject->FileName.Length / sizeof(WCHAR);
            }
        }
        size_t Units = Lengths[0] + Lengths[1] + Lengths[2];
        // The length must fit a USHORT counted in bytes: 32767 units make 65534 bytes and pass,
        // while 32768 units are refused.
        if (Units * sizeof(WCHAR) > MAXUSHORT - 1) {
            return STATUS_OBJECT_NAME_INVALID;
        }

        // No room for a terminator is added, so readers must go by Name.Length.
        SIZE_T Bytes = sizeof(NameBlock) + Units * sizeof(WCHAR);
        Block = static_cast<NameBlock *>(ExAllocatePoolWithTag(PagedPool, Bytes, NameInformationTag));
        if (Block == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(Block, 0, sizeof(NameBlock));
        auto *Characters = reinterpret_cast<PWCH>(Block + 1);
        size_t At = 0;
        for (int Part = 0; Part < 3; Part++) {
            // Unused parts have a null pointer, which must not be handed to memcpy.
            if (Lengths[Part] != 0) {
                memcpy(Characters + At, Parts[Part], Lengths[Part] * sizeof(WCHAR));
                At += Lengths[Part];
            }
        }
        Block->References = 1;
        FLT_FILE_NAME_INFORMATION &Information = Block->Information;
        Information.Size = sizeof(FLT_FILE_NAME_INFORMATION);
        Information.Format = NameOptions & 0xFF;
        Information.Name.Buffer = Characters;
        Information.Name.Length = (USHORT)(Units * sizeof(WCHAR));
        Information.Name.MaximumLength = Information.Name.Length;
        // Shares the characters with Name, whose front is the volume part, so it lives exactly as
        // long.
        Information.Volume.Buffer = Characters;
        Information.Volume.Length = (USHORT)(VolumeLength * sizeof(WCHAR));
        Information.Volume.MaximumLength = Information.Volume.Length;
    }

    PFLT_FILE_NAME_INFORMATION Information = &Block->Information;
    // The first shard's lock was dropped at the end of the block above. Both addresses may fall
    // into the same shard, and its mutex cannot be taken twice by one thread.
    DataShard &NameShard = ShardOf(S, Information);
    std::lock_guard<std::mutex> Guard(NameShard.Lock);
    if (NameShard.Spare) {
        // A node out of the map allows its key to be changed, so the old node serves the new block
        // without an allocation.
        NameShard.Spare.key() = Information;
        NameShard.Spare.mapped() = Block;
        NameShard.Names.insert(std::move(NameShard.Spare));
        NameShard.Spare = NameMap::node_type();
    } else {
        NameShard.Names[Information] = Block;
    }
    *FileNameInformation = Information;
    return STATUS_SUCCESS;
}

VOID FLTAPI FltReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation)
{
    DataShard &Shard = ShardOf(Global(), FileNameInformation);
    NameBlock *Block = nullptr;
    {
        std::lock_guard<std::mutex> Guard(Shard.Lock);
        // Looks the address up without reading it, so a second release is reported rather than
        // touching freed memory.
        auto Found = Shard.Names.find(FileNameInformation);
        if (Found == Shard.Names.end()) {
            StandinReportViolation(Subsystem,
                                   "FltReleaseFileNameInformation of %p, which holds no reference (released twice?)",
                                   (void *)FileNameInformation);
            return;
        }
        if (--Found->second->References > 0) {
            return;
        }
        Block = Found->second;
        // Keeps one node per shard for reuse. Either way the entry leaves the map before the block
        // is freed.
        if (Shard.Spare) {
            Shard.Names.erase(Found);
        } else {
            Shard.Spare = Shard.Names.extract(Found);
        }
    }
    // Freed after the lock is dropped, to keep the hold short; with the entry gone no other thread
    // can reach the block through the map.
    ExFreePoolWithTag(Block, NameInformationTag);
}

VOID FLTAPI FltSetCallbackDataDirty(PFLT_CALLBACK_DATA Data)
{
    DataShard &Shard = ShardOf(Global(), Data);
    std::lock_guard<std::mutex> Guard(Shard.Lock);
    StandinCallbackData *Known = FindCallbackDataLocked(Shard, Data);
    if (Known == nullptr) {
        StandinReportViolation(Subsystem, "FltSetCallbackDataDirty with callback data %p that is not in flight",
                               (void *)Data);
        return;
    }
    // TakeSnapshot clears Dirty for each callback, while EverDirty stays set for
    // StandinCreateIsDirty.
    Known->Dirty = true;
    Known->EverDirty = true;
}

//
// Controls.
//

PFLT_FILTER StandinFltFilterOfDriver(PDRIVER_OBJECT Driver)
{
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (auto &Filter : S.Filters) {
        // At most one filter can match, because registration refuses a second live one for the
        // same driver.
        if (Filter->Driver == Driver && Filter->State != FilterState::Unregistered) {
            return Filter.get();
        }
    }
    return nullptr;
}

VOID StandinFltSetDriverAltitude(PDRIVER_OBJECT Driver, ULONG Altitude)
{
    EnsureInitialised();
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    // Read by the next FltRegisterFilter of this driver; a filter that is already registered keeps
    // its altitude.
    S.Altitudes[Driver] = Altitude;
}

NTSTATUS StandinFltAttachVolume(PFLT_FILTER Filter, PCWSTR VolumeName)
{
    State &S = Global();
    // Held across the lookup and the offer, so the volume found cannot be marked as dismounting in
    // between.
    std::lock_guard<std::mutex> Attach(S.AttachLock);
    PFLT_VOLUME Volume;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (!IsKnownFilter(S, Filter) || VolumeName == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (Filter->State != FilterState::Registered) {
            return STATUS_FLT_DELETING_OBJECT;
        }
        if (!Filter->Started) {
            return STATUS_FLT_NOT_INITIALIZED;
        }
        Volume = FindVolumeLocked(S, VolumeName);
        if (Volume == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    // Returns the offer's own status: a collision if the filter is already on the volume, or the
    // status with which its setup callback declined.
    return OfferVolume(Filter, Volume, FLTFL_INSTANCE_SETUP_MANUAL_ATTACHMENT);
}

// Returns after the teardown has finished, so it must not be called from a callback of an
// operation on that same instance.
NTSTATUS StandinFltDetachVolume(PFLT_FILTER Filter, PCWSTR VolumeName)
{
    State &S = Global();
    PFLT_INSTANCE Instance;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        if (!IsKnownFilter(S, Filter) || VolumeName == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        PFLT_VOLUME Volume = FindVolumeLocked(S, VolumeName);
        Instance = Volume == nullptr ? nullptr : FindInstanceLocked(Filter, Volume);
        // An instance that someone else is already tearing down counts as not found.
        if (Instance == nullptr || Instance->State != InstanceState::Attached) {
            return STATUS_NOT_FOUND;
        }
        // Acquired before the state is changed, so that a refusal leaves the instance for the
        // unregistration to tear down.
        if (!AcquireLocked(Filter)) {
            return STATUS_FLT_DELETING_OBJECT;
        }
        Instance->State = InstanceState::Detaching;
    }
    TeardownInstance(Instance, FLTFL_INSTANCE_TEARDOWN_MANUAL);
    std::lock_guard<std::mutex> Guard(S.Lock);
    ReleaseLocked(S, Filter);
    return STATUS_SUCCESS;
}

BOOLEAN StandinFltIsAttached(PFLT_FILTER Filter, PCWSTR VolumeName)
{
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    if (!IsKnownFilter(S, Filter) || VolumeName == nullptr) {
        return FALSE;
    }
    PFLT_VOLUME Volume = FindVolumeLocked(S, VolumeName);
    PFLT_INSTANCE Instance = Volume == nullptr ? nullptr : FindInstanceLocked(Filter, Volume);
    // An instance being torn down no longer counts as attached, even though it is still in the
    // list.
    return Instance != nullptr && Instance->State == InstanceState::Attached ? TRUE : FALSE;
}

ULONG StandinFltInstanceCount(PFLT_FILTER Filter)
{
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    // Includes instances being torn down, until they leave the list. An unknown filter has none.
    return IsKnownFilter(S, Filter) ? (ULONG)Filter->Instances.size() : 0;
}

// Makes the Nth registration from now fail with Status; 0 cancels a fault set earlier, and a new
// call replaces it.
VOID StandinFltFailRegister(ULONG N, NTSTATUS Status)
{
    EnsureInitialised();
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.RegisterFault = Fault{N, Status};
}

VOID StandinFltFailStartFiltering(ULONG N, NTSTATUS Status)
{
    EnsureInitialised();
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.Lock);
    S.StartFault = Fault{N, Status};
}

VOID StandinFltFailNameQuery(ULONG N, NTSTATUS Status)
{
    EnsureInitialised();
    State &S = Global();
    std::lock_guard<std::mutex> Guard(S.NameFaultLock);
    S.NameFault = Fault{N, Status};
    // Written under the same lock as the fault, so the flag and the countdown cannot disagree once
    // the lock is free.
    S.NameFaultArmed.store(N != 0);
}

ULONG StandinFltNameInformationOutstanding(VOID)
{
    ULONG Count = 0;
    // Locks one shard at a time, so the total is exact only while no other thread queries or
    // releases names.
    for (DataShard &Shard : Global().Shards) {
        std::lock_guard<std::mutex> Guard(Shard.Lock);
        Count += (ULONG)Shard.Names.size();
    }
    return Count;
}

//
// Creates built by hand.
//

namespace
{

// Public has to stay the first member: StandinFreeCreate and StandinCreateIsDirty cast its address
// back to the whole structure.
struct HandCreate {
    STANDIN_CREATE Public;
    StandinCallbackData *Data;
};

} // namespace

// Prepares callback data for calling a filter directly, without running an operation. The caller
// frees the result with StandinFreeCreate.
NTSTATUS StandinBuildCreate(const STANDIN_CREATE_PARAMETERS *Parameters, PSTANDIN_CREATE *Create)
{
    EnsureInitialised();
    if (Parameters == nullptr || Create == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Create = nullptr;
    // The volume need not be mounted: its name is used for name queries even when no volume
    // matches it.
    std::u16string VolumeName = Parameters->VolumeName != nullptr ? Parameters->VolumeName : u"\\Device\\Mup";

    PFILE_OBJECT FileObject = nullptr;
    if (!Parameters->NoFileObject) {
        FileObject = StandinIoAllocateFileObject(nullptr, Parameters->FileName != nullptr ? Parameters->FileName : u"");
        if (FileObject == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    State &S = Global();
    PFLT_VOLUME Volume = nullptr;
    PFLT_INSTANCE Instance = nullptr;
    {
        std::lock_guard<std::mutex> Guard(S.Lock);
        Volume = FindVolumeLocked(S, VolumeName);
        // An unknown filter or an unmounted volume leaves Instance null instead of failing the
        // build.
        if (Volume != nullptr && Parameters->Filter != nullptr && IsKnownFilter(S, Parameters->Filter)) {
            Instance = FindInstanceLocked(Parameters->Filter, Volume);
        }
    }

    StandinCallbackData *Data = StandinFltAllocateCallbackData(IRP_MJ_CREATE, FileObject, Volume, VolumeName);
    Data->Related.Filter = Parameters->Filter;
    Data->Related.Instance = Instance;
    Data->Iopb.TargetInstance = Instance;
    Data->NameQueryStatus = Parameters->NameQueryStatus;
    if (Parameters->NormalizedName != nullptr) {
        // A flag of its own, so that an empty fixed name still counts as given.
        Data->FixedName = true;
        Data->NormalizedName = Parameters->NormalizedName;
    }

    auto *Built = new HandCreate;
    Built->Data = Data;
    Built->Public.Data = &Data->Data;
    Built->Public.FltObjects = &Data->Related;
    Built->Public.FileObject = FileObject;
    *Create = &Built->Public;
    return STATUS_SUCCESS;
}

VOID StandinFreeCreate(PSTANDIN_CREATE Create)
{
    if (Create == nullptr) {
        return;
    }
    auto *Built = reinterpret_cast<HandCreate *>(Create);
    // Read before the callback data that holds it is deleted. The data leaves the in-flight set
    // first, so no name query can reach the file object once it is freed.
    PFILE_OBJECT FileObject = Built->Data->Iopb.TargetFileObject;
    StandinFltFreeCallbackData(Built->Data);
    if (FileObject != nullptr) {
        StandinIoFreeFileObject(FileObject);
    }
    delete Built;
}

BOOLEAN StandinCreateIsDirty(PSTANDIN_CREATE Create)
{
    auto *Built = reinterpret_cast<HandCreate *>(Create);
    // The same shard lock is taken by FltSetCallbackDataDirty, so a mark made on another thread is
    // read properly.
    DataShard &Shard = ShardOf(Global(), Built->Data);
    std::lock_guard<std::mutex> Guard(Shard.Lock);
    return Built->Data->EverDirty ? TRUE : FALSE;
}
