/*++

Module Name:

    standin/registry.h

Abstract:

    Controls of the stand-in registry: keys and typed values held in memory and,
    when the machine asks for it, in an SQLite database.  As the platform's
    registry does, it writes back lazily: a change made through the Zw* calls
    is seen at once by every reader but reaches the disk only at a flush
    (ZwFlushKey, the lazy write-back every few seconds, or closing the
    database), so a killed process loses what was not flushed, and never
    leaves a torn value.  The direct calls below are the administrator's and
    the machine's: each writes back before it returns.  Key paths are absolute
    object names (\REGISTRY\MACHINE\...), compared without regard to case.

    The platform's limits hold for every caller: a key name of at most 255
    characters, at most 512 levels of keys below \REGISTRY; a key beyond
    either is refused with STATUS_NAME_TOO_LONG.

--*/

#pragma once

#include <fltKernel.h>

STANDIN_BEGIN_C

#define STANDIN_REGISTRY_MAX_KEY_NAME 255 // characters of one key's name
#define STANDIN_REGISTRY_MAX_DEPTH 512    // levels of keys below \REGISTRY

//
// Back the registry with the database at Path; its contents replace what is
// in memory.  The database is checked first (SQLite's quick_check): a damaged
// one is refused with STATUS_REGISTRY_CORRUPT and the registry stays as it
// was.  With STANDIN_REGISTRY_OPEN_EXISTING a missing database, an empty
// file, or a database that holds no keys is refused with
// STATUS_OBJECT_NAME_NOT_FOUND instead of being begun afresh.  While it is
// open the registry watches the file: once it finds it gone or replaced by
// another file it refuses every change with STATUS_REGISTRY_IO_FAILED, as it
// does from the start for a database it can read and not write.  Closing
// writes back what was not flushed and keeps the in-memory copy; so does a
// reset of the stand-in (StandinResetAll), a clean restart.
//
#define STANDIN_REGISTRY_OPEN_EXISTING 0x1
NTSTATUS StandinRegistryOpenDatabase(_In_ PCSTR Path);
NTSTATUS StandinRegistryOpenDatabaseEx(_In_ PCSTR Path, _In_ ULONG Flags);
VOID StandinRegistryCloseDatabase(VOID);

//
// What a kill of the machine does to the registry: the database is closed
// without writing back what was not flushed, and memory starts again from the
// base keys, as a fresh process would before it opens the database.
//
VOID StandinRegistryCutPower(VOID);

//
// The lazy write-back runs every IntervalMs milliseconds (5,000 unless told
// otherwise); 0 holds it off until it is given an interval again.
//
VOID StandinRegistrySetLazyFlush(_In_ ULONG IntervalMs);

//
// A test switch: with TRUE, ZwFlushKey checks its handle and writes nothing,
// so that only the lazy write-back and a clean close reach the disk.
//
VOID StandinRegistryIgnoreFlush(_In_ BOOLEAN Ignore);

//
// Keys whose changes have not been written back yet.
//
ULONG StandinRegistryPendingKeyCount(VOID);

//
// Every refused change (a Zw* write, a flush, a direct change, the lazy
// write-back) is told to the routine with the key, the value (NULL for a
// change of keys or a write-back of many), the status and its cause in words
// (the host's, such as "the disk is full", or the status's name), names in
// UTF-8.  The routine runs under the registry's lock and must not call the
// registry.  NULL stops it.
//
typedef VOID (*STANDIN_REGISTRY_REFUSAL_ROUTINE)(_In_opt_ PVOID Context, _In_ PCSTR KeyPath, _In_opt_ PCSTR ValueName,
                                                 _In_ NTSTATUS Status, _In_ PCSTR Cause);
VOID StandinRegistrySetRefusalRoutine(_In_opt_ STANDIN_REGISTRY_REFUSAL_ROUTINE Routine, _In_opt_ PVOID Context);

//
// Direct access for tests and the machine; no handles involved, and of the
// fault injection only a write-back's (StandinRegWriteBack) applies.  Each
// change writes back before it returns and is undone when that fails.
// Setting a value creates its key and the keys above it.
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
    StandinRegWriteBack, // a write-back to the database, whoever asked for it
    StandinRegCallKinds
} STANDIN_REGISTRY_CALL;

VOID StandinRegistryFailCall(_In_ STANDIN_REGISTRY_CALL Call, _In_ ULONG N, _In_ NTSTATUS Status);
ULONG StandinRegistryCallCount(_In_ STANDIN_REGISTRY_CALL Call); // calls since the last reset
ULONG StandinRegistryOpenHandleCount(VOID);

STANDIN_END_C
