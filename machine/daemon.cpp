/*++

Module Name:

    daemon.cpp

Abstract:

    Boot and shutdown of the machine, and its control loop: one thread per
    client connection, a stop request or SIGTERM/SIGINT ending the loop.

--*/

#include "daemon.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <mutex>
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

//
// A client that connects and then sends nothing is given up after this long,
// so that a stop never waits on it for ever.
//
constexpr int RequestTimeoutSeconds = 30;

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

struct WORKER {
    std::thread Thread;
    std::atomic<bool> Done{false};
};

struct LOOP_STATE {
    Machine *pMachine = nullptr;
    int WakeFd = -1;
    std::mutex Lock;
    std::vector<int> StopClients; // guarded by Lock
};

void ServeClient(LOOP_STATE &Loop, int Fd)
{
    struct timeval Timeout = {RequestTimeoutSeconds, 0};
    (void)setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));

    std::vector<std::string> Args;
    if (!ControlReceiveRequest(Fd, Args)) {
        close(Fd);
        return;
    }
    SocketReply Reply(Fd);
    //
    // The refusal comes after the request has been read: a socket closed
    // with a request still unread would reset the connection and lose it.
    //
    if (!ControlPeerAdmitted(Fd)) {
        Reply.Err("standin: permission denied: only the machine's owner and root may control it\n");
        Reply.Exit(2);
        close(Fd);
        return;
    }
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
    int ExitStatus;
    if (Command.Kind == CommandStart) {
        Reply.Err("standin: a machine is running on this state directory already\n");
        ExitStatus = 1;
    } else {
        ExitStatus = Loop.pMachine->Execute(Command, Reply);
    }
    Reply.Exit(ExitStatus);
    close(Fd);
}

void JoinFinished(std::list<WORKER> &Workers, bool All)
{
    for (auto It = Workers.begin(); It != Workers.end();) {
        if (All || It->Done.load()) {
            It->Thread.join();
            It = Workers.erase(It);
        } else {
            ++It;
        }
    }
}

} // namespace

bool Machine::Boot(ReplySink &Log)
{
    StandinResetAll();

    std::string Database = StatePath(Options.State, RegistryFileName);
    NTSTATUS Status = StandinRegistryOpenDatabase(Database.c_str());
    if (!NT_SUCCESS(Status)) {
        Log.Err("standin: cannot open the registry database " + Database + ": " + StatusText(Status) + "\n");
        return false;
    }
    DatabaseOpen = true;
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
        Log.Err("standin: cannot create the volumes: " + StatusText(Status) + "\n");
        return false;
    }
    VolumesCreated = true;

    Status = ServePorts(Options.State);
    if (!NT_SUCCESS(Status)) {
        Log.Err("standin: cannot serve the ports: " + StatusText(Status) + "\n");
        return false;
    }
    PortsServed = true;

    if (!Options.NoDriver) {
        (void)DriverStart(Log);
    }
    return true;
}

int Machine::Shutdown(ReplySink &Log)
{
    int ExitStatus = 0;
    {
        std::unique_lock<std::shared_mutex> Guard(DriverLock);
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
    Ready(Context, true, BootLog.Errors());

    LOOP_STATE Loop;
    Loop.pMachine = &TheMachine;
    Loop.WakeFd = WakeFd;
    std::list<WORKER> Workers;
    bool bStop = false;
    while (!bStop) {
        struct pollfd Fds[3] = {{ListenFd, POLLIN, 0}, {SignalFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        if (poll(Fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            Log.Err(std::string("standin: poll: ") + strerror(errno) + "\n");
            break;
        }
        if (Fds[1].revents & POLLIN) {
            struct signalfd_siginfo Info;
            (void)!read(SignalFd, &Info, sizeof(Info));
            Log.Err("standin: stopping on signal " + std::to_string(Info.ssi_signo) + "\n");
            bStop = true;
        }
        if (Fds[2].revents & POLLIN) {
            uint64_t Count;
            (void)!read(WakeFd, &Count, sizeof(Count));
            bStop = true;
        }
        if (!bStop && (Fds[0].revents & POLLIN)) {
            int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (Fd >= 0) {
                Workers.emplace_back();
                WORKER &Worker = Workers.back();
                Worker.Thread = std::thread([&Loop, &Worker, Fd]() {
                    ServeClient(Loop, Fd);
                    Worker.Done.store(true);
                });
            }
        }
        JoinFinished(Workers, false);
    }

    //
    // No new clients; the ones under way finish, then the machine comes down.
    //
    close(ListenFd);
    unlink(ControlPath.c_str());
    JoinFinished(Workers, true);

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
