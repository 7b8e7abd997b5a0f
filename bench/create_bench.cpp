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
// table (\server9999z\docs, \srv\share9999z): it has every entry's length
// and a backslash after it, so no entry is passed over by length or by the
// whole-component test.  With "servers" every entry also ends in the same
// unit, so the walk makes the case-insensitive comparison for every entry,
// which fails at the first digit: the most a miss costs.  With "shares" the
// last unit already tells nine entries in ten apart.  The matching path is a
// file under the last entry added, so the whole list is walked and the last
// entry wins.
//
// The worst cases the index can be given, each beside the ordinary table of
// the same size in the same run (BM_Callbacks per create, BM_Build per add):
// "onename" (shape 2), every entry \SRV\HOME bound to another user, the
// caller's last; "nested" (shape 3), names \X, \X\X, ... up to 2N units,
// with the plain path (the longest name and a file, match:1), a path whose
// last five components are crafted under the known key to meet the first
// hash lane's states of names in the table (match:2), and a miss of the
// same length (\Y\Y..., match:0); "colliding names" (shape 4), names
// whose first hash lane collides under the known key (a multicollision of
// 14 stages), beside "long names" (shape 6), names of the same length
// that do not; "colliding SIDs" (shape 5), per-user entries of one name
// whose SIDs' first lane collides, beside "onename".  The key is known
// because the stand-in's random bytes are fixed (standin/random.h); the
// collisions are built by bench/index_collisions.h.  GORVANE_BENCH_WORST
// sets N (16,000 by default; scripts/bench.sh --quick takes 1,000).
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
#include <standin/random.h>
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
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "gorvane.h"
#include "gorvanewalk.h"
#include "index_collisions.h"

namespace {

namespace fs = std::filesystem;

const char16_t ServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";

enum Shape { Servers = 0, Shares = 1, OneName = 2, Nested = 3, CollidingNames = 4, CollidingSids = 5, LongNames = 6 };
enum PathKind { NoMatch = 0, Match = 1, Crafted = 2 };

// The seed of the stand-in's random bytes, and so of the index's key, in
// every run.
const ULONGLONG KeySeed = 20261226;

// The size of the worst cases' tables.
int64_t WorstEntries()
{
    const char *text = getenv("GORVANE_BENCH_WORST");
    int64_t n = text != nullptr ? atoll(text) : 16000;
    return n >= 10 && n <= 16000 ? n : 16000;
}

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

struct World;
extern World *TheWorld;

std::u16string FilterNameOf(Shape shape, int i, int entries);

bool PerUser(Shape shape, int i) { return (shape == Shares && i % 4 == 3) || shape == OneName || shape == CollidingSids; }

std::u16string RequestedPath(Shape shape, PathKind kind, int entries);

// Everything one run needs: volumes on a host directory, the driver loaded
// and attached to \Device\Mup, a table of the run's shape and size, and a
// process whose owner is the user of the last per-user entry.
struct World {
    fs::path Root;
    std::vector<std::u16string> Names;       // the shapes whose names are built, in order (nested: the longest)
    std::vector<std::vector<UCHAR>> Sids;    // the per-user SIDs, by entry
    std::u16string CraftedPath;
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

std::u16string FilterNameOf(Shape shape, int i, int entries)
{
    switch (shape) {
    case Shares: return Ascii(Numbered("\\SRV\\SHARE%05d", i));
    case OneName:
    case CollidingSids: return u"\\SRV\\HOME";
    case Nested: return TheWorld->Names[0].substr(0, 2 * (size_t)(i + 1));
    case CollidingNames:
    case LongNames: return TheWorld->Names[i];
    default: (void)entries; return Ascii(Numbered("\\SERVER%05d\\DOCS", i));
    }
}

// The path within the volume, in the case an application would use.
std::u16string RequestedPath(Shape shape, PathKind kind, int entries)
{
    int i = kind == Match && entries > 0 ? entries - 1 : 99999;
    if (shape == Nested) {
        if (kind == Crafted) return TheWorld->CraftedPath + u"\\FILE";
        if (kind == Match) return TheWorld->Names[0] + u"\\FILE";
        return SingleUnitComponents(u'y', TheWorld->Names[0].size()) + u"\\FILE";
    }
    if (shape == CollidingNames || shape == LongNames) {
        std::u16string name = TheWorld->Names.back();
        if (kind == NoMatch) name.back() = (char16_t)(name.back() ^ 1); // a CJK unit, another one
        return name + u"\\Plans\\budget.xlsx";
    }
    if (shape == OneName || shape == CollidingSids)
        return kind == Match ? u"\\srv\\home\\Plans\\budget.xlsx" : u"\\srv\\homes\\Plans\\budget.xlsx";
    std::string share = shape == Shares ? Numbered("\\srv\\share%05d", i) : Numbered("\\server%05d\\docs", i);
    // A miss ends its number in a letter: every number may be taken (100,000
    // entries take all of five digits).
    if (kind == NoMatch) share[share.size() - (shape == Shares ? 1 : 6)] = 'z';
    return Ascii(share + "\\Plans\\budget.xlsx");
}

void MakeFile(const fs::path &path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

std::vector<UCHAR> EntryRecord(const std::u16string &filter, USHORT flags, const std::vector<UCHAR> &sid)
{
    std::u16string reparse = u"\\??\\C:\\CACHE\\DOCS";
    std::vector<UCHAR> record(10 + 2 * (filter.size() + reparse.size()) + sid.size(), 0);
    PREPARSE_RECORD header = (PREPARSE_RECORD)record.data();
    header->Flags = flags;
    header->FilterNameLength = (USHORT)(filter.size() * 2);
    header->ReparseNameLength = (USHORT)(reparse.size() * 2);
    header->SidLength = (USHORT)sid.size();
    std::memcpy(record.data() + 10, filter.data(), filter.size() * 2);
    std::memcpy(record.data() + 10 + filter.size() * 2, reparse.data(), reparse.size() * 2);
    if (!sid.empty()) std::memcpy(record.data() + 10 + 2 * (filter.size() + reparse.size()), sid.data(), sid.size());
    return record;
}

void AddRecord(const std::vector<UCHAR> &record, int i)
{
    if (AddReparseEntry((PREPARSE_RECORD)record.data(), FALSE) != STATUS_SUCCESS) {
        fprintf(stderr, "create_bench: entry %d refused\n", i);
        abort();
    }
}

// The key is drawn with the index's first block.  The names and SIDs built
// to collide depend on it, so they are built with one entry in the table
// (\ANCHOR) under the key that KeySeed gives; the table is then emptied
// (the key goes with the block) and the seed fixed again, so that the
// table's first entry draws the same key.
void DrawKnownKey()
{
    StandinRandomFix(KeySeed);
    AddRecord(EntryRecord(u"\\ANCHOR", 0, {}), -1);
}

void StartTable()
{
    FreeReparseEntries();
    StandinRandomFix(KeySeed);
}

// The names and SIDs of the world's shape (the anchor in place).
void BuildNames(World *world)
{
    Shape shape = world->TableShape;
    int entries = world->Entries;
    std::mt19937 rng(11);
    if (shape == Nested) {
        // \X\X... of 2N units; the first lane's state of each name, at
        // every second unit of it.
        std::u16string longest;
        std::unordered_set<ULONG> targets;
        ULONG state[2];
        IndexHashStart(state);
        for (int i = 0; i < entries; i++) {
            longest += u"\\X";
            IndexHashUnits(state, (const WCHAR *)longest.data() + longest.size() - 2, 2);
            targets.insert(state[0]);
        }
        world->Names.push_back(longest);
        // Five crafted components after the first N - 10 names, so that the
        // path is as long as the longest name.
        std::u16string prefix = longest.substr(0, 2 * (size_t)(entries - 10));
        world->CraftedPath = prefix + gvcollide::CraftedComponents(prefix, targets, 5);
    } else if (shape == CollidingNames) {
        world->Names = gvcollide::FirstLaneNames(14, entries);
    } else if (shape == LongNames) {
        for (int i = 0; i < entries; i++) world->Names.push_back(u"\\" + gvcollide::RandomBlock(rng, 56));
    }
    if (shape == CollidingSids) {
        world->Sids = gvcollide::FirstLaneSids(entries);
        world->CallerSid = world->Sids.back();
    }
}

// The constructed names and SIDs collide under the key the table holds: the
// first lane's states of the first and the last are equal.
void CheckCollisions(World *world)
{
    ULONG first[2], last[2];
    if (world->TableShape == CollidingNames) {
        IndexHashStart(first);
        IndexHashUnits(first, (const WCHAR *)world->Names.front().data(), (ULONG)world->Names.front().size());
        IndexHashStart(last);
        IndexHashUnits(last, (const WCHAR *)world->Names.back().data(), (ULONG)world->Names.back().size());
    } else if (world->TableShape == CollidingSids) {
        IndexHashSid(world->Sids.front().data(), (ULONG)world->Sids.front().size(), first);
        IndexHashSid(world->Sids.back().data(), (ULONG)world->Sids.back().size(), last);
    } else {
        return;
    }
    if (first[0] != last[0]) {
        fprintf(stderr, "create_bench: the constructed names or SIDs do not collide under the table's key\n");
        abort();
    }
}

std::vector<UCHAR> RecordOf(World *world, int i)
{
    std::vector<UCHAR> sid;
    USHORT flags = 0; // deferred while the network state is 1
    if (PerUser(world->TableShape, i)) {
        flags |= RPF_PER_USER;
        sid = world->TableShape == CollidingSids ? world->Sids[i]
              : i == world->Entries - 1          ? world->CallerSid
                                                 : UserSid(1000 + i);
    }
    return EntryRecord(FilterNameOf(world->TableShape, i, world->Entries), flags, sid);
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
        if (world->TableShape >= Nested) break; // no host file has such a path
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


    if (withDriver) {
        if (StandinLoadDriverEntry(DriverEntry, (PCWSTR)ServiceKey, &world->Driver) != STATUS_SUCCESS) {
            fprintf(stderr, "create_bench: the driver did not start\n");
            abort();
        }
        DrawKnownKey();
        BuildNames(world);
        StartTable();
        for (int i = 0; i < world->Entries; i++) AddRecord(RecordOf(world, i), i);
        CheckCollisions(world);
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
    world->Process = StandinCreateProcess((PSID)world->CallerSid.data(), nullptr, 0, nullptr);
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

// A table built whole, per add: each iteration empties the table (not
// timed), draws the same key again, and adds every entry with
// AddReparseEntry as a start's load does.
void BM_Build(benchmark::State &state)
{
    World *world = TheWorld;
    for (auto _ : state) {
        state.PauseTiming();
        StartTable();
        state.ResumeTiming();
        for (int i = 0; i < world->Entries; i++) AddRecord(RecordOf(world, i), i);
    }
    state.SetItemsProcessed(state.iterations() * world->Entries);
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
        for (int64_t entries : {0, 100, 10000, 100000})
            for (int kind : {NoMatch, Match})
                for (int walk : {0, 1}) {
                    if (kind == Match && entries == 0) continue;
                    if (walk == 1 && entries == 100000) continue; // the walk alone would take the run
                    b->Args({shape, entries, kind, 1 + walk});
                }
}

void WorstArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"shape", "entries", "match", "driver"});
    int64_t n = WorstEntries();
    for (int kind : {NoMatch, Match}) b->Args({OneName, 65535, kind, 1});
    for (int kind : {NoMatch, Match, Crafted}) b->Args({Nested, n, kind, 1});
    for (int shape : {Servers, LongNames, CollidingNames, OneName, CollidingSids})
        for (int kind : {NoMatch, Match}) b->Args({shape, n, kind, 1});
}

// The builds of the worst cases' tables beside the ordinary ones.
void BuildArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"shape", "entries", "match", "driver"});
    int64_t n = WorstEntries();
    for (int shape : {Servers, Nested, LongNames, CollidingNames, OneName, CollidingSids}) b->Args({shape, n, 0, 1});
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
BENCHMARK(BM_Build)->Apply(BuildArgs)->Setup(SetUpWorld)->Teardown(TearDownWorld);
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
