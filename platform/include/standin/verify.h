/*++

Module Name:

    standin/verify.h

Abstract:

    The stand-in as a verifier: how it reports a broken platform rule, and the
    reset that gives each test a fresh platform.

--*/

#pragma once

#include <standin/basetypes.h>

STANDIN_BEGIN_C

//
// A broken rule (a double free, a resource released that is not held, a
// callback after unregister, ...) is reported here.  The default handler
// prints the report to standard error and aborts the process, so the test stops
// loudly.  A test that provokes a violation on purpose installs its own handler
// for the time being.
//
typedef VOID (*STANDIN_VIOLATION_HANDLER)(_In_ PCSTR Subsystem, _In_ PCSTR Message);

VOID StandinReportViolation(_In_ PCSTR Subsystem, _In_ PCSTR Format, ...) __attribute__((format(printf, 2, 3)));
STANDIN_VIOLATION_HANDLER StandinSetViolationHandler(_In_opt_ STANDIN_VIOLATION_HANDLER Handler);

//
// A fresh stand-in: pool records, registry (in memory, no database), handles,
// processes, fault injections, filter manager and I/O state all as after a
// first boot.  Called before each test.
//
VOID StandinResetAll(VOID);

//
// What is left over: pool blocks and open handles of any kind.  Checked after
// each test and at every driver stop and machine stop.  The description lists
// every outstanding block with its tag, pool type and size, and every handle.
//
ULONG StandinLeakCount(VOID);
SIZE_T StandinDescribeLeaks(_Out_writes_(Size) PCHAR Buffer, _In_ SIZE_T Size);

//
// Subsystems register their own reset and leak hooks here (called in the
// order registered).  Used inside the stand-in only.
//
typedef VOID (*STANDIN_RESET_HOOK)(VOID);
VOID StandinRegisterResetHook(_In_ STANDIN_RESET_HOOK Hook);

STANDIN_END_C
