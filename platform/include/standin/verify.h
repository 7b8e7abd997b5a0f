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

VOID StandinReportViolation(_In_ PCSTR Subsystem, _In_ PCSTR Format, ...) __attribute__((format(__printf__, 2, 3)));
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
// every outstanding block with its tag, pool type and size, every handle,
// every ERESOURCE initialised and not deleted, critical regions entered and
// not left, and what the registered leak hooks report.  It writes at most
// Size bytes, NUL-terminated, and returns the length of the whole text (like
// snprintf), so a caller can size its buffer with a first call of Size 0.
//
ULONG StandinLeakCount(VOID);
SIZE_T StandinDescribeLeaks(_Out_writes_(Size) PCHAR Buffer, _In_ SIZE_T Size);

//
// Subsystems register their own reset and leak hooks here (called in the
// order registered).  Used inside the stand-in only.
//
typedef VOID (*STANDIN_RESET_HOOK)(VOID);
VOID StandinRegisterResetHook(_In_ STANDIN_RESET_HOOK Hook);

//
// A leak hook returns how many objects of its subsystem are left over (file
// objects, name-information references, ...) and appends one line per object,
// ending in a newline, to the text at Buffer: it writes at most Size bytes
// (the terminating NUL included) and returns the count whether or not the
// text fits.  Buffer is NULL (and Size 0) when only the count is wanted.
// StandinResetAll runs the reset hooks of the other subsystems first and the
// kernel's own resets (handles, registry, processes, resources, pool) last,
// so a reset hook may still free pool blocks and close handles.
//
typedef ULONG (*STANDIN_LEAK_HOOK)(_Out_writes_bytes_opt_(Size) PCHAR Buffer, _In_ SIZE_T Size);
VOID StandinRegisterLeakHook(_In_ STANDIN_LEAK_HOOK Hook);

//
// A hook at the entry of the platform routines that a driver calls: pool,
// ERESOURCE and critical regions, registry, string and SID routines, the
// token calls, and ProbeForRead and ProbeForWrite, with which a driver
// reaches a port client's memory (fltKernel.h).  The hook runs on the
// calling thread, before the routine does anything, with the routine's name;
// a routine that calls another one of them runs it again for that one.
// Without a hook the routines pay one relaxed atomic load.  The hostile port
// client (standin/port.h) uses it to rewrite a request at chosen moments;
// StandinResetAll removes it.  Returns the hook that was set before.
//
typedef VOID (*STANDIN_PLATFORM_CALL_HOOK)(_In_ PCSTR Routine);
STANDIN_PLATFORM_CALL_HOOK StandinSetPlatformCallHook(_In_opt_ STANDIN_PLATFORM_CALL_HOOK Hook);

//
// For a test that calls a filter's MessageNotify callback itself, as the
// Filter Manager would, with buffers the port would never hand over (a NULL
// reply with a length, a request shorter than any record): the client memory
// that ProbeForRead and ProbeForWrite accept on the calling thread until the
// routine is called again with NULLs.  A port delivery sets its own.
//
VOID StandinSetDirectClientBuffers(_In_opt_ PCVOID Request, _In_ SIZE_T RequestSize, _In_opt_ PVOID Reply,
                                   _In_ SIZE_T ReplySize);

STANDIN_END_C
