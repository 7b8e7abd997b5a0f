/*++

Module Name:

    test_driver.cpp

Abstract:

    Small driver modules that the machine loads in place of Gorvane to show
    how it treats a driver that misbehaves.  Built twice:

        TEST_DRIVER_LEAKS   registers, starts and unloads properly, but
                            leaves one pool block behind at every load;
        TEST_DRIVER_FAILS   fails DriverEntry with
                            STATUS_INSUFFICIENT_RESOURCES after undoing it;
        TEST_DRIVER_WAITS   starts properly, but only once the file named
                            by STANDIN_TEST_DRIVER_GATE exists (at most 30
                            seconds), so a test sees a start under way.

--*/

#include <fltKernel.h>

#if defined(TEST_DRIVER_WAITS)
#include <stdlib.h>
#include <unistd.h>
#endif

namespace
{

//
// "MLek", the tag of the block left behind (memory order).
//
constexpr ULONG LeakTag = 0x6B654C4Du;

PFLT_FILTER Filter = nullptr;

NTSTATUS FLTAPI Unload(FLT_FILTER_UNLOAD_FLAGS Flags)
{
    UNREFERENCED_PARAMETER(Flags);
    FltUnregisterFilter(Filter);
    Filter = nullptr;
    return STATUS_SUCCESS;
}

const FLT_OPERATION_REGISTRATION Operations[] = {
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

const FLT_REGISTRATION Registration = {
    sizeof(FLT_REGISTRATION), // Size
    FLT_REGISTRATION_VERSION, // Version
    0,                        // Flags
    nullptr,                  // ContextRegistration
    Operations,               // OperationRegistration
    Unload,                   // FilterUnloadCallback
    nullptr,                  // InstanceSetupCallback
    nullptr,                  // InstanceQueryTeardownCallback
    nullptr,                  // InstanceTeardownStartCallback
    nullptr,                  // InstanceTeardownCompleteCallback
    nullptr,                  // GenerateFileNameCallback
    nullptr,                  // NormalizeNameComponentCallback
    nullptr,                  // NormalizeContextCleanupCallback
};

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                             PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
#if defined(TEST_DRIVER_FAILS)
    UNREFERENCED_PARAMETER(DriverObject);
    return STATUS_INSUFFICIENT_RESOURCES;
#else
#if defined(TEST_DRIVER_WAITS)
    const char *pGate = getenv("STANDIN_TEST_DRIVER_GATE");
    for (int i = 0; pGate != nullptr && i < 3000 && access(pGate, F_OK) != 0; i++) {
        usleep(10000);
    }
#else
    if (ExAllocatePoolWithTag(NonPagedPool, 24, LeakTag) == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
#endif
    NTSTATUS Status = FltRegisterFilter(DriverObject, &Registration, &Filter);
    if (NT_SUCCESS(Status)) {
        Status = FltStartFiltering(Filter);
        if (!NT_SUCCESS(Status)) {
            FltUnregisterFilter(Filter);
            Filter = nullptr;
        }
    }
    return Status;
#endif
}
