/*++

Module Name:

    gorvanecommit.cpp

Abstract:

    The one commit path of every change of the table: a change, described
    under CommitLock against the table as it stands (TABLE_CHANGE), is
    saved and flushed when it reaches the stored value, and only then made
    in the table under TableLock exclusive.  A change whose save or flush
    fails never enters the table, and, when its flush failed, is taken out
    of the registry's copy again before the registry writes it back.
    CommitLock is held from the description through the save, the flush
    and any undo, so no two requests' saves and flushes interleave and no
    flush makes another request's change durable; creates never take it.

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(PAGE, AcquireCommitLock)
#pragma alloc_text(PAGE, AddNodeCommitted)
#pragma alloc_text(PAGE, CommitTableChange)
#endif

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

/*++

Routine Description:

    Tells what a change does to the stored value: TRUE when the chain of the
    persistent entries differs before and after it, that is, when an entry
    that is persistent on either side of it appears, disappears or changes
    its flags.  Any other change never reaches the registry.

Arguments:

    Change - the change, described against the table as it stands.

Return Value:

    TRUE when the change reaches the stored value.

--*/
BOOLEAN
ChangeReachesStoredValue(_In_ const TABLE_CHANGE *Change)
{
    ULONG ulOldFlags = Change->Kind == TableChangeAdd ? 0 : Change->Node->Flags;
    ULONG ulNewFlags = Change->Kind == TableChangeRemove ? 0 : Change->NewFlags;

    return ulOldFlags != ulNewFlags && ((ulOldFlags | ulNewFlags) & RPF_PERSISTENT) != 0;
}

/*++

Routine Description:

    Takes the commit path's lock (see CommitLock), exclusive, waiting, inside
    a critical region that ReleaseCommitLock leaves.  Taken before TableLock,
    never while TableLock is held.

--*/
VOID
AcquireCommitLock(VOID)
{
    PAGED_CODE();

    KeEnterCriticalRegion();
    (VOID) ExAcquireResourceExclusiveLite(&CommitLock, TRUE);
}

/*++

Routine Description:

    Releases the commit path's lock and leaves the critical region that
    AcquireCommitLock entered.

--*/
VOID
ReleaseCommitLock(VOID)
{
    ExReleaseResourceLite(&CommitLock);
    KeLeaveCriticalRegion();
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
NTSTATUS
AddNodeCommitted(_Inout_ PRPNode *NewNode, _In_ BOOLEAN SaveToRegistry, _Out_opt_ BOOLEAN *Updated)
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
    or its flush fails too, the registry's copy (or, once the registry wrote
    it back before the failed flush, the disk) holds the change until the
    next commit that writes the stored value (StoredValueAhead):
    docs/reliability.md says what a restart may then bring back.

    A change that does not reach the stored value, or one made while
    loading, never touches the registry and never fails because of it, with
    one exception that cannot fail it either: while the registry's copy is
    ahead of the table (StoredValueAhead), any commit writes the table's
    chain and flushes it, so that the refused change leaves the registry at
    the first chance.

    The index makes room for an added node before anything is written, so
    that linking it cannot fail once the value is on disk.

Return Value:

    STATUS_SUCCESS, STATUS_INSUFFICIENT_RESOURCES (no room in the index, no
    memory for the key path or the chain), or the failure of the key's
    open, of the save or of the flush.

--*/
NTSTATUS
CommitTableChange(_In_ const TABLE_CHANGE *Change, _In_ BOOLEAN SaveToRegistry)
{
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS undoStatus;
    UNICODE_STRING usKeyPath;
    HANDLE hKey = NULL;
    BOOLEAN bStore = SaveToRegistry && ChangeReachesStoredValue(Change);
    BOOLEAN bRepair = SaveToRegistry && !bStore && ReadULongNoFence(&StoredValueAhead) != 0;
    BOOLEAN bReserved = FALSE;

    PAGED_CODE();

    ASSERT(ExIsResourceAcquiredExclusiveLite(&CommitLock));

    usKeyPath.Buffer = NULL;

    //
    // The index makes room for an added node before anything is written, so
    // that linking it once the value is on disk cannot fail; an add that
    // writes nothing (the load's, one of an entry that is not stored) makes
    // that room in the hold that links the node.
    //
    if (Change->Kind == TableChangeAdd && bStore) {
        AcquireTableLockExclusive(&TableLock, TRUE);
        status = IndexReserve();
        bReserved = TRUE;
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

            //
            // The registry may have written the change back before the flush
            // failed: the undo stands only once it is flushed.  An undo that
            // is refused, its rewrite or its flush, leaves the change in the
            // registry's copy or on disk for the next commit to take out.
            //
            undoStatus = WriteStoredChain(hKey, NULL);
            if (NT_SUCCESS(undoStatus)) {
                undoStatus = ZwFlushKey(hKey);
            }
            if (!NT_SUCCESS(undoStatus)) {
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
        if (!bReserved) {
            status = IndexReserve();
        }
        if (NT_SUCCESS(status)) {
            LinkReparseNode(Change->PreviousNode, Change->Node);
        } else {
            IndexCompact();
        }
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
    if (!NT_SUCCESS(status) && bReserved) {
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
