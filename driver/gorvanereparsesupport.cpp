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
// The commit path's own lock.  Every change of the table, and every read
// and write of the stored value, happens inside its exclusive hold, from the
// moment the change is described (the identity looked up) through its save,
// its flush and, when the flush fails, the undo's rewrite; the change enters
// the table, under TableLock exclusive, only once the stored value that holds
// it is on disk.  So no two requests' saves and flushes interleave, and a
// flush never makes durable another request's change.  Creates never take it;
// they wait for TableLock only while a change is linked in memory.  Taken
// before TableLock, never while TableLock is held.
//
ERESOURCE CommitLock;

//
// The stored value as the last load read it, when that load could not take
// all of it (a record the table refused, a repeated identity, a broken
// chain, bytes behind the chain's end, a value of another type, no memory
// for a node); NULL otherwise.  The first commit that writes the stored
// value keeps it (KeepUnloadedValue) and then frees it.  Guarded by
// CommitLock.
//
static PKEY_VALUE_PARTIAL_INFORMATION UnloadedValue = NULL;
static ULONG UnloadedValueSize = 0;  // the bytes of UnloadedValue that the query filled

//
// 1 while the stored value could not be read at the last load (no memory for
// its buffer, the key or the value could not be read): nothing of it is in
// the table, and the first commit that reaches the stored value reads and
// loads it before it writes, or is refused.  Written under CommitLock; read
// without a lock by the diagnostic view.
//
static ULONG volatile StoredValueUnread = 0;

//
// 1 when the registry refused both a change's flush and the rewrite that
// undoes it: the registry's copy of Velformation holds a change that the
// table does not, and may reach the disk by the registry's own write-back.
// The next commit that writes the stored value writes the table's chain and
// clears it.  Written under CommitLock; read without a lock.
//
static ULONG volatile StoredValueAhead = 0;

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

//
// One change of the table, as the commit path takes it: what it does, to
// which node, and where.  Described under CommitLock, against the table as
// it stands then, and applied to the table only by CommitTableChange.
//
typedef enum _TABLE_CHANGE_KIND {
    TableChangeAdd,     // Node, not yet in the table, goes in after PreviousNode (the tail)
    TableChangeUpdate,  // Node, in the table, takes NewFlags
    TableChangeRemove   // Node, in the table directly after PreviousNode, leaves it
} TABLE_CHANGE_KIND;

typedef struct _TABLE_CHANGE {
    TABLE_CHANGE_KIND Kind;
    PRPNode Node;
    PRPNode PreviousNode;  // NULL: Node is (or becomes) the first
    ULONG NewFlags;        // Node's flags once the change stands; 0 for a removal
} TABLE_CHANGE, *PTABLE_CHANGE;

static NTSTATUS CommitTableChange(_In_ const TABLE_CHANGE *Change, _In_ BOOLEAN SaveToRegistry);
static NTSTATUS LoadStoredValue(VOID);
static NTSTATUS WriteStoredChain(_In_ HANDLE KeyHandle, _In_opt_ const TABLE_CHANGE *Change);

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

static VOID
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

static VOID
SetReparseNodeFlags(_Inout_ PRPNode Node, _In_ ULONG Flags)
{
    ASSERT(ExIsResourceAcquiredExclusiveLite(&TableLock));

    Node->Flags = Flags;
}

//
// What a change does to the stored value: TRUE when the chain of the
// persistent entries differs before and after it, that is, when an entry
// that is persistent on either side of it appears, disappears or changes
// its flags.  Any other change never reaches the registry.
//
static BOOLEAN
ChangeReachesStoredValue(_In_ const TABLE_CHANGE *Change)
{
    ULONG ulOldFlags = Change->Kind == TableChangeAdd ? 0 : Change->Node->Flags;
    ULONG ulNewFlags = Change->Kind == TableChangeRemove ? 0 : Change->NewFlags;

    return ulOldFlags != ulNewFlags && ((ulOldFlags | ulNewFlags) & RPF_PERSISTENT) != 0;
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

//
// The commit path's lock (see CommitLock), exclusive only, inside a critical
// region, always before TableLock.
//

VOID
AcquireCommitLock(VOID)
{
    PAGED_CODE();

    KeEnterCriticalRegion();
    (VOID) ExAcquireResourceExclusiveLite(&CommitLock, TRUE);
}

VOID
ReleaseCommitLock(VOID)
{
    ExReleaseResourceLite(&CommitLock);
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
static NTSTATUS
DescribeAdd(_In_ PRPNode NewNode, _Out_ PTABLE_CHANGE Change)
{
    NTSTATUS status = STATUS_SUCCESS;
    PRPNode pRPNode;
    PRPNode pLastRPNode;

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

    Adds a captured node, or replaces the flags of the entry with its
    identity, through the commit path.  While the stored value could not be
    read at start, a change that reaches it first reads and loads it
    (LoadStoredValue) and is described again against the table that holds
    it; when the value still cannot be read, the change is refused with the
    status of that read.  The caller holds CommitLock.

Arguments:

    NewNode - the captured node; set to NULL once the table owns it.

    SaveToRegistry - FALSE while loading the stored entries.

    Updated - receives TRUE when the node's identity was in the table already
        and its flags were replaced.

Return Value:

    STATUS_SUCCESS, or the failure of the description, of the read of the
    stored value, or of the commit.

--*/
static NTSTATUS
AddNodeCommitted(_Inout_ PRPNode *NewNode, _In_ BOOLEAN SaveToRegistry, _Out_opt_ PBOOLEAN Updated)
{
    NTSTATUS status;
    TABLE_CHANGE Change;

    PAGED_CODE();

    if (Updated != NULL) {
        *Updated = FALSE;
    }

    status = DescribeAdd(*NewNode, &Change);

    if (NT_SUCCESS(status) && SaveToRegistry && ReadULongNoFence(&StoredValueUnread) != 0 &&
        ChangeReachesStoredValue(&Change)) {
        status = LoadStoredValue();
        if (ReadULongNoFence(&StoredValueUnread) == 0) {
            status = DescribeAdd(*NewNode, &Change);
        }
    }

    if (NT_SUCCESS(status)) {
        status = CommitTableChange(&Change, SaveToRegistry);
    }

    if (NT_SUCCESS(status)) {
        if (Change.Kind == TableChangeAdd) {
            *NewNode = NULL;
        } else if (Updated != NULL) {
            *Updated = TRUE;
        }
    }

    return status;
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
AddCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data, _In_ BOOLEAN SaveToRegistry)
{
    NTSTATUS status;
    PRPNode pNewRPNode = NULL;

    PAGED_CODE();

    status = CaptureRecordNode(Header, Data, FALSE, TRUE, &pNewRPNode);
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

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER when no entry has that identity
    or the record is not well formed, STATUS_INSUFFICIENT_RESOURCES when the
    record cannot be captured, STATUS_INVALID_USER_BUFFER when it cannot be
    read, the failure of the read of the stored value, or the failure of the
    save or of the flush.

--*/
NTSTATUS
RemoveCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data)
{
    NTSTATUS status;
    PRPNode pKey = NULL;
    PRPNode pRemovedRPNode = NULL;
    TABLE_CHANGE Change;

    PAGED_CODE();

    status = CaptureRecordNode(Header, Data, TRUE, FALSE, &pKey);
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

    Builds the name of the Index-th kept value: "VelformationUnloaded" for
    the first, then "VelformationUnloaded2" up to
    "VelformationUnloaded64", in Buffer, which holds
    KEPT_VALUE_NAME_CHARS units.

--*/
#define KEPT_VALUES_MAX 64
#define KEPT_VALUE_NAME_CHARS (sizeof(UnloadedValueName) / sizeof(WCHAR) + 2)

static VOID
BuildKeptValueName(_In_ ULONG Index, _Out_writes_(KEPT_VALUE_NAME_CHARS) PWCH Buffer, _Out_ PUNICODE_STRING Name)
{
    ULONG cchBase = sizeof(UnloadedValueName) / sizeof(WCHAR) - 1;
    ULONG cch = cchBase;

    RtlZeroMemory(Buffer, KEPT_VALUE_NAME_CHARS * sizeof(WCHAR));
    RtlCopyMemory(Buffer, UnloadedValueName, cchBase * sizeof(WCHAR));
    if (Index >= 10) {
        Buffer[cch++] = (WCHAR)(GV_TEXT('0') + Index / 10);
    }
    if (Index >= 2) {
        Buffer[cch++] = (WCHAR)(GV_TEXT('0') + Index % 10);
    }

    Name->Length = (USHORT)(cch * sizeof(WCHAR));
    Name->MaximumLength = (USHORT)(KEPT_VALUE_NAME_CHARS * sizeof(WCHAR));
    Name->Buffer = Buffer;
}

/*++

Routine Description:

    Tells whether the value Name under the Parameters key is the value
    kept in memory (UnloadedValue): the same type and the same bytes.

Return Value:

    STATUS_SUCCESS (the same value), STATUS_OBJECT_NAME_NOT_FOUND (no such
    value: the name is free), STATUS_OBJECT_NAME_COLLISION (another value),
    STATUS_INSUFFICIENT_RESOURCES, or the failure of the query.

--*/
static NTSTATUS
CompareKeptValue(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING Name)
{
    NTSTATUS status;
    ULONG ulResultLength = 0;
    PKEY_VALUE_PARTIAL_INFORMATION pExisting = NULL;
    ULONG i;

    status = ZwQueryValueKey(KeyHandle, Name, KeyValuePartialInformation, NULL, 0, &ulResultLength);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        return status;
    }
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return NT_SUCCESS(status) ? STATUS_OBJECT_NAME_COLLISION : status;
    }
    if (ulResultLength != UnloadedValueSize) {
        return STATUS_OBJECT_NAME_COLLISION;
    }

    pExisting =
        (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, ulResultLength, GORVANE_TAG_GENERAL);
    if (pExisting == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    status = ZwQueryValueKey(KeyHandle, Name, KeyValuePartialInformation, pExisting, ulResultLength, &ulResultLength);
    if (NT_SUCCESS(status) && (ulResultLength != UnloadedValueSize || pExisting->Type != UnloadedValue->Type ||
                               pExisting->DataLength != UnloadedValue->DataLength)) {
        status = STATUS_OBJECT_NAME_COLLISION;
    }
    for (i = 0; NT_SUCCESS(status) && i < UnloadedValue->DataLength; i++) {
        if (pExisting->Data[i] != UnloadedValue->Data[i]) {
            status = STATUS_OBJECT_NAME_COLLISION;
        }
    }

    ExFreePoolWithTag(pExisting, 0);

    return status;
}

/*++

Routine Description:

    Keeps the value that the last load could not take whole, unchanged (its
    type and its bytes), under the first free name of VelformationUnloaded,
    VelformationUnloaded2, ... VelformationUnloaded64.  A kept value is
    never overwritten: a later load's value is added beside the values kept
    already, and when one of them holds exactly this value (the same value
    loaded short again) nothing is written.  Only when all 64 names hold
    other values is the save refused (STATUS_OBJECT_NAME_COLLISION): the
    records would be kept nowhere.  The caller holds CommitLock.

Return Value:

    STATUS_SUCCESS once the value is kept (the copy is then freed), the
    failure of a registry call, STATUS_INSUFFICIENT_RESOURCES, or
    STATUS_OBJECT_NAME_COLLISION.

--*/
static NTSTATUS
KeepUnloadedValue(_In_ HANDLE KeyHandle)
{
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    WCHAR chName[KEPT_VALUE_NAME_CHARS];
    UNICODE_STRING usValueName;
    ULONG ulIndex;

    for (ulIndex = 1; ulIndex <= KEPT_VALUES_MAX; ulIndex++) {
        BuildKeptValueName(ulIndex, chName, &usValueName);
        status = CompareKeptValue(KeyHandle, &usValueName);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            status = ZwSetValueKey(KeyHandle, &usValueName, 0, UnloadedValue->Type, UnloadedValue->Data,
                                   UnloadedValue->DataLength);
            break;
        }
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            break;
        }
    }

    if (NT_SUCCESS(status)) {
        ExFreePoolWithTag(UnloadedValue, 0);
        UnloadedValue = NULL;
        UnloadedValueSize = 0;
    }

    return status;
}

//
// The flags that Node has once Change stands (Change may be NULL: the table
// as it is); 0 for the node that Change removes.
//
static inline ULONG
FlagsAfterChange(_In_ const RPNode *Node, _In_opt_ const TABLE_CHANGE *Change)
{
    if (Change != NULL && Change->Node == Node) {
        return Change->NewFlags;
    }

    return Node->Flags;
}

/*++

Routine Description:

    Writes, at Chain, the chain of the persistent entries of the table as it
    will be once Change stands (the table as it is when Change is NULL), in
    table order: the node that Change adds at the tail, the node that it
    removes left out, the flags that it gives in place.  With Chain NULL only
    measures.  The caller has zeroed the chain's length at Chain.

Return Value:

    The chain's length in bytes, or MAXULONG when it would not fit a ULONG.

--*/
static ULONG
WriteChangedChain(_In_opt_ const TABLE_CHANGE *Change, _Out_writes_bytes_opt_(return) PUCHAR Chain)
{
    const RPNode *pRPNode;
    const RPNode *pAddedRPNode = NULL;
    PREPARSE_RECORD pRecord;
    PREPARSE_RECORD pLastRecord = NULL;
    ULONG ulFlags;
    ULONG ulLength = 0;

    if (Change != NULL && Change->Kind == TableChangeAdd) {
        pAddedRPNode = Change->Node;
    }

    for (pRPNode = RPListHead; pRPNode != NULL || pAddedRPNode != NULL;
         pRPNode = pRPNode != NULL ? pRPNode->Next : NULL) {
        if (pRPNode == NULL) {
            pRPNode = pAddedRPNode;
            pAddedRPNode = NULL;
        }
        ulFlags = FlagsAfterChange(pRPNode, Change);
        if ((ulFlags & RPF_PERSISTENT) == 0) {
            continue;
        }
        if (ulLength > MAXULONG - NodePaddedSize(pRPNode)) {
            return MAXULONG;
        }
        if (Chain != NULL) {
            pRecord = (PREPARSE_RECORD)(Chain + ulLength);
            (VOID) WriteReparseRecord(pRPNode, pRecord);
            pRecord->Flags = (USHORT)ulFlags;
            pLastRecord = pRecord;
        }
        ulLength += NodePaddedSize(pRPNode);
    }

    if (pLastRecord != NULL) {
        pLastRecord->NextEntryOffset = 0;
    }

    return ulLength;
}

/*++

Routine Description:

    Rewrites the Velformation value as the chain of the persistent entries of
    the table once Change stands (the table as it is when Change is NULL),
    or deletes it when no entry is persistent then.  A value that the last
    load could not take whole is kept first (KeepUnloadedValue); when that
    fails, Velformation is not touched.  The caller holds CommitLock, and the
    stored value has been read (StoredValueUnread is 0).

    Every failure is reported, and every failure leaves Velformation as it
    was: no memory for the chain is STATUS_INSUFFICIENT_RESOURCES, and a
    delete fails the save unless the value was not there.

Return Value:

    STATUS_SUCCESS, or the status of the step that failed.

--*/
static NTSTATUS
WriteStoredChain(_In_ HANDLE KeyHandle, _In_opt_ const TABLE_CHANGE *Change)
{
    NTSTATUS status = STATUS_SUCCESS;
    UNICODE_STRING usValueName;
    ULONG ulChainLength;
    PUCHAR pChain = NULL;

    PAGED_CODE();

    ASSERT(ReadULongNoFence(&StoredValueUnread) == 0);

    RtlInitUnicodeString(&usValueName, VelformationValueName);

    //
    // Each record is at most 65528 bytes, since the table accepts no larger
    // one; a sum that would not fit a ULONG is treated as no memory.
    //
    ulChainLength = WriteChangedChain(Change, NULL);
    if (ulChainLength == MAXULONG) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto WriteStoredChainCleanup;
    }

    if (ulChainLength != 0) {
        pChain = (PUCHAR)ExAllocatePoolWithTag(PagedPool, ulChainLength, GORVANE_TAG_GENERAL);
        if (pChain == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto WriteStoredChainCleanup;
        }
        RtlZeroMemory(pChain, ulChainLength);
        (VOID) WriteChangedChain(Change, pChain);
    }

    if (UnloadedValue != NULL) {
        status = KeepUnloadedValue(KeyHandle);
        if (!NT_SUCCESS(status)) {
            goto WriteStoredChainCleanup;
        }
    }

    if (ulChainLength == 0) {
        status = ZwDeleteValueKey(KeyHandle, &usValueName);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            status = STATUS_SUCCESS;
        }
    } else {
        status = ZwSetValueKey(KeyHandle, &usValueName, 0, REG_BINARY, pChain, ulChainLength);
    }

WriteStoredChainCleanup:

    if (pChain != NULL) {
        ExFreePoolWithTag(pChain, 0);
    }

    return status;
}

/*++

Routine Description:

    Makes one change of the table, the one commit path of every add, update
    and removal (the load's adds included).  The caller holds CommitLock
    from the change's description through this routine, so no other change
    and no other save or flush comes in between.

    A change that reaches the stored value (ChangeReachesStoredValue), with
    SaveToRegistry, is written first: Velformation rewritten as the chain the
    table will hold, and the Parameters key flushed (the platform writes its
    hives back lazily; a change is acknowledged only once it is on disk).
    Only once both succeeded does the change enter the table, under TableLock
    exclusive, so a create never waits for the registry or the disk, and a
    change that fails is never seen in the table.  When the flush fails, the
    value is rewritten as the chain of the table as it is (the change taken
    out of the registry's copy before its write-back can make it durable)
    and flushed again; the flush's status is the result.  When that rewrite
    fails too, the registry's copy holds the change until the next commit
    that writes the stored value (StoredValueAhead): docs/reliability.md
    says what a restart may then bring back.

    A change that does not reach the stored value, or one made while
    loading, never touches the registry and never fails because of it, with
    one exception that cannot fail it either: while the registry's copy is
    ahead of the table (StoredValueAhead), any commit writes the table's
    chain and flushes it, so that the refused change leaves the registry at
    the first chance.

    The index makes room for an added node before anything is written, so
    that linking it cannot fail.

Return Value:

    STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES (no room in the index, no
    memory for the key path or the chain), or the failure of the key's
    open, of the save or of the flush.

--*/
static NTSTATUS
CommitTableChange(_In_ const TABLE_CHANGE *Change, _In_ BOOLEAN SaveToRegistry)
{
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS undoStatus;
    UNICODE_STRING usKeyPath;
    HANDLE hKey = NULL;
    BOOLEAN bStore = SaveToRegistry && ChangeReachesStoredValue(Change);
    BOOLEAN bRepair = SaveToRegistry && !bStore && ReadULongNoFence(&StoredValueAhead) != 0;

    PAGED_CODE();

    ASSERT(ExIsResourceAcquiredExclusiveLite(&CommitLock));

    usKeyPath.Buffer = NULL;

    if (Change->Kind == TableChangeAdd) {
        AcquireTableLockExclusive(&TableLock, TRUE);
        status = IndexReserve();
        ReleaseTableLock(&TableLock);
        if (!NT_SUCCESS(status)) {
            goto CommitTableChangeCleanup;
        }
    }

    if (bStore) {
        status = BuildParametersKeyPath(&usKeyPath, FALSE);
        if (!NT_SUCCESS(status)) {
            goto CommitTableChangeCleanup;
        }

        status = OpenParametersKey(&usKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE, &hKey);
        if (!NT_SUCCESS(status)) {
            hKey = NULL;
            goto CommitTableChangeCleanup;
        }

        status = WriteStoredChain(hKey, Change);
        if (!NT_SUCCESS(status)) {
            goto CommitTableChangeCleanup;
        }

        status = ZwFlushKey(hKey);
        if (!NT_SUCCESS(status)) {
            undoStatus = WriteStoredChain(hKey, NULL);
            if (NT_SUCCESS(undoStatus)) {
                (VOID) ZwFlushKey(hKey);
            } else {
                WriteULongNoFence(&StoredValueAhead, 1);
            }
            goto CommitTableChangeCleanup;
        }

        WriteULongNoFence(&StoredValueAhead, 0);

    } else if (bRepair) {

        //
        // The registry's copy holds a change that was refused: this change
        // leaves the chain as the table has it, so writing that chain takes
        // the refused change out.  Whether it succeeds is not this change's
        // concern; a failure leaves it to the next commit.
        //
        if (NT_SUCCESS(BuildParametersKeyPath(&usKeyPath, FALSE))) {
            if (NT_SUCCESS(OpenParametersKey(&usKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE, &hKey))) {
                if (NT_SUCCESS(WriteStoredChain(hKey, Change)) && NT_SUCCESS(ZwFlushKey(hKey))) {
                    WriteULongNoFence(&StoredValueAhead, 0);
                }
            } else {
                hKey = NULL;
            }
        }
    }

    AcquireTableLockExclusive(&TableLock, TRUE);
    switch (Change->Kind) {
    case TableChangeAdd:
        LinkReparseNode(Change->PreviousNode, Change->Node);
        break;
    case TableChangeUpdate:
        SetReparseNodeFlags(Change->Node, Change->NewFlags);
        break;
    case TableChangeRemove:
        UnlinkReparseNode(Change->PreviousNode, Change->Node);
        IndexCompact();
        break;
    }
    ReleaseTableLock(&TableLock);

CommitTableChangeCleanup:

    //
    // An add that failed may have made room in the index for nothing: an
    // empty table holds no index.
    //
    if (!NT_SUCCESS(status) && Change->Kind == TableChangeAdd) {
        AcquireTableLockExclusive(&TableLock, TRUE);
        IndexCompact();
        ReleaseTableLock(&TableLock);
    }

    if (hKey != NULL) {
        ZwClose(hKey);
    }
    if (usKeyPath.Buffer != NULL) {
        ExFreePoolWithTag(usKeyPath.Buffer, 0);
    }

    return status;
}

/*++

Routine Description:

    Rewrites the stored entries from the table as it is (see
    WriteStoredChain), without a flush.  The port's requests save through
    CommitTableChange; this routine serves whoever saves apart from a
    request.  The caller holds TableLock exclusive, and nothing else changes
    the table meanwhile.  A stored value that the start could not read is
    never overwritten: the save is then refused with
    STATUS_UNSUCCESSFUL.

Return Value:

    STATUS_SUCCESS, or the status of the step that failed, which leaves the
    stored value as it was.

--*/
NTSTATUS
SavePersistentEntries(VOID)
{
    NTSTATUS status;
    UNICODE_STRING usKeyPath;
    HANDLE hKey = NULL;

    PAGED_CODE();

    if (ReadULongNoFence(&StoredValueUnread) != 0) {
        return STATUS_UNSUCCESSFUL;
    }

    status = BuildParametersKeyPath(&usKeyPath, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = OpenParametersKey(&usKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE, &hKey);
    if (NT_SUCCESS(status)) {
        status = WriteStoredChain(hKey, NULL);
        ZwClose(hKey);
    }

    ExFreePoolWithTag(usKeyPath.Buffer, 0);

    return status;
}

/*++

Routine Description:

    Tells whether the stored value could not be read at the last load and
    has not been read since, and whether the registry's copy of it holds a
    change that the table does not (StoredValueAhead), for the diagnostic
    view.

--*/
VOID
QueryStoredValueState(_Out_ PBOOLEAN Unread, _Out_ PBOOLEAN Ahead, _Out_ PBOOLEAN KeptPending)
{
    *Unread = ReadULongNoFence(&StoredValueUnread) != 0;
    *Ahead = ReadULongNoFence(&StoredValueAhead) != 0;

    //
    // UnloadedValue is CommitLock's: the view takes it shared.
    //
    KeEnterCriticalRegion();
    (VOID) ExAcquireResourceSharedLite(&CommitLock, TRUE);
    *KeptPending = UnloadedValue != NULL;
    ExReleaseResourceLite(&CommitLock);
    KeLeaveCriticalRegion();
}

/*++

Routine Description:

    Reads the stored value and puts its entries into the table, in their
    stored order, without writing the registry; the first start creates the
    empty Parameters key.  Called by the load at start and, while the value
    could not be read at start, by the first commit that reaches it.  The
    caller holds CommitLock.

    The walk of the chain never reads a record that does not lie wholly
    within the remaining data: a record whose header or data would reach past
    it ends the load as a broken chain (STATUS_INVALID_PARAMETER).  It also
    stops at a NextEntryOffset of 0 and at one larger than the remaining data;
    the record before such a stop has been added.  A NextEntryOffset that is
    not a multiple of 8 is followed like any other: the header is read by
    copying, and so is the rest of a record when it is added.  A record whose
    identity is in the table already replaces that entry's flags.

    A value that is read but not taken whole (a walk that stops before the
    chain's end, a repeated identity, whose record's names and SID the table
    keeps nowhere, bytes behind the chain's last record beyond its padding,
    a value of another type than REG_BINARY) is kept in memory, unchanged,
    for the first commit that writes the stored value (KeepUnloadedValue).
    A value that could not be read at all (the key could not be opened, no
    memory for the buffer, a query that failed) sets StoredValueUnread.

Return Value:

    The status of the step that ended the load.

--*/
static NTSTATUS
LoadStoredValue(VOID)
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
    PRPNode pNewRPNode;
    BOOLEAN bTakenWhole = FALSE;
    BOOLEAN bRead = FALSE;
    BOOLEAN bUpdated = FALSE;
    BOOLEAN bRepeated = FALSE;

    PAGED_CODE();

    ASSERT(ExIsResourceAcquiredExclusiveLite(&CommitLock));

    usKeyPath.Buffer = NULL;

    status = BuildParametersKeyPath(&usKeyPath, FALSE);
    if (!NT_SUCCESS(status)) {
        goto LoadStoredValueCleanup;
    }

    status = OpenParametersKey(&usKeyPath, KEY_QUERY_VALUE, &hKey);
    if (!NT_SUCCESS(status)) {
        hKey = NULL;
        goto LoadStoredValueCleanup;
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
    // read again by the first commit that reaches it (StoredValueUnread).
    //
    if (!NT_SUCCESS(status) || pValueInformation == NULL) {
        bRead = status == STATUS_OBJECT_NAME_NOT_FOUND || NT_SUCCESS(status);
        bTakenWhole = bRead;
        goto LoadStoredValueCleanup;
    }
    bRead = TRUE;
    if (pValueInformation->DataLength == 0) {
        bTakenWhole = TRUE;
        goto LoadStoredValueCleanup;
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
        goto LoadStoredValueCleanup;
    }

    //
    // A value of another type holds nothing the table takes; it is kept
    // like a chain that could not be loaded.
    //
    if (pValueInformation->Type != REG_BINARY) {
        goto LoadStoredValueCleanup;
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
        // A record may start at any offset: its names and SID are captured
        // by copying, so one at an odd address is added where it lies.
        //
        pNewRPNode = NULL;
        status = CaptureRecordNode(&RecordHeader, pPosition + REPARSE_RECORD_HEADER_SIZE, FALSE, TRUE, &pNewRPNode);
        if (NT_SUCCESS(status)) {
            status = AddNodeCommitted(&pNewRPNode, FALSE, &bUpdated);
            if (bUpdated) {
                bRepeated = TRUE;
            }
            if (pNewRPNode != NULL) {
                ExFreePoolWithTag(pNewRPNode, 0);
            }
        }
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

LoadStoredValueCleanup:

    //
    // A value that was read but not taken whole is kept for the first commit
    // that writes the stored value (KeepUnloadedValue); one that could not be
    // read is read by the first commit that reaches it.
    //
    WriteULongNoFence(&StoredValueUnread, bRead ? 0 : 1);
    if (bRead && (!bTakenWhole || bRepeated) && pValueInformation != NULL) {
        if (UnloadedValue != NULL) {
            ExFreePoolWithTag(UnloadedValue, 0);
        }
        UnloadedValue = pValueInformation;
        UnloadedValueSize = ulResultLength;
        pValueInformation = NULL;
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

/*++

Routine Description:

    Puts the stored entries back into the table at start (LoadStoredValue),
    under CommitLock, before any create or port request can reach the table.

Return Value:

    The status of the step that ended the load; DriverEntry does not look at
    it.

--*/
NTSTATUS
LoadPersistentEntries(VOID)
{
    NTSTATUS status;

    PAGED_CODE();

    AcquireCommitLock();
    status = LoadStoredValue();
    ReleaseCommitLock();

    return status;
}
