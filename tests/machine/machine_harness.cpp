/*++

Module Name:

    machine_harness.cpp

Abstract:

    Processes and state directories for the machine's end-to-end tests.

--*/

#include "machine_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Starts the built programs as child processes, collects their output and exit status, and gives
// each test a temporary state directory. The runs of standin and Velfo go through one process
// runner and learn the directory by command line or environment. SetUp has to create it before
// anything else runs; TearDown stops a machine that is still up, scans its log and then deletes
// the tree. Whether a machine is up is judged by the flock on the directory's lock file, and the
// pid in that file serves just for a forced kill.
extern char **environ;

namespace
{

int RemoveEntry(const char *Path, const struct stat *, int, struct FTW *)
{
    return remove(Path);
}

// Tries a shared lock without waiting: while another process holds an exclusive one the attempt
// fails, which counts as held. A lock file that cannot be opened counts as not held, and close()
// gives back a lock that the probe itself won.
bool LockHeld(const std::string &State)
{
    int Fd = open((State + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
        return false;
    }
    bool bHeld = flock(Fd, LOCK_SH | LOCK_NB) != 0;
    close(Fd);
    return bHeld;
}

} // namespace

RUN_RESULT RunProgram(const std::string &Program, const std::vector<std::string> &Args,
                      const std::vector<std::pair<std::string, std::string>> &Env, int Uid)
{
    RUN_RESULT Result;
    std::vector<std::string> Environment;
    for (char **pp = environ; *pp != nullptr; ++pp) {
        std::string Entry = *pp;
        bool bReplaced = false;
        for (const auto &Override : Env) {
            // The equals sign is part of the comparison: an override of PATH compares five
            // characters, so PATH=/bin is dropped while PATHEXT=x stays.
            bReplaced = bReplaced || Entry.compare(0, Override.first.size() + 1, Override.first + "=") == 0;
        }
        if (!bReplaced) {
            Environment.push_back(Entry);
        }
    }
    for (const auto &Override : Env) {
        // An inherited entry was already dropped above, so skipping an empty value here leaves the
        // variable unset.
        if (!Override.second.empty()) {
            Environment.push_back(Override.first + "=" + Override.second);
        }
    }
    std::vector<char *> Argv;
    Argv.push_back(const_cast<char *>(Program.c_str()));
    for (const std::string &Arg : Args) {
        Argv.push_back(const_cast<char *>(Arg.c_str()));
    }
    Argv.push_back(nullptr);
    std::vector<char *> Envp;
    for (std::string &Entry : Environment) {
        Envp.push_back(Entry.data());
    }
    Envp.push_back(nullptr);

    int OutPipe[2];
    int ErrPipe[2];
    // Close-on-exec shuts the original pipe ends at execve; the copies that dup2 makes on 1 and 2
    // do not inherit the flag and stay open.
    if (pipe2(OutPipe, O_CLOEXEC) != 0 || pipe2(ErrPipe, O_CLOEXEC) != 0) {
        Result.Err = std::string("pipe: ") + strerror(errno);
        return Result;
    }
    pid_t Child = fork();
    if (Child == 0) {
        dup2(OutPipe[1], 1);
        dup2(ErrPipe[1], 2);
        int NullFd = open("/dev/null", O_RDONLY);
        if (NullFd >= 0) {
            dup2(NullFd, 0);
        }
        if (Uid != -1) {
            // The user id goes last: after setuid the child no longer has the right to change its
            // groups.
            if (setgroups(0, nullptr) != 0 || setgid((gid_t)Uid) != 0 || setuid((uid_t)Uid) != 0) {
                _exit(126);
            }
        }
        execve(Program.c_str(), Argv.data(), Envp.data());
        // Descriptor 2 is already the pipe, so this message ends up in the caller's Err. _exit
        // skips the exit handlers and stdio buffers copied from the test process.
        dprintf(2, "cannot run %s: %s\n", Program.c_str(), strerror(errno));
        _exit(127);
    }
    // The parent's write ends must go, or the reads below would never see end of file.
    close(OutPipe[1]);
    close(ErrPipe[1]);
    if (Child < 0) {
        close(OutPipe[0]);
        close(ErrPipe[0]);
        Result.Err = std::string("fork: ") + strerror(errno);
        return Result;
    }

    //
    // Read both pipes until both are closed: a daemon that kept one open
    // would hold the test here, which is itself a fault worth seeing.
    //
    struct pollfd Fds[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
    std::string *Targets[2] = {&Result.Out, &Result.Err};
    int Open = 2;
    while (Open > 0) {
        // Waiting on both pipes at once keeps a child from blocking on a full stderr pipe while
        // the parent reads stdout. A descriptor set to -1 below is ignored by poll.
        if (poll(Fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (Fds[i].fd >= 0 && (Fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char chBuffer[4096];
                ssize_t cbRead = read(Fds[i].fd, chBuffer, sizeof(chBuffer));
                if (cbRead > 0) {
                    Targets[i]->append(chBuffer, (size_t)cbRead);
                } else if (cbRead == 0 || errno != EINTR) {
                    close(Fds[i].fd);
                    Fds[i].fd = -1;
                    --Open;
                }
            }
        }
    }
    int Status = 0;
    while (waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL, signal 9, gives 137.
    Result.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    return Result;
}

std::string BinPath(const char *Name)
{
    const char *pBin = getenv("GORVANE_BIN");
    std::string Bin = pBin != nullptr ? pBin : "build/debug/bin";
    return Bin + "/" + Name;
}

bool ProgramExists(const char *Name)
{
    return access(BinPath(Name).c_str(), F_OK) == 0;
}

// A final line feed adds no empty line, while one in the middle does: "a\n\nb\n" gives "a", "" and
// "b". A carriage return stays in its line.
std::vector<std::string> Lines(const std::string &Text)
{
    std::vector<std::string> Result;
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos) {
            End = Text.size();
        }
        Result.push_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    return Result;
}

std::string ReadWholeFile(const std::string &Path)
{
    std::string Text;
    FILE *pFile = fopen(Path.c_str(), "rb");
    if (pFile == nullptr) {
        return Text;
    }
    char chBuffer[4096];
    size_t cbRead;
    while ((cbRead = fread(chBuffer, 1, sizeof(chBuffer), pFile)) > 0) {
        Text.append(chBuffer, cbRead);
    }
    fclose(pFile);
    return Text;
}

bool WaitForStateUnlocked(const std::string &State)
{
    for (int i = 0; i < 3000 && LockHeld(State); ++i) {
        struct timespec Pause = {0, 10 * 1000 * 1000};
        nanosleep(&Pause, nullptr);
    }
    // The loop ends on release or after 3000 pauses of 10 ms, so one more probe tells which it
    // was.
    return !LockHeld(State);
}

std::string Describe(const RUN_RESULT &Result)
{
    return "exit " + std::to_string(Result.Exit) + "\n--- stdout\n" + Result.Out + "--- stderr\n" + Result.Err;
}

void MachineTest::SetUp()
{
    //
    // Short paths: a socket's path has to fit in 108 bytes.
    //
    char chTemplate[] = "/tmp/gvm-XXXXXX";
    // mkdtemp fills in the X's in place. State is assigned after it succeeds, so an empty State
    // tells TearDown that there is nothing to remove.
    ASSERT_NE(mkdtemp(chTemplate), nullptr) << strerror(errno);
    State = chTemplate;
}

void DriverMachineTest::SetUp()
{
    MachineTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so its outcome has to be
    // checked here.
    if (HasFatalFailure()) {
        return;
    }
    if (!ProgramExists("Gorvane.so") || !ProgramExists("Velfo")) {
        GTEST_SKIP() << "Gorvane.so or Velfo not built in " << BinPath("");
    }
    ASSERT_NO_FATAL_FAILURE(StartMachine());
}

void MachineTest::TearDown()
{
    if (State.empty()) {
        return;
    }
    if (LockHeld(State)) {
        RUN_RESULT Stop = Standin({"stop"});
        EXPECT_EQ(Stop.Exit, 0) << "the machine did not stop cleanly:\n" << Describe(Stop);
        if (LockHeld(State)) {
            int Pid = MachinePid();
            // A pid of 0 would send the signal to the test's own process group.
            if (Pid > 0) {
                kill(Pid, SIGKILL);
            }
            ADD_FAILURE() << "the machine was still running after stop; killed pid " << Pid;
            for (int i = 0; i < 500 && LockHeld(State); ++i) {
                struct timespec Pause = {0, 10 * 1000 * 1000};
                nanosleep(&Pause, nullptr);
            }
        }
    }
    //
    // A background machine's own reports (a sanitizer's, a leak report of a
    // stop that nobody asked for) end up in its log.
    //
    FILE *pLog = fopen((State + "/standin.log").c_str(), "r");
    if (pLog != nullptr) {
        std::string Log;
        char chBuffer[4096];
        size_t cbRead;
        while ((cbRead = fread(chBuffer, 1, sizeof(chBuffer), pLog)) > 0) {
            Log.append(chBuffer, cbRead);
        }
        fclose(pLog);
        EXPECT_EQ(Log.find("Sanitizer"), std::string::npos) << "the machine's log:\n" << Log;
        EXPECT_EQ(Log.find("left over"), std::string::npos) << "the machine's log:\n" << Log;
    }
    // FTW_DEPTH visits a directory after its contents, as rmdir needs, and FTW_PHYS removes a
    // symbolic link itself rather than walking into its target.
    nftw(State.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

RUN_RESULT MachineTest::Standin(const std::vector<std::string> &Args, int Uid)
{
    std::vector<std::string> All = {"--state", State};
    All.insert(All.end(), Args.begin(), Args.end());
    // The empty value unsets an inherited STANDIN_STATE, so --state alone names the directory.
    return RunProgram(BinPath("standin"), All, {{"STANDIN_STATE", ""}}, Uid);
}

RUN_RESULT MachineTest::Velfo(const std::vector<std::string> &Args, int Uid)
{
    return RunProgram(BinPath("Velfo"), Args, {{"STANDIN_STATE", State}}, Uid);
}

void MachineTest::StartMachine(const std::vector<std::string> &Options)
{
    std::vector<std::string> Args = {"start"};
    Args.insert(Args.end(), Options.begin(), Options.end());
    RUN_RESULT Start = Standin(Args);
    ASSERT_EQ(Start.Exit, 0) << Describe(Start);
    ASSERT_EQ(Start.Err, "") << Describe(Start);
}

void MachineTest::StopMachine()
{
    RUN_RESULT Stop = Standin({"stop"});
    EXPECT_EQ(Stop.Exit, 0) << Describe(Stop);
    EXPECT_EQ(Stop.Err, "") << Describe(Stop);
    EXPECT_FALSE(LockHeld(State)) << "stop returned while the machine still holds its state directory";
}

// The checks are EXPECT rather than ASSERT because a fatal assertion needs a function that returns
// void.
std::string MachineTest::Open(const std::string &Path, const std::vector<std::string> &Options)
{
    std::vector<std::string> Args = {"open"};
    Args.insert(Args.end(), Options.begin(), Options.end());
    Args.push_back(Path);
    RUN_RESULT Result = Standin(Args);
    std::vector<std::string> Printed = Lines(Result.Out);
    EXPECT_EQ(Printed.size(), 1u) << Describe(Result);
    EXPECT_TRUE(Result.Exit == 0 || Result.Exit == 1) << Describe(Result);
    if (Printed.empty()) {
        return std::string();
    }
    //
    // The exit status follows the printed status.
    //
    bool bSucceeded = Printed[0].size() > 3 && Printed[0][2] < '8';
    EXPECT_EQ(Result.Exit, bSucceeded ? 0 : 1) << Describe(Result);
    return Printed[0];
}

int MachineTest::MachinePid() const
{
    FILE *pFile = fopen((State + "/lock").c_str(), "r");
    if (pFile == nullptr) {
        return 0;
    }
    int Pid = 0;
    if (fscanf(pFile, "%d", &Pid) != 1) {
        Pid = 0;
    }
    fclose(pFile);
    return Pid;
}
