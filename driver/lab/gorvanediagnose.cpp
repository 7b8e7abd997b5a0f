/*++

Module Name:

    gorvanediagnose.cpp

Abstract:

    Read-only views of the driver's state for the administrator (see
    gorvanediagnose.h).  Each takes the table's lock shared for its walk, as
    a listing does, and copies what it reports into the caller's buffer; the
    caller is the machine that loaded the driver, never a port client.

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#include "gorvane.h"
#include "gorvanediagnose.h"

// Nodes are turned into records in two steps, for a single selected entry as for the whole list:
// the padded size is found and held against Length, and only when it fits is the buffer zeroed and
// filled by WriteReparseRecord. Both steps run under one shared hold of TableLock, so the size
// reported and the bytes written describe the same table.
NTSTATUS
DiagnoseSelection(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid,
                  _Out_writes_bytes_to_(Length, *ReturnLength) PVOID Buffer, _In_ ULONG Length,
                  _Out_ PULONG ReturnLength)
{
    NTSTATUS status = STATUS_SUCCESS;
    PRPNode pRPNode;
    ULONG ulSize;

    PAGED_CODE();

    *ReturnLength = 0;

    AcquireTableLockShared(&TableLock, TRUE);

    // The result points at a node of the table itself, so the lock stays held until its record has
    // been copied out.
    pRPNode = SelectReparseEntry(RequestedPath, OwnerSid);
    if (pRPNode != NULL) {
        ulSize = NodePaddedSize(pRPNode);
        *ReturnLength = ulSize;
        if (ulSize > Length) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlZeroMemory(Buffer, ulSize);
            (VOID) WriteReparseRecord(pRPNode, (PREPARSE_RECORD)Buffer);
            ((PREPARSE_RECORD)Buffer)->NextEntryOffset = 0;
        }
    }

    ReleaseTableLock(&TableLock);

    return status;
}

NTSTATUS
DiagnoseEntries(_In_ BOOLEAN PersistentOnly, _Out_writes_bytes_to_(Length, *ReturnLength) PVOID Buffer,
                _In_ ULONG Length, _Out_ PULONG ReturnLength)
{
    NTSTATUS status = STATUS_SUCCESS;
    PRPNode pRPNode;
    ULONG ulTotal = 0;
    ULONG ulOffset = 0;
    PUCHAR pLastRecord = NULL;

    PAGED_CODE();

    AcquireTableLockShared(&TableLock, TRUE);

    // This pass only adds up sizes. Its condition must stay the same as that of the writing pass
    // below, or the records would not match ulTotal.
    for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
        if (!PersistentOnly || (pRPNode->Flags & RPF_PERSISTENT) != 0) {
            ulTotal += NodePaddedSize(pRPNode);
        }
    }

    *ReturnLength = ulTotal;
    if (ulTotal > Length) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (ulTotal != 0) {
        // An empty selection skips this branch, since pLastRecord would still be NULL at the
        // closing write. With padded sizes 40 and 56, ulTotal is 96: the records start at 0 and
        // 40, and the second one's NextEntryOffset is then cleared to end the chain.
        RtlZeroMemory(Buffer, ulTotal);
        for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
            if (!PersistentOnly || (pRPNode->Flags & RPF_PERSISTENT) != 0) {
                pLastRecord = (PUCHAR)Buffer + ulOffset;
                ulOffset += WriteReparseRecord(pRPNode, (PREPARSE_RECORD)pLastRecord);
            }
        }
        ((PREPARSE_RECORD)pLastRecord)->NextEntryOffset = 0;
    }

    ReleaseTableLock(&TableLock);

    return status;
}

NTSTATUS
DiagnoseState(_Out_ PGORVANE_DIAGNOSTIC_STATE State)
{
    PRPNode pRPNode;
    BOOLEAN bUnread;
    BOOLEAN bAhead;
    BOOLEAN bKeptPending;

    PAGED_CODE();

    RtlZeroMemory(State, sizeof(*State));
    // These flags and the two mode values are read before the lock is taken, so they may be
    // slightly older than the counts.
    QueryStoredValueState(&bUnread, &bAhead, &bKeptPending);
    State->StoredValueUnread = bUnread ? 1 : 0;
    State->StoredValueAhead = bAhead ? 1 : 0;
    State->KeptValuePending = bKeptPending ? 1 : 0;
    State->NetworkState = ReadULongNoFence(&NetworkState);
    State->FilterMode = FilterMode;

    AcquireTableLockShared(&TableLock, TRUE);

    for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
        State->EntryCount++;
        if ((pRPNode->Flags & RPF_PERSISTENT) != 0) {
            State->PersistentCount++;
        }
    }

    ReleaseTableLock(&TableLock);

    return STATUS_SUCCESS;
}
