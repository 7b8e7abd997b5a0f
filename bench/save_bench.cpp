// What one save of the persistent entries costs, broken down: every
// successful change through the port rewrites the whole Velformation value,
// so a persistent add at N entries pays for one write of 80 x N bytes here.
//
//   BM_Save/entries:N/db:0   the driver's SavePersistentEntries and the
//                            stand-in registry in memory (no database);
//   BM_Save/entries:N/db:1   the same against the registry's SQLite database
//                            on disk, as the machine runs it (one transaction,
//                            synchronous=FULL, so every save is on disk when it
//                            returns);
//   BM_Start/entries:N/db:D  a driver start with N stored entries (80 bytes
//                            each): DriverEntry, which loads them through the
//                            add's duplicate check, registers and starts
//                            filtering; the unload is not timed;
//   BM_WriteAndSync/bytes:B  the host floor for one durable write of a value
//                            of that size: pwrite(2) of B bytes and
//                            fdatasync(2) of a file in the same directory.
//
// db:1 minus db:0 is SQLite and the disk; db:1 minus BM_WriteAndSync at the
// value's size is what SQLite adds to the one write and the one sync.
//
// Run: scripts/bench.sh (release preset); see docs/performance.md.
#include <benchmark/benchmark.h>

#include <fltKernel.h>
#include <standin/fltmgr.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gorvane.h"

namespace {

namespace fs = std::filesystem;

const char16_t ServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";

fs::path Directory()
{
    static fs::path made = [] {
        fs::path path = fs::temp_directory_path() / ("gorvane-save-bench-" + std::to_string(getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
        return path;
    }();
    return made;
}

std::vector<UCHAR> Record(int i)
{
    char text[32];
    snprintf(text, sizeof(text), "\\SRV\\SHARE%05d", i);
    std::u16string filter(text, text + strlen(text));
    std::u16string reparse = u"\\??\\C:\\CACHE\\DOCS";
    std::vector<UCHAR> record(10 + 2 * (filter.size() + reparse.size()), 0);
    PREPARSE_RECORD header = (PREPARSE_RECORD)record.data();
    header->Flags = RPF_PERSISTENT | RPF_ALWAYS_REPARSE;
    header->FilterNameLength = (USHORT)(filter.size() * 2);
    header->ReparseNameLength = (USHORT)(reparse.size() * 2);
    std::memcpy(record.data() + 10, filter.data(), filter.size() * 2);
    std::memcpy(record.data() + 10 + filter.size() * 2, reparse.data(), reparse.size() * 2);
    return record;
}

// A table of N persistent entries as DriverEntry would leave it, with the
// registry in memory or in a fresh database.
void SetUpTable(const benchmark::State &state)
{
    StandinResetAll();
    if (state.range(1) != 0) {
        fs::path db = Directory() / "registry.db";
        fs::remove(db);
        fs::remove(db.string() + "-wal");
        fs::remove(db.string() + "-shm");
        if (StandinRegistryOpenDatabase(db.c_str()) != STATUS_SUCCESS) {
            fprintf(stderr, "save_bench: no database\n");
            abort();
        }
    }
    StandinRegistryCreateKey((PCWSTR)ServiceKey);
    ExInitializeResourceLite(&TableLock);
    ExInitializeResourceLite(&CommitLock);
    ServiceRegistryPath.Length = ServiceRegistryPath.MaximumLength = sizeof(ServiceKey) - 2;
    ServiceRegistryPath.Buffer = (PWCH)ServiceKey;
    for (int i = 0; i < state.range(0); i++) {
        std::vector<UCHAR> record = Record(i);
        AddReparseEntry((PREPARSE_RECORD)record.data(), FALSE);
    }
}

void TearDownTable(const benchmark::State &)
{
    FreeReparseEntries();
    ExDeleteResourceLite(&TableLock);
    ExDeleteResourceLite(&CommitLock);
    StandinRegistryCloseDatabase();
    StandinResetAll();
}

// An update of the first entry's flags, as Velfo /s sends it: the whole
// value is written again, every other time with RPF_ALWAYS_REPARSE, so each
// save really changes the stored value.
void BM_Save(benchmark::State &state)
{
    std::vector<UCHAR> record = Record(0);
    PREPARSE_RECORD header = (PREPARSE_RECORD)record.data();
    for (auto _ : state) {
        header->Flags ^= RPF_ALWAYS_REPARSE;
        if (AddReparseEntry(header, TRUE) != STATUS_SUCCESS) {
            state.SkipWithError("the update failed");
            break;
        }
    }
    ULONG type = 0, size = 0;
    StandinRegistryQueryValue((PCWSTR)(std::u16string(ServiceKey) + u"\\Parameters").c_str(), (PCWSTR)u"Velformation",
                              &type, nullptr, 0, &size);
    state.counters["value_bytes"] = size;
    state.SetItemsProcessed(state.iterations());
}

// N persistent entries stored in the Velformation value, the table empty
// again, as a machine leaves them between a driver stop and a start.
void SetUpStored(const benchmark::State &state)
{
    SetUpTable(state);
    AcquireTableLockExclusive(&TableLock, TRUE);
    NTSTATUS status = SavePersistentEntries();
    ReleaseTableLock(&TableLock);
    if (status != STATUS_SUCCESS) {
        fprintf(stderr, "save_bench: the entries were not stored\n");
        abort();
    }
    FreeReparseEntries();
    ExDeleteResourceLite(&TableLock);
    ExDeleteResourceLite(&CommitLock);
    ServiceRegistryPath = {0, 0, nullptr};
}

void TearDownStored(const benchmark::State &)
{
    StandinRegistryCloseDatabase();
    StandinResetAll();
}

void BM_Start(benchmark::State &state)
{
    ULONG loaded = 0;
    for (auto _ : state) {
        PSTANDIN_DRIVER driver = nullptr;
        if (StandinLoadDriverEntry(DriverEntry, (PCWSTR)ServiceKey, &driver) != STATUS_SUCCESS) {
            state.SkipWithError("the driver did not start");
            break;
        }
        state.PauseTiming();
        loaded = 0;
        for (PRPNode node = RPListHead; node != NULL; node = node->Next) loaded++;
        StandinUnloadDriver(driver);
        state.ResumeTiming();
    }
    if (loaded != (ULONG)state.range(0)) state.SkipWithError("not every entry was loaded");
    state.counters["loaded"] = loaded;
}

void BM_WriteAndSync(benchmark::State &state)
{
    std::vector<char> data((size_t)state.range(0), 'x');
    std::string path = (Directory() / "sync.bin").string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        state.SkipWithError("no file");
        return;
    }
    for (auto _ : state) {
        if (pwrite(fd, data.data(), data.size(), 0) != (ssize_t)data.size() || fdatasync(fd) != 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    close(fd);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}

void SaveArgs(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"entries", "db"});
    for (int64_t entries : {1, 1000, 2000, 4000, 10000})
        for (int db : {0, 1}) b->Args({entries, db});
}

BENCHMARK(BM_Save)->Apply(SaveArgs)->Setup(SetUpTable)->Teardown(TearDownTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Start)
    ->ArgNames({"entries", "db"})
    ->Args({5000, 1})
    ->Args({20000, 1})
    ->Args({50000, 1})
    ->Setup(SetUpStored)
    ->Teardown(TearDownStored)
    ->Unit(benchmark::kMillisecond);
// The value is 80 bytes an entry here.
BENCHMARK(BM_WriteAndSync)
    ->ArgName("bytes")
    ->Arg(80)
    ->Arg(80 * 1000)
    ->Arg(80 * 2000)
    ->Arg(80 * 4000)
    ->Arg(80 * 10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
