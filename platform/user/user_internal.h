/*++

Module Name:

    user_internal.h

Abstract:

    What the parts of the stand-in's user-mode libraries tell each other:
    how a broken rule is reported, and the fault injection that lets tests
    reach the failure paths of a program.  (How CloseHandle reaches fltlib's
    connection handles is in standin/fltlib.h.)

Environment:

    Stand-in platform, user mode (libstandin_user).

--*/

#pragma once

#include <windows.h>

STANDIN_BEGIN_C

//
// A broken platform rule in user mode (a foreign block handed to LocalFree,
// an invalid SID handed to GetLengthSid, an unknown printf conversion): the
// report goes to standard error and the process aborts.  The user-mode
// libraries do not link the kernel-side stand-in, so they report here rather
// than through StandinReportViolation.
//
VOID StandinUserViolation(_In_ PCSTR Subsystem, _In_ PCSTR Format, ...) __attribute__((format(__printf__, 2, 3)));

//
// Fault injection, read once from the environment variable
// STANDIN_USER_FAULTS: a comma-separated list of ROUTINE:N or
// ROUTINE:N:ERROR.  The Nth call of ROUTINE in the process (1 is the first)
// fails with ERROR, or with the routine's own error for no resources when
// ERROR is not given.  A routine calls this once per call, first thing, and
// fails with *pdwError when it answers TRUE.
//
BOOL StandinUserInjectFault(_In_ PCSTR Routine, _Out_ PDWORD pdwError);

STANDIN_END_C
