// What an open on a network volume costs with Gorvane loaded, measured the way
// the system pays for it:
//
//   BM_Callbacks     PreCreateCallback (and PostCreateCallback when the create
//                    is deferred) on a create in flight in the stand-in's
//                    Filter Manager: name information, owner SID, shared lock,
//                    the walk, the redirected name and its release;
//   BM_Select        SelectReparseEntry alone under the shared lock
//                    (select:1), and SelectReparseEntryByWalk beside it
//                    (select:2): the lookup without the rest of a create;
//   BM_WholeCreate   StandinIoOpen through the I/O manager, the filter stack,
//                    the reparse loop and the host file system, with the filter
//                    attached and without it;
//   BM_HostOpenClose, BM_HostStat   open(2)+close(2) and stat(2) of a host file,
//                    the references every figure is read against;
//   BM_CpuReference  work that shares nothing, on 1 to 8 threads: what the
//                    machine gives several threads during the run.
//
// Two table shapes: "servers", one general entry per server
// (\SERVER00042\DOCS), and "shares", one server with many shares
// (\SRV\SHARE00042) of which every fourth entry is bound to one user.  The
// missing path is a server or share of the same pattern that is not in the
// table (\server99999\docs, \srv\share99999): it has every entry's length
// and a backslash after it, so no entry is passed over by length or by the
// whole-component test.  With "servers" every entry also ends in the same
// unit, so the walk makes the case-insensitive comparison for every entry,
// which fails at the first digit: the most a miss costs.  With "shares" the
// last unit already tells nine entries in ten apart.  The matching path is a
// file under the last entry added, so the whole list is walked and the last
// entry wins.
//
// The worst cases the index can be given, on BM_Callbacks alone:
// "onename" (shape 2), every entry \SRV\HOME bound to another user, the
// caller's last; "components" (shape 3), names \x, \x\x, ... of 2, 4, ...
// units and a last one of 32,000, along a path of 32,756 units of
// single-unit components, so that the lookup hashes the whole path and
// probes its 16,000 boundaries (the miss is the same path of \y);
// "collide" (shape 4), the "servers" table with the index's hash cut to
// nothing (IndexKeyMask 0), so that every name
// collides with every other: the bound of what colliding names can cost.
//
// Each benchmark reports per create: allocations by the driver ("drv_allocs":
// its redirected name only) and by the platform ("all_allocs"), and, from the
// pool's own accounting, the node bytes per entry ("pool_B_per_entry") next to
// what the node's fixed fields and its names and SID add up to
// ("node_B_per_entry"), and the index's bytes per entry ("index_B_per_entry").
//
// Run: scripts/bench.sh (release preset); see docs/performance.md.
#include <benchmark/benchmark.h>

#include <fltKernel.h>
#include <standin/fltmgr.h>
#include <standin/io.h>
#include <standin/pool.h>
#include <standin/registry.h>
#include <standin/security.h>
#include <standin/verify.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gorvane.h"

namespace {

namespace fs = std::filesystem;

const char16_t ServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";

enum Shape { Servers = 0, Shares = 1, OneName = 2, Components = 3, Collide = 4 };
enum PathKind { NoMatch = 0, Match = 1 };

std::u16string Ascii(const std::string &text) { return std::u16string(text.begin(), text.end()); }

std::string Numbered(const char *format, int number)
{
    char text[64];
    snprintf(text, sizeof(text), format, number);
    return text;
}

// A domain user's SID, S-1-5-21-1111-2222-3333-<rid>, in its binary layout.
std::vector<UCHAR> UserSid(ULONG rid)
{
    ULONG sub[5] = {21, 1111, 2222, 3333, rid};
    std::vector<UCHAR> sid(8 + 4 * 5, 0);
    sid[0] = 1;
    sid[1] = 5;
    sid[7] = 5;
    std::memcpy(&sid[8], sub, sizeof(sub));
    return sid;
}

// \x\x... (or \y\y...) of Units units.
std::u16string SingleUnitComponents(char16_t unit, size_t units)
{
    std::u16string path;
    while (path.size() < units) path += path.size() % 2 == 0 ? u'\\' : unit;
    return path;
}

std::u16string FilterNameOf(Shape shape, int i, int entries)
{
    switch (shape) {
    case Shares: return Ascii(Numbered("\\SRV\\SHARE%05d", i));
    case OneName: return u"\\SRV\\HOME";
    case Components:
        // The last name is the longest a record takes beside the reparse name.
        return SingleUnitComponents(u'X', i == entries - 1 ? 32000 : 2 * (size_t)(i + 1));
    default: return Ascii(Numbered("\\SERVER%05d\\DOCS", i));
    }
}

bool PerUser(Shape shape, int i) { return (shape == Shares && i % 4 == 3) || shape == OneName; }

// The path within the volume, in the case an application would use.
std::u16string RequestedPath(Shape shape, PathKind kind, int entries)
{
    int i = kind == Match && entries > 0 ? entries - 1 : 99999;
    // The longest path the volume's name leaves (\Device\Mup takes 11 units).
    if (shape == Components) return SingleUnitComponents(kind == Match ? u'x' : u'y', 32767 - 11);
    if (shape == OneName) return kind == Match ? u"\\srv\\home\\Plans\\budget.xlsx" : u"\\srv\\homes\\Plans\\budget.xlsx";
    std::string share = shape == Shares ? Numbered("\\srv\\share%05d", i) : Numbered("\\server%05d\\docs", i);
    return Ascii(share + "\\Plans\\budget.xlsx");
}

// Everything one run needs: volumes on a host directory, the driver loaded
// and attached to \Device\Mup, a table of the run's shape and size, and a
// process whose owner is the user of the last per-user entry.
struct World {
    fs::path Root;
    PSTANDIN_DRIVER Driver = nullptr;
    PSTANDIN_PROCESS Process = nullptr;
    std::vector<UCHAR> CallerSid;
    Shape TableShape = Servers;
    int Entries = 0;
    double PoolBytesPerEntry = 0;
    double NodeBytesPerEntry = 0;
    double IndexBytesPerEntry = 0;
};

World *TheWorld = nullptr;

void MakeFile(const fs::path &path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

void AddEntry(Shape shape, int i, const std::vector<UCHAR> &callerSid)
{
    std::u16string filter = FilterNameOf(shape, i, TheWorld->Entries);
    std::u16string reparse = u"\\??\\C:\\CACHE\\DOCS";
    std::vector<UCHAR> sid;
    USHORT flags = 0; // deferred while the network state is 1
    if (PerUser(shape, i)) {
        flags |= RPF_PER_USER;
        sid = i == TheWorld->Entries - 1 ? callerSid : UserSid(1000 + i);
    }
    std::vector<UCHAR> record(10 + 2 * (filter.size() + reparse.size()) + sid.size(), 0);
    PREPARSE_RECORD header = (PREPARSE_RECORD)record.data();
    header->Flags = flags;
    header->FilterNameLength = (USHORT)(filter.size() * 2);
    header->ReparseNameLength = (USHORT)(reparse.size() * 2);
    header->SidLength = (USHORT)sid.size();
    std::memcpy(record.data() + 10, filter.data(), filter.size() * 2);
    std::memcpy(record.data() + 10 + filter.size() * 2, reparse.data(), reparse.size() * 2);
    if (!sid.empty()) std::memcpy(record.data() + 10 + 2 * (filter.size() + reparse.size()), sid.data(), sid.size());
    if (AddReparseEntry(header, FALSE) != STATUS_SUCCESS) {
        fprintf(stderr, "create_bench: entry %d refused\n", i);
        abort();
    }
}

// range(0): shape, range(1): entries, range(3): 0 without the driver.
void SetUpWorld(const benchmark::State &state)
{
    StandinResetAll();
    auto *world = new World;
    TheWorld = world;
    world->TableShape = (Shape)state.range(0);
    world->Entries = (int)state.range(1);
    bool withDriver = state.range(3) != 0;

    world->Root = fs::temp_directory_path() / ("gorvane-bench-" + std::to_string(getpid()));
    fs::remove_all(world->Root);
    for (PathKind kind : {NoMatch, Match}) {
        if (world->TableShape == Components) break; // no host file has such a path
        std::u16string path = RequestedPath(world->TableShape, kind, world->Entries);
        std::string host(path.begin(), path.end());
        for (char &c : host) c = c == '\\' ? '/' : c;
        MakeFile(world->Root / ("mup" + host));
    }
    fs::create_directories(world->Root / "mup");
    MakeFile(world->Root / "c/cache/docs/Plans/budget.xlsx");
    if (StandinIoCreateDefaultLayout((world->Root / "mup").c_str(), (world->Root / "c").c_str()) != STATUS_SUCCESS ||
        StandinRegistryCreateKey((PCWSTR)ServiceKey) != STATUS_SUCCESS) {
        fprintf(stderr, "create_bench: the layout could not be made\n");
        abort();
    }

    world->CallerSid = UserSid(1000 + (world->Entries > 0 ? world->Entries - 1 : 0));
    world->Process = StandinCreateProcess((PSID)world->CallerSid.data(), nullptr, 0, nullptr);


    if (withDriver) {
        if (StandinLoadDriverEntry(DriverEntry, (PCWSTR)ServiceKey, &world->Driver) != STATUS_SUCCESS) {
            fprintf(stderr, "create_bench: the driver did not start\n");
            abort();
        }
        for (int i = 0; i < world->Entries; i++) AddEntry(world->TableShape, i, world->CallerSid);
        double nodeBytes = 0;
        for (PRPNode node = RPListHead; node != NULL; node = node->Next) {
            nodeBytes += sizeof(RPNode) + node->FilterName.Length + node->ReparseName.Length + node->SidLength;
        }
        if (world->Entries > 0) {
            world->PoolBytesPerEntry = (double)StandinPoolOutstandingBytesByTag(GORVANE_TAG_NODE) / world->Entries;
            world->NodeBytesPerEntry = nodeBytes / world->Entries;
            world->IndexBytesPerEntry = (double)StandinPoolOutstandingBytesByTag(GORVANE_TAG_INDEX) / world->Entries;
        }
    }
}

void TearDownWorld(const benchmark::State &)
{
    World *world = TheWorld;
    if (world->Driver != nullptr) StandinUnloadDriver(world->Driver);
    StandinIoRemoveVolume(u"\\Device\\Mup");
    StandinIoRemoveVolume(u"\\Device\\HarddiskVolume1");
    StandinIoDeleteSymbolicLink(u"\\??\\UNC");
    StandinIoDeleteSymbolicLink(u"\\??\\C:");
    StandinDestroyProcess(world->Process);

    fs::remove_all(world->Root);
    if (StandinLeakCount() != 0) {
        char text[4096];
        StandinDescribeLeaks(text, sizeof(text));
        fprintf(stderr, "create_bench: left behind:\n%s", text);
        abort();
    }
    delete world;
    TheWorld = nullptr;
}

void ReportPerCreate(benchmark::State &state, ULONG driverAllocations, ULONG allAllocations)
{
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    // Counted over all threads, so per create is per item of every thread.
    double creates = (double)state.iterations() * state.threads();
    state.counters["drv_allocs"] = driverAllocations / creates;
    state.counters["all_allocs"] = allAllocations / creates;
    state.counters["pool_B_per_entry"] = TheWorld->PoolBytesPerEntry;
    state.counters["node_B_per_entry"] = TheWorld->NodeBytesPerEntry;
    state.counters["index_B_per_entry"] = TheWorld->IndexBytesPerEntry;
}

// range(2): the path kind.  Each thread has its own create in flight, runs in
// the caller's process, and calls the callbacks as the Filter Manager does:
// the pre-create, then the post-create with a successful outcome when the
// pre-create deferred.
void BM_Callbacks(benchmark::State &state)
{
    World *world = TheWorld;
    std::u16string path = RequestedPath(world->TableShape, (PathKind)state.range(2), world->Entries);
    PSTANDIN_PROCESS previous = StandinAttachProcess(world->Process);
    STANDIN_CREATE_PARAMETERS parameters = {};
    parameters.FileName = (PCWSTR)path.c_str();
    parameters.Filter = FilterHandle;
    PSTANDIN_CREATE create = nullptr;
    if (StandinBuildCreate(&parameters, &create) != STATUS_SUCCESS) {
        state.SkipWithError("the create could not be built");
        return;
    }
    ULONG driverBefore = StandinPoolAllocationCountByTag(GORVANE_TAG_NAME) +
                         StandinPoolAllocationCountByTag(GORVANE_TAG_NODE) +
                         StandinPoolAllocationCountByTag(GORVANE_TAG_GENERAL);
    ULONG allBefore = StandinPoolAllocationCount();
    for (auto _ : state) {
        PVOID context = nullptr;
        FLT_PREOP_CALLBACK_STATUS result = PreCreateCallback(create->Data, create->FltObjects, &context);
        if (result == FLT_PREOP_SUCCESS_WITH_CALLBACK) {
            create->Data->IoStatus.Status = STATUS_SUCCESS;
            PostCreateCallback(create->Data, create->FltObjects, context, 0);
        }
        benchmark::DoNotOptimize(result);
    }
    ULONG driverAllocations = StandinPoolAllocationCountByTag(GORVANE_TAG_NAME) +
                              StandinPoolAllocationCountByTag(GORVANE_TAG_NODE) +
                              StandinPoolAllocationCountByTag(GORVANE_TAG_GENERAL) - driverBefore;
    ULONG allAllocations = StandinPoolAllocationCount() - allBefore;
    StandinFreeCreate(create);
    StandinAttachProcess(previous);
    ReportPerCreate(state, driverAllocations, allAllocations);
}

// range(3) here: 1 the index (SelectReparseEntry), 2 the walk (both keep the
// driver loaded in SetUpWorld).
void BM_Select(benchmark::State &state)
{
    World *world = TheWorld;
    std::u16string path = RequestedPath(world->TableShape, (PathKind)state.range(2), world->Entries);
    UNICODE_STRING requested;
    requested.Length = requested.MaximumLength = (USHORT)(path.size() * 2);
    requested.Buffer = (PWCH)path.data();
    PSID owner = (PSID)world->CallerSid.data();
    bool byWalk = state.range(3) == 2;
    AcquireTableLockShared(&TableLock, TRUE);
    for (auto _ : state) {
        PRPNode chosen = byWalk ? SelectReparseEntryByWalk(&requested, owner) : SelectReparseEntry(&requested, owner);
        benchmark::DoNotOptimize(chosen);
    }
    ReleaseTableLock(&TableLock);
    state.SetItemsProcessed(state.iterations());
}

// A whole open of \Device\Mup\<path> and its close.  With the filter and the
// network state 0, a matching open is redirected at once to
// \??\C:\CACHE\DOCS\Plans\budget.xlsx and opened there; a missing one opens
// the network file itself.
void BM_WholeCreate(benchmark::State &state)
{
    World *world = TheWorld;
    std::u16string name =
        u"\\Device\\Mup" + RequestedPath(world->TableShape, (PathKind)state.range(2), world->Entries);
    PSTANDIN_PROCESS previous = StandinAttachProcess(world->Process);
    WriteULongNoFence(&NetworkState, 0);
    ULONG allBefore = StandinPoolAllocationCount();
    ULONG driverBefore = StandinPoolAllocationCountByTag(GORVANE_TAG_NAME);
    for (auto _ : state) {
        NTSTATUS status = StandinIoOpen((PCWSTR)name.c_str(), nullptr);
        if (status != STATUS_SUCCESS) {
            state.SkipWithError("the open failed");
            break;
        }
    }
    ULONG driverAllocations = StandinPoolAllocationCountByTag(GORVANE_TAG_NAME) - driverBefore;
    ULONG allAllocations = StandinPoolAllocationCount() - allBefore;
    WriteULongNoFence(&NetworkState, 1);
    StandinAttachProcess(previous);
    ReportPerCreate(state, driverAllocations, allAllocations);
}

// The references: a file of the host's temporary directory.
std::string ReferenceFile()
{
    static std::string path = [] {
        std::string made = (fs::temp_directory_path() / ("gorvane-bench-ref-" + std::to_string(getpid()))).string();
        std::ofstream(made) << "x";
        return made;
    }();
    return path;
}

void BM_HostOpenClose(benchmark::State &state)
{
    std::string path = ReferenceFile();
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("open failed");
            break;
        }
        close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HostStat(benchmark::State &state)
{
    std::string path = ReferenceFile();
    for (auto _ : state) {
        struct stat st;
        benchmark::DoNotOptimize(stat(path.c_str(), &st));
    }
    state.SetItemsProcessed(state.iterations());
}

// What the machine gives several threads at the moment: work that shares
// nothing, about as long as a create at 100 entries.  The threads' speedup
// here is the most a create can show in the same run.
void BM_CpuReference(benchmark::State &state)
{
    for (auto _ : state) {
        uint64_t x = 88172645463325252ull;
        for (int i = 0; i < 600; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
        }
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same work as four independent chains, so each processor can overlap
// them: code that is bound by throughput rather than latency (as a create
// is, outside its walk) gains less from threads that share processors'
// resources.
void BM_CpuWideReference(benchmark::State &state)
{
    for (auto _ : state) {
        uint64_t a = 1, b = 2, c = 3, d = 4;
        for (int i = 0; i < 150; i++) {
            a ^= a << 13;
            b ^= b << 13;
            c ^= c << 13;
            d ^= d << 13;
            a ^= a >> 7;
            b ^= b >> 7;
            c ^= c >> 7;
            d ^= d >> 7;
            a ^= a << 17;
            b ^= b << 17;
            c ^= c << 17;
            d ^= d << 17;
        }
        benchmark::DoNotOptimize(a + b + c + d);
    }
    state.SetItemsProcessed(state.iterations());
}

const std::vector<int64_t> Sizes = {0, 1, 10, 100, 1000, 10000};

void CallbackArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"shape", "entries", "match", "driver"});
    for (int shape : {Servers, Shares})
        for (int64_t entries : Sizes)
            for (int kind : {NoMatch, Match}) {
                if (kind == Match && entries == 0) continue;
                b->Args({shape, entries, kind, 1});
            }
}

// The lookup alone: select:1 the index, select:2 the walk.
void SelectArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"shape", "entries", "match", "select"});
    for (int shape : {Servers, Shares})
        for (int64_t entries : {0, 100, 10000})
            for (int kind : {NoMatch, Match})
                for (int walk : {0, 1}) {
                    if (kind == Match && entries == 0) continue;
                    b->Args({shape, entries, kind, 1 + walk});
                }
}

void WorstArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"shape", "entries", "match", "driver"});
    for (int kind : {NoMatch, Match}) {
        b->Args({OneName, 65535, kind, 1});
        b->Args({Components, 100, kind, 1});
        b->Args({Components, 1000, kind, 1});
        b->Args({Collide, 100, kind, 1});
        b->Args({Collide, 1000, kind, 1});
    }
}

void ThreadArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"shape", "entries", "match", "driver"});
    b->Args({Servers, 0, NoMatch, 1}); // the fixed part of a create alone
    for (int shape : {Servers, Shares})
        for (int64_t entries : {100, 1000})
            for (int kind : {NoMatch, Match}) b->Args({shape, entries, kind, 1});
}

void WholeArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"shape", "entries", "match", "driver"});
    b->Args({Servers, 0, NoMatch, 0}); // no filter at all
    for (int shape : {Servers, Shares})
        for (int64_t entries : {0, 1, 100, 10000})
            for (int kind : {NoMatch, Match}) {
                if (kind == Match && entries == 0) continue;
                b->Args({shape, entries, kind, 1});
            }
}

// The references run first and last, so a drift of the machine over the run
// shows as two different reference figures.
BENCHMARK(BM_HostOpenClose);
BENCHMARK(BM_HostStat);
BENCHMARK(BM_Callbacks)->Apply(CallbackArgs)->Setup(SetUpWorld)->Teardown(TearDownWorld);
BENCHMARK(BM_Callbacks)->Apply(WorstArgs)->Setup(SetUpWorld)->Teardown(TearDownWorld);
BENCHMARK(BM_Select)->Apply(SelectArgs)->Setup(SetUpWorld)->Teardown(TearDownWorld);
BENCHMARK(BM_Callbacks)
    ->Apply(ThreadArgs)
    ->Setup(SetUpWorld)
    ->Teardown(TearDownWorld)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_CpuReference)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_CpuWideReference)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_WholeCreate)->Apply(WholeArgs)->Setup(SetUpWorld)->Teardown(TearDownWorld);
BENCHMARK(BM_HostOpenClose)->Name("BM_HostOpenClose/again");
BENCHMARK(BM_HostStat)->Name("BM_HostStat/again");

}  // namespace

BENCHMARK_MAIN();
