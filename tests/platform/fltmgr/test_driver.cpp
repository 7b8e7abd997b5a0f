/*++

Module Name:

    test_driver.cpp

Abstract:

    A tiny driver module for the loader's tests.  What it does is chosen by
    the last component of its service key:

        Plain           registers, starts filtering; its unload unregisters
        RefuseOnce      its first unload refuses, the next one unregisters
        NoUnregister    its unload returns success without unregistering
        NoStop          registers with FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP
        FailClean       registers, unregisters again and fails
        FailRegistered  fails and leaves its filter registered

    A few exported routines let the tests look at its globals.

--*/

#include <fltKernel.h>

#include <standin/security.h>

#define TEST_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

PFLT_FILTER FilterHandle;
ULONG Generation;
ULONG Creates;
ULONG Unloads;
ULONG UnloadFlags;
BOOLEAN RanInSystemProcess;
WCHAR SeenRegistryPath[256];
USHORT SeenRegistryPathLength;
bool UnregisterOnUnload = true;
bool RefuseNextUnload;

NTSTATUS FLTAPI Unload(FLT_FILTER_UNLOAD_FLAGS Flags)
{
    Unloads++;
    UnloadFlags = Flags;
    if (RefuseNextUnload) {
        RefuseNextUnload = false;
        return STATUS_ACCESS_DENIED;
    }
    if (UnregisterOnUnload) {
        FltUnregisterFilter(FilterHandle);
    }
    return STATUS_SUCCESS;
}

FLT_PREOP_CALLBACK_STATUS FLTAPI PreCreate(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID *)
{
    Creates++;
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

const FLT_OPERATION_REGISTRATION Operations[] = {
    {IRP_MJ_CREATE, 0, PreCreate, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

bool EndsWith(PUNICODE_STRING Path, const char16_t *Suffix)
{
    USHORT Length = 0;
    while (Suffix[Length] != 0) {
        Length++;
    }
    USHORT Have = Path->Length / sizeof(WCHAR);
    if (Have < Length + 1 || Path->Buffer[Have - Length - 1] != u'\\') {
        return false;
    }
    return memcmp(Path->Buffer + Have - Length, Suffix, Length * sizeof(WCHAR)) == 0;
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath)
{
    Generation++;
    PSTANDIN_PROCESS Current = StandinAttachProcess(nullptr);
    RanInSystemProcess = Current == StandinSystemProcess();
    StandinAttachProcess(Current);

    SeenRegistryPathLength = RegistryPath->Length < sizeof(SeenRegistryPath) ? RegistryPath->Length : 0;
    memcpy(SeenRegistryPath, RegistryPath->Buffer, SeenRegistryPathLength);

    FLT_REGISTRATION Registration{};
    Registration.Size = sizeof(Registration);
    Registration.Version = FLT_REGISTRATION_VERSION;
    Registration.OperationRegistration = Operations;
    Registration.FilterUnloadCallback = Unload;
    if (EndsWith(RegistryPath, u"NoStop")) {
        Registration.Flags = FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP;
    }
    UnregisterOnUnload = !EndsWith(RegistryPath, u"NoUnregister");
    RefuseNextUnload = EndsWith(RegistryPath, u"RefuseOnce");

    NTSTATUS Status = FltRegisterFilter(DriverObject, &Registration, &FilterHandle);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (EndsWith(RegistryPath, u"FailRegistered")) {
        return STATUS_UNSUCCESSFUL;
    }
    Status = FltStartFiltering(FilterHandle);
    if (!NT_SUCCESS(Status) || EndsWith(RegistryPath, u"FailClean")) {
        FltUnregisterFilter(FilterHandle);
        return NT_SUCCESS(Status) ? STATUS_INSUFFICIENT_RESOURCES : Status;
    }
    return STATUS_SUCCESS;
}

TEST_DRIVER_EXPORT ULONG TestDriverGeneration(void)
{
    return Generation;
}
TEST_DRIVER_EXPORT ULONG TestDriverCreates(void)
{
    return Creates;
}
TEST_DRIVER_EXPORT ULONG TestDriverUnloads(void)
{
    return Unloads;
}
TEST_DRIVER_EXPORT ULONG TestDriverUnloadFlags(void)
{
    return UnloadFlags;
}
TEST_DRIVER_EXPORT BOOLEAN TestDriverRanInSystemProcess(void)
{
    return RanInSystemProcess;
}

TEST_DRIVER_EXPORT USHORT TestDriverRegistryPath(PWCHAR Buffer, USHORT Size)
{
    USHORT Bytes = SeenRegistryPathLength < Size ? SeenRegistryPathLength : Size;
    memcpy(Buffer, SeenRegistryPath, Bytes);
    return Bytes;
}
