/*++

Module Name:

    gorvanediagnose.h

Abstract:

    Read-only views of the driver's state for the administrator's lab: the
    entry that the selection picks for a path and a caller, the table as a
    chain of records, and the driver-wide values.  Nothing here changes the
    table or the driver's state, and the create path never calls it.

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#pragma once

#include <fltKernel.h>

#include "gorvaneshared.h"

typedef struct _DiagnosticState {
    ULONG NetworkState;     // as the create callbacks read it now
    ULONG FilterMode;       // what the driver read at its start (bit 0 only)
    ULONG EntryCount;       // entries in the table
    ULONG PersistentCount;  // of which RPF_PERSISTENT
    ULONG StoredValueUnread;  // 1: the start could not read the stored value; no commit has read it since
    ULONG StoredValueAhead;   // 1: the registry refused a flush and its undo; its copy holds a refused change
    ULONG KeptValuePending;   // 1: a value the load could not take whole waits to be kept by the next save
} GORVANE_DIAGNOSTIC_STATE, *PGORVANE_DIAGNOSTIC_STATE;

EXTERN_C_START

//
// The entry that the create path's selection picks for RequestedPath (the
// path within the volume) and OwnerSid, as one record with NextEntryOffset 0
// in Buffer.  STATUS_SUCCESS with *ReturnLength 0 when no entry is picked;
// STATUS_BUFFER_TOO_SMALL with *ReturnLength the size needed.
//
NTSTATUS DiagnoseSelection(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid,
                           _Out_writes_bytes_to_(Length, *ReturnLength) PVOID Buffer, _In_ ULONG Length,
                           _Out_ PULONG ReturnLength);

//
// The table in its order, or only its persistent entries, as the chain of
// records that a save would store (upper-cased names, each record padded to
// a multiple of 8, the last with NextEntryOffset 0).  *ReturnLength 0 for an
// empty chain; STATUS_BUFFER_TOO_SMALL with *ReturnLength the size needed.
//
NTSTATUS DiagnoseEntries(_In_ BOOLEAN PersistentOnly, _Out_writes_bytes_to_(Length, *ReturnLength) PVOID Buffer,
                         _In_ ULONG Length, _Out_ PULONG ReturnLength);

//
// The driver-wide values and the table's counts.
//
NTSTATUS DiagnoseState(_Out_ PGORVANE_DIAGNOSTIC_STATE State);

EXTERN_C_END
