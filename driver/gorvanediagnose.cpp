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

//
// The padded size of a node's record.
//
static ULONG
DiagnosticRecordSize(_In_ const RPNode *Node)
{
    return REPARSE_RECORD_PADDED_SIZE((ULONG)Node->FilterName.Length + Node->ReparseName.Length + Node->SidLength);
}

//
// Writes a node as one record at Position (the padding left as the caller
// zeroed it) and returns its padded size.
//
static ULONG
WriteDiagnosticRecord(_In_ const RPNode *Node, _Out_ PUCHAR Position)
{
    REPARSE_RECORD Header;
    PUCHAR pData = Position + REPARSE_RECORD_HEADER_SIZE;
    ULONG ulPaddedSize = DiagnosticRecordSize(Node);

    Header.NextEntryOffset = (USHORT)ulPaddedSize;
    Header.Flags = (USHORT)Node->Flags;
    Header.FilterNameLength = Node->FilterName.Length;
    Header.ReparseNameLength = Node->ReparseName.Length;
    Header.SidLength = (USHORT)Node->SidLength;

    RtlCopyMemory(Position, &Header, REPARSE_RECORD_HEADER_SIZE);
    RtlCopyMemory(pData, Node->FilterName.Buffer, Node->FilterName.Length);
    pData += Node->FilterName.Length;
    RtlCopyMemory(pData, Node->ReparseName.Buffer, Node->ReparseName.Length);
    pData += Node->ReparseName.Length;
    if (Node->SidLength != 0) {
        RtlCopyMemory(pData, Node->Sid, Node->SidLength);
    }

    return ulPaddedSize;
}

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

    pRPNode = SelectReparseEntry(RequestedPath, OwnerSid);
    if (pRPNode != NULL) {
        ulSize = DiagnosticRecordSize(pRPNode);
        *ReturnLength = ulSize;
        if (ulSize > Length) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            RtlZeroMemory(Buffer, ulSize);
            (VOID) WriteDiagnosticRecord(pRPNode, (PUCHAR)Buffer);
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

    for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
        if (!PersistentOnly || (pRPNode->Flags & RPF_PERSISTENT) != 0) {
            ulTotal += DiagnosticRecordSize(pRPNode);
        }
    }

    *ReturnLength = ulTotal;
    if (ulTotal > Length) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (ulTotal != 0) {
        RtlZeroMemory(Buffer, ulTotal);
        for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
            if (!PersistentOnly || (pRPNode->Flags & RPF_PERSISTENT) != 0) {
                pLastRecord = (PUCHAR)Buffer + ulOffset;
                ulOffset += WriteDiagnosticRecord(pRPNode, pLastRecord);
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

    PAGED_CODE();

    RtlZeroMemory(State, sizeof(*State));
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
