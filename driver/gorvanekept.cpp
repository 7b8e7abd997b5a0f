/*++

Module Name:

    gorvanekept.cpp

Abstract:

    The records a load could not take: the stored value as the load read
    it, kept in memory until the first save writes it, unchanged, beside
    the values kept already, under VelformationUnloaded,
    VelformationUnloaded2, ... (docs/reliability.md says how an
    administrator recovers the records).  A kept value is never overwritten.

Environment:

    Kernel mode, PASSIVE_LEVEL.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(PAGE, KeepUnloadedValue)
#endif

static const WCHAR UnloadedValueName[] = GV_TEXT("VelformationUnloaded");

//
// The stored value as the last load read it, when that load could not take
// all of it (a record the table refused, a repeated identity, a broken
// chain, bytes behind the chain's end, a value of another type, no memory
// for a node); NULL otherwise.  The first commit that writes the stored
// value keeps it (KeepUnloadedValue) and then frees it.  Guarded by
// CommitLock.
//
PKEY_VALUE_PARTIAL_INFORMATION UnloadedValue = NULL;
ULONG UnloadedValueSize = 0;  // the bytes of UnloadedValue that the query filled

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

    PAGED_CODE();

    status = ZwQueryValueKey(KeyHandle, Name, KeyValuePartialInformation, NULL, 0, &ulResultLength);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        goto CompareKeptValueCleanup;
    }
    if (status != STATUS_BUFFER_TOO_SMALL || ulResultLength != UnloadedValueSize) {
        status = NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL ? STATUS_OBJECT_NAME_COLLISION : status;
        goto CompareKeptValueCleanup;
    }

    pExisting =
        (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, ulResultLength, GORVANE_TAG_GENERAL);
    if (pExisting == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto CompareKeptValueCleanup;
    }

    //
    // The same size, type and length, and then the same bytes: the kept
    // value's length lies within its buffer (the load keeps no other).
    //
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

CompareKeptValueCleanup:

    if (pExisting != NULL) {
        ExFreePoolWithTag(pExisting, 0);
    }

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
NTSTATUS
KeepUnloadedValue(_In_ HANDLE KeyHandle)
{
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    WCHAR chName[KEPT_VALUE_NAME_CHARS];
    UNICODE_STRING usValueName = {0, 0, NULL};   // every field set, none left to the stack
    ULONG ulIndex;

    PAGED_CODE();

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
