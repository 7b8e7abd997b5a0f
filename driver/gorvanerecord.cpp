/*++

Module Name:

    gorvanerecord.cpp

Abstract:

    Records between the driver and the outside: the capture of a record's
    header and of its names and SID into a block of the driver's own, each
    byte of the sender's memory read once, through CaptureFromClient inside
    GV_TRY (gorvaneuser), and the writing of a node as a chain record in
    driver memory.  A record is well formed when both name lengths are even,
    its data length is at most 65516 and its SID, when it has one, is valid
    and exactly SidLength bytes long; any other record is refused.

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(PAGE, CaptureRecordNode)
#pragma alloc_text(PAGE, CaptureRecordHeader)
#endif

//
// The longest SID, and so the largest SidLength a well-formed record has:
// revision, count and authority, then at most 15 sub-authorities (68 bytes).
//
#define RECORD_SID_MAX_LENGTH (FIELD_OFFSET(SID, SubAuthority) + SID_MAX_SUB_AUTHORITIES * sizeof(ULONG))
static_assert(RECORD_SID_MAX_LENGTH == 68, "a SID of 15 sub-authorities is 68 bytes");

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

    RequestorMode - UserMode when Data is a port client's memory, KernelMode
        when it is the driver's own (the stored value read at start).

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
NTSTATUS
CaptureRecordNode(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data, _In_ KPROCESSOR_MODE RequestorMode,
                  _In_ BOOLEAN SidAfterFilterName, _In_ BOOLEAN ForNewEntry, _Outptr_ PRPNode *CapturedNode)
{
    NTSTATUS status = STATUS_SUCCESS;
    USHORT usReparseNameLength = SidAfterFilterName ? 0 : Header->ReparseNameLength;
    ULONG ulNamesLength = (ULONG)Header->FilterNameLength + usReparseNameLength;
    ULONG ulDataLength = ulNamesLength + Header->SidLength;
    ULONG RecordSid[RECORD_SID_MAX_LENGTH / sizeof(ULONG)];
    PRPNode pRPNode = NULL;
    PUCHAR pNodeData;
    SIZE_T cbNode;

    PAGED_CODE();

    *CapturedNode = NULL;

    //
    // Both name lengths even, the data within the 16-bit chain's limit, and
    // a SID length that can be a SID's: its revision, its count and its
    // authority, and at most 15 sub-authorities.
    //
    if ((Header->FilterNameLength & 1) != 0 || (usReparseNameLength & 1) != 0 ||
        ulDataLength > REPARSE_RECORD_MAX_DATA_LENGTH ||
        (Header->SidLength != 0 &&
         (Header->SidLength < FIELD_OFFSET(SID, SubAuthority) || Header->SidLength > RECORD_SID_MAX_LENGTH))) {
        status = STATUS_INVALID_PARAMETER;
        goto CaptureRecordNodeCleanup;
    }

    if (Header->SidLength != 0) {
        RtlZeroMemory(RecordSid, sizeof(RecordSid));
        GV_TRY
        {
            CaptureFromClient(RecordSid, Data + ulNamesLength, Header->SidLength, RequestorMode);
        }
        GV_EXCEPT
        {
            status = STATUS_INVALID_USER_BUFFER;
        }
        if (!NT_SUCCESS(status)) {
            goto CaptureRecordNodeCleanup;
        }
        if (!RtlValidSid(RecordSid) || RtlLengthSid(RecordSid) != Header->SidLength) {
            status = STATUS_INVALID_PARAMETER;
            goto CaptureRecordNodeCleanup;
        }
    }

    cbNode = sizeof(RPNode) + ulDataLength;
    if (ForNewEntry) {
        pRPNode = (PRPNode)ExAllocatePoolWithTag(NonPagedPool, cbNode, GORVANE_TAG_NODE);
    } else {
        pRPNode = (PRPNode)ExAllocatePoolWithTag(PagedPool, cbNode, GORVANE_TAG_CAPTURE);
    }
    if (pRPNode == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto CaptureRecordNodeCleanup;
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
            CaptureFromClient(pNodeData, Data, ulNamesLength, RequestorMode);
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

CaptureRecordNodeCleanup:

    if (NT_SUCCESS(status)) {
        *CapturedNode = pRPNode;
    } else if (pRPNode != NULL) {
        ExFreePoolWithTag(pRPNode, 0);
    }

    return status;
}

/*++

Routine Description:

    Captures the header of a record, which may be a client's memory
    (RequestorMode UserMode), so that the operations below can take it in
    two parts.

Return Value:

    STATUS_SUCCESS, or STATUS_INVALID_USER_BUFFER when it cannot be read.

--*/
NTSTATUS
CaptureRecordHeader(_In_ PREPARSE_RECORD Record, _In_ KPROCESSOR_MODE RequestorMode, _Out_ PREPARSE_RECORD Header)
{
    NTSTATUS status = STATUS_SUCCESS;

    PAGED_CODE();

    GV_TRY
    {
        CaptureFromClient(Header, Record, sizeof(REPARSE_RECORD), RequestorMode);
    }
    GV_EXCEPT
    {
        status = STATUS_INVALID_USER_BUFFER;
    }

    return status;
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
