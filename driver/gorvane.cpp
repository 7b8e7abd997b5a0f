/*++

Module Name:

    gorvane.cpp

Abstract:

    The driver's main module: DriverEntry and the unload, the registration
    with the Filter Manager, the instance and device-control callbacks, and
    the control port with its connect, disconnect and message callbacks.

Environment:

    Kernel mode.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(INIT, DriverEntry)
#pragma alloc_text(PAGE, FilterUnloadCallback)
#pragma alloc_text(PAGE, InstanceSetupCallback)
#pragma alloc_text(PAGE, InstanceTeardownStartCallback)
#pragma alloc_text(PAGE, CreateControlPort)
#pragma alloc_text(PAGE, PortConnectNotify)
#pragma alloc_text(PAGE, PortDisconnectNotify)
#pragma alloc_text(PAGE, PortMessageNotify)
#endif

ULONG volatile NetworkState = 0;
ULONG FilterMode = 0;
UNICODE_STRING ServiceRegistryPath = {0, 0, NULL};
PFLT_FILTER FilterHandle = NULL;
PFLT_PORT ServerPort = NULL;

//
// The control port admits one client at a time.
//
#define CONTROL_PORT_MAX_CONNECTIONS 1

//
// Size rules of a control message: the smallest request, and the constant by
// which a request must exceed its declared Length.
//
#define CONTROL_MESSAGE_MIN_SIZE 12
#define CONTROL_MESSAGE_LENGTH_SLACK 11

static const FLT_OPERATION_REGISTRATION Callbacks[] = {
    {
        IRP_MJ_CREATE,             // MajorFunction
        0,                         // Flags
        PreCreateCallback,         // PreOperation
        PostCreateCallback,        // PostOperation
        NULL                       // Reserved1
    },
    {
        IRP_MJ_DEVICE_CONTROL,     // MajorFunction
        0,                         // Flags
        PreDeviceControlCallback,  // PreOperation
        NULL,                      // PostOperation
        NULL                       // Reserved1
    },
    {
        IRP_MJ_OPERATION_END,      // MajorFunction
        0,                         // Flags
        NULL,                      // PreOperation
        NULL,                      // PostOperation
        NULL                       // Reserved1
    },
};

static const FLT_REGISTRATION FilterRegistration = {
    sizeof(FLT_REGISTRATION),       // Size
    FLT_REGISTRATION_VERSION_0200,  // Version
    0,                              // Flags
    NULL,                           // ContextRegistration
    Callbacks,                      // OperationRegistration
    FilterUnloadCallback,           // FilterUnloadCallback
    InstanceSetupCallback,          // InstanceSetupCallback
    NULL,                           // InstanceQueryTeardownCallback
    InstanceTeardownStartCallback,  // InstanceTeardownStartCallback
    NULL,                           // InstanceTeardownCompleteCallback
    NULL,                           // GenerateFileNameCallback
    NULL,                           // NormalizeNameComponentCallback
    NULL                            // NormalizeContextCleanupCallback
};

/*++

Routine Description:

    Takes the driver down, on unload and after a failed start alike: first
    every outside call ends (no client can connect once the port is closed,
    and no callback runs once the filter is unregistered), and only then are
    the entries freed, the lock deleted and the path copy freed.

--*/
static VOID
TearDownDriver(VOID)
{
    PAGED_CODE();

    if (ServerPort != NULL) {
        FltCloseCommunicationPort(ServerPort);
        ServerPort = NULL;
    }

    if (FilterHandle != NULL) {
        FltUnregisterFilter(FilterHandle);
        FilterHandle = NULL;
    }

    FreeReparseEntries();
    ExDeleteResourceLite(&TableLock);
    ExDeleteResourceLite(&CommitLock);

    if (ServiceRegistryPath.Buffer != NULL) {
        ExFreePoolWithTag(ServiceRegistryPath.Buffer, 0);
        ServiceRegistryPath.Buffer = NULL;
    }
}

/*++

Routine Description:

    Starts the driver: the table's lock, the network state, the copy of the
    service key path, FilterMode and the stored entries, the registration,
    the control port, and filtering.  A step that fails undoes the start in
    the teardown order: outside calls first (port, filter), then the entries,
    the lock and the path copy.

Arguments:

    DriverObject - the driver's object.

    RegistryPath - the driver's service key.

Return Value:

    STATUS_SUCCESS once filtering has started, otherwise the first failure.

--*/
NTSTATUS NTAPI
DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath)
{
    NTSTATUS status;

    PAGED_CODE();

    status = ExInitializeResourceLite(&TableLock);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ExInitializeResourceLite(&CommitLock);
    if (!NT_SUCCESS(status)) {
        ExDeleteResourceLite(&TableLock);
        return status;
    }

    WriteULongNoFence(&NetworkState, 1);

    ServiceRegistryPath.Length = RegistryPath->Length;
    ServiceRegistryPath.MaximumLength = RegistryPath->MaximumLength;
    ServiceRegistryPath.Buffer =
        (PWCH)ExAllocatePoolWithTag(PagedPool, RegistryPath->MaximumLength, GORVANE_TAG_GENERAL);
    if (ServiceRegistryPath.Buffer == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto DriverEntryCleanup;
    }
    RtlCopyMemory(ServiceRegistryPath.Buffer, RegistryPath->Buffer, RegistryPath->Length);

    status = ReadFilterMode();
    if (!NT_SUCCESS(status)) {
        goto DriverEntryCleanup;
    }

    //
    // The entries are in the table before any create or port request can
    // reach it.  A failed load keeps what it added and does not stop the start.
    //
    LoadPersistentEntries();

    status = FltRegisterFilter(DriverObject, &FilterRegistration, &FilterHandle);
    if (!NT_SUCCESS(status)) {
        FilterHandle = NULL;
        goto DriverEntryCleanup;
    }

    status = CreateControlPort();
    if (!NT_SUCCESS(status)) {
        ServerPort = NULL;
        goto DriverEntryCleanup;
    }

    status = FltStartFiltering(FilterHandle);

DriverEntryCleanup:

    if (!NT_SUCCESS(status)) {
        TearDownDriver();
    }

    return status;
}

/*++

Routine Description:

    Unloads the driver (see TearDownDriver).  Nothing is written to the
    registry: every change was saved when it was made.

Arguments:

    Flags - not looked at: an unload is never refused.

Return Value:

    STATUS_SUCCESS.

--*/
NTSTATUS FLTAPI
FilterUnloadCallback(_In_ FLT_FILTER_UNLOAD_FLAGS Flags)
{
    UNREFERENCED_PARAMETER(Flags);

    PAGED_CODE();

    TearDownDriver();

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Attaches to network file-system volumes only, for automatic and manual
    attachment alike.  An instance holds no state.

Return Value:

    STATUS_SUCCESS for a network file system, else STATUS_FLT_DO_NOT_ATTACH.

--*/
NTSTATUS FLTAPI
InstanceSetupCallback(_In_ PCFLT_RELATED_OBJECTS FltObjects, _In_ FLT_INSTANCE_SETUP_FLAGS Flags,
                      _In_ DEVICE_TYPE VolumeDeviceType, _In_ FLT_FILESYSTEM_TYPE VolumeFilesystemType)
{
    UNREFERENCED_PARAMETER(FltObjects);
    UNREFERENCED_PARAMETER(Flags);
    UNREFERENCED_PARAMETER(VolumeFilesystemType);

    PAGED_CODE();

    if (VolumeDeviceType != FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        return STATUS_FLT_DO_NOT_ATTACH;
    }

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    An instance holds nothing, so tearing it down needs no work.

--*/
VOID FLTAPI
InstanceTeardownStartCallback(_In_ PCFLT_RELATED_OBJECTS FltObjects, _In_ FLT_INSTANCE_TEARDOWN_FLAGS Reason)
{
    UNREFERENCED_PARAMETER(FltObjects);
    UNREFERENCED_PARAMETER(Reason);

    PAGED_CODE();
}

/*++

Routine Description:

    Lets every device-control request pass unchanged, asking for no
    post-operation call.

--*/
FLT_PREOP_CALLBACK_STATUS FLTAPI
PreDeviceControlCallback(_Inout_ PFLT_CALLBACK_DATA Data, _In_ PCFLT_RELATED_OBJECTS FltObjects,
                         _Flt_CompletionContext_Outptr_ PVOID *CompletionContext)
{
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(FltObjects);
    UNREFERENCED_PARAMETER(CompletionContext);

    return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

/*++

Routine Description:

    Creates the control port "\Gorvane" on the registered filter, with the
    default security (system and administrators only) and one connection at a
    time.  The security descriptor is needed only while the port is created.

Return Value:

    STATUS_SUCCESS, or the failure of building the descriptor or creating the
    port.

--*/
NTSTATUS
CreateControlPort(VOID)
{
    NTSTATUS status;
    PSECURITY_DESCRIPTOR pSecurityDescriptor = NULL;
    OBJECT_ATTRIBUTES ObjectAttributes;
    UNICODE_STRING usPortName;

    PAGED_CODE();

    status = FltBuildDefaultSecurityDescriptor(&pSecurityDescriptor, FLT_PORT_ALL_ACCESS);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    RtlInitUnicodeString(&usPortName, GORVANE_PORT_NAME);
    InitializeObjectAttributes(&ObjectAttributes, &usPortName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               pSecurityDescriptor);

    status = FltCreateCommunicationPort(FilterHandle, &ServerPort, &ObjectAttributes, NULL, PortConnectNotify,
                                        PortDisconnectNotify, PortMessageNotify, CONTROL_PORT_MAX_CONNECTIONS);

    FltFreeSecurityDescriptor(pSecurityDescriptor);

    return status;
}

/*++

Routine Description:

    Accepts a client: the connection's cookie is one block that holds the
    client's port, the only state of a connection.

Return Value:

    STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES, which refuses the
    connection.

--*/
NTSTATUS FLTAPI
PortConnectNotify(_In_ PFLT_PORT ClientPort, _In_opt_ PVOID ServerPortCookie,
                  _In_reads_bytes_opt_(SizeOfContext) PVOID ConnectionContext, _In_ ULONG SizeOfContext,
                  _Outptr_result_maybenull_ PVOID *ConnectionPortCookie)
{
    PFLT_PORT *pConnectionCookie;

    PAGED_CODE();

    UNREFERENCED_PARAMETER(ServerPortCookie);
    UNREFERENCED_PARAMETER(ConnectionContext);
    UNREFERENCED_PARAMETER(SizeOfContext);

    pConnectionCookie = (PFLT_PORT *)ExAllocatePoolWithTag(NonPagedPool, sizeof(PFLT_PORT), GORVANE_TAG_GENERAL);
    if (pConnectionCookie == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *pConnectionCookie = ClientPort;
    *ConnectionPortCookie = pConnectionCookie;

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Ends a connection: closes the client's port and frees the cookie.

--*/
VOID FLTAPI
PortDisconnectNotify(_In_opt_ PVOID ConnectionCookie)
{
    PFLT_PORT *pConnectionCookie = (PFLT_PORT *)ConnectionCookie;

    PAGED_CODE();

    FltCloseClientPort(FilterHandle, pConnectionCookie);
    ExFreePoolWithTag(pConnectionCookie, 0);
}

/*++

Routine Description:

    Dispatches one control request.  The rules, in this order, the first one
    broken deciding the result:

    1. no request at all, 2. fewer than 12 bytes, 3. fewer than Length + 11
       bytes (exact unsigned arithmetic, so a Length near 0xFFFFFFFF fails),
    4. commands 1 to 3: the record's header, names and SID must lie inside
       the request (18 + FilterNameLength + ReparseNameLength + SidLength
       bytes) before the operation reads any of it,
    5. command 4 sets NetworkState to Length when it is 0 or 1,
    6. any other command is refused.

    Every refusal is STATUS_INVALID_PARAMETER and changes nothing.  A reply
    buffer that is NULL counts as length 0.

    The request is the client's memory, which the client's other threads may
    change while it is handled, and which may be slow to reach.  Command,
    Length and the record's header are captured first, in one copy, and
    every rule and every operation goes by that copy alone; the operations
    copy the record's names and SID once, by its lengths, through
    CaptureFromClient (gorvaneuser), into a block of their own (for an add
    the node that keeps them) before they take TableLock, and a listing
    writes the reply after releasing it.  Only the record's data is copied,
    never more than the request holds nor more than a record can carry.  A
    request whose memory turns out not to be readable fails with
    STATUS_INVALID_USER_BUFFER.  The messages come from FilterSendMessage,
    so both buffers are a user-mode client's (UserMode): each range is
    probed before it is reached.

    Adds and removes whose change reaches the stored value report the
    failure of its save, with the change undone, and the failure of the
    flush that follows a save (gorvanereparsesupport).

Return Value:

    The status of the operation (a registry failure included),
    STATUS_INVALID_PARAMETER, or STATUS_INVALID_USER_BUFFER.

--*/
NTSTATUS FLTAPI
PortMessageNotify(_In_opt_ PVOID PortCookie, _In_reads_bytes_opt_(InputBufferLength) PVOID InputBuffer,
                  _In_ ULONG InputBufferLength,
                  _Out_writes_bytes_to_opt_(OutputBufferLength, *ReturnOutputBufferLength) PVOID OutputBuffer,
                  _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength)
{
    NTSTATUS status = STATUS_SUCCESS;
    CONTROL_MESSAGE Message;
    ULONG cbCaptured;
    ULONG ulRecordEnd;
    const UCHAR *pRecordData;

    PAGED_CODE();

    UNREFERENCED_PARAMETER(PortCookie);

    *ReturnOutputBufferLength = 0;
    if (OutputBuffer == NULL) {
        OutputBufferLength = 0;
    }

    if (InputBuffer == NULL || InputBufferLength < CONTROL_MESSAGE_MIN_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }

    //
    // The message header always; the record's header too when the request is
    // long enough to hold one.
    //
    RtlZeroMemory(&Message, sizeof(Message));
    cbCaptured = InputBufferLength < sizeof(CONTROL_MESSAGE) ? CONTROL_MESSAGE_HEADER_SIZE : sizeof(CONTROL_MESSAGE);

    GV_TRY
    {
        CaptureFromClient(&Message, InputBuffer, cbCaptured, UserMode);
    }
    GV_EXCEPT
    {
        status = STATUS_INVALID_USER_BUFFER;
    }

    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (Message.Length > InputBufferLength - CONTROL_MESSAGE_LENGTH_SLACK) {
        return STATUS_INVALID_PARAMETER;
    }

    status = STATUS_INVALID_PARAMETER;

    switch (Message.Command) {

    case CMD_SET_FILTER:
    case CMD_QUERY_FILTERS:
    case CMD_REMOVE_FILTER:

        if (InputBufferLength < sizeof(CONTROL_MESSAGE)) {
            break;
        }
        ulRecordEnd = sizeof(CONTROL_MESSAGE) + (ULONG)Message.Record.FilterNameLength +
                      Message.Record.ReparseNameLength + Message.Record.SidLength;
        if (InputBufferLength < ulRecordEnd) {
            break;
        }

        pRecordData = (const UCHAR *)InputBuffer + sizeof(CONTROL_MESSAGE);
        if (Message.Command == CMD_SET_FILTER) {
            status = AddCapturedReparseEntry(&Message.Record, pRecordData, UserMode, TRUE);
        } else if (Message.Command == CMD_QUERY_FILTERS) {
            status = QueryCapturedReparseEntries(&Message.Record, pRecordData, UserMode, OutputBuffer,
                                                 OutputBufferLength, ReturnOutputBufferLength);
        } else {
            status = RemoveCapturedReparseEntry(&Message.Record, pRecordData, UserMode);
        }
        break;

    case CMD_SET_NETWORK_STATE:

        if (Message.Length <= 1) {
            WriteULongNoFence(&NetworkState, Message.Length);
            status = STATUS_SUCCESS;
        }
        break;

    default:
        break;
    }

    return status;
}
