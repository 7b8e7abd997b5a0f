/*++

Module Name:

    standin/fltmgr.h

Abstract:

    Controls of the stand-in Filter Manager for tests and the machine: the
    driver loader (a module by path, or an entry routine linked into the
    caller), manual attachment, observations of instances, fault injection of
    the registration, start and name-query calls, and creates built by hand for
    tests that call a driver's create callbacks directly the way the Filter
    Manager would.

--*/

#pragma once

#include <fltKernel.h>

STANDIN_BEGIN_C

//
// The driver loader.  A load makes a fresh DRIVER_OBJECT, attaches the
// calling thread to the system process and calls DriverEntry with RegistryPath
// (the service key, such as the Gorvane service's
// \REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services\Gorvane).  A module
// is opened with dlopen (RTLD_NOW | RTLD_LOCAL) and its "DriverEntry" looked
// up; a failed DriverEntry unloads it at once and its status is returned.
//
// StandinUnloadDriver is the service stop: it calls the filter's
// FilterUnloadCallback without FLTFL_FILTER_UNLOAD_MANDATORY.  A refusal (a
// failure status, a filter registered with
// FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP or without an unload
// callback) leaves the driver loaded and is returned.  Otherwise the filter
// must be unregistered when the callback returns (a violation when it is not);
// the module is then closed, so that the next load begins with fresh globals,
// and *Driver is freed.
//
typedef struct _STANDIN_DRIVER *PSTANDIN_DRIVER;

NTSTATUS StandinLoadDriverModule(_In_ PCSTR ModulePath, _In_ PCWSTR RegistryPath, _Outptr_ PSTANDIN_DRIVER *Driver);
NTSTATUS StandinLoadDriverEntry(_In_ PDRIVER_INITIALIZE DriverEntry, _In_ PCWSTR RegistryPath,
                                _Outptr_ PSTANDIN_DRIVER *Driver);
NTSTATUS StandinUnloadDriver(_In_ PSTANDIN_DRIVER Driver);

//
// What a loaded driver is made of: its DRIVER_OBJECT, the filter it
// registered (NULL when none is registered now) and, for a module, an exported
// symbol of it (NULL for an entry routine or a missing symbol).
//
PDRIVER_OBJECT StandinDriverObject(_In_ PSTANDIN_DRIVER Driver);
PFLT_FILTER StandinDriverFilter(_In_ PSTANDIN_DRIVER Driver);
PVOID StandinDriverSymbol(_In_ PSTANDIN_DRIVER Driver, _In_ PCSTR Name);

//
// The filter registered with Driver and not yet unregistered, or NULL.
//
PFLT_FILTER StandinFltFilterOfDriver(_In_ PDRIVER_OBJECT Driver);

//
// Altitude of the filters that Driver registers from now on; instances are
// called in descending altitude before the file system (pre-operation) and in
// ascending altitude after it (post-operation).  The default is 0; equal
// altitudes keep the order of registration.
//
VOID StandinFltSetDriverAltitude(_In_ PDRIVER_OBJECT Driver, _In_ ULONG Altitude);

//
// Manual attachment (FLTFL_INSTANCE_SETUP_MANUAL_ATTACHMENT): offers the
// volume named VolumeName (e.g. \Device\Mup) to Filter, whose
// InstanceSetupCallback decides as for automatic attachment.  Returns
// STATUS_SUCCESS when an instance was attached, the callback's failure status
// (STATUS_FLT_DO_NOT_ATTACH, ...) otherwise, STATUS_OBJECT_NAME_NOT_FOUND for
// an unknown volume, STATUS_OBJECT_NAME_COLLISION when the filter is attached
// already, STATUS_FLT_NOT_INITIALIZED before FltStartFiltering and
// STATUS_FLT_DELETING_OBJECT while the filter or the volume is going away.
//
// Manual detachment tears the instance down (FLTFL_INSTANCE_TEARDOWN_MANUAL);
// STATUS_NOT_FOUND when the filter has no instance there.
//
NTSTATUS StandinFltAttachVolume(_In_ PFLT_FILTER Filter, _In_ PCWSTR VolumeName);
NTSTATUS StandinFltDetachVolume(_In_ PFLT_FILTER Filter, _In_ PCWSTR VolumeName);

//
// TRUE when Filter has an instance on the volume named VolumeName; the number
// of instances Filter has.
//
BOOLEAN StandinFltIsAttached(_In_ PFLT_FILTER Filter, _In_ PCWSTR VolumeName);
ULONG StandinFltInstanceCount(_In_ PFLT_FILTER Filter);

//
// Fault injection.  The Nth call from now on (1 is the next) fails with
// Status; N STANDIN_FAULT_ALWAYS makes every call fail until cleared; N 0
// clears it.  A failed FltRegisterFilter registers nothing, a failed
// FltStartFiltering offers no volume, a failed FltGetFileNameInformation
// returns no information.  StandinResetAll clears them all.
//
#define STANDIN_FAULT_ALWAYS 0xFFFFFFFFu

VOID StandinFltFailRegister(_In_ ULONG N, _In_ NTSTATUS Status);
VOID StandinFltFailStartFiltering(_In_ ULONG N, _In_ NTSTATUS Status);
VOID StandinFltFailNameQuery(_In_ ULONG N, _In_ NTSTATUS Status);

//
// Name-information blocks that have a reference outstanding.  A block still
// referenced after a test is a leak; releasing one more time than it was
// obtained is a violation.
//
ULONG StandinFltNameInformationOutstanding(VOID);

//
// A create built by hand.  The FILE_OBJECT's FileName is a pool block that
// belongs to the file object (FileName NULL gives a file object without a name
// buffer; NoFileObject gives FltObjects->FileObject NULL).  The name query
// answers NormalizedName with VolumeName as its leading volume part (defaults:
// VolumeName \Device\Mup, NormalizedName VolumeName followed by FileName), or
// fails with NameQueryStatus when that is a failure status.  FltObjects->Filter
// is Filter; Volume and Instance are set when the volume is mounted (and
// Filter attached to it), else NULL.
//
// StandinFreeCreate frees the file object and whatever name buffer it holds
// then (a filter that replaced the name handed its buffer to the file object).
// StandinCreateIsDirty tells whether FltSetCallbackDataDirty was called on the
// create since it was built.
//
typedef struct _STANDIN_CREATE_PARAMETERS {
    PCWSTR FileName;          // the file object's name; NULL: no buffer
    PCWSTR VolumeName;        // NULL: \Device\Mup
    PCWSTR NormalizedName;    // NULL: VolumeName followed by FileName
    NTSTATUS NameQueryStatus; // a failure status makes every name query fail with it
    BOOLEAN NoFileObject;     // FltObjects->FileObject NULL
    PFLT_FILTER Filter;       // FltObjects->Filter; may be NULL
} STANDIN_CREATE_PARAMETERS, *PSTANDIN_CREATE_PARAMETERS;

typedef struct _STANDIN_CREATE {
    PFLT_CALLBACK_DATA Data;
    PFLT_RELATED_OBJECTS FltObjects;
    PFILE_OBJECT FileObject; // NULL with NoFileObject
} STANDIN_CREATE, *PSTANDIN_CREATE;

NTSTATUS StandinBuildCreate(_In_ const STANDIN_CREATE_PARAMETERS *Parameters, _Outptr_ PSTANDIN_CREATE *Create);
VOID StandinFreeCreate(_In_ PSTANDIN_CREATE Create);
BOOLEAN StandinCreateIsDirty(_In_ PSTANDIN_CREATE Create);

STANDIN_END_C
