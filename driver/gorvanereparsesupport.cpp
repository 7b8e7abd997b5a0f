/*++

Module Name:

    gorvanereparsesupport.cpp

Abstract:

    The reparse entry table and its lock, the choice of an entry for a path
    and the building of the redirected name, and the registry routines that
    read FilterMode and keep the persistent entries in the Velformation value.

    Records that arrive from outside (port requests, the registry value) are
    taken as they stand once they are known to be well formed: both name
    lengths even, the data length L no larger than 65516 so that the record's
    padded size fits NextEntryOffset, and a SID, when there is one, valid and
    exactly SidLength bytes long.  Any other record is refused with
    STATUS_INVALID_PARAMETER, so no stored entry can ever produce a record
    that a chain cannot hold, and no SID comparison reads beyond the record
    or the node.  That the record lies wholly inside the data that carried it
    is checked by whoever hands it over (the port dispatcher, the loader).

    A port request is the client's memory, which its other threads may change
    while the request is handled, and which the platform may have to page in
    from a slow or unreachable file (see PortMessageNotify).  So a record is
    read once, and never while TableLock is held: its header is captured by
    the caller, and its data, by the captured lengths, is copied once
    through CaptureFromClient inside GV_TRY into a block of the driver's own
    before the lock is taken.  For an add that block is the new node itself
    (one allocation, as the table keeps it), whose names are upper-cased
    there; for a removal or a resume key it is a capture block (tag "GVCB",
    at most the record's data length, which the request's size limit and
    the 65516-byte rule bound).  Under the lock the operations compare only
    driver memory.  A listing page is built under the shared hold in a block
    of exactly the page's size, never larger than the reply buffer nor than
    the records that the table holds, and copied into the client's reply
    buffer after the release, through ZeroClientMemory and CopyToClient,
    which never read it.

    Every change that reaches the stored value is made durable or undone:
    when the save that follows it fails, the change is taken back under the
    same exclusive hold (the new node unlinked, the old flags restored, the
    removed node linked again in its place), and the save's status is the
    request's, so that the table, the stored value and what the client is
    told agree.  After a successful save the Parameters key is flushed, after
    the lock is released and before the request returns (the platform writes
    its hives back lazily; a change is acknowledged only once it is on disk).
    A flush that fails (a full disk, a registry that cannot be written) takes
    the change back too: the lock is taken again and, when no change came in
    between, the change is undone and Velformation rewritten from the table
    as it was, unflushed, so that neither the table nor a later write-back
    keeps a change the client was told had failed.

    Beside the list, which stays the table of record (its order is the
    listing's and the stored value's), an index (gorvaneindex) finds an
    identity, a resume key, the list's tail and the entry for a create
    without a walk of the list; it changes only where a node is linked or
    unlinked (LinkReparseNode, UnlinkReparseNode).

    A load that could not take the whole stored value keeps the value it
    read; the first save after it writes that value, unchanged, under
    "VelformationUnloaded" before it rewrites Velformation from the table, so
    that the records the table could not hold are never destroyed
    (docs/reliability.md says how an administrator recovers them).

Environment:

    Kernel mode.

--*/

#include "gorvane.h"

ERESOURCE TableLock;
PRPNode RPListHead = NULL;

//
// The value names under the Parameters key.
//
static const WCHAR ParametersKeySuffix[] = GV_TEXT("\\Parameters");
static const WCHAR FilterModeValueName[] = GV_TEXT("FilterMode");
static const WCHAR VelformationValueName[] = GV_TEXT("Velformation");
static const WCHAR UnloadedValueName[] = GV_TEXT("VelformationUnloaded");

//
// The stored value as the last load read it, when that load could not take
// all of it (a record the table refused, a broken chain, bytes behind the
// chain's end, a value of another type, no memory for a node); NULL
// otherwise.  The first save after such a load keeps it under
// VelformationUnloaded and then frees it.  Guarded by TableLock (written by
// the load and the save, which hold it exclusive, and freed with the
// table).
//
static PKEY_VALUE_PARTIAL_INFORMATION UnloadedValue = NULL;
static ULONG UnloadedValueSize = 0;  // the bytes of UnloadedValue that the query filled

//
// TRUE when the last load could not read the stored value at all (no
// memory for its buffer, the key or the value could not be read): nothing
// of it was loaded, and the first save reads it then, to keep it before it
// rewrites it.  Guarded by TableLock, as UnloadedValue.
//
static BOOLEAN UnloadedValueUnread = FALSE;

//
// Counts the changes of the table: every node linked or unlinked and every
// flags replaced.  A change whose flush fails is undone only while the
// count is still the one it left, so that the nodes it remembers are where
// it left them.  Guarded by TableLock.
//
static ULONG TableChangeCount = 0;

//
// The size of the owner SID buffer on the create path.
//
#define OWNER_SID_BUFFER_SIZE 100

//
// The longest SID, and so the largest SidLength a well-formed record has:
// revision, count and authority, then at most 15 sub-authorities (68 bytes).
//
#define RECORD_SID_MAX_LENGTH (FIELD_OFFSET(SID, SubAuthority) + SID_MAX_SUB_AUTHORITIES * sizeof(ULONG))
static_assert(RECORD_SID_MAX_LENGTH == 68, "a SID of 15 sub-authorities is 68 bytes");

//
// Bytes of a record's data that follow the header, for the layout with the SID
// after both names.
//
static inline ULONG
RecordDataLength(_In_ const REPARSE_RECORD *Record)
{
    return (ULONG)Record->FilterNameLength + Record->ReparseNameLength + Record->SidLength;
}

static inline PUCHAR
RecordData(_In_ PREPARSE_RECORD Record)
{
    return (PUCHAR)Record + REPARSE_RECORD_HEADER_SIZE;
}

static NTSTATUS WritePersistentEntries(_Out_ PHANDLE KeyHandle);
static NTSTATUS FlushParametersKey(_In_ HANDLE KeyHandle);
static NTSTATUS RewriteUnflushed(VOID);

/*++

Routine Description:

    Captures a record into a node-shaped block of the driver's own, before
    TableLock is taken: the fixed fields of an RPNode, then the record's
    filter name, its reparse name (none in the remove layout) and its SID,
    copied from Data by the captured lengths, each byte of the client's
    memory read once.  The record must be well formed (see the module
    comment): the SID is captured first, into a local buffer of
    RECORD_SID_MAX_LENGTH bytes, and judged there, so that a record that is
    refused costs no allocation; the names then go straight into the block.

    An add captures into the block that becomes its node (non-paged, tag
    "GVRB") and upper-cases both names there; a removal or a resume key into
    a capture block (paged, tag "GVCB"), whose names stay as sent, since
    they are only compared, without regard to case.

Arguments:

    Header - the record's header, captured.

    Data - the record's names and SID, lying inside the data that carried
        the record.

    SidAfterFilterName - TRUE for the remove layout, where the SID follows the
        filter name directly and ReparseNameLength is not used.

    ForNewEntry - TRUE for an add: a node block whose names are upper-cased.

    CapturedNode - receives the block, which the caller frees with
        ExFreePoolWithTag unless it links it into the table.

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER when the record is not well
    formed, STATUS_INSUFFICIENT_RESOURCES when no block can be had, the
    failure of upper-casing, or STATUS_INVALID_USER_BUFFER when the record
    cannot be read.

--*/
static NTSTATUS
CaptureRecordNode(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data, _In_ BOOLEAN SidAfterFilterName,
                  _In_ BOOLEAN ForNewEntry, _Outptr_ PRPNode *CapturedNode)
{
    NTSTATUS status = STATUS_SUCCESS;
    USHORT usReparseNameLength = SidAfterFilterName ? 0 : Header->ReparseNameLength;
    ULONG ulNamesLength = (ULONG)Header->FilterNameLength + usReparseNameLength;
    ULONG ulDataLength = ulNamesLength + Header->SidLength;
    ULONG RecordSid[RECORD_SID_MAX_LENGTH / sizeof(ULONG)];
    PRPNode pRPNode;
    PUCHAR pNodeData;
    SIZE_T cbNode;

    *CapturedNode = NULL;

    if ((Header->FilterNameLength & 1) != 0 || (usReparseNameLength & 1) != 0) {
        return STATUS_INVALID_PARAMETER;
    }

    if (ulDataLength > REPARSE_RECORD_MAX_DATA_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }

    //
    // A SID has its revision, its count and its authority, and at most 15
    // sub-authorities; no other length can be its own.
    //
    if (Header->SidLength != 0 &&
        (Header->SidLength < FIELD_OFFSET(SID, SubAuthority) || Header->SidLength > RECORD_SID_MAX_LENGTH)) {
        return STATUS_INVALID_PARAMETER;
    }

    if (Header->SidLength != 0) {
        RtlZeroMemory(RecordSid, sizeof(RecordSid));
        GV_TRY
        {
            CaptureFromClient(RecordSid, Data + ulNamesLength, Header->SidLength);
        }
        GV_EXCEPT
        {
            status = STATUS_INVALID_USER_BUFFER;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!RtlValidSid(RecordSid) || RtlLengthSid(RecordSid) != Header->SidLength) {
            return STATUS_INVALID_PARAMETER;
        }
    }

    cbNode = sizeof(RPNode) + ulDataLength;
    if (ForNewEntry) {
        pRPNode = (PRPNode)ExAllocatePoolWithTag(NonPagedPool, cbNode, GORVANE_TAG_NODE);
    } else {
        pRPNode = (PRPNode)ExAllocatePoolWithTag(PagedPool, cbNode, GORVANE_TAG_CAPTURE);
    }
    if (pRPNode == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlZeroMemory(pRPNode, cbNode);
    pRPNode->Flags = Header->Flags & RPF_VALID_FLAGS;

    pNodeData = (PUCHAR)(pRPNode + 1);
    pRPNode->FilterName.Buffer = (PWCH)pNodeData;
    pRPNode->FilterName.Length = pRPNode->FilterName.MaximumLength = Header->FilterNameLength;
    pRPNode->ReparseName.Buffer = (PWCH)(pNodeData + Header->FilterNameLength);
    pRPNode->ReparseName.Length = pRPNode->ReparseName.MaximumLength = usReparseNameLength;
    pRPNode->SidLength = Header->SidLength;
    if (Header->SidLength != 0) {
        pRPNode->Sid = pNodeData + ulNamesLength;
        RtlCopyMemory(pRPNode->Sid, RecordSid, Header->SidLength);
    }

    //
    // Both names lie together in the record as in the block.
    //
    if (ulNamesLength != 0) {
        GV_TRY
        {
            CaptureFromClient(pNodeData, Data, ulNamesLength);
        }
        GV_EXCEPT
        {
            status = STATUS_INVALID_USER_BUFFER;
        }
    }

    if (NT_SUCCESS(status) && ForNewEntry) {
        status = RtlUpcaseUnicodeString(&pRPNode->FilterName, &pRPNode->FilterName, FALSE);
        if (NT_SUCCESS(status)) {
            status = RtlUpcaseUnicodeString(&pRPNode->ReparseName, &pRPNode->ReparseName, FALSE);
        }
    }

    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(pRPNode, 0);
        return status;
    }

    *CapturedNode = pRPNode;

    return STATUS_SUCCESS;
}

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

    Writes a node as a chain record at Record, in driver memory: header,
    filter name, reparse name and SID.  The caller has zeroed the record's
    padded size and sets NextEntryOffset of the chain's last record to 0.

Return Value:

    The record's padded size, which is also its NextEntryOffset.

--*/
ULONG
WriteReparseRecord(_In_ const RPNode *Node, _Out_ PREPARSE_RECORD Record)
{
    REPARSE_RECORD Header;
    PUCHAR pData = RecordData(Record);
    ULONG ulPaddedSize = NodePaddedSize(Node);

    Header.NextEntryOffset = (USHORT)ulPaddedSize;
    Header.Flags = (USHORT)Node->Flags;
    Header.FilterNameLength = Node->FilterName.Length;
    Header.ReparseNameLength = Node->ReparseName.Length;
    Header.SidLength = (USHORT)Node->SidLength;

    RtlCopyMemory(Record, &Header, sizeof(Header));
    RtlCopyMemory(pData, Node->FilterName.Buffer, Node->FilterName.Length);
    pData += Node->FilterName.Length;
    RtlCopyMemory(pData, Node->ReparseName.Buffer, Node->ReparseName.Length);
    pData += Node->ReparseName.Length;
    if (Node->SidLength != 0) {
        RtlCopyMemory(pData, Node->Sid, Node->SidLength);
    }

    return ulPaddedSize;
}

//
// The only two places where a node enters or leaves the list, so that the
// index beside it (gorvaneindex) is kept in one place (the table freed whole
// at unload aside); a link finds the room that IndexReserve made, or that
// the node's own unlink left.  Both run under the exclusive
// hold.  PreviousNode is the node that is (or is to be) directly before
// Node, or NULL when Node is (or becomes) the first.  An unlinked node keeps
// its Next; a change that is undone links it again after the same node.
//

static VOID
LinkReparseNode(_In_opt_ PRPNode PreviousNode, _Inout_ PRPNode Node)
{
    TableChangeCount++;
    if (PreviousNode == NULL) {
        Node->Next = RPListHead;
        RPListHead = Node;
    } else {
        Node->Next = PreviousNode->Next;
        PreviousNode->Next = Node;
    }
    IndexLinkNode(Node);
}

static VOID
UnlinkReparseNode(_In_opt_ PRPNode PreviousNode, _Inout_ PRPNode Node)
{
    TableChangeCount++;
    if (PreviousNode == NULL) {
        RPListHead = Node->Next;
    } else {
        PreviousNode->Next = Node->Next;
    }
    IndexUnlinkNode(PreviousNode, Node);
}

//
// What a change does to the stored value: TRUE when the chain of the
// persistent entries differs before and after it, that is, when an entry
// that is persistent on either side of it appears, disappears or changes
// its flags; and always while a load's unloaded value waits to be kept,
// since the next save then rewrites a value that held more than the table.
//
static inline BOOLEAN
ChangeReachesStoredValue(_In_ ULONG OldFlags, _In_ ULONG NewFlags)
{
    if (UnloadedValue != NULL || UnloadedValueUnread) {
        return TRUE;
    }

    return OldFlags != NewFlags && ((OldFlags | NewFlags) & RPF_PERSISTENT) != 0;
}


//
// The table's lock.  Every user takes it inside a critical region.
//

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

VOID
ReleaseTableLock(_Inout_ PERESOURCE Resource)
{
    ExReleaseResourceLite(Resource);
    KeLeaveCriticalRegion();
}

/*++

Routine Description:

    Captures the header of a record, which may be a client's memory, so that
    the operations below can take it in two parts.

Return Value:

    STATUS_SUCCESS, or STATUS_INVALID_USER_BUFFER when it cannot be read.

--*/
static NTSTATUS
CaptureRecordHeader(_In_ PREPARSE_RECORD Record, _Out_ PREPARSE_RECORD Header)
{
    NTSTATUS status = STATUS_SUCCESS;

    GV_TRY
    {
        CaptureFromClient(Header, Record, sizeof(REPARSE_RECORD));
    }
    GV_EXCEPT
    {
        status = STATUS_INVALID_USER_BUFFER;
    }

    return status;
}

/*++

Routine Description:

    Adds an entry, or replaces the flags of the entry with the record's
    identity (see AddCapturedReparseEntry).

Arguments:

    Record - a record in the add layout (SID after both names), lying wholly
        inside the data that carried it.

    SaveToRegistry - FALSE while loading the stored entries.

--*/
NTSTATUS
AddReparseEntry(_In_ PREPARSE_RECORD Record, _In_ BOOLEAN SaveToRegistry)
{
    REPARSE_RECORD Header;
    NTSTATUS status;

    status = CaptureRecordHeader(Record, &Header);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    return AddCapturedReparseEntry(&Header, RecordData(Record), SaveToRegistry);
}

/*++

Routine Description:

    Adds an entry, or replaces the flags of the entry with the record's
    identity.  With SaveToRegistry, a success rewrites the stored entries
    while the exclusive lock is still held; when that save fails and the
    change reaches the stored value, the change is undone under the same
    hold and the save's status is the result.  After the release the
    Parameters key is flushed; a flush that fails for a change that reached
    the stored value is the result too, and the change is taken back under
    the lock taken again, the stored value rewritten without it, unless
    another change came in between (the change is not known to be on disk,
    and no later write-back may make it so).

    The record is captured into the new node before the lock is taken (see
    the module comment), so the walk compares driver memory only.

Arguments:

    Header - the record's header, captured.

    Data - the record's names and SID (the add layout), lying inside the data
        that carried the record.

    SaveToRegistry - FALSE while loading the stored entries.

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER (a record that is not well
    formed, a change between general and per-user, a per-user entry without a
    SID, an entry whose listing key would read as the first page's),
    STATUS_INSUFFICIENT_RESOURCES, the failure of upper-casing,
    STATUS_INVALID_USER_BUFFER (the record cannot be read), or the failure of
    the save or of the flush.

--*/
NTSTATUS
AddCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data, _In_ BOOLEAN SaveToRegistry)
{
    NTSTATUS status;
    NTSTATUS saveStatus;
    PRPNode pRPNode;
    PRPNode pLastRPNode = NULL;
    PRPNode pNewRPNode = NULL;
    PRPNode pAddedRPNode = NULL;
    ULONG ulOldFlags = 0;
    BOOLEAN bStoredChange = FALSE;
    HANDLE hKey = NULL;
    ULONG ulChangeCount;

    status = CaptureRecordNode(Header, Data, FALSE, TRUE, &pNewRPNode);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    AcquireTableLockExclusive(&TableLock, TRUE);

    pRPNode = IndexFindNodeLike(pNewRPNode);

    if (pRPNode != NULL) {

        //
        // An update changes the flags alone; an entry turns between general
        // and per-user only by being removed and added again.  Nor may an
        // update make the entry one whose listing key reads as the first
        // page's (IsFirstPageKey).
        //
        if (((pNewRPNode->Flags ^ pRPNode->Flags) & RPF_PER_USER) != 0) {
            status = STATUS_INVALID_PARAMETER;
        } else if (pNewRPNode->Flags == 0 && pRPNode->FilterName.Length == 0 && pRPNode->ReparseName.Length == 0 &&
                   pRPNode->SidLength == 0) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            ulOldFlags = pRPNode->Flags;
            bStoredChange = ChangeReachesStoredValue(ulOldFlags, pNewRPNode->Flags);
            pRPNode->Flags = pNewRPNode->Flags;
            TableChangeCount++;
        }

    } else if ((pNewRPNode->Flags & RPF_PER_USER) != 0 && pNewRPNode->SidLength == 0) {

        status = STATUS_INVALID_PARAMETER;

    } else if (pNewRPNode->Flags == 0 && pNewRPNode->FilterName.Length == 0 && pNewRPNode->ReparseName.Length == 0 &&
               pNewRPNode->SidLength == 0) {

        //
        // Its listing record would be the first page's key (IsFirstPageKey).
        //
        status = STATUS_INVALID_PARAMETER;

    } else {

        //
        // The index makes room before anything changes, so that linking
        // cannot fail; new entries go to the tail, which the index keeps.
        //
        status = IndexReserve();
        if (NT_SUCCESS(status)) {
            pLastRPNode = IndexLastNode();
            if (RPListHead != NULL) {
                ASSERT(pLastRPNode != NULL);
            }
            LinkReparseNode(pLastRPNode, pNewRPNode);
            bStoredChange = ChangeReachesStoredValue(0, pNewRPNode->Flags);

            //
            // The list owns the node now.
            //
            pAddedRPNode = pNewRPNode;
            pNewRPNode = NULL;
        }
    }

    if (NT_SUCCESS(status) && SaveToRegistry) {
        saveStatus = WritePersistentEntries(&hKey);
        if (!NT_SUCCESS(saveStatus) && bStoredChange) {
            if (pAddedRPNode != NULL) {
                UnlinkReparseNode(pLastRPNode, pAddedRPNode);
                pNewRPNode = pAddedRPNode;
            } else {
                pRPNode->Flags = ulOldFlags;
                TableChangeCount++;
            }
            status = saveStatus;
        }
    }

    //
    // An add that failed may have made room in the index for nothing: an
    // empty table holds no index.
    //
    if (!NT_SUCCESS(status)) {
        IndexCompact();
    }

    ulChangeCount = TableChangeCount;

    ReleaseTableLock(&TableLock);

    if (hKey != NULL) {
        saveStatus = FlushParametersKey(hKey);
        if (!NT_SUCCESS(saveStatus) && bStoredChange && NT_SUCCESS(status)) {
            status = saveStatus;

            //
            // Not on disk: taken back, unless another change came in
            // between (it saved the table with this change in it, and its
            // own flush decides).  The undo is rewritten unflushed; should
            // that fail, the change is made again, so that the table and the
            // registry still agree.
            //
            AcquireTableLockExclusive(&TableLock, TRUE);
            if (TableChangeCount == ulChangeCount) {
                if (pAddedRPNode != NULL) {
                    UnlinkReparseNode(pLastRPNode, pAddedRPNode);
                    if (NT_SUCCESS(RewriteUnflushed())) {
                        pNewRPNode = pAddedRPNode;
                        IndexCompact();
                    } else {
                        LinkReparseNode(pLastRPNode, pAddedRPNode);
                    }
                } else {
                    pRPNode->Flags = ulOldFlags;
                    TableChangeCount++;
                    if (!NT_SUCCESS(RewriteUnflushed())) {
                        pRPNode->Flags = pNewRPNode->Flags;
                    }
                }
            }
            ReleaseTableLock(&TableLock);
        }
    }

    //
    // A node that was built but not linked, or linked and taken back, goes
    // now.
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
        name), lying wholly inside the data that carried it.

--*/
NTSTATUS
RemoveReparseEntry(_In_ PREPARSE_RECORD Record)
{
    REPARSE_RECORD Header;
    NTSTATUS status;

    status = CaptureRecordHeader(Record, &Header);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    return RemoveCapturedReparseEntry(&Header, RecordData(Record));
}

/*++

Routine Description:

    Removes the entry with the record's identity and rewrites the stored
    entries.  When that save fails and the entry was persistent, the entry
    is linked again where it was, under the same hold, and the save's status
    is the result.  After the release the Parameters key is flushed (see
    AddCapturedReparseEntry: a failed flush links the entry again) and the
    removed node, when the removal stands, is freed.

Arguments:

    Header - the record's header, captured.

    Data - the record's filter name and SID (the remove layout), lying inside
        the data that carried the record.

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER when no entry has that identity
    or the record is not well formed, STATUS_INSUFFICIENT_RESOURCES when the
    record cannot be captured, STATUS_INVALID_USER_BUFFER when it cannot be
    read, or the failure of the save or of the flush.

--*/
NTSTATUS
RemoveCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data)
{
    NTSTATUS status;
    NTSTATUS saveStatus;
    PRPNode pKey = NULL;
    PRPNode pRPNode;
    PRPNode pPreviousRPNode = NULL;
    BOOLEAN bStoredChange = FALSE;
    HANDLE hKey = NULL;
    ULONG ulChangeCount;

    status = CaptureRecordNode(Header, Data, TRUE, FALSE, &pKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = STATUS_INVALID_PARAMETER;

    AcquireTableLockExclusive(&TableLock, TRUE);

    pRPNode = IndexFindNodeLike(pKey);

    if (pRPNode != NULL) {
        //
        // The list has no back links: the node before is found by address.
        //
        if (pRPNode != RPListHead) {
            for (pPreviousRPNode = RPListHead; pPreviousRPNode->Next != pRPNode;
                 pPreviousRPNode = pPreviousRPNode->Next) {
            }
        }
        UnlinkReparseNode(pPreviousRPNode, pRPNode);
        bStoredChange = ChangeReachesStoredValue(pRPNode->Flags, 0);
        status = STATUS_SUCCESS;

        saveStatus = WritePersistentEntries(&hKey);
        if (!NT_SUCCESS(saveStatus) && bStoredChange) {
            LinkReparseNode(pPreviousRPNode, pRPNode);
            pRPNode = NULL;
            status = saveStatus;
        }

        //
        // Only once the removal stands may the index shrink: an undone one
        // takes back the room its node left.
        //
        IndexCompact();
    }

    ulChangeCount = TableChangeCount;

    ReleaseTableLock(&TableLock);

    if (hKey != NULL) {
        saveStatus = FlushParametersKey(hKey);
        if (!NT_SUCCESS(saveStatus) && bStoredChange && NT_SUCCESS(status)) {
            status = saveStatus;

            //
            // Not on disk: the entry goes back where it was, as after a
            // failed flush of an add (AddCapturedReparseEntry).  The index
            // may have shrunk with the removal; without room for the node
            // again the removal stands.
            //
            AcquireTableLockExclusive(&TableLock, TRUE);
            if (TableChangeCount == ulChangeCount && NT_SUCCESS(IndexReserve())) {
                LinkReparseNode(pPreviousRPNode, pRPNode);
                if (NT_SUCCESS(RewriteUnflushed())) {
                    pRPNode = NULL;
                } else {
                    UnlinkReparseNode(pPreviousRPNode, pRPNode);
                    IndexCompact();
                }
            }
            ReleaseTableLock(&TableLock);
        }
    }

    if (pRPNode != NULL) {
        ExFreePoolWithTag(pRPNode, 0);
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

    ReturnOutputBufferLength - receives the byte count of the chain written.

--*/
NTSTATUS
QueryReparseEntries(_In_ PREPARSE_RECORD ResumeKey,
                    _Out_writes_bytes_to_(OutputBufferLength, *ReturnOutputBufferLength) PVOID OutputBuffer,
                    _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength)
{
    REPARSE_RECORD Header;
    NTSTATUS status;

    *ReturnOutputBufferLength = 0;

    status = CaptureRecordHeader(ResumeKey, &Header);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    return QueryCapturedReparseEntries(&Header, RecordData(ResumeKey), OutputBuffer, OutputBufferLength,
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

    *ReturnOutputBufferLength = 0;

    if (!IsFirstPageKey(Header)) {
        status = CaptureRecordNode(Header, Data, FALSE, FALSE, &pKey);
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
                CopyToClient(OutputBuffer, pPage, ulPageLength);
            }
            if (OutputBufferLength > ulPageLength) {
                ZeroClientMemory((PUCHAR)OutputBuffer + ulPageLength, OutputBufferLength - ulPageLength);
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
    UnloadedValueUnread = FALSE;

    ReleaseTableLock(&TableLock);
}

/*++

Routine Description:

    Picks the entry for a requested path and a caller: among the entries whose
    filter name covers whole leading components of the path (without regard
    to case), a per-user entry of the caller before any general entry, the
    longest filter name within each kind, the earlier entry between equals.
    Runs under the shared lock.  The index gives the answer (see
    IndexSelectEntry); SelectReparseEntryByWalk below is the same rule as a
    walk of the whole list, the reference the index is held to.

Arguments:

    RequestedPath - the path within the volume; only read.

    OwnerSid - the owner SID of the caller's primary token, or NULL when it
        could not be read (per-user entries then match nobody).

Return Value:

    The chosen node, or NULL.

--*/
PRPNode
SelectReparseEntry(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid)
{
    return IndexSelectEntry(RequestedPath, OwnerSid);
}

/*++

Routine Description:

    The choice of SelectReparseEntry, made by walking every entry of the
    list in order: each entry whose filter name covers whole leading
    components of the path is compared, and the caller's per-user entry
    with the longest name, else the general entry with the longest name,
    the earlier between equals, is the result.  Runs under the shared lock.

--*/
PRPNode
SelectReparseEntryByWalk(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid)
{
    PRPNode pRPNode;
    PRPNode pUserRPNode = NULL;
    PRPNode pGeneralRPNode = NULL;
    ULONG ulPathChars = RequestedPath->Length / sizeof(WCHAR);
    ULONG ulFilterChars;
    ULONG ulUpcasedAt = 0; // the length at which wcUpcased was taken; 0: none yet
    WCHAR wcUpcased = 0;   // the path's unit before that length, upper-cased
    UNICODE_STRING usCompared;

    for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {

        ulFilterChars = pRPNode->FilterName.Length / sizeof(WCHAR);
        if (ulFilterChars > ulPathChars) {
            continue;
        }

        //
        // A filter name matches whole components only: the path must end
        // after it or continue with a backslash.  Any other character there
        // would make the compared component longer than the filter name, so
        // the comparison could not succeed and is not made.
        //
        if (ulFilterChars < ulPathChars && RequestedPath->Buffer[ulFilterChars] != GV_TEXT('\\')) {
            continue;
        }

        //
        // The filter name is stored upper-cased, and upper-casing an
        // upper-case unit leaves it as it is, so its last unit must equal the
        // path's unit there once that is upper-cased.  Names that differ
        // there (the shares and servers of a table differ most often at the
        // end) are passed over without the whole comparison, whose result
        // that unit already decides.  Entries of one length follow each
        // other in most tables, so the upper-cased unit is kept for the
        // length it was taken at.
        //
        if (ulFilterChars != 0) {
            if (ulFilterChars != ulUpcasedAt) {
                wcUpcased = RtlUpcaseUnicodeChar(RequestedPath->Buffer[ulFilterChars - 1]);
                ulUpcasedAt = ulFilterChars;
            }
            if (wcUpcased != pRPNode->FilterName.Buffer[ulFilterChars - 1]) {
                continue;
            }
        }

        usCompared.Length = usCompared.MaximumLength = (USHORT)(ulFilterChars * sizeof(WCHAR));
        usCompared.Buffer = RequestedPath->Buffer;
        if (RtlCompareUnicodeString(&usCompared, &pRPNode->FilterName, TRUE) != 0) {
            continue;
        }

        if ((pRPNode->Flags & RPF_PER_USER) != 0) {
            if (OwnerSid != NULL && RtlEqualSid(OwnerSid, pRPNode->Sid) &&
                (pUserRPNode == NULL || pRPNode->FilterName.Length > pUserRPNode->FilterName.Length)) {
                pUserRPNode = pRPNode;
            }
        } else if (pGeneralRPNode == NULL || pRPNode->FilterName.Length > pGeneralRPNode->FilterName.Length) {
            pGeneralRPNode = pRPNode;
        }
    }

    return pUserRPNode != NULL ? pUserRPNode : pGeneralRPNode;
}

//
// TRUE when the units of Name from byte offset cbOffset on hold a zero.
//
static BOOLEAN
HoldsZeroUnit(_In_ PCUNICODE_STRING Name, _In_ ULONG cbOffset)
{
    ULONG i;

    for (i = cbOffset / sizeof(WCHAR); i < Name->Length / sizeof(WCHAR); i++) {
        if (Name->Buffer[i] == 0) {
            return TRUE;
        }
    }

    return FALSE;
}

/*++

Routine Description:

    Decides what happens to a create: reads the caller's owner SID, picks the
    entry under the shared lock and builds the redirected name from it: the
    entry's reparse name, then the rest of the requested path in the case in
    which it was asked for, in one zero-filled block of exactly the name's
    length plus 4 bytes.

    A name whose block would not fit the 16-bit MaximumLength (more than 65535
    bytes) is not built: the create passes untouched, as when memory runs out.

    Nor is a name that would hold a zero code unit (a raw port client can put
    one into a reparse name, and a stored value can hold it; a requested path
    can carry one too).  A deferred name reaches the post-create as its bare
    block, whose length is recovered from the first zero, so such a name
    would be cut there on the fallback while a redirection at once would
    install it whole: one entry would give two names.  Passing the create
    untouched gives one outcome on both paths, and the entry stays in the
    table, listed and stored as it was added.

Arguments:

    RequestedPath - the path within the volume; only read.

    ReparseName - receives the redirected name when the result is
        FLT_PREOP_COMPLETE.

    CompletionContext - receives the block's address when the result is
        FLT_PREOP_SUCCESS_WITH_CALLBACK.

Return Value:

    FLT_PREOP_COMPLETE (redirect at once), FLT_PREOP_SUCCESS_WITH_CALLBACK
    (let the create try the requested path; the post-create decides), or
    FLT_PREOP_SUCCESS_NO_CALLBACK (nothing allocated, nothing stored).

--*/
FLT_PREOP_CALLBACK_STATUS
BuildReparseName(_In_ PCUNICODE_STRING RequestedPath, _Out_ PUNICODE_STRING ReparseName,
                 _Out_ PVOID *CompletionContext)
{
    FLT_PREOP_CALLBACK_STATUS result = FLT_PREOP_SUCCESS_NO_CALLBACK;
    alignas(ULONG_PTR) UCHAR TokenInformation[OWNER_SID_BUFFER_SIZE];
    PSID pOwnerSid = NULL;
    HANDLE hToken = NULL;
    ULONG ulReturnLength = 0;
    NTSTATUS status;
    PRPNode pRPNode;
    ULONG cbBlock;
    ULONG cbRest;
    PUCHAR pBlock;

    //
    // The caller is the owner SID of its process's primary token, read before
    // the lock is taken.
    //
    RtlZeroMemory(TokenInformation, sizeof(TokenInformation));
    status = ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, &hToken);
    if (NT_SUCCESS(status)) {
        status = ZwQueryInformationToken(hToken, TokenOwner, TokenInformation, sizeof(TokenInformation),
                                         &ulReturnLength);
        if (NT_SUCCESS(status)) {
            pOwnerSid = ((PTOKEN_OWNER)TokenInformation)->Owner;
        } else {
            RtlZeroMemory(TokenInformation, sizeof(TokenInformation));
        }
        ZwClose(hToken);
    }

    AcquireTableLockShared(&TableLock, TRUE);

    pRPNode = SelectReparseEntry(RequestedPath, pOwnerSid);
    if (pRPNode != NULL) {

        cbRest = (ULONG)RequestedPath->Length - pRPNode->FilterName.Length;
        cbBlock = cbRest + pRPNode->ReparseName.Length + 4;

        pBlock = NULL;
        if (cbBlock <= MAXUSHORT && !HoldsZeroUnit(&pRPNode->ReparseName, 0) &&
            !HoldsZeroUnit(RequestedPath, pRPNode->FilterName.Length)) {
            pBlock = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, cbBlock, GORVANE_TAG_NAME);
        }

        if (pBlock != NULL) {
            RtlZeroMemory(pBlock, cbBlock);
            RtlCopyMemory(pBlock, pRPNode->ReparseName.Buffer, pRPNode->ReparseName.Length);
            if (cbRest != 0) {
                RtlCopyMemory(pBlock + pRPNode->ReparseName.Length,
                              (PUCHAR)RequestedPath->Buffer + pRPNode->FilterName.Length, cbRest);
            }

            ReparseName->Length = (USHORT)(cbBlock - 4);
            ReparseName->MaximumLength = (USHORT)cbBlock;
            ReparseName->Buffer = (PWCH)pBlock;

            if ((pRPNode->Flags & RPF_ALWAYS_REPARSE) == 0 && ReadULongNoFence(&NetworkState) == 1) {
                *CompletionContext = pBlock;
                result = FLT_PREOP_SUCCESS_WITH_CALLBACK;
            } else {
                result = FLT_PREOP_COMPLETE;
            }
        }
    }

    ReleaseTableLock(&TableLock);

    return result;
}

/*++

Routine Description:

    Allocates and fills the Parameters key path: the service key path followed
    by "\Parameters", as a counted string whose Length and MaximumLength are
    the buffer's size, or (WithTerminator) as a zero-terminated string two bytes
    longer.

Return Value:

    STATUS_SUCCESS or STATUS_INSUFFICIENT_RESOURCES.

--*/
static NTSTATUS
BuildParametersKeyPath(_Out_ PUNICODE_STRING KeyPath, _In_ BOOLEAN WithTerminator)
{
    ULONG cbSuffix = sizeof(ParametersKeySuffix) - (WithTerminator ? 0 : sizeof(WCHAR));
    ULONG cbPath = (ULONG)ServiceRegistryPath.Length + cbSuffix;
    PUCHAR pBuffer;

    KeyPath->Length = KeyPath->MaximumLength = 0;
    KeyPath->Buffer = NULL;

    if (cbPath > MAXUSHORT) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    pBuffer = (PUCHAR)ExAllocatePoolWithTag(PagedPool, cbPath, GORVANE_TAG_KEY_PATH);
    if (pBuffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlZeroMemory(pBuffer, cbPath);
    RtlCopyMemory(pBuffer, ServiceRegistryPath.Buffer, ServiceRegistryPath.Length);
    RtlCopyMemory(pBuffer + ServiceRegistryPath.Length, ParametersKeySuffix, cbSuffix);

    KeyPath->Length = KeyPath->MaximumLength = (USHORT)cbPath;
    KeyPath->Buffer = (PWCH)pBuffer;

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Reads FilterMode from the Parameters key, once at start.  Only bit 0 is
    kept.  The value is read with a type check, so a value of another type
    than REG_DWORD counts as a failed query and leaves FilterMode as it was.
    So does a REG_DWORD longer than 4 bytes: the direct query takes the
    setting's first ULONG, still 0, as the size of a larger buffer and
    refuses the value rather than copying it into the 4-byte setting.

Return Value:

    STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when the key path cannot
    be allocated.

--*/
NTSTATUS
ReadFilterMode(VOID)
{
    NTSTATUS status;
    UNICODE_STRING usKeyPath;
    RTL_QUERY_REGISTRY_TABLE QueryTable[2];
    ULONG ulFilterMode = 0;

    PAGED_CODE();

    status = BuildParametersKeyPath(&usKeyPath, TRUE);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlZeroMemory(QueryTable, sizeof(QueryTable));
    QueryTable[0].QueryRoutine = NULL;
    QueryTable[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    QueryTable[0].Name = (PWSTR)FilterModeValueName;
    QueryTable[0].EntryContext = &ulFilterMode;
    QueryTable[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    QueryTable[0].DefaultData = NULL;
    QueryTable[0].DefaultLength = 0;

    status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, usKeyPath.Buffer, QueryTable,
                                    NULL, NULL);
    if (NT_SUCCESS(status)) {
        FilterMode = ulFilterMode & 1;
    }

    ExFreePoolWithTag(usKeyPath.Buffer, 0);

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Opens the Parameters key, creating it when it does not exist.

--*/
static NTSTATUS
OpenParametersKey(_In_ PUNICODE_STRING KeyPath, _In_ ACCESS_MASK DesiredAccess, _Out_ PHANDLE KeyHandle)
{
    OBJECT_ATTRIBUTES ObjectAttributes;
    ULONG ulDisposition = 0;

    InitializeObjectAttributes(&ObjectAttributes, KeyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    return ZwCreateKey(KeyHandle, DesiredAccess, &ObjectAttributes, 0, NULL, REG_OPTION_NON_VOLATILE,
                       &ulDisposition);
}

/*++

Routine Description:

    Keeps the value that the last load could not take whole under
    VelformationUnloaded, unless that value exists already: it is written
    once and never overwritten, so that an administrator finds there the
    first value that was not loaded whole.  When it exists and holds
    exactly the kept value (the same value loaded short again), nothing is
    lost and the kept copy is let go; when it holds another value, the save
    fails with STATUS_OBJECT_NAME_COLLISION and changes nothing, since
    rewriting Velformation would destroy records that are kept nowhere else
    (deleting VelformationUnloaded, once it has been looked at, lets the
    saves go on).  The caller holds the table's lock exclusive.

Return Value:

    STATUS_SUCCESS once the value is kept (the copy is then freed), the
    failure of a registry call, STATUS_INSUFFICIENT_RESOURCES, or
    STATUS_OBJECT_NAME_COLLISION.

--*/
static NTSTATUS
KeepUnloadedValue(_In_ HANDLE KeyHandle)
{
    NTSTATUS status;
    UNICODE_STRING usValueName;
    ULONG ulResultLength = 0;
    PKEY_VALUE_PARTIAL_INFORMATION pExisting = NULL;
    ULONG i;

    RtlInitUnicodeString(&usValueName, UnloadedValueName);

    status = ZwQueryValueKey(KeyHandle, &usValueName, KeyValuePartialInformation, NULL, 0, &ulResultLength);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        status = ZwSetValueKey(KeyHandle, &usValueName, 0, UnloadedValue->Type, UnloadedValue->Data,
                               UnloadedValue->DataLength);
    } else if (status == STATUS_BUFFER_TOO_SMALL) {
        status = STATUS_OBJECT_NAME_COLLISION;
        if (ulResultLength == UnloadedValueSize) {
            pExisting = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, ulResultLength,
                                                                             GORVANE_TAG_GENERAL);
            if (pExisting == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                status = ZwQueryValueKey(KeyHandle, &usValueName, KeyValuePartialInformation, pExisting,
                                         ulResultLength, &ulResultLength);
                if (NT_SUCCESS(status) && (ulResultLength != UnloadedValueSize ||
                                           pExisting->Type != UnloadedValue->Type ||
                                           pExisting->DataLength != UnloadedValue->DataLength)) {
                    status = STATUS_OBJECT_NAME_COLLISION;
                }
                for (i = 0; NT_SUCCESS(status) && i < UnloadedValue->DataLength; i++) {
                    if (pExisting->Data[i] != UnloadedValue->Data[i]) {
                        status = STATUS_OBJECT_NAME_COLLISION;
                    }
                }
                ExFreePoolWithTag(pExisting, 0);
            }
        }
    } else if (NT_SUCCESS(status)) {
        status = STATUS_OBJECT_NAME_COLLISION;
    }

    if (NT_SUCCESS(status)) {
        ExFreePoolWithTag(UnloadedValue, 0);
        UnloadedValue = NULL;
        UnloadedValueSize = 0;
        UnloadedValueUnread = FALSE;
    }

    return status;
}

/*++

Routine Description:

    Reads the stored Velformation value for KeepUnloadedValue, when the last
    load could not read it (UnloadedValueUnread).  A value that is not there
    or is empty holds nothing to keep.  The caller holds the table's lock
    exclusive.

Return Value:

    STATUS_SUCCESS (UnloadedValue then holds the value, or nothing is left
    to keep), STATUS_INSUFFICIENT_RESOURCES, or the failure of the query.

--*/
static NTSTATUS
ReadUnloadedValue(_In_ HANDLE KeyHandle)
{
    NTSTATUS status;
    UNICODE_STRING usValueName;
    ULONG ulResultLength = 0;
    PKEY_VALUE_PARTIAL_INFORMATION pValueInformation;

    RtlInitUnicodeString(&usValueName, VelformationValueName);

    status = ZwQueryValueKey(KeyHandle, &usValueName, KeyValuePartialInformation, NULL, 0, &ulResultLength);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || (status == STATUS_BUFFER_TOO_SMALL && ulResultLength == 0)) {
        UnloadedValueUnread = FALSE;
        return STATUS_SUCCESS;
    }
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    }

    pValueInformation =
        (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, ulResultLength, GORVANE_TAG_GENERAL);
    if (pValueInformation == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = ZwQueryValueKey(KeyHandle, &usValueName, KeyValuePartialInformation, pValueInformation, ulResultLength,
                             &ulResultLength);
    if (NT_SUCCESS(status) && (ulResultLength < (ULONG)FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) ||
                               pValueInformation->DataLength >
                                   ulResultLength - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data))) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(pValueInformation, 0);
        return status;
    }

    if (pValueInformation->DataLength == 0) {
        ExFreePoolWithTag(pValueInformation, 0);
        UnloadedValueUnread = FALSE;
        return STATUS_SUCCESS;
    }

    UnloadedValue = pValueInformation;
    UnloadedValueSize = ulResultLength;

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Rewrites the Velformation value from the whole table: the chain of every
    entry that carries RPF_PERSISTENT, in table order; deletes the value when
    no entry carries it.  Before the first save after a load that could not
    take the whole value, that value is kept (KeepUnloadedValue).  The caller
    holds the table's lock exclusive.

    Every failure is reported, and every failure leaves Velformation as it
    was: no memory for the chain is STATUS_INSUFFICIENT_RESOURCES, and a
    delete fails the save unless the value was not there.

Arguments:

    KeyHandle - receives the open Parameters key after a success, for the
        flush that the caller makes after releasing the lock
        (FlushParametersKey); NULL after a failure.

Return Value:

    STATUS_SUCCESS, or the status of the step that failed.

--*/
static NTSTATUS
WritePersistentEntries(_Out_ PHANDLE KeyHandle)
{
    NTSTATUS status;
    UNICODE_STRING usKeyPath;
    UNICODE_STRING usValueName;
    HANDLE hKey = NULL;
    PRPNode pRPNode;
    ULONG ulChainLength = 0;
    ULONG ulOffset = 0;
    PUCHAR pChain = NULL;
    PREPARSE_RECORD pRecord;
    PREPARSE_RECORD pLastRecord = NULL;

    PAGED_CODE();

    *KeyHandle = NULL;

    status = BuildParametersKeyPath(&usKeyPath, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = OpenParametersKey(&usKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE, &hKey);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(usKeyPath.Buffer, 0);
        return status;
    }

    RtlInitUnicodeString(&usValueName, VelformationValueName);

    //
    // Each record is at most 65528 bytes, since the table accepts no larger
    // one; a sum that would not fit a ULONG is treated as no memory.
    //
    for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
        if ((pRPNode->Flags & RPF_PERSISTENT) != 0) {
            if (ulChainLength > MAXULONG - NodePaddedSize(pRPNode)) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                goto WritePersistentEntriesCleanup;
            }
            ulChainLength += NodePaddedSize(pRPNode);
        }
    }

    if (ulChainLength != 0) {
        pChain = (PUCHAR)ExAllocatePoolWithTag(PagedPool, ulChainLength, GORVANE_TAG_GENERAL);
        if (pChain == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto WritePersistentEntriesCleanup;
        }

        RtlZeroMemory(pChain, ulChainLength);
        for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
            if ((pRPNode->Flags & RPF_PERSISTENT) != 0) {
                pRecord = (PREPARSE_RECORD)(pChain + ulOffset);
                ulOffset += WriteReparseRecord(pRPNode, pRecord);
                pLastRecord = pRecord;
            }
        }
        pLastRecord->NextEntryOffset = 0;
    }

    if (UnloadedValue == NULL && UnloadedValueUnread) {
        status = ReadUnloadedValue(hKey);
        if (!NT_SUCCESS(status)) {
            goto WritePersistentEntriesCleanup;
        }
    }

    if (UnloadedValue != NULL) {
        status = KeepUnloadedValue(hKey);
        if (!NT_SUCCESS(status)) {
            goto WritePersistentEntriesCleanup;
        }
    }

    if (ulChainLength == 0) {
        status = ZwDeleteValueKey(hKey, &usValueName);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            status = STATUS_SUCCESS;
        }
    } else {
        status = ZwSetValueKey(hKey, &usValueName, 0, REG_BINARY, pChain, ulChainLength);
    }

WritePersistentEntriesCleanup:

    if (pChain != NULL) {
        ExFreePoolWithTag(pChain, 0);
    }
    ExFreePoolWithTag(usKeyPath.Buffer, 0);

    if (NT_SUCCESS(status)) {
        *KeyHandle = hKey;
    } else {
        ZwClose(hKey);
    }

    return status;
}

/*++

Routine Description:

    Makes a save durable: the platform writes registry hives back lazily, so
    a value that ZwSetValueKey wrote may be lost at a power cut until its key
    is flushed.  Called after TableLock has been released, so that creates
    never wait for the disk, and before the request returns; closes the key.

Return Value:

    The status of ZwFlushKey.

--*/
static NTSTATUS
FlushParametersKey(_In_ HANDLE KeyHandle)
{
    NTSTATUS status;

    PAGED_CODE();

    status = ZwFlushKey(KeyHandle);
    ZwClose(KeyHandle);

    return status;
}

/*++

Routine Description:

    Rewrites the stored entries after a change whose flush failed was taken
    back, so that the registry's pending write-back holds the table as it was
    acknowledged, not the change.  Not flushed: the value is the one the last
    acknowledged change flushed, and the disk that refused the flush would
    refuse this one too.  The caller holds the table's lock exclusive.

Return Value:

    The status of the save (WritePersistentEntries).

--*/
static NTSTATUS
RewriteUnflushed(VOID)
{
    NTSTATUS status;
    HANDLE hKey = NULL;

    PAGED_CODE();

    status = WritePersistentEntries(&hKey);
    if (hKey != NULL) {
        ZwClose(hKey);
    }

    return status;
}

/*++

Routine Description:

    Rewrites the stored entries (see WritePersistentEntries) and closes the
    key.  The table's own operations save through WritePersistentEntries
    and flush after the release; this routine serves whoever saves apart
    from a request.  The caller holds the table's lock exclusive.

Return Value:

    STATUS_SUCCESS, or the status of the step that failed, which leaves the
    stored value as it was.

--*/
NTSTATUS
SavePersistentEntries(VOID)
{
    NTSTATUS status;
    HANDLE hKey = NULL;

    status = WritePersistentEntries(&hKey);
    if (hKey != NULL) {
        ZwClose(hKey);
    }

    return status;
}

/*++

Routine Description:

    Puts the stored entries back into the table at start, in their stored
    order, without writing the registry.  The first start creates the empty
    Parameters key.

    The walk of the chain never reads a record that does not lie wholly
    within the remaining data: a record whose header or data would reach past
    it ends the load as a broken chain (STATUS_INVALID_PARAMETER).  It also
    stops at a NextEntryOffset of 0 and at one larger than the remaining data;
    the record before such a stop has been added.  A NextEntryOffset that is
    not a multiple of 8 is followed like any other: the header is read by
    copying, and so is the rest of a record when it is added.

    A value that is read but not taken whole (a walk that stops before the
    chain's end, bytes behind the chain's last record beyond its padding, a
    value of another type than REG_BINARY) is kept in memory, unchanged, for
    the first save, which writes it under VelformationUnloaded before it
    rewrites Velformation.  A value that could not be read at all (the key
    could not be opened, no memory for the buffer, a query that failed) is
    read by that save instead.

Return Value:

    The status of the step that ended the load; DriverEntry does not look at
    it.

--*/
NTSTATUS
LoadPersistentEntries(VOID)
{
    NTSTATUS status;
    UNICODE_STRING usKeyPath;
    UNICODE_STRING usValueName;
    HANDLE hKey = NULL;
    ULONG ulResultLength = 0;
    PKEY_VALUE_PARTIAL_INFORMATION pValueInformation = NULL;
    PUCHAR pPosition;
    ULONG ulRemaining;
    ULONG ulNextEntryOffset;
    REPARSE_RECORD RecordHeader;
    BOOLEAN bTakenWhole = FALSE;

    PAGED_CODE();

    usKeyPath.Buffer = NULL;

    status = BuildParametersKeyPath(&usKeyPath, FALSE);
    if (!NT_SUCCESS(status)) {
        goto LoadPersistentEntriesCleanup;
    }

    status = OpenParametersKey(&usKeyPath, KEY_QUERY_VALUE, &hKey);
    if (!NT_SUCCESS(status)) {
        hKey = NULL;
        goto LoadPersistentEntriesCleanup;
    }

    RtlInitUnicodeString(&usValueName, VelformationValueName);

    status = ZwQueryValueKey(hKey, &usValueName, KeyValuePartialInformation, NULL, 0, &ulResultLength);
    if (status == STATUS_BUFFER_TOO_SMALL && ulResultLength > 0) {
        pValueInformation = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, ulResultLength,
                                                                                 GORVANE_TAG_GENERAL);
        if (pValueInformation != NULL) {
            status = ZwQueryValueKey(hKey, &usValueName, KeyValuePartialInformation, pValueInformation,
                                     ulResultLength, &ulResultLength);
        }
    }

    //
    // A value that is not there holds nothing; one that could not be read is
    // read again by the first save (UnloadedValueUnread).
    //
    if (!NT_SUCCESS(status) || pValueInformation == NULL) {
        bTakenWhole = status == STATUS_OBJECT_NAME_NOT_FOUND || NT_SUCCESS(status);
        goto LoadPersistentEntriesCleanup;
    }
    if (pValueInformation->DataLength == 0) {
        bTakenWhole = TRUE;
        goto LoadPersistentEntriesCleanup;
    }

    //
    // The data lies in the buffer that was allocated for it; never trust the
    // reported length beyond that buffer.
    //
    pPosition = pValueInformation->Data;
    ulRemaining = pValueInformation->DataLength;
    if (ulResultLength < (ULONG)FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) ||
        ulRemaining > ulResultLength - FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data)) {
        status = STATUS_INVALID_PARAMETER;
        bTakenWhole = TRUE;
        goto LoadPersistentEntriesCleanup;
    }

    //
    // A value of another type holds nothing the table takes; it is kept
    // like a chain that could not be loaded.
    //
    if (pValueInformation->Type != REG_BINARY) {
        goto LoadPersistentEntriesCleanup;
    }

    for (;;) {
        if (ulRemaining < REPARSE_RECORD_HEADER_SIZE) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        RtlCopyMemory(&RecordHeader, pPosition, REPARSE_RECORD_HEADER_SIZE);
        if (RecordDataLength(&RecordHeader) > ulRemaining - REPARSE_RECORD_HEADER_SIZE) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }

        //
        // A record may start at any offset: AddReparseEntry reads a record
        // only by copying its bytes, so one at an odd address is added where
        // it lies.
        //
        status = AddReparseEntry((PREPARSE_RECORD)pPosition, FALSE);
        if (!NT_SUCCESS(status)) {
            break;
        }

        //
        // The chain's end takes the whole value when nothing but the last
        // record's padding lies behind it.
        //
        ulNextEntryOffset = RecordHeader.NextEntryOffset;
        if (ulNextEntryOffset == 0) {
            bTakenWhole = ulRemaining <= REPARSE_RECORD_PADDED_SIZE(RecordDataLength(&RecordHeader));
            break;
        }
        if (ulNextEntryOffset > ulRemaining) {
            break;
        }

        ulRemaining -= ulNextEntryOffset;
        pPosition += ulNextEntryOffset;
        if (ulRemaining == 0) {
            bTakenWhole = TRUE;
            break;
        }
    }

LoadPersistentEntriesCleanup:

    //
    // A value that was read but not taken whole is kept for the first save
    // (KeepUnloadedValue).
    //
    if (!bTakenWhole) {
        AcquireTableLockExclusive(&TableLock, TRUE);
        if (UnloadedValue != NULL) {
            ExFreePoolWithTag(UnloadedValue, 0);
            UnloadedValue = NULL;
        }
        if (pValueInformation != NULL) {
            UnloadedValue = pValueInformation;
            UnloadedValueSize = ulResultLength;
            pValueInformation = NULL;
            UnloadedValueUnread = FALSE;
        } else {
            UnloadedValueSize = 0;
            UnloadedValueUnread = TRUE;
        }
        ReleaseTableLock(&TableLock);
    }

    if (pValueInformation != NULL) {
        ExFreePoolWithTag(pValueInformation, 0);
    }
    if (hKey != NULL) {
        ZwClose(hKey);
    }
    if (usKeyPath.Buffer != NULL) {
        ExFreePoolWithTag(usKeyPath.Buffer, 0);
    }

    return status;
}
