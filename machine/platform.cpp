/*++

Module Name:

    platform.cpp

Abstract:

    The machine's use of the stand-in platform's controls: volumes and links
    (standin/io.h), the driver loader (standin/fltmgr.h), processes
    (standin/security.h), the port sockets (standin/port.h) and the leak
    report (standin/verify.h).

--*/

#include "platform.h"

#include <algorithm>
#include <mutex>

#include <standin/fltmgr.h>
#include <standin/io.h>
#include <standin/port.h>
#include <standin/security.h>
#include <standin/verify.h>

namespace machine
{

namespace
{

std::mutex DriverMutex;
PSTANDIN_DRIVER LoadedDriver = nullptr; // guarded by DriverMutex

} // namespace

NTSTATUS CreateVolumes(const std::string &Volumes)
{
    std::string Mup = Volumes + "/mup";
    std::string Disk = Volumes + "/c";
    return StandinIoCreateDefaultLayout(Mup.c_str(), Disk.c_str());
}

void RemoveVolumes()
{
    (void)StandinIoDeleteSymbolicLink(u"\\??\\UNC");
    (void)StandinIoDeleteSymbolicLink(u"\\??\\C:");
    (void)StandinIoRemoveVolume(u"\\Device\\Mup");
    (void)StandinIoRemoveVolume(u"\\Device\\HarddiskVolume1");
}

NTSTATUS LoadDriver(const std::string &Module)
{
    std::lock_guard<std::mutex> Guard(DriverMutex);
    if (LoadedDriver != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    PSTANDIN_DRIVER Driver = nullptr;
    NTSTATUS Status = StandinLoadDriverModule(Module.c_str(), ServiceKeyPath, &Driver);
    if (NT_SUCCESS(Status)) {
        LoadedDriver = Driver;
    }
    return Status;
}

NTSTATUS UnloadDriver()
{
    std::lock_guard<std::mutex> Guard(DriverMutex);
    if (LoadedDriver == nullptr) {
        return STATUS_NOT_FOUND;
    }
    NTSTATUS Status = StandinUnloadDriver(LoadedDriver);
    if (NT_SUCCESS(Status)) {
        LoadedDriver = nullptr;
    }
    return Status;
}

bool DriverLoaded()
{
    std::lock_guard<std::mutex> Guard(DriverMutex);
    return LoadedDriver != nullptr;
}

NTSTATUS ServePorts(const std::string &State)
{
    return StandinPortServeSockets(State.c_str());
}

void StopServingPorts()
{
    StandinPortStopSockets();
}

OPEN_RESULT OpenAs(const std::u16string &Name, const std::vector<unsigned char> &UserSid,
                   const std::vector<unsigned char> &OwnerSid, const std::vector<std::vector<unsigned char>> &Groups)
{
    OPEN_RESULT Result;
    std::vector<PSID> GroupSids;
    for (const std::vector<unsigned char> &Group : Groups) {
        GroupSids.push_back((PSID)Group.data());
    }
    PSTANDIN_PROCESS Process =
        StandinCreateProcess((PSID)UserSid.data(), (PSID)OwnerSid.data(), (ULONG)GroupSids.size(), GroupSids.data());
    if (Process == nullptr) {
        Result.Status = STATUS_INSUFFICIENT_RESOURCES;
        return Result;
    }

    //
    // The last name can be as long as a counted string allows.
    //
    std::u16string LastName(MAXUSHORT / sizeof(WCHAR), u'\0');
    STANDIN_OPEN_RESULT Open = {};
    Open.LastName.Buffer = LastName.data();
    Open.LastName.MaximumLength = (USHORT)(LastName.size() * sizeof(WCHAR));

    std::u16string Terminated = Name;
    PSTANDIN_PROCESS Previous = StandinAttachProcess(Process);
    (void)StandinIoOpen(Terminated.c_str(), &Open);
    StandinAttachProcess(Previous);
    StandinDestroyProcess(Process);

    Result.Status = Open.Status;
    Result.Reparses = Open.Reparses;
    Result.LastName.assign(LastName.data(), Open.LastName.Length / sizeof(WCHAR));
    return Result;
}

void SetServerReachable(const std::u16string &Server, bool Reachable)
{
    StandinIoSetServerReachable(Server.c_str(), Reachable ? TRUE : FALSE);
}

unsigned long LeakCount()
{
    return StandinLeakCount();
}

std::string DescribeLeaks()
{
    SIZE_T cchNeeded = StandinDescribeLeaks(nullptr, 0);
    std::string Text(cchNeeded + 1, '\0');
    SIZE_T cchWritten = StandinDescribeLeaks(Text.data(), Text.size());
    Text.resize(std::min<SIZE_T>(cchWritten, cchNeeded));
    return Text;
}

} // namespace machine
