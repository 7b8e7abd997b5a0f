/*++

Module Name:

    port_traffic.cpp

Abstract:

    A hostile client of the driver's port \Gorvane on a running stand-in
    machine ($STANDIN_STATE), speaking the socket protocol of standin/wire.h
    directly so that it can send what no fltlib caller could: first a list of
    malformed kinds of traffic, each with the answer it must get, then N
    random messages made by mutating well-formed requests, with every reply
    checked for its shape (and a listing reply for a well-formed chain).
    Every 500 random messages, and at the end, the table is emptied again by
    removing what the first page lists, so that what the random adds leave
    does not grow without bound; afterwards the port must still serve a
    well-formed add, listing and remove.

    Usage: port_traffic [--random N] [--seed S] [--pid MACHINE_PID]
    With --pid, the machine's resident set is read from /proc before and
    after the random messages and printed.

    Exit status 0 when every kind got its answer and the port still serves,
    1 otherwise, 2 on usage errors or when no machine answers.

--*/

#include <standin/wire.h>

#include <gorvaneshared.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace
{

typedef std::vector<unsigned char> BYTES;

const ULONG HrSuccess = 0;
const ULONG HrInvalidParameter = 0x80070057;
const ULONG HrNoMoreFiles = 0x80070012;
const ULONG HrBusy = 0x800704D6;
const ULONG HrNoResources = 0x800705AA;
// In a list of the answers a kind may get: the machine ends the connection.
const ULONG Ends = 0xFFFFFFFE;

std::string PortPath;
int Faults = 0;

void Fault(const std::string &Kind, const std::string &What)
{
    Faults++;
    printf("fault: %s: %s\n", Kind.c_str(), What.c_str());
}

std::string Hex(ULONG Value)
{
    char ch[16];
    snprintf(ch, sizeof ch, "%08lX", (unsigned long)Value);
    return ch;
}

//
// A socket to the port, with a receive timeout so that a machine that does
// not answer fails the run instead of hanging it.
//
int OpenSocket()
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    if (PortPath.size() >= sizeof Address.sun_path) {
        close(fd);
        return -1;
    }
    memcpy(Address.sun_path, PortPath.c_str(), PortPath.size() + 1);
    timeval Timeout = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
    if (connect(fd, (sockaddr *)&Address, sizeof Address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

//
// Receives one packet; -1 on a timeout or error, 0 when the machine closed.
//
ssize_t Receive(int fd, BYTES &Packet)
{
    Packet.resize(STANDIN_WIRE_MAX_PACKET + 1);
    ssize_t n = StandinWireReceive(fd, Packet.data(), Packet.size());
    Packet.resize(n > 0 ? (size_t)n : 0);
    return n;
}

//
// Connects with the well-formed connect packet; the HRESULT in *Hr.  The
// port admits one client at a time and the one before may still be going,
// so a busy port is asked again a few times.
//
int Connect(ULONG *Hr)
{
    for (int Try = 0; Try < 200; Try++) {
        int fd = OpenSocket();
        if (fd < 0) {
            *Hr = 0xFFFFFFFF;
            usleep(10000);
            continue;
        }
        UCHAR Packet[4] = {0, 0, 0, 0};
        BYTES Reply;
        if (StandinWireSend(fd, Packet, sizeof Packet) && Receive(fd, Reply) == 4) {
            *Hr = StandinWireGetUlong(Reply.data());
            if (*Hr == HrSuccess) {
                return fd;
            }
        } else {
            *Hr = 0xFFFFFFFF;
        }
        close(fd);
        if (*Hr != HrBusy) {
            return -1;
        }
        usleep(5000);
    }
    return -1;
}

//
// Ends a connection as fltlib does: shut down, wait for the machine's close.
//
void Disconnect(int fd)
{
    shutdown(fd, SHUT_WR);
    BYTES Packet;
    while (Receive(fd, Packet) > 0) {
    }
    close(fd);
}

struct ANSWER {
    bool Closed = false; // the machine ended the connection (or did not answer)
    bool BadShape = false;
    ULONG Hr = 0;
    BYTES Data;
};

//
// Sends one message packet (reply size, then the request bytes) and reads
// the answer, checking its shape: HRESULT, byte count, exactly that many
// bytes, no more than the reply buffer asked for.
//
ANSWER Send(int fd, ULONG ReplySize, const BYTES &Request)
{
    ANSWER Answer;
    BYTES Packet(4 + Request.size());
    StandinWirePutUlong(Packet.data(), ReplySize);
    if (!Request.empty()) {
        memcpy(Packet.data() + 4, Request.data(), Request.size());
    }
    if (!StandinWireSend(fd, Packet.data(), Packet.size())) {
        Answer.Closed = true;
        return Answer;
    }
    BYTES Reply;
    if (Receive(fd, Reply) <= 0) {
        Answer.Closed = true;
        return Answer;
    }
    if (Reply.size() < 8) {
        Answer.BadShape = true;
        return Answer;
    }
    Answer.Hr = StandinWireGetUlong(Reply.data());
    ULONG Returned = StandinWireGetUlong(Reply.data() + 4);
    if (Returned > ReplySize || Reply.size() != 8 + (size_t)Returned) {
        Answer.BadShape = true;
        return Answer;
    }
    Answer.Data.assign(Reply.begin() + 8, Reply.end());
    return Answer;
}

void PutUshort(BYTES &b, size_t At, USHORT v)
{
    b[At] = (unsigned char)v;
    b[At + 1] = (unsigned char)(v >> 8);
}

USHORT GetUshort(const BYTES &b, size_t At)
{
    return (USHORT)(b[At] | (b[At + 1] << 8));
}

void PutName(BYTES &b, const std::u16string &Name)
{
    for (char16_t ch : Name) {
        b.push_back((unsigned char)ch);
        b.push_back((unsigned char)(ch >> 8));
    }
}

//
// A request as Velfo builds it: command, Length = nominal size, the record.
// For a remove the SID follows the filter name and no reparse name is sent.
//
BYTES Request(ULONG Command, USHORT Flags, const std::u16string &Filter, const std::u16string &Reparse,
              const BYTES &Sid)
{
    BYTES r(18, 0);
    PutName(r, Filter);
    if (Command != CMD_REMOVE_FILTER) {
        PutName(r, Reparse);
    }
    r.insert(r.end(), Sid.begin(), Sid.end());
    ULONG L = (ULONG)(r.size() - 18);
    StandinWirePutUlong(r.data(), Command);
    StandinWirePutUlong(r.data() + 4, L + 12);
    PutUshort(r, 10, Flags);
    PutUshort(r, 12, (USHORT)(Filter.size() * 2));
    PutUshort(r, 14, Command == CMD_REMOVE_FILTER ? 0 : (USHORT)(Reparse.size() * 2));
    PutUshort(r, 16, (USHORT)Sid.size());
    // A request is Length + 12 bytes: six zero bytes follow the record.
    r.resize(r.size() + 6, 0);
    return r;
}

BYTES FirstPage()
{
    BYTES r(24, 0);
    StandinWirePutUlong(r.data(), CMD_QUERY_FILTERS);
    StandinWirePutUlong(r.data() + 4, 12);
    return r;
}

BYTES Command4(ULONG State)
{
    BYTES r(12, 0);
    StandinWirePutUlong(r.data(), CMD_SET_NETWORK_STATE);
    StandinWirePutUlong(r.data() + 4, State);
    return r;
}

BYTES UserSid(ULONG Rid)
{
    BYTES s = {1, 5, 0, 0, 0, 0, 0, 5};
    ULONG Subs[5] = {21, 11, 22, 33, Rid};
    for (ULONG v : Subs) {
        for (int i = 0; i < 4; i++) {
            s.push_back((unsigned char)(v >> (8 * i)));
        }
    }
    return s;
}

//
// Checks a listing reply: records from byte 0, each wholly inside the bytes
// returned, flags 0 to 7, the next at its padded size with zero padding,
// the last one ending the chain.  Returns the number of records, -1 when the
// chain is not well formed.
//
int CheckChain(const BYTES &Data, std::string &Why)
{
    size_t At = 0;
    int Count = 0;
    for (;;) {
        if (At + 10 > Data.size()) {
            Why = "a record header at " + std::to_string(At) + " beyond the " + std::to_string(Data.size()) + " bytes";
            return -1;
        }
        ULONG Next = GetUshort(Data, At), Flags = GetUshort(Data, At + 2);
        ULONG L = (ULONG)GetUshort(Data, At + 4) + GetUshort(Data, At + 6) + GetUshort(Data, At + 8);
        ULONG Padded = REPARSE_RECORD_PADDED_SIZE(L);
        if (At + Padded > Data.size() || Flags > 7) {
            Why = "the record at " + std::to_string(At) + " has flags " + std::to_string(Flags) + " and pads to " +
                  std::to_string(Padded) + " in " + std::to_string(Data.size()) + " bytes";
            return -1;
        }
        for (size_t i = At + 10 + L; i < At + Padded; i++) {
            if (Data[i] != 0) {
                Why = "padding byte " + std::to_string(i) + " is not zero";
                return -1;
            }
        }
        Count++;
        if (Next == 0) {
            if (At + Padded != Data.size()) {
                Why = "the chain ends at " + std::to_string(At + Padded) + " of " + std::to_string(Data.size());
                return -1;
            }
            return Count;
        }
        if (Next != Padded) {
            Why = "the record at " + std::to_string(At) + " steps " + std::to_string(Next) + ", pads to " +
                  std::to_string(Padded);
            return -1;
        }
        At += Next;
    }
}

//
// Empties the table: lists the first page, removes each record by its filter
// name and SID, until the listing ends.  Never uses a resume key, so it ends
// whatever the entries' names are.  Returns the entries removed, -1 when the
// table could not be emptied.
//
int EmptyTable(int fd, std::string &Why)
{
    int Removed = 0;
    for (int Page = 0; Page < 100000; Page++) {
        ANSWER a = Send(fd, STANDIN_WIRE_MAX_REPLY, FirstPage());
        if (a.Closed || a.BadShape) {
            Why = "the listing got no well-formed answer";
            return -1;
        }
        if (a.Hr == HrNoMoreFiles) {
            return Removed;
        }
        if (a.Hr != HrSuccess) {
            Why = "the listing answered " + Hex(a.Hr);
            return -1;
        }
        if (CheckChain(a.Data, Why) < 0) {
            return -1;
        }
        size_t At = 0;
        int RemovedOnPage = 0;
        for (;;) {
            ULONG Next = GetUshort(a.Data, At);
            USHORT Fl = GetUshort(a.Data, At + 4), Rl = GetUshort(a.Data, At + 6), Sl = GetUshort(a.Data, At + 8);
            BYTES r(18, 0);
            r.insert(r.end(), a.Data.begin() + At + 10, a.Data.begin() + At + 10 + Fl);
            r.insert(r.end(), a.Data.begin() + At + 10 + Fl + Rl, a.Data.begin() + At + 10 + Fl + Rl + Sl);
            StandinWirePutUlong(r.data(), CMD_REMOVE_FILTER);
            StandinWirePutUlong(r.data() + 4, (ULONG)Fl + Sl + 12);
            PutUshort(r, 12, Fl);
            PutUshort(r, 16, Sl);
            r.resize(r.size() + 6, 0);
            ANSWER d = Send(fd, 0, r);
            if (d.Closed || d.BadShape) {
                Why = "a remove got no well-formed answer";
                return -1;
            }
            if (d.Hr == HrSuccess) {
                Removed++;
                RemovedOnPage++;
            }
            if (Next == 0) {
                break;
            }
            At += Next;
        }
        if (RemovedOnPage == 0) {
            Why = "an entry that the listing shows cannot be removed by its name and SID";
            return -1;
        }
    }
    Why = "the table did not become empty";
    return -1;
}

long RssKb(int Pid)
{
    if (Pid <= 0) {
        return 0;
    }
    FILE *f = fopen(("/proc/" + std::to_string(Pid) + "/status").c_str(), "r");
    long Kb = 0;
    char Line[256];
    while (f && fgets(Line, sizeof Line, f)) {
        if (strncmp(Line, "VmRSS:", 6) == 0) {
            Kb = strtol(Line + 6, nullptr, 10);
        }
    }
    if (f) {
        fclose(f);
    }
    return Kb;
}

// --- The malformed kinds -------------------------------------------------------

int Kinds = 0;

//
// One kind sent on a connection of its own: Expect lists the HRESULTs it may
// get, Ends when the machine may end the connection instead.
//
void Kind(const std::string &Name, ULONG ReplySize, const BYTES &Request, const std::vector<ULONG> &Expect)
{
    Kinds++;
    ULONG Hr;
    int fd = Connect(&Hr);
    if (fd < 0) {
        Fault(Name, "cannot connect: " + Hex(Hr));
        return;
    }
    ANSWER a = Send(fd, ReplySize, Request);
    std::string Got = a.Closed ? "the connection ended" : a.BadShape ? "a reply of a bad shape" : Hex(a.Hr);
    bool Ok = false;
    for (ULONG e : Expect) {
        Ok = Ok || (e == Ends && a.Closed);
    }
    if (!a.Closed && !a.BadShape) {
        for (ULONG e : Expect) {
            Ok = Ok || (e != Ends && a.Hr == e);
        }
        if (a.Hr != HrSuccess && !a.Data.empty()) {
            Ok = false;
            Got += " with reply bytes";
        }
        std::string Why;
        if (a.Hr == HrSuccess && !a.Data.empty() && CheckChain(a.Data, Why) < 0) {
            Ok = false;
            Got += ", a chain that is not well formed: " + Why;
        }
    }
    printf("kind %2d: %-58s %s\n", Kinds, Name.c_str(), Got.c_str());
    if (!Ok) {
        Fault(Name, "answered: " + Got);
    }
    if (a.Closed) {
        close(fd);
    } else {
        Disconnect(fd);
    }
}

//
// A kind at the connect packet: the machine must refuse it (an error
// HRESULT or the end of the connection), never admit it.
//
void ConnectKind(const std::string &Name, const BYTES &Packet)
{
    Kinds++;
    int fd = OpenSocket();
    if (fd < 0) {
        Fault(Name, "cannot reach the port socket");
        return;
    }
    BYTES Reply;
    std::string Got;
    bool Ok;
    if (!StandinWireSend(fd, Packet.data(), Packet.size())) {
        Got = "the machine ended the connection";
        Ok = true;
    } else {
        ssize_t n = Receive(fd, Reply);
        if (n == 0) {
            Got = "the connection ended";
            Ok = true;
        } else if (n == 4) {
            ULONG Hr = StandinWireGetUlong(Reply.data());
            Got = Hex(Hr);
            Ok = Hr != HrSuccess;
        } else {
            Got = n < 0 ? "no answer in 10 s" : "an answer of " + std::to_string(n) + " bytes";
            Ok = false;
        }
    }
    printf("kind %2d: %-58s %s\n", Kinds, Name.c_str(), Got.c_str());
    if (!Ok) {
        Fault(Name, "answered: " + Got);
    }
    close(fd);
}

//
// A child that connects, does What and is killed with SIGKILL; afterwards a
// client must be admitted (the machine notices the dead one).
//
void KilledClient(const std::string &Name, int What)
{
    Kinds++;
    pid_t Child = fork();
    if (Child == 0) {
        int fd = OpenSocket();
        if (fd >= 0 && What >= 1) {
            UCHAR Packet[4] = {0, 0, 0, 0};
            BYTES Reply;
            StandinWireSend(fd, Packet, sizeof Packet);
            Receive(fd, Reply);
            if (What == 2) {
                // A listing with the largest reply buffer, never read.
                BYTES r = FirstPage();
                BYTES m(4 + r.size());
                StandinWirePutUlong(m.data(), STANDIN_WIRE_MAX_REPLY);
                memcpy(m.data() + 4, r.data(), r.size());
                StandinWireSend(fd, m.data(), m.size());
            } else if (What == 3) {
                // Requests sent and sent, replies never read.
                BYTES r = FirstPage();
                BYTES m(4 + r.size());
                StandinWirePutUlong(m.data(), 65536);
                memcpy(m.data() + 4, r.data(), r.size());
                for (int i = 0; i < 2000; i++) {
                    int Flags = fcntl(fd, F_GETFL);
                    fcntl(fd, F_SETFL, Flags | O_NONBLOCK);
                    if (send(fd, m.data(), m.size(), MSG_NOSIGNAL) < 0) {
                        break;
                    }
                }
            }
        }
        pause();
        _exit(0);
    }
    usleep(100000);
    kill(Child, SIGKILL);
    waitpid(Child, nullptr, 0);
    ULONG Hr;
    int fd = Connect(&Hr);
    std::string Got = fd >= 0 ? "the next client was admitted" : "the next client was refused: " + Hex(Hr);
    printf("kind %2d: %-58s %s\n", Kinds, Name.c_str(), Got.c_str());
    if (fd < 0) {
        Fault(Name, Got);
    } else {
        Disconnect(fd);
    }
}

//
// A message packet that breaks the wire's rules, sent raw on a connection:
// the machine must end the connection.
//
void RawKind(const std::string &Name, const BYTES &Packet)
{
    Kinds++;
    ULONG Hr;
    int fd = Connect(&Hr);
    BYTES Reply;
    bool Ended = fd >= 0 && StandinWireSend(fd, Packet.data(), Packet.size()) && Receive(fd, Reply) == 0;
    printf("kind %2d: %-58s %s\n", Kinds, Name.c_str(), Ended ? "the connection ended" : "answered");
    if (!Ended) {
        Fault(Name, fd < 0 ? "cannot connect: " + Hex(Hr) : "the connection did not end");
    }
    if (fd >= 0) {
        close(fd);
    }
}

void MalformedKinds()
{
    const std::u16string F = u"\\srv\\docs\\traffic", R = u"\\??\\C:\\cache\\docs";
    const std::vector<ULONG> Invalid = {HrInvalidParameter};
    const BYTES NoSid;

    // The connect packet.
    ConnectKind("connect packet of 2 bytes", BYTES{1, 0});
    ConnectKind("connect packet of 0 bytes", BYTES{});
    ConnectKind("connect context size 1000, 4 bytes sent", BYTES{0xE8, 0x03, 0, 0, 1, 2, 3, 4});
    ConnectKind("connect context size 0xFFFFFFFF", BYTES{0xFF, 0xFF, 0xFF, 0xFF});
    {
        Kinds++;
        ULONG Hr;
        int First = Connect(&Hr);
        int Second = OpenSocket();
        UCHAR Packet[4] = {0, 0, 0, 0};
        BYTES Reply;
        ULONG SecondHr = 0xFFFFFFFF;
        if (Second >= 0 && StandinWireSend(Second, Packet, 4) && Receive(Second, Reply) == 4) {
            SecondHr = StandinWireGetUlong(Reply.data());
        }
        printf("kind %2d: %-58s %s\n", Kinds, "a second client while one is connected", Hex(SecondHr).c_str());
        if (First < 0 || SecondHr != HrBusy) {
            Fault("second client", "answered " + Hex(SecondHr));
        }
        if (Second >= 0) {
            close(Second);
        }
        if (First >= 0) {
            Disconnect(First);
        }
    }

    // The message packet and the request's size rules.
    RawKind("message packet of 0 bytes", BYTES{});
    RawKind("message packet of 3 bytes (a short reply size)", BYTES{1, 0, 0});
    Kind("request of 0 bytes (no input buffer)", 0, BYTES{}, Invalid);
    {
        BYTES r = Request(CMD_SET_FILTER, 0, F, R, NoSid);
        r.resize(11);
        Kind("request of 11 bytes", 0, r, Invalid);
    }
    {
        Kind("command 4 of 12 bytes, Length 1 (well formed)", 0, Command4(1), {HrSuccess});
    }
    {
        BYTES r = Request(CMD_SET_FILTER, 0, F, R, NoSid);
        StandinWirePutUlong(r.data() + 4, 0xFFFFFFFF);
        Kind("Length 0xFFFFFFFF (Length + 11 overflows)", 0, r, Invalid);
        StandinWirePutUlong(r.data() + 4, 0xFFFFFFF5);
        Kind("Length 0xFFFFFFF5 (Length + 11 wraps to 0)", 0, r, Invalid);
        StandinWirePutUlong(r.data() + 4, (ULONG)r.size() - 10);
        Kind("Length one past the request", 0, r, Invalid);
    }
    {
        BYTES r = Request(CMD_SET_FILTER, 0, F, R, NoSid);
        PutUshort(r, 12, 0xFFFE);
        Kind("filter name past the end of the request", 0, r, Invalid);
        r = Request(CMD_SET_FILTER, 0, F, R, NoSid);
        PutUshort(r, 14, (USHORT)(R.size() * 2 + 8));
        Kind("reparse name past the end of the request", 0, r, Invalid);
        r = Request(CMD_SET_FILTER, RPF_PER_USER, F, R, UserSid(1001));
        PutUshort(r, 16, 0xFFFF);
        Kind("SID past the end of the request", 0, r, Invalid);
        r = Request(CMD_REMOVE_FILTER, 0, F, R, UserSid(1001));
        PutUshort(r, 16, 200);
        Kind("remove with its SID past the end", 0, r, Invalid);
        r = Request(CMD_QUERY_FILTERS, 0, F, R, NoSid);
        PutUshort(r, 12, 0x8000);
        Kind("resume key past the end of the request", 4096, r, Invalid);
    }
    {
        // Well-formed sizes, odd contents: the driver may refuse them or
        // take them; the listing and the cleanup below must cope either way.
        BYTES r = Request(CMD_SET_FILTER, 0, F, R, NoSid);
        PutUshort(r, 12, (USHORT)(F.size() * 2 - 1));
        Kind("odd filter name length", 0, r, {HrSuccess, HrInvalidParameter});
        BYTES Bad = UserSid(1001);
        Bad[1] = 15; // 15 sub-authorities claimed, 5 carried
        Kind("SID claiming more sub-authorities than it carries", 0, Request(CMD_SET_FILTER, RPF_PER_USER, F, R, Bad),
             {HrSuccess, HrInvalidParameter});
        Bad = UserSid(1001);
        Bad[0] = 0xFF; // no such revision
        Kind("SID of revision 255", 0, Request(CMD_SET_FILTER, RPF_PER_USER, F, R, Bad),
             {HrSuccess, HrInvalidParameter});
        Kind("SID of 3 bytes", 0, Request(CMD_SET_FILTER, RPF_PER_USER, F, R, BYTES{1, 0, 0}),
             {HrSuccess, HrInvalidParameter});
        Kind("per-user entry without a SID", 0, Request(CMD_SET_FILTER, RPF_PER_USER, F, R, NoSid), Invalid);
        Kind("flags 0xFFFB (all but the per-user bit)", 0, Request(CMD_SET_FILTER, 0xFFFB, F + u"2", R, NoSid),
             {HrSuccess});
        std::u16string Long(32750, u'a');
        Kind("names of 65,500 and 2 bytes and a SID (L above 65516)", 0,
             Request(CMD_SET_FILTER, RPF_PER_USER, Long, u"x", UserSid(1002)), {HrSuccess, HrInvalidParameter});
    }
    {
        BYTES r = Request(CMD_SET_FILTER, 0, F, R, NoSid);
        StandinWirePutUlong(r.data(), 0);
        Kind("command 0", 0, r, Invalid);
        StandinWirePutUlong(r.data(), 5);
        Kind("command 5", 0, r, Invalid);
        StandinWirePutUlong(r.data(), 0xFFFFFFFF);
        Kind("command 0xFFFFFFFF", 0, r, Invalid);
        Kind("command 4 with state 2", 0, Command4(2), Invalid);
        Kind("command 4 with state 0xFFFFFFFF", 0, Command4(0xFFFFFFFF), Invalid);
    }
    {
        // Reply buffers, with one entry in the table.
        Kind("an entry to list (well formed)", 0, Request(CMD_SET_FILTER, 0, F, R, NoSid), {HrSuccess});
        Kind("listing into a reply buffer of 0 bytes", 0, FirstPage(), {HrSuccess});
        Kind("listing into a reply buffer of 8 bytes", 8, FirstPage(), {HrNoResources});
        Kind("listing into the largest reply buffer", STANDIN_WIRE_MAX_REPLY, FirstPage(), {HrSuccess});
        // Beyond what a packet carries: refused, never allocated.
        Kind("reply buffer of 0xFFFFFFFF bytes", 0xFFFFFFFF, FirstPage(), {HrInvalidParameter, Ends});
        Kind("reply buffer one past the largest", STANDIN_WIRE_MAX_REPLY + 1, FirstPage(), {HrInvalidParameter, Ends});
        BYTES Key = Request(CMD_QUERY_FILTERS, 7, u"\\no\\such\\key", u"", NoSid);
        Kind("resume key that matches no entry", 4096, Key, {HrNoMoreFiles});
    }
    {
        // A request longer than one packet may carry.
        Kinds++;
        ULONG Hr;
        int fd = Connect(&Hr);
        BYTES Big(STANDIN_WIRE_MAX_PACKET + 64, 0);
        // Room to send it: beyond the default send buffer (root may force it).
        int Size = 4 * STANDIN_WIRE_MAX_PACKET;
        if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &Size, sizeof Size) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size);
        }
        bool Sent = fd >= 0 && StandinWireSend(fd, Big.data(), Big.size());
        BYTES Reply;
        ssize_t n = Sent ? Receive(fd, Reply) : 0;
        std::string Got = !Sent ? "not sent (too long for the socket)" : n == 0 ? "the connection ended" : "answered";
        printf("kind %2d: %-58s %s\n", Kinds, "packet longer than the largest", Got.c_str());
        if (Sent && n != 0) {
            Fault("packet longer than the largest", Got);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    {
        // Requests sent one after the other before any reply is read: each
        // is answered, in order.
        Kinds++;
        ULONG Hr;
        int fd = Connect(&Hr);
        bool Ok = fd >= 0;
        const int Count = 16;
        for (int i = 0; i < Count && Ok; i++) {
            BYTES r = i % 2 ? FirstPage() : Command4(7);
            BYTES m(4 + r.size());
            StandinWirePutUlong(m.data(), 4096);
            memcpy(m.data() + 4, r.data(), r.size());
            Ok = StandinWireSend(fd, m.data(), m.size());
        }
        for (int i = 0; i < Count && Ok; i++) {
            BYTES Reply;
            Ok = Receive(fd, Reply) >= 8;
            ULONG Got = Ok ? StandinWireGetUlong(Reply.data()) : 0;
            Ok = Ok && (i % 2 ? Got == HrSuccess || Got == HrNoMoreFiles : Got == HrInvalidParameter);
        }
        printf("kind %2d: %-58s %s\n", Kinds, "16 requests sent before any reply is read",
               Ok ? "each answered in order" : "not answered in order");
        if (!Ok) {
            Fault("pipelined requests", "not each answered in order");
        }
        if (fd >= 0) {
            Disconnect(fd);
        }
    }
    KilledClient("client killed before its connect packet", 0);
    KilledClient("client killed while connected and idle", 1);
    KilledClient("client killed mid-request, its reply unread", 2);
    KilledClient("client killed with thousands of requests unread", 3);
    {
        // A client that closes without the shutdown handshake.
        Kinds++;
        ULONG Hr;
        int fd = Connect(&Hr);
        if (fd >= 0) {
            close(fd);
        }
        int Next = Connect(&Hr);
        printf("kind %2d: %-58s %s\n", Kinds, "client that closes without shutting down",
               Next >= 0 ? "the next client was admitted" : ("refused " + Hex(Hr)).c_str());
        if (Next < 0) {
            Fault("close without shutdown", "the next client was refused: " + Hex(Hr));
        } else {
            Disconnect(Next);
        }
    }
}

// --- The random messages -------------------------------------------------------

struct RANDOM_RUN {
    long Sent = 0, Ended = 0, Listings = 0, Records = 0, Removed = 0;
    std::vector<long> Hrs;
};

BYTES RandomRequest(std::mt19937 &Rng, ULONG &ReplySize)
{
    auto Pick = [&Rng](ULONG n) { return (ULONG)(Rng() % n); };
    static const std::u16string Filters[] = {u"\\srv\\docs", u"\\srv\\docs\\a",           u"\\SRV\\HOME", u"",
                                             u"\\x",         u"\\srv\\docs\\\u00e4\u03c3"};
    static const std::u16string Reparses[] = {u"\\??\\C:\\cache\\docs", u"", u"\\Device\\Mup\\backup\\docs",
                                              std::u16string(u"\\??\\C:\\x\0y", 10)};
    BYTES r;
    ULONG Command = 1 + Pick(4);
    BYTES Sid;
    if (Pick(2) == 0) {
        Sid = UserSid(1000 + Pick(3));
    }
    std::u16string Filter = Filters[Pick(6)];
    if (Pick(8) == 0) {
        Filter += std::u16string(Pick(300), (char16_t)(u'a' + Pick(26)));
    }
    switch (Command) {
    case CMD_QUERY_FILTERS:
        r = Pick(2) ? FirstPage() : Request(Command, (USHORT)Pick(8), Filter, Reparses[Pick(4)], Sid);
        break;
    case CMD_SET_NETWORK_STATE:
        r = Command4(Pick(3));
        break;
    default:
        r = Request(Command, (USHORT)Pick(8), Filter, Reparses[Pick(4)], Sid);
        break;
    }
    // Mutations: fields, bytes, the length.
    ULONG Mutations = Pick(4);
    for (ULONG m = 0; m < Mutations; m++) {
        switch (Pick(8)) {
        case 0:
            StandinWirePutUlong(r.data(), Pick(3) ? Pick(7) : (ULONG)Rng());
            break;
        case 1:
            StandinWirePutUlong(r.data() + 4, Pick(2) ? (ULONG)r.size() - 12 + Pick(5) - 2 : (ULONG)Rng());
            break;
        case 2:
            if (r.size() >= 18) {
                PutUshort(r, 10 + 2 * Pick(4), Pick(2) ? (USHORT)Rng() : (USHORT)(GetUshort(r, 10) + Pick(5) - 2));
            }
            break;
        case 3:
            r.resize(Pick((ULONG)r.size() + 1));
            break;
        case 4:
            r.resize(r.size() + Pick(64), (unsigned char)Rng());
            break;
        default:
            if (!r.empty()) {
                r[Pick((ULONG)r.size())] = (unsigned char)Rng();
            }
            break;
        }
    }
    switch (Pick(10)) {
    case 0:
        ReplySize = 0;
        break;
    case 1:
        ReplySize = Pick(64);
        break;
    case 2:
        ReplySize = Pick(STANDIN_WIRE_MAX_REPLY + 1);
        break;
    default:
        ReplySize = 4096;
        break;
    }
    return r;
}

bool RandomMessages(long Count, unsigned Seed, RANDOM_RUN &Run)
{
    std::mt19937 Rng(Seed);
    ULONG Hr;
    int fd = Connect(&Hr);
    if (fd < 0) {
        Fault("random", "cannot connect: " + Hex(Hr));
        return false;
    }
    for (long i = 0; i < Count; i++) {
        if (i % 500 == 499) {
            std::string Why;
            int n = EmptyTable(fd, Why);
            if (n < 0) {
                Fault("random", "after message " + std::to_string(i) + ": " + Why);
                close(fd);
                return false;
            }
            Run.Removed += n;
        }
        if (Rng() % 200 == 0) {
            // A packet of random bytes and length, also shorter than the
            // reply size field: it may end the connection.
            BYTES Junk(Rng() % 40);
            for (auto &b : Junk) {
                b = (unsigned char)Rng();
            }
            StandinWireSend(fd, Junk.data(), Junk.size());
            BYTES Reply;
            if (Receive(fd, Reply) <= 0) {
                close(fd);
                Run.Ended++;
                fd = Connect(&Hr);
                if (fd < 0) {
                    Fault("random", "cannot connect again: " + Hex(Hr));
                    return false;
                }
            }
            Run.Sent++;
            continue;
        }
        if (Rng() % 100 == 0) {
            Disconnect(fd);
            fd = Connect(&Hr);
            if (fd < 0) {
                Fault("random", "cannot connect again: " + Hex(Hr));
                return false;
            }
        }
        ULONG ReplySize;
        BYTES r = RandomRequest(Rng, ReplySize);
        ANSWER a = Send(fd, ReplySize, r);
        Run.Sent++;
        if (a.Closed) {
            Fault("random",
                  "message " + std::to_string(i) + " of " + std::to_string(r.size()) + " bytes ended the connection");
            close(fd);
            fd = Connect(&Hr);
            if (fd < 0) {
                return false;
            }
            continue;
        }
        if (a.BadShape) {
            Fault("random", "message " + std::to_string(i) + " got a reply of a bad shape");
            continue;
        }
        if (r.size() >= 4 && StandinWireGetUlong(r.data()) == CMD_QUERY_FILTERS && a.Hr == HrSuccess &&
            !a.Data.empty()) {
            std::string Why;
            int n = CheckChain(a.Data, Why);
            if (n < 0) {
                Fault("random", "a listing reply is not a well-formed chain: " + Why);
            } else {
                Run.Listings++;
                Run.Records += n;
            }
        } else if (a.Hr != HrSuccess && !a.Data.empty()) {
            Fault("random", "a failed request returned reply bytes");
        }
    }
    std::string Why;
    int n = EmptyTable(fd, Why);
    if (n < 0) {
        Fault("random", "at the end: " + Why);
    } else {
        Run.Removed += n;
    }
    Disconnect(fd);
    return true;
}

//
// After everything: one well-formed add, listing and remove, and the network
// state back at 1.
//
void StillServes()
{
    ULONG Hr;
    int fd = Connect(&Hr);
    if (fd < 0) {
        Fault("afterwards", "cannot connect: " + Hex(Hr));
        return;
    }
    const std::u16string F = u"\\srv\\docs\\after";
    ANSWER a = Send(fd, 0, Request(CMD_SET_FILTER, RPF_PER_USER, F, u"\\??\\C:\\cache\\docs", UserSid(1001)));
    ANSWER q = Send(fd, 4096, FirstPage());
    ANSWER d = Send(fd, 0, Request(CMD_REMOVE_FILTER, RPF_PER_USER, F, u"", UserSid(1001)));
    ANSWER e = Send(fd, 4096, FirstPage());
    ANSWER s = Send(fd, 0, Command4(1));
    std::string Why;
    if (a.Closed || a.Hr != HrSuccess || q.Closed || q.Hr != HrSuccess || CheckChain(q.Data, Why) != 1 || d.Closed ||
        d.Hr != HrSuccess || e.Closed || e.Hr != HrNoMoreFiles || s.Closed || s.Hr != HrSuccess) {
        Fault("afterwards", "add " + Hex(a.Hr) + ", listing " + Hex(q.Hr) + ", remove " + Hex(d.Hr) + ", listing " +
                                Hex(e.Hr) + ", state " + Hex(s.Hr));
    }
    Disconnect(fd);
}

int Usage(const char *Why)
{
    if (Why) {
        fprintf(stderr, "port_traffic: %s\n", Why);
    }
    fprintf(Why ? stderr : stdout, "usage: port_traffic [--random N] [--seed S] [--pid MACHINE_PID]\n");
    if (Why) {
        fprintf(stderr, "Try 'port_traffic --help'.\n");
    }
    return Why ? 2 : 0;
}

bool ParseNumber(const char *Text, long Max, long &Value)
{
    char *pEnd = nullptr;
    errno = 0;
    long v = strtol(Text, &pEnd, 10);
    if (errno != 0 || pEnd == Text || *pEnd != '\0' || v < 0 || v > Max) {
        return false;
    }
    Value = v;
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    long Count = 20000, Seed = 1, Pid = 0;
    for (int i = 1; i < argc; i++) {
        std::string Arg = argv[i];
        if (Arg == "--help" || Arg == "-h") {
            return Usage(nullptr);
        }
        long *pTarget = Arg == "--random" ? &Count : Arg == "--seed" ? &Seed : Arg == "--pid" ? &Pid : nullptr;
        if (pTarget == nullptr) {
            return Usage(("unknown argument " + Arg).c_str());
        }
        if (i + 1 >= argc || !ParseNumber(argv[i + 1], 100000000, *pTarget)) {
            return Usage((Arg + " needs a number").c_str());
        }
        i++;
    }
    const char *pState = getenv(STANDIN_STATE_ENV);
    if (pState == nullptr || *pState == '\0') {
        return Usage("set STANDIN_STATE to the machine's state directory");
    }
    PortPath = std::string(pState) + "/" STANDIN_PORTS_DIR "/Gorvane";
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    ULONG Hr;
    int fd = Connect(&Hr);
    if (fd < 0) {
        fprintf(stderr, "port_traffic: no machine answers on %s (%s)\n", PortPath.c_str(), Hex(Hr).c_str());
        return 2;
    }
    Disconnect(fd);

    long RssBefore = RssKb((int)Pid);
    MalformedKinds();
    long RssAfterKinds = RssKb((int)Pid);
    RANDOM_RUN Run;
    RandomMessages(Count / 2, (unsigned)Seed, Run);
    long RssHalf = RssKb((int)Pid);
    RandomMessages(Count - Count / 2, (unsigned)Seed + 1, Run);
    long RssEnd = RssKb((int)Pid);
    StillServes();

    printf("port_traffic: %d malformed kinds, %ld random messages (seed %ld): %ld ended the connection by design, "
           "%ld listing replies with %ld records checked, %ld entries removed again; %d faults\n",
           Kinds, Run.Sent, Seed, Run.Ended, Run.Listings, Run.Records, Run.Removed, Faults);
    if (Pid > 0) {
        printf("port_traffic: machine RSS %ld kB before, %ld kB after the kinds, %ld kB after half the random "
               "messages, %ld kB after all\n",
               RssBefore, RssAfterKinds, RssHalf, RssEnd);
    }
    return Faults == 0 ? 0 : 1;
}
