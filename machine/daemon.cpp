/*++

Module Name:

    daemon.cpp

Abstract:

    Boot and shutdown of the machine, and its control loop, which a stop
    request or SIGTERM/SIGINT ends.

    The loop polls the control socket, the stop signals and every client
    that has not sent its request yet; a client costs no thread until its
    request is there, and is then handed to a small pool of workers that
    carry the commands out.  What a client can hold is bounded: its peer is
    judged at accept; a stranger is answered "permission denied" by the loop
    itself at its request (at most MaxRefusedClients held, for at most
    RefusedTimeoutMs); the owner's clients must send their request within
    RequestTimeoutMs (at most MaxWaitingClients waiting at once; beyond that
    one is closed unanswered); an answer a client leaves unread is given up
    after ControlReplyStallMs (control.h); at most MaxWorkers workers, and
    one that cannot be started is reported while the others go on.  At the
    descriptor limit the pending client is dropped through a descriptor kept
    in reserve and the socket rests for BackoffMs, so the loop never spins.

--*/

#include "daemon.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <standin/registry.h>
#include <standin/verify.h>
#include <standin/wire.h>

#include "platform.h"
#include "statedir.h"
#include "text.h"

namespace machine
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr int RequestTimeoutMs = 10000;
constexpr int RefusedTimeoutMs = 2000;
constexpr size_t MaxWaitingClients = 32;
constexpr size_t MaxRefusedClients = 16;
constexpr size_t MaxWorkers = 8;
constexpr int BackoffMs = 100;
constexpr int MaxAcceptsPerTurn = 32;

//
// Sends the same text to the daemon's log and to every client that asked for
// the stop.
//
class TeeSink : public ReplySink
{
public:
    TeeSink(ReplySink &Log, std::vector<SocketReply> &Clients) : Log(Log), Clients(Clients) {}
    void Out(const std::string &Text) override
    {
        Log.Out(Text);
        for (SocketReply &Client : Clients) {
            Client.Out(Text);
        }
    }
    void Err(const std::string &Text) override
    {
        Log.Err(Text);
        for (SocketReply &Client : Clients) {
            Client.Err(Text);
        }
    }

private:
    ReplySink &Log;
    std::vector<SocketReply> &Clients;
};

//
// Passes everything on to the log and keeps the errors, which a background
// start hands back to the command that started it.
//
class CapturingSink : public ReplySink
{
public:
    explicit CapturingSink(ReplySink &Log) : Log(Log) {}
    void Out(const std::string &Text) override { Log.Out(Text); }
    void Err(const std::string &Text) override
    {
        Log.Err(Text);
        Captured += Text;
    }
    const std::string &Errors() const { return Captured; }

private:
    ReplySink &Log;
    std::string Captured;
};

//
// A client accepted and not yet handed to a worker.
//
struct WAITING_CLIENT {
    int Fd;
    bool Admitted; // the peer is the machine's owner or root
    Clock::time_point Deadline;
};

//
// The connection of a try under way, held by the machine so that the network
// state is set back whenever it ends (try --guard).
//
struct TRY_GUARD {
    int Fd;
    ULONG State; // the network state to set back
    pid_t Pid;   // the client's, for the log
    bool MachineStops = false;
};

constexpr size_t MaxTryGuards = 8;

struct LOOP_STATE {
    Machine *pMachine = nullptr;
    int WakeFd = -1;
    std::mutex Lock;
    std::condition_variable WorkChanged;
    std::deque<int> Work;         // clients whose request is there; guarded by Lock
    std::vector<TRY_GUARD> NewGuards;  // held by a worker, for the loop to watch; guarded by Lock
    std::deque<TRY_GUARD> EndedGuards; // ended (or spoken to), for a worker; guarded by Lock
    size_t GuardCount = 0;             // held, ended or not; guarded by Lock
    size_t IdleWorkers = 0;       // guarded by Lock
    bool Stopping = false;        // the workers finish the work queued, then end; guarded by Lock
    std::vector<int> StopClients; // guarded by Lock
};

//
// Starts a thread; false (nothing started) when the host cannot.
//
template <typename Function> bool StartThread(std::thread &Thread, Function &&Body)
{
    try {
        Thread = std::thread(std::forward<Function>(Body));
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

//
// Carries out one command.  Memory that runs out anywhere in it refuses that
// request with the reason, and the machine goes on serving the others.
//
int ExecuteBounded(Machine &TheMachine, const COMMAND &Command, ReplySink &Reply)
{
    try {
        return TheMachine.Execute(Command, Reply);
    } catch (const std::bad_alloc &) {
        static const char OutOfMemory[] = "standin: the machine ran out of memory for this request; it was refused\n";
        try {
            Reply.Err(OutOfMemory);
        } catch (const std::bad_alloc &) {
            // No memory even for the answer: the exit status alone says it.
        }
        return 1;
    }
}

void ServeClient(LOOP_STATE &Loop, int Fd)
{
    std::vector<std::string> Args;
    int AttachedFd = -1;
    if (!ControlReceiveRequest(Fd, Args, AttachedFd)) {
        close(Fd);
        return;
    }
    //
    // A descriptor the client handed over is kept only for the command that
    // takes one, and closed when the request is done.
    //
    struct ATTACHED {
        int Fd;
        ~ATTACHED()
        {
            if (Fd >= 0) {
                close(Fd);
            }
        }
    } Attached = {AttachedFd};
    SocketReply Reply(Fd);
    COMMAND Command;
    std::string Message;
    switch (ParseCommand(Args, Command, Message)) {
    case ParseHelp:
        Reply.Out(Message);
        Reply.Exit(0);
        close(Fd);
        return;
    case ParseUsage:
        Reply.Err(Message);
        Reply.Exit(2);
        close(Fd);
        return;
    case ParseOk:
        break;
    }
    if (Command.Kind == CommandTry && Command.Guard) {
        //
        // A place is taken first and "held" sent before the loop may see the
        // connection, so that no answer can go to a descriptor the loop has
        // closed meanwhile.
        //
        bool bHeld = false;
        {
            std::lock_guard<std::mutex> Guard(Loop.Lock);
            if (Loop.GuardCount < MaxTryGuards && !Loop.Stopping) {
                Loop.GuardCount++;
                bHeld = true;
            }
        }
        if (!bHeld) {
            Reply.Err("standin: " + std::to_string(MaxTryGuards) +
                      " runs of try hold the network state already; wait for one to end\n");
            Reply.Exit(1);
            close(Fd);
            return;
        }
        Reply.Out("held\n");
        struct ucred Peer = {};
        socklen_t cbPeer = sizeof(Peer);
        (void)getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &cbPeer);
        {
            std::lock_guard<std::mutex> Guard(Loop.Lock);
            Loop.NewGuards.push_back({Fd, Command.RestoreState, Peer.pid});
        }
        uint64_t One = 1;
        (void)!write(Loop.WakeFd, &One, sizeof(One));
        return;
    }
    if (Command.Kind == CommandStop) {
        //
        // The answer comes after the shutdown, from the control loop.
        //
        std::lock_guard<std::mutex> Guard(Loop.Lock);
        Loop.StopClients.push_back(Fd);
        uint64_t One = 1;
        (void)!write(Loop.WakeFd, &One, sizeof(One));
        return;
    }
    struct ucred Peer = {};
    socklen_t cbPeer = sizeof(Peer);
    if (getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &cbPeer) == 0) {
        Command.PeerPid = Peer.pid;
    }
    int ExitStatus;
    if (Command.Kind == CommandStart) {
        Reply.Err("standin: a machine is running on this state directory already\n");
        ExitStatus = 1;
    } else {
        Command.FileFd = Command.Kind == CommandRegImport && Command.Attached ? Attached.Fd : -1;
        ExitStatus = ExecuteBounded(*Loop.pMachine, Command, Reply);
    }
    Reply.Exit(ExitStatus);
    close(Fd);
}

//
// A try's held connection has ended, or its client spoke: "end" at the end
// of its run, "interrupted" from its signal handler, nothing when it went
// without a word (killed).  The state is set back in each case.
//
void EndTryGuard(LOOP_STATE &Loop, const TRY_GUARD &Guard)
{
    char chWord[32] = {};
    ssize_t cbRead = recv(Guard.Fd, chWord, sizeof(chWord) - 1, MSG_DONTWAIT);
    std::string Word = cbRead > 0 ? std::string(chWord, strnlen(chWord, (size_t)cbRead)) : std::string();
    TRY_END How = Word == "end"           ? TryEndedInOrder
                  : Word == "interrupted" ? TryInterrupted
                  : Guard.MachineStops    ? TryMachineStops
                                          : TryGone;
    SocketReply Reply(Guard.Fd);
    int ExitStatus = Loop.pMachine->EndTry(Guard.State, How, Guard.Pid, Reply);
    Reply.Exit(ExitStatus);
    close(Guard.Fd);
    std::lock_guard<std::mutex> Lock(Loop.Lock);
    Loop.GuardCount--;
}

void WorkLoop(LOOP_STATE &Loop)
{
    std::unique_lock<std::mutex> Guard(Loop.Lock);
    for (;;) {
        Loop.IdleWorkers++;
        Loop.WorkChanged.wait(Guard,
                              [&Loop] { return Loop.Stopping || !Loop.Work.empty() || !Loop.EndedGuards.empty(); });
        Loop.IdleWorkers--;
        if (!Loop.EndedGuards.empty()) {
            TRY_GUARD Ended = Loop.EndedGuards.front();
            Loop.EndedGuards.pop_front();
            Guard.unlock();
            EndTryGuard(Loop, Ended);
            Guard.lock();
            continue;
        }
        if (Loop.Work.empty()) {
            return;
        }
        int Fd = Loop.Work.front();
        Loop.Work.pop_front();
        Guard.unlock();
        ServeClient(Loop, Fd);
        Guard.lock();
    }
}

//
// A stranger's request has come (or its end): it is read, so that the close
// does not reset the connection under the answer, and answered without
// waiting on the stranger at all.
//
void RefuseClient(int Fd)
{
    std::vector<std::string> Args;
    int AttachedFd = -1;
    if (ControlReceiveRequest(Fd, Args, AttachedFd)) {
        if (AttachedFd >= 0) {
            close(AttachedFd);
        }
        static const char Denied[] = "Estandin: permission denied: only the machine's owner and root may control it\n";
        static const unsigned char Exit[5] = {'X', 2, 0, 0, 0};
        (void)send(Fd, Denied, sizeof(Denied) - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)send(Fd, Exit, sizeof(Exit), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(Fd);
}

//
// Every refused registry change goes to the log (standard error) with its
// key, its value and its cause.  It runs under the registry's lock.
//
VOID LogRefusedRegistryChange(PVOID, PCSTR KeyPath, PCSTR ValueName, NTSTATUS Status, PCSTR Cause)
{
    std::string Line = "standin: the registry refused a change of " + std::string(KeyPath);
    if (ValueName != nullptr) {
        Line += std::string(", value '") + ValueName + "'";
    }
    Line += ": " + StatusWords(Status);
    if (Cause[0] != '\0' && StatusName(Status) != Cause) {
        Line += std::string(" (") + Cause + ")";
    }
    fprintf(stderr, "%s\n", Line.c_str());
    fflush(stderr);
}

//
// Where the database carries its identity: 32 hexadecimal digits drawn when
// the machine first opened it, also written to registry.held.
//
const char16_t *const RegistryIdKey = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Standin";
const char16_t *const RegistryIdValue = u"RegistryId";

std::string NewRegistryIdentity()
{
    unsigned char Bytes[16] = {};
    int Fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (Fd >= 0) {
        (void)!read(Fd, Bytes, sizeof(Bytes));
        close(Fd);
    }
    //
    // Without /dev/urandom the time and the pid still tell two machines apart.
    //
    unsigned long long Now = (unsigned long long)std::chrono::steady_clock::now().time_since_epoch().count() ^
                             (unsigned long long)std::chrono::system_clock::now().time_since_epoch().count();
    for (int i = 0; i < 8; ++i) {
        Bytes[i] ^= (unsigned char)(Now >> (8 * i));
    }
    Bytes[8] ^= (unsigned char)getpid();
    static const char Digits[] = "0123456789abcdef";
    std::string Text;
    for (unsigned char b : Bytes) {
        Text.push_back(Digits[b >> 4]);
        Text.push_back(Digits[b & 0xF]);
    }
    return Text;
}

//
// The identity a database carries; empty when it carries none (a database of
// a build that drew none, or of another program).
//
std::string DatabaseIdentity()
{
    char16_t chId[40] = {};
    ULONG Type = 0;
    ULONG cbData = 0;
    NTSTATUS Status = StandinRegistryQueryValue(RegistryIdKey, RegistryIdValue, &Type, chId,
                                                sizeof(chId) - sizeof(char16_t), &cbData);
    if (!NT_SUCCESS(Status) || Type != REG_SZ) {
        return std::string();
    }
    std::string Id;
    for (size_t i = 0; i < cbData / sizeof(char16_t) && chId[i] != u'\0'; ++i) {
        Id.push_back(chId[i] < 0x80 ? (char)chId[i] : '?');
    }
    return Id;
}

//
// The identity registry.held names; empty for the empty file of earlier
// builds (whose database is then taken and its identity recorded).
//
std::string ReadHeldIdentity(const std::string &Held)
{
    int Fd = open(Held.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) {
        return std::string();
    }
    char chText[80];
    ssize_t cbRead = read(Fd, chText, sizeof(chText));
    close(Fd);
    std::string Id;
    for (ssize_t i = 0; i < cbRead && isxdigit((unsigned char)chText[i]); ++i) {
        Id.push_back(chText[i]);
    }
    return Id;
}

} // namespace

//
// Opens the registry database, checked before anything reads it.  A state
// directory has held a registry once the machine has recorded so (the empty
// file registry.held, made right after the first database was opened) or a
// database file is there, of any size; such a directory does not begin
// again with an empty registry unless --new-registry says so.  An accounts
// file alone says nothing: an administrator may plant one for a first
// start.  A damaged database is never replaced: the machine refuses to start
// and names the file.
//
bool Machine::OpenRegistry(ReplySink &Log)
{
    std::string Database = StatePath(Options.State, RegistryFileName);
    std::string Held = StatePath(Options.State, RegistryHeldName);
    struct stat st;
    bool bHeld = lstat(Database.c_str(), &st) == 0 || lstat(Held.c_str(), &st) == 0;
    bool bBegunAfresh = lstat(Database.c_str(), &st) != 0 || st.st_size == 0;
    ULONG Flags = bHeld && !Options.NewRegistry ? STANDIN_REGISTRY_OPEN_EXISTING : 0;
    NTSTATUS Status = StandinRegistryOpenDatabaseEx(Database.c_str(), Flags);
    if (Status == STATUS_OBJECT_NAME_NOT_FOUND && Flags != 0) {
        Log.Err("standin: the registry database " + Database +
                " is missing or empty, but this state directory has held a registry; the machine does not begin "
                "again with an empty one unless started with --new-registry\n");
        return false;
    }
    if (Status == STATUS_REGISTRY_CORRUPT) {
        Log.Err("standin: the registry database " + Database +
                " is damaged (SQLite's quick_check found it so); the machine does not start on it: restore it or "
                "move it away\n");
        return false;
    }
    if (!NT_SUCCESS(Status)) {
        Log.Err("standin: cannot open the registry database " + Database + ": " + StatusWords(Status) + "\n");
        return false;
    }
    //
    // The database must be the one the directory held: registry.held names
    // the identity the database carries (RegistryIdKey), so that a database
    // of another machine copied over this one is not taken without a word.
    //
    std::string HeldId = ReadHeldIdentity(Held);
    std::string DatabaseId = DatabaseIdentity();
    RegistryIsNew = bBegunAfresh;
    if (!RegistryIsNew && !HeldId.empty() && DatabaseId != HeldId) {
        std::string Holds = DatabaseId.empty() ? std::string("no registry identity") : "registry " + DatabaseId;
        if (!Options.RestoredRegistry) {
            Log.Err("standin: the registry database " + Database +
                    " is not the one this state directory held (it "
                    "holds " +
                    Holds + ", the directory held registry " + HeldId +
                    "); the machine does not start on it unless started with --restored-registry\n");
            StandinRegistryCloseDatabase();
            return false;
        }
        Log.Err("standin: taking the registry database " + Database + " as restored (it holds " + Holds +
                ", the directory held registry " + HeldId + ")\n");
    }
    if (DatabaseId.empty()) {
        DatabaseId = NewRegistryIdentity();
        std::u16string Id(DatabaseId.begin(), DatabaseId.end());
        Id.push_back(u'\0');
        Status = StandinRegistrySetValue(RegistryIdKey, RegistryIdValue, REG_SZ, Id.data(),
                                         (ULONG)(Id.size() * sizeof(char16_t)));
        if (!NT_SUCCESS(Status)) {
            Log.Err("standin: cannot write the registry's identity: " + StatusWords(Status) + "\n");
            StandinRegistryCloseDatabase();
            return false;
        }
    }
    int HeldFd = open(Held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string HeldText = DatabaseId + "\n";
    if (HeldFd < 0 || write(HeldFd, HeldText.data(), HeldText.size()) != (ssize_t)HeldText.size() ||
        fsync(HeldFd) != 0) {
        Log.Err("standin: cannot record that " + Options.State + " holds a registry (" + Held + ": " +
                strerror(errno) + ")\n");
        if (HeldFd >= 0) {
            close(HeldFd);
        }
        StandinRegistryCloseDatabase();
        return false;
    }
    close(HeldFd);
    StandinRegistryIgnoreFlush(Options.IgnoreFlush ? TRUE : FALSE);
    StandinRegistrySetRefusalRoutine(LogRefusedRegistryChange, nullptr);
    return true;
}

bool Machine::Boot(ReplySink &Log)
{
    StandinResetAll();
    (void)OwnerLoginName(); // learned while descriptors are plenty, and kept

    if (!OpenRegistry(Log)) {
        return false;
    }
    DatabaseOpen = true;
    NTSTATUS Status;
    if (!EnsureServiceKey(Log)) {
        return false;
    }

    std::string Error;
    if (!Accounts.LoadOrCreate(StatePath(Options.State, STANDIN_ACCOUNTS_FILE), Error)) {
        Log.Err("standin: " + Error + "\n");
        return false;
    }

    Status = CreateVolumes(StatePath(Options.State, VolumesDirName));
    if (!NT_SUCCESS(Status)) {
        Log.Err("standin: cannot create the volumes: " + StatusWords(Status) + "\n");
        return false;
    }
    VolumesCreated = true;

    Status = ServePorts(Options.State);
    if (!NT_SUCCESS(Status)) {
        Log.Err("standin: cannot serve the ports: " + StatusWords(Status) + "\n");
        return false;
    }
    PortsServed = true;
    return true;
}

void Machine::StartDriverAtBoot(ReplySink &Log)
{
    if (!Options.NoDriver) {
        (void)DriverStart(Log);
    }
}

int Machine::Shutdown(ReplySink &Log)
{
    int ExitStatus = 0;
    {
        std::unique_lock<WriterFirstMutex> Guard(DriverLock);
        if (DriverLoaded() && DriverStopLocked(Log) != 0) {
            ExitStatus = 1;
        }
    }
    if (PortsServed) {
        StopServingPorts();
        PortsServed = false;
    }
    if (VolumesCreated) {
        RemoveVolumes();
        VolumesCreated = false;
    }
    if (DatabaseOpen) {
        StandinRegistryCloseDatabase();
        DatabaseOpen = false;
    }
    if (LeakCount() != 0) {
        Log.Err("standin: left over at machine stop:\n" + DescribeLeaks());
        ExitStatus = 1;
    }
    return ExitStatus;
}

int RunMachine(const MACHINE_OPTIONS &Options, ReplySink &Log,
               void (*Ready)(void *Context, bool Ok, const std::string &Message), void *Context)
{
    //
    // Stop signals arrive on a descriptor of the loop; every thread started
    // from here on inherits the mask.
    //
    sigset_t Signals;
    sigemptyset(&Signals);
    sigaddset(&Signals, SIGTERM);
    sigaddset(&Signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &Signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    //
    // A file at its size limit is a write that fails, which the registry
    // refuses and reports, not a signal that ends the machine.
    //
    signal(SIGXFSZ, SIG_IGN);
    int SignalFd = signalfd(-1, &Signals, SFD_CLOEXEC);
    int WakeFd = eventfd(0, EFD_CLOEXEC);

    Machine TheMachine(Options);
    CapturingSink BootLog(Log);
    if (SignalFd < 0 || WakeFd < 0 || !TheMachine.Boot(BootLog)) {
        if (SignalFd < 0 || WakeFd < 0) {
            BootLog.Err(std::string("standin: cannot set up the control loop: ") + strerror(errno) + "\n");
        }
        (void)TheMachine.Shutdown(Log);
        Ready(Context, false, BootLog.Errors());
        if (SignalFd >= 0)
            close(SignalFd);
        if (WakeFd >= 0)
            close(WakeFd);
        return 1;
    }

    std::string ControlPath = StatePath(Options.State, ControlSocketName);
    std::string Error;
    int ListenFd = ControlListen(ControlPath, Error);
    if (ListenFd < 0) {
        BootLog.Err("standin: " + Error + "\n");
        (void)TheMachine.Shutdown(Log);
        Ready(Context, false, BootLog.Errors());
        close(SignalFd);
        close(WakeFd);
        return 1;
    }
    LOOP_STATE Loop;
    Loop.pMachine = &TheMachine;
    Loop.WakeFd = WakeFd;
    std::vector<std::thread> Workers;
    int ReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::thread FirstWorker;
    if (ReserveFd < 0 || !StartThread(FirstWorker, [&Loop] { WorkLoop(Loop); })) {
        BootLog.Err("standin: cannot start serving the control socket: " +
                    std::string(ReserveFd < 0 ? strerror(errno) : "no thread can be started") + "\n");
        if (ReserveFd >= 0) {
            close(ReserveFd);
        }
        close(ListenFd);
        unlink(ControlPath.c_str());
        (void)TheMachine.Shutdown(Log);
        Ready(Context, false, BootLog.Errors());
        close(SignalFd);
        close(WakeFd);
        return 1;
    }
    Workers.push_back(std::move(FirstWorker));

    //
    // The driver starts beside the loop, so that the control commands
    // answer while it loads its stored entries; the machine is ready (and
    // `standin start` returns) once the start is over.
    //
    std::thread DriverStarter;
    auto StartDriver = [&TheMachine, &BootLog, Ready, Context] {
        TheMachine.StartDriverAtBoot(BootLog);
        Ready(Context, true, BootLog.Errors());
    };
    if (!StartThread(DriverStarter, StartDriver)) {
        BootLog.Err("standin: cannot start the driver beside the control loop; it starts first\n");
        StartDriver();
    }

    std::list<WAITING_CLIENT> Waiting;
    std::vector<TRY_GUARD> Guards; // watched by the loop
    Clock::time_point ListenBackoffUntil;
    bool bListenReported = false;
    bool bWorkerReported = false;
    bool bStop = false;
    while (!bStop) {
        //
        // Clients past their time are closed unanswered.
        //
        Clock::time_point Now = Clock::now();
        Clock::time_point WakeAt = Clock::time_point::max();
        for (auto It = Waiting.begin(); It != Waiting.end();) {
            if (It->Deadline <= Now) {
                close(It->Fd);
                It = Waiting.erase(It);
            } else {
                WakeAt = std::min(WakeAt, It->Deadline);
                ++It;
            }
        }
        std::vector<struct pollfd> Fds = {{SignalFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        bool bListening = ListenBackoffUntil <= Now;
        if (bListening) {
            Fds.push_back({ListenFd, POLLIN, 0});
        } else {
            WakeAt = std::min(WakeAt, ListenBackoffUntil);
        }
        {
            std::lock_guard<std::mutex> Guard(Loop.Lock);
            Guards.insert(Guards.end(), Loop.NewGuards.begin(), Loop.NewGuards.end());
            Loop.NewGuards.clear();
        }
        size_t FirstGuard = Fds.size();
        for (const TRY_GUARD &Held : Guards) {
            Fds.push_back({Held.Fd, POLLIN | POLLRDHUP, 0});
        }
        size_t FirstClient = Fds.size();
        std::vector<std::list<WAITING_CLIENT>::iterator> Polled;
        for (auto It = Waiting.begin(); It != Waiting.end(); ++It) {
            Fds.push_back({It->Fd, POLLIN | POLLRDHUP, 0});
            Polled.push_back(It);
        }
        int TimeoutMs = -1;
        if (WakeAt != Clock::time_point::max()) {
            auto Wait = std::chrono::duration_cast<std::chrono::milliseconds>(WakeAt - Now).count() + 1;
            TimeoutMs = (int)std::clamp<long long>(Wait, 0, 60000);
        }
        if (poll(Fds.data(), Fds.size(), TimeoutMs) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log.Err(std::string("standin: poll: ") + strerror(errno) + "\n");
            break;
        }
        if (Fds[0].revents & POLLIN) {
            struct signalfd_siginfo Info;
            (void)!read(SignalFd, &Info, sizeof(Info));
            Log.Err("standin: stopping on signal " + std::to_string(Info.ssi_signo) + "\n");
            bStop = true;
        }
        if (Fds[1].revents & POLLIN) {
            uint64_t Count;
            (void)!read(WakeFd, &Count, sizeof(Count));
            std::lock_guard<std::mutex> Guard(Loop.Lock);
            bStop = bStop || !Loop.StopClients.empty();
        }
        if (bStop) {
            break;
        }

        //
        // A held try that spoke or went is set back by a worker.
        //
        bool bGuardEnded = false;
        for (size_t i = Guards.size(); i-- > 0;) {
            if (Fds[FirstGuard + i].revents == 0) {
                continue;
            }
            std::lock_guard<std::mutex> Guard(Loop.Lock);
            Loop.EndedGuards.push_back(Guards[i]);
            Guards.erase(Guards.begin() + (long)i);
            bGuardEnded = true;
        }
        if (bGuardEnded) {
            Loop.WorkChanged.notify_one();
            bool bGrow;
            {
                std::lock_guard<std::mutex> Guard(Loop.Lock);
                bGrow = Loop.IdleWorkers == 0 && Workers.size() < MaxWorkers;
            }
            std::thread Worker;
            if (bGrow && StartThread(Worker, [&Loop] { WorkLoop(Loop); })) {
                Workers.push_back(std::move(Worker));
            }
        }

        //
        // Clients whose request is there (or who went): the owner's go to
        // the workers, strangers are answered here.
        //
        for (size_t i = 0; i < Polled.size(); ++i) {
            if (Fds[FirstClient + i].revents == 0) {
                continue;
            }
            WAITING_CLIENT Client = *Polled[i];
            Waiting.erase(Polled[i]);
            if (!Client.Admitted) {
                RefuseClient(Client.Fd);
                continue;
            }
            bool bGrow;
            {
                std::lock_guard<std::mutex> Guard(Loop.Lock);
                Loop.Work.push_back(Client.Fd);
                bGrow = Loop.IdleWorkers < Loop.Work.size() && Workers.size() < MaxWorkers;
            }
            Loop.WorkChanged.notify_one();
            std::thread Worker;
            if (bGrow && StartThread(Worker, [&Loop] { WorkLoop(Loop); })) {
                Workers.push_back(std::move(Worker));
                bWorkerReported = false;
            } else if (bGrow && !bWorkerReported) {
                bWorkerReported = true;
                fprintf(stderr, "standin: cannot start another worker for the control socket; %zu serve it\n",
                        Workers.size());
                fflush(stderr);
            }
        }

        if (!bListening || (Fds[2].revents & POLLIN) == 0) {
            continue;
        }
        for (int Turn = 0; Turn < MaxAcceptsPerTurn; ++Turn) {
            int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd < 0) {
                int Error = errno;
                if (Error == EINTR || Error == ECONNABORTED) {
                    continue;
                }
                if (Error == EAGAIN || Error == EWOULDBLOCK) {
                    break;
                }
                //
                // Out of descriptors: drop the pending client rather than
                // leave it waiting, and rest before the next accept.
                //
                if ((Error == EMFILE || Error == ENFILE) && ReserveFd >= 0) {
                    close(ReserveFd);
                    int Dropped = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (Dropped >= 0) {
                        close(Dropped);
                    }
                    ReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                }
                ListenBackoffUntil = Clock::now() + std::chrono::milliseconds(BackoffMs);
                if (!bListenReported) {
                    //
                    // Straight to standard error, which is the log: out of
                    // descriptors, even a sanitizer's check of a call
                    // through the sink (it opens a pipe) would fail.
                    //
                    bListenReported = true;
                    fprintf(stderr, "standin: the control socket cannot take a client: %s\n", strerror(Error));
                    fflush(stderr);
                }
                break;
            }
            bListenReported = false;
            bool bAdmitted = ControlPeerAdmitted(Fd);
            size_t Held = 0;
            for (const WAITING_CLIENT &Client : Waiting) {
                Held += Client.Admitted == bAdmitted ? 1 : 0;
            }
            if (Held >= (bAdmitted ? MaxWaitingClients : MaxRefusedClients)) {
                close(Fd);
                continue;
            }
            Waiting.push_back(
                {Fd, bAdmitted,
                 Clock::now() + std::chrono::milliseconds(bAdmitted ? RequestTimeoutMs : RefusedTimeoutMs)});
        }
    }

    //
    // No new clients; the ones under way finish, then the machine comes down.
    //
    close(ListenFd);
    unlink(ControlPath.c_str());
    for (const WAITING_CLIENT &Client : Waiting) {
        close(Client.Fd);
    }
    //
    // Tries still held are ended as if their clients had gone: the state
    // is set back before the driver comes down.
    //
    {
        std::lock_guard<std::mutex> Guard(Loop.Lock);
        Guards.insert(Guards.end(), Loop.NewGuards.begin(), Loop.NewGuards.end());
        Loop.NewGuards.clear();
        for (TRY_GUARD &Held : Guards) {
            Held.MachineStops = true;
            Loop.EndedGuards.push_back(Held);
        }
        Guards.clear();
        Loop.Stopping = true;
    }
    Loop.WorkChanged.notify_all();
    for (std::thread &Worker : Workers) {
        Worker.join();
    }
    //
    // A run held while the loop was stopping is ended here.
    //
    std::vector<TRY_GUARD> Late;
    {
        std::lock_guard<std::mutex> Guard(Loop.Lock);
        Late.swap(Loop.NewGuards);
    }
    for (TRY_GUARD &Held : Late) {
        Held.MachineStops = true;
        EndTryGuard(Loop, Held);
    }
    if (DriverStarter.joinable()) {
        DriverStarter.join();
    }
    if (ReserveFd >= 0) {
        close(ReserveFd);
    }

    std::vector<SocketReply> StopReplies;
    std::vector<int> StopFds;
    {
        std::lock_guard<std::mutex> Guard(Loop.Lock);
        StopFds = Loop.StopClients;
    }
    for (int Fd : StopFds) {
        StopReplies.emplace_back(Fd);
    }
    TeeSink StopLog(Log, StopReplies);
    int ExitStatus = TheMachine.Shutdown(StopLog);
    for (SocketReply &Reply : StopReplies) {
        Reply.Exit(ExitStatus);
    }
    for (int Fd : StopFds) {
        close(Fd);
    }
    close(SignalFd);
    close(WakeFd);
    return ExitStatus;
}

} // namespace machine
