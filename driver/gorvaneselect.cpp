/*++

Module Name:

    gorvaneselect.cpp

Abstract:

    The choice of an entry for a create (SelectReparseEntry, answered by the
    index) and the building of the redirected name from it
    (BuildReparseName), with the caller's owner SID read before the table's
    shared lock is taken.

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(PAGE, SelectReparseEntry)
#pragma alloc_text(PAGE, BuildReparseName)
#endif

//
// The size of the owner SID buffer on the create path.
//
#define OWNER_SID_BUFFER_SIZE 100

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
    PAGED_CODE();

    return IndexSelectEntry(RequestedPath, OwnerSid);
}

/*++

Routine Description:

    Tells whether the units of Name from byte offset cbOffset on hold a zero
    code unit.

--*/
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

    PAGED_CODE();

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
