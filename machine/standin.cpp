/*++

Module Name:

    standin.cpp

Abstract:

    The command line of the stand-in machine.  `standin start` boots a
    machine on a state directory (in the background, or in the foreground
    with --foreground); every other command is sent over the control socket
    to the machine that runs there.  Usage errors are found here, before any
    machine is asked.

--*/

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands.h"
#include "control.h"
#include "daemon.h"
#include "lab.h"
#include "regcheck.h"
#include "statedir.h"
#include "text.h"

using namespace machine;

namespace
{

//
// How long `standin stop` waits for the daemon to let go of the state
// directory after it has answered.
//
constexpr int StopWaitMs = 30000;

class StreamSink : public ReplySink
{
public:
    void Out(const std::string &Text) override
    {
        fputs(Text.c_str(), stdout);
        fflush(stdout);
    }
    void Err(const std::string &Text) override
    {
        fputs(Text.c_str(), stderr);
        fflush(stderr);
    }
};

std::string AbsolutePath(const std::string &Path)
{
    char chResolved[PATH_MAX];
    if (realpath(Path.c_str(), chResolved) != nullptr) {
        return chResolved;
    }
    return Path;
}

//
// The driver module: --driver, else $STANDIN_DRIVER, else Gorvane.so beside
// this program.
//
std::string DriverModulePath(const COMMAND &Command)
{
    if (!Command.DriverPath.empty()) {
        return AbsolutePath(Command.DriverPath);
    }
    const char *pEnv = getenv("STANDIN_DRIVER");
    if (pEnv != nullptr && pEnv[0] != '\0') {
        return AbsolutePath(pEnv);
    }
    char chSelf[PATH_MAX];
    ssize_t cch = readlink("/proc/self/exe", chSelf, sizeof(chSelf) - 1);
    if (cch <= 0) {
        return "Gorvane.so";
    }
    std::string Self(chSelf, (size_t)cch);
    return Self.substr(0, Self.rfind('/') + 1) + "Gorvane.so";
}

void ForegroundReady(void *, bool Ok, const std::string &Message)
{
    (void)Message; // already on standard error
    if (Ok) {
        fprintf(stderr, "standin: machine ready\n");
    }
}

//
// The background daemon tells the command that started it how the boot went
// over a pipe: 'R' or 'F', then the messages of the boot.
//
void BackgroundReady(void *Context, bool Ok, const std::string &Message)
{
    int Fd = *(int *)Context;
    std::string Packet = std::string(Ok ? "R" : "F") + Message;
    size_t Offset = 0;
    while (Offset < Packet.size()) {
        ssize_t cbWritten = write(Fd, Packet.data() + Offset, Packet.size() - Offset);
        if (cbWritten <= 0 && errno != EINTR) {
            break;
        }
        Offset += cbWritten > 0 ? (size_t)cbWritten : 0;
    }
    close(Fd);
    *(int *)Context = -1;
}

void CloseInheritedDescriptors(int Keep1, int Keep2)
{
    long MaxFd = sysconf(_SC_OPEN_MAX);
    for (int Fd = 3; Fd < (MaxFd > 0 ? MaxFd : 1024); ++Fd) {
        if (Fd != Keep1 && Fd != Keep2) {
            close(Fd);
        }
    }
}

int StartMachine(const std::string &State, const COMMAND &Command)
{
    std::string Error;
    //
    // Whatever the caller's umask, what the machine creates (the state
    // directory, the registry database and its journal, the accounts, the
    // log) is closed to other users.
    //
    umask(077);
    MACHINE_OPTIONS Options;
    //
    // Another machine on the directory is a refusal (1); a directory that
    // cannot be used is a machine error (2), as for every other command.
    //
    bool bHeld = false;
    Options.LockFd = PrepareStateDirectory(State, Error, &bHeld);
    if (Options.LockFd < 0) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return bHeld ? 1 : 2;
    }
    Options.State = AbsolutePath(State);
    Options.NoDriver = Command.NoDriver;
    Options.DriverModule = Command.NoDriver ? std::string() : DriverModulePath(Command);

    StreamSink Log;
    Options.NewRegistry = Command.NewRegistry;
    Options.RestoredRegistry = Command.RestoredRegistry;
    Options.IgnoreFlush = Command.IgnoreFlush;
    if (Command.Foreground) {
        RecordLockHolder(Options.LockFd);
        int ExitStatus = RunMachine(Options, Log, ForegroundReady, nullptr);
        close(Options.LockFd);
        return ExitStatus;
    }

    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0) {
        fprintf(stderr, "standin: pipe: %s\n", strerror(errno));
        return 1;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t Child = fork();
    if (Child < 0) {
        fprintf(stderr, "standin: fork: %s\n", strerror(errno));
        return 1;
    }
    if (Child == 0) {
        close(Pipe[0]);
        setsid();
        std::string LogPath = StatePath(Options.State, LogFileName);
        int NullFd = open("/dev/null", O_RDONLY);
        int LogFd = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (NullFd < 0 || LogFd < 0 || dup2(NullFd, 0) < 0 || dup2(LogFd, 1) < 0 || dup2(LogFd, 2) < 0) {
            BackgroundReady(&Pipe[1], false, "standin: cannot open the log " + LogPath + "\n");
            _exit(1);
        }
        CloseInheritedDescriptors(Options.LockFd, Pipe[1]);
        if (chdir("/") != 0) {
            // the machine works with absolute paths only; staying put is harmless
        }
        RecordLockHolder(Options.LockFd);
        int ExitStatus = RunMachine(Options, Log, BackgroundReady, &Pipe[1]);
        if (Pipe[1] >= 0) {
            close(Pipe[1]);
        }
        close(Options.LockFd);
        exit(ExitStatus);
    }

    close(Pipe[1]);
    close(Options.LockFd); // the daemon holds it now
    std::string Answer;
    char chBuffer[4096];
    for (;;) {
        ssize_t cbRead = read(Pipe[0], chBuffer, sizeof(chBuffer));
        if (cbRead < 0 && errno == EINTR) {
            continue;
        }
        if (cbRead <= 0) {
            break;
        }
        Answer.append(chBuffer, (size_t)cbRead);
    }
    close(Pipe[0]);
    if (!Answer.empty() && Answer[0] == 'R') {
        fputs(Answer.c_str() + 1, stderr); // warnings of the boot
        return 0;
    }
    int ChildStatus = 0;
    (void)waitpid(Child, &ChildStatus, 0);
    if (Answer.empty()) {
        fprintf(stderr, "standin: the machine stopped while starting; see %s\n",
                StatePath(Options.State, LogFileName).c_str());
    } else {
        fputs(Answer.c_str() + 1, stderr);
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string StateOption;
    int iArg = 1;
    while (iArg < argc && argv[iArg][0] == '-' && argv[iArg][1] != '\0') {
        std::string Arg = argv[iArg];
        if (Arg == "--help" || Arg == "-h") {
            fputs(MainUsage().c_str(), stdout);
            return 0;
        }
        if (Arg == "--state" || Arg == "-s") {
            if (iArg + 1 >= argc || argv[iArg + 1][0] == '\0') {
                fprintf(stderr, "standin: %s needs a directory\nTry 'standin --help'.\n", Arg.c_str());
                return 2;
            }
            StateOption = argv[iArg + 1];
            iArg += 2;
            continue;
        }
        if (Arg.compare(0, 8, "--state=") == 0) {
            StateOption = Arg.substr(8);
            if (StateOption.empty()) {
                fprintf(stderr, "standin: --state needs a directory\nTry 'standin --help'.\n");
                return 2;
            }
            ++iArg;
            continue;
        }
        if (Arg == "--") {
            ++iArg;
            break;
        }
        fprintf(stderr, "standin: unknown option %s\nTry 'standin --help'.\n", Arg.c_str());
        return 2;
    }

    std::vector<std::string> Args(argv + iArg, argv + argc);
    COMMAND Command;
    std::string Message;
    switch (ParseCommand(Args, Command, Message)) {
    case ParseHelp:
        fputs(Message.c_str(), stdout);
        return 0;
    case ParseUsage:
        fputs(Message.c_str(), stderr);
        return 2;
    case ParseOk:
        break;
    }

    std::string State = ResolveStateDirectory(StateOption);
    if (State.empty()) {
        fprintf(stderr, "standin: no state directory: set --state or STANDIN_STATE\n");
        return 2;
    }
    if (Command.Kind == CommandStart) {
        return StartMachine(State, Command);
    }

    if (Command.Kind == CommandTry && !Command.TryLines) {
        return TryClient(State, Command);
    }
    if (Command.Kind == CommandRegCheck) {
        return RegCheckClient(State, Command, DriverModulePath(Command));
    }
    if (Command.Kind == CommandRegDiff) {
        return RegDiffClient(State, Command, DriverModulePath(Command));
    }
    if (Command.Kind == CommandRegImport) {
        return ImportClient(State, Command);
    }
    if (Command.Kind == CommandRegExport) {
        return ExportClient(State, Command);
    }
    std::string Error;
    bool bNotRunning = false;
    uid_t Owner = 0;
    int ExitStatus = -1;
    int StateFd = ControlOpenState(State, Owner, Error, bNotRunning);
    if (StateFd >= 0) {
        ExitStatus = ControlCall(State, StateFd, Owner, Args, Error, bNotRunning);
    }
    if (ExitStatus < 0) {
        if (StateFd >= 0) {
            close(StateFd);
        }
        if (Command.Kind == CommandStatus && bNotRunning) {
            if (Command.Format == "json") {
                printf("{\"running\":false,\"state\":%s}\n", JsonText(State).c_str());
            } else {
                printf("not running state %s\n", State.c_str());
            }
            return 1;
        }
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return 2;
    }
    //
    // The lock is watched in the directory that was judged, not in whatever
    // its path names by now.
    //
    if (Command.Kind == CommandStop &&
        !WaitForStateDirectoryUnlocked("/proc/self/fd/" + std::to_string(StateFd), StopWaitMs)) {
        fprintf(stderr, "standin: the machine answered but still holds %s\n", State.c_str());
        close(StateFd);
        return 1;
    }
    close(StateFd);
    return ExitStatus;
}
