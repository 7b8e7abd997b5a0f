/*++

Module Name:

    control.cpp

Abstract:

    The control socket's framing, its peer check and its client.

--*/

#include "control.h"

#include <errno.h>
#include <algorithm>
#include <chrono>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "statedir.h"

#include <standin/statetrust.h>

namespace machine
{

namespace
{

// Checks the length before copying, so a path that does not fit is refused with Error set instead
// of being cut to name another file.
bool FillAddress(const std::string &Path, struct sockaddr_un &Address, std::string &Error)
{
    memset(&Address, 0, sizeof(Address));
    Address.sun_family = AF_UNIX;
    // The comparison keeps one byte for the terminating NUL that the copy below takes along: with
    // Linux's 108-byte sun_path, 107 bytes pass and 108 are refused.
    if (Path.size() >= sizeof(Address.sun_path)) {
        Error = Path + ": socket path too long (at most " + std::to_string(sizeof(Address.sun_path) - 1) + " bytes)";
        return false;
    }
    memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
    return true;
}

} // namespace

// True only when the whole packet was taken. Once GivenUp is set, later calls return false without
// touching the socket, so a long answer to a lost client costs no further waiting.
bool SocketReply::SendPacket(const void *Data, size_t Size)
{
    //
    // Each send waits at most for what is left of the reply's stall budget.
    //
    while (!GivenUp) {
        // Splits milliseconds into seconds and microseconds: 2500 left becomes 2 s and 500000 us.
        struct timeval Timeout = {StallLeftMs / 1000, (StallLeftMs % 1000) * 1000};
        (void)setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Timeout, sizeof(Timeout));
        auto Before = std::chrono::steady_clock::now();
        ssize_t cbSent = send(Fd, Data, Size, MSG_NOSIGNAL);
        auto Waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Before).count();
        // The budget is shared by all packets of the reply, and the min keeps it from going
        // negative: with 300 ms left and 450 ms waited, 300 are taken off.
        StallLeftMs -= (int)std::min<long long>(Waited, StallLeftMs);
        if (cbSent == (ssize_t)Size) {
            return true;
        }
        // Only an interrupted send with budget left is tried again. A send that timed out fails
        // with EAGAIN and so ends the reply.
        if (cbSent >= 0 || errno != EINTR || StallLeftMs <= 0) {
            // Gone, or it did not take its answer in time: the rest is dropped.
            GivenUp = true;
        }
    }
    return false;
}

void SocketReply::Send(char Kind, const std::string &Text)
{
    //
    // Long texts go in several packets; a client that went away makes the
    // send fail, which the command does not care about.
    //
    size_t Offset = 0;
    // The body runs once even for an empty text, which goes out as a packet holding just its kind
    // byte.
    do {
        // One byte of each packet is kept for the kind, so a text of 100000 bytes goes as 65535
        // and then 34465.
        size_t cbChunk = std::min(Text.size() - Offset, ControlMaxPacket - 1);
        std::string Packet(1, Kind);
        Packet.append(Text, Offset, cbChunk);
        if (!SendPacket(Packet.data(), Packet.size())) {
            return;
        }
        Offset += cbChunk;
    } while (Offset < Text.size());
}

void SocketReply::Exit(int Status)
{
    // The shifts fix the byte order whatever the host's: status 258 is sent as 2, 1, 0, 0, and
    // ControlAnswer puts it together the same way.
    unsigned char Packet[5] = {'X', (unsigned char)Status, (unsigned char)(Status >> 8), (unsigned char)(Status >> 16),
                               (unsigned char)(Status >> 24)};
    (void)SendPacket(Packet, sizeof(Packet));
}

int ControlListen(const std::string &Path, std::string &Error)
{
    struct sockaddr_un Address;
    if (!FillAddress(Path, Address, Error)) {
        return -1;
    }
    // Non-blocking, because RunMachine accepts in a loop until EAGAIN. On Linux accepted sockets
    // do not inherit this, so a SocketReply can still wait in send.
    int Fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) {
        Error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    //
    // The caller holds the state directory's lock, so a socket file that is
    // there was left by a machine that died.  Anyone who can reach the
    // socket may connect; the peer's credentials decide who is served, as
    // for the port sockets.
    //
    unlink(Path.c_str());
    // The mode can be set only after bind has created the file, and is set before listen, so no
    // client connects until both are done.
    if (bind(Fd, (struct sockaddr *)&Address, sizeof(Address)) != 0 || chmod(Path.c_str(), 0666) != 0 ||
        listen(Fd, 64) != 0) {
        Error = Path + ": " + strerror(errno);
        close(Fd);
        return -1;
    }
    return Fd;
}

bool ControlPeerAdmitted(int Fd)
{
    struct ucred Credentials;
    socklen_t cbCredentials = sizeof(Credentials);
    // The kernel recorded these credentials when the connection was made, so nothing the peer
    // sends can change them. A failed query counts as not admitted.
    if (getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Credentials, &cbCredentials) != 0) {
        return false;
    }
    return Credentials.uid == getuid() || Credentials.uid == 0;
}

bool ControlReceiveRequest(int Fd, std::vector<std::string> &Args, int &AttachedFd)
{
    // Set before anything can fail, so that a caller never sees a stale descriptor after a false
    // return.
    AttachedFd = -1;
    std::string Packet(ControlMaxPacket, '\0');
    //
    // Room for two descriptors, so that a request with more than one is
    // seen as such; any the room cannot take are closed by the host.
    //
    alignas(struct cmsghdr) char chControl[CMSG_SPACE(2 * sizeof(int))];
    struct iovec Vector = {Packet.data(), Packet.size()};
    struct msghdr Message = {};
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    Message.msg_control = chControl;
    Message.msg_controllen = sizeof(chControl);
    ssize_t cbRead;
    do {
        // MSG_TRUNC makes the call return the packet's real length even when the buffer is
        // shorter: a 70000-byte packet yields 70000 and is refused below. MSG_CMSG_CLOEXEC keeps a
        // passed descriptor from surviving an exec.
        cbRead = recvmsg(Fd, &Message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (cbRead < 0 && errno == EINTR);
    if (cbRead < 0) {
        return false;
    }
    size_t Received = 0;
    for (struct cmsghdr *pHeader = CMSG_FIRSTHDR(&Message); pHeader != nullptr;
         pHeader = CMSG_NXTHDR(&Message, pHeader)) {
        if (pHeader->cmsg_level != SOL_SOCKET || pHeader->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        // What follows the header is an array of ints, so 8 bytes of data mean two descriptors.
        size_t Count = (pHeader->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < Count; ++i) {
            int Passed;
            memcpy(&Passed, CMSG_DATA(pHeader) + i * sizeof(int), sizeof(int));
            if (Received++ == 0) {
                AttachedFd = Passed;
            } else {
                close(Passed);
            }
        }
    }
    // Judged only after every descriptor was collected, so a refusal can close what came. The size
    // test must precede the parse, which would otherwise read past the buffer for an oversized
    // packet.
    bool bOk = Received <= 1 && (Message.msg_flags & MSG_CTRUNC) == 0 && cbRead > 0 &&
               (size_t)cbRead <= Packet.size() && ControlParseRequest(Packet.data(), (size_t)cbRead, Args);
    if (!bOk && AttachedFd >= 0) {
        close(AttachedFd);
        AttachedFd = -1;
    }
    return bOk;
}

int ControlOpenState(const std::string &State, uid_t &Owner, std::string &Error, bool &NotRunning)
{
    int StateFd = -1;
    NotRunning = false;
    STANDIN_STATE_TRUST Trust = StandinStateDirOpenTrusted(State.c_str(), &StateFd, &Owner);
    // Only a missing directory counts as not running; one that is refused leaves NotRunning false.
    if (Trust == StandinStateMissing) {
        Error = "no machine is running on " + State;
        NotRunning = true;
        return -1;
    }
    if (Trust != StandinStateTrusted) {
        Error = State + ": " + StandinStateTrustText(Trust) + "; nothing was sent to it";
        return -1;
    }
    return StateFd;
}

int ControlCall(const std::string &State, int StateFd, uid_t Owner, const std::vector<std::string> &Args,
                std::string &Error, bool &NotRunning, std::string *Captured)
{
    return ControlCallWith(State, StateFd, Owner, Args, -1, Captured, Error, NotRunning);
}

int ControlCallWith(const std::string &State, int StateFd, uid_t Owner, const std::vector<std::string> &Args,
                    int AttachedFd, std::string *pOut, std::string &Error, bool &NotRunning)
{
    int Fd = ControlSend(State, StateFd, Owner, Args, AttachedFd, Error, NotRunning);
    if (Fd < 0) {
        return -1;
    }
    // NotRunning keeps ControlSend's false from here on: a connection lost during the answer is an
    // error, not a sign that no machine runs.
    return ControlAnswer(Fd, pOut, Error);
}

int ControlSend(const std::string &State, int StateFd, uid_t Owner, const std::vector<std::string> &Args,
                int AttachedFd, std::string &Error, bool &NotRunning)
{
    NotRunning = false;
    std::string Request;
    for (const std::string &Arg : Args) {
        // NUL is the separator, so an argument holding one would reach the machine as two.
        if (Arg.find('\0') != std::string::npos) {
            Error = "an argument holds a NUL character";
            return -1;
        }
        Request += Arg;
        // The NUL is added after empty arguments too: "a" and "" become three bytes, which
        // ControlParseRequest splits into the same two.
        Request += '\0';
    }
    if (Request.size() > ControlMaxPacket) {
        Error = "arguments too long";
        return -1;
    }

    int Fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        Error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    //
    // The socket is reached through the directory that was judged, and
    // spoken to only when the machine's owner or root serves it.
    //
    if (StandinStateDirConnect(Fd, StateFd, ControlSocketName) != 0) {
        // Saved first, because close may overwrite errno.
        int Err = errno;
        close(Fd);
        // Either no socket file is there, or one is there with nobody listening on it. Other
        // errors, such as denied access, leave NotRunning false.
        if (Err == ENOENT || Err == ECONNREFUSED) {
            Error = "no machine is running on " + State;
            NotRunning = true;
        } else {
            Error = StatePath(State, ControlSocketName) + ": " + strerror(Err);
        }
        return -1;
    }
    // The peer is known only once connected, and must be judged before sendmsg hands over the
    // arguments and the descriptor.
    if (StandinSocketPeerTrusted(Fd, Owner) != StandinStateTrusted) {
        close(Fd);
        Error = StatePath(State, ControlSocketName) + ": " + StandinStateTrustText(StandinStateForeignPeer) +
                "; nothing was sent to it";
        return -1;
    }
    struct iovec Vector = {Request.data(), Request.size()};
    struct msghdr Message = {};
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    alignas(struct cmsghdr) char chControl[CMSG_SPACE(sizeof(int))];
    if (AttachedFd >= 0) {
        memset(chControl, 0, sizeof(chControl));
        Message.msg_control = chControl;
        // The buffer length includes trailing padding and cmsg_len does not: 24 and 20 bytes on
        // 64-bit Linux. From the 20 the receiver counts exactly one descriptor.
        Message.msg_controllen = sizeof(chControl);
        struct cmsghdr *pHeader = CMSG_FIRSTHDR(&Message);
        pHeader->cmsg_level = SOL_SOCKET;
        pHeader->cmsg_type = SCM_RIGHTS;
        pHeader->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(pHeader), &AttachedFd, sizeof(int));
    }
    if (sendmsg(Fd, &Message, MSG_NOSIGNAL) != (ssize_t)Request.size()) {
        Error = std::string("cannot send the request: ") + strerror(errno);
        close(Fd);
        return -1;
    }
    // The connection is now the caller's, normally to pass to ControlAnswer. The machine receives
    // its own duplicate of AttachedFd, so the caller's copy stays open.
    return Fd;
}

// Every return closes Fd, so the caller must not use or close it afterwards.
int ControlAnswer(int Fd, std::string *pOut, std::string &Error)
{
    std::string Packet(ControlMaxPacket, '\0');
    for (;;) {
        // Each recv takes one whole packet, and the buffer is as large as the biggest that
        // SocketReply sends.
        ssize_t cbRead = recv(Fd, Packet.data(), Packet.size(), 0);
        if (cbRead < 0 && errno == EINTR) {
            continue;
        }
        if (cbRead <= 0) {
            close(Fd);
            Error = "the machine closed the connection without an answer (it may be out of descriptors or "
                    "stopping: its log, standin.log in the state directory, says which)";
            return -1;
        }
        char Kind = Packet[0];
        if (Kind == 'O' && pOut != nullptr) {
            // Tested before appending, so the capture cannot outgrow the limit. Text already in
            // *pOut is kept and counts towards it.
            if (pOut->size() + (size_t)cbRead > ControlMaxCapture) {
                close(Fd);
                Error = "the machine's answer is longer than " + std::to_string(ControlMaxCapture) + " bytes";
                return -1;
            }
            pOut->append(Packet.data() + 1, (size_t)cbRead - 1);
        } else if (Kind == 'O' || Kind == 'E') {
            FILE *pStream = Kind == 'O' ? stdout : stderr;
            fwrite(Packet.data() + 1, 1, (size_t)cbRead - 1, pStream);
            // Flushed per packet, so that output and errors appear in the order the machine sent
            // them.
            fflush(pStream);
        } else if (Kind == 'X' && cbRead == 5) {
            const unsigned char *pStatus = (const unsigned char *)Packet.data() + 1;
            // Widened to unsigned before shifting, so that a top byte of 128 or more does not
            // overflow a signed int; four bytes of 255 give -1.
            int Status = (int)((unsigned)pStatus[0] | (unsigned)pStatus[1] << 8 | (unsigned)pStatus[2] << 16 |
                               (unsigned)pStatus[3] << 24);
            close(Fd);
            return Status;
        } else {
            close(Fd);
            Error = "the machine sent a malformed answer";
            return -1;
        }
    }
}

} // namespace machine
