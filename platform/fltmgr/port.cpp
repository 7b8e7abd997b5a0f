/*++

Module Name:

    port.cpp

Abstract:

    The stand-in Filter Manager's communication ports: default port security,
    server ports by name, connections with their client ports, message
    delivery into the driver's callbacks with private copies of the buffers
    (or, for the hostile client, the client's own live buffers), the
    disconnect of every client when a filter is unregistered, and the
    in-process client that tests and the socket transport use.

    Every call into a driver's port callbacks runs under the filter's rundown,
    except the disconnects made by the unregistering of the filter itself,
    which runs them after it stopped new callbacks.  A connection's
    PortDisconnectNotify runs exactly once, after every message of that
    connection has returned, whichever side ends it.

Environment:

    Stand-in platform, kernel side (libstandin on the host).

--*/

#include <standin/pool.h>
#include <standin/port.h>
#include <standin/verify.h>
#include <standin/wire.h>

#include "fltmgr_internal.h"
#include "kernel/kernel_internal.h"
#include "port_internal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace standin::port
{

enum class PortKind : ULONG { Server = 0x76725350 /* 'PSrv' */, Client = 0x746C4350 /* 'PClt' */ };

enum class ConnectionState { Connecting, Connected, Disconnecting, Disconnected };

struct ServerPort {
    // Fixed at creation.
    PFLT_FILTER Filter = nullptr;
    std::u16string Name;
    std::u16string FoldedName;
    std::string FileName;
    PVOID Cookie = nullptr;
    PFLT_CONNECT_NOTIFY ConnectNotify = nullptr;
    PFLT_DISCONNECT_NOTIFY DisconnectNotify = nullptr;
    PFLT_MESSAGE_NOTIFY MessageNotify = nullptr;
    LONG MaxConnections = 0;

    // Guarded by the ports' lock.
    PFLT_PORT Handle = nullptr;                           // the driver's handle until FltCloseCommunicationPort
    bool Closed = false;                                  // FltCloseCommunicationPort was called
    bool FilterGone = false;                              // the filter is being unregistered
    std::vector<std::shared_ptr<Connection>> Connections; // admitted and not yet disconnected
};

struct Connection {
    std::shared_ptr<ServerPort> Server;

    // Guarded by the ports' lock.
    ConnectionState State = ConnectionState::Connecting;
    PVOID Cookie = nullptr;         // the driver's connection cookie
    PFLT_PORT ClientPort = nullptr; // the driver's client port until FltCloseClientPort
    bool ClientGone = false;        // the client's end went away
    bool ClientLeaving = false;     // a DisconnectConnection is taking the client's end down
    bool Broken = false;            // the driver closed its client port before the disconnect
    ULONG Busy = 0;                 // threads in (or about to enter) the driver for it
    std::function<void()> OnBroken;
};

} // namespace standin::port

//
// The object behind every PFLT_PORT the driver holds.
//
struct _FLT_PORT {
    standin::port::PortKind Kind;
    std::shared_ptr<standin::port::ServerPort> Server;
    std::shared_ptr<standin::port::Connection> Connection;
};

//
// The in-process client's handle.
//
struct _STANDIN_PORT_CLIENT {
    std::shared_ptr<standin::port::Connection> Connection;
};

namespace standin::port
{
namespace
{

constexpr ULONG DefaultSecurityMagic = 0x64536450; // 'PdSd'

//
// What FltBuildDefaultSecurityDescriptor hands out: it stands for a descriptor
// whose access list grants DesiredAccess to the system and administrators
// only.
//
struct DefaultSecurity {
    ULONG Magic;
    ACCESS_MASK DesiredAccess;
    UCHAR SystemSid[12];         // S-1-5-18
    UCHAR AdministratorsSid[16]; // S-1-5-32-544
};

struct Fault {
    ULONG Countdown = 0;
    NTSTATUS Status = STATUS_SUCCESS;

    // TRUE when this call is the one that fails.
    bool Hit(NTSTATUS *StatusOut)
    {
        if (Countdown == 0) {
            return false;
        }
        if (--Countdown != 0) {
            return false;
        }
        *StatusOut = Status;
        return true;
    }
};

struct PortsState {
    std::mutex Lock;
    std::condition_variable Changed;
    // Server ports that are open, or closed with connections left.
    std::vector<std::shared_ptr<ServerPort>> Servers;
    // Every PFLT_PORT handed to a driver and not closed yet.
    std::unordered_set<PFLT_PORT> Handles;
    PortObserver *Observer = nullptr;
    Fault CreateFault;
    Fault SecurityFault;
};

PortsState &Ports()
{
    static PortsState *state = new PortsState;
    return *state;
}

std::u16string FoldName(const std::u16string &Name)
{
    std::u16string folded(Name);
    for (char16_t &wch : folded) {
        wch = StandinWireUpcaseUnit(wch);
    }
    return folded;
}

//
// Drops Server from the list once it is closed and has no connection left.
// Lock held.
//
void ForgetServerIfDone(PortsState &State, const std::shared_ptr<ServerPort> &Server)
{
    if (Server->Closed && Server->Connections.empty()) {
        auto it = std::find(State.Servers.begin(), State.Servers.end(), Server);
        if (it != State.Servers.end()) {
            State.Servers.erase(it);
        }
    }
}

//
// The disconnect notify of Conn has returned: the connection is gone.  Lock
// held.  Returns the text of a violation to report once the lock is dropped
// (empty when the driver closed its client port as it must).
//
std::string FinishDisconnect(PortsState &State, const std::shared_ptr<Connection> &Conn)
{
    std::string violation;
    const std::shared_ptr<ServerPort> &server = Conn->Server;

    Conn->State = ConnectionState::Disconnected;
    if (Conn->ClientPort != nullptr) {
        char text[256];
        snprintf(text, sizeof text,
                 "PortDisconnectNotify of port \\%s returned without FltCloseClientPort on client port %p",
                 server->FileName.c_str(), static_cast<void *>(Conn->ClientPort));
        violation = text;
        State.Handles.erase(Conn->ClientPort);
        delete Conn->ClientPort;
        Conn->ClientPort = nullptr;
    }
    auto it = std::find(server->Connections.begin(), server->Connections.end(), Conn);
    if (it != server->Connections.end()) {
        server->Connections.erase(it);
    }
    ForgetServerIfDone(State, server);
    State.Changed.notify_all();
    return violation;
}

void ReportIfAny(const std::string &Violation)
{
    if (!Violation.empty()) {
        StandinReportViolation("fltmgr", "%s", Violation.c_str());
    }
}

std::shared_ptr<ServerPort> FindOpenServer(PortsState &State, const std::u16string &FoldedName)
{
    for (const std::shared_ptr<ServerPort> &server : State.Servers) {
        if (!server->Closed && server->FoldedName == FoldedName) {
            return server;
        }
    }
    return nullptr;
}

void ResetPorts();
ULONG PortLeakHook(PCHAR Buffer, SIZE_T Size);

//
// Registers the reset and leak hooks when the library is loaded.
//
struct HookRegistration {
    HookRegistration()
    {
        StandinRegisterResetHook(ResetPorts);
        StandinRegisterLeakHook(PortLeakHook);
    }
};
HookRegistration TheHookRegistration;

} // namespace

const std::string &PortFileName(const ServerPort &Server)
{
    return Server.FileName;
}

void SetPortObserver(PortObserver *Observer)
{
    PortsState &state = Ports();
    std::lock_guard<std::mutex> guard(state.Lock);

    state.Observer = Observer;
    if (Observer != nullptr) {
        for (const std::shared_ptr<ServerPort> &server : state.Servers) {
            if (!server->Closed && !server->FilterGone) {
                Observer->PortOpened(server);
            }
        }
    }
}

NTSTATUS ConnectToServer(const std::shared_ptr<ServerPort> &Server, const void *Context, ULONG SizeOfContext,
                         std::function<void()> OnBroken, std::shared_ptr<Connection> *Out)
{
    PortsState &state = Ports();
    std::shared_ptr<Connection> conn;
    PFLT_PORT clientPort = nullptr;
    PVOID cookie = nullptr;
    NTSTATUS status;

    *Out = nullptr;
    if (Context == nullptr && SizeOfContext != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(state.Lock);
        if (Server->Closed || Server->FilterGone) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (Server->Connections.size() >= static_cast<size_t>(Server->MaxConnections)) {
            return STATUS_CONNECTION_COUNT_LIMIT;
        }
        conn = std::make_shared<Connection>();
        conn->Server = Server;
        conn->Busy = 1;
        conn->OnBroken = std::move(OnBroken);
        clientPort = new _FLT_PORT{PortKind::Client, nullptr, conn};
        conn->ClientPort = clientPort;
        state.Handles.insert(clientPort);
        Server->Connections.push_back(conn);
    }

    if (!StandinFltAcquireRundown(Server->Filter)) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
        //
        // The driver reads a copy exactly as long as the context.
        //
        std::unique_ptr<UCHAR[]> contextCopy;
        if (SizeOfContext != 0) {
            contextCopy.reset(new UCHAR[SizeOfContext]);
            memcpy(contextCopy.get(), Context, SizeOfContext);
        }
        status = Server->ConnectNotify(clientPort, Server->Cookie, contextCopy.get(), SizeOfContext, &cookie);
        StandinFltReleaseRundown(Server->Filter);
    }

    std::lock_guard<std::mutex> guard(state.Lock);
    conn->Busy = 0;
    if (NT_SUCCESS(status)) {
        conn->Cookie = cookie;
        conn->State = ConnectionState::Connected;
        *Out = conn;
    } else {
        //
        // A refused connection leaves nothing behind: its client port is no
        // longer valid, whether or not the driver closed it.
        //
        conn->State = ConnectionState::Disconnected;
        if (conn->ClientPort != nullptr) {
            state.Handles.erase(conn->ClientPort);
            delete conn->ClientPort;
            conn->ClientPort = nullptr;
        }
        auto it = std::find(Server->Connections.begin(), Server->Connections.end(), conn);
        if (it != Server->Connections.end()) {
            Server->Connections.erase(it);
        }
        ForgetServerIfDone(state, Server);
    }
    state.Changed.notify_all();
    return status;
}

namespace
{

//
// A live delivery (StandinPortSendMessageLive) on the thread that makes it.
// Its hook, if any, runs at each platform call of that thread while the
// driver handles the message; the platform-call hook is set while at least
// one such delivery is under way.
//
struct LiveDelivery {
    STANDIN_PORT_LIVE_HOOK Hook = nullptr;
    PVOID Context = nullptr;
    ULONG Calls = 0;
    bool InHook = false;
};

thread_local LiveDelivery *CurrentLiveDelivery = nullptr;

std::mutex LiveHookLock;
ULONG LiveHookUsers = 0;

void LivePlatformCall(PCSTR Routine)
{
    LiveDelivery *live = CurrentLiveDelivery;
    if (live == nullptr || live->Hook == nullptr || live->InHook) {
        return;
    }
    live->InHook = true;
    live->Hook(live->Context, Routine, ++live->Calls);
    live->InHook = false;
}

void UseLiveHook(bool Use)
{
    std::lock_guard<std::mutex> guard(LiveHookLock);
    if (Use) {
        if (LiveHookUsers++ == 0) {
            StandinSetPlatformCallHook(LivePlatformCall);
        }
    } else if (--LiveHookUsers == 0) {
        StandinSetPlatformCallHook(nullptr);
    }
}

//
// Delivers one message.  Normally the driver gets private copies exactly as
// long as the caller said, and the reply is copied back; a live delivery
// hands it the caller's own buffers, as the platform does.
//
NTSTATUS DeliverMessage(const std::shared_ptr<Connection> &Conn, const void *In, ULONG InSize, void *Out, ULONG OutSize,
                        ULONG *Returned, LiveDelivery *Live)
{
    PortsState &state = Ports();
    const std::shared_ptr<ServerPort> &server = Conn->Server;
    PVOID cookie;
    ULONG returned = 0;
    NTSTATUS status;

    *Returned = 0;
    if ((In == nullptr && InSize != 0) || (Out == nullptr && OutSize != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> guard(state.Lock);
        if (Conn->State != ConnectionState::Connected || Conn->ClientGone || Conn->Broken) {
            return STATUS_PORT_DISCONNECTED;
        }
        if (server->MessageNotify == nullptr) {
            return STATUS_NOT_SUPPORTED;
        }
        Conn->Busy++;
        cookie = Conn->Cookie;
    }

    if (!StandinFltAcquireRundown(server->Filter)) {
        status = STATUS_PORT_DISCONNECTED;
    } else {
        //
        // Private copies exactly as long as the caller said: a driver that
        // reads or writes beyond them touches memory that is not its own.  A
        // live delivery gives the driver the caller's blocks themselves, which
        // the caller may change while the driver reads them.
        //
        std::unique_ptr<UCHAR[]> inCopy;
        std::unique_ptr<UCHAR[]> outCopy;
        PVOID inBuffer = const_cast<void *>(In);
        PVOID outBuffer = Out;
        if (Live == nullptr) {
            if (InSize != 0) {
                inCopy.reset(new UCHAR[InSize]);
                memcpy(inCopy.get(), In, InSize);
            }
            if (OutSize != 0) {
                outCopy.reset(new UCHAR[OutSize]);
                memset(outCopy.get(), 0xCD, OutSize);
            }
            inBuffer = inCopy.get();
            outBuffer = outCopy.get();
        }
        //
        // These buffers are the client's memory while the driver handles
        // the message: what its ProbeForRead and ProbeForWrite accept.
        //
        const standin::kernel::ClientBuffers client{inBuffer, InSize, outBuffer, OutSize};
        const standin::kernel::ClientBuffers *previous = standin::kernel::SetClientBuffers(&client);
        CurrentLiveDelivery = Live;
        status = server->MessageNotify(cookie, inBuffer, InSize, outBuffer, OutSize, &returned);
        CurrentLiveDelivery = nullptr;
        standin::kernel::SetClientBuffers(previous);
        StandinFltReleaseRundown(server->Filter);

        if (returned > OutSize) {
            StandinReportViolation(
                "fltmgr", "PortMessageNotify of port \\%s returned %u bytes for a reply buffer of %u",
                server->FileName.c_str(), static_cast<unsigned>(returned), static_cast<unsigned>(OutSize));
            returned = OutSize;
        }
        //
        // An error status returns no data; a success or warning status
        // returns what the driver wrote.
        //
        if ((static_cast<ULONG>(status) >> 30) == 3) {
            returned = 0;
        }
        if (returned != 0 && Live == nullptr) {
            memcpy(Out, outCopy.get(), returned);
        }
        *Returned = returned;
    }

    std::lock_guard<std::mutex> guard(state.Lock);
    Conn->Busy--;
    state.Changed.notify_all();
    return status;
}

} // namespace

NTSTATUS SendOnConnection(const std::shared_ptr<Connection> &Conn, const void *In, ULONG InSize, void *Out,
                          ULONG OutSize, ULONG *Returned)
{
    return DeliverMessage(Conn, In, InSize, Out, OutSize, Returned, nullptr);
}

void DisconnectConnection(const std::shared_ptr<Connection> &Conn)
{
    PortsState &state = Ports();
    std::unique_lock<std::mutex> lock(state.Lock);
    const std::shared_ptr<ServerPort> &server = Conn->Server;
    PVOID cookie;
    std::string violation;

    if (Conn->ClientGone) {
        //
        // Another thread is taking the client's end down (the session that
        // saw its client close, and the next connect reaping dead peers, may
        // both get here).  Return only once it has finished, so that when
        // any caller returns the connection no longer counts against
        // MaxConnections.
        //
        state.Changed.wait(lock, [&] { return !Conn->ClientLeaving; });
        return;
    }
    Conn->ClientGone = true;
    Conn->ClientLeaving = true;
    state.Changed.wait(lock, [&] { return Conn->Busy == 0 && Conn->State != ConnectionState::Disconnecting; });
    if (Conn->State != ConnectionState::Connected) {
        Conn->ClientLeaving = false;
        state.Changed.notify_all();
        return;
    }
    Conn->State = ConnectionState::Disconnecting;
    cookie = Conn->Cookie;
    lock.unlock();

    if (!StandinFltAcquireRundown(server->Filter)) {
        //
        // The filter is being unregistered; its unregistering disconnects
        // every connection, this one included.
        //
        lock.lock();
        Conn->State = ConnectionState::Connected;
        Conn->ClientLeaving = false;
        state.Changed.notify_all();
        return;
    }
    server->DisconnectNotify(cookie);
    StandinFltReleaseRundown(server->Filter);

    lock.lock();
    violation = FinishDisconnect(state, Conn);
    Conn->ClientLeaving = false;
    state.Changed.notify_all();
    lock.unlock();
    ReportIfAny(violation);
}

void AbandonAllPorts()
{
    PortsState &state = Ports();
    std::vector<PFLT_PORT> handles;
    {
        std::unique_lock<std::mutex> lock(state.Lock);
        //
        // Callbacks under way (there should be none between tests) finish
        // first; after that no driver is called for any of these.
        //
        std::vector<std::shared_ptr<ServerPort>> servers(state.Servers);
        for (const std::shared_ptr<ServerPort> &server : servers) {
            server->FilterGone = true;
            std::vector<std::shared_ptr<Connection>> connections(server->Connections);
            for (const std::shared_ptr<Connection> &conn : connections) {
                state.Changed.wait(lock,
                                   [&] { return conn->Busy == 0 && conn->State != ConnectionState::Disconnecting; });
                conn->State = ConnectionState::Disconnected;
                conn->ClientPort = nullptr;
                conn->OnBroken = nullptr;
            }
            server->Connections.clear();
            server->Handle = nullptr;
        }
        state.Servers.clear();
        handles.assign(state.Handles.begin(), state.Handles.end());
        state.Handles.clear();
        state.CreateFault = Fault();
        state.SecurityFault = Fault();
        state.Changed.notify_all();
    }
    for (PFLT_PORT handle : handles) {
        delete handle;
    }
}

namespace
{

void ResetPorts()
{
    AbandonAllPorts();
    StandinPortStopSockets();
}

ULONG PortLeakHook(PCHAR Buffer, SIZE_T Size)
{
    PortsState &state = Ports();
    std::lock_guard<std::mutex> guard(state.Lock);
    std::string text;
    ULONG count = 0;

    for (const std::shared_ptr<ServerPort> &server : state.Servers) {
        if (!server->Closed) {
            count++;
            text += "server port \\" + server->FileName + " not closed\n";
        }
        for (size_t i = 0; i < server->Connections.size(); i++) {
            count++;
            text += "connection to port \\" + server->FileName + " not disconnected\n";
        }
    }
    if (Buffer != nullptr && Size != 0) {
        snprintf(Buffer, Size, "%s", text.c_str());
    }
    return count;
}

} // namespace
} // namespace standin::port

using namespace standin::port;

//
// Default port security.
//

NTSTATUS FLTAPI FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR *SecurityDescriptor, ACCESS_MASK DesiredAccess)
{
    PortsState &state = Ports();
    DefaultSecurity *pSecurity;
    NTSTATUS status = STATUS_SUCCESS;
    static const UCHAR systemSid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    static const UCHAR administratorsSid[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};

    if (SecurityDescriptor == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *SecurityDescriptor = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.Lock);
        if (state.SecurityFault.Hit(&status)) {
            return status;
        }
    }
    pSecurity =
        static_cast<DefaultSecurity *>(ExAllocatePoolWithTag(PagedPool, sizeof(DefaultSecurity), STANDIN_PORT_SD_TAG));
    if (pSecurity == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pSecurity->Magic = DefaultSecurityMagic;
    pSecurity->DesiredAccess = DesiredAccess;
    memcpy(pSecurity->SystemSid, systemSid, sizeof systemSid);
    memcpy(pSecurity->AdministratorsSid, administratorsSid, sizeof administratorsSid);
    *SecurityDescriptor = pSecurity;
    return STATUS_SUCCESS;
}

VOID FLTAPI FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor)
{
    ULONG tag = 0;
    SIZE_T size = 0;

    if (SecurityDescriptor == nullptr || !StandinPoolQueryBlock(SecurityDescriptor, nullptr, &tag, &size) ||
        tag != STANDIN_PORT_SD_TAG || size != sizeof(DefaultSecurity) ||
        static_cast<DefaultSecurity *>(SecurityDescriptor)->Magic != DefaultSecurityMagic) {
        StandinReportViolation("fltmgr",
                               "FltFreeSecurityDescriptor of %p, which FltBuildDefaultSecurityDescriptor "
                               "did not return (or which was freed already)",
                               SecurityDescriptor);
        return;
    }
    static_cast<DefaultSecurity *>(SecurityDescriptor)->Magic = 0;
    ExFreePoolWithTag(SecurityDescriptor, STANDIN_PORT_SD_TAG);
}

//
// Server ports.
//

NTSTATUS FLTAPI FltCreateCommunicationPort(PFLT_FILTER Filter, PFLT_PORT *ServerPort,
                                           POBJECT_ATTRIBUTES ObjectAttributes, PVOID ServerPortCookie,
                                           PFLT_CONNECT_NOTIFY ConnectNotifyCallback,
                                           PFLT_DISCONNECT_NOTIFY DisconnectNotifyCallback,
                                           PFLT_MESSAGE_NOTIFY MessageNotifyCallback, LONG MaxConnections)
{
    PortsState &state = Ports();
    PUNICODE_STRING pName;
    char fileName[STANDIN_WIRE_MAX_PORT_FILE_NAME + 1];
    NTSTATUS status = STATUS_SUCCESS;

    if (ServerPort == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ServerPort = nullptr;
    if (Filter == nullptr || ObjectAttributes == nullptr || ConnectNotifyCallback == nullptr ||
        DisconnectNotifyCallback == nullptr || MaxConnections <= 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!StandinFltIsRegistered(Filter)) {
        return STATUS_FLT_DELETING_OBJECT;
    }
    pName = ObjectAttributes->ObjectName;
    if (pName == nullptr || pName->Buffer == nullptr || pName->Length == 0 || (pName->Length & 1) != 0 ||
        pName->Length > pName->MaximumLength) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    //
    // The stand-in's ports live in the root of the object namespace: one
    // leading backslash, then a name that can be a file name.
    //
    if (!StandinWirePortFileName(pName->Buffer, pName->Length / sizeof(WCHAR), fileName, sizeof fileName)) {
        return STATUS_OBJECT_NAME_INVALID;
    }

    auto server = std::make_shared<standin::port::ServerPort>();
    server->Filter = Filter;
    server->Name.assign(pName->Buffer, pName->Length / sizeof(WCHAR));
    server->FoldedName = FoldName(server->Name);
    server->FileName = fileName;
    server->Cookie = ServerPortCookie;
    server->ConnectNotify = ConnectNotifyCallback;
    server->DisconnectNotify = DisconnectNotifyCallback;
    server->MessageNotify = MessageNotifyCallback;
    server->MaxConnections = MaxConnections;

    std::lock_guard<std::mutex> guard(state.Lock);
    if (state.CreateFault.Hit(&status)) {
        return status;
    }
    if (FindOpenServer(state, server->FoldedName) != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    server->Handle = new _FLT_PORT{PortKind::Server, server, nullptr};
    state.Handles.insert(server->Handle);
    state.Servers.push_back(server);
    if (state.Observer != nullptr) {
        state.Observer->PortOpened(server);
    }
    *ServerPort = server->Handle;
    return STATUS_SUCCESS;
}

VOID FLTAPI FltCloseCommunicationPort(PFLT_PORT ServerPort)
{
    PortsState &state = Ports();
    std::shared_ptr<standin::port::ServerPort> server;
    {
        std::lock_guard<std::mutex> guard(state.Lock);
        if (ServerPort != nullptr && state.Handles.count(ServerPort) != 0 && ServerPort->Kind == PortKind::Server) {
            server = ServerPort->Server;
            state.Handles.erase(ServerPort);
            server->Handle = nullptr;
            server->Closed = true;
            if (state.Observer != nullptr && !server->FilterGone) {
                state.Observer->PortGone(server);
            }
            ForgetServerIfDone(state, server);
        }
    }
    if (server == nullptr) {
        StandinReportViolation("fltmgr", "FltCloseCommunicationPort of %p, which is not an open server port",
                               static_cast<void *>(ServerPort));
        return;
    }
    delete ServerPort;
}

VOID FLTAPI FltCloseClientPort(PFLT_FILTER Filter, PFLT_PORT *ClientPort)
{
    PortsState &state = Ports();
    PFLT_PORT handle;
    std::shared_ptr<Connection> conn;
    std::function<void()> onBroken;
    bool wrongFilter = false;

    if (ClientPort == nullptr) {
        StandinReportViolation("fltmgr", "FltCloseClientPort without the address of a client port");
        return;
    }
    {
        //
        // The driver's variable is read and cleared under the lock, so a
        // close from the disconnect callback and one from elsewhere at the
        // same time close the port once.
        //
        std::lock_guard<std::mutex> guard(state.Lock);
        handle = *ClientPort;
        if (handle == nullptr) {
            return;
        }
        if (state.Handles.count(handle) != 0 && handle->Kind == PortKind::Client) {
            conn = handle->Connection;
            wrongFilter = conn->Server->Filter != Filter;
            state.Handles.erase(handle);
            conn->ClientPort = nullptr;
            *ClientPort = nullptr;
            if ((conn->State == ConnectionState::Connected || conn->State == ConnectionState::Connecting) &&
                !conn->Broken) {
                //
                // The server ends the connection: the client's sends fail
                // from now on, and its transport is told.
                //
                conn->Broken = true;
                onBroken = conn->OnBroken;
            }
        }
    }
    if (conn == nullptr) {
        StandinReportViolation("fltmgr", "FltCloseClientPort of %p, which is not an open client port",
                               static_cast<void *>(handle));
        return;
    }
    if (wrongFilter) {
        StandinReportViolation("fltmgr", "FltCloseClientPort of client port %p with filter %p, not its own",
                               static_cast<void *>(handle), static_cast<void *>(Filter));
    }
    delete handle;
    if (onBroken) {
        onBroken();
    }
}

//
// Unregistering a filter disconnects every client of its ports.
//
VOID StandinPortFilterUnregistering(PFLT_FILTER Filter)
{
    PortsState &state = Ports();
    std::unique_lock<std::mutex> lock(state.Lock);

    for (const std::shared_ptr<standin::port::ServerPort> &server : state.Servers) {
        if (server->Filter == Filter && !server->FilterGone) {
            server->FilterGone = true;
            if (state.Observer != nullptr && !server->Closed) {
                state.Observer->PortGone(server);
            }
        }
    }

    for (;;) {
        std::shared_ptr<Connection> conn;
        for (const std::shared_ptr<standin::port::ServerPort> &server : state.Servers) {
            if (server->Filter == Filter && !server->Connections.empty()) {
                conn = server->Connections.front();
                break;
            }
        }
        if (conn == nullptr) {
            break;
        }
        //
        // Messages and connects under way end first; a client that is
        // disconnecting under the rundown at this moment finishes on its own.
        //
        state.Changed.wait(lock, [&] { return conn->Busy == 0 && conn->State != ConnectionState::Disconnecting; });
        if (conn->State != ConnectionState::Connected) {
            continue;
        }
        conn->State = ConnectionState::Disconnecting;
        std::function<void()> onBroken = conn->Broken ? nullptr : conn->OnBroken;
        PVOID cookie = conn->Cookie;
        lock.unlock();

        conn->Server->DisconnectNotify(cookie);

        lock.lock();
        std::string violation = FinishDisconnect(state, conn);
        lock.unlock();
        ReportIfAny(violation);
        if (onBroken) {
            onBroken();
        }
        lock.lock();
    }
}

//
// Observations and fault injection.
//

ULONG StandinPortServerPortCount(VOID)
{
    PortsState &state = Ports();
    std::lock_guard<std::mutex> guard(state.Lock);
    ULONG count = 0;
    for (const std::shared_ptr<standin::port::ServerPort> &server : state.Servers) {
        count += server->Closed ? 0 : 1;
    }
    return count;
}

ULONG StandinPortConnectionCount(VOID)
{
    PortsState &state = Ports();
    std::lock_guard<std::mutex> guard(state.Lock);
    ULONG count = 0;
    for (const std::shared_ptr<standin::port::ServerPort> &server : state.Servers) {
        count += static_cast<ULONG>(server->Connections.size());
    }
    return count;
}

ULONG StandinPortClientPortCount(VOID)
{
    PortsState &state = Ports();
    std::lock_guard<std::mutex> guard(state.Lock);
    ULONG count = 0;
    for (PFLT_PORT handle : state.Handles) {
        count += handle->Kind == PortKind::Client ? 1 : 0;
    }
    return count;
}

VOID StandinPortFailCreate(ULONG N, NTSTATUS Status)
{
    PortsState &state = Ports();
    std::lock_guard<std::mutex> guard(state.Lock);
    state.CreateFault.Countdown = N;
    state.CreateFault.Status = Status;
}

VOID StandinPortFailBuildSecurityDescriptor(ULONG N, NTSTATUS Status)
{
    PortsState &state = Ports();
    std::lock_guard<std::mutex> guard(state.Lock);
    state.SecurityFault.Countdown = N;
    state.SecurityFault.Status = Status;
}

//
// The in-process client.
//

HRESULT StandinPortConnect(PCWSTR PortName, PCVOID Context, USHORT SizeOfContext, PSTANDIN_PORT_CLIENT *Client)
{
    PortsState &state = Ports();
    std::shared_ptr<standin::port::ServerPort> server;
    std::shared_ptr<Connection> conn;
    NTSTATUS status;

    if (Client == nullptr) {
        return StandinNtStatusToHResult(STATUS_INVALID_PARAMETER);
    }
    *Client = nullptr;
    if (PortName == nullptr || (Context == nullptr && SizeOfContext != 0)) {
        return StandinNtStatusToHResult(STATUS_INVALID_PARAMETER);
    }
    {
        std::lock_guard<std::mutex> guard(state.Lock);
        server = FindOpenServer(state, FoldName(std::u16string(PortName)));
    }
    if (server == nullptr) {
        return StandinNtStatusToHResult(STATUS_OBJECT_NAME_NOT_FOUND);
    }
    status = ConnectToServer(server, Context, SizeOfContext, nullptr, &conn);
    if (!NT_SUCCESS(status)) {
        return StandinNtStatusToHResult(status);
    }
    *Client = new _STANDIN_PORT_CLIENT{conn};
    return S_OK;
}

HRESULT StandinPortSendMessage(PSTANDIN_PORT_CLIENT Client, PCVOID InBuffer, ULONG InBufferSize, PVOID OutBuffer,
                               ULONG OutBufferSize, PULONG BytesReturned)
{
    ULONG returned = 0;
    NTSTATUS status;

    if (BytesReturned != nullptr) {
        *BytesReturned = 0;
    }
    if (Client == nullptr || BytesReturned == nullptr) {
        return StandinNtStatusToHResult(STATUS_INVALID_PARAMETER);
    }
    status = SendOnConnection(Client->Connection, InBuffer, InBufferSize, OutBuffer, OutBufferSize, &returned);
    *BytesReturned = returned;
    return StandinNtStatusToHResult(status);
}

VOID StandinPortDisconnect(PSTANDIN_PORT_CLIENT Client)
{
    if (Client == nullptr) {
        return;
    }
    DisconnectConnection(Client->Connection);
    delete Client;
}

HRESULT StandinPortSendMessageLive(PSTANDIN_PORT_CLIENT Client, PVOID InBuffer, ULONG InBufferSize, PVOID OutBuffer,
                                   ULONG OutBufferSize, PULONG BytesReturned, STANDIN_PORT_LIVE_HOOK OnPlatformCall,
                                   PVOID Context)
{
    LiveDelivery live;
    ULONG returned = 0;
    NTSTATUS status;

    if (BytesReturned != nullptr) {
        *BytesReturned = 0;
    }
    if (Client == nullptr || BytesReturned == nullptr) {
        return StandinNtStatusToHResult(STATUS_INVALID_PARAMETER);
    }
    live.Hook = OnPlatformCall;
    live.Context = Context;
    if (OnPlatformCall != nullptr) {
        UseLiveHook(true);
    }
    status = DeliverMessage(Client->Connection, InBuffer, InBufferSize, OutBuffer, OutBufferSize, &returned, &live);
    if (OnPlatformCall != nullptr) {
        UseLiveHook(false);
    }
    *BytesReturned = returned;
    return StandinNtStatusToHResult(status);
}
