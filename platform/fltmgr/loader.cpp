/*++

Module Name:

    loader.cpp

Abstract:

    The stand-in's driver loader: a driver module opened by path (or an entry
    routine linked into the caller) gets a fresh DRIVER_OBJECT and its service
    key, and DriverEntry runs in the system process.  Unloading is the Filter
    Manager's service stop: the filter's unload callback, the check that it
    unregistered, then the module is closed so that the next load starts with
    fresh globals.

Environment:

    Stand-in platform, kernel side.

--*/

#include "fltmgr_internal.h"
#include "fltmgr_stack.h"

#include <standin/fltmgr.h>
#include <standin/security.h>
#include <standin/verify.h>

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#define IO_TYPE_DRIVER 4

struct _STANDIN_DRIVER {
    DRIVER_OBJECT Object;
    void *Module = nullptr; // dlopen handle; NULL for an entry routine
    std::u16string RegistryPath;
    std::u16string DriverName;
};

namespace
{

const char Subsystem[] = "loader";

struct LoaderState {
    std::mutex Lock;
    std::vector<PSTANDIN_DRIVER> Loaded; // loaded and not yet unloaded
};

LoaderState &Loader()
{
    static LoaderState *TheState = new LoaderState;
    return *TheState;
}

void Remember(std::vector<PSTANDIN_DRIVER> &List, PSTANDIN_DRIVER Driver)
{
    std::lock_guard<std::mutex> Guard(Loader().Lock);
    List.push_back(Driver);
}

void Forget(std::vector<PSTANDIN_DRIVER> &List, PSTANDIN_DRIVER Driver)
{
    std::lock_guard<std::mutex> Guard(Loader().Lock);
    List.erase(std::remove(List.begin(), List.end(), Driver), List.end());
}

bool IsLoaded(PSTANDIN_DRIVER Driver)
{
    LoaderState &L = Loader();
    std::lock_guard<std::mutex> Guard(L.Lock);
    return std::find(L.Loaded.begin(), L.Loaded.end(), Driver) != L.Loaded.end();
}

void CloseModule(PSTANDIN_DRIVER Driver)
{
    if (Driver->Module != nullptr) {
        dlclose(Driver->Module);
        Driver->Module = nullptr;
    }
}

//
// For reports: the name with every unit outside ASCII shown as '?'.
//
std::string Narrow(const std::u16string &Text)
{
    std::string Result;
    for (char16_t Unit : Text) {
        Result += Unit >= 0x20 && Unit < 0x7F ? (char)Unit : '?';
    }
    return Result;
}

//
// Runs DriverEntry in the system process.  On failure the filter must not be
// left registered; the module is closed at once.
//
NTSTATUS Start(PSTANDIN_DRIVER Driver, PDRIVER_INITIALIZE Entry, PSTANDIN_DRIVER *Result)
{
    memset(&Driver->Object, 0, sizeof(Driver->Object));
    Driver->Object.Type = IO_TYPE_DRIVER;
    Driver->Object.Size = sizeof(DRIVER_OBJECT);

    // The driver's name is \Driver\ and the last component of its service key.
    size_t Last = Driver->RegistryPath.find_last_of(u'\\');
    Driver->DriverName = u"\\Driver\\" + Driver->RegistryPath.substr(Last == std::u16string::npos ? 0 : Last + 1);
    Driver->Object.DriverName.Buffer = Driver->DriverName.data();
    Driver->Object.DriverName.Length = (USHORT)(Driver->DriverName.size() * sizeof(WCHAR));
    Driver->Object.DriverName.MaximumLength = Driver->Object.DriverName.Length;

    UNICODE_STRING RegistryPath;
    RegistryPath.Buffer = Driver->RegistryPath.data();
    RegistryPath.Length = (USHORT)(Driver->RegistryPath.size() * sizeof(WCHAR));
    RegistryPath.MaximumLength = (USHORT)(RegistryPath.Length + sizeof(WCHAR));

    PSTANDIN_PROCESS Previous = StandinAttachProcess(nullptr);
    NTSTATUS Status = Entry(&Driver->Object, &RegistryPath);
    StandinAttachProcess(Previous);

    if (!NT_SUCCESS(Status)) {
        PFLT_FILTER Left = StandinFltFilterOfDriver(&Driver->Object);
        if (Left != nullptr) {
            StandinReportViolation(Subsystem, "DriverEntry of %s failed with 0x%08X and left its filter registered",
                                   Narrow(Driver->DriverName).c_str(), (unsigned)Status);
            // Taken down on the driver's behalf while its code is still mapped.
            FltUnregisterFilter(Left);
        }
        CloseModule(Driver);
        delete Driver;
        return Status;
    }
    Remember(Loader().Loaded, Driver);
    *Result = Driver;
    return STATUS_SUCCESS;
}

bool ValidRegistryPath(PCWSTR RegistryPath)
{
    if (RegistryPath == nullptr) {
        return false;
    }
    size_t Length = std::char_traits<char16_t>::length(RegistryPath);
    return Length != 0 && Length * sizeof(WCHAR) < MAXUSHORT - sizeof(WCHAR);
}

} // namespace

NTSTATUS StandinLoadDriverModule(PCSTR ModulePath, PCWSTR RegistryPath, PSTANDIN_DRIVER *Driver)
{
    if (Driver == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Driver = nullptr;
    if (ModulePath == nullptr || !ValidRegistryPath(RegistryPath)) {
        return STATUS_INVALID_PARAMETER;
    }
    void *Module = dlopen(ModulePath, RTLD_NOW | RTLD_LOCAL);
    if (Module == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto Entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(Module, "DriverEntry"));
    if (Entry == nullptr) {
        dlclose(Module);
        return STATUS_INVALID_PARAMETER;
    }
    auto *Loaded = new _STANDIN_DRIVER;
    Loaded->Module = Module;
    Loaded->RegistryPath = RegistryPath;
    return Start(Loaded, Entry, Driver);
}

NTSTATUS StandinLoadDriverEntry(PDRIVER_INITIALIZE DriverEntry, PCWSTR RegistryPath, PSTANDIN_DRIVER *Driver)
{
    if (Driver == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Driver = nullptr;
    if (DriverEntry == nullptr || !ValidRegistryPath(RegistryPath)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *Loaded = new _STANDIN_DRIVER;
    Loaded->RegistryPath = RegistryPath;
    return Start(Loaded, DriverEntry, Driver);
}

NTSTATUS StandinUnloadDriver(PSTANDIN_DRIVER Driver)
{
    if (Driver == nullptr || !IsLoaded(Driver)) {
        StandinReportViolation(Subsystem, "unload of a driver %p that is not loaded", (void *)Driver);
        return STATUS_INVALID_PARAMETER;
    }
    PFLT_FILTER Filter = StandinFltFilterOfDriver(&Driver->Object);
    if (Filter != nullptr) {
        FLT_REGISTRATION Registration;
        if (!StandinFltRegistrationOf(Filter, &Registration)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (Registration.FilterUnloadCallback == nullptr ||
            (Registration.Flags & FLTFL_REGISTRATION_DO_NOT_SUPPORT_SERVICE_STOP) != 0) {
            return STATUS_NOT_SUPPORTED;
        }
        // Not under the rundown: the callback unregisters the filter, which
        // waits for every callback under the rundown to end.
        PSTANDIN_PROCESS Previous = StandinAttachProcess(nullptr);
        NTSTATUS Status = Registration.FilterUnloadCallback(0);
        StandinAttachProcess(Previous);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        if (StandinFltIsRegistered(Filter)) {
            StandinReportViolation(Subsystem, "the filter of %s is still registered after its unload callback returned",
                                   Narrow(Driver->DriverName).c_str());
            // Taken down on the driver's behalf while its code is still mapped.
            FltUnregisterFilter(Filter);
        }
    }
    Forget(Loader().Loaded, Driver);
    CloseModule(Driver);
    delete Driver;
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT StandinDriverObject(PSTANDIN_DRIVER Driver)
{
    return Driver == nullptr ? nullptr : &Driver->Object;
}

PFLT_FILTER StandinDriverFilter(PSTANDIN_DRIVER Driver)
{
    return Driver == nullptr ? nullptr : StandinFltFilterOfDriver(&Driver->Object);
}

PVOID StandinDriverSymbol(PSTANDIN_DRIVER Driver, PCSTR Name)
{
    if (Driver == nullptr || Driver->Module == nullptr || Name == nullptr) {
        return nullptr;
    }
    return dlsym(Driver->Module, Name);
}

void StandinLoaderReset()
{
    LoaderState &L = Loader();
    std::vector<PSTANDIN_DRIVER> Drivers;
    {
        std::lock_guard<std::mutex> Guard(L.Lock);
        Drivers.swap(L.Loaded);
    }
    // Left over by a test: closed without calling the driver again.
    for (PSTANDIN_DRIVER Driver : Drivers) {
        CloseModule(Driver);
        delete Driver;
    }
}
