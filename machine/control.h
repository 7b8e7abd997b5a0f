/*++

Module Name:

    control.h

Abstract:

    The machine's control socket, <state>/control: a Unix SOCK_SEQPACKET
    socket that admits only the machine's owner and root (peer credentials).

    Protocol.  The client sends one packet: the command's arguments, each
    ended by a NUL byte.  The machine answers with packets that each begin
    with one kind byte: 'O' text for standard output, 'E' text for standard
    error, and a last 'X' packet carrying the exit status as a 32-bit
    little-endian integer.  A client reads until 'X'; a stop request's 'X'
    comes only after the machine has been taken down.

--*/

#pragma once

#include <string.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace machine
{

inline constexpr size_t ControlMaxPacket = 64 * 1024;

//
// The most of an answer that a client keeps to read itself (ControlCall's
// Captured, an export's bytes): more than any registry key or listing of
// the machine's.
//
inline constexpr size_t ControlMaxCapture = 256 * 1024 * 1024;

//
// Where a command writes its results: to the client's standard output and
// error, or (at the daemon's own start and stop) to its log.
//
class ReplySink
{
public:
    virtual ~ReplySink() = default;
    virtual void Out(const std::string &Text) = 0;
    virtual void Err(const std::string &Text) = 0;
    // Whether the client has gone (its answer can no longer reach it).
    virtual bool Gone() const { return false; }
};

//
// How long, in all, a reply may wait for its client to take what it sends.
// A client that leaves its answer unread for longer is given up (the rest of
// the answer is dropped), so neither a stop nor another client waits on it.
//
inline constexpr int ControlReplyStallMs = 10000;

//
// Replies on a connected control socket, within ControlReplyStallMs.
//
class SocketReply : public ReplySink
{
public:
    explicit SocketReply(int Fd) : Fd(Fd) {}
    void Out(const std::string &Text) override { Send('O', Text); }
    void Err(const std::string &Text) override { Send('E', Text); }
    void Exit(int Status);
    bool Gone() const override { return GivenUp; }

private:
    void Send(char Kind, const std::string &Text);
    bool SendPacket(const void *Data, size_t Size);
    int Fd;
    int StallLeftMs = ControlReplyStallMs;
    bool GivenUp = false;
};

//
// Server side.  ControlListen binds the socket (removing a stale one left by
// a machine that was killed) and returns its descriptor or -1 with Error.
//
int ControlListen(const std::string &Path, std::string &Error);

//
// TRUE when the peer of a connected socket is this process's user or root.
//
bool ControlPeerAdmitted(int Fd);

//
// Reads one request that is there already (it does not wait for one);
// FALSE when the client sent nothing well formed.  A request may carry one
// open descriptor of the client's (a file it opened for the command), which
// comes back in AttachedFd (-1 when none came) for the caller to close; a
// request with more than one is not well formed, and none of them is kept.
//
bool ControlReceiveRequest(int Fd, std::vector<std::string> &Args, int &AttachedFd);

//
// Splits one request packet into its arguments, each ended by a NUL byte;
// FALSE for an empty packet or one whose last byte is not NUL.  An argument
// may be empty.  Reads exactly Size bytes of Packet.
//
inline bool ControlParseRequest(const char *Packet, size_t Size, std::vector<std::string> &Args)
{
    if (Size == 0 || Packet[Size - 1] != '\0') {
        return false;
    }
    Args.clear();
    size_t Start = 0;
    while (Start < Size) {
        const char *End = static_cast<const char *>(memchr(Packet + Start, '\0', Size - Start));
        size_t Length = static_cast<size_t>(End - (Packet + Start));
        Args.emplace_back(Packet + Start, Length);
        Start += Length + 1;
    }
    return true;
}

//
// Client side.  ControlOpenState opens the state directory State when it
// may be trusted (standin/statetrust.h) and returns its descriptor and
// owner; -1 with Error otherwise, NotRunning telling a directory that does
// not exist from one that is refused.
//
int ControlOpenState(const std::string &State, uid_t &Owner, std::string &Error, bool &NotRunning);

//
// Sends Args to the machine whose state directory is open as StateFd
// (State names it in messages) and copies its answer to standard output
// and error.  Nothing is sent unless the control socket is served by Owner
// or root.  Returns the command's exit status, or -1 with Error when no
// machine answers there; NotRunning tells whether that is because none runs
// (rather than, say, a socket that may not be reached or trusted).
// With Captured, the standard output part of the answer is kept there
// instead of being written out.
//
int ControlCall(const std::string &State, int StateFd, uid_t Owner, const std::vector<std::string> &Args,
                std::string &Error, bool &NotRunning, std::string *Captured = nullptr);

//
// The same, handing the machine AttachedFd (when not -1) with the request,
// and keeping the machine's standard output in *pOut (when given) instead
// of writing it out.
//
int ControlCallWith(const std::string &State, int StateFd, uid_t Owner, const std::vector<std::string> &Args,
                    int AttachedFd, std::string *pOut, std::string &Error, bool &NotRunning);

//
// The two halves of ControlCallWith.  ControlSend connects and sends the
// request and returns the connection (-1 with Error, as ControlCall);
// ControlAnswer reads the answer on it as ControlCallWith does, closes it and
// returns the exit status or -1 with Error.
//
int ControlSend(const std::string &State, int StateFd, uid_t Owner, const std::vector<std::string> &Args,
                int AttachedFd, std::string &Error, bool &NotRunning);
int ControlAnswer(int Fd, std::string *pOut, std::string &Error);

} // namespace machine
