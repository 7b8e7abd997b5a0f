/*++

Module Name:

    standin/registry.h

Abstract:

    Controls of the stand-in registry: keys and typed values held in memory and,
    when the machine asks for it, in an SQLite database, written through on
    every change so that a change that returned is on disk and a killed process
    never leaves a torn value.  Key paths are absolute object names
    (\REGISTRY\MACHINE\...), compared without regard to case.

--*/

#pragma once

#include <fltKernel.h>

STANDIN_BEGIN_C

//
// Back the registry with the database at Path (created when missing); its
// contents replace what is in memory.  Closing keeps the in-memory copy.
//
NTSTATUS StandinRegistryOpenDatabase(_In_ PCSTR Path);
VOID StandinRegistryCloseDatabase(VOID);

//
// Direct access for tests and the machine; no handles involved, no fault
// injection applied.  Setting a value creates its key and the keys above it.
//
NTSTATUS StandinRegistryCreateKey(_In_ PCWSTR KeyPath);
NTSTATUS StandinRegistryDeleteKey(_In_ PCWSTR KeyPath); // with its values and subkeys
BOOLEAN StandinRegistryKeyExists(_In_ PCWSTR KeyPath);
NTSTATUS StandinRegistrySetValue(_In_ PCWSTR KeyPath, _In_ PCWSTR ValueName, _In_ ULONG Type,
                                 _In_reads_bytes_opt_(Size) const VOID *Data, _In_ ULONG Size);
//
// STATUS_OBJECT_NAME_NOT_FOUND when the key or value is missing;
// STATUS_BUFFER_TOO_SMALL (with *DataSize the needed size) when Size is too small.
//
NTSTATUS StandinRegistryQueryValue(_In_ PCWSTR KeyPath, _In_ PCWSTR ValueName, _Out_opt_ PULONG Type,
                                   _Out_writes_bytes_opt_(Size) VOID *Data, _In_ ULONG Size, _Out_opt_ PULONG DataSize);
NTSTATUS StandinRegistryDeleteValue(_In_ PCWSTR KeyPath, _In_ PCWSTR ValueName);

//
// Calls the routine once per value of the key, in name order.
//
typedef VOID (*STANDIN_REGISTRY_VALUE_ROUTINE)(_In_ PVOID Context, _In_ PCWSTR ValueName, _In_ ULONG Type,
                                               _In_reads_bytes_(Size) const VOID *Data, _In_ ULONG Size);
NTSTATUS StandinRegistryEnumerateValues(_In_ PCWSTR KeyPath, _In_ STANDIN_REGISTRY_VALUE_ROUTINE Routine,
                                        _In_opt_ PVOID Context);

//
// Calls the routine once per subkey of the key, in name order (without regard
// to case), with the subkey's name as it is stored.
//
typedef VOID (*STANDIN_REGISTRY_KEY_ROUTINE)(_In_ PVOID Context, _In_ PCWSTR SubkeyName);
NTSTATUS StandinRegistryEnumerateSubkeys(_In_ PCWSTR KeyPath, _In_ STANDIN_REGISTRY_KEY_ROUTINE Routine,
                                         _In_opt_ PVOID Context);

//
// A list of changes made as one: either all of them, in order, or none (in
// memory and in the database alike), and nobody sees a part of them.
// Deleting a key or value that is not there changes nothing and is no
// error; setting a value creates its key and the keys above it.  On failure
// *FailedChange (when given) is the index of the change that failed.
//
typedef enum _STANDIN_REGISTRY_CHANGE_KIND {
    StandinRegChangeCreateKey,
    StandinRegChangeDeleteKey, // with its values and subkeys
    StandinRegChangeSetValue,
    StandinRegChangeDeleteValue,
} STANDIN_REGISTRY_CHANGE_KIND;

typedef struct _STANDIN_REGISTRY_CHANGE {
    STANDIN_REGISTRY_CHANGE_KIND Kind;
    PCWSTR KeyPath;
    PCWSTR ValueName; // the value changes only
    ULONG Type;       // set only
    const VOID *Data; // set only
    ULONG Size;       // set only
} STANDIN_REGISTRY_CHANGE;

NTSTATUS StandinRegistryApplyChanges(_In_reads_(Count) const STANDIN_REGISTRY_CHANGE *Changes, _In_ ULONG Count,
                                     _Out_opt_ PULONG FailedChange);

//
// Fault injection per call: the Nth call of that kind from now on (1 is the
// next) fails with Status; N 0 clears it.
//
typedef enum _STANDIN_REGISTRY_CALL {
    StandinRegCreateKey,
    StandinRegOpenKey,
    StandinRegQueryValueKey,
    StandinRegSetValueKey,
    StandinRegDeleteValueKey,
    StandinRegQueryRegistryValues,
    StandinRegFlushKey,
    StandinRegCallKinds
} STANDIN_REGISTRY_CALL;

VOID StandinRegistryFailCall(_In_ STANDIN_REGISTRY_CALL Call, _In_ ULONG N, _In_ NTSTATUS Status);
ULONG StandinRegistryCallCount(_In_ STANDIN_REGISTRY_CALL Call); // calls since the last reset
ULONG StandinRegistryOpenHandleCount(VOID);

STANDIN_END_C
