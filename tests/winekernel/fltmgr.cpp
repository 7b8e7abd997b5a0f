/*++

Module Name:

    fltmgr.cpp

Abstract:

    A Filter Manager for Wine's kernel-driver host, made to run the real
    Gorvane.sys image in winedevice.exe: test only, never shipped.  It is
    the PE kernel DLL fltmgr.sys, exporting the Filter Manager routines the
    driver imports (tests/winekernel/fltmgr.def), and follows the rules of
    the stand-in's Filter Manager (platform/fltmgr) wherever the driver can
    see them; tests/winekernel/rules.txt lists them, and both suites check
    them.

    What it offers:

    - one filter at a time, offered a network volume (\Device\Mup) and a
      local one (\Device\HarddiskVolume1) by its InstanceSetupCallback when
      filtering starts, its instances torn down at unregistering;
    - communication ports: connect by name with MaxConnections, messages to
      MessageNotify on private copies of the buffers (or, on request, on
      hostile ones), the disconnect when the client's handle closes and of
      every client when the filter unregisters;
    - creates of a given volume and path, with the file system's answer
      given too, through the pre- and post-create callbacks;
    - the unload: the service's stop reaches FilterUnloadCallback, after
      which the module reports what the driver left behind.

    Users reach it through a control device (tests/winekernel/wkcontrol.h),
    which exists from FltStartFiltering to the unload.  Every call into the
    driver is made under one lock, taken by the device's dispatch routine
    and by the unload; the Filter Manager routines the driver calls run
    under it already (from DriverEntry, before the device exists, nothing
    else can run).

    The driver's pool is watched by redirecting the image's imports of
    ExAllocatePoolWithTag and ExFreePoolWithTag to routines that keep a
    bounded table of the blocks it holds.  Broken rules and leaks are
    reported with DbgPrint as lines beginning "gvfltmgr: violation:", which
    the test's judge of the host's log counts; the unload writes one line
    "gvfltmgr: unload: ..." with what it found.

Environment:

    Kernel mode in winedevice.exe under Wine, 32-bit x86.

--*/

#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntifs.h>

#include "../../target/include/fltKernel.h"
#include "wkcontrol.h"
#include "verifier.h"

//
// A call into the driver, seen by the verifier: what the driver holds at
// its return must be what it held when it was called.
//
#define DRIVER_CALL(Callback, Call)                                                                                   \
    do {                                                                                                               \
        VF_CALL vfCall;                                                                                                \
        VfEnterCallback(&vfCall, Callback);                                                                            \
        Call;                                                                                                          \
        VfLeaveCallback(&vfCall);                                                                                      \
    } while (0)

extern "C" NTKERNELAPI NTSTATUS NTAPI IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction);
extern "C" NTKERNELAPI VOID NTAPI IoDeleteDriver(PDRIVER_OBJECT DriverObject);
extern "C" NTSYSAPI NTSTATUS NTAPI ZwProtectVirtualMemory(HANDLE Process, PVOID *Base, PSIZE_T Size, ULONG NewProtect,
                                                          PULONG OldProtect);

#define FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD 0x00000002
#define FM_TAG 0x6D466B57u // "WkFm"
#define FM_MAX_POOL_BLOCKS 16384
#define FM_MAX_CONNECTIONS 8
#define FM_MAX_MESSAGE 0x10000
#define FM_VOLUMES 2
#define FM_PAGE 4096

struct _FLT_FILTER {
    PDRIVER_OBJECT Driver;
    FLT_REGISTRATION Registration;
    PFLT_PRE_OPERATION_CALLBACK PreCreate;
    PFLT_POST_OPERATION_CALLBACK PostCreate;
    BOOLEAN Started;
    BOOLEAN Unregistered;
};

struct _FLT_VOLUME {
    const WCHAR *Name;
    DEVICE_TYPE DeviceType;
};

struct _FLT_INSTANCE {
    PFLT_FILTER Filter;
    PFLT_VOLUME Volume;
    BOOLEAN Attached;
};

enum FM_PORT_KIND { FmServerPort = 1, FmClientPort = 2 };

struct FM_CONNECTION;

struct _FLT_PORT {
    FM_PORT_KIND Kind;
    FM_CONNECTION *Connection; // a client port's connection
};

struct FM_SERVER {
    struct _FLT_PORT Port;
    BOOLEAN InUse;
    BOOLEAN Closed; // FltCloseCommunicationPort was called
    WCHAR Name[64];
    USHORT NameLength; // bytes
    PVOID Cookie;
    PFLT_CONNECT_NOTIFY ConnectNotify;
    PFLT_DISCONNECT_NOTIFY DisconnectNotify;
    PFLT_MESSAGE_NOTIFY MessageNotify;
    LONG MaxConnections;
    LONG Connections;
};

struct FM_CONNECTION {
    BOOLEAN InUse;
    FM_SERVER *Server;
    PFILE_OBJECT ClientFile;      // the user's handle of the control device
    struct _FLT_PORT ClientPort;  // the driver's client port
    BOOLEAN ClientPortOpen;       // not yet closed with FltCloseClientPort
    PVOID Cookie;
};

struct FM_POOL_BLOCK {
    PVOID Block;
    ULONG Tag;
    ULONG Size;
};

struct FM_SECURITY {
    ULONG Magic;
    ACCESS_MASK DesiredAccess;
};
#define FM_SECURITY_MAGIC 0x64536450u // 'PdSd'

struct FM_NAME_BLOCK {
    FLT_FILE_NAME_INFORMATION Information;
    LONG References;
};

//
// The create under way: its callback data with the parameter block it
// points to, and what it says about the name query.
//
struct FM_CREATE {
    FLT_CALLBACK_DATA &Data() { return *(FLT_CALLBACK_DATA *)DataBytes; }
    alignas(8) UCHAR DataBytes[sizeof(FLT_CALLBACK_DATA)]; // its fields are the Filter Manager's to set
    FLT_IO_PARAMETER_BLOCK Iopb;
    PFLT_VOLUME Volume;
    BOOLEAN NameFails;
    BOOLEAN Dirty;
};

static ERESOURCE FmLock;
static BOOLEAN FmLockReady = FALSE;
static struct _FLT_FILTER TheFilter;
static BOOLEAN FilterInUse = FALSE;
static struct _FLT_VOLUME Volumes[FM_VOLUMES] = {
    {L"\\Device\\Mup", FILE_DEVICE_NETWORK_FILE_SYSTEM},
    {L"\\Device\\HarddiskVolume1", FILE_DEVICE_DISK_FILE_SYSTEM},
};
static struct _FLT_INSTANCE Instances[FM_VOLUMES];
static FM_SERVER Server;
static FM_CONNECTION Connections[FM_MAX_CONNECTIONS];
static FM_CREATE *CurrentCreate = NULL;
static LONG NameInformationOutstanding = 0;
static LONG SecurityOutstanding = 0;
static ULONG Violations = 0;
static PDEVICE_OBJECT ControlDevice = NULL;
static PDRIVER_OBJECT ControlDriver = NULL;
static BOOLEAN LinkMade = FALSE;

static FM_POOL_BLOCK *PoolBlocks = NULL;
static ULONG PoolBlockCount = 0;
static ULONG PoolUntracked = 0;
static LONG volatile PoolSpin = 0;

#define Violation(...)                                                                                                  \
    do {                                                                                                               \
        Violations++;                                                                                                  \
        DbgPrint("gvfltmgr: violation: " __VA_ARGS__);                                                               \
    } while (0)

/*++

    The driver's pool, watched.  The table is bounded: an allocation it has
    no room for is still made, and counted as untracked, which the unload
    reports as a failure of the test rather than a leak.

--*/
static VOID
PoolLock(VOID)
{
    while (InterlockedCompareExchange(&PoolSpin, 1, 0) != 0) {
        YieldProcessor();
    }
}

static VOID
PoolUnlock(VOID)
{
    InterlockedExchange(&PoolSpin, 0);
}

static PVOID NTAPI
WatchedAllocate(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    PVOID p = ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
    if (p == NULL) {
        return NULL;
    }
    PoolLock();
    if (PoolBlocks != NULL && PoolBlockCount < FM_MAX_POOL_BLOCKS) {
        PoolBlocks[PoolBlockCount].Block = p;
        PoolBlocks[PoolBlockCount].Tag = Tag;
        PoolBlocks[PoolBlockCount].Size = (ULONG)NumberOfBytes;
        PoolBlockCount++;
    } else {
        PoolUntracked++;
    }
    PoolUnlock();
    return p;
}

//
// Forgets a block of the driver's; FALSE when it is not one.
//
static BOOLEAN
ForgetPoolBlock(PVOID P)
{
    BOOLEAN found = FALSE;
    PoolLock();
    for (ULONG i = 0; i < PoolBlockCount; i++) {
        if (PoolBlocks[i].Block == P) {
            PoolBlocks[i] = PoolBlocks[--PoolBlockCount];
            found = TRUE;
            break;
        }
    }
    PoolUnlock();
    return found;
}

static VOID NTAPI
WatchedFree(PVOID P, ULONG Tag)
{
    //
    // A block that is not in the table is one the Filter Manager made and
    // handed to the driver (a file object's name), which the driver may free.
    //
    ForgetPoolBlock(P);
    ExFreePoolWithTag(P, Tag);
}

//
// Points the image's imports of the two pool routines at the watched ones.
//
static VOID
WatchDriverPool(PDRIVER_OBJECT Driver)
{
    //
    // A PE32 image: e_lfanew at 0x3C, the optional header 24 bytes into the
    // NT headers, its data directories 96 bytes into that, the import
    // address table the thirteenth of them.
    //
    PUCHAR base = (PUCHAR)Driver->DriverStart;
    if (base == NULL || base[0] != 'M' || base[1] != 'Z') {
        Violation("the driver object holds no image (DriverStart %p): its pool is not watched\n", base);
        return;
    }
    PUCHAR nt = base + *(ULONG *)(base + 0x3C);
    ULONG *iat = (ULONG *)(nt + 24 + 96 + 12 * 8);
    ULONG iatAddress = iat[0], iatSize = iat[1];
    if (nt[0] != 'P' || nt[1] != 'E' || iatAddress == 0 || iatSize == 0) {
        Violation("the driver image has no import address table\n");
        return;
    }
    PVOID at = base + iatAddress;
    SIZE_T size = iatSize;
    ULONG old = 0;
    NTSTATUS status = ZwProtectVirtualMemory(NtCurrentProcess(), &at, &size, PAGE_READWRITE, &old);
    if (!NT_SUCCESS(status)) {
        Violation("the driver's imports cannot be made writable (0x%08lX)\n", status);
        return;
    }
    ULONG_PTR *slot = (ULONG_PTR *)(base + iatAddress);
    ULONG count = iatSize / sizeof(ULONG_PTR);
    for (ULONG i = 0; i < count; i++) {
        if (slot[i] == (ULONG_PTR)&ExAllocatePoolWithTag) {
            slot[i] = (ULONG_PTR)&WatchedAllocate;
        } else if (slot[i] == (ULONG_PTR)&ExFreePoolWithTag) {
            slot[i] = (ULONG_PTR)&WatchedFree;
        }
    }
    ZwProtectVirtualMemory(NtCurrentProcess(), &at, &size, old, &old);
}

static BOOLEAN
IsTheFilter(PFLT_FILTER Filter)
{
    return FilterInUse && Filter == &TheFilter;
}

/*++

    Registration, filtering and unregistering.

--*/
static NTSTATUS NTAPI ControlDriverInit(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath);
static VOID NTAPI FmDriverUnload(PDRIVER_OBJECT Driver);

extern "C" NTSTATUS NTAPI
FmRegisterFilter(PDRIVER_OBJECT Driver, const FLT_REGISTRATION *Registration, PFLT_FILTER *RetFilter)
{
    if (RetFilter == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *RetFilter = NULL;
    if (Driver == NULL || Registration == NULL || Registration->Size != sizeof(FLT_REGISTRATION) ||
        Registration->Version != FLT_REGISTRATION_VERSION) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Registration->ContextRegistration != NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    if (FilterInUse) {
        return STATUS_OBJECT_NAME_COLLISION;
    }

    RtlZeroMemory(&TheFilter, sizeof(TheFilter));
    TheFilter.Driver = Driver;
    TheFilter.Registration = *Registration;
    if (Registration->OperationRegistration != NULL) {
        const FLT_OPERATION_REGISTRATION *entry = Registration->OperationRegistration;
        const int longest = 2 * (IRP_MJ_MAXIMUM_FUNCTION + 1);
        int i = 0;
        ULONG seen[2] = {0, 0};
        for (; i < longest && entry[i].MajorFunction != IRP_MJ_OPERATION_END; i++) {
            UCHAR major = entry[i].MajorFunction;
            if (major > IRP_MJ_MAXIMUM_FUNCTION || (seen[major / 32] & (1u << (major % 32))) != 0) {
                return STATUS_INVALID_PARAMETER;
            }
            seen[major / 32] |= 1u << (major % 32);
            if (major == IRP_MJ_CREATE) {
                TheFilter.PreCreate = entry[i].PreOperation;
                TheFilter.PostCreate = entry[i].PostOperation;
            }
        }
        if (i == longest) {
            return STATUS_INVALID_PARAMETER;
        }
    }

    if (!FmLockReady) {
        ExInitializeResourceLite(&FmLock);
        FmLockReady = TRUE;
    }
    if (PoolBlocks == NULL) {
        PoolBlocks = (FM_POOL_BLOCK *)ExAllocatePoolWithTag(NonPagedPool, sizeof(FM_POOL_BLOCK) * FM_MAX_POOL_BLOCKS,
                                                            FM_TAG);
        if (PoolBlocks == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        PoolBlockCount = 0;
        PoolUntracked = 0;
    }
    WatchDriverPool(Driver);

    Driver->DriverUnload = FmDriverUnload;
    FilterInUse = TRUE;
    *RetFilter = &TheFilter;
    return STATUS_SUCCESS;
}

static FLT_RELATED_OBJECTS
RelatedObjects(PFLT_INSTANCE Instance, PFILE_OBJECT FileObject)
{
    FLT_RELATED_OBJECTS related = {sizeof(FLT_RELATED_OBJECTS), 0, Instance->Filter, Instance->Volume, Instance,
                                   FileObject, NULL};
    return related;
}

extern "C" NTSTATUS NTAPI
FmStartFiltering(PFLT_FILTER Filter)
{
    NTSTATUS status;

    if (!IsTheFilter(Filter)) {
        Violation("FltStartFiltering of an unknown filter %p\n", Filter);
        return STATUS_INVALID_PARAMETER;
    }
    if (Filter->Unregistered || Filter->Started) {
        return STATUS_INVALID_PARAMETER;
    }
    Filter->Started = TRUE;

    for (int v = 0; v < FM_VOLUMES; v++) {
        PFLT_INSTANCE instance = &Instances[v];
        instance->Filter = Filter;
        instance->Volume = &Volumes[v];
        instance->Attached = TRUE;
        if (Filter->Registration.InstanceSetupCallback != NULL) {
            FLT_RELATED_OBJECTS related = RelatedObjects(instance, NULL);
            DRIVER_CALL("InstanceSetupCallback",
                        status = Filter->Registration.InstanceSetupCallback(
                            &related, FLTFL_INSTANCE_SETUP_AUTOMATIC_ATTACHMENT, Volumes[v].DeviceType,
                            FLT_FSTYPE_UNKNOWN));
            instance->Attached = NT_SUCCESS(status) && status != STATUS_FLT_DO_NOT_ATTACH;
        }
    }

    //
    // The control device, through which the test reaches the filter.
    //
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, WK_DRIVER_NAME);
    status = IoCreateDriver(&name, ControlDriverInit);
    if (!NT_SUCCESS(status)) {
        DbgPrint("gvfltmgr: the control device cannot be made (0x%08lX)\n", status);
    }
    return STATUS_SUCCESS;
}

//
// Ends Conn: the driver's disconnect notify, then the slot is free.  The
// client's file stays open; its later requests find no connection.
//
static VOID
Disconnect(FM_CONNECTION *Conn)
{
    FM_SERVER *server = Conn->Server;
    if (server->DisconnectNotify != NULL) {
        DRIVER_CALL("PortDisconnectNotify", server->DisconnectNotify(Conn->Cookie));
    }
    if (Conn->ClientPortOpen) {
        Violation("PortDisconnectNotify returned without FltCloseClientPort\n");
        Conn->ClientPortOpen = FALSE;
    }
    server->Connections--;
    RtlZeroMemory(Conn, sizeof(*Conn));
}

extern "C" VOID NTAPI
FmUnregisterFilter(PFLT_FILTER Filter)
{
    if (!IsTheFilter(Filter) || Filter->Unregistered) {
        Violation("FltUnregisterFilter of a filter that is not registered (%p)\n", Filter);
        return;
    }

    //
    // Every client is disconnected, then the instances are torn down; after
    // that no callback of the filter runs.
    //
    for (int i = 0; i < FM_MAX_CONNECTIONS; i++) {
        if (Connections[i].InUse) {
            Disconnect(&Connections[i]);
        }
    }
    for (int v = 0; v < FM_VOLUMES; v++) {
        PFLT_INSTANCE instance = &Instances[v];
        if (instance->Attached) {
            if (Filter->Registration.InstanceTeardownStartCallback != NULL) {
                FLT_RELATED_OBJECTS related = RelatedObjects(instance, NULL);
                DRIVER_CALL("InstanceTeardownStartCallback",
                            Filter->Registration.InstanceTeardownStartCallback(&related,
                                                                               FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD));
            }
            if (Filter->Registration.InstanceTeardownCompleteCallback != NULL) {
                FLT_RELATED_OBJECTS related = RelatedObjects(instance, NULL);
                DRIVER_CALL("InstanceTeardownCompleteCallback",
                            Filter->Registration.InstanceTeardownCompleteCallback(
                                &related, FLTFL_INSTANCE_TEARDOWN_FILTER_UNLOAD));
            }
            instance->Attached = FALSE;
        }
    }
    Filter->Unregistered = TRUE;
}

/*++

    The unload: the filter's unload callback, then what it left behind, then
    the control device goes.

--*/
static VOID NTAPI
FmDriverUnload(PDRIVER_OBJECT Driver)
{
    UNREFERENCED_PARAMETER(Driver);

    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&FmLock, TRUE);
    VfNewRequest();

    if (FilterInUse && TheFilter.Registration.FilterUnloadCallback != NULL) {
        NTSTATUS status;
        DRIVER_CALL("FilterUnloadCallback",
                    status = TheFilter.Registration.FilterUnloadCallback(FLTFL_FILTER_UNLOAD_MANDATORY));
        if (!NT_SUCCESS(status)) {
            Violation("FilterUnloadCallback refused a mandatory unload (0x%08lX)\n", status);
        }
    }
    if (FilterInUse && !TheFilter.Unregistered) {
        Violation("the filter is still registered after its unload callback\n");
        FmUnregisterFilter(&TheFilter);
    }

    ULONG connections = 0;
    for (int i = 0; i < FM_MAX_CONNECTIONS; i++) {
        connections += Connections[i].InUse ? 1 : 0;
    }
    ULONG ports = Server.InUse && !Server.Closed ? 1 : 0;
    if (ports != 0) {
        Violation("the server port \\%.*ls was never closed\n", Server.NameLength / 2, Server.Name + 1);
    }
    if (connections != 0) {
        Violation("%lu connections left at unload\n", connections);
    }
    if (NameInformationOutstanding != 0) {
        Violation("%ld name information blocks not released\n", NameInformationOutstanding);
    }
    if (SecurityOutstanding != 0) {
        Violation("%ld security descriptors not freed\n", SecurityOutstanding);
    }
    ULONG bytes = 0;
    for (ULONG i = 0; i < PoolBlockCount; i++) {
        bytes += PoolBlocks[i].Size;
        if (i < 8) {
            ULONG tag = PoolBlocks[i].Tag;
            Violation("pool block %p of %lu bytes, tag %c%c%c%c, left at unload\n", PoolBlocks[i].Block,
                      PoolBlocks[i].Size, (char)tag, (char)(tag >> 8), (char)(tag >> 16), (char)(tag >> 24));
        }
    }
    if (PoolUntracked != 0) {
        Violation("%lu pool blocks were not watched (the table was full)\n", PoolUntracked);
    }
    VfUnload();
    DbgPrint("gvfltmgr: unload: %lu pool blocks (%lu bytes), %lu ports, %lu connections, %ld names, %lu violations\n",
             PoolBlockCount, bytes, ports, connections, NameInformationOutstanding, Violations);

    if (LinkMade) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, WK_LINK_NAME);
        IoDeleteSymbolicLink(&link);
        LinkMade = FALSE;
    }
    if (ControlDevice != NULL) {
        IoDeleteDevice(ControlDevice);
        ControlDevice = NULL;
    }
    if (ControlDriver != NULL) {
        IoDeleteDriver(ControlDriver);
        ControlDriver = NULL;
    }

    RtlZeroMemory(&Server, sizeof(Server));
    RtlZeroMemory(&TheFilter, sizeof(TheFilter));
    FilterInUse = FALSE;
    PoolBlockCount = 0;
    PoolUntracked = 0;
    Violations = 0;

    ExReleaseResourceLite(&FmLock);
    KeLeaveCriticalRegion();
}

/*++

    Names.

--*/
extern "C" NTSTATUS NTAPI
FmGetFileNameInformation(PFLT_CALLBACK_DATA CallbackData, FLT_FILE_NAME_OPTIONS NameOptions,
                         PFLT_FILE_NAME_INFORMATION *FileNameInformation)
{
    if (FileNameInformation == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *FileNameInformation = NULL;
    FM_CREATE *create = CurrentCreate;
    if (create == NULL || CallbackData != &create->Data()) {
        Violation("FltGetFileNameInformation with callback data %p that is not in flight\n", CallbackData);
        return STATUS_INVALID_PARAMETER;
    }
    if (create->NameFails) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    ULONG format = NameOptions & 0xFF;
    if (format == FLT_FILE_NAME_SHORT) {
        return STATUS_NOT_SUPPORTED;
    }
    if (format != FLT_FILE_NAME_NORMALIZED && format != FLT_FILE_NAME_OPENED) {
        return STATUS_INVALID_PARAMETER;
    }

    //
    // The volume's name, then the file object's name, with a backslash
    // between them when the file's name has none of its own.
    //
    UNICODE_STRING volume;
    RtlInitUnicodeString(&volume, create->Volume->Name);
    PFILE_OBJECT file = create->Iopb.TargetFileObject;
    ULONG pathUnits = (file != NULL && file->FileName.Buffer != NULL) ? file->FileName.Length / sizeof(WCHAR) : 0;
    BOOLEAN slash = pathUnits != 0 && file->FileName.Buffer[0] != L'\\';
    ULONG units = volume.Length / sizeof(WCHAR) + (slash ? 1 : 0) + pathUnits;
    if (units * sizeof(WCHAR) > MAXUSHORT - 1) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    FM_NAME_BLOCK *block =
        (FM_NAME_BLOCK *)ExAllocatePoolWithTag(PagedPool, sizeof(FM_NAME_BLOCK) + units * sizeof(WCHAR), FM_TAG);
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block, sizeof(*block));
    PWCH chars = (PWCH)(block + 1);
    ULONG at = volume.Length / sizeof(WCHAR);
    RtlCopyMemory(chars, volume.Buffer, volume.Length);
    if (slash) {
        chars[at++] = L'\\';
    }
    if (pathUnits != 0) {
        RtlCopyMemory(chars + at, file->FileName.Buffer, pathUnits * sizeof(WCHAR));
    }
    block->References = 1;
    FLT_FILE_NAME_INFORMATION *info = &block->Information;
    info->Size = sizeof(FLT_FILE_NAME_INFORMATION);
    info->Format = format;
    info->Name.Buffer = chars;
    info->Name.Length = info->Name.MaximumLength = (USHORT)(units * sizeof(WCHAR));
    info->Volume.Buffer = chars;
    info->Volume.Length = info->Volume.MaximumLength = volume.Length;
    NameInformationOutstanding++;
    *FileNameInformation = info;
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI
FmReleaseFileNameInformation(PFLT_FILE_NAME_INFORMATION FileNameInformation)
{
    if (FileNameInformation == NULL || NameInformationOutstanding <= 0) {
        Violation("FltReleaseFileNameInformation of %p, which holds no reference\n", FileNameInformation);
        return;
    }
    FM_NAME_BLOCK *block = CONTAINING_RECORD(FileNameInformation, FM_NAME_BLOCK, Information);
    if (--block->References == 0) {
        NameInformationOutstanding--;
        ExFreePoolWithTag(block, FM_TAG);
    }
}

extern "C" VOID NTAPI
FmSetCallbackDataDirty(PFLT_CALLBACK_DATA Data)
{
    FM_CREATE *create = CurrentCreate;
    if (create == NULL || Data != &create->Data()) {
        Violation("FltSetCallbackDataDirty with callback data %p that is not in flight\n", Data);
        return;
    }
    create->Dirty = TRUE;
}

/*++

    Ports.

--*/
extern "C" NTSTATUS NTAPI
FmBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR *SecurityDescriptor, ACCESS_MASK DesiredAccess)
{
    if (SecurityDescriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    FM_SECURITY *sd = (FM_SECURITY *)ExAllocatePoolWithTag(PagedPool, sizeof(FM_SECURITY), FM_TAG);
    if (sd == NULL) {
        *SecurityDescriptor = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    sd->Magic = FM_SECURITY_MAGIC;
    sd->DesiredAccess = DesiredAccess;
    SecurityOutstanding++;
    *SecurityDescriptor = sd;
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI
FmFreeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor)
{
    FM_SECURITY *sd = (FM_SECURITY *)SecurityDescriptor;
    if (sd == NULL || sd->Magic != FM_SECURITY_MAGIC) {
        Violation("FltFreeSecurityDescriptor of %p, not one of FltBuildDefaultSecurityDescriptor\n", sd);
        return;
    }
    sd->Magic = 0;
    SecurityOutstanding--;
    ExFreePoolWithTag(sd, FM_TAG);
}

extern "C" NTSTATUS NTAPI
FmCreateCommunicationPort(PFLT_FILTER Filter, PFLT_PORT *ServerPort, POBJECT_ATTRIBUTES ObjectAttributes,
                          PVOID ServerPortCookie, PFLT_CONNECT_NOTIFY ConnectNotifyCallback,
                          PFLT_DISCONNECT_NOTIFY DisconnectNotifyCallback, PFLT_MESSAGE_NOTIFY MessageNotifyCallback,
                          LONG MaxConnections)
{
    if (ServerPort == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ServerPort = NULL;
    if (!IsTheFilter(Filter) || ObjectAttributes == NULL || ObjectAttributes->ObjectName == NULL ||
        ConnectNotifyCallback == NULL || DisconnectNotifyCallback == NULL || MaxConnections <= 0) {
        return STATUS_INVALID_PARAMETER;
    }
    FM_SECURITY *sd = (FM_SECURITY *)ObjectAttributes->SecurityDescriptor;
    if (sd != NULL && sd->Magic != FM_SECURITY_MAGIC) {
        Violation("FltCreateCommunicationPort with a security descriptor not of FltBuildDefaultSecurityDescriptor\n");
    }
    PCUNICODE_STRING name = ObjectAttributes->ObjectName;
    if (name->Length < sizeof(WCHAR) || name->Length > sizeof(Server.Name) || name->Buffer[0] != L'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (Server.InUse) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    RtlZeroMemory(&Server, sizeof(Server));
    Server.Port.Kind = FmServerPort;
    Server.InUse = TRUE;
    RtlCopyMemory(Server.Name, name->Buffer, name->Length);
    Server.NameLength = name->Length;
    Server.Cookie = ServerPortCookie;
    Server.ConnectNotify = ConnectNotifyCallback;
    Server.DisconnectNotify = DisconnectNotifyCallback;
    Server.MessageNotify = MessageNotifyCallback;
    Server.MaxConnections = MaxConnections;
    *ServerPort = &Server.Port;
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI
FmCloseCommunicationPort(PFLT_PORT ServerPort)
{
    if (ServerPort != &Server.Port || !Server.InUse || Server.Closed) {
        Violation("FltCloseCommunicationPort of %p, not an open server port\n", ServerPort);
        return;
    }
    Server.Closed = TRUE;
}

extern "C" VOID NTAPI
FmCloseClientPort(PFLT_FILTER Filter, PFLT_PORT *ClientPort)
{
    if (!IsTheFilter(Filter) || ClientPort == NULL) {
        Violation("FltCloseClientPort with filter %p and %p\n", Filter, ClientPort);
        return;
    }
    PFLT_PORT port = *ClientPort;
    if (port == NULL) {
        return;
    }
    if (port->Kind != FmClientPort || port->Connection == NULL || !port->Connection->ClientPortOpen) {
        Violation("FltCloseClientPort of %p, not an open client port\n", port);
        return;
    }
    port->Connection->ClientPortOpen = FALSE;
    *ClientPort = NULL;
}

static FM_CONNECTION *
ConnectionOf(PFILE_OBJECT File)
{
    for (int i = 0; i < FM_MAX_CONNECTIONS; i++) {
        if (Connections[i].InUse && Connections[i].ClientFile == File) {
            return &Connections[i];
        }
    }
    return NULL;
}

//
// A client connects to a server port by name, case-insensitively.
//
static NTSTATUS
ConnectClient(PFILE_OBJECT File, const UCHAR *Request, ULONG RequestLength)
{
    WK_CONNECT header;
    if (RequestLength < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Request, sizeof(header));
    if (header.NameLength > RequestLength - sizeof(header) ||
        header.ContextLength > RequestLength - sizeof(header) - header.NameLength || header.NameLength % 2 != 0 ||
        header.ContextLength > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ConnectionOf(File) != NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING wanted, have;
    wanted.Buffer = (PWCH)(Request + sizeof(header));
    wanted.Length = wanted.MaximumLength = (USHORT)header.NameLength;
    have.Buffer = Server.Name;
    have.Length = have.MaximumLength = Server.NameLength;
    if (!FilterInUse || TheFilter.Unregistered || !Server.InUse || Server.Closed ||
        RtlCompareUnicodeString(&wanted, &have, TRUE) != 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (Server.Connections >= Server.MaxConnections) {
        return STATUS_CONNECTION_COUNT_LIMIT;
    }
    FM_CONNECTION *conn = NULL;
    for (int i = 0; i < FM_MAX_CONNECTIONS && conn == NULL; i++) {
        if (!Connections[i].InUse) {
            conn = &Connections[i];
        }
    }
    if (conn == NULL) {
        return STATUS_CONNECTION_COUNT_LIMIT;
    }

    RtlZeroMemory(conn, sizeof(*conn));
    conn->InUse = TRUE;
    conn->Server = &Server;
    conn->ClientFile = File;
    conn->ClientPort.Kind = FmClientPort;
    conn->ClientPort.Connection = conn;
    conn->ClientPortOpen = TRUE;
    Server.Connections++;

    //
    // The driver reads a copy exactly as long as the context.
    //
    PVOID context = NULL;
    if (header.ContextLength != 0) {
        context = ExAllocatePoolWithTag(PagedPool, header.ContextLength, FM_TAG);
        if (context == NULL) {
            RtlZeroMemory(conn, sizeof(*conn));
            Server.Connections--;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(context, Request + sizeof(header) + header.NameLength, header.ContextLength);
    }
    PVOID cookie = NULL;
    NTSTATUS status;
    DRIVER_CALL("PortConnectNotify", status = Server.ConnectNotify(&conn->ClientPort, Server.Cookie, context,
                                                                   header.ContextLength, &cookie));
    if (context != NULL) {
        ExFreePoolWithTag(context, FM_TAG);
    }
    if (!NT_SUCCESS(status)) {
        //
        // A refused connection leaves nothing behind.
        //
        RtlZeroMemory(conn, sizeof(*conn));
        Server.Connections--;
        return status;
    }
    conn->Cookie = cookie;
    return STATUS_SUCCESS;
}

/*++

    Hostile buffers: user-mode memory of winedevice.exe, whose pages after
    the buffer are reserved and never committed, so that a read or write one
    byte past its end faults.

--*/
struct FM_REGION {
    PVOID Base;
    PUCHAR Buffer; // ends exactly where the no-access page begins
};

static NTSTATUS
AllocateFenced(ULONG Length, ULONG Readable, FM_REGION *Region)
{
    //
    // Readable bytes of the buffer lie on committed pages and end exactly
    // where a page that is only reserved begins; the rest of the buffer lies
    // on reserved pages, and one more follows it.
    //
    SIZE_T before = (Readable + FM_PAGE - 1) / FM_PAGE * FM_PAGE;
    SIZE_T reserve = before + (Length - Readable + FM_PAGE - 1) / FM_PAGE * FM_PAGE + FM_PAGE;
    PVOID base = NULL;
    NTSTATUS status = ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &reserve, MEM_RESERVE, PAGE_NOACCESS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (before != 0) {
        PVOID at = base;
        SIZE_T size = before;
        status = ZwAllocateVirtualMemory(NtCurrentProcess(), &at, 0, &size, MEM_COMMIT, PAGE_READWRITE);
        if (!NT_SUCCESS(status)) {
            SIZE_T zero = 0;
            ZwFreeVirtualMemory(NtCurrentProcess(), &base, &zero, MEM_RELEASE);
            return status;
        }
    }
    Region->Base = base;
    Region->Buffer = (PUCHAR)base + before - Readable;
    return STATUS_SUCCESS;
}

static VOID
FreeFenced(FM_REGION *Region)
{
    if (Region->Base != NULL) {
        SIZE_T zero = 0;
        ZwFreeVirtualMemory(NtCurrentProcess(), &Region->Base, &zero, MEM_RELEASE);
        Region->Base = NULL;
    }
}

//
// The thread that rewrites a request while the driver handles it: the
// Command, the Length and the record's lengths and name bytes, flipped
// between what the client sent and values that would overrun it.
//
struct FM_REWRITER {
    PUCHAR Buffer;
    ULONG Length;
    LONG volatile Stop;
    KEVENT Started; // after the first round, so the driver runs while it rewrites
    KEVENT Done;
    ULONG Rounds;
};

static VOID NTAPI
RewriteRequest(PVOID Context)
{
    FM_REWRITER *w = (FM_REWRITER *)Context;
    ULONG limit = 2000000; // bounded, whatever the driver does
    while (w->Stop == 0 && w->Rounds < limit) {
        volatile UCHAR *b = w->Buffer;
        ULONG odd = w->Rounds & 1;
        if (w->Length >= 8) {
            b[4] = odd ? 0xFF : 0x00; // Length
            b[5] = odd ? 0xFF : 0x00;
        }
        if (w->Length >= 4) {
            b[0] = odd ? 3 : 1; // Command
        }
        if (w->Length >= 18) {
            b[12] = odd ? 0xFF : 0x02; // the record's FilterNameLength
            b[13] = odd ? 0x7F : 0x00;
        }
        for (ULONG i = 18; i < w->Length; i += 7) {
            b[i] = (UCHAR)(b[i] ^ 0x20);
        }
        if (w->Rounds++ == 0) {
            KeSetEvent(&w->Started, 0, FALSE);
        }
    }
    KeSetEvent(&w->Done, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

//
// One message to the driver's MessageNotify.  Copy mode gives it private
// copies exactly as long as the caller said; the hostile modes give it
// fenced memory.  An error status returns no data; a success or warning
// status returns what the driver wrote.
//
static NTSTATUS
SendMessage(PFILE_OBJECT File, const UCHAR *Request, ULONG RequestLength, PUCHAR Reply, ULONG ReplyRoom,
            WK_RESULT *Result)
{
    WK_SEND header;
    FM_REGION in = {NULL, NULL}, out = {NULL, NULL};
    NTSTATUS status;

    if (RequestLength < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Request, sizeof(header));
    ULONG inLength = RequestLength - sizeof(header);
    ULONG outLength = header.OutputLength;
    if (outLength > ReplyRoom || inLength > FM_MAX_MESSAGE || outLength > FM_MAX_MESSAGE ||
        ((header.Flags & WK_SEND_NO_INPUT) != 0 && inLength != 0) ||
        ((header.Flags & WK_SEND_NO_OUTPUT) != 0 && outLength != 0) || header.Mode > WK_MODE_REWRITE) {
        return STATUS_INVALID_PARAMETER;
    }
    FM_CONNECTION *conn = ConnectionOf(File);
    if (conn == NULL) {
        return STATUS_PORT_DISCONNECTED;
    }
    if (Server.MessageNotify == NULL) {
        return STATUS_NOT_SUPPORTED;
    }

    ULONG inReadable = header.Mode == WK_MODE_UNREADABLE ? 0 : inLength;
    ULONG outReadable = header.Mode == WK_MODE_HALF_OUTPUT ? outLength / 2 : outLength;
    status = AllocateFenced(inLength, inReadable, &in);
    if (NT_SUCCESS(status)) {
        status = AllocateFenced(outLength, outReadable, &out);
    }
    if (!NT_SUCCESS(status)) {
        FreeFenced(&in);
        return status;
    }
    if (inReadable != 0) {
        RtlCopyMemory(in.Buffer, Request + sizeof(header), inLength);
    }
    if (outReadable != 0) {
        RtlFillMemory(out.Buffer, outReadable, 0xCD);
    }

    FM_REWRITER rewriter;
    HANDLE thread = NULL;
    if (header.Mode == WK_MODE_REWRITE) {
        RtlZeroMemory(&rewriter, sizeof(rewriter));
        rewriter.Buffer = in.Buffer;
        rewriter.Length = inLength;
        KeInitializeEvent(&rewriter.Started, NotificationEvent, FALSE);
        KeInitializeEvent(&rewriter.Done, NotificationEvent, FALSE);
        status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, RewriteRequest, &rewriter);
        if (!NT_SUCCESS(status)) {
            FreeFenced(&in);
            FreeFenced(&out);
            return status;
        }
    }

    if (thread != NULL) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10LL * 1000 * 1000 * 10; // 10 s
        if (KeWaitForSingleObject(&rewriter.Started, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
            Violation("the rewriting thread did not start\n");
        }
    }

    ULONG returned = 0;
    PVOID inBuffer = (header.Flags & WK_SEND_NO_INPUT) != 0 ? NULL : in.Buffer;
    PVOID outBuffer = (header.Flags & WK_SEND_NO_OUTPUT) != 0 ? NULL : out.Buffer;
    VfSetClientBuffers(inBuffer, inLength, outBuffer, outLength);
    DRIVER_CALL("PortMessageNotify",
                status = Server.MessageNotify(conn->Cookie, inBuffer, inLength, outBuffer, outLength, &returned));
    VfSetClientBuffers(NULL, 0, NULL, 0);

    if (thread != NULL) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10LL * 1000 * 1000 * 10; // 10 s
        InterlockedExchange(&rewriter.Stop, 1);
        if (KeWaitForSingleObject(&rewriter.Done, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
            //
            // The thread may still write there: the buffer is left to it.
            //
            Violation("the rewriting thread did not stop\n");
            in.Base = NULL;
        }
        ZwClose(thread);
        DbgPrint("gvfltmgr: the request was rewritten %lu times while the driver ran\n", rewriter.Rounds);
    }

    if (returned > outLength) {
        Violation("PortMessageNotify returned %lu bytes for a reply buffer of %lu\n", returned, outLength);
        returned = outLength;
    }
    if (((ULONG)status >> 30) == 3) {
        returned = 0;
    }
    if (returned > outReadable) {
        Violation("PortMessageNotify returned %lu bytes, beyond the %lu it could have written\n", returned, outReadable);
        returned = outReadable;
    }
    if (returned != 0) {
        RtlCopyMemory(Reply, out.Buffer, returned);
    }
    FreeFenced(&in);
    FreeFenced(&out);
    Result->Status = status;
    Result->Information = returned;
    return STATUS_SUCCESS;
}

/*++

    Creates: one create of a path on a volume, through the filter's pre-
    and post-create callbacks, with the file system's answer given.

--*/
static NTSTATUS
PerformCreate(const UCHAR *Request, ULONG RequestLength, PUCHAR Reply, ULONG ReplyLength, ULONG *Written)
{
    WK_CREATE header;
    WK_CREATE_RESULT result;
    FM_CREATE create;
    FILE_OBJECT *file = NULL;
    NTSTATUS status = STATUS_SUCCESS;

    if (RequestLength < sizeof(header) || ReplyLength < sizeof(result)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Request, sizeof(header));
    if (header.Volume >= FM_VOLUMES || header.PathLength > RequestLength - sizeof(header) ||
        header.PathLength % 2 != 0 || header.PathLength > MAXUSHORT - 1) {
        return STATUS_INVALID_PARAMETER;
    }

    file = (FILE_OBJECT *)ExAllocatePoolWithTag(NonPagedPool, sizeof(FILE_OBJECT), FM_TAG);
    if (file == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(file, sizeof(*file));
    file->Type = 5; // IO_TYPE_FILE
    file->Size = sizeof(FILE_OBJECT);
    if (header.PathLength != 0) {
        file->FileName.Buffer = (PWCH)ExAllocatePoolWithTag(PagedPool, header.PathLength, FM_TAG);
        if (file->FileName.Buffer == NULL) {
            ExFreePoolWithTag(file, FM_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(file->FileName.Buffer, Request + sizeof(header), header.PathLength);
        file->FileName.Length = file->FileName.MaximumLength = (USHORT)header.PathLength;
    }

    RtlZeroMemory(&create, sizeof(create));
    create.Iopb.MajorFunction = IRP_MJ_CREATE;
    create.Iopb.TargetFileObject = file;
    *(PFLT_IO_PARAMETER_BLOCK *)&create.Data().Iopb = &create.Iopb;
    create.Data().RequestorMode = UserMode;
    create.Volume = &Volumes[header.Volume];
    create.NameFails = (header.Flags & WK_CREATE_NAME_FAILS) != 0;

    RtlZeroMemory(&result, sizeof(result));
    result.PreResult = 0xFFFFFFFFu;

    PFLT_INSTANCE instance = &Instances[header.Volume];
    BOOLEAN completed = FALSE;
    BOOLEAN wantsPost = FALSE;
    PVOID completionContext = NULL;
    if (FilterInUse && !TheFilter.Unregistered && instance->Attached && TheFilter.PreCreate != NULL) {
        create.Iopb.TargetInstance = instance;
        FLT_RELATED_OBJECTS related = RelatedObjects(instance, file);
        CurrentCreate = &create;
        FLT_PREOP_CALLBACK_STATUS pre;
        DRIVER_CALL("PreCreateCallback", pre = TheFilter.PreCreate(&create.Data(), &related, &completionContext));
        CurrentCreate = NULL;
        result.PreResult = (ULONG)pre;
        switch (pre) {
        case FLT_PREOP_COMPLETE:
            completed = TRUE;
            break;
        case FLT_PREOP_SUCCESS_WITH_CALLBACK:
        case FLT_PREOP_SYNCHRONIZE:
            wantsPost = TheFilter.PostCreate != NULL;
            break;
        case FLT_PREOP_SUCCESS_NO_CALLBACK:
            break;
        default:
            Violation("pre-create returned %d, which is not supported here\n", (int)pre);
            break;
        }
        if (!wantsPost && completionContext != NULL) {
            Violation("the filter set a completion context without a post-operation call to receive it\n");
        }
        if (completed && !create.Dirty) {
            Violation("the pre-create completed the create without FltSetCallbackDataDirty\n");
        }
    }
    if (!completed) {
        create.Data().IoStatus.Status = header.FileSystemStatus;
        create.Data().IoStatus.Information = 0;
    }
    if (wantsPost) {
        FLT_RELATED_OBJECTS related = RelatedObjects(instance, file);
        CurrentCreate = &create;
        create.Dirty = FALSE;
        NTSTATUS before = create.Data().IoStatus.Status;
        FLT_POSTOP_CALLBACK_STATUS post;
        DRIVER_CALL("PostCreateCallback",
                    post = TheFilter.PostCreate(&create.Data(), &related, completionContext, 0));
        CurrentCreate = NULL;
        result.PostCalled = 1;
        if (post != FLT_POSTOP_FINISHED_PROCESSING) {
            Violation("post-create returned %d, which is not supported here\n", (int)post);
        }
        if (create.Data().IoStatus.Status != before && !create.Dirty) {
            Violation("the post-create changed the status without FltSetCallbackDataDirty\n");
        }
    }

    result.Status = create.Data().IoStatus.Status;
    result.Information = (ULONG)create.Data().IoStatus.Information;
    ULONG room = ReplyLength - sizeof(result);
    ULONG nameLength = file->FileName.Buffer != NULL ? file->FileName.Length : 0;
    result.NameLength = nameLength < room ? nameLength : room;
    RtlCopyMemory(Reply, &result, sizeof(result));
    if (result.NameLength != 0) {
        RtlCopyMemory(Reply + sizeof(result), file->FileName.Buffer, result.NameLength);
    }
    *Written = sizeof(result) + result.NameLength;

    //
    // The name now belongs to the file object, whoever made it (a name the
    // driver made under the verifier is a block of its special pool).
    //
    if (file->FileName.Buffer != NULL && !VfFreeHandedOver(file->FileName.Buffer)) {
        ForgetPoolBlock(file->FileName.Buffer);
        ExFreePoolWithTag(file->FileName.Buffer, 0);
    }
    ExFreePoolWithTag(file, FM_TAG);
    return status;
}

static VOID
DescribeState(WK_STATE *State)
{
    RtlZeroMemory(State, sizeof(*State));
    State->Registered = FilterInUse && !TheFilter.Unregistered;
    for (int v = 0; v < FM_VOLUMES; v++) {
        State->Instances |= Instances[v].Attached ? (1u << v) : 0;
    }
    State->ServerPorts = Server.InUse && !Server.Closed ? 1 : 0;
    for (int i = 0; i < FM_MAX_CONNECTIONS; i++) {
        State->Connections += Connections[i].InUse ? 1 : 0;
        State->ClientPorts += Connections[i].InUse && Connections[i].ClientPortOpen ? 1 : 0;
    }
    State->NameInformation = (ULONG)NameInformationOutstanding;
    PoolLock();
    State->PoolBlocks = PoolBlockCount;
    for (ULONG i = 0; i < PoolBlockCount; i++) {
        State->PoolBytes += PoolBlocks[i].Size;
    }
    State->Untracked = PoolUntracked;
    PoolUnlock();
    State->Violations = Violations;
}

/*++

    The control device.

--*/
static NTSTATUS NTAPI
ControlDispatch(PDEVICE_OBJECT Device, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Device);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG information = 0;

    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&FmLock, TRUE);
    VfNewRequest();

    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
        break;

    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: {
        FM_CONNECTION *conn = ConnectionOf(sp->FileObject);
        if (conn != NULL) {
            Disconnect(conn);
        }
        break;
    }

    case IRP_MJ_DEVICE_CONTROL: {
        PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
        ULONG inLength = sp->Parameters.DeviceIoControl.InputBufferLength;
        ULONG outLength = sp->Parameters.DeviceIoControl.OutputBufferLength;
        WK_RESULT result = {STATUS_SUCCESS, 0};

        //
        // The request is copied out of the system buffer first: the reply
        // is written into that same buffer.
        //
        PUCHAR request = NULL;
        if (inLength > FM_MAX_MESSAGE + 64) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (inLength != 0) {
            request = (PUCHAR)ExAllocatePoolWithTag(PagedPool, inLength, FM_TAG);
            if (request == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            RtlCopyMemory(request, buffer, inLength);
        }
        switch (sp->Parameters.DeviceIoControl.IoControlCode) {
        case WK_IOCTL_CONNECT:
            if (outLength < sizeof(result)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            result.Status = ConnectClient(sp->FileObject, request, inLength);
            RtlCopyMemory(buffer, &result, sizeof(result));
            information = sizeof(result);
            break;
        case WK_IOCTL_SEND:
            if (outLength < sizeof(result)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            status = SendMessage(sp->FileObject, request, inLength, buffer + sizeof(result),
                                 outLength - sizeof(result), &result);
            if (NT_SUCCESS(status)) {
                RtlCopyMemory(buffer, &result, sizeof(result));
                information = sizeof(result) + result.Information;
            }
            break;
        case WK_IOCTL_CREATE:
            status = PerformCreate(request, inLength, buffer, outLength, &information);
            break;
        case WK_IOCTL_VERIFIER:
            if (inLength < sizeof(ULONG)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            VfPause(*(ULONG *)request == WK_VERIFIER_PAUSE);
            break;
        case WK_IOCTL_STATE:
            if (outLength < sizeof(WK_STATE)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            DescribeState((WK_STATE *)buffer);
            information = sizeof(WK_STATE);
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }
        if (request != NULL) {
            ExFreePoolWithTag(request, FM_TAG);
        }
        break;
    }

    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }

    ExReleaseResourceLite(&FmLock);
    KeLeaveCriticalRegion();

    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS NTAPI
ControlDriverInit(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    UNICODE_STRING device, link;
    NTSTATUS status;

    RtlInitUnicodeString(&device, WK_DEVICE_NAME);
    RtlInitUnicodeString(&link, WK_LINK_NAME);
    status = IoCreateDevice(Driver, 0, &device, FILE_DEVICE_UNKNOWN, 0, FALSE, &ControlDevice);
    if (!NT_SUCCESS(status)) {
        ControlDevice = NULL;
        return status;
    }
    status = IoCreateSymbolicLink(&link, &device);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(ControlDevice);
        ControlDevice = NULL;
        return status;
    }
    LinkMade = TRUE;
    Driver->MajorFunction[IRP_MJ_CREATE] = ControlDispatch;
    Driver->MajorFunction[IRP_MJ_CLEANUP] = ControlDispatch;
    Driver->MajorFunction[IRP_MJ_CLOSE] = ControlDispatch;
    Driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ControlDispatch;
    ControlDriver = Driver;
    return STATUS_SUCCESS;
}

//
// The module's entry: a DLL's, which the loader may call; nothing is done
// until a filter registers.
//
extern "C" LONG NTAPI
FmDllEntry(PVOID Instance, ULONG Reason, PVOID Reserved)
{
    UNREFERENCED_PARAMETER(Instance);
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(Reason);
    return TRUE;
}

