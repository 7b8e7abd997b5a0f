/*++

Module Name:

    gorvaneregistry.cpp

Abstract:

    The registry parameters: FilterMode, read once at start, and the
    Velformation value, the chain of the persistent entries, which the load
    puts into the table at start and the commit path rewrites as a whole.

    A load that could not take the whole stored value keeps the value it
    read for the first save (gorvanekept).  A load that could not read the
    value at all, or ran out of memory for one of its entries, leaves
    StoredValueUnread set: the first change that reaches the stored value
    reads and loads it before it writes, so a value that was never read is
    never overwritten.

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(PAGE, BuildParametersKeyPath)
#pragma alloc_text(PAGE, ReadFilterMode)
#pragma alloc_text(PAGE, OpenParametersKey)
#pragma alloc_text(PAGE, WriteStoredChain)
#pragma alloc_text(PAGE, SavePersistentEntries)
#pragma alloc_text(PAGE, QueryStoredValueState)
#pragma alloc_text(PAGE, LoadStoredValue)
#pragma alloc_text(PAGE, LoadPersistentEntries)
#endif

//
// The value names under the Parameters key.
//
static const WCHAR ParametersKeySuffix[] = GV_TEXT("\\Parameters");
static const WCHAR FilterModeValueName[] = GV_TEXT("FilterMode");
static const WCHAR VelformationValueName[] = GV_TEXT("Velformation");

//
// 1 while the stored value could not be read at the last load (no memory for
// its buffer, the key or the value could not be read): nothing of it is in
// the table, and the first commit that reaches the stored value reads and
// loads it before it writes, or is refused.  Written under CommitLock; read
// without a lock by the diagnostic view.
//
ULONG volatile StoredValueUnread = 0;

//
// 1 when the registry refused both a change's flush and the rewrite that
// undoes it: the registry's copy of Velformation holds a change that the
// table does not, and may reach the disk by the registry's own write-back.
// The next commit that writes the stored value writes the table's chain and
// clears it.  Written under CommitLock; read without a lock.
//
ULONG volatile StoredValueAhead = 0;

/*++

Routine Description:

    Allocates and fills the Parameters key path: the service key path followed
    by "\Parameters", as a counted string whose Length and MaximumLength are
    the buffer's size, or (WithTerminator) as a zero-terminated string two bytes
    longer.

Return Value:

    STATUS_SUCCESS or STATUS_INSUFFICIENT_RESOURCES.

--*/
NTSTATUS
BuildParametersKeyPath(_Out_ PUNICODE_STRING KeyPath, _In_ BOOLEAN WithTerminator)
{
    ULONG cbSuffix = sizeof(ParametersKeySuffix) - (WithTerminator ? 0 : sizeof(WCHAR));
    ULONG cbPath = (ULONG)ServiceRegistryPath.Length + cbSuffix;
    PUCHAR pBuffer;

    PAGED_CODE();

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
NTSTATUS
OpenParametersKey(_In_ PUNICODE_STRING KeyPath, _In_ ACCESS_MASK DesiredAccess, _Out_ PHANDLE KeyHandle)
{
    OBJECT_ATTRIBUTES ObjectAttributes;
    ULONG ulDisposition = 0;

    PAGED_CODE();

    InitializeObjectAttributes(&ObjectAttributes, KeyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    return ZwCreateKey(KeyHandle, DesiredAccess, &ObjectAttributes, 0, NULL, REG_OPTION_NON_VOLATILE,
                       &ulDisposition);
}

/*++

Routine Description:

    Gives the flags that Node has once Change stands (Change may be NULL:
    the table as it is); 0 for the node that Change removes.

--*/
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
NTSTATUS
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
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    UNICODE_STRING usKeyPath;
    HANDLE hKey = NULL;

    PAGED_CODE();

    usKeyPath.Buffer = NULL;

    if (ReadULongNoFence(&StoredValueUnread) != 0) {
        goto SavePersistentEntriesCleanup;
    }

    status = BuildParametersKeyPath(&usKeyPath, FALSE);
    if (!NT_SUCCESS(status)) {
        goto SavePersistentEntriesCleanup;
    }

    status = OpenParametersKey(&usKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE, &hKey);
    if (!NT_SUCCESS(status)) {
        hKey = NULL;
        goto SavePersistentEntriesCleanup;
    }

    status = WriteStoredChain(hKey, NULL);

SavePersistentEntriesCleanup:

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

    Tells whether the stored value could not be read at the last load and
    has not been read since, and whether the registry's copy of it holds a
    change that the table does not (StoredValueAhead), for the diagnostic
    view.

--*/
VOID
QueryStoredValueState(_Out_ BOOLEAN *Unread, _Out_ BOOLEAN *Ahead, _Out_ BOOLEAN *KeptPending)
{
    PAGED_CODE();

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
    memory for the buffer, a query that failed) sets StoredValueUnread, and
    so does no memory for a node or for its room in the index, at start as
    in a change's read: a shortage of memory says nothing about the value,
    so the records behind the node must not leave the active entries with
    the first save.  The entries this load added are taken out again, so
    that the next read finds them as stored, not as repeated identities;
    the first change that reaches the stored value reads it again.

Return Value:

    The status of the step that ended the load.

--*/
NTSTATUS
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
    BOOLEAN bTakeOut = FALSE;
    PRPNode pLastRPNode;

    PAGED_CODE();

    ASSERT(ExIsResourceAcquiredExclusiveLite(&CommitLock));

    //
    // The list's tail, behind which the load's adds are linked, to take them
    // out again when it runs out of memory (NULL at start: the table is
    // empty).
    //
    pLastRPNode = IndexLastNode();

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
        } else {
            status = STATUS_INSUFFICIENT_RESOURCES;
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
        status = CaptureRecordNode(&RecordHeader, pPosition + REPARSE_RECORD_HEADER_SIZE, KernelMode, FALSE, TRUE,
                                   &pNewRPNode);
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

            //
            // No memory for a node has not read the value: kept now, the
            // records behind the node would leave Velformation with the
            // first save.  The value stays unread and the entries this load
            // added are taken out again; at start the table stays empty, and
            // a change's read is refused with no memory.
            //
            if (status == STATUS_INSUFFICIENT_RESOURCES) {
                bRead = FALSE;
                bTakeOut = TRUE;
            }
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
    if (bTakeOut) {
        TakeOutNodesAfter(pLastRPNode);
    }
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
