/*++

Module Name:

    portsocket.cpp

Abstract:

    The socket transport of the communication ports: every server port gets
    a Unix SOCK_SEQPACKET socket under <state>/ports/, which speaks the
    protocol of standin/wire.h and calls the ports' connect, send and
    disconnect.

    One acceptor thread polls the listening sockets, every socket that waits
    for its next packet, and a wake-up descriptor.  A socket costs no thread
    while it waits: the acceptor hands it to a small pool of workers only
    when a packet (or its end) is there, and takes it back once that packet
    is answered.  Only the acceptor closes listening sockets, so it never
    polls a closed descriptor; a port that goes away has its socket file
    removed at once and its descriptor closed by the acceptor on its next
    turn.

    What a client can make the transport hold is bounded:
    - the peer is judged (SO_PEERCRED) at accept.  A peer that is neither the
      machine's user nor root is held only until its first packet, which is
      answered "access denied" by the acceptor itself, or until
      RefusedTimeoutMs, and at most MaxRefusedPerPort of them at once per
      port; beyond that one is closed unanswered.
    - an admitted socket must send its connect packet within the connect
      timeout (ConnectTimeoutMs unless a test sets another), and at most
      MaxSocketsPerPort admitted sockets are open per port at once; the next
      is answered 0x800704D6 and closed.  A connected socket that sends
      nothing is kept (a client may hold its port open for as long as it
      likes, as on the platform) but holds no thread, only its descriptor,
      and the port's MaxConnections bounds how many there are.
    - a connection may send further messages before the earlier ones are
      answered; each is handed to the driver as soon as a worker takes it,
      so the driver runs several of one connection at once, as the
      platform runs concurrent sends on one port handle.  At most
      MaxMessagesPerConnection of one connection are in the driver or
      waiting for their answer to be sent at once; the socket is not read
      for more until one is answered, so the rest wait in the client's own
      socket buffer.  Answers go back in the order of the messages, which is
      how the client tells whose answer a packet is.
    - a reply that a client does not take within SendTimeoutMs ends its
      connection, so no worker waits on one client for long.
    - at most MaxWorkers workers, started as the work needs them; a worker
      that cannot be started is reported and the work waits for one that
      runs.  At the descriptor limit the acceptor drops the pending client
      (through a descriptor kept in reserve) and leaves that listening
      socket alone for BackoffMs, so it never spins while the clients it has
      are still served.

    Locks: the ports' lock may be held when the transport's lock is taken
    (the observer calls), never the other way round; a session's descriptor
    lock is taken last.  A session's descriptor is closed only when the
    last thread that may use it lets the session go; ending a session shuts
    the socket down, which the client sees as its end at once.

Environment:

    Stand-in platform, kernel side (libstandin on the host).

--*/

#include <standin/port.h>
#include <standin/wire.h>

#include "port_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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

using Clock = std::chrono::steady_clock;

constexpr HRESULT AccessDenied = static_cast<HRESULT>(0x80070005);
constexpr HRESULT InvalidArgument = static_cast<HRESULT>(0x80070057);
constexpr HRESULT ConnectionLimit = static_cast<HRESULT>(0x800704D6);

constexpr int DefaultConnectTimeoutMs = 10000;
constexpr int RefusedTimeoutMs = 2000;
constexpr int SendTimeoutMs = 10000;
constexpr int BackoffMs = 100;
constexpr size_t MaxSocketsPerPort = 64;
constexpr size_t MaxRefusedPerPort = 16;
constexpr size_t MaxWorkers = 8;
constexpr ULONG MaxMessagesPerConnection = STANDIN_WIRE_MAX_MESSAGES_IN_FLIGHT;
constexpr int MaxAcceptsPerTurn = 64;

std::atomic<int> ConnectTimeoutMs{DefaultConnectTimeoutMs};

//
// The fault-injection countdown of the transport's thread starts: the Nth
// start from now on fails as at the host's thread limit.
//
std::atomic<ULONG> ThreadFailCountdown{0};

//
// Starts a thread of the transport; false (and nothing started) when the
// host cannot, or the injected fault says so.
//
template <typename Function> bool StartThread(std::thread *Thread, Function &&Body)
{
    ULONG countdown = ThreadFailCountdown.load();
    while (countdown != 0 && !ThreadFailCountdown.compare_exchange_weak(countdown, countdown - 1)) {
    }
    if (countdown == 1) {
        return false;
    }
    try {
        *Thread = std::thread(std::forward<Function>(Body));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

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
// One packet that is there already into Buffer; its whole length is
// returned (larger than the buffer when it did not fit), 0 at the end of the
// stream, -1 on an error or when nothing is there (errno EAGAIN).
//
ssize_t ReceiveWaitingPacket(int Fd, void *Buffer, size_t Size)
{
    ssize_t received;
    do {
        received = recv(Fd, Buffer, Size, MSG_TRUNC | MSG_DONTWAIT);
    } while (received < 0 && errno == EINTR);
    return received;
}

enum class SessionState {
    Waiting, // polled by the acceptor for its next packet
    Queued,  // handed to the workers
    Serving, // a worker is reading its packet (or answering its connect)
    Full,    // MaxMessagesPerConnection messages in flight: not read for now
};

struct Listener;

struct Session {
    std::shared_ptr<ServerPort> Server;
    bool Admitted = false; // the peer is the machine's user or root

    // Guarded by the transport's lock.
    SessionState State = SessionState::Waiting;
    Clock::time_point Deadline; // for its first packet; none once connected
    std::shared_ptr<Connection> Conn;
    ULONG InFlight = 0;       // messages read and not answered yet
    ULONGLONG NextRead = 0;   // the number of the next message read
    ULONGLONG NextAnswer = 0; // the number of the next answer to send
    std::map<ULONGLONG, std::vector<UCHAR>> Answers; // ready, waiting for their turn
    bool Answering = false;   // a thread is sending answers in their order
    bool AnswerFailed = false; // an answer could not be sent: the session ends

    // Fixed once the session is made; the descriptor stays open (shut down,
    // once the session ends) until the session itself goes, so no thread
    // that still holds the session can reach a descriptor reused for
    // another file.
    int Fd = -1;

    // Guarded by FdLock.
    std::mutex FdLock;
    bool Closed = false;

    ~Session()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }

    // Wakes the acceptor (the socket reads its end) and tells the client
    // that the connection is gone.
    void Shutdown()
    {
        std::lock_guard<std::mutex> guard(FdLock);
        if (!Closed) {
            shutdown(Fd, SHUT_RDWR);
        }
    }

    // TRUE when the client's end is closed or shut down for writing.
    bool PeerHungUp()
    {
        std::lock_guard<std::mutex> guard(FdLock);
        if (Closed) {
            return true;
        }
        pollfd entry{Fd, POLLRDHUP, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    // The session is over: the client sees its end now; the descriptor is
    // closed when the last holder of the session lets it go.
    void Close()
    {
        std::lock_guard<std::mutex> guard(FdLock);
        if (!Closed) {
            Closed = true;
            shutdown(Fd, SHUT_RDWR);
        }
    }
};

struct Listener {
    std::shared_ptr<ServerPort> Server;
    int Fd;
    Clock::time_point BackoffUntil; // not polled before then
    bool Reported = false;          // the present accept failure was reported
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
    void ExpireWaiting(Clock::time_point Now);
    void AnswerRefused(const std::shared_ptr<Session> &Session);
    void Queue(const std::shared_ptr<Session> &Session);
    void WorkLoop();
    enum class Served { Keep, Released, End };
    Served ServePacket(const std::shared_ptr<Session> &Session, std::vector<UCHAR> &Buffer);
    bool ServeConnect(const std::shared_ptr<Session> &Session, const UCHAR *Packet, ssize_t Received);
    Served ServeMessage(const std::shared_ptr<Session> &Session, const UCHAR *Packet, ssize_t Received);
    bool SendAnswer(const std::shared_ptr<Session> &Session, ULONGLONG Number, std::vector<UCHAR> Answer);
    void EndSession(const std::shared_ptr<Session> &Session);
    void ReapDeadPeers(const std::shared_ptr<ServerPort> &Server);
    void Wake();

    std::string PortsDirectory;
    int DirectoryFd = -1;
    int WakeFd = -1;
    int ReserveFd = -1; // given up at the descriptor limit to drop a pending client
    uid_t Owner = 0;
    std::thread Acceptor;

    std::mutex Lock;
    std::condition_variable WorkChanged;
    bool Stopping = false;
    std::vector<Listener> Listeners;
    std::vector<int> RetiredFds;
    std::list<std::shared_ptr<Session>> Sessions;
    std::list<std::shared_ptr<Session>> Work; // queued sessions, oldest first
    std::vector<std::thread> Workers;
    size_t IdleWorkers = 0;
    bool WorkerFailureReported = false;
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
    DirectoryFd = open(PortsDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    ReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::thread worker;
    if (WakeFd < 0 || ReserveFd < 0 || !StartThread(&worker, [this] { WorkLoop(); })) {
        fprintf(stderr, "standin: cannot start serving the ports: %s\n",
                WakeFd < 0 || ReserveFd < 0 ? strerror(errno) : "no thread can be started");
        if (WakeFd >= 0) {
            close(WakeFd);
        }
        if (ReserveFd >= 0) {
            close(ReserveFd);
        }
        close(DirectoryFd);
        WakeFd = ReserveFd = DirectoryFd = -1;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        std::lock_guard<std::mutex> guard(Lock);
        Workers.push_back(std::move(worker));
    }
    if (!StartThread(&Acceptor, [this] { AcceptLoop(); })) {
        fprintf(stderr, "standin: cannot start serving the ports: no thread can be started\n");
        {
            std::lock_guard<std::mutex> guard(Lock);
            Stopping = true;
        }
        WorkChanged.notify_all();
        for (std::thread &thread : Workers) {
            thread.join();
        }
        Workers.clear();
        close(WakeFd);
        close(ReserveFd);
        close(DirectoryFd);
        WakeFd = ReserveFd = DirectoryFd = -1;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SetPortObserver(this);
    return STATUS_SUCCESS;
}

void SocketTransport::Stop()
{
    //
    // No port is offered from now on; then the acceptor ends, then the
    // workers finish the packets they are answering, then every session
    // left disconnects its client and is closed.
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
    WorkChanged.notify_all();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(Lock);
        workers.swap(Workers);
    }
    for (std::thread &thread : workers) {
        thread.join();
    }

    std::list<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> guard(Lock);
        sessions.swap(Sessions);
        Work.clear();
    }
    for (const std::shared_ptr<Session> &session : sessions) {
        if (session->Conn != nullptr) {
            DisconnectConnection(session->Conn);
        }
        session->Close();
    }
    for (int fd : RetiredFds) {
        close(fd);
    }
    RetiredFds.clear();
    close(WakeFd);
    close(ReserveFd);
    close(DirectoryFd);
    WakeFd = ReserveFd = DirectoryFd = -1;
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
    Listeners.push_back(Listener{Server, fd, Clock::time_point(), false});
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

//
// Sessions waiting for their first packet past their deadline are closed
// (nothing was connected on them).  Lock held.
//
void SocketTransport::ExpireWaiting(Clock::time_point Now)
{
    for (auto it = Sessions.begin(); it != Sessions.end();) {
        const std::shared_ptr<Session> &session = *it;
        if (session->State == SessionState::Waiting && session->Conn == nullptr && session->Deadline <= Now) {
            session->Close();
            it = Sessions.erase(it);
        } else {
            ++it;
        }
    }
}

void SocketTransport::AcceptLoop()
{
    for (;;) {
        std::vector<pollfd> polled;
        std::vector<std::shared_ptr<Session>> polledSessions;
        size_t listenerCount = 0;
        int timeoutMs = -1;
        {
            std::lock_guard<std::mutex> guard(Lock);
            for (int fd : RetiredFds) {
                close(fd);
            }
            RetiredFds.clear();
            if (Stopping) {
                return;
            }
            Clock::time_point now = Clock::now();
            Clock::time_point wakeAt = Clock::time_point::max();
            ExpireWaiting(now);

            polled.push_back(pollfd{WakeFd, POLLIN, 0});
            for (Listener &listener : Listeners) {
                if (listener.BackoffUntil <= now) {
                    polled.push_back(pollfd{listener.Fd, POLLIN, 0});
                } else {
                    wakeAt = std::min(wakeAt, listener.BackoffUntil);
                }
            }
            listenerCount = polled.size() - 1;
            for (const std::shared_ptr<Session> &session : Sessions) {
                if (session->State != SessionState::Waiting) {
                    continue;
                }
                if (session->Conn == nullptr) {
                    wakeAt = std::min(wakeAt, session->Deadline);
                }
                polled.push_back(pollfd{session->Fd, POLLIN | POLLRDHUP, 0});
                polledSessions.push_back(session);
            }
            if (wakeAt != Clock::time_point::max()) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
                timeoutMs = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
            }
        }

        int ready = poll(polled.data(), polled.size(), timeoutMs);
        if (ready < 0) {
            if (errno != EINTR) {
                // Out of memory for the poll itself: do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(BackoffMs));
            }
            continue;
        }
        if ((polled[0].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t got = read(WakeFd, &count, sizeof count);
            (void)got;
        }
        for (size_t i = 1; i <= listenerCount; i++) {
            if ((polled[i].revents & POLLIN) != 0) {
                Accept(polled[i].fd);
            }
        }
        for (size_t i = 0; i < polledSessions.size(); i++) {
            if (polled[1 + listenerCount + i].revents == 0) {
                continue;
            }
            const std::shared_ptr<Session> &session = polledSessions[i];
            if (session->Admitted) {
                Queue(session);
            } else {
                AnswerRefused(session);
            }
        }
    }
}

void SocketTransport::Accept(int ListenFd)
{
    for (int turn = 0; turn < MaxAcceptsPerTurn; turn++) {
        int fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            //
            // Out of descriptors (or memory): drop the pending client, so it
            // hears that it was not served rather than waiting, and leave
            // this socket alone for a while, so the acceptor does not spin
            // on a connection it cannot take.
            //
            if ((error == EMFILE || error == ENFILE) && ReserveFd >= 0) {
                close(ReserveFd);
                int dropped = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0) {
                    close(dropped);
                }
                ReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            std::lock_guard<std::mutex> guard(Lock);
            for (Listener &listener : Listeners) {
                if (listener.Fd == ListenFd) {
                    listener.BackoffUntil = Clock::now() + std::chrono::milliseconds(BackoffMs);
                    if (!listener.Reported) {
                        listener.Reported = true;
                        fprintf(stderr, "standin: port \\%s cannot take a client: %s\n",
                                PortFileName(*listener.Server).c_str(), strerror(error));
                    }
                }
            }
            return;
        }

        //
        // The peer is judged before anything is spent on it.
        //
        ucred credentials;
        socklen_t cbCredentials = sizeof credentials;
        bool admitted = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &cbCredentials) == 0 &&
                        cbCredentials == sizeof credentials && (credentials.uid == Owner || credentials.uid == 0);

        std::lock_guard<std::mutex> guard(Lock);
        std::shared_ptr<ServerPort> server;
        for (Listener &listener : Listeners) {
            if (listener.Fd == ListenFd) {
                server = listener.Server;
                listener.Reported = false;
            }
        }
        if (server == nullptr || Stopping) {
            // The port went away while the client was being accepted.
            close(fd);
            continue;
        }
        size_t held = 0;
        for (const std::shared_ptr<Session> &session : Sessions) {
            held += session->Server == server && session->Admitted == admitted ? 1 : 0;
        }
        if (held >= (admitted ? MaxSocketsPerPort : MaxRefusedPerPort)) {
            if (admitted) {
                // Told at once, before it sends: fltlib reads this answer
                // even when its connect packet finds the socket closed.
                UCHAR reply[STANDIN_WIRE_CONNECT_REPLY];
                StandinWirePutUlong(reply, static_cast<ULONG>(ConnectionLimit));
                (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            close(fd);
            continue;
        }
        if (admitted) {
            int bufferSize = static_cast<int>(STANDIN_WIRE_MAX_PACKET + 4096);
            timeval sendTimeout{SendTimeoutMs / 1000, (SendTimeoutMs % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        }
        auto session = std::make_shared<Session>();
        session->Server = server;
        session->Admitted = admitted;
        session->Fd = fd;
        session->Deadline =
            Clock::now() + std::chrono::milliseconds(admitted ? ConnectTimeoutMs.load() : RefusedTimeoutMs);
        Sessions.push_back(session);
    }
}

//
// A peer that is not admitted has sent its first packet (or gone): it is
// answered "access denied" without a worker, and closed.  The packet is
// read first, so that closing does not reset the connection under the
// answer.
//
void SocketTransport::AnswerRefused(const std::shared_ptr<Session> &Session)
{
    UCHAR packet[16];
    int fd;
    {
        std::lock_guard<std::mutex> guard(Lock);
        auto it = std::find(Sessions.begin(), Sessions.end(), Session);
        if (it == Sessions.end()) {
            return;
        }
        Sessions.erase(it);
        fd = Session->Fd;
    }
    if (ReceiveWaitingPacket(fd, packet, sizeof packet) > 0) {
        UCHAR reply[STANDIN_WIRE_CONNECT_REPLY];
        StandinWirePutUlong(reply, static_cast<ULONG>(AccessDenied));
        (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    Session->Close();
}

void SocketTransport::Queue(const std::shared_ptr<Session> &Session)
{
    std::thread worker;
    bool grow;
    {
        std::lock_guard<std::mutex> guard(Lock);
        if (Session->State != SessionState::Waiting) {
            return;
        }
        Session->State = SessionState::Queued;
        Work.push_back(Session);
        grow = IdleWorkers < Work.size() && Workers.size() < MaxWorkers && !Stopping;
    }
    WorkChanged.notify_one();
    if (!grow) {
        return;
    }
    //
    // A worker that cannot be started leaves the work to those that run.
    //
    bool started = StartThread(&worker, [this] { WorkLoop(); });
    std::lock_guard<std::mutex> guard(Lock);
    if (started) {
        Workers.push_back(std::move(worker));
        WorkerFailureReported = false;
    } else if (!WorkerFailureReported) {
        WorkerFailureReported = true;
        fprintf(stderr, "standin: cannot start another worker for the ports; %zu serve them\n", Workers.size());
    }
}

void SocketTransport::WorkLoop()
{
    //
    // One buffer per worker, not per socket: a packet is read only once it
    // is there.
    //
    std::vector<UCHAR> buffer(STANDIN_WIRE_MAX_PACKET);
    std::unique_lock<std::mutex> lock(Lock);
    for (;;) {
        IdleWorkers++;
        WorkChanged.wait(lock, [this] { return Stopping || !Work.empty(); });
        IdleWorkers--;
        if (Stopping) {
            return;
        }
        std::shared_ptr<Session> session = Work.front();
        Work.pop_front();
        session->State = SessionState::Serving;
        lock.unlock();

        Served served = ServePacket(session, buffer);
        if (served == Served::End) {
            EndSession(session);
        }
        lock.lock();
        if (served == Served::Keep) {
            session->State = SessionState::Waiting;
        }
        Wake();
    }
}

//
// Answers the packet that is there on Session (or its end).  Keep when the
// session waits for its next packet again, Released when a message was read
// and the session was given back to the acceptor (or held as full) before
// the driver was called, End when the session is over.
//
SocketTransport::Served SocketTransport::ServePacket(const std::shared_ptr<Session> &Session,
                                                     std::vector<UCHAR> &Buffer)
{
    ssize_t received = ReceiveWaitingPacket(Session->Fd, Buffer.data(), Buffer.size());
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Served::Keep; // nothing there after all
    }
    if (received <= 0 || received > static_cast<ssize_t>(Buffer.size())) {
        // The end of the stream, an error, or a packet too long for the rules.
        return Served::End;
    }
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> guard(Lock);
        conn = Session->Conn;
    }
    if (conn == nullptr) {
        return ServeConnect(Session, Buffer.data(), received) ? Served::Keep : Served::End;
    }
    return ServeMessage(Session, Buffer.data(), received);
}

//
// The connect packet: a ULONG context size, then the context.
//
bool SocketTransport::ServeConnect(const std::shared_ptr<Session> &Session, const UCHAR *Packet, ssize_t Received)
{
    if (Received < static_cast<ssize_t>(STANDIN_WIRE_CONNECT_HEADER) ||
        StandinWireGetUlong(Packet) != static_cast<ULONG>(Received) - STANDIN_WIRE_CONNECT_HEADER) {
        return false;
    }
    //
    // A client that died still holds its connection until it is noticed;
    // notice it now, so that it does not count against MaxConnections.
    //
    ReapDeadPeers(Session->Server);
    ULONG cbContext = static_cast<ULONG>(Received) - STANDIN_WIRE_CONNECT_HEADER;
    std::shared_ptr<Connection> conn;
    std::weak_ptr<struct Session> weakSession = Session;
    NTSTATUS status = ConnectToServer(
        Session->Server, cbContext != 0 ? Packet + STANDIN_WIRE_CONNECT_HEADER : nullptr, cbContext,
        [weakSession] {
            if (std::shared_ptr<struct Session> session = weakSession.lock()) {
                session->Shutdown();
            }
        },
        &conn);
    HRESULT hr = StandinNtStatusToHResult(status);
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(Lock);
        Session->Conn = conn;
    }
    UCHAR reply[STANDIN_WIRE_CONNECT_REPLY];
    StandinWirePutUlong(reply, static_cast<ULONG>(hr));
    return StandinWireSend(Session->Fd, reply, sizeof reply) && hr == S_OK;
}

//
// A message packet: a ULONG reply buffer size, then the request.  The
// session is handed back to the acceptor before the driver is called, so the
// connection's next message may reach the driver while this one is there.
//
SocketTransport::Served SocketTransport::ServeMessage(const std::shared_ptr<Session> &Session, const UCHAR *Packet,
                                                      ssize_t Received)
{
    std::shared_ptr<Connection> conn;
    std::vector<UCHAR> reply;
    ULONGLONG number;
    if (Received < static_cast<ssize_t>(STANDIN_WIRE_MESSAGE_HEADER)) {
        return Served::End;
    }
    {
        std::lock_guard<std::mutex> guard(Lock);
        conn = Session->Conn;
        number = Session->NextRead++;
        Session->InFlight++;
        Session->State =
            Session->InFlight < MaxMessagesPerConnection ? SessionState::Waiting : SessionState::Full;
    }
    Wake();
    ULONG cbReply = StandinWireGetUlong(Packet);
    ULONG cbRequest = static_cast<ULONG>(Received) - STANDIN_WIRE_MESSAGE_HEADER;
    ULONG returned = 0;
    HRESULT hr;

    if (cbReply > STANDIN_WIRE_MAX_REPLY) {
        hr = InvalidArgument;
        reply.assign(STANDIN_WIRE_REPLY_HEADER, 0);
    } else {
        reply.assign(STANDIN_WIRE_REPLY_HEADER + cbReply, 0);
        NTSTATUS status =
            SendOnConnection(conn, cbRequest != 0 ? Packet + STANDIN_WIRE_MESSAGE_HEADER : nullptr, cbRequest,
                             cbReply != 0 ? reply.data() + STANDIN_WIRE_REPLY_HEADER : nullptr, cbReply, &returned);
        hr = StandinNtStatusToHResult(status);
    }
    StandinWirePutUlong(reply.data(), static_cast<ULONG>(hr));
    StandinWirePutUlong(reply.data() + 4, returned);
    reply.resize(STANDIN_WIRE_REPLY_HEADER + returned);
    bool sent = SendAnswer(Session, number, std::move(reply));
    {
        std::lock_guard<std::mutex> guard(Lock);
        Session->InFlight--;
        if (Session->State == SessionState::Full) {
            Session->State = SessionState::Waiting;
        }
    }
    Wake();
    return sent ? Served::Released : Served::End;
}

//
// Answer number Number of Session is ready.  Answers leave in the order of
// their messages: the thread whose answer is next sends it and every later
// one that is ready by then; an answer that is not next waits in the session
// for that thread.  FALSE when the session's answers can no longer be sent
// (a client that does not take one within the send timeout is gone).
//
bool SocketTransport::SendAnswer(const std::shared_ptr<Session> &Session, ULONGLONG Number, std::vector<UCHAR> Answer)
{
    std::unique_lock<std::mutex> lock(Lock);
    if (Session->AnswerFailed) {
        return false;
    }
    Session->Answers.emplace(Number, std::move(Answer));
    if (Session->Answering) {
        return true;
    }
    Session->Answering = true;
    bool sent = true;
    while (sent && !Session->Answers.empty() && Session->Answers.begin()->first == Session->NextAnswer) {
        auto node = Session->Answers.extract(Session->Answers.begin());
        Session->NextAnswer++;
        lock.unlock();
        sent = StandinWireSend(Session->Fd, node.mapped().data(), node.mapped().size());
        lock.lock();
    }
    Session->Answering = false;
    if (!sent) {
        Session->AnswerFailed = true;
        Session->Answers.clear();
    }
    return sent;
}

//
// The session is over: its connection is disconnected (the driver is told)
// before its socket closes, so a client waiting in its close knows that the
// port admits the next one.
//
void SocketTransport::EndSession(const std::shared_ptr<Session> &Session)
{
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> guard(Lock);
        conn = Session->Conn;
    }
    if (conn != nullptr) {
        DisconnectConnection(conn);
    }
    Session->Close();
    std::lock_guard<std::mutex> guard(Lock);
    auto it = std::find(Sessions.begin(), Sessions.end(), Session);
    if (it != Sessions.end()) {
        Sessions.erase(it);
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
    standin::port::ThreadFailCountdown.store(0);
    standin::port::ConnectTimeoutMs.store(standin::port::DefaultConnectTimeoutMs);
}

BOOLEAN StandinPortSocketsServing(VOID)
{
    std::lock_guard<std::mutex> guard(TransportLock);
    return Transport != nullptr;
}

VOID StandinPortSetConnectTimeout(ULONG Milliseconds)
{
    standin::port::ConnectTimeoutMs.store(Milliseconds == 0
                                              ? standin::port::DefaultConnectTimeoutMs
                                              : static_cast<int>(std::min<ULONG>(Milliseconds, 3600u * 1000u)));
}

VOID StandinPortFailTransportThread(ULONG N)
{
    standin::port::ThreadFailCountdown.store(N);
}
