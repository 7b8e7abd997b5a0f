/*++

Module Name:

    fltmgr_stack.h

Abstract:

    What the stand-in I/O manager and Filter Manager tell each other: the
    callback data of an operation in flight, the volumes that the Filter
    Manager offers to its filters, the call that takes an operation through
    the attached instances to a file system, and the file objects that the
    I/O manager makes and frees.  Inside the stand-in only (C++).

--*/

#pragma once

#include <fltKernel.h>

#include <string>

//
// An operation in flight.  A filter sees &Data; the Filter Manager finds the
// rest from it (FltGetFileNameInformation, FltSetCallbackDataDirty).
//
struct StandinCallbackData {
    FLT_CALLBACK_DATA Data;        // what the filters see
    FLT_IO_PARAMETER_BLOCK Iopb;   // Data.Iopb points here
    FLT_RELATED_OBJECTS Related;   // for creates built by hand
    PFLT_VOLUME Volume = nullptr;  // NULL for a create built by hand on no mounted volume
    std::u16string VolumeName;     // leading part of the normalized name
    bool FixedName = false;        // a create built by hand with its own normalized name
    std::u16string NormalizedName; // ... that name
    NTSTATUS NameQueryStatus = STATUS_SUCCESS;
    bool Dirty = false;     // FltSetCallbackDataDirty since the last check
    bool EverDirty = false; // ... since the data was made
};

//
// Makes a callback data for the major function (the Filter Manager tracks it
// until it is freed, so that FltGetFileNameInformation can tell its own data
// from a foreign pointer).
//
StandinCallbackData *StandinFltAllocateCallbackData(UCHAR MajorFunction, PFILE_OBJECT FileObject, PFLT_VOLUME Volume,
                                                    const std::u16string &VolumeName);
void StandinFltFreeCallbackData(StandinCallbackData *Data);

//
// Volumes as the Filter Manager knows them.  Mount offers the new volume to
// every filter that started filtering (FLTFL_INSTANCE_SETUP_NEWLY_MOUNTED_VOLUME);
// Dismount tears its instances down (FLTFL_INSTANCE_TEARDOWN_VOLUME_DISMOUNT)
// and lets no instance attach any more; Free releases the volume once no
// operation can reach it (a volume never dismounted loses its instances
// without callbacks).
//
PFLT_VOLUME StandinFltMountVolume(const std::u16string &Name, DEVICE_TYPE DeviceType,
                                  FLT_FILESYSTEM_TYPE FilesystemType);
void StandinFltDismountVolume(PFLT_VOLUME Volume);
void StandinFltFreeVolume(PFLT_VOLUME Volume);

//
// Takes an operation through the pre-operation callbacks of the volume's
// instances (descending altitude), the file system unless a filter completed
// it, and the post-operation callbacks that were asked for (ascending).  The
// outcome is in Data->Data.IoStatus.
//
typedef void (*StandinFileSystemRoutine)(void *Context, StandinCallbackData *Data);
void StandinFltPerformOperation(PFLT_VOLUME Volume, StandinCallbackData *Data, StandinFileSystemRoutine FileSystem,
                                void *Context);

//
// A copy of the registration of a filter that is registered (false otherwise).
//
bool StandinFltRegistrationOf(PFLT_FILTER Filter, FLT_REGISTRATION *Registration);

//
// File objects (I/O manager).  The name is copied into a pool block that
// belongs to the file object (no block for an empty name); NULL when memory
// runs out.  Freeing frees whatever name buffer the file object holds then;
// a buffer that is not an outstanding pool block is a violation.
//
PFILE_OBJECT StandinIoAllocateFileObject(PDEVICE_OBJECT DeviceObject, const std::u16string &Name);
void StandinIoFreeFileObject(PFILE_OBJECT FileObject);

//
// The I/O manager's part of StandinResetAll, run by the Filter Manager's
// reset before it forgets its own objects.
//
void StandinIoReset();
void StandinLoaderReset();

//
// Upper-cases with the kernel's single-code-unit mapping.
//
std::u16string StandinUpcase(const std::u16string &Text);
