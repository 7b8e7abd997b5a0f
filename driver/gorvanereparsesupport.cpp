/*++

Module Name:

    gorvanereparsesupport.cpp

Abstract:

    The reparse entry table: the list and its lock, the operations on
    records that the port and the load hand over (add or update, remove,
    the paged listing), the only routines that link, unlink or change a
    node, and the freeing of the table.

    Records that arrive from outside (port requests, the registry value) are
    taken as they stand once they are known to be well formed: both name
    lengths even, the data length L no larger than 65516 so that the record's
    padded size fits NextEntryOffset, and a SID, when there is one, valid and
    exactly SidLength bytes long (gorvanerecord).  Any other record is
    refused with STATUS_INVALID_PARAMETER, so no stored entry can ever
    produce a record that a chain cannot hold, and no SID comparison reads
    beyond the record or the node.  That the record lies wholly inside the
    data that carried it is checked by whoever hands it over (the port
    dispatcher, the loader).

    A port request is the client's memory, which its other threads may change
    while the request is handled, and which the platform may have to page in
    from a slow or unreachable file (see PortMessageNotify).  So a record is
    read once, and never while a lock is held: its header is captured by the
    caller, and its data, by the captured lengths, is copied once into a
    block of the driver's own before any lock is taken (CaptureRecordNode).
    For an add that block is the new node itself; for a removal or a resume
    key it is a capture block (tag "GVCB").  Under the locks the operations
    compare only driver memory.  A listing page is built under the shared
    hold in a block of exactly the page's size, never larger than the reply
    buffer nor than the records that the table holds, and copied into the
    client's reply buffer after the release, through ZeroClientMemory and
    CopyToClient, which never read it.

    Every change is described here, under CommitLock, against the table as
    it stands (DescribeAdd, DescribeRemove), and made by the commit path
    (gorvanecommit), which saves and flushes a change that reaches the
    stored value before it links, unlinks or changes a node here.

    Beside the list, which stays the table of record (its order is the
    listing's and the stored value's), an index (gorvaneindex) finds an
    identity, a resume key, the list's tail and the entry for a create
    without a walk of the list; it changes only where a node is linked or
    unlinked (LinkReparseNode, UnlinkReparseNode).

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(PAGE, DescribeAdd)
#pragma alloc_text(PAGE, TakeOutNodesAfter)
#pragma alloc_text(PAGE, AddReparseEntry)
#pragma alloc_text(PAGE, AddCapturedReparseEntry)
#pragma alloc_text(PAGE, RemoveReparseEntry)
#pragma alloc_text(PAGE, RemoveCapturedReparseEntry)
#pragma alloc_text(PAGE, QueryReparseEntries)
#pragma alloc_text(PAGE, QueryCapturedReparseEntries)
#pragma alloc_text(PAGE, FreeReparseEntries)
#endif

ERESOURCE TableLock;
PRPNode RPListHead = NULL;

/*++

Routine Description:

    Tells whether a listing key asks for the first page.  Callers send an
    all-zero record for it.  A key copied from the record of an entry with an
    empty filter name has FilterNameLength 0 as well, so FilterNameLength alone
    cannot tell the two apart: a key asks for the first page only when its
    Flags, FilterNameLength, ReparseNameLength and SidLength are all 0.  Any
    other key, empty filter name or not, names the entry after which the
    listing goes on.  The one entry whose record would give an all-zero key
    (an empty filter name, an empty reparse name, no SID and flags 0) is never
    admitted to the table (AddReparseEntry), so every key that a listing hands
    back is told from the first page's, and every listing ends.

--*/
static inline BOOLEAN
IsFirstPageKey(_In_ const REPARSE_RECORD *Key)
{
    return Key->Flags == 0 && Key->FilterNameLength == 0 && Key->ReparseNameLength == 0 && Key->SidLength == 0;
}

/*++

Routine Description:

    Links a node into the list after PreviousNode, and into the index.
    LinkReparseNode and UnlinkReparseNode are the only two places where a
    node enters or leaves the list, so that the index beside it
    (gorvaneindex) is kept in one place (the table freed whole at unload
    aside); a link finds the room that IndexReserve made.  Both, and
    SetReparseNodeFlags, run under TableLock exclusive, which a build with
    assertions checks, so that a change made under a shared hold is caught
    every time.

Arguments:

    PreviousNode - the node that is to be directly before Node, or NULL when
        Node becomes the first.

    Node - the node, not in the list.

--*/
VOID
LinkReparseNode(_In_opt_ PRPNode PreviousNode, _Inout_ PRPNode Node)
{
    ASSERT(ExIsResourceAcquiredExclusiveLite(&TableLock));

    if (PreviousNode == NULL) {
        Node->Next = RPListHead;
        RPListHead = Node;
    } else {
        Node->Next = PreviousNode->Next;
        PreviousNode->Next = Node;
    }
    IndexLinkNode(Node);
}

/*++

Routine Description:

    Unlinks a node from the list and the index (see LinkReparseNode).  The
    unlinked node keeps its Next.

Arguments:

    PreviousNode - the node directly before Node, or NULL when Node is the
        first.

    Node - the node, in the list.

--*/
VOID
UnlinkReparseNode(_In_opt_ PRPNode PreviousNode, _Inout_ PRPNode Node)
{
    ASSERT(ExIsResourceAcquiredExclusiveLite(&TableLock));

    if (PreviousNode == NULL) {
        RPListHead = Node->Next;
    } else {
        PreviousNode->Next = Node->Next;
    }
    IndexUnlinkNode(PreviousNode, Node);
}

/*++

Routine Description:

    Takes out of the table, and frees, every node behind LastNode (every
    node when LastNode is NULL): the nodes that a change's read of the
    stored value added before it failed, which are the list's tail since
    every add links at the tail.  The caller holds CommitLock, so no other
    change came in between; the routine takes TableLock exclusive.

Arguments:

    LastNode - the list's last node before the read, or NULL when the list
        was empty.

--*/
VOID
TakeOutNodesAfter(_In_opt_ PRPNode LastNode)
{
    PRPNode pRPNode;

    PAGED_CODE();

    ASSERT(ExIsResourceAcquiredExclusiveLite(&CommitLock));

    AcquireTableLockExclusive(&TableLock, TRUE);
    for (;;) {
        pRPNode = LastNode != NULL ? LastNode->Next : RPListHead;
        if (pRPNode == NULL) {
            break;
        }
        UnlinkReparseNode(LastNode, pRPNode);
        ExFreePoolWithTag(pRPNode, 0);
    }
    IndexCompact();
    ReleaseTableLock(&TableLock);
}

/*++

Routine Description:

    Gives a node in the table its new flags, under TableLock exclusive (see
    LinkReparseNode).

--*/
VOID
SetReparseNodeFlags(_Inout_ PRPNode Node, _In_ ULONG Flags)
{
    ASSERT(ExIsResourceAcquiredExclusiveLite(&TableLock));

    Node->Flags = Flags;
}

/*++

Routine Description:

    Takes the table's lock exclusive, inside a critical region that
    ReleaseTableLock leaves (left again at once when the lock is not
    acquired).  Every user of the lock takes it through these routines.

Arguments:

    Resource - the lock (TableLock).

    Wait - TRUE to wait for it.

Return Value:

    TRUE when the lock is held.

--*/
BOOLEAN
AcquireTableLockExclusive(_Inout_ PERESOURCE Resource, _In_ BOOLEAN Wait)
{
    BOOLEAN bAcquired;

    KeEnterCriticalRegion();
    bAcquired = ExAcquireResourceExclusiveLite(Resource, Wait);
    if (!bAcquired) {
        KeLeaveCriticalRegion();
    }

    return bAcquired;
}

/*++

Routine Description:

    Takes the table's lock shared (see AcquireTableLockExclusive).

--*/
BOOLEAN
AcquireTableLockShared(_Inout_ PERESOURCE Resource, _In_ BOOLEAN Wait)
{
    BOOLEAN bAcquired;

    KeEnterCriticalRegion();
    bAcquired = ExAcquireResourceSharedLite(Resource, Wait);
    if (!bAcquired) {
        KeLeaveCriticalRegion();
    }

    return bAcquired;
}

/*++

Routine Description:

    Releases the table's lock and leaves the critical region that the
    acquiring routine entered.

--*/
VOID
ReleaseTableLock(_Inout_ PERESOURCE Resource)
{
    ExReleaseResourceLite(Resource);
    KeLeaveCriticalRegion();
}

/*++

Routine Description:

    Adds an entry, or replaces the flags of the entry with the record's
    identity (see AddCapturedReparseEntry).

Arguments:

    Record - a record in the add layout (SID after both names), lying wholly
        inside the data that carried it, in a kernel caller's memory.

    SaveToRegistry - FALSE while loading the stored entries.

--*/
NTSTATUS
AddReparseEntry(_In_ PREPARSE_RECORD Record, _In_ BOOLEAN SaveToRegistry)
{
    REPARSE_RECORD Header;
    NTSTATUS status;

    PAGED_CODE();

    status = CaptureRecordHeader(Record, KernelMode, &Header);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    return AddCapturedReparseEntry(&Header, RecordData(Record), KernelMode, SaveToRegistry);
}

/*++

Routine Description:

    Describes the add of a captured node against the table as it stands: an
    update of the flags of the entry with the node's identity, or a new
    entry at the table's tail.  Nothing changes.  The caller holds
    CommitLock, so the table cannot change under the lookup.

Arguments:

    NewNode - the captured node, not in the table.

    Change - receives the description.

Return Value:

    STATUS_SUCCESS, or STATUS_INVALID_PARAMETER for a change between general
    and per-user, a per-user entry without a SID, or an entry whose listing
    key would read as the first page's (IsFirstPageKey).

--*/
NTSTATUS
DescribeAdd(_In_ PRPNode NewNode, _Out_ PTABLE_CHANGE Change)
{
    NTSTATUS status = STATUS_SUCCESS;
    PRPNode pRPNode;
    PRPNode pLastRPNode;

    PAGED_CODE();

    RtlZeroMemory(Change, sizeof(*Change));
    Change->NewFlags = NewNode->Flags;

    pRPNode = IndexFindNodeLike(NewNode);

    if (pRPNode != NULL) {

        //
        // An update changes the flags alone; an entry turns between general
        // and per-user only by being removed and added again.  Nor may an
        // update make the entry one whose listing key reads as the first
        // page's (IsFirstPageKey).
        //
        if (((NewNode->Flags ^ pRPNode->Flags) & RPF_PER_USER) != 0) {
            status = STATUS_INVALID_PARAMETER;
        } else if (NewNode->Flags == 0 && pRPNode->FilterName.Length == 0 && pRPNode->ReparseName.Length == 0 &&
                   pRPNode->SidLength == 0) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            Change->Kind = TableChangeUpdate;
            Change->Node = pRPNode;
        }

    } else if ((NewNode->Flags & RPF_PER_USER) != 0 && NewNode->SidLength == 0) {

        status = STATUS_INVALID_PARAMETER;

    } else if (NewNode->Flags == 0 && NewNode->FilterName.Length == 0 && NewNode->ReparseName.Length == 0 &&
               NewNode->SidLength == 0) {

        //
        // Its listing record would be the first page's key (IsFirstPageKey).
        //
        status = STATUS_INVALID_PARAMETER;

    } else {

        //
        // New entries go to the tail, which the index keeps.
        //
        pLastRPNode = IndexLastNode();
        if (RPListHead != NULL) {
            ASSERT(pLastRPNode != NULL);
        }
        Change->Kind = TableChangeAdd;
        Change->Node = NewNode;
        Change->PreviousNode = pLastRPNode;
    }

    return status;
}

/*++

Routine Description:

    Describes the removal of the entry with the key's identity against the
    table as it stands.  Nothing changes.  The caller holds CommitLock.

Return Value:

    STATUS_SUCCESS, or STATUS_INVALID_PARAMETER when no entry has that
    identity.

--*/
static NTSTATUS
DescribeRemove(_In_ const RPNode *Key, _Out_ PTABLE_CHANGE Change)
{
    PRPNode pRPNode;
    PRPNode pPreviousRPNode = NULL;

    PAGED_CODE();

    RtlZeroMemory(Change, sizeof(*Change));

    pRPNode = IndexFindNodeLike(Key);
    if (pRPNode == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    //
    // The list has no back links: the node before is found by address.
    //
    if (pRPNode != RPListHead) {
        for (pPreviousRPNode = RPListHead; pPreviousRPNode->Next != pRPNode; pPreviousRPNode = pPreviousRPNode->Next) {
        }
    }

    Change->Kind = TableChangeRemove;
    Change->Node = pRPNode;
    Change->PreviousNode = pPreviousRPNode;
    Change->NewFlags = 0;

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Adds an entry, or replaces the flags of the entry with the record's
    identity.  The record is captured into the new node before any lock is
    taken (see the module comment); the change is then described and
    committed under CommitLock (CommitTableChange): with SaveToRegistry, a
    change that reaches the stored value is saved and flushed before it
    enters the table, and a change whose save or flush fails never does.

Arguments:

    Header - the record's header, captured.

    Data - the record's names and SID (the add layout), lying inside the data
        that carried the record.

    RequestorMode - UserMode when the record is a port client's memory.

    SaveToRegistry - FALSE while loading the stored entries.

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER (a record that is not well
    formed, a change between general and per-user, a per-user entry without a
    SID, an entry whose listing key would read as the first page's),
    STATUS_INSUFFICIENT_RESOURCES, the failure of upper-casing,
    STATUS_INVALID_USER_BUFFER (the record cannot be read), the failure of
    the read of a stored value that the start could not read, or the failure
    of the save or of the flush.

--*/
NTSTATUS
AddCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data, _In_ KPROCESSOR_MODE RequestorMode,
                        _In_ BOOLEAN SaveToRegistry)
{
    NTSTATUS status;
    PRPNode pNewRPNode = NULL;

    PAGED_CODE();

    status = CaptureRecordNode(Header, Data, RequestorMode, FALSE, TRUE, &pNewRPNode);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    AcquireCommitLock();
    status = AddNodeCommitted(&pNewRPNode, SaveToRegistry, NULL);
    ReleaseCommitLock();

    //
    // A node that was built but did not enter the table goes now.
    //
    if (pNewRPNode != NULL) {
        ExFreePoolWithTag(pNewRPNode, 0);
    }

    return status;
}

/*++

Routine Description:

    Removes the entry with the record's identity (see
    RemoveCapturedReparseEntry).

Arguments:

    Record - a record in the remove layout (SID directly after the filter
        name), lying wholly inside the data that carried it, in a kernel
        caller's memory.

--*/
NTSTATUS
RemoveReparseEntry(_In_ PREPARSE_RECORD Record)
{
    REPARSE_RECORD Header;
    NTSTATUS status;

    PAGED_CODE();

    status = CaptureRecordHeader(Record, KernelMode, &Header);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    return RemoveCapturedReparseEntry(&Header, RecordData(Record), KernelMode);
}

/*++

Routine Description:

    Removes the entry with the record's identity through the commit path
    (CommitTableChange): a persistent entry leaves the stored value, on
    disk, before it leaves the table, and stays in both when that fails.
    While the stored value could not be read at start, it is read and
    loaded first (the entry may be one of its records); when it still cannot
    be read, the removal is refused with the status of that read.  The
    removed node is freed after the commit.

Arguments:

    Header - the record's header, captured.

    Data - the record's filter name and SID (the remove layout), lying inside
        the data that carried the record.

    RequestorMode - UserMode when the record is a port client's memory.

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER when no entry has that identity
    or the record is not well formed, STATUS_INSUFFICIENT_RESOURCES when the
    record cannot be captured, STATUS_INVALID_USER_BUFFER when it cannot be
    read, the failure of the read of the stored value, or the failure of the
    save or of the flush.

--*/
NTSTATUS
RemoveCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data,
                           _In_ KPROCESSOR_MODE RequestorMode)
{
    NTSTATUS status;
    PRPNode pKey = NULL;
    PRPNode pRemovedRPNode = NULL;
    TABLE_CHANGE Change;

    PAGED_CODE();

    status = CaptureRecordNode(Header, Data, RequestorMode, TRUE, FALSE, &pKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    AcquireCommitLock();

    status = DescribeRemove(pKey, &Change);

    if (ReadULongNoFence(&StoredValueUnread) != 0 && (!NT_SUCCESS(status) || ChangeReachesStoredValue(&Change))) {
        status = LoadStoredValue();
        if (ReadULongNoFence(&StoredValueUnread) == 0) {
            status = DescribeRemove(pKey, &Change);
        }
    }

    if (NT_SUCCESS(status)) {
        status = CommitTableChange(&Change, TRUE);
        if (NT_SUCCESS(status)) {
            pRemovedRPNode = Change.Node;
        }
    }

    ReleaseCommitLock();

    if (pRemovedRPNode != NULL) {
        ExFreePoolWithTag(pRemovedRPNode, 0);
    }
    ExFreePoolWithTag(pKey, 0);

    return status;
}

/*++

Routine Description:

    Writes one page of the listing (see QueryCapturedReparseEntries).

Arguments:

    ResumeKey - an all-zero record for the first page (IsFirstPageKey),
        otherwise a copy of the last record of the previous page.

    OutputBuffer, OutputBufferLength - the reply buffer.

    Both in a kernel caller's memory.

    ReturnOutputBufferLength - receives the byte count of the chain written.

--*/
NTSTATUS
QueryReparseEntries(_In_ PREPARSE_RECORD ResumeKey,
                    _Out_writes_bytes_to_(OutputBufferLength, *ReturnOutputBufferLength) PVOID OutputBuffer,
                    _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength)
{
    REPARSE_RECORD Header;
    NTSTATUS status;

    PAGED_CODE();

    *ReturnOutputBufferLength = 0;

    status = CaptureRecordHeader(ResumeKey, KernelMode, &Header);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    return QueryCapturedReparseEntries(&Header, RecordData(ResumeKey), KernelMode, OutputBuffer, OutputBufferLength,
                                       ReturnOutputBufferLength);
}

/*++

Routine Description:

    Writes one page of the listing: the entries after the resume key, as many
    whole records as fit the reply buffer, in table order.  The key is
    captured before the lock; the page is built under the shared hold in a
    block of exactly its size, and the reply buffer, the client's memory, is
    written after the release, only, by lengths computed here, through
    CopyToClient and ZeroClientMemory.

Arguments:

    Header - the resume key's header, captured: all zero for the first page.

    Data - the resume key's names and SID (the add layout).

    RequestorMode - UserMode when the key and the reply buffer are a port
        client's memory.

    OutputBuffer, OutputBufferLength - the reply buffer.

    ReturnOutputBufferLength - receives the byte count of the chain written.

Return Value:

    STATUS_SUCCESS (records written, or a reply buffer of length 0),
    STATUS_NO_MORE_FILES (nothing follows the key), STATUS_INSUFFICIENT_RESOURCES
    (the first entry to list does not fit, or no memory for the key or the
    page), STATUS_INVALID_PARAMETER (a key that is not well formed),
    STATUS_INVALID_USER_BUFFER (the key cannot be read or the reply buffer
    cannot be written).

--*/
NTSTATUS
QueryCapturedReparseEntries(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data,
                            _In_ KPROCESSOR_MODE RequestorMode,
                            _Out_writes_bytes_to_(OutputBufferLength, *ReturnOutputBufferLength) PVOID OutputBuffer,
                            _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength)
{
    NTSTATUS status = STATUS_SUCCESS;
    PRPNode pKey = NULL;
    PRPNode pFirstRPNode;
    PRPNode pRPNode;
    PUCHAR pPage = NULL;
    PREPARSE_RECORD pLastRecord = NULL;
    ULONG ulRoomLeft;
    ULONG ulPageLength = 0;
    ULONG ulOffset;
    ULONG ulPaddedSize;
    BOOLEAN bFillReply = FALSE;

    PAGED_CODE();

    *ReturnOutputBufferLength = 0;

    if (!IsFirstPageKey(Header)) {
        status = CaptureRecordNode(Header, Data, RequestorMode, FALSE, FALSE, &pKey);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    AcquireTableLockShared(&TableLock, TRUE);

    if (pKey == NULL) {
        pFirstRPNode = RPListHead;
    } else {
        //
        // Identities are unique, so the key names one entry at most; the
        // listing goes on after it when its flags are the key's.
        //
        pRPNode = IndexFindNodeLike(pKey);
        pFirstRPNode = pRPNode != NULL && pRPNode->Flags == Header->Flags ? pRPNode->Next : NULL;
    }

    if (pFirstRPNode == NULL) {
        status = STATUS_NO_MORE_FILES;
    } else {
        bFillReply = TRUE;

        for (ulRoomLeft = OutputBufferLength, pRPNode = pFirstRPNode; ulRoomLeft > 0 && pRPNode != NULL;
             pRPNode = pRPNode->Next) {
            ulPaddedSize = NodePaddedSize(pRPNode);
            if (ulRoomLeft < ulPaddedSize) {
                if (ulPageLength == 0) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                }
                break;
            }
            ulRoomLeft -= ulPaddedSize;
            ulPageLength += ulPaddedSize;
        }

        if (ulPageLength != 0) {
            pPage = (PUCHAR)ExAllocatePoolWithTag(PagedPool, ulPageLength, GORVANE_TAG_CAPTURE);
            if (pPage == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                ulPageLength = 0;
            } else {
                RtlZeroMemory(pPage, ulPageLength);
                for (ulOffset = 0, pRPNode = pFirstRPNode; ulOffset < ulPageLength; pRPNode = pRPNode->Next) {
                    pLastRecord = (PREPARSE_RECORD)(pPage + ulOffset);
                    ulOffset += WriteReparseRecord(pRPNode, pLastRecord);
                }

                //
                // The chain always ends, also when it fills the buffer exactly.
                //
                pLastRecord->NextEntryOffset = 0;
            }
        }
    }

    ReleaseTableLock(&TableLock);

    //
    // The whole reply buffer is written: the page, then zeros to its end.
    //
    if (bFillReply) {
        GV_TRY
        {
            if (ulPageLength != 0) {
                CopyToClient(OutputBuffer, pPage, ulPageLength, RequestorMode);
            }
            if (OutputBufferLength > ulPageLength) {
                ZeroClientMemory((PUCHAR)OutputBuffer + ulPageLength, OutputBufferLength - ulPageLength,
                                 RequestorMode);
            }
        }
        GV_EXCEPT
        {
            status = STATUS_INVALID_USER_BUFFER;
        }

        if (NT_SUCCESS(status)) {
            *ReturnOutputBufferLength = ulPageLength;
        }
    }

    if (pPage != NULL) {
        ExFreePoolWithTag(pPage, 0);
    }
    if (pKey != NULL) {
        ExFreePoolWithTag(pKey, 0);
    }

    return status;
}

/*++

Routine Description:

    Frees every entry, under the exclusive lock, leaving the table empty,
    and the stored value that a load kept, if it is still kept.  Used by the
    unload and by a start that fails after the entries were loaded, once no
    outside call can reach the table any more.

--*/
VOID
FreeReparseEntries(VOID)
{
    PRPNode pRPNode;
    PRPNode pNextRPNode;

    PAGED_CODE();

    AcquireCommitLock();
    AcquireTableLockExclusive(&TableLock, TRUE);

    for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pNextRPNode) {
        pNextRPNode = pRPNode->Next;
        ExFreePoolWithTag(pRPNode, 0);
    }
    RPListHead = NULL;
    IndexReset();

    if (UnloadedValue != NULL) {
        ExFreePoolWithTag(UnloadedValue, 0);
        UnloadedValue = NULL;
        UnloadedValueSize = 0;
    }
    WriteULongNoFence(&StoredValueUnread, 0);
    WriteULongNoFence(&StoredValueAhead, 0);

    ReleaseTableLock(&TableLock);
    ReleaseCommitLock();
}
