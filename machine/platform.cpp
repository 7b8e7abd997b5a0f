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

#include <chrono>
#include <thread>

#include <standin/fltmgr.h>
#include <standin/io.h>
#include <standin/port.h>
#include <standin/security.h>
#include <standin/verify.h>

#include "gorvanediagnose.h"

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

// The links go before the volumes they lead to. Statuses are dropped so that one failed removal
// does not keep the others from being tried.
void RemoveVolumes()
{
    (void)StandinIoDeleteSymbolicLink(u"\\??\\UNC");
    (void)StandinIoDeleteSymbolicLink(u"\\??\\C:");
    (void)StandinIoRemoveVolume(u"\\Device\\Mup");
    (void)StandinIoRemoveVolume(u"\\Device\\HarddiskVolume1");
}

NTSTATUS LoadDriver(const std::string &Module)
{
    // Held across the whole load, so two callers cannot both find the pointer null and load twice.
    // The mutex is not recursive: code run by the load must not call back into a function here
    // that takes it.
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
    // After a refused unload the pointer stays, so the driver still counts as loaded and the
    // unload can be tried again.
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
        // Borrows the bytes of the caller's vectors, which must stay unchanged until the process
        // has been created.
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
    // 65535 / 2 gives 32767 units, and 32767 * 2 is 65534 bytes, so the cast to USHORT loses
    // nothing.
    Open.LastName.MaximumLength = (USHORT)(LastName.size() * sizeof(WCHAR));

    std::u16string Terminated = Name;
    PSTANDIN_PROCESS Previous = StandinAttachProcess(Process);
    (void)StandinIoOpen(Terminated.c_str(), &Open);
    // The thread returns to its earlier process before the new one is destroyed; otherwise it
    // would stay attached to a process that is gone.
    StandinAttachProcess(Previous);
    StandinDestroyProcess(Process);

    Result.Status = Open.Status;
    Result.Reparses = Open.Reparses;
    // Length counts bytes, while assign takes units.
    Result.LastName.assign(LastName.data(), Open.LastName.Length / sizeof(WCHAR));
    return Result;
}

void SetServerReachable(const std::u16string &Server, bool Reachable)
{
    StandinIoSetServerReachable(Server.c_str(), Reachable ? TRUE : FALSE);
}

namespace
{

// These types must match the driver's functions exactly: the symbols are found by name alone and
// cast, so a mismatch is not caught when building.
typedef NTSTATUS (*DIAGNOSE_STATE)(PGORVANE_DIAGNOSTIC_STATE);
typedef NTSTATUS (*DIAGNOSE_SELECTION)(PCUNICODE_STRING, PSID, PVOID, ULONG, PULONG);
typedef NTSTATUS (*DIAGNOSE_ENTRIES)(BOOLEAN, PVOID, ULONG, PULONG);

PVOID LoadedSymbol(const char *pName)
{
    // The lock ends with the return, so the address stays good only while the driver remains
    // loaded.
    std::lock_guard<std::mutex> Guard(DriverMutex);
    return LoadedDriver == nullptr ? nullptr : StandinDriverSymbol(LoadedDriver, pName);
}

//
// Asks a view that fills a buffer until the buffer is large enough: the
// table may grow between two calls.
//
template <typename Call> bool FillBuffer(std::vector<unsigned char> &Buffer, Call &&Ask)
{
    ULONG cbNeeded = 0;
    // The first call offers no buffer and just learns the size. If it succeeds at once, the loop
    // is skipped.
    NTSTATUS Status = Ask(nullptr, 0, &cbNeeded);
    // Suppose 100 bytes are asked for and the table then grows to need 160: the second call fails
    // again, sets cbNeeded to 160, and the third gets a buffer of that size.
    while (Status == STATUS_BUFFER_TOO_SMALL) {
        Buffer.assign(cbNeeded, 0);
        Status = Ask(Buffer.data(), (ULONG)Buffer.size(), &cbNeeded);
    }
    // Cuts the buffer to what the view reported, never beyond what was allocated; a failure leaves
    // it empty.
    Buffer.resize(NT_SUCCESS(Status) ? std::min<size_t>(Buffer.size(), cbNeeded) : 0);
    return NT_SUCCESS(Status);
}

} // namespace

bool QueryDriverState(DRIVER_STATE &State)
{
    DIAGNOSE_STATE pDiagnose = (DIAGNOSE_STATE)LoadedSymbol("DiagnoseState");
    GORVANE_DIAGNOSTIC_STATE Diagnostic = {};
    // On failure State is left as the caller passed it.
    if (pDiagnose == nullptr || !NT_SUCCESS(pDiagnose(&Diagnostic))) {
        return false;
    }
    State.NetworkState = Diagnostic.NetworkState;
    State.FilterMode = Diagnostic.FilterMode;
    State.EntryCount = Diagnostic.EntryCount;
    State.PersistentCount = Diagnostic.PersistentCount;
    State.StoredValueUnread = Diagnostic.StoredValueUnread;
    State.StoredValueAhead = Diagnostic.StoredValueAhead;
    State.KeptValuePending = Diagnostic.KeptValuePending;
    return true;
}

bool QueryDriverSelection(const std::u16string &Path, const std::vector<unsigned char> &OwnerSid,
                          std::vector<unsigned char> &Record)
{
    DIAGNOSE_SELECTION pDiagnose = (DIAGNOSE_SELECTION)LoadedSymbol("DiagnoseSelection");
    // UNICODE_STRING holds its length in bytes as a USHORT, so a path over 32767 units would be
    // cut by the cast below.
    if (pDiagnose == nullptr || Path.size() * sizeof(WCHAR) > MAXUSHORT) {
        return false;
    }
    std::u16string Copy = Path;
    UNICODE_STRING usPath;
    usPath.Buffer = Copy.data();
    usPath.Length = usPath.MaximumLength = (USHORT)(Copy.size() * sizeof(WCHAR));
    std::vector<unsigned char> Sid = OwnerSid;
    PSID pSid = Sid.empty() ? nullptr : (PSID)Sid.data();
    // FillBuffer may keep bytes already in the buffer when its first call succeeds, so an earlier
    // result must be cleared first.
    Record.clear();
    return FillBuffer(Record, [&](PVOID pBuffer, ULONG cbBuffer, PULONG pcbNeeded) {
        return pDiagnose(&usPath, pSid, pBuffer, cbBuffer, pcbNeeded);
    });
}

bool QueryDriverEntries(bool PersistentOnly, std::vector<unsigned char> &Chain)
{
    DIAGNOSE_ENTRIES pDiagnose = (DIAGNOSE_ENTRIES)LoadedSymbol("DiagnoseEntries");
    if (pDiagnose == nullptr) {
        return false;
    }
    Chain.clear();
    return FillBuffer(Chain, [&](PVOID pBuffer, ULONG cbBuffer, PULONG pcbNeeded) {
        return pDiagnose(PersistentOnly ? TRUE : FALSE, pBuffer, cbBuffer, pcbNeeded);
    });
}

std::vector<std::u16string> DriverVolumes()
{
    std::vector<std::u16string> Volumes;
    // Unlike the Query functions, this keeps the lock through its last use of the filter, so
    // UnloadDriver cannot run in between.
    std::lock_guard<std::mutex> Guard(DriverMutex);
    PFLT_FILTER Filter = LoadedDriver == nullptr ? nullptr : StandinDriverFilter(LoadedDriver);
    if (Filter == nullptr) {
        return Volumes;
    }
    for (const char16_t *pVolume : {u"\\Device\\Mup", u"\\Device\\HarddiskVolume1"}) {
        if (StandinFltIsAttached(Filter, pVolume)) {
            Volumes.push_back(pVolume);
        }
    }
    return Volumes;
}

ULONG SetDriverNetworkState(ULONG State)
{
    CONTROL_MESSAGE Message = {};
    Message.Command = CMD_SET_NETWORK_STATE;
    // For this command the Length field carries the new state, not a length.
    Message.Length = State;
    HRESULT Result = 0;
    // Twenty attempts with 50 ms after each busy one make about one second; if all are busy, the
    // last connect result is returned.
    for (int Attempt = 0; Attempt < 20; ++Attempt) {
        PSTANDIN_PORT_CLIENT Client = nullptr;
        Result = StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &Client);
        if (Result == 0) {
            ULONG cbReturned = 0;
            //
            // As the tool sends it: the header and four bytes more.
            //
            Result = StandinPortSendMessage(Client, &Message, CONTROL_MESSAGE_HEADER_SIZE + sizeof(ULONG), nullptr, 0,
                                            &cbReturned);
            StandinPortDisconnect(Client);
            // The message is sent once: a failed send is returned to the caller, not tried again.
            break;
        }
        if ((ULONG)Result != 0x800704D6u) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return (ULONG)Result;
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
    // The leaks may change between the two calls; the smaller count drops the spare terminator and
    // keeps the text within the size first measured.
    Text.resize(std::min<SIZE_T>(cchWritten, cchNeeded));
    return Text;
}

} // namespace machine
