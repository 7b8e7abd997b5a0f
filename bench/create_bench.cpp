// What the create path costs: the decision for one open (owner SID, shared
// lock, selection, name building) against tables of growing size, for a path
// that matches the last entry and for one that matches nothing.  Run with the
// release preset: build/release/bin/create_bench
#include <benchmark/benchmark.h>

#include <fltKernel.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include <cstring>
#include <string>
#include <vector>

#include "gorvane.h"

namespace {

const char16_t ServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";

void StartTable(int entries)
{
    StandinResetAll();
    ExInitializeResourceLite(&TableLock);
    ServiceRegistryPath.Length = ServiceRegistryPath.MaximumLength = sizeof(ServiceKey) - 2;
    ServiceRegistryPath.Buffer = (PWCH)ServiceKey;
    WriteULongNoFence(&NetworkState, 1);
    for (int i = 0; i < entries; i++) {
        std::u16string filter = u"\\server" + std::u16string(1, (char16_t)(u'a' + i % 26)) + u"\\share" +
                                std::u16string(i / 26 + 1, u'x');
        std::u16string reparse = u"\\??\\C:\\cache\\share";
        std::vector<UCHAR> record(10 + 2 * (filter.size() + reparse.size()), 0);
        PREPARSE_RECORD header = (PREPARSE_RECORD)record.data();
        header->Flags = RPF_ALWAYS_REPARSE;
        header->FilterNameLength = (USHORT)(filter.size() * 2);
        header->ReparseNameLength = (USHORT)(reparse.size() * 2);
        std::memcpy(record.data() + 10, filter.data(), filter.size() * 2);
        std::memcpy(record.data() + 10 + filter.size() * 2, reparse.data(), reparse.size() * 2);
        AddReparseEntry(header, FALSE);
    }
}

void StopTable()
{
    FreeReparseEntries();
    ExDeleteResourceLite(&TableLock);
}

void Decide(benchmark::State &state, const std::u16string &path)
{
    StartTable((int)state.range(0));
    UNICODE_STRING usPath = {(USHORT)(path.size() * 2), (USHORT)(path.size() * 2), (PWCH)path.data()};
    for (auto _ : state) {
        UNICODE_STRING usName = {};
        PVOID context = nullptr;
        FLT_PREOP_CALLBACK_STATUS result = BuildReparseName(&usPath, &usName, &context);
        if (result == FLT_PREOP_COMPLETE) ExFreePoolWithTag(usName.Buffer, 0);
        benchmark::DoNotOptimize(result);
    }
    StopTable();
}

// The path of the last entry added (entries - 1), so the whole list is walked
// and the last entry wins.
std::u16string LastEntryPath(int entries)
{
    int i = entries - 1;
    return u"\\server" + std::u16string(1, (char16_t)(u'a' + i % 26)) + u"\\share" + std::u16string(i / 26 + 1, u'x') +
           u"\\Plans\\2026\\budget.xlsx";
}

void BM_MatchingOpen(benchmark::State &state) { Decide(state, LastEntryPath((int)state.range(0))); }
void BM_NonMatchingOpen(benchmark::State &state) { Decide(state, u"\\elsewhere\\share\\Plans\\2026\\budget.xlsx"); }

BENCHMARK(BM_MatchingOpen)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_NonMatchingOpen)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
