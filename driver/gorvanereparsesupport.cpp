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
    STATUS_INVALID_PARAMETER before anything of it is read beyond its header,
    so no stored entry can ever produce a record that a chain cannot hold, and
    no SID comparison reads beyond the record or the node.  That the record
    lies wholly inside the data that carried it is checked by whoever hands it
    over (the port dispatcher, the loader).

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

    Tells whether a record is well formed (see the module comment).  Reads only
    the header and, when the record carries a SID, the SID's first bytes, all
    inside the data that the header announces.

Arguments:

    Record - the record.

    SidAfterFilterName - TRUE for the remove layout, where the SID follows the
        filter name directly and ReparseNameLength is not used.

Return Value:

    TRUE when the record may be handed to the table's operations.

--*/
static BOOLEAN
IsReparseRecordWellFormed(_In_ PREPARSE_RECORD Record, _In_ BOOLEAN SidAfterFilterName)
{
    ULONG ulReparseNameLength = SidAfterFilterName ? 0 : Record->ReparseNameLength;
    ULONG ulDataLength = (ULONG)Record->FilterNameLength + ulReparseNameLength + Record->SidLength;
    PSID pSid;

    if ((Record->FilterNameLength & 1) != 0 || (ulReparseNameLength & 1) != 0) {
        return FALSE;
    }

    if (ulDataLength > REPARSE_RECORD_MAX_DATA_LENGTH) {
        return FALSE;
    }

    if (Record->SidLength != 0) {

        //
        // The revision, the count and the authority come first; only then is
        // the count that decides the SID's own length read.
        //
        if (Record->SidLength < FIELD_OFFSET(SID, SubAuthority)) {
            return FALSE;
        }

        pSid = RecordData(Record) + Record->FilterNameLength + ulReparseNameLength;
        if (!RtlValidSid(pSid) || RtlLengthSid(pSid) != Record->SidLength) {
            return FALSE;
        }
    }

    return TRUE;
}

/*++

Routine Description:

    Tells whether a node has the identity that a record names: the filter name
    without regard to case, the SID length and the SID.

--*/
static BOOLEAN
NodeHasIdentity(_In_ const RPNode *Node, _In_ PCUNICODE_STRING FilterName, _In_ ULONG SidLength, _In_opt_ PSID Sid)
{
    if (RtlCompareUnicodeString(FilterName, &Node->FilterName, TRUE) != 0) {
        return FALSE;
    }

    if (Node->SidLength != SidLength) {
        return FALSE;
    }

    return SidLength == 0 || RtlEqualSid(Node->Sid, Sid);
}

/*++

Routine Description:

    Writes a node as a chain record at Record: header, filter name, reparse
    name and SID.  The caller has zeroed the record's padded size and sets
    NextEntryOffset of the chain's last record to 0.

Return Value:

    The record's padded size, which is also its NextEntryOffset.

--*/
static ULONG
WriteReparseRecord(_In_ const RPNode *Node, _Out_ PREPARSE_RECORD Record)
{
    PUCHAR pData = RecordData(Record);
    ULONG ulPaddedSize = NodePaddedSize(Node);

    Record->NextEntryOffset = (USHORT)ulPaddedSize;
    Record->Flags = (USHORT)Node->Flags;
    Record->FilterNameLength = Node->FilterName.Length;
    Record->ReparseNameLength = Node->ReparseName.Length;
    Record->SidLength = (USHORT)Node->SidLength;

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

    Adds an entry, or replaces the flags of the entry with the record's
    identity.  With SaveToRegistry, a success rewrites the stored entries
    while the exclusive lock is still held.

Arguments:

    Record - a record in the add layout (SID after both names), lying wholly
        inside the data that carried it.

    SaveToRegistry - FALSE while loading the stored entries.

Return Value:

    STATUS_SUCCESS, STATUS_INVALID_PARAMETER (a record that is not well
    formed, a change between general and per-user, a per-user entry without a
    SID), STATUS_INSUFFICIENT_RESOURCES, or the failure of upper-casing.

--*/
NTSTATUS
AddReparseEntry(_In_ PREPARSE_RECORD Record, _In_ BOOLEAN SaveToRegistry)
{
    NTSTATUS status = STATUS_SUCCESS;
    UNICODE_STRING usFilterName;
    UNICODE_STRING usReparseName;
    PSID pRecordSid = NULL;
    PRPNode pRPNode;
    PRPNode pLastRPNode = NULL;
    PRPNode pNewRPNode = NULL;
    SIZE_T cbNode;

    if (!IsReparseRecordWellFormed(Record, FALSE)) {
        return STATUS_INVALID_PARAMETER;
    }

    usFilterName.Length = usFilterName.MaximumLength = Record->FilterNameLength;
    usFilterName.Buffer = (PWCH)RecordData(Record);
    usReparseName.Length = usReparseName.MaximumLength = Record->ReparseNameLength;
    usReparseName.Buffer = (PWCH)(RecordData(Record) + Record->FilterNameLength);
    if (Record->SidLength != 0) {
        pRecordSid = RecordData(Record) + Record->FilterNameLength + Record->ReparseNameLength;
    }

    AcquireTableLockExclusive(&TableLock, TRUE);

    GV_TRY
    {
        for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
            if (NodeHasIdentity(pRPNode, &usFilterName, Record->SidLength, pRecordSid)) {
                break;
            }
            pLastRPNode = pRPNode;
        }

        if (pRPNode != NULL) {

            //
            // An update changes the flags alone; an entry turns between
            // general and per-user only by being removed and added again.
            //
            if (((Record->Flags ^ pRPNode->Flags) & RPF_PER_USER) != 0) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                pRPNode->Flags = Record->Flags & RPF_VALID_FLAGS;
            }

        } else if ((Record->Flags & RPF_PER_USER) != 0 && Record->SidLength == 0) {

            status = STATUS_INVALID_PARAMETER;

        } else {

            cbNode = sizeof(RPNode) + RecordDataLength(Record);
            pNewRPNode = (PRPNode)ExAllocatePoolWithTag(NonPagedPool, cbNode, GORVANE_TAG_NODE);
            if (pNewRPNode == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlZeroMemory(pNewRPNode, cbNode);
                pNewRPNode->Flags = Record->Flags & RPF_VALID_FLAGS;

                pNewRPNode->FilterName.Buffer = (PWCH)(pNewRPNode + 1);
                pNewRPNode->FilterName.MaximumLength = Record->FilterNameLength;
                status = RtlUpcaseUnicodeString(&pNewRPNode->FilterName, &usFilterName, FALSE);

                if (NT_SUCCESS(status)) {
                    pNewRPNode->ReparseName.Buffer = (PWCH)((PUCHAR)(pNewRPNode + 1) + Record->FilterNameLength);
                    pNewRPNode->ReparseName.MaximumLength = Record->ReparseNameLength;
                    status = RtlUpcaseUnicodeString(&pNewRPNode->ReparseName, &usReparseName, FALSE);
                }

                if (NT_SUCCESS(status)) {
                    pNewRPNode->SidLength = Record->SidLength;
                    if (Record->SidLength != 0) {
                        pNewRPNode->Sid = (PUCHAR)(pNewRPNode + 1) + Record->FilterNameLength +
                                          Record->ReparseNameLength;
                        RtlCopyMemory(pNewRPNode->Sid, pRecordSid, Record->SidLength);
                    }

                    if (RPListHead == NULL) {
                        RPListHead = pNewRPNode;
                    } else {
                        ASSERT(pLastRPNode != NULL);
                        pLastRPNode->Next = pNewRPNode;
                    }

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
    }
    GV_EXCEPT
    {
        status = STATUS_INVALID_USER_BUFFER;
    }

    ReleaseTableLock(&TableLock);

    //
    // A node that was built but not linked (upper-casing failed) goes now.
    //
    if (pNewRPNode != NULL) {
        ExFreePoolWithTag(pNewRPNode, 0);
    }

    return status;
}

/*++

Routine Description:

    Removes the entry with the record's identity and rewrites the stored
    entries.  The node is freed after the lock has been released.

Arguments:

    Record - a record in the remove layout (SID directly after the filter
        name), lying wholly inside the data that carried it.

Return Value:

    STATUS_SUCCESS, or STATUS_INVALID_PARAMETER when no entry has that
    identity or the record is not well formed.

--*/
NTSTATUS
RemoveReparseEntry(_In_ PREPARSE_RECORD Record)
{
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    UNICODE_STRING usFilterName;
    PSID pRecordSid = NULL;
    PRPNode pRPNode;
    PRPNode pPreviousRPNode = NULL;

    if (!IsReparseRecordWellFormed(Record, TRUE)) {
        return STATUS_INVALID_PARAMETER;
    }

    usFilterName.Length = usFilterName.MaximumLength = Record->FilterNameLength;
    usFilterName.Buffer = (PWCH)RecordData(Record);
    if (Record->SidLength != 0) {
        pRecordSid = RecordData(Record) + Record->FilterNameLength;
    }

    AcquireTableLockExclusive(&TableLock, TRUE);

    GV_TRY
    {
        for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
            if (NodeHasIdentity(pRPNode, &usFilterName, Record->SidLength, pRecordSid)) {
                break;
            }
            pPreviousRPNode = pRPNode;
        }
    }
    GV_EXCEPT
    {
        pRPNode = NULL;
        status = STATUS_INVALID_USER_BUFFER;
    }

    if (pRPNode != NULL) {
        if (pPreviousRPNode == NULL) {
            RPListHead = pRPNode->Next;
        } else {
            pPreviousRPNode->Next = pRPNode->Next;
        }
        SavePersistentEntries();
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

    Writes one page of the listing: the entries after the resume key, as many
    whole records as fit the reply buffer, in table order.

Arguments:

    ResumeKey - a record whose FilterNameLength is 0 for the first page,
        otherwise a copy of the last record of the previous page.

    OutputBuffer, OutputBufferLength - the reply buffer.

    ReturnOutputBufferLength - receives the byte count of the chain written.

Return Value:

    STATUS_SUCCESS (records written, or a reply buffer of length 0),
    STATUS_NO_MORE_FILES (nothing follows the key), STATUS_INSUFFICIENT_RESOURCES
    (the first entry to list does not fit), STATUS_INVALID_PARAMETER (a key
    that is not well formed).

--*/
NTSTATUS
QueryReparseEntries(_In_ PREPARSE_RECORD ResumeKey,
                    _Out_writes_bytes_to_(OutputBufferLength, *ReturnOutputBufferLength) PVOID OutputBuffer,
                    _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength)
{
    NTSTATUS status = STATUS_SUCCESS;
    UNICODE_STRING usFilterName;
    PSID pKeySid = NULL;
    PRPNode pRPNode;
    PREPARSE_RECORD pRecord;
    PREPARSE_RECORD pLastRecord = NULL;
    ULONG ulRoomLeft;
    ULONG ulOffset = 0;
    ULONG ulPaddedSize;

    *ReturnOutputBufferLength = 0;

    if (ResumeKey->FilterNameLength != 0 && !IsReparseRecordWellFormed(ResumeKey, FALSE)) {
        return STATUS_INVALID_PARAMETER;
    }

    AcquireTableLockShared(&TableLock, TRUE);

    GV_TRY
    {
        if (ResumeKey->FilterNameLength == 0) {
            pRPNode = RPListHead;
        } else {
            usFilterName.Length = usFilterName.MaximumLength = ResumeKey->FilterNameLength;
            usFilterName.Buffer = (PWCH)RecordData(ResumeKey);
            if (ResumeKey->SidLength != 0) {
                pKeySid = RecordData(ResumeKey) + ResumeKey->FilterNameLength + ResumeKey->ReparseNameLength;
            }

            for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
                if (pRPNode->Flags == ResumeKey->Flags &&
                    NodeHasIdentity(pRPNode, &usFilterName, ResumeKey->SidLength, pKeySid)) {
                    break;
                }
            }

            if (pRPNode != NULL) {
                pRPNode = pRPNode->Next;
            }
        }

        if (pRPNode == NULL) {
            status = STATUS_NO_MORE_FILES;
        } else {
            if (OutputBufferLength != 0) {
                RtlZeroMemory(OutputBuffer, OutputBufferLength);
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
                pLastRecord->NextEntryOffset = 0;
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

    ReleaseTableLock(&TableLock);
}

/*++

Routine Description:

    Picks the entry for a requested path and a caller: among the entries whose
    filter name covers whole leading components of the path (without regard
    to case), a per-user entry of the caller before any general entry, the
    longest filter name within each kind, the earlier entry between equals.
    Runs under the shared lock.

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

/*++

Routine Description:

    Decides what happens to a create: reads the caller's owner SID, picks the
    entry under the shared lock and builds the redirected name from it: the
    entry's reparse name, then the rest of the requested path in the case in
    which it was asked for, in one zero-filled block of exactly the name's
    length plus 4 bytes.

    A name whose block would not fit the 16-bit MaximumLength (more than 65535
    bytes) is not built: the create passes untouched, as when memory runs out.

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
        if (cbBlock <= MAXUSHORT) {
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
    stops at a NextEntryOffset of 0, one larger than the remaining data, and
    one that is not a multiple of 8, since a chain's records always start at
    multiples of 8; the record before such a stop has been added.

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
    PREPARSE_RECORD pRecord;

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
        pRecord = (PREPARSE_RECORD)pPosition;
        if (ulRemaining < REPARSE_RECORD_HEADER_SIZE ||
            RecordDataLength(pRecord) > ulRemaining - REPARSE_RECORD_HEADER_SIZE) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }

        status = AddReparseEntry(pRecord, FALSE);
        if (!NT_SUCCESS(status)) {
            break;
        }

        ulNextEntryOffset = pRecord->NextEntryOffset;
        if (ulNextEntryOffset == 0 || ulNextEntryOffset > ulRemaining || (ulNextEntryOffset % 8) != 0) {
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
