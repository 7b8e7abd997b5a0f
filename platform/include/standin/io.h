/*++

Module Name:

    standin/io.h

Abstract:

    Controls of the stand-in I/O manager for tests and the machine: the object
    namespace (volumes and symbolic links), the file systems behind the volumes
    (each on a real host directory), opens that travel through the filter stack
    and the reparse loop, and device-control requests.

    Object names are matched without regard to case.  The file systems are
    case-insensitive and case-preserving: \DEVICE\MUP\BACKUP\DOCS\a.txt finds
    <root>/backup/docs/a.txt.  Names with "." or ".." components, empty
    components, NUL or characters that no file name may hold are refused with
    STATUS_OBJECT_NAME_INVALID, and so is any host symbolic link on the way:
    nothing is opened outside a volume's root directory.

--*/

#pragma once

#include <fltKernel.h>

STANDIN_BEGIN_C

//
// Volumes.  A network volume (\Device\Mup) holds one folder per server and in
// it one per share; a disk volume holds its files directly.  A volume is
// offered to the running filters when it is created (newly mounted) and its
// instances are torn down when it is removed.
//
typedef enum _STANDIN_FS_KIND {
    StandinFsNetwork = 0,
    StandinFsDisk = 1,
} STANDIN_FS_KIND;

//
// STATUS_OBJECT_NAME_COLLISION when the name is taken, STATUS_OBJECT_PATH_NOT_FOUND
// when HostRoot is not a directory, STATUS_OBJECT_NAME_INVALID for a name that
// is not a full object name.
//
NTSTATUS StandinIoCreateVolume(_In_ PCWSTR DeviceName, _In_ DEVICE_TYPE DeviceType,
                               _In_ FLT_FILESYSTEM_TYPE FilesystemType, _In_ STANDIN_FS_KIND Kind, _In_ PCSTR HostRoot);
NTSTATUS StandinIoRemoveVolume(_In_ PCWSTR DeviceName);

//
// Symbolic links of the namespace (\??\C: to \Device\HarddiskVolume1).
//
NTSTATUS StandinIoCreateSymbolicLink(_In_ PCWSTR LinkName, _In_ PCWSTR TargetName);
NTSTATUS StandinIoDeleteSymbolicLink(_In_ PCWSTR LinkName);

//
// The machine's layout: \Device\Mup (FILE_DEVICE_NETWORK_FILE_SYSTEM,
// FLT_FSTYPE_MUP) on MupRoot, \Device\HarddiskVolume1
// (FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS) on DiskRoot, and the links
// \??\UNC to \Device\Mup and \??\C: to \Device\HarddiskVolume1.
//
NTSTATUS StandinIoCreateDefaultLayout(_In_ PCSTR MupRoot, _In_ PCSTR DiskRoot);

//
// Servers of the network volumes: an unreachable server answers every open
// with STATUS_BAD_NETWORK_PATH, as one without a folder does.  Names are
// matched without regard to case; every server is reachable after a reset.
//
VOID StandinIoSetServerReachable(_In_ PCWSTR ServerName, _In_ BOOLEAN Reachable);
BOOLEAN StandinIoIsServerReachable(_In_ PCWSTR ServerName);

//
// Opens.  The name is a full object name (\Device\Mup\srv\docs\a.txt,
// \??\UNC\srv\docs\a.txt, \??\C:\x), parsed from the root of the namespace
// with symbolic links substituted; the open runs in the calling thread's
// process.  A create completed with STATUS_REPARSE and IO_REPARSE is parsed
// again from the root with the file object's new name, at most 63 times; one
// more gives STATUS_REPARSE_POINT_NOT_RESOLVED.
//
// The result holds the final status, the number of reparses followed and the
// last full name that was opened or tried (as it was handed to the parse, before
// links were substituted).  LastName is the caller's buffer (Buffer and
// MaximumLength set by the caller; Length is filled, cut to MaximumLength);
// LastNameLength is the whole name's length in bytes.
//
#define STANDIN_MAX_REPARSES 63

typedef struct _STANDIN_OPEN_RESULT {
    NTSTATUS Status;
    ULONG Reparses;
    UNICODE_STRING LastName;
    ULONG LastNameLength;
} STANDIN_OPEN_RESULT, *PSTANDIN_OPEN_RESULT;

typedef struct _STANDIN_FILE *PSTANDIN_FILE;

//
// StandinIoOpen opens and closes again; its return value is Result->Status.
// StandinIoOpenFile keeps the open file (*File, NULL on failure) until
// StandinIoCloseFile.  Result may be NULL.
//
NTSTATUS StandinIoOpen(_In_ PCWSTR ObjectName, _Out_opt_ PSTANDIN_OPEN_RESULT Result);
NTSTATUS StandinIoOpenFile(_In_ PCWSTR ObjectName, _Outptr_ PSTANDIN_FILE *File, _Out_opt_ PSTANDIN_OPEN_RESULT Result);
VOID StandinIoCloseFile(_In_ PSTANDIN_FILE File);
ULONG StandinIoOpenFileCount(VOID);

//
// Device control.  The request travels through the IRP_MJ_DEVICE_CONTROL
// pre-operation callbacks of the instances on the file's volume (or the named
// volume, with a file object of the volume itself) to the file system, which
// records what it received and answers STATUS_SUCCESS, copying as much of the
// input as fits into the output (*BytesReturned is that count).
//
NTSTATUS StandinIoDeviceControl(_In_ PSTANDIN_FILE File, _In_ ULONG IoControlCode,
                                _In_reads_bytes_opt_(InputBufferLength) PVOID InputBuffer, _In_ ULONG InputBufferLength,
                                _Out_writes_bytes_opt_(OutputBufferLength) PVOID OutputBuffer,
                                _In_ ULONG OutputBufferLength, _Out_opt_ PULONG BytesReturned);
NTSTATUS StandinIoDeviceControlVolume(_In_ PCWSTR VolumeName, _In_ ULONG IoControlCode,
                                      _In_reads_bytes_opt_(InputBufferLength) PVOID InputBuffer,
                                      _In_ ULONG InputBufferLength,
                                      _Out_writes_bytes_opt_(OutputBufferLength) PVOID OutputBuffer,
                                      _In_ ULONG OutputBufferLength, _Out_opt_ PULONG BytesReturned);

//
// The last device-control request that reached a volume's file system: the
// number received so far, and the code, buffer lengths and the first
// STANDIN_DEVICE_CONTROL_KEPT bytes of the input of the last one.
// STATUS_OBJECT_NAME_NOT_FOUND for an unknown volume.
//
#define STANDIN_DEVICE_CONTROL_KEPT 256

typedef struct _STANDIN_DEVICE_CONTROL_RECORD {
    ULONG Count;
    ULONG IoControlCode;
    ULONG InputBufferLength;
    ULONG OutputBufferLength;
    UCHAR Input[STANDIN_DEVICE_CONTROL_KEPT];
} STANDIN_DEVICE_CONTROL_RECORD, *PSTANDIN_DEVICE_CONTROL_RECORD;

NTSTATUS StandinIoLastDeviceControl(_In_ PCWSTR VolumeName, _Out_ PSTANDIN_DEVICE_CONTROL_RECORD Record);

STANDIN_END_C
