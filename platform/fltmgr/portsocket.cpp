/*++

Module Name:

    portsocket.cpp

Abstract:

    The socket transport of the communication ports: every server port gets
    a Unix SOCK_SEQPACKET socket under <state>/ports/, and every connection to
    it is served on a thread of its own, which speaks the protocol of
    standin/wire.h and calls the ports' connect, send and disconnect.

    One acceptor thread polls the listening sockets and a wake-up descriptor.
    Only the acceptor closes listening sockets, so it never polls a closed
    descriptor; a port that goes away has its socket file removed at once and
    its descriptor closed by the acceptor on its next turn.

    Locks: the ports' lock may be held when the transport's lock is taken
    (the observer calls), never the other way round; a session's descriptor
    lock is taken last.

Environment:

    Stand-in platform, kernel side (libstandin on the host).

--*/

#include <standin/port.h>
#include <standin/wire.h>

#include "port_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace standin::port
{
namespace
{

constexpr HRESULT AccessDenied = static_cast<HRESULT>(0x80070005);
constexpr HRESULT InvalidArgument = static_cast<HRESULT>(0x80070057);

//
// Fills Address with the path of Name in the directory Directory (open as
// DirectoryFd); a path too long for a socket address goes through the
// directory's descriptor instead.
//
bool SocketAddress(const std::string &Directory, int DirectoryFd, const std::string &Name, sockaddr_un *Address)
{
    std::string path = Directory + "/" + Name;

    memset(Address, 0, sizeof *Address);
    Address->sun_family = AF_UNIX;
    if (path.size() >= sizeof Address->sun_path) {
        path = "/proc/self/fd/" + std::to_string(DirectoryFd) + "/" + Name;
        if (path.size() >= sizeof Address->sun_path) {
            return false;
        }
    }
    memcpy(Address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

//
// One packet into Buffer; its whole length is returned (larger than the
// buffer when it did not fit), 0 at the end of the stream, -1 on an error.
//
ssize_t ReceivePacket(int Fd, std::vector<UCHAR> &Buffer)
{
    return StandinWireReceive(Fd, Buffer.data(), Buffer.size());
}

struct Session {
    std::shared_ptr<ServerPort> Server;
    std::thread Thread;
    std::atomic<bool> Done{false};

    // Guarded by FdLock: the descriptor is closed by the session's thread only.
    std::mutex FdLock;
    int Fd = -1;

    // Set by the session's thread once connected; read by the reaper under
    // the transport's lock.
    std::shared_ptr<Connection> Conn;

    // Wakes the session's thread (a blocking receive ends) and tells the
    // client that the connection is gone.
    void Shutdown()
    {
        std::lock_guard<std::mutex> guard(FdLock);
        if (Fd >= 0) {
            shutdown(Fd, SHUT_RDWR);
        }
    }

    // TRUE when the client's end is closed or shut down for writing.
    bool PeerHungUp()
    {
        std::lock_guard<std::mutex> guard(FdLock);
        if (Fd < 0) {
            return true;
        }
        pollfd entry{Fd, POLLRDHUP, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
};

struct Listener {
    std::shared_ptr<ServerPort> Server;
    int Fd;
};

class SocketTransport final : public PortObserver
{
public:
    NTSTATUS Start(const std::string &StateDirectory);
    void Stop();

    void PortOpened(const std::shared_ptr<ServerPort> &Server) override;
    void PortGone(const std::shared_ptr<ServerPort> &Server) override;

private:
    void AcceptLoop();
    void Accept(int ListenFd);
    void Serve(const std::shared_ptr<Session> &Session);
    void ServeConnected(const std::shared_ptr<Session> &Session, int Fd, std::vector<UCHAR> &Buffer);
    void ReapDeadPeers(const std::shared_ptr<ServerPort> &Server);
    void Wake();

    std::string PortsDirectory;
    int DirectoryFd = -1;
    int WakeFd = -1;
    uid_t Owner = 0;
    std::thread Acceptor;

    std::mutex Lock;
    bool Stopping = false;
    std::vector<Listener> Listeners;
    std::vector<int> RetiredFds;
    std::list<std::shared_ptr<Session>> Sessions;
};

NTSTATUS SocketTransport::Start(const std::string &StateDirectory)
{
    Owner = getuid();
    PortsDirectory = StateDirectory + "/" STANDIN_PORTS_DIR;
    if (mkdir(PortsDirectory.c_str(), 0755) == 0) {
        chmod(PortsDirectory.c_str(), 0755);
    } else if (errno != EEXIST) {
        return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_ACCESS_DENIED;
    }
    DirectoryFd = open(PortsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DirectoryFd < 0) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }

    //
    // Sockets left by a machine that was killed answer nobody: remove them.
    //
    int scanFd = dup(DirectoryFd);
    DIR *pDir = scanFd >= 0 ? fdopendir(scanFd) : nullptr;
    if (pDir == nullptr && scanFd >= 0) {
        close(scanFd);
    }
    if (pDir != nullptr) {
        while (dirent *pEntry = readdir(pDir)) {
            struct stat info;
            if (fstatat(DirectoryFd, pEntry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode)) {
                unlinkat(DirectoryFd, pEntry->d_name, 0);
            }
        }
        closedir(pDir);
    }

    WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (WakeFd < 0) {
        close(DirectoryFd);
        DirectoryFd = -1;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Acceptor = std::thread([this] { AcceptLoop(); });
    SetPortObserver(this);
    return STATUS_SUCCESS;
}

void SocketTransport::Stop()
{
    //
    // No port is offered from now on; then the acceptor ends, then every
    // session is woken and disconnects its client as its thread ends.
    //
    SetPortObserver(nullptr);
    {
        std::lock_guard<std::mutex> guard(Lock);
        Stopping = true;
        for (const Listener &listener : Listeners) {
            unlinkat(DirectoryFd, PortFileName(*listener.Server).c_str(), 0);
            RetiredFds.push_back(listener.Fd);
        }
        Listeners.clear();
    }
    Wake();
    Acceptor.join();

    std::list<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> guard(Lock);
        sessions.swap(Sessions);
    }
    for (const std::shared_ptr<Session> &session : sessions) {
        session->Shutdown();
    }
    for (const std::shared_ptr<Session> &session : sessions) {
        session->Thread.join();
    }
    for (int fd : RetiredFds) {
        close(fd);
    }
    RetiredFds.clear();
    close(WakeFd);
    close(DirectoryFd);
    WakeFd = -1;
    DirectoryFd = -1;
}

void SocketTransport::PortOpened(const std::shared_ptr<ServerPort> &Server)
{
    const std::string &name = PortFileName(*Server);
    sockaddr_un address;
    int fd;
    int bufferSize = static_cast<int>(STANDIN_WIRE_MAX_PACKET + 4096);

    std::lock_guard<std::mutex> guard(Lock);
    if (Stopping) {
        return;
    }
    if (!SocketAddress(PortsDirectory, DirectoryFd, name, &address)) {
        fprintf(stderr, "standin: the socket of port \\%s has too long a path\n", name.c_str());
        return;
    }
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fprintf(stderr, "standin: no socket for port \\%s: %s\n", name.c_str(), strerror(errno));
        return;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    unlinkat(DirectoryFd, name.c_str(), 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        fprintf(stderr, "standin: cannot serve port \\%s: %s\n", name.c_str(), strerror(errno));
        close(fd);
        return;
    }
    //
    // Whoever reaches the socket is asked for its credentials; the file
    // itself does not keep anyone out.
    //
    fchmodat(DirectoryFd, name.c_str(), 0666, 0);
    Listeners.push_back(Listener{Server, fd});
    Wake();
}

void SocketTransport::PortGone(const std::shared_ptr<ServerPort> &Server)
{
    std::lock_guard<std::mutex> guard(Lock);
    for (auto it = Listeners.begin(); it != Listeners.end(); ++it) {
        if (it->Server == Server) {
            unlinkat(DirectoryFd, PortFileName(*Server).c_str(), 0);
            RetiredFds.push_back(it->Fd);
            Listeners.erase(it);
            Wake();
            return;
        }
    }
}

void SocketTransport::Wake()
{
    uint64_t one = 1;
    ssize_t written = write(WakeFd, &one, sizeof one);
    (void)written;
}

void SocketTransport::AcceptLoop()
{
    for (;;) {
        std::vector<pollfd> polled;
        {
            std::lock_guard<std::mutex> guard(Lock);
            for (int fd : RetiredFds) {
                close(fd);
            }
            RetiredFds.clear();
            //
            // Sessions that ended are joined here.
            //
            for (auto it = Sessions.begin(); it != Sessions.end();) {
                if ((*it)->Done.load()) {
                    (*it)->Thread.join();
                    it = Sessions.erase(it);
                } else {
                    ++it;
                }
            }
            if (Stopping) {
                return;
            }
            polled.push_back(pollfd{WakeFd, POLLIN, 0});
            for (const Listener &listener : Listeners) {
                polled.push_back(pollfd{listener.Fd, POLLIN, 0});
            }
        }

        int ready = poll(polled.data(), polled.size(), -1);
        if (ready < 0) {
            continue;
        }
        if ((polled[0].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t got = read(WakeFd, &count, sizeof count);
            (void)got;
        }
        for (size_t i = 1; i < polled.size(); i++) {
            if ((polled[i].revents & POLLIN) != 0) {
                Accept(polled[i].fd);
            }
        }
    }
}

void SocketTransport::Accept(int ListenFd)
{
    for (;;) {
        int fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        int bufferSize = static_cast<int>(STANDIN_WIRE_MAX_PACKET + 4096);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);

        std::lock_guard<std::mutex> guard(Lock);
        std::shared_ptr<ServerPort> server;
        for (const Listener &listener : Listeners) {
            if (listener.Fd == ListenFd) {
                server = listener.Server;
            }
        }
        if (server == nullptr || Stopping) {
            // The port went away while the client was being accepted.
            close(fd);
            continue;
        }
        auto session = std::make_shared<Session>();
        session->Server = server;
        session->Fd = fd;
        Sessions.push_back(session);
        session->Thread = std::thread([this, session] { Serve(session); });
    }
}

void SocketTransport::ReapDeadPeers(const std::shared_ptr<ServerPort> &Server)
{
    std::vector<std::shared_ptr<Connection>> dead;
    {
        std::lock_guard<std::mutex> guard(Lock);
        for (const std::shared_ptr<Session> &session : Sessions) {
            if (session->Server == Server && session->Conn != nullptr && session->PeerHungUp()) {
                dead.push_back(session->Conn);
            }
        }
    }
    for (const std::shared_ptr<Connection> &conn : dead) {
        DisconnectConnection(conn);
    }
}

void SocketTransport::Serve(const std::shared_ptr<Session> &Session)
{
    std::vector<UCHAR> buffer(STANDIN_WIRE_MAX_PACKET);
    int fd = Session->Fd; // only this thread closes it
    ucred credentials;
    socklen_t cbCredentials = sizeof credentials;
    ssize_t received;

    //
    // The connect packet: a ULONG context size, then the context.
    //
    received = ReceivePacket(fd, buffer);
    if (received >= static_cast<ssize_t>(STANDIN_WIRE_CONNECT_HEADER) &&
        received <= static_cast<ssize_t>(buffer.size()) &&
        StandinWireGetUlong(buffer.data()) == static_cast<ULONG>(received) - STANDIN_WIRE_CONNECT_HEADER) {
        UCHAR reply[STANDIN_WIRE_CONNECT_REPLY];
        HRESULT hr;

        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &cbCredentials) != 0 ||
            (credentials.uid != Owner && credentials.uid != 0)) {
            hr = AccessDenied;
        } else {
            //
            // A client that died still holds its connection until it is
            // noticed; notice it now, so that it does not count against
            // MaxConnections.
            //
            ReapDeadPeers(Session->Server);
            ULONG cbContext = static_cast<ULONG>(received) - STANDIN_WIRE_CONNECT_HEADER;
            std::shared_ptr<Connection> conn;
            std::weak_ptr<struct Session> weakSession = Session;
            NTSTATUS status = ConnectToServer(
                Session->Server, cbContext != 0 ? buffer.data() + STANDIN_WIRE_CONNECT_HEADER : nullptr, cbContext,
                [weakSession] {
                    if (std::shared_ptr<struct Session> session = weakSession.lock()) {
                        session->Shutdown();
                    }
                },
                &conn);
            hr = StandinNtStatusToHResult(status);
            if (NT_SUCCESS(status)) {
                std::lock_guard<std::mutex> guard(Lock);
                Session->Conn = conn;
            }
        }
        StandinWirePutUlong(reply, static_cast<ULONG>(hr));
        if (StandinWireSend(fd, reply, sizeof reply) && hr == S_OK) {
            ServeConnected(Session, fd, buffer);
        }
        std::shared_ptr<Connection> conn;
        {
            std::lock_guard<std::mutex> guard(Lock);
            conn = Session->Conn;
        }
        if (conn != nullptr) {
            DisconnectConnection(conn);
        }
    }

    //
    // Closing the socket tells a client waiting in its close that the
    // disconnect is done.
    //
    {
        std::lock_guard<std::mutex> guard(Session->FdLock);
        close(Session->Fd);
        Session->Fd = -1;
    }
    Session->Done.store(true);
    Wake();
}

void SocketTransport::ServeConnected(const std::shared_ptr<Session> &Session, int Fd, std::vector<UCHAR> &Buffer)
{
    std::shared_ptr<Connection> conn;
    std::vector<UCHAR> reply;
    {
        std::lock_guard<std::mutex> guard(Lock);
        conn = Session->Conn;
    }

    for (;;) {
        ssize_t received = ReceivePacket(Fd, Buffer);
        if (received < static_cast<ssize_t>(STANDIN_WIRE_MESSAGE_HEADER) ||
            received > static_cast<ssize_t>(Buffer.size())) {
            // The end of the stream, an error, or a packet that breaks the rules.
            return;
        }
        ULONG cbReply = StandinWireGetUlong(Buffer.data());
        ULONG cbRequest = static_cast<ULONG>(received) - STANDIN_WIRE_MESSAGE_HEADER;
        ULONG returned = 0;
        HRESULT hr;

        if (cbReply > STANDIN_WIRE_MAX_REPLY) {
            hr = InvalidArgument;
            reply.assign(STANDIN_WIRE_REPLY_HEADER, 0);
        } else {
            reply.assign(STANDIN_WIRE_REPLY_HEADER + cbReply, 0);
            NTSTATUS status = SendOnConnection(
                conn, cbRequest != 0 ? Buffer.data() + STANDIN_WIRE_MESSAGE_HEADER : nullptr, cbRequest,
                cbReply != 0 ? reply.data() + STANDIN_WIRE_REPLY_HEADER : nullptr, cbReply, &returned);
            hr = StandinNtStatusToHResult(status);
        }
        StandinWirePutUlong(reply.data(), static_cast<ULONG>(hr));
        StandinWirePutUlong(reply.data() + 4, returned);
        if (!StandinWireSend(Fd, reply.data(), STANDIN_WIRE_REPLY_HEADER + returned)) {
            return;
        }
    }
}

std::mutex TransportLock;
SocketTransport *Transport = nullptr; // guarded by TransportLock

} // namespace
} // namespace standin::port

using standin::port::SocketTransport;
using standin::port::Transport;
using standin::port::TransportLock;

NTSTATUS StandinPortServeSockets(PCSTR StateDirectory)
{
    std::lock_guard<std::mutex> guard(TransportLock);
    NTSTATUS status;

    if (StateDirectory == nullptr || StateDirectory[0] == '\0') {
        return STATUS_INVALID_PARAMETER;
    }
    if (Transport != nullptr) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    auto transport = std::make_unique<SocketTransport>();
    status = transport->Start(StateDirectory);
    if (NT_SUCCESS(status)) {
        Transport = transport.release();
    }
    return status;
}

VOID StandinPortStopSockets(VOID)
{
    std::lock_guard<std::mutex> guard(TransportLock);

    if (Transport != nullptr) {
        Transport->Stop();
        delete Transport;
        Transport = nullptr;
    }
}

BOOLEAN StandinPortSocketsServing(VOID)
{
    std::lock_guard<std::mutex> guard(TransportLock);
    return Transport != nullptr;
}
