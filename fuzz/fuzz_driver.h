// The driver's table and registry state for the fuzzers, as DriverEntry
// leaves them before it registers the filter.
#pragma once

#include <fltKernel.h>
#include <standin/pool.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include <cstdio>
#include <cstdlib>

#include "gorvane.h"
#include "gorvanewalk.h"

static const char16_t FuzzServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";
static const char16_t FuzzParametersKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

static void FuzzStartTable()
{
    static bool started = false;
    if (started) return;
    started = true;
    StandinResetAll();
    if (!NT_SUCCESS(ExInitializeResourceLite(&TableLock))) abort();
    if (!NT_SUCCESS(ExInitializeResourceLite(&CommitLock))) abort();
    ServiceRegistryPath.Length = ServiceRegistryPath.MaximumLength = sizeof(FuzzServiceKey) - sizeof(char16_t);
    ServiceRegistryPath.Buffer = (PWCH)FuzzServiceKey;
    StandinRegistryCreateKey((PCWSTR)FuzzServiceKey);
    WriteULongNoFence(&NetworkState, 1);
}

// After each input: an empty table, and no pool block or registry handle left
// (the table's locks live across inputs, as they do while a driver runs).
static void FuzzEndInput()
{
    FreeReparseEntries();
    if (StandinPoolOutstandingCount() != 0 || StandinRegistryOpenHandleCount() != 0) {
        char text[4096];
        StandinDescribeLeaks(text, sizeof(text));
        fprintf(stderr, "leak after input:\n%s\n", text);
        abort();
    }
}
