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
    STATUS_INVALID_PARAMETER before anything of it is read beyond its header
    and its SID, so no stored entry can ever produce a record that a chain
    cannot hold, and no SID comparison reads beyond the record or the node.
    That the record lies wholly inside the data that carried it is checked by
    whoever hands it over (the port dispatcher, the loader).

    A port request is the client's memory, which its other threads may change
    while the request is handled (see PortMessageNotify).  So a record is
    read once: its header is captured by the caller, and the operations work
    on that copy and on the record's data, which they reach only through
    CaptureFromClient inside GV_TRY and by the captured lengths.  The SID is
    captured into a local buffer of RECORD_SID_MAX_LENGTH bytes, which a
    valid SID never exceeds; an add copies the names once, straight into the
    new node, and upper-cases them there; a name that is only compared (the
    lookups for a duplicate, a removal, a resume key) is read piece by piece
    through a small buffer: once to hash it for the index, then for each
    candidate node whose name length and SID already agree.  Since those comparisons read the client's name as it is at that
    moment, an add looks up the name that its node holds once more before it
    links the node, so that no two entries ever share an identity.  The
    listing writes the client's reply buffer only through CopyToClient and
    ZeroClientMemory, by lengths the driver computed, and never reads it.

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

//
// The size of the owner SID buffer on the create path.
//
#define OWNER_SID_BUFFER_SIZE 100

//
// The piece of a record's name that a comparison captures at a time.
//
#define NAME_PIECE_CHARS 32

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

static inline ULONG
NodePaddedSize(_In_ const RPNode *Node)
{
    return REPARSE_RECORD_PADDED_SIZE((ULONG)Node->FilterName.Length + Node->ReparseName.Length + Node->SidLength);
}

/*++

Routine Description:

    Tells whether a record is well formed (see the module comment) and, when
    it carries a SID, captures the SID.  Reads nothing of the record but the
    SidLength bytes of its SID, and those only once the header says that they
    can be a SID's.

Arguments:

    Header - the record's header, captured.

    Data - the record's names and SID.

    SidAfterFilterName - TRUE for the remove layout, where the SID follows the
        filter name directly and ReparseNameLength is not used.

    SidBuffer - receives the SID, SidLength bytes, the rest zero.

Return Value:

    STATUS_SUCCESS when the record may be handed to the table's operations,
    STATUS_INVALID_PARAMETER when it is not well formed, or
    STATUS_INVALID_USER_BUFFER when its SID cannot be read.

--*/
static NTSTATUS
CaptureWellFormedRecord(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data, _In_ BOOLEAN SidAfterFilterName,
                        _Out_writes_bytes_all_(RECORD_SID_MAX_LENGTH) PSID SidBuffer)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG ulReparseNameLength = SidAfterFilterName ? 0 : Header->ReparseNameLength;
    ULONG ulDataLength = (ULONG)Header->FilterNameLength + ulReparseNameLength + Header->SidLength;

    RtlZeroMemory(SidBuffer, RECORD_SID_MAX_LENGTH);

    if ((Header->FilterNameLength & 1) != 0 || (ulReparseNameLength & 1) != 0) {
        return STATUS_INVALID_PARAMETER;
    }

    if (ulDataLength > REPARSE_RECORD_MAX_DATA_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }

    if (Header->SidLength == 0) {
        return STATUS_SUCCESS;
    }

    //
    // A SID has its revision, its count and its authority, and at most 15
    // sub-authorities; no other length can be its own.
    //
    if (Header->SidLength < FIELD_OFFSET(SID, SubAuthority) || Header->SidLength > RECORD_SID_MAX_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }

    GV_TRY
    {
        CaptureFromClient(SidBuffer, Data + Header->FilterNameLength + ulReparseNameLength, Header->SidLength);
    }
    GV_EXCEPT
    {
        status = STATUS_INVALID_USER_BUFFER;
    }

    if (NT_SUCCESS(status) && (!RtlValidSid(SidBuffer) || RtlLengthSid(SidBuffer) != Header->SidLength)) {
        status = STATUS_INVALID_PARAMETER;
    }

    return status;
}

/*++

Routine Description:

    Tells whether a record's name matches a node's name without regard to
    case.  Names of different lengths never match, and their characters are
    not read; otherwise the record's name is captured piece by piece and
    each piece compared with the same piece of the node's name.  Called
    inside GV_TRY.

--*/
static BOOLEAN
RecordNameMatches(_In_ const UCHAR *Name, _In_ USHORT NameLength, _In_ PCUNICODE_STRING NodeName)
{
    WCHAR Piece[NAME_PIECE_CHARS];
    UNICODE_STRING usRecordPiece;
    UNICODE_STRING usNodePiece;
    ULONG ulOffset;
    ULONG cbPiece;

    if (NameLength != NodeName->Length) {
        return FALSE;
    }

    for (ulOffset = 0; ulOffset < NameLength; ulOffset += cbPiece) {
        cbPiece = NameLength - ulOffset;
        if (cbPiece > sizeof(Piece)) {
            cbPiece = sizeof(Piece);
        }
        CaptureFromClient(Piece, Name + ulOffset, cbPiece);

        usRecordPiece.Length = usRecordPiece.MaximumLength = (USHORT)cbPiece;
        usRecordPiece.Buffer = Piece;
        usNodePiece.Length = usNodePiece.MaximumLength = (USHORT)cbPiece;
        usNodePiece.Buffer = (PWCH)((PUCHAR)NodeName->Buffer + ulOffset);
        if (RtlCompareUnicodeString(&usRecordPiece, &usNodePiece, TRUE) != 0) {
            return FALSE;
        }
    }

    return TRUE;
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

    Tells whether a node has the identity that a record names: the filter
    name without regard to case, the SID length and the SID.  The SID is a
    captured one; the name is read through RecordNameMatches, so this runs
    inside GV_TRY.

--*/
static BOOLEAN
NodeHasIdentity(_In_ const RPNode *Node, _In_ const UCHAR *FilterName, _In_ USHORT FilterNameLength,
                _In_ ULONG SidLength, _In_opt_ PSID Sid)
{
    if (Node->SidLength != SidLength) {
        return FALSE;
    }

    if (SidLength != 0 && !RtlEqualSid(Node->Sid, Sid)) {
        return FALSE;
    }

    return RecordNameMatches(FilterName, FilterNameLength, &Node->FilterName);
}

/*++

Routine Description:

    Finds, through the index, the node with the identity that a record
    names.  The record's filter name is read piece by piece, once to hash it
    and again for each candidate's comparison (NodeHasIdentity), so this
    runs inside GV_TRY.  A name that the client changes meanwhile finds the
    node of one of the names it held, or none; the add looks its node's own
    name up once more before it links it (IndexFindNodeLike).

--*/
static PRPNode
FindRecordIdentity(_In_ const UCHAR *FilterName, _In_ USHORT FilterNameLength, _In_ ULONG SidLength,
                   _In_opt_ PSID Sid)
{
    WCHAR Piece[NAME_PIECE_CHARS];
    ULONG ulState = IndexNameHashStart();
    ULONG ulOffset;
    ULONG cbPiece;
    ULONG ulKey;
    ULONG ulSlot = MAXULONG;
    PRPNode pRPNode;

    for (ulOffset = 0; ulOffset < FilterNameLength; ulOffset += cbPiece) {
        cbPiece = FilterNameLength - ulOffset;
        if (cbPiece > sizeof(Piece)) {
            cbPiece = sizeof(Piece);
        }
        CaptureFromClient(Piece, FilterName + ulOffset, cbPiece);
        ulState = IndexNameHashUnits(ulState, Piece, cbPiece / sizeof(WCHAR));
    }

    ulKey = IndexIdentityKey(ulState, SidLength != 0 ? IndexSidHash(Sid, SidLength) : 0);
    while ((pRPNode = IndexNextWithKey(ulKey, &ulSlot)) != NULL) {
        if (NodeHasIdentity(pRPNode, FilterName, FilterNameLength, SidLength, Sid)) {
            return pRPNode;
        }
    }

    return NULL;
}

/*++

Routine Description:

    Links a node into the list after Previous (at the head when Previous is
    NULL), and into the index, for which IndexReserve has made room.  Every
    node enters the list here.

--*/
static VOID
LinkReparseNode(_In_opt_ PRPNode Previous, _In_ PRPNode Node)
{
    if (Previous == NULL) {
        Node->Next = RPListHead;
        RPListHead = Node;
    } else {
        Node->Next = Previous->Next;
        Previous->Next = Node;
    }
    IndexLinkNode(Node);
}

/*++

Routine Description:

    Unlinks the node after Previous (the first node when Previous is NULL)
    from the list and from the index.  The node keeps its Next, so that it
    can be linked again where it was.  Every node leaves the list here, but
    for the table freed whole.

--*/
static VOID
UnlinkReparseNode(_In_opt_ PRPNode Previous, _In_ PRPNode Node)
{
    if (Previous == NULL) {
        RPListHead = Node->Next;
    } else {
        Previous->Next = Node->Next;
    }
    IndexUnlinkNode(Previous, Node);
}

/*++

Routine Description:

    Writes a node as a chain record at Record: header, filter name, reparse
    name and SID.  The caller has zeroed the record's padded size and sets
    NextEntryOffset of the chain's last record to 0.  Record may be a
    client's reply buffer, so it is written only through CopyToClient (which
    the listing calls inside GV_TRY).

Return Value:

    The record's padded size, which is also its NextEntryOffset.

--*/
static ULONG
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

    CopyToClient(Record, &Header, sizeof(Header));
    CopyToClient(pData, Node->FilterName.Buffer, Node->FilterName.Length);
    pData += Node->FilterName.Length;
    CopyToClient(pData, Node->ReparseName.Buffer, Node->ReparseName.Length);
    pData += Node->ReparseName.Length;
    if (Node->SidLength != 0) {
        CopyToClient(pData, Node->Sid, Node->SidLength);
    }

    return ulPaddedSize;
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
    while the exclusive lock is still held.

    A new node's names are captured once into the node, by the captured
    lengths, and upper-cased in place.  The lookup for a duplicate
    read the record's filter name as it was then; should the client have
    changed it since, the node's own name may now be that of an entry, and
    the add is refused rather than making a second entry with that identity.

Arguments:

    Header - the record's header, captured.

    Data - the record's names and SID (the add layout), lying inside the data
        that carried the record.

    SaveToRegistry - FALSE while loading the stored entries.

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER (a record that is not well
    formed, a change between general and per-user, a per-user entry without a
    SID, a name changed into an existing one while the add ran, an entry
    whose listing key would read as the first page's),
    STATUS_INSUFFICIENT_RESOURCES, the failure of upper-casing, or
    STATUS_INVALID_USER_BUFFER (the record cannot be read).

--*/
NTSTATUS
AddCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data, _In_ BOOLEAN SaveToRegistry)
{
    NTSTATUS status;
    ULONG RecordSid[RECORD_SID_MAX_LENGTH / sizeof(ULONG)];
    PSID pRecordSid = NULL;
    PRPNode pRPNode = NULL;
    PRPNode pLastRPNode = NULL;
    PRPNode pNewRPNode = NULL;
    PUCHAR pNodeData;
    SIZE_T cbNode;

    status = CaptureWellFormedRecord(Header, Data, FALSE, RecordSid);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Header->SidLength != 0) {
        pRecordSid = RecordSid;
    }

    AcquireTableLockExclusive(&TableLock, TRUE);

    GV_TRY
    {
        pRPNode = FindRecordIdentity(Data, Header->FilterNameLength, Header->SidLength, pRecordSid);
    }
    GV_EXCEPT
    {
        status = STATUS_INVALID_USER_BUFFER;
    }

    //
    // A record that could not be read to the end of the lookup changes nothing.
    //
    if (!NT_SUCCESS(status)) {

        pRPNode = NULL;

    } else if (pRPNode != NULL) {

        //
        // An update changes the flags alone; an entry turns between general
        // and per-user only by being removed and added again.  Nor may an
        // update make the entry one whose listing key reads as the first
        // page's (IsFirstPageKey).
        //
        if (((Header->Flags ^ pRPNode->Flags) & RPF_PER_USER) != 0) {
            status = STATUS_INVALID_PARAMETER;
        } else if ((Header->Flags & RPF_VALID_FLAGS) == 0 && pRPNode->FilterName.Length == 0 &&
                   pRPNode->ReparseName.Length == 0 && pRPNode->SidLength == 0) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            pRPNode->Flags = Header->Flags & RPF_VALID_FLAGS;
        }

    } else if ((Header->Flags & RPF_PER_USER) != 0 && Header->SidLength == 0) {

        status = STATUS_INVALID_PARAMETER;

    } else if ((Header->Flags & RPF_VALID_FLAGS) == 0 && Header->FilterNameLength == 0 &&
               Header->ReparseNameLength == 0 && Header->SidLength == 0) {

        //
        // Its listing record would be the first page's key (IsFirstPageKey).
        //
        status = STATUS_INVALID_PARAMETER;

    } else {

        //
        // No entry had the identity as the lookup read it.  The index
        // makes room first, so that linking cannot fail.
        //
        cbNode = sizeof(RPNode) + RecordDataLength(Header);
        status = IndexReserve();
        if (NT_SUCCESS(status)) {
            pNewRPNode = (PRPNode)ExAllocatePoolWithTag(NonPagedPool, cbNode, GORVANE_TAG_NODE);
        }
        if (!NT_SUCCESS(status) || pNewRPNode == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlZeroMemory(pNewRPNode, cbNode);
            pNewRPNode->Flags = Header->Flags & RPF_VALID_FLAGS;

            pNodeData = (PUCHAR)(pNewRPNode + 1);
            pNewRPNode->FilterName.Buffer = (PWCH)pNodeData;
            pNewRPNode->FilterName.Length = pNewRPNode->FilterName.MaximumLength = Header->FilterNameLength;
            pNewRPNode->ReparseName.Buffer = (PWCH)(pNodeData + Header->FilterNameLength);
            pNewRPNode->ReparseName.Length = pNewRPNode->ReparseName.MaximumLength = Header->ReparseNameLength;

            //
            // Both names lie together in the record as in the node.
            //
            GV_TRY
            {
                CaptureFromClient(pNodeData, Data, (ULONG)Header->FilterNameLength + Header->ReparseNameLength);
            }
            GV_EXCEPT
            {
                status = STATUS_INVALID_USER_BUFFER;
            }

            if (NT_SUCCESS(status)) {
                status = RtlUpcaseUnicodeString(&pNewRPNode->FilterName, &pNewRPNode->FilterName, FALSE);
            }

            if (NT_SUCCESS(status)) {
                status = RtlUpcaseUnicodeString(&pNewRPNode->ReparseName, &pNewRPNode->ReparseName, FALSE);
            }

            if (NT_SUCCESS(status)) {
                pNewRPNode->SidLength = Header->SidLength;
                if (Header->SidLength != 0) {
                    pNewRPNode->Sid = pNodeData + Header->FilterNameLength + Header->ReparseNameLength;
                    RtlCopyMemory(pNewRPNode->Sid, RecordSid, Header->SidLength);
                }

                if (IndexFindNodeLike(pNewRPNode) != NULL) {
                    status = STATUS_INVALID_PARAMETER;
                }
            }

            if (NT_SUCCESS(status)) {
                //
                // New entries go to the tail, which the index keeps.
                //
                pLastRPNode = IndexLastNode();
                if (RPListHead != NULL) {
                    ASSERT(pLastRPNode != NULL);
                }
                LinkReparseNode(pLastRPNode, pNewRPNode);

                //
                // The list owns the node now.
                //
                pNewRPNode = NULL;
            }
        }
    }

    if (NT_SUCCESS(status) && SaveToRegistry) {
        SavePersistentEntries();
    }

    //
    // An add that failed may have made room in the index for nothing: an
    // empty table holds no index.
    //
    if (!NT_SUCCESS(status)) {
        IndexCompact();
    }

    ReleaseTableLock(&TableLock);

    //
    // A node that was built but not linked goes now.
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
    entries.  The node is freed after the lock has been released.

Arguments:

    Header - the record's header, captured.

    Data - the record's filter name and SID (the remove layout), lying inside
        the data that carried the record.

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER when no entry has that identity
    or the record is not well formed, or STATUS_INVALID_USER_BUFFER when the
    record cannot be read.

--*/
NTSTATUS
RemoveCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data)
{
    NTSTATUS status;
    ULONG RecordSid[RECORD_SID_MAX_LENGTH / sizeof(ULONG)];
    PSID pRecordSid = NULL;
    PRPNode pRPNode = NULL;
    PRPNode pPreviousRPNode = NULL;

    status = CaptureWellFormedRecord(Header, Data, TRUE, RecordSid);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Header->SidLength != 0) {
        pRecordSid = RecordSid;
    }

    status = STATUS_INVALID_PARAMETER;

    AcquireTableLockExclusive(&TableLock, TRUE);

    GV_TRY
    {
        pRPNode = FindRecordIdentity(Data, Header->FilterNameLength, Header->SidLength, pRecordSid);
    }
    GV_EXCEPT
    {
        pRPNode = NULL;
        status = STATUS_INVALID_USER_BUFFER;
    }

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
        SavePersistentEntries();
        IndexCompact();
        status = STATUS_SUCCESS;
    }

    ReleaseTableLock(&TableLock);

    if (pRPNode != NULL) {
        ExFreePoolWithTag(pRPNode, 0);
    }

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
    whole records as fit the reply buffer, in table order.  The reply buffer
    is the client's memory: it is written only, by lengths computed here,
    through ZeroClientMemory and CopyToClient.

Arguments:

    Header - the resume key's header, captured: FilterNameLength 0 for the
        first page.

    Data - the resume key's names and SID (the add layout).

    OutputBuffer, OutputBufferLength - the reply buffer.

    ReturnOutputBufferLength - receives the byte count of the chain written.

Return Value:

    STATUS_SUCCESS (records written, or a reply buffer of length 0),
    STATUS_NO_MORE_FILES (nothing follows the key), STATUS_INSUFFICIENT_RESOURCES
    (the first entry to list does not fit), STATUS_INVALID_PARAMETER (a key
    that is not well formed), STATUS_INVALID_USER_BUFFER (the key cannot be
    read or the reply buffer cannot be written).

--*/
NTSTATUS
QueryCapturedReparseEntries(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data,
                            _Out_writes_bytes_to_(OutputBufferLength, *ReturnOutputBufferLength) PVOID OutputBuffer,
                            _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG KeySid[RECORD_SID_MAX_LENGTH / sizeof(ULONG)];
    PSID pKeySid = NULL;
    PRPNode pRPNode;
    PREPARSE_RECORD pRecord;
    PREPARSE_RECORD pLastRecord = NULL;
    ULONG ulRoomLeft;
    ULONG ulOffset = 0;
    ULONG ulPaddedSize;
    USHORT usLastNextEntryOffset = 0;

    *ReturnOutputBufferLength = 0;

    if (!IsFirstPageKey(Header)) {
        status = CaptureWellFormedRecord(Header, Data, FALSE, KeySid);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (Header->SidLength != 0) {
            pKeySid = KeySid;
        }
    }

    AcquireTableLockShared(&TableLock, TRUE);

    GV_TRY
    {
        if (IsFirstPageKey(Header)) {
            pRPNode = RPListHead;
        } else {
            //
            // Identities are unique, so the key names one entry at most; the
            // listing goes on after it when its flags are the key's.
            //
            pRPNode = FindRecordIdentity(Data, Header->FilterNameLength, Header->SidLength, pKeySid);
            if (pRPNode != NULL && pRPNode->Flags == Header->Flags) {
                pRPNode = pRPNode->Next;
            } else {
                pRPNode = NULL;
            }
        }

        if (pRPNode == NULL) {
            status = STATUS_NO_MORE_FILES;
        } else {
            if (OutputBufferLength != 0) {
                ZeroClientMemory(OutputBuffer, OutputBufferLength);
            }

            for (ulRoomLeft = OutputBufferLength; ulRoomLeft > 0 && pRPNode != NULL; pRPNode = pRPNode->Next) {
                ulPaddedSize = NodePaddedSize(pRPNode);
                if (ulRoomLeft < ulPaddedSize) {
                    if (pLastRecord == NULL) {
                        status = STATUS_INSUFFICIENT_RESOURCES;
                    }
                    break;
                }

                pRecord = (PREPARSE_RECORD)((PUCHAR)OutputBuffer + ulOffset);
                WriteReparseRecord(pRPNode, pRecord);
                ulRoomLeft -= ulPaddedSize;
                ulOffset += ulPaddedSize;
                pLastRecord = pRecord;
            }

            //
            // The chain always ends, also when it fills the buffer exactly.
            //
            if (pLastRecord != NULL) {
                CopyToClient(&pLastRecord->NextEntryOffset, &usLastNextEntryOffset, sizeof(USHORT));
            }
            *ReturnOutputBufferLength = ulOffset;
        }
    }
    GV_EXCEPT
    {
        *ReturnOutputBufferLength = 0;
        status = STATUS_INVALID_USER_BUFFER;
    }

    ReleaseTableLock(&TableLock);

    return status;
}

/*++

Routine Description:

    Frees every entry, under the exclusive lock, leaving the table empty.
    Used by the unload and by a start that fails after the entries were
    loaded, once no outside call can reach the table any more.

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

    Rewrites the Velformation value from the whole table: the chain of every
    entry that carries RPF_PERSISTENT, in table order; deletes the value when
    no entry carries it.  The caller holds the table's lock exclusive.

Return Value:

    The status of the write, or of the step that failed; callers do not look
    at it, and a failure leaves the stored value as it was.

--*/
NTSTATUS
SavePersistentEntries(VOID)
{
    NTSTATUS status;
    UNICODE_STRING usKeyPath;
    UNICODE_STRING usValueName;
    HANDLE hKey = NULL;
    PRPNode pRPNode;
    ULONG ulChainLength = 0;
    ULONG ulOffset = 0;
    PUCHAR pChain;
    PREPARSE_RECORD pRecord;
    PREPARSE_RECORD pLastRecord = NULL;

    PAGED_CODE();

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
                goto SavePersistentEntriesCleanup;
            }
            ulChainLength += NodePaddedSize(pRPNode);
        }
    }

    if (ulChainLength == 0) {
        ZwDeleteValueKey(hKey, &usValueName);
        goto SavePersistentEntriesCleanup;
    }

    pChain = (PUCHAR)ExAllocatePoolWithTag(PagedPool, ulChainLength, GORVANE_TAG_GENERAL);
    if (pChain == NULL) {
        goto SavePersistentEntriesCleanup;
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

    status = ZwSetValueKey(hKey, &usValueName, 0, REG_BINARY, pChain, ulChainLength);

    ExFreePoolWithTag(pChain, 0);

SavePersistentEntriesCleanup:

    ZwClose(hKey);
    ExFreePoolWithTag(usKeyPath.Buffer, 0);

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

    PAGED_CODE();

    status = BuildParametersKeyPath(&usKeyPath, FALSE);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    status = OpenParametersKey(&usKeyPath, KEY_QUERY_VALUE, &hKey);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(usKeyPath.Buffer, 0);
        return status;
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

    if (!NT_SUCCESS(status) || pValueInformation == NULL || pValueInformation->Type != REG_BINARY ||
        pValueInformation->DataLength == 0) {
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

        ulNextEntryOffset = RecordHeader.NextEntryOffset;
        if (ulNextEntryOffset == 0 || ulNextEntryOffset > ulRemaining) {
            break;
        }

        ulRemaining -= ulNextEntryOffset;
        pPosition += ulNextEntryOffset;
        if (ulRemaining == 0) {
            break;
        }
    }

LoadPersistentEntriesCleanup:

    if (pValueInformation != NULL) {
        ExFreePoolWithTag(pValueInformation, 0);
    }
    ZwClose(hKey);
    ExFreePoolWithTag(usKeyPath.Buffer, 0);

    return status;
}
