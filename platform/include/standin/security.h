/*++

Module Name:

    standin/security.h

Abstract:

    Processes with primary tokens, and threads that impersonate, for the
    token routines of the stand-in kernel.  Every thread runs in one process:
    the system process unless it attached to another one.

--*/

#pragma once

#include <fltKernel.h>
#include <standin/sidtext.h>

STANDIN_BEGIN_C

typedef struct _STANDIN_PROCESS *PSTANDIN_PROCESS;

//
// A process whose primary token has UserSid as its user, the given groups, and
// OwnerSid as its default owner (the user when OwnerSid is NULL).  The SIDs are
// copied.
//
PSTANDIN_PROCESS StandinCreateProcess(_In_ PSID UserSid, _In_opt_ PSID OwnerSid, _In_ ULONG GroupCount,
                                      _In_reads_(GroupCount) PSID *Groups);
VOID StandinDestroyProcess(_In_ PSTANDIN_PROCESS Process);
PSTANDIN_PROCESS StandinSystemProcess(VOID);

//
// The calling thread runs in Process from now on (the system process when
// NULL); returns the process it ran in before.
//
PSTANDIN_PROCESS StandinAttachProcess(_In_opt_ PSTANDIN_PROCESS Process);

//
// The calling thread impersonates a token whose user and owner are UserSid;
// NULL reverts to the process's own token.  The token routines of the driver
// read the primary token, so impersonation must not change what they see.
//
VOID StandinImpersonate(_In_opt_ PSID UserSid);

//
// Fault injection: the Nth ZwOpenProcessTokenEx (or ZwQueryInformationToken)
// from now on (1 is the next) fails with Status; N 0 clears it.
//
VOID StandinTokenFailOpen(_In_ ULONG N, _In_ NTSTATUS Status);
VOID StandinTokenFailQuery(_In_ ULONG N, _In_ NTSTATUS Status);
ULONG StandinTokenOpenHandleCount(VOID);

//
// SID text helpers: standin/sidtext.h.
//

STANDIN_END_C
