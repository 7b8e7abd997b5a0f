/*++

Module Name:

    machine_cli_test.cpp

Abstract:

    The machine's command line from outside: usage, a machine that is not
    running, the state directory and its lock, start and stop, signals,
    opens and their statuses, servers, the registry and the accounts.  These
    need no driver: without a built driver module the machine boots with
    --no-driver.

--*/

#include "machine_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace
{

// Runs the standin program as a user would and checks exit statuses, output and the files of the
// state directory; a few tests fork clients or talk to the control socket directly. Most start a
// machine with BootOptions, change something through one command and look at it through another.
// The exit statuses follow one pattern: 0 for success, 1 for a request that was understood but
// refused or found nothing, 2 for bad usage or a machine that cannot be used. A stopped machine
// lets go of its lock a moment later, so tests that end one by a signal call WaitUnlocked before
// they start the next on the same directory.
std::vector<std::string> BootOptions()
{
    if (ProgramExists("Gorvane.so")) {
        return {};
    }
    return {"--no-driver"};
}

// Asks with lstat, so a symbolic link counts as existing even when its target is gone, and a
// socket file counts like any other.
bool Exists(const std::string &Path)
{
    struct stat st;
    return lstat(Path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty text, so a test that searches the result for a word
// fails on that word and not here.
std::string ReadFile(const std::string &Path)
{
    std::ifstream Stream(Path);
    std::stringstream Text;
    Text << Stream.rdbuf();
    return Text.str();
}

//
// Waits (bounded) until the state directory's lock is free; the bound only
// keeps a broken machine from hanging the test.
//
bool WaitUnlocked(const std::string &State)
{
    // At most 3000 turns with 10 ms between them, about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
        int Fd = open((State + "/lock").c_str(), O_RDONLY | O_CLOEXEC);
        // A lock file that cannot be opened counts as free, which covers a directory in which no
        // machine has run. A shared lock is enough to find out, since it is refused while a
        // machine holds the file exclusively, and LOCK_NB turns the wait into an answer. Closing
        // the descriptor gives the lock back at once.
        bool bFree = Fd < 0 || flock(Fd, LOCK_SH | LOCK_NB) == 0;
        if (Fd >= 0) {
            close(Fd);
        }
        if (bFree) {
            return true;
        }
        struct timespec Pause = {0, 10 * 1000 * 1000};
        nanosleep(&Pause, nullptr);
    }
    return false;
}

const std::string ServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Gorvane";
const std::string TestKey = "SOFTWARE\\StandinTests\\Values";

} // namespace

//
// Usage is settled before any machine is asked, so none of these needs one.
//
using MachineUsageTest = MachineTest;

TEST_F(MachineUsageTest, HelpOfEveryCommandGoesToStandardOutput)
{
    const std::vector<std::vector<std::string>> Cases = {
        {"--help"},
        {"-h"},
        {"help"},
        {"start", "--help"},
        {"stop", "--help"},
        {"status", "--help"},
        {"driver", "--help"},
        {"driver", "stop", "--help"},
        {"open", "--help"},
        {"open", "-h", "\\\\srv\\docs\\a.txt"},
        {"server", "--help"},
        {"reg", "--help"},
        {"reg", "set", "--help"},
        {"account", "--help"},
        {"try", "--help"},
    };
    for (const auto &Args : Cases) {
        RUN_RESULT Result = Standin(Args);
        SCOPED_TRACE(Args[0] + (Args.size() > 1 ? " " + Args[1] : std::string()));
        EXPECT_EQ(Result.Exit, 0) << Describe(Result);
        // The 15 characters compared are exactly "usage: standin " with its final space.
        EXPECT_EQ(Result.Out.compare(0, 15, "usage: standin "), 0) << Describe(Result);
        EXPECT_EQ(Result.Err, "");
        // Every help ends with examples and says what its exit statuses are.
        size_t Examples = Result.Out.find("\nExamples:\n    ");
        EXPECT_NE(Examples, std::string::npos) << Result.Out;
        // Without its first letter the word is found both as "Exit status" and as "exit status".
        EXPECT_NE(Result.Out.find("xit status"), std::string::npos) << Result.Out;
    }
}

TEST_F(MachineUsageTest, BadUsageIsRefusedWithStatusTwo)
{
    // Mostly one mistake per line: missing or extra words, unknown commands and options, and data
    // that does not fit its type. 4294967296 is one more than a REG_DWORD holds, "abc" has an odd
    // number of hexadecimal digits, and "zz" has none.
    const std::vector<std::vector<std::string>> Cases = {
        {},
        {"frobnicate"},
        {"--bogus", "status"},
        {"start", "extra"},
        {"start", "--driver"},
        {"stop", "now"},
        {"driver"},
        {"driver", "restart"},
        {"driver", "stop", "start"},
        {"open"},
        {"open", "\\\\srv\\docs\\a.txt", "\\\\srv\\docs\\b.txt"},
        {"open", "--as"},
        {"open", "--as", "", "\\\\srv\\docs\\a.txt"},
        {"open", "--colour", "\\\\srv\\docs\\a.txt"},
        {"server", "srv"},
        {"server", "srv", "sideways"},
        {"reg"},
        {"reg", "query"},
        {"reg", "list", "SYSTEM"},
        {"reg", "delete", "SYSTEM"},
        {"reg", "set", "K", "V", "REG_DWORD"},
        {"reg", "set", "K", "V", "REG_DWORD", "12x"},
        {"reg", "set", "K", "V", "REG_DWORD", "-1"},
        {"reg", "set", "K", "V", "REG_DWORD", "4294967296"},
        {"reg", "set", "K", "V", "REG_BINARY", "abc"},
        {"reg", "set", "K", "V", "REG_BINARY", "zz"},
        {"reg", "set", "K", "V", "REG_FLOAT", "1"},
        {"account"},
        {"account", "add"},
        {"account", "list", "--group"},
        {"account", "remove", "alice"},
    };
    for (const auto &Args : Cases) {
        // Each argument is quoted in the trace, so that an empty one can be seen.
        std::string Shown;
        for (const std::string &Arg : Args) {
            Shown += "'" + Arg + "' ";
        }
        SCOPED_TRACE(Shown);
        RUN_RESULT Result = Standin(Args);
        EXPECT_EQ(Result.Exit, 2) << Describe(Result);
        // Nothing may go to standard output, so that a script that reads it does not take a
        // complaint for a result.
        EXPECT_EQ(Result.Out, "");
        EXPECT_EQ(Result.Err.compare(0, 9, "standin: "), 0) << Describe(Result);
    }
    //
    // A --state without a directory is a usage error of its own.
    //
    RUN_RESULT Result = RunProgram(BinPath("standin"), {"--state"});
    EXPECT_EQ(Result.Exit, 2) << Describe(Result);
}

TEST_F(MachineUsageTest, CommandsWithoutARunningMachineSaySo)
{
    // The words here are correct, so it is the missing machine that is reported. The status 2 is
    // shared with bad usage; the message tells the two apart.
    const std::vector<std::vector<std::string>> Cases = {
        {"stop"},
        {"driver", "stop"},
        {"driver", "start"},
        {"open", "\\\\srv\\docs\\a.txt"},
        {"server", "srv", "down"},
        {"reg", "query", ServiceKey},
        {"reg", "set", TestKey, "V", "REG_DWORD", "1"},
        {"account", "list"},
    };
    for (const auto &Args : Cases) {
        SCOPED_TRACE(Args[0]);
        RUN_RESULT Result = Standin(Args);
        EXPECT_EQ(Result.Exit, 2) << Describe(Result);
        EXPECT_EQ(Result.Out, "");
        EXPECT_NE(Result.Err.find("no machine is running on " + State), std::string::npos) << Describe(Result);
    }
    // For status a stopped machine is an answer and no error: it goes to standard output, with the
    // exit status 1.
    RUN_RESULT Status = Standin({"status"});
    EXPECT_EQ(Status.Exit, 1) << Describe(Status);
    EXPECT_EQ(Status.Out, "not running state " + State + "\n");
}

TEST_F(MachineUsageTest, StateDirectoryComesFromTheEnvironmentWhenNotGiven)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    // Started without --state, so the variable is the only source of the directory.
    RUN_RESULT ByEnvironment = RunProgram(BinPath("standin"), {"status"}, {{"STANDIN_STATE", State}});
    EXPECT_EQ(ByEnvironment.Exit, 0) << Describe(ByEnvironment);
    EXPECT_NE(ByEnvironment.Out.find("state " + State), std::string::npos) << Describe(ByEnvironment);

    //
    // --state wins over the environment.
    //
    RUN_RESULT Elsewhere =
        RunProgram(BinPath("standin"), {"--state", State + "/nowhere", "status"}, {{"STANDIN_STATE", State}});
    // The directory named by the option has no machine, hence 1; had the variable won, the running
    // machine would have answered with 0.
    EXPECT_EQ(Elsewhere.Exit, 1) << Describe(Elsewhere);
}

using MachineLifecycleTest = MachineTest;

TEST_F(MachineLifecycleTest, FirstStartCreatesTheLayout)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    // A sample of what the first start lays down: the registry and the accounts, the sockets and
    // the lock, and example files on the network volume (mup) and the local one (c) that the open
    // tests use.
    for (const char *pName : {"registry.db", "accounts", "control", "ports", "lock", "volumes/mup/srv/docs/a.txt",
                              "volumes/mup/srv/docs/Plans/a.txt", "volumes/mup/backup/docs/a.txt",
                              "volumes/c/cache/docs/a.txt", "volumes/c/x"}) {
        EXPECT_TRUE(Exists(State + "/" + pName)) << pName;
    }
    struct stat st;
    ASSERT_EQ(stat(State.c_str(), &st), 0);
    // The mask 077 picks the permission bits of group and others; all of them must be clear.
    EXPECT_EQ(st.st_mode & 077, 0u) << "the state directory is private to its owner";

    RUN_RESULT Status = Standin({"status"});
    EXPECT_EQ(Status.Exit, 0) << Describe(Status);
    std::vector<std::string> Printed = Lines(Status.Out);
    std::vector<std::string> Expected = {"running pid " + std::to_string(MachinePid()) + " state " + State};
    // Without a driver the listing is shorter: the network state and the entry counts belong to
    // the driver, so their lines are left out, and the mode in effect is "none" where a loaded
    // driver says 0.
    if (ProgramExists("Gorvane.so")) {
        Expected.insert(Expected.end(),
                        {"driver Gorvane loaded", "altitude 137500", "volumes \\Device\\Mup",
                         "FilterMode in effect 0 stored none", "network state 1", "entries 0 persistent 0",
                         "stored Velformation matches the table's persistent entries"});
    } else {
        Expected.insert(Expected.end(), {"driver Gorvane not loaded", "altitude 137500", "volumes none",
                                         "FilterMode in effect none stored none"});
    }
    EXPECT_EQ(Printed, Expected) << Describe(Status);
}

TEST_F(MachineLifecycleTest, SecondMachineOnTheSameStateIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    int Pid = MachinePid();
    ASSERT_GT(Pid, 0);
    // Both ways of starting are tried, in the background and in the foreground; each must find the
    // lock taken and name the process that holds it.
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"start", "--no-driver"}, std::vector<std::string>{"start", "--foreground"}}) {
        RUN_RESULT Second = Standin(Args);
        EXPECT_EQ(Second.Exit, 1) << Describe(Second);
        EXPECT_NE(Second.Err.find("state directory " + State + " is held by a machine that is starting or running (pid " +
                                  std::to_string(Pid) + ")"),
                  std::string::npos)
            << Describe(Second);
    }
    //
    // The first machine is untouched.
    //
    EXPECT_EQ(MachinePid(), Pid);
    // The open passes through the first machine, so it shows that the machine still serves and not
    // merely that its process exists.
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");
}

//
// Starts that race on one fresh state directory: one machine boots, every
// other start says that the directory is taken and touches nothing of it.
//
TEST_F(MachineLifecycleTest, ConcurrentStartsOnOneStateDirectoryLetOneMachineBoot)
{
    constexpr int Rounds = 4;
    constexpr int Starts = 6;
    for (int Round = 0; Round < Rounds; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        // A directory of its own for each round, not there yet, so that the starts also race to
        // create it.
        std::string Dir = State + "/m" + std::to_string(Round);
        // Sized before the threads start, and each thread writes its own element, so no lock is
        // needed and no element moves. The join below must come before the results are read.
        std::vector<RUN_RESULT> Results(Starts);
        std::vector<std::thread> Threads;
        for (int i = 0; i < Starts; ++i) {
            Threads.emplace_back([&Results, &Dir, i] {
                Results[i] = RunProgram(BinPath("standin"), {"--state", Dir, "start", "--no-driver"},
                                        {{"STANDIN_STATE", ""}});
            });
        }
        for (std::thread &Thread : Threads) {
            Thread.join();
        }
        int Booted = 0;
        for (const RUN_RESULT &Result : Results) {
            if (Result.Exit == 0) {
                ++Booted;
                EXPECT_EQ(Result.Err, "") << Describe(Result);
                continue;
            }
            EXPECT_EQ(Result.Exit, 1) << Describe(Result);
            std::vector<std::string> Printed = Lines(Result.Err);
            // An ASSERT, because the code below reads the first line: with no line at all,
            // Printed[0] would be out of range.
            ASSERT_EQ(Printed.size(), 1u) << Describe(Result);
            const std::string Held =
                "standin: state directory " + Dir + " is held by a machine that is starting or running (pid ";
            EXPECT_EQ(Printed[0].rfind(Held, 0), 0u) << Describe(Result);
            // The pid is there: a start that lost the race by a moment waits for it.
            EXPECT_TRUE(Printed[0].size() > Held.size() && isdigit((unsigned char)Printed[0][Held.size()]))
                << Describe(Result);
        }
        // Exactly one: 0 would mean that the starts kept each other out, 2 that the lock did not
        // hold.
        EXPECT_EQ(Booted, 1);
        EXPECT_FALSE(Exists(Dir + "/volumes.new")) << "a refused start left its scratch folder behind";
        RUN_RESULT Opened = RunProgram(BinPath("standin"), {"--state", Dir, "open", "\\\\srv\\docs\\a.txt"},
                                       {{"STANDIN_STATE", ""}});
        EXPECT_EQ(Opened.Out, "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt\n") << Describe(Opened);
        RUN_RESULT Stop = RunProgram(BinPath("standin"), {"--state", Dir, "stop"}, {{"STANDIN_STATE", ""}});
        EXPECT_EQ(Stop.Exit, 0) << Describe(Stop);
        // The stop command may return before the process has let go of its lock; the round ends
        // when the directory is really free.
        ASSERT_TRUE(WaitUnlocked(Dir));
    }
}

TEST_F(MachineLifecycleTest, AStateDirectoryOthersMayWriteToIsRefused)
{
    ASSERT_EQ(chmod(State.c_str(), 0777), 0);
    RUN_RESULT Start = Standin({"start", "--no-driver"});
    // The status 2 sets this apart from a directory held by another machine, which gives 1.
    EXPECT_EQ(Start.Exit, 2) << Describe(Start); // a machine error, as status says of the same directory
    EXPECT_NE(Start.Err.find(State + ": is writable by others"), std::string::npos) << Describe(Start);
    // The status command does not answer "not running" (1) here: it refuses to judge such a
    // directory at all.
    EXPECT_EQ(Standin({"status"}).Exit, 2);
    EXPECT_EQ(MachinePid(), 0);
    // Gives the directory back its private mode, so that it can be used again after the test.
    ASSERT_EQ(chmod(State.c_str(), 0700), 0);
}

TEST_F(MachineLifecycleTest, AStateDirectoryOfAnotherUserOrBehindALinkIsRefused)
{
    std::string Link = State + ".link";
    ASSERT_EQ(symlink(State.c_str(), Link.c_str()), 0);
    struct Case {
        std::string Path;
        std::string Words;
    };
    // The path with a slash at its end is a case of its own: the system follows a link that is
    // written that way, so a plain lstat of the text as given would see the directory and not the
    // link.
    std::vector<Case> Cases = {{Link, ": is a symbolic link"}, {Link + "/", ": is a symbolic link"}};
    // Only root can give a directory away, so this case is added when the test runs as root and
    // left out otherwise.
    if (geteuid() == 0) {
        // The owner decides, even when root could write there.
        ASSERT_EQ(chown(State.c_str(), 65534, 65534), 0);
        Cases.push_back({State, ": belongs to another user"});
    }
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Path);
        RUN_RESULT Start = RunProgram(BinPath("standin"), {"--state", C.Path, "start", "--no-driver"});
        EXPECT_EQ(Start.Exit, 2) << Describe(Start);
        EXPECT_EQ(RunProgram(BinPath("standin"), {"--state", C.Path, "status"}).Exit, 2);
        EXPECT_NE(Start.Err.find(C.Words), std::string::npos) << Describe(Start);
        EXPECT_EQ(MachinePid(), 0);
    }
    // Takes the directory back from the other user; the link beside it is not inside the state
    // directory and has to be removed by name.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(State.c_str(), 0, 0), 0);
    }
    unlink(Link.c_str());
}

namespace
{

//
// A control socket planted at Path and served by uid 65534: it answers
// whatever it hears with a success, as a fake machine would.  Bound before
// the process drops to the stranger, so it can be planted in a directory
// only root may write to.
//
class PlantedControl
{
public:
    // Forks the server and returns when it listens or has failed. Three pipes connect the two:
    // Ready reports the listening socket, Heard carries the result back, and Done tells the child
    // to finish, by being closed. If a pipe cannot be made, bListening stays false and nothing is
    // forked.
    explicit PlantedControl(const std::string &Path)
    {
        int Ready[2];
        if (pipe(Ready) != 0 || pipe(Heard) != 0 || pipe(Done) != 0) {
            return;
        }
        Child = fork();
        if (Child == 0) {
            close(Ready[0]);
            close(Heard[0]);
            // The child must close its own copy of the writing end: as long as one is open, the
            // reading end sees no hang-up, and the child would not notice that the parent is done.
            close(Done[1]);
            int Fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            struct sockaddr_un Address = {};
            Address.sun_family = AF_UNIX;
            snprintf(Address.sun_path, sizeof(Address.sun_path), "%s", Path.c_str());
            // The order counts. bind comes first, while the process may still write to the
            // directory. setgid precedes setuid, which takes away the right to change groups.
            // listen comes last, because on Linux a client is shown the credentials the server had
            // when it called listen, and these must be the stranger's. The byte goes out when all
            // that is done.
            if (Fd < 0 || bind(Fd, (struct sockaddr *)&Address, sizeof(Address)) != 0 || setgid(65534) != 0 ||
                setuid(65534) != 0 || listen(Fd, 4) != 0 || write(Ready[1], "L", 1) != 1) {
                _exit(1);
            }
            long cbHeard = -1; // nobody connected
            //
            // Until the test is done with it (a minute at most: a hang, not a
            // measure); a client that connected is in the backlog by then.
            //
            struct pollfd Entries[2] = {{Fd, POLLIN, 0}, {Done[0], POLLIN, 0}};
            (void)poll(Entries, 2, 60000);
            struct pollfd Entry = {Fd, POLLIN, 0};
            // A timeout of 0: the wait is over, so this only asks whether a client stands in the
            // backlog. Without one, cbHeard keeps its -1.
            if (poll(&Entry, 1, 0) == 1) {
                int Client = accept(Fd, nullptr, nullptr);
                struct pollfd Data = {Client, POLLIN, 0};
                char chBuffer[256];
                // The client gets 3 seconds to send. A client that hangs up without a word gives
                // 0, as does one that stays silent for the whole time; otherwise the result is the
                // size of the message.
                cbHeard = poll(&Data, 1, 3000) == 1 ? recv(Client, chBuffer, sizeof(chBuffer), MSG_DONTWAIT) : 0;
                // This local Done hides the pipe of the same name for the rest of the block; the
                // pipe has served its purpose by then.
                const unsigned char Done[5] = {'X', 0, 0, 0, 0};
                (void)send(Client, Done, sizeof(Done), MSG_NOSIGNAL);
            }
            // _exit keeps the forked copy of the test program from running the exit handlers and
            // flushing the buffers it shares with the parent.
            _exit(write(Heard[1], &cbHeard, sizeof(cbHeard)) == sizeof(cbHeard) ? 0 : 1);
        }
        // With the parent's copies of the writing ends closed, a child that dies early ends the
        // read below, which then gives 0 bytes and leaves bListening false.
        close(Ready[1]);
        close(Heard[1]);
        close(Done[0]);
        char chReady = 0;
        bListening = read(Ready[0], &chReady, 1) == 1;
        close(Ready[0]);
    }

    // The bytes the planted socket heard: -1 when nobody connected to it.
    long HeardBytes()
    {
        // -2 stands for a child that ended without a report, which keeps it apart from the -1 that
        // says nobody connected.
        long cbHeard = -2;
        // Closing the pipe is the signal that lets the child finish, so it must come before the
        // read, which waits for the child's report. The method closes its pipes and collects the
        // child, so it can be called once per object.
        close(Done[1]);
        if (read(Heard[0], &cbHeard, sizeof(cbHeard)) != sizeof(cbHeard)) {
            cbHeard = -2;
        }
        close(Heard[0]);
        int Status;
        waitpid(Child, &Status, 0);
        return cbHeard;
    }

    // Must be checked before the object is used: when it is false there is no socket to connect
    // to.
    bool bListening = false;

private:
    int Heard[2] = {-1, -1};
    int Done[2] = {-1, -1};
    pid_t Child = -1;
};

} // namespace

TEST_F(MachineLifecycleTest, TheCommandSendsNothingToAMachineItCannotTrust)
{
    //
    // A link to the running machine's directory: a link that could be
    // swapped to a fake machine is not followed, even to the real one.
    //
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    std::string Link = State + ".link";
    ASSERT_EQ(symlink(State.c_str(), Link.c_str()), 0);
    RUN_RESULT Stop = RunProgram(BinPath("standin"), {"--state", Link, "stop"});
    EXPECT_EQ(Stop.Exit, 2) << Describe(Stop);
    EXPECT_NE(Stop.Err.find(Link + ": is a symbolic link; nothing was sent to it"), std::string::npos)
        << Describe(Stop);
    // The link was refused before a request went out, so the machine behind it must still be
    // running.
    EXPECT_EQ(Standin({"status"}).Exit, 0) << "the machine behind the link was stopped";
    unlink(Link.c_str());

    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a machine of another user";
    }
    struct Case {
        const char *What;
        uid_t Owner;
        mode_t Mode;
        std::string Words;
    } Cases[] = {
        {"another user's directory", 65534, 0700, ": belongs to another user; nothing was sent to it"},
        {"root's directory open to others", 0, 0777, ": is writable by others; nothing was sent to it"},
        {"root's directory, a stranger's socket", 0, 0700,
         "/control: is served by a process of another user; nothing was sent to it"},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        char chTemplate[] = "/tmp/gvm-planted-XXXXXX";
        ASSERT_NE(mkdtemp(chTemplate), nullptr);
        std::string Planted = chTemplate;
        PlantedControl Fake(Planted + "/control");
        ASSERT_TRUE(Fake.bListening);
        // Done after the socket was planted: binding needs the rights of root in a directory that
        // mkdtemp made private to it, and the third case then keeps owner and mode as they were.
        ASSERT_EQ(chown(Planted.c_str(), C.Owner, C.Owner), 0);
        ASSERT_EQ(chmod(Planted.c_str(), C.Mode), 0);
        for (const char *pCommand : {"stop"}) {
            RUN_RESULT Result = RunProgram(BinPath("standin"), {"--state", Planted, pCommand});
            EXPECT_EQ(Result.Exit, 2) << Describe(Result);
            EXPECT_NE(Result.Err.find(Planted + C.Words), std::string::npos) << Describe(Result);
        }
        // -1 says that nobody connected and 0 that a client connected but sent nothing. The third
        // case may connect, since the credentials of the other side can be read only from a
        // connected socket. A positive number would be the size of a request that was sent.
        EXPECT_LE(Fake.HeardBytes(), 0) << "the planted socket heard the request";
        // The socket file has to go first, because rmdir removes only an empty directory.
        unlink((Planted + "/control").c_str());
        rmdir(Planted.c_str());
    }
}

TEST_F(MachineLifecycleTest, TheStateIsClosedToOthersWhateverTheUmask)
{
    // With a umask of 0 nothing is taken away from the modes a program asks for, so the modes seen
    // below are the ones the machine itself chose. The programs started here inherit it, and it is
    // put back at the end.
    mode_t Saved = umask(0);
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT Added = Standin({"account", "add", "carol"});
    EXPECT_EQ(Added.Exit, 0) << Describe(Added);
    ASSERT_EQ(Standin({"reg", "set", TestKey, "Private", "REG_DWORD", "1"}).Exit, 0);
    auto ExpectPrivate = [&](const char *Context) {
        struct stat st;
        ASSERT_EQ(lstat(State.c_str(), &st), 0);
        // The directory is compared in full, including the set-ID and sticky bits; for the files
        // below only the bits of group and others count.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << Context;
        for (const char *pName :
             {"registry.db", "registry.db-wal", "registry.db-shm", "registry.db-journal", "accounts", "lock"}) {
            if (lstat((State + "/" + pName).c_str(), &st) == 0) {
                EXPECT_EQ(st.st_mode & 077, 0u) << Context << ": " << pName << " mode " << std::oct << st.st_mode;
            } else {
                // The names with a hyphen are the side files of the database, which come and go
                // with its journal mode. The others must exist, so a missing one is an error and
                // not silently passed over.
                EXPECT_NE(std::string(pName).find('-'), std::string::npos) << Context << ": no " << pName;
            }
        }
    };
    ExpectPrivate("first start");
    StopMachine();

    // Files an earlier build left readable by others are closed at the next start.
    for (const char *pName : {"registry.db", "accounts"}) {
        // Readable by all, though the directory around them is private; the next start must narrow
        // the files themselves.
        ASSERT_EQ(chmod((State + "/" + pName).c_str(), 0644), 0);
    }
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    ExpectPrivate("restart");
    umask(Saved);
}

TEST_F(MachineLifecycleTest, StopThenStartAgainKeepsTheState)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT Set = Standin({"reg", "set", TestKey, "Kept", "REG_DWORD", "77"});
    ASSERT_EQ(Set.Exit, 0) << Describe(Set);
    RUN_RESULT Added = Standin({"account", "add", "carol"});
    ASSERT_EQ(Added.Exit, 0) << Describe(Added);
    // The text is kept as it was before the stop. Comparing it byte for byte later shows that the
    // restart made no new domain, which would change the SIDs of all its accounts.
    std::string Accounts = ReadFile(State + "/accounts");

    StopMachine();
    EXPECT_FALSE(Exists(State + "/control")) << "the control socket goes with the machine";
    RUN_RESULT Status = Standin({"status"});
    EXPECT_EQ(Status.Exit, 1) << Describe(Status);

    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT Query = Standin({"reg", "query", TestKey, "Kept"});
    EXPECT_EQ(Query.Exit, 0) << Describe(Query);
    EXPECT_EQ(Query.Out, "Kept REG_DWORD 77\n");
    EXPECT_EQ(ReadFile(State + "/accounts"), Accounts) << "accounts and their SIDs survive a restart";
    // carol was added before the restart, so the open shows that the new process has read the
    // account and not just kept the file.
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt", {"--as", "carol"}),
              "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");
}

TEST_F(MachineLifecycleTest, TerminationSignalsStopTheMachineCleanly)
{
    // Both signals are sent to a machine on the same state directory, one after the other, so the
    // second round also shows that the first left a directory that can be started again.
    for (int Signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(Signal);
        ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
        int Pid = MachinePid();
        ASSERT_GT(Pid, 0);
        ASSERT_EQ(kill(Pid, Signal), 0);
        // kill returns as soon as the signal is sent, so the lock is what tells that the process
        // has finished; the socket and the log are looked at after that.
        ASSERT_TRUE(WaitUnlocked(State)) << "the machine did not stop on signal " << Signal;
        EXPECT_FALSE(Exists(State + "/control"));
        std::string Log = ReadFile(State + "/standin.log");
        EXPECT_NE(Log.find("stopping on signal " + std::to_string(Signal)), std::string::npos) << Log;
        // The words come from the report on what a driver leaves behind, so their absence means
        // that the stop by signal took the driver down in order.
        EXPECT_EQ(Log.find("left over"), std::string::npos) << Log;
        RUN_RESULT Status = Standin({"status"});
        EXPECT_EQ(Status.Exit, 1) << Describe(Status);
    }
}

TEST_F(MachineLifecycleTest, KilledMachineLeavesAStateThatStartsAgain)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    // The command has returned before the kill, so the value was acknowledged; it is this promise
    // that the query after the restart checks.
    ASSERT_EQ(Standin({"reg", "set", TestKey, "BeforeKill", "REG_BINARY", "c0ffee"}).Exit, 0);
    int Pid = MachinePid();
    ASSERT_GT(Pid, 0);
    ASSERT_EQ(kill(Pid, SIGKILL), 0);
    // A killed process runs no code of its own to clean up, but the system closes its descriptors,
    // which frees the lock.
    ASSERT_TRUE(WaitUnlocked(State));

    //
    // The socket file is still there, but nobody answers on it.
    //
    RUN_RESULT Orphan = Standin({"account", "list"});
    EXPECT_EQ(Orphan.Exit, 2) << Describe(Orphan);
    EXPECT_NE(Orphan.Err.find("no machine is running"), std::string::npos) << Describe(Orphan);

    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT Query = Standin({"reg", "query", TestKey, "BeforeKill"});
    EXPECT_EQ(Query.Out, "BeforeKill REG_BINARY c0ffee\n") << Describe(Query);
}

TEST_F(MachineLifecycleTest, ForegroundMachineRunsUntilStopped)
{
    // The arguments are put together before the fork, so the child has little left to do between
    // fork and exec.
    std::vector<std::string> Args = {BinPath("standin"), "--state", State, "start", "--foreground"};
    for (const std::string &Option : BootOptions()) {
        Args.push_back(Option);
    }
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        // The machine keeps running in this process, so its output is sent away instead of into
        // the output of the tests.
        int NullFd = open("/dev/null", O_RDWR);
        dup2(NullFd, 1);
        dup2(NullFd, 2);
        std::vector<char *> Argv;
        for (std::string &Arg : Args) {
            Argv.push_back(Arg.data());
        }
        // execv finds the end of the arguments by this null pointer. The pointers lead into the
        // strings of Args, which must not change before the call.
        Argv.push_back(nullptr);
        execv(Argv[0], Argv.data());
        // Reached only if execv failed. _exit ends the child without running the rest of the tests
        // a second time.
        _exit(127);
    }
    bool bRunning = false;
    // The child needs a moment to open its control socket, so status is asked until it answers 0,
    // with 10 ms between the attempts and at most 3000 of them.
    for (int i = 0; i < 3000 && !bRunning; ++i) {
        bRunning = Standin({"status"}).Exit == 0;
        if (!bRunning) {
            struct timespec Pause = {0, 10 * 1000 * 1000};
            nanosleep(&Pause, nullptr);
        }
    }
    EXPECT_TRUE(bRunning);
    EXPECT_EQ(MachinePid(), Child) << "a foreground machine runs in the process that started it";
    RUN_RESULT Stop = Standin({"stop"});
    EXPECT_EQ(Stop.Exit, 0) << Describe(Stop);
    int Status = 0;
    // The test forked the machine itself, so it has to collect it too; the status also tells a
    // regular exit from a death by signal.
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
}

TEST_F(MachineLifecycleTest, ControlSocketAdmitsOnlyItsOwner)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    //
    // Opened up, the directory lets a stranger reach the socket; the peer's
    // credentials still keep it out.
    //
    ASSERT_EQ(chmod(State.c_str(), 0755), 0);
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"status"}, std::vector<std::string>{"stop"},
          std::vector<std::string>{"reg", "set", TestKey, "Intruder", "REG_DWORD", "1"}}) {
        SCOPED_TRACE(Args[0]);
        // The second argument is the user ID the command runs under.
        RUN_RESULT Stranger = Standin(Args, 65534);
        EXPECT_EQ(Stranger.Exit, 2) << Describe(Stranger);
        EXPECT_EQ(Stranger.Out, "") << Describe(Stranger);
        EXPECT_NE(Stranger.Err.find("permission denied: only the machine's owner and root may control it"),
                  std::string::npos)
            << Describe(Stranger);
    }
    RUN_RESULT Status = Standin({"status"});
    EXPECT_EQ(Status.Exit, 0) << "a stranger's stop must not stop the machine\n" << Describe(Status);
    // The status 1 means that there is no such value, so the refused request did not write it
    // before it was turned away.
    EXPECT_EQ(Standin({"reg", "query", TestKey, "Intruder"}).Exit, 1);

    //
    // With the directory closed again the stranger cannot even reach it, and
    // is not told that no machine runs.
    //
    ASSERT_EQ(chmod(State.c_str(), 0700), 0);
    RUN_RESULT Locked = Standin({"status"}, 65534);
    // A plain "not running" would be 1. The stranger cannot know that, so the answer is an error,
    // 2, and nothing on standard output.
    EXPECT_EQ(Locked.Exit, 2) << Describe(Locked);
    EXPECT_EQ(Locked.Out, "") << Describe(Locked);
}

namespace
{

// A raw client of the control socket, or -1.
int ControlSocket(const std::string &State)
{
    int Fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    snprintf(Address.sun_path, sizeof(Address.sun_path), "%s/control", State.c_str());
    // A failed connect gives the descriptor back and returns -1, so the caller owns only sockets
    // that are connected and has to close those.
    if (Fd >= 0 && connect(Fd, (struct sockaddr *)&Address, sizeof(Address)) != 0) {
        close(Fd);
        Fd = -1;
    }
    return Fd;
}

// Counts the threads of a process by the entries in its task directory in /proc, leaving out "."
// and "..". A process that is gone gives 0.
size_t TaskCount(int Pid)
{
    size_t Count = 0;
    if (DIR *pDir = opendir(("/proc/" + std::to_string(Pid) + "/task").c_str())) {
        while (struct dirent *pEntry = readdir(pDir)) {
            Count += pEntry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(pDir);
    }
    return Count;
}

// The control loop and its workers.
constexpr size_t ControlThreadsAtMost = 1 + 8;

} // namespace

TEST_F(MachineLifecycleTest, ClientsThatWaitHoldNoThread)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    int Pid = MachinePid();
    ASSERT_GT(Pid, 0);
    // Counted before the clients connect, because the number depends on whether a driver with
    // threads of its own is loaded.
    size_t Before = TaskCount(Pid);
    std::vector<int> Idle;
    for (int i = 0; i < 30; ++i) {
        int Fd = ControlSocket(State);
        ASSERT_GE(Fd, 0);
        Idle.push_back(Fd);
    }
    // Accepted after every idle one, and answered while they wait.
    RUN_RESULT Status = Standin({"status"});
    EXPECT_EQ(Status.Exit, 0) << Describe(Status);
    // The bound is 9 more than before, for a loop and 8 workers. With a thread for each client
    // there would be 30 more, so the two designs cannot be confused.
    EXPECT_LE(TaskCount(Pid), Before + ControlThreadsAtMost)
        << TaskCount(Pid) << " threads for " << Idle.size() << " idle clients, " << Before << " before";
    for (int Fd : Idle) {
        close(Fd);
    }
}

TEST_F(MachineLifecycleTest, NoStopWaitsOnAClientThatSendsNothingOrReadsNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    int Idle = ControlSocket(State);
    ASSERT_GE(Idle, 0);

    //
    // An answer far larger than the socket's buffers, asked for and left
    // unread.
    //
    const std::string Big = "SOFTWARE\\StandinTests\\Big";
    for (int i = 0; i < 10; ++i) {
        // 60000 hexadecimal digits are 30000 bytes of data. Ten such values make an answer of more
        // than 600,000 characters, since the query prints them as digits again.
        RUN_RESULT Set = Standin({"reg", "set", Big, "V" + std::to_string(i), "REG_BINARY", std::string(60000, 'a')});
        ASSERT_EQ(Set.Exit, 0) << Describe(Set);
    }
    int Stalled = ControlSocket(State);
    ASSERT_GE(Stalled, 0);
    // The request as the control socket takes it: the words of the command line, each with a zero
    // byte behind it, in one message. It is written by hand because the standin command would read
    // its answer.
    std::string Request = "reg";
    Request += '\0';
    Request += "query";
    Request += '\0';
    Request += Big;
    Request += '\0';
    ASSERT_EQ(send(Stalled, Request.data(), Request.size(), MSG_NOSIGNAL), (ssize_t)Request.size());

    // Others are served meanwhile.
    RUN_RESULT Status = Standin({"status"});
    EXPECT_EQ(Status.Exit, 0) << Describe(Status);

    // The client that sends nothing is closed (the bound is a hang guard).
    struct pollfd Entry = {Idle, POLLIN | POLLRDHUP, 0};
    // The 25 seconds are given in milliseconds. A closed connection counts as readable, so poll
    // returns 1 as soon as the machine hangs up, and 0 if the time runs out.
    EXPECT_EQ(poll(&Entry, 1, 25000), 1) << "a client that sent nothing is still held";
    close(Idle);

    //
    // The stop returns although the reader never reads; run it in a child
    // so that a stop that hangs fails the test instead of hanging it.
    //
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        // The child closes its copy of the stalled socket. Otherwise the connection would stay
        // open after the parent's close further down, which is meant to release a stop that hangs.
        close(Stalled);
        RUN_RESULT Stop = Standin({"stop"});
        _exit(Stop.Exit == 0 ? 0 : 1);
    }
    int ChildStatus = -1;
    bool bReturned = false;
    for (int i = 0; i < 6000 && !bReturned; ++i) {
        // WNOHANG asks without waiting: the result is 0 while the child runs and its process ID
        // once it has ended. 6000 turns of 10 ms are about a minute.
        bReturned = waitpid(Child, &ChildStatus, WNOHANG) == Child;
        if (!bReturned) {
            struct timespec Pause = {0, 10 * 1000 * 1000};
            nanosleep(&Pause, nullptr);
        }
    }
    close(Stalled); // lets a stop that waited on it go on
    if (!bReturned) {
        // Still to be collected when the loop gave up; with the socket closed the stop can finish,
        // so this wait may block.
        waitpid(Child, &ChildStatus, 0);
    }
    EXPECT_TRUE(bReturned) << "standin stop waited on a client that does not read";
    EXPECT_TRUE(WIFEXITED(ChildStatus) && WEXITSTATUS(ChildStatus) == 0) << ChildStatus;
}

TEST_F(MachineLifecycleTest, AtTheDescriptorLimitTheControlLoopWaitsInsteadOfSpinning)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    int Pid = MachinePid();
    ASSERT_GT(Pid, 0);
    // Counts the machine's open descriptors in /proc, so that the limit below can be set close
    // above them whatever the machine has open.
    size_t Open = 0;
    if (DIR *pDir = opendir(("/proc/" + std::to_string(Pid) + "/fd").c_str())) {
        while (struct dirent *pEntry = readdir(pDir)) {
            Open += pEntry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(pDir);
    }
    ASSERT_GT(Open, 0u);
    struct rlimit Saved;
    ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, nullptr, &Saved), 0);
    // Leaves about four more descriptors for the 40 clients that follow. The hard limit stays as
    // it was, which is what allows an unprivileged caller to raise the soft one again at the end.
    struct rlimit Tight = {(rlim_t)Open + 4, Saved.rlim_max};
    ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, &Tight, nullptr), 0);

    std::vector<int> Flood;
    for (int i = 0; i < 40; ++i) {
        int Fd = ControlSocket(State);
        // A client can be connected while it still waits in the backlog, so these sockets need no
        // descriptor in the machine yet. They are what keeps its listening socket readable.
        if (Fd >= 0) {
            Flood.push_back(Fd);
        }
    }
    // Over a second at the limit the machine uses far less than a second
    // of processor time.
    auto Ticks = [Pid] {
        std::ifstream Stream("/proc/" + std::to_string(Pid) + "/stat");
        std::string Text((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
        // The program name stands in parentheses and may itself contain spaces and parentheses, so
        // the fields are counted from the last ")". Two characters on begins the third field of
        // the line, the process state.
        size_t AfterName = Text.rfind(')');
        std::istringstream Fields(AfterName == std::string::npos ? std::string() : Text.substr(AfterName + 2));
        std::string Field;
        long Total = 0;
        for (int i = 1; i <= 13 && Fields >> Field; ++i) {
            // Counting starts at field 3, so the values 12 and 13 are fields 14 and 15, user and
            // system time in clock ticks.
            Total += i >= 12 ? std::stol(Field) : 0; // utime and stime
        }
        return Total;
    };
    long Before = Ticks();
    struct timespec Second = {1, 0};
    nanosleep(&Second, nullptr);
    long Used = Ticks() - Before;
    // A quarter of a second: with the usual 100 ticks a second, fewer than 25. A loop that is
    // woken again and again by a connection it cannot accept would use close to 100.
    EXPECT_LT(Used, sysconf(_SC_CLK_TCK) / 4) << Used << " ticks in one second";

    for (int Fd : Flood) {
        close(Fd);
    }
    // The limit goes back up before the machine is asked, since it needs a descriptor to accept
    // that client as well.
    ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, &Saved, nullptr), 0);
    // The machine still answers (a bounded retry: it notices the closes on
    // its next turns).
    RUN_RESULT Status;
    for (int i = 0; i < 300 && Status.Exit != 0; ++i) {
        Status = Standin({"status"});
    }
    EXPECT_EQ(Status.Exit, 0) << Describe(Status);
}

TEST_F(MachineLifecycleTest, StrangersHoldingTheControlSocketCostNoThreadAndKeepNobodyOut)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    ASSERT_EQ(chmod(State.c_str(), 0755), 0);
    int Pid = MachinePid();
    size_t Before = TaskCount(Pid);
    // Two pipes keep the processes in step: the child says through one that it holds its sockets
    // and waits at the other until the parent has looked. Without them the sockets could be closed
    // again before the threads are counted.
    int ToParent[2];
    int ToChild[2];
    ASSERT_EQ(pipe(ToParent), 0);
    ASSERT_EQ(pipe(ToChild), 0);
    pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        close(ToParent[0]);
        close(ToChild[1]);
        // The group first, because after setuid the process may no longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(1);
        }
        std::vector<int> Held;
        for (int i = 0; i < 100; ++i) {
            int Fd = ControlSocket(State);
            if (Fd >= 0) {
                Held.push_back(Fd);
            }
        }
        char Go;
        if (write(ToParent[1], "H", 1) != 1 || read(ToChild[0], &Go, 1) != 1) {
            _exit(1);
        }
        // The status 2 says that not one connection was made, in which case the test would have
        // proved nothing.
        _exit(Held.empty() ? 2 : 0);
    }
    // Closes the parent's copies of the ends the child uses. If the child dies early, the read
    // below then ends with 0 and the test fails instead of hanging.
    close(ToParent[1]);
    close(ToChild[0]);
    char Held = 0;
    ASSERT_EQ(read(ToParent[0], &Held, 1), 1);
    // 100 held sockets against an allowance of 9 threads. The machine's owner is then served while
    // they are still held.
    EXPECT_LE(TaskCount(Pid), Before + ControlThreadsAtMost)
        << TaskCount(Pid) << " threads while a stranger holds 100 sockets, " << Before << " before";
    RUN_RESULT Status = Standin({"status"});
    EXPECT_EQ(Status.Exit, 0) << Describe(Status);
    ASSERT_EQ(write(ToChild[1], "G", 1), 1);
    int ChildStatus = -1;
    ASSERT_EQ(waitpid(Child, &ChildStatus, 0), Child);
    EXPECT_TRUE(WIFEXITED(ChildStatus) && WEXITSTATUS(ChildStatus) == 0) << ChildStatus;
    close(ToParent[0]);
    close(ToChild[1]);
    ASSERT_EQ(chmod(State.c_str(), 0700), 0);
}

using MachineDriverTest = MachineTest;

TEST_F(MachineDriverTest, WhatADriverLeavesBehindIsReportedAtEveryStop)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine({"--driver", BinPath("TestDriver_leaks.so")}));
    RUN_RESULT DriverStop = Standin({"driver", "stop"});
    // The stop itself succeeded, as the status below shows; the exit status 1 draws attention to
    // the leftovers, which are named by their pool tag.
    EXPECT_EQ(DriverStop.Exit, 1) << Describe(DriverStop);
    EXPECT_NE(DriverStop.Err.find("left over after the driver stopped"), std::string::npos) << Describe(DriverStop);
    EXPECT_NE(DriverStop.Err.find("'MLek'"), std::string::npos) << Describe(DriverStop);

    //
    // The driver did stop; it starts again (and leaks again).
    //
    EXPECT_NE(Standin({"status"}).Out.find("driver Gorvane not loaded"), std::string::npos);
    RUN_RESULT DriverStart = Standin({"driver", "start"});
    EXPECT_EQ(DriverStart.Exit, 0) << Describe(DriverStart);

    // The driver is loaded again at this point, so the machine has to stop it on the way, and the
    // report speaks of the machine stop instead of the driver's.
    RUN_RESULT Stop = Standin({"stop"});
    EXPECT_EQ(Stop.Exit, 1) << Describe(Stop);
    EXPECT_NE(Stop.Err.find("left over at machine stop"), std::string::npos) << Describe(Stop);
    EXPECT_NE(Stop.Err.find("'MLek'"), std::string::npos) << Describe(Stop);
    EXPECT_TRUE(WaitUnlocked(State)) << "a machine that reports leaks still stops";
    std::string Log = ReadFile(State + "/standin.log");
    EXPECT_NE(Log.find("left over at machine stop"), std::string::npos) << "the report is in the log too\n" << Log;
    unlink((State + "/standin.log").c_str()); // reported on purpose; the teardown need not repeat it
}

TEST_F(MachineDriverTest, ADriverThatFailsToStartLeavesTheMachineRunning)
{
    RUN_RESULT Start = Standin({"start", "--driver", BinPath("TestDriver_fails.so")});
    // The machine boots and says 0 although its driver failed; the reason goes to standard error.
    // Asked for the driver alone, the command below has nothing else to report and gives 1 with
    // the same words.
    EXPECT_EQ(Start.Exit, 0) << Describe(Start);
    EXPECT_EQ(Start.Err, "standin: the driver Gorvane did not start: 0xC000009A STATUS_INSUFFICIENT_RESOURCES\n")
        << Describe(Start);
    EXPECT_NE(Standin({"status"}).Out.find("driver Gorvane not loaded"), std::string::npos);

    RUN_RESULT Again = Standin({"driver", "start"});
    EXPECT_EQ(Again.Exit, 1) << Describe(Again);
    EXPECT_EQ(Again.Err, "standin: the driver Gorvane did not start: 0xC000009A STATUS_INSUFFICIENT_RESOURCES\n")
        << Describe(Again);
    // Without a driver the paths are opened as they were asked for, so the volumes still answer.
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");
}

TEST_F(MachineDriverTest, StatusAnswersWhileTheDriverStarts)
{
    //
    // A driver whose start takes as long as the test likes: the machine's
    // control commands answer meanwhile, at boot and at `driver start`, and
    // the status says that the driver is starting.
    //
    std::string Gate = State + ".gate";
    // A file left from an earlier run would let the driver start at once, and the test would not
    // see it starting.
    unlink(Gate.c_str());
    // Asks for the status up to 1000 times, 10 ms apart, and tells whether "starting" was seen. It
    // returns the result instead of asserting it, because its callers have a thread running that
    // must be joined first.
    auto WaitForStarting = [this] {
        for (int i = 0; i < 1000; i++) {
            RUN_RESULT Status = Standin({"status"});
            if (Status.Exit == 0 && Status.Out.find("driver Gorvane starting\n") != std::string::npos) {
                return true;
            }
            usleep(10000);
        }
        return false;
    };
    // Declared before the thread that writes to it, and read only after the join.
    RUN_RESULT Start;
    std::thread Starter([&] {
        Start = RunProgram(BinPath("standin"), {"--state", State, "start", "--driver", BinPath("TestDriver_waits.so")},
                           {{"STANDIN_TEST_DRIVER_GATE", Gate}});
    });
    bool bStartingAtBoot = WaitForStarting();
    // Asked while the driver still waits at the gate. The result is kept and checked after the
    // join: leaving the test early with a thread that is not joined would end the whole program.
    RUN_RESULT Accounts = Standin({"account", "list"});
    std::ofstream(Gate).close();
    // The file just created opens the gate, so the start can finish. Joining before that would
    // wait for a start that waits for the file.
    Starter.join();
    EXPECT_TRUE(bStartingAtBoot) << "the status did not answer \"starting\" during the boot's driver start";
    EXPECT_EQ(Accounts.Exit, 0) << Describe(Accounts);
    EXPECT_EQ(Start.Exit, 0) << Describe(Start);
    EXPECT_EQ(Start.Err, "") << Describe(Start);
    EXPECT_NE(Standin({"status"}).Out.find("driver Gorvane loaded\n"), std::string::npos);

    ASSERT_EQ(Standin({"driver", "stop"}).Exit, 0);
    // With the file gone the gate is shut again, and the second start has to wait as the first
    // did.
    unlink(Gate.c_str());
    RUN_RESULT DriverStart;
    std::thread Restarter([&] { DriverStart = Standin({"driver", "start"}); });
    bool bStartingAgain = WaitForStarting();
    std::ofstream(Gate).close();
    Restarter.join();
    EXPECT_TRUE(bStartingAgain) << "the status did not answer \"starting\" during `driver start`";
    EXPECT_EQ(DriverStart.Exit, 0) << Describe(DriverStart);
    EXPECT_NE(Standin({"status"}).Out.find("driver Gorvane loaded\n"), std::string::npos);
    unlink(Gate.c_str());
}

TEST_F(MachineDriverTest, AMissingDriverModuleIsNamed)
{
    RUN_RESULT Start = Standin({"start", "--driver", State + "/NoSuch.so"});
    // As with a driver that fails to start, the machine itself comes up without one and names the
    // module; the stop below then finds no driver and gives 1.
    EXPECT_EQ(Start.Exit, 0) << Describe(Start);
    EXPECT_EQ(Start.Err, "standin: driver module " + State + "/NoSuch.so not found\n") << Describe(Start);
    RUN_RESULT NoDriver = Standin({"driver", "stop"});
    EXPECT_EQ(NoDriver.Exit, 1) << Describe(NoDriver);
}

using MachineOpenTest = MachineTest;

TEST_F(MachineOpenTest, OpensAnswerWithTheStatusesOfTheVolumes)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    // A path and the whole line expected for it: status, its name, the number of reparses and the
    // name that was opened. No entry is set, so there are 0 reparses in each line.
    struct OPEN_CASE {
        const char *Path;
        const char *Line;
    };
    const OPEN_CASE Cases[] = {
        {"\\\\srv\\docs\\a.txt", "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt"},
        {"\\Device\\Mup\\srv\\docs\\a.txt", "0x00000000 STATUS_SUCCESS 0 \\Device\\Mup\\srv\\docs\\a.txt"},
        {"\\??\\UNC\\srv\\docs\\Plans\\b.txt", "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\Plans\\b.txt"},
        {"\\DEVICE\\MUP\\BACKUP\\DOCS\\A.TXT", "0x00000000 STATUS_SUCCESS 0 \\DEVICE\\MUP\\BACKUP\\DOCS\\A.TXT"},
        {"\\\\srv\\docs\\Plans", "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\Plans"},
        {"\\??\\C:\\cache\\docs\\a.txt", "0x00000000 STATUS_SUCCESS 0 \\??\\C:\\cache\\docs\\a.txt"},
        {"C:\\x", "0x00000000 STATUS_SUCCESS 0 \\??\\C:\\x"},
        {"\\Device\\HarddiskVolume1\\cache\\home\\bob\\notes.txt",
         "0x00000000 STATUS_SUCCESS 0 \\Device\\HarddiskVolume1\\cache\\home\\bob\\notes.txt"},
        {"\\\\srv\\docs\\missing.txt", "0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND 0 \\??\\UNC\\srv\\docs\\missing.txt"},
        {"\\\\srv\\docs\\NoFolder\\a.txt",
         "0xC000003A STATUS_OBJECT_PATH_NOT_FOUND 0 \\??\\UNC\\srv\\docs\\NoFolder\\a.txt"},
        {"\\\\srv\\noshare\\a.txt", "0xC00000CC STATUS_BAD_NETWORK_NAME 0 \\??\\UNC\\srv\\noshare\\a.txt"},
        {"\\\\nosuchserver\\docs\\a.txt", "0xC00000BE STATUS_BAD_NETWORK_PATH 0 \\??\\UNC\\nosuchserver\\docs\\a.txt"},
        {"\\??\\C:\\nothing.txt", "0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND 0 \\??\\C:\\nothing.txt"},
    };
    for (const OPEN_CASE &Case : Cases) {
        EXPECT_EQ(Open(Case.Path), Case.Line) << Case.Path;
    }
}

TEST_F(MachineOpenTest, ServerDownAndUp)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT Down = Standin({"server", "srv", "down"});
    ASSERT_EQ(Down.Exit, 0) << Describe(Down);
    // With the server down the answer is the same as for a server that does not exist.
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0xC00000BE STATUS_BAD_NETWORK_PATH 0 \\??\\UNC\\srv\\docs\\a.txt");
    // Another share and other capitals: the state belongs to the server as a whole, and its name
    // is compared without regard to case.
    EXPECT_EQ(Open("\\\\SRV\\home\\alice\\notes.txt"),
              "0xC00000BE STATUS_BAD_NETWORK_PATH 0 \\??\\UNC\\SRV\\home\\alice\\notes.txt");
    EXPECT_EQ(Open("\\\\backup\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\backup\\docs\\a.txt")
        << "other servers stay reachable";

    RUN_RESULT Up = Standin({"server", "SRV", "up"});
    ASSERT_EQ(Up.Exit, 0) << Describe(Up);
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");

    RUN_RESULT Unknown = Standin({"server", "nosuchserver", "down"});
    // A name that could be a server but is none gives 1; one with a backslash cannot be a server
    // name and gives 2.
    EXPECT_EQ(Unknown.Exit, 1) << Describe(Unknown);
    EXPECT_NE(Unknown.Err.find("no server 'nosuchserver'"), std::string::npos) << Describe(Unknown);
    RUN_RESULT BadName = Standin({"server", "srv\\docs", "down"});
    EXPECT_EQ(BadName.Exit, 2) << Describe(BadName);
}

TEST_F(MachineOpenTest, BadPathsAndAccountsAreMachineErrors)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    struct BAD_CASE {
        std::vector<std::string> Args;
        const char *Message;
    };
    // A path must be given in full: a bare file name, an empty text and a wrong number of leading
    // backslashes are refused. A group cannot open a file, though it may own one, as the last
    // check shows.
    const BAD_CASE Cases[] = {
        {{"open", "a.txt"}, "bad path 'a.txt'"},
        {{"open", ""}, "bad path ''"},
        {{"open", "\\\\"}, "bad path"},
        {{"open", "\\\\\\srv\\docs"}, "bad path"},
        {{"open", "--as", "nobody-here", "\\\\srv\\docs\\a.txt"}, "unknown account 'nobody-here'"},
        {{"open", "--owner", "nobody-here", "\\\\srv\\docs\\a.txt"}, "unknown account 'nobody-here'"},
        {{"open", "--as", "Engineering", "\\\\srv\\docs\\a.txt"}, "Engineering is a group"},
    };
    for (const BAD_CASE &Case : Cases) {
        RUN_RESULT Result = Standin(Case.Args);
        SCOPED_TRACE(Case.Message);
        EXPECT_EQ(Result.Exit, 2) << Describe(Result);
        EXPECT_EQ(Result.Out, "");
        EXPECT_NE(Result.Err.find(Case.Message), std::string::npos) << Describe(Result);
    }
    //
    // Accounts are found without regard to case; a group may be the owner.
    //
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt", {"--as", "ALICE", "--owner", "engineering"}),
              "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");
}

TEST_F(MachineOpenTest, NamesBeyondAsciiTravelBothWays)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    //
    // The volumes read their host folders as they are now, so files made
    // here can be opened at once.
    //
    for (const char *pName : {"\xC3\x9C"
                              "ber.txt",
                              "\xF0\x9F\x98\x80.txt"}) {
        // In this literal the name is split after the escape because a hexadecimal escape takes in
        // all the hexadecimal digits that follow, and "be" would be read as part of it. The other
        // name goes on with a dot and needs no split.
        std::ofstream(State + "/volumes/mup/srv/docs/" + pName) << "x\n";
    }
    struct OPEN_CASE {
        const char *Path;
        const char *Line;
    };
    const OPEN_CASE Cases[] = {
        // U+00DC found as U+00FC, printed as asked
        {"\\\\srv\\docs\\\xC3\xBC"
         "ber.txt",
         "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\\xC3\xBC"
         "ber.txt"},
        // a character outside the basic plane, a surrogate pair in UTF-16
        {"\\\\srv\\docs\\\xF0\x9F\x98\x80.txt",
         "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\\xF0\x9F\x98\x80.txt"},
        {"\\\\srv\\docs\\\xE2\x82\xAC.txt",
         "0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND 0 \\??\\UNC\\srv\\docs\\\xE2\x82\xAC.txt"},
    };
    // The first file was made with a capital letter and is asked for with a small one, so case is
    // folded beyond ASCII too. The euro sign is valid text for which no file exists, hence "not
    // found" and not "bad path".
    for (const OPEN_CASE &Case : Cases) {
        EXPECT_EQ(Open(Case.Path), Case.Line) << Case.Path;
    }
    //
    // Bytes that are not UTF-8 make no path: a lone continuation byte, an
    // overlong form, an encoded surrogate, a cut sequence.
    //
    for (const char *pPath : {"\\\\srv\\docs\\\x80.txt", "\\\\srv\\docs\\\xC0\xAF.txt",
                              "\\\\srv\\docs\\\xED\xA0\x80.txt", "\\\\srv\\docs\\\xE2\x82"}) {
        RUN_RESULT Result = Standin({"open", pPath});
        // A machine error and not an open that failed: such bytes have no UTF-16 form, so there is
        // no name to look for.
        EXPECT_EQ(Result.Exit, 2) << Describe(Result);
        EXPECT_NE(Result.Err.find("bad path"), std::string::npos) << Describe(Result);
    }
}

using MachineRegistryTest = MachineTest;

TEST_F(MachineRegistryTest, ServiceKeyIsInstalledOnFirstStart)
{
    // Without a driver in any case, even where one is built: the keys seen here then come from the
    // first start alone, and the missing Parameters key shows that the driver has not run.
    ASSERT_NO_FATAL_FAILURE(StartMachine({"--no-driver"}));
    struct VALUE_CASE {
        std::string Key;
        const char *Value;
        const char *Line;
    };
    const VALUE_CASE Cases[] = {
        {ServiceKey, "Type", "Type REG_DWORD 2"},
        {ServiceKey, "Start", "Start REG_DWORD 1"},
        {ServiceKey, "DependOnService", "DependOnService REG_MULTI_SZ FltMgr"},
        {ServiceKey, "Group", "Group REG_SZ FSFilter Virtualization"},
        {ServiceKey, "ImagePath", "ImagePath REG_EXPAND_SZ system32\\drivers\\gorvane.sys"},
        {ServiceKey + "\\Instances", "DefaultInstance", "DefaultInstance REG_SZ Gorvane Instance"},
        {ServiceKey + "\\Instances\\Gorvane Instance", "Altitude", "Altitude REG_SZ 137500"},
    };
    for (const VALUE_CASE &Case : Cases) {
        RUN_RESULT Result = Standin({"reg", "query", Case.Key, Case.Value});
        EXPECT_EQ(Result.Exit, 0) << Describe(Result);
        EXPECT_EQ(Result.Out, std::string(Case.Line) + "\n");
    }
    RUN_RESULT Parameters = Standin({"reg", "query", ServiceKey + "\\Parameters"});
    // A key that is not there gives 1; an empty key would give 0, as a test below shows.
    EXPECT_EQ(Parameters.Exit, 1) << "the driver makes its Parameters key itself\n" << Describe(Parameters);
}

TEST_F(MachineRegistryTest, SetQueryAndDeleteValues)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    struct SET_CASE {
        const char *Value;
        const char *Type;
        const char *Data;
        const char *Line;
    };
    // Each value is set and read back in the form the query prints: numbers in decimal (0x10 as
    // 16), bytes in small letters, and empty data as the type with no space behind it.
    const SET_CASE Cases[] = {
        {"Zero", "REG_DWORD", "0", "Zero REG_DWORD 0"},
        {"Largest", "REG_DWORD", "4294967295", "Largest REG_DWORD 4294967295"},
        {"HexDword", "REG_DWORD", "0x10", "HexDword REG_DWORD 16"},
        {"Blob", "REG_BINARY", "DEADbeef01", "Blob REG_BINARY deadbeef01"},
        {"Empty", "REG_BINARY", "", "Empty REG_BINARY"},
        {"Text", "REG_SZ", "hello world", "Text REG_SZ hello world"},
    };
    std::string Listing;
    for (const SET_CASE &Case : Cases) {
        RUN_RESULT Set = Standin({"reg", "set", TestKey, Case.Value, Case.Type, Case.Data});
        EXPECT_EQ(Set.Exit, 0) << Describe(Set);
        EXPECT_EQ(Set.Out + Set.Err, "");
        RUN_RESULT Query = Standin({"reg", "query", TestKey, Case.Value});
        EXPECT_EQ(Query.Exit, 0) << Describe(Query);
        EXPECT_EQ(Query.Out, std::string(Case.Line) + "\n");
    }

    //
    // A new value replaces the old one, type included; value names are
    // matched without regard to case.
    //
    ASSERT_EQ(Standin({"reg", "set", TestKey, "zero", "REG_BINARY", "0102"}).Exit, 0);
    // Compared without regard to case, so the test leaves open whether the name keeps its old
    // spelling or takes the new one; type and data have to be the new ones.
    std::string Replaced = Standin({"reg", "query", TestKey, "ZERO"}).Out;
    EXPECT_EQ(strcasecmp(Replaced.c_str(), "zero REG_BINARY 0102\n"), 0) << Replaced;

    //
    // The whole key, one line per value in name order; the key may be
    // written with HKLM\ in front.
    //
    RUN_RESULT All = Standin({"reg", "query", "HKLM\\" + TestKey});
    EXPECT_EQ(All.Exit, 0) << Describe(All);
    std::vector<std::string> Printed = Lines(All.Out);
    ASSERT_FALSE(Printed.empty());
    EXPECT_EQ(Printed[0], "HKEY_LOCAL_MACHINE\\" + TestKey); // the key first, as the platform's reg query names it
    // With the heading removed, what remains is one line per value, which can be sorted and
    // counted.
    Printed.erase(Printed.begin());
    std::vector<std::string> Sorted = Printed;
    std::sort(Sorted.begin(), Sorted.end(),
              [](const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    // Still as many as there are cases, 6: the value written as "zero" took the place of "Zero"
    // and did not become a seventh.
    EXPECT_EQ(Printed.size(), std::size(Cases));
    EXPECT_EQ(Printed, Sorted);

    RUN_RESULT Delete = Standin({"reg", "delete", TestKey, "Blob"});
    EXPECT_EQ(Delete.Exit, 0) << Describe(Delete);
    RUN_RESULT Gone = Standin({"reg", "query", TestKey, "Blob"});
    EXPECT_EQ(Gone.Exit, 1) << Describe(Gone);
    EXPECT_EQ(Gone.Out, "");
    EXPECT_NE(Gone.Err.find("no value 'Blob' in HKLM\\" + TestKey), std::string::npos) << Describe(Gone);
    RUN_RESULT Again = Standin({"reg", "delete", TestKey, "Blob"});
    EXPECT_EQ(Again.Exit, 1) << Describe(Again);
    // The heading and the values without Blob: 1 + 6 - 1 = 6 lines.
    EXPECT_EQ(Lines(Standin({"reg", "query", TestKey}).Out).size(), 1 + std::size(Cases) - 1);

    // The platform's form KEY /v VALUE, and an empty key says so.
    RUN_RESULT Platform = Standin({"reg", "query", TestKey, "/v", "Text"});
    EXPECT_EQ(Platform.Out, "Text REG_SZ hello world\n") << Describe(Platform);
    ASSERT_EQ(Standin({"reg", "set", TestKey + "\\Empty", "X", "REG_DWORD", "1"}).Exit, 0);
    ASSERT_EQ(Standin({"reg", "delete", TestKey + "\\Empty", "X"}).Exit, 0);
    RUN_RESULT Empty = Standin({"reg", "query", TestKey + "\\Empty"});
    // The key outlives its last value: it is still found, with 0, and says that it is empty.
    EXPECT_EQ(Empty.Exit, 0);
    EXPECT_EQ(Empty.Out, "HKEY_LOCAL_MACHINE\\" + TestKey + "\\Empty\n(no values)\n") << Describe(Empty);
    RUN_RESULT NoValue = Standin({"reg", "query", TestKey, "/v"});
    EXPECT_EQ(NoValue.Exit, 2);
    EXPECT_TRUE(NoValue.Err.find("standin: /v needs a VALUE\n") == 0) << Describe(NoValue);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers by these macros and Clang through __has_feature. The second test is
// nested, because a preprocessor without __has_feature could not read it in the same condition.
#define MACHINE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MACHINE_TEST_SANITIZED 1
#endif
#endif

//
// The address space of a running machine limited to what it uses now and
// Headroom more.
//
void LimitMachineMemory(int Pid, unsigned long long HeadroomKb)
{
    std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
    unsigned long long SizeKb = 0;
    for (std::string Line; std::getline(Status, Line);) {
        // The number after the label is in kB; stoull skips the blanks before it and stops at the
        // unit. If the line is not found, SizeKb stays 0 and the ASSERT below ends the test
        // instead of setting a limit far too low.
        if (Line.rfind("VmSize:", 0) == 0) {
            SizeKb = std::stoull(Line.substr(7));
        }
    }
    ASSERT_GT(SizeKb, 0u);
    struct rlimit Limit;
    // Hard and soft limit alike, so a caller without privilege can later lower the limit further
    // but not raise it. Calling it again measures the size anew, so the headroom counts from what
    // the machine uses then.
    Limit.rlim_cur = Limit.rlim_max = (rlim_t)((SizeKb + HeadroomKb) * 1024);
    ASSERT_EQ(prlimit(Pid, RLIMIT_AS, &Limit, nullptr), 0) << strerror(errno);
}

//
// A machine under an address-space limit: an import whose file is small
// costs about what the file holds (one key path of 15,000 characters for
// 20,000 values, which held a copy of the path per value before, 600 MB in
// all), and one that needs more memory than the machine has (400,000 values
// with 50 MiB to spare) is refused with its reason, imports nothing, and
// leaves the machine serving.
//
TEST_F(MachineRegistryTest, AnImportCostsAboutItsFileAndOneBeyondTheMemoryIsRefused)
{
#ifdef MACHINE_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#else
    ASSERT_NO_FATAL_FAILURE(StartMachine({"--no-driver"}));
    int Pid = MachinePid();
    ASSERT_GT(Pid, 0);
    ASSERT_NO_FATAL_FAILURE(LimitMachineMemory(Pid, 300 * 1024));

    std::string DeepKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Bomb";
    // Each of the 60 levels adds a backslash and a name of 245 + 5 = 250 characters, 15,060 in
    // all. The names stay below the registry's limit of 255 characters, so it is the depth that
    // makes the path long.
    for (int i = 0; i < 60; ++i) {
        DeepKey += "\\" + std::string(245, 'k') + std::to_string(10000 + i);
    }
    std::string Bomb = "Windows Registry Editor Version 5.00\n\n[" + DeepKey + "]\n";
    for (int i = 0; i < 20000; ++i) {
        Bomb += "\"" + std::to_string(i) + "\"=dword:1\n";
    }
    std::string Many = "Windows Registry Editor Version 5.00\n\n";
    // 400 keys with 1000 values each. The keys are short and differ, so here it is the number of
    // values that costs memory and not the length of a path.
    for (int k = 0; k < 400; ++k) {
        Many += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Many\\K" + std::to_string(k) + "]\n";
        for (int v = 0; v < 1000; ++v) {
            Many += "\"v" + std::to_string(v) + "\"=dword:" + std::to_string(v) + "\n";
        }
    }
    // The pairs hold pointers, so the large texts are not copied. Both files are written before
    // the limit is tightened.
    for (const auto &File : {std::make_pair("bomb.reg", &Bomb), std::make_pair("many.reg", &Many)}) {
        std::ofstream(State + "/" + File.first, std::ios::binary) << *File.second;
    }

    RUN_RESULT Imported = Standin({"reg", "import", State + "/bomb.reg"});
    EXPECT_EQ(Imported.Exit, 0) << Describe(Imported);
    // The last value of the file; with it there, the import went through to the end.
    RUN_RESULT Query = Standin({"reg", "query", DeepKey, "19999"});
    EXPECT_EQ(Query.Out, "19999 REG_DWORD 1\n") << Describe(Query);

    // Measured again, as the first import has made the machine larger: 50 MiB are left from here
    // on, where the first import had 300.
    ASSERT_NO_FATAL_FAILURE(LimitMachineMemory(Pid, 50 * 1024));
    RUN_RESULT Refused = Standin({"reg", "import", State + "/many.reg"});
    EXPECT_EQ(Refused.Exit, 1) << Describe(Refused);
    std::vector<std::string> Said = Lines(Refused.Err);
    ASSERT_EQ(Said.size(), 1u) << Describe(Refused);
    // Where the memory runs out is not fixed: either the machine itself cannot hold the import, or
    // the registry refuses a change at some line. Both wordings are accepted, and both must end by
    // saying that nothing was imported.
    EXPECT_TRUE(std::regex_match(Said[0], std::regex("standin: " + State +
                                                     "/many\\.reg: (the machine has not the memory to import it|line "
                                                     "[0-9]+: the registry refused the change \\(0xC000009A.*\\)); "
                                                     "nothing was imported")))
        << Said[0];
    // The first key of the file. Had the import been written piece by piece, this one would have
    // been there before the memory ran out.
    EXPECT_EQ(Standin({"reg", "query", "HKLM\\SOFTWARE\\Many\\K0"}).Exit, 1) << "nothing of the file was imported";
    EXPECT_EQ(Standin({"reg", "set", TestKey, "After", "REG_DWORD", "5"}).Exit, 0);
    EXPECT_EQ(Standin({"reg", "query", TestKey, "After"}).Out, "After REG_DWORD 5\n");
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");
#endif
}

TEST_F(MachineRegistryTest, MissingKeysAreErrors)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    const std::vector<std::vector<std::string>> Cases = {
        {"reg", "query", "SOFTWARE\\NoSuchKey"},
        {"reg", "query", "SOFTWARE\\NoSuchKey", "Value"},
        {"reg", "delete", "SOFTWARE\\NoSuchKey", "Value"},
    };
    for (const auto &Args : Cases) {
        RUN_RESULT Result = Standin(Args);
        EXPECT_EQ(Result.Exit, 1) << Describe(Result);
        EXPECT_EQ(Result.Out, "");
        EXPECT_NE(Result.Err.find("no registry key HKLM\\SOFTWARE\\NoSuchKey"), std::string::npos) << Describe(Result);
    }
}

using MachineAccountTest = MachineTest;

TEST_F(MachineAccountTest, DefaultAccountsShareOneNewDomain)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT List = Standin({"account", "list"});
    ASSERT_EQ(List.Exit, 0) << Describe(List);

    std::map<std::string, std::pair<std::string, std::string>> Accounts;
    std::string FileText;
    for (const std::string &Line : Lines(List.Out)) {
        std::istringstream Fields(Line);
        std::string Name, Kind, Sid;
        // Split at white space, so a line needs three words; the listing uses blanks where the
        // file has tabs.
        ASSERT_TRUE(static_cast<bool>(Fields >> Name >> Kind >> Sid)) << Line;
        Accounts[Name] = {Kind, Sid};
        // The file is rebuilt from the listing with tabs and compared as a whole, so names, kinds,
        // SIDs and their order must agree.
        FileText += Name + "\t" + Kind + "\t" + Sid + "\n";
    }
    EXPECT_EQ(ReadFile(State + "/accounts"), FileText) << "the file holds NAME<TAB>KIND<TAB>SID lines";

    std::regex DomainSid("(S-1-5-21-[0-9]+-[0-9]+-[0-9]+)-([0-9]+)");
    std::smatch Match;
    std::string Administrator = Accounts["Administrator"].second;
    // The domain is new for each state directory, so its three numbers are taken from this account
    // and used to build the other SIDs. An account that is missing would give an empty text here,
    // which does not match.
    ASSERT_TRUE(std::regex_match(Administrator, Match, DomainSid)) << Administrator;
    std::string Domain = Match[1];
    EXPECT_EQ(Match[2], "500");

    struct EXPECTED {
        std::string Name;
        const char *Kind;
        std::string Sid;
    };
    // SYSTEM and Administrators have the fixed SIDs that Windows gives them and lie outside the
    // domain; the others are numbered on from 1001.
    const EXPECTED Expected[] = {
        {"alice", "user", Domain + "-1001"},         {"bob", "user", Domain + "-1002"},
        {"Engineering", "group", Domain + "-1003"},  {"SYSTEM", "user", "S-1-5-18"},
        {"Administrators", "group", "S-1-5-32-544"},
    };
    for (const EXPECTED &Account : Expected) {
        // Counted before it is read, because operator[] would add an empty entry for a name that
        // is missing.
        ASSERT_EQ(Accounts.count(Account.Name), 1u) << Account.Name;
        EXPECT_EQ(Accounts[Account.Name].first, Account.Kind) << Account.Name;
        EXPECT_EQ(Accounts[Account.Name].second, Account.Sid) << Account.Name;
    }
    //
    // The owner's own account is there too, in the same domain.
    //
    bool bOwnerFound = false;
    for (const auto &Entry : Accounts) {
        // Looked up by its number, 1000, and not by name, since the name depends on who runs the
        // test.
        bOwnerFound = bOwnerFound || Entry.second.second == Domain + "-1000";
    }
    EXPECT_TRUE(bOwnerFound) << List.Out;
}

TEST_F(MachineAccountTest, AddedAccountsTakeTheNextIdentifier)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT Carol = Standin({"account", "add", "carol"});
    ASSERT_EQ(Carol.Exit, 0) << Describe(Carol);
    std::smatch Match;
    // The default accounts end at 1003, so the first one added gets 1004 and the group after it
    // 1005; users and groups share one sequence.
    std::regex Line("carol user (S-1-5-21-[0-9]+-[0-9]+-[0-9]+)-1004\n");
    ASSERT_TRUE(std::regex_match(Carol.Out, Match, Line)) << Carol.Out;
    std::string Domain = Match[1];

    RUN_RESULT Ops = Standin({"account", "add", "Operations", "--group"});
    ASSERT_EQ(Ops.Exit, 0) << Describe(Ops);
    EXPECT_EQ(Ops.Out, "Operations group " + Domain + "-1005\n");

    struct REFUSED {
        std::vector<std::string> Args;
        int Exit;
        const char *Message;
    };
    // A name that is taken gives 1, and is found without regard to case. A name that cannot be one
    // gives 2: a backslash, a tab (which separates the fields of the accounts file) or 257
    // characters.
    const REFUSED Refused[] = {
        {{"account", "add", "ALICE"}, 1, "account alice exists"},
        {{"account", "add", "a\\b"}, 2, "not a valid account name"},
        {{"account", "add", "tab\there"}, 2, "not a valid account name"},
        {{"account", "add", std::string(257, 'x')}, 2, "not a valid account name"},
    };
    for (const REFUSED &Case : Refused) {
        RUN_RESULT Result = Standin(Case.Args);
        EXPECT_EQ(Result.Exit, Case.Exit) << Describe(Result);
        EXPECT_NE(Result.Err.find(Case.Message), std::string::npos) << Describe(Result);
    }

    std::string File = ReadFile(State + "/accounts");
    EXPECT_NE(File.find("carol\tuser\t" + Domain + "-1004\n"), std::string::npos) << File;
    EXPECT_NE(File.find("Operations\tgroup\t" + Domain + "-1005\n"), std::string::npos) << File;
    // The refused name must not have reached the file; alice in small letters does not disturb the
    // search, which minds the case.
    EXPECT_EQ(File.find("ALICE"), std::string::npos) << File;
    // Both new accounts are usable at once, without a restart: one opens the file, the other, a
    // group, is its owner.
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt", {"--as", "carol", "--owner", "Operations"}),
              "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");
}
