/*++

Module Name:

    machine_e2e_test.cpp

Abstract:

    The whole system on the machine: Gorvane loaded as its service, Velfo
    configuring it through its port, and opens made with `standin open` in
    processes of the machine's accounts.  Every test ends with a machine stop
    that must report nothing left over.

--*/

#include "machine_harness.h"

#include <string.h>
#include <dirent.h>
#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace
{

const std::string Parameters = "SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

class SystemTest : public DriverMachineTest
{
protected:
    //
    // Velfo /s FILTER REPARSE FLAGS [USER], which must succeed.
    //
    void SetEntry(const std::string &Filter, const std::string &Reparse, const std::string &Flags,
                  const std::string &User = std::string())
    {
        std::vector<std::string> Args = {"/s", Filter, Reparse, Flags};
        if (!User.empty()) {
            Args.push_back(User);
        }
        RUN_RESULT Result = Velfo(Args);
        EXPECT_EQ(Result.Exit, 0) << Describe(Result);
        std::vector<std::string> Printed = Lines(Result.Out);
        ASSERT_FALSE(Printed.empty()) << Describe(Result);
        EXPECT_EQ(Printed.back(), "Successfully set filter " + Filter) << Describe(Result);
    }

    void RestartDriver()
    {
        RUN_RESULT Stop = Standin({"driver", "stop"});
        EXPECT_EQ(Stop.Exit, 0) << Describe(Stop);
        EXPECT_EQ(Stop.Err, "") << "nothing may be left over when the driver stops\n" << Describe(Stop);
        RUN_RESULT Start = Standin({"driver", "start"});
        ASSERT_EQ(Start.Exit, 0) << Describe(Start);
    }

    void RestartMachine()
    {
        StopMachine();
        ASSERT_NO_FATAL_FAILURE(StartMachine());
    }

    void SetFilterMode(const char *Mode)
    {
        RUN_RESULT Set = Standin({"reg", "set", Parameters, "FilterMode", "REG_DWORD", Mode});
        ASSERT_EQ(Set.Exit, 0) << Describe(Set);
        ASSERT_NO_FATAL_FAILURE(RestartDriver());
    }

    void Server(const char *Name, const char *State)
    {
        RUN_RESULT Result = Standin({"server", Name, State});
        ASSERT_EQ(Result.Exit, 0) << Describe(Result);
    }
};

//
// Connects to the driver's port as wire.h describes and stays connected
// until destroyed.
//
class RawPortClient
{
public:
    explicit RawPortClient(const std::string &State)
    {
        Fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        struct sockaddr_un Address = {};
        Address.sun_family = AF_UNIX;
        std::string Path = State + "/ports/Gorvane";
        if (Fd < 0 || Path.size() >= sizeof(Address.sun_path)) {
            return;
        }
        memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
        unsigned char Connect[4] = {0, 0, 0, 0};
        unsigned char Answer[16];
        if (connect(Fd, (struct sockaddr *)&Address, sizeof(Address)) == 0 &&
            send(Fd, Connect, sizeof(Connect), MSG_NOSIGNAL) == (ssize_t)sizeof(Connect) &&
            recv(Fd, Answer, sizeof(Answer), 0) == 4) {
            Result = (int32_t)((uint32_t)Answer[0] | (uint32_t)Answer[1] << 8 | (uint32_t)Answer[2] << 16 |
                               (uint32_t)Answer[3] << 24);
            Connected = true;
        }
    }
    ~RawPortClient()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }

    //
    // TRUE when the machine has closed the connection.
    //
    bool ClosedByMachine()
    {
        unsigned char Byte;
        return recv(Fd, &Byte, 1, 0) == 0;
    }

    int Fd = -1;
    bool Connected = false;
    int32_t Result = -1;
};

} // namespace

TEST_F(SystemTest, PerUserEntriesRedirectEachAccountAtOnce)
{
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\home\\alice", "5", "alice");
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\home\\bob", "5", "bob");
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\docs\\Plans", "5", "Engineering");
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\docs", "1");

    struct OPEN_CASE {
        std::vector<std::string> Options;
        const char *Path;
        const char *Line;
    };
    const OPEN_CASE Cases[] = {
        {{"--as", "alice"},
         "\\\\srv\\docs\\notes.txt",
         "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\HOME\\ALICE\\notes.txt"},
        {{"--as", "bob"},
         "\\\\srv\\docs\\notes.txt",
         "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\HOME\\BOB\\notes.txt"},
        // the token owner decides, not the user
        {{"--as", "alice", "--owner", "bob"},
         "\\\\srv\\docs\\notes.txt",
         "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\HOME\\BOB\\notes.txt"},
        {{"--as", "bob", "--owner", "Engineering"},
         "\\\\srv\\docs\\a.txt",
         "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\PLANS\\a.txt"},
        // anyone else gets the general entry
        {{"--as", "Administrator"}, "\\\\srv\\docs\\a.txt", "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt"},
        {{},
         "\\Device\\Mup\\SRV\\Docs\\Plans\\a.txt",
         "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\Plans\\a.txt"},
        // whole components only
        {{"--as", "alice"},
         "\\\\srv\\docsx\\a.txt",
         "0xC00000CC STATUS_BAD_NETWORK_NAME 0 \\??\\UNC\\srv\\docsx\\a.txt"},
        {{"--as", "alice"},
         "\\\\srv\\home\\alice\\notes.txt",
         "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\home\\alice\\notes.txt"},
    };
    for (const OPEN_CASE &Case : Cases) {
        EXPECT_EQ(Open(Case.Path, Case.Options), Case.Line) << Case.Path;
    }

    //
    // The same opens from several clients at once.
    //
    std::vector<std::thread> Threads;
    std::vector<std::vector<std::string>> Printed(std::size(Cases));
    for (size_t i = 0; i < std::size(Cases); ++i) {
        Threads.emplace_back([this, &Cases, &Printed, i]() {
            for (int Round = 0; Round < 3; ++Round) {
                std::vector<std::string> Args = {"--state", State, "open"};
                Args.insert(Args.end(), Cases[i].Options.begin(), Cases[i].Options.end());
                Args.push_back(Cases[i].Path);
                Printed[i].push_back(RunProgram(BinPath("standin"), Args).Out);
            }
        });
    }
    for (std::thread &Thread : Threads) {
        Thread.join();
    }
    for (size_t i = 0; i < std::size(Cases); ++i) {
        for (const std::string &Out : Printed[i]) {
            EXPECT_EQ(Out, std::string(Cases[i].Line) + "\n");
        }
    }
}

TEST_F(SystemTest, DeferredEntryFallsBackWhenTheServerIsDown)
{
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\docs", "2");
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt")
        << "a deferred entry lets the open go to the share first";
    ASSERT_NO_FATAL_FAILURE(Server("srv", "down"));
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0xC00000BE STATUS_BAD_NETWORK_PATH 0 \\??\\UNC\\srv\\docs\\a.txt")
        << "without FilterMode 1 there is no fallback";

    ASSERT_NO_FATAL_FAILURE(SetFilterMode("1"));
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt");
    EXPECT_EQ(Open("\\\\srv\\docs\\Plans\\b.txt"),
              "0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND 1 \\??\\C:\\CACHE\\DOCS\\Plans\\b.txt")
        << "the fallback goes to the cache whether or not the file is there";

    //
    // The fallback switched the network state to 0: from now on the entry
    // redirects at once, even with the server back.
    //
    ASSERT_NO_FATAL_FAILURE(Server("srv", "up"));
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt");

    RUN_RESULT Online = Velfo({"/c", "1"});
    EXPECT_EQ(Online.Out, "Successfully set network state to 1\n") << Describe(Online);
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");
}

TEST_F(SystemTest, NetworkStateIsOneAgainAfterADriverRestart)
{
    ASSERT_NO_FATAL_FAILURE(SetFilterMode("1"));
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\docs", "2");
    ASSERT_NO_FATAL_FAILURE(Server("srv", "down"));
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt");
    ASSERT_NO_FATAL_FAILURE(Server("srv", "up"));
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt")
        << "network state 0";

    ASSERT_NO_FATAL_FAILURE(RestartDriver());
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt")
        << "network state 1";

    //
    // FilterMode 0 after another restart: a server that is down stays down.
    //
    ASSERT_NO_FATAL_FAILURE(SetFilterMode("0"));
    ASSERT_NO_FATAL_FAILURE(Server("srv", "down"));
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0xC00000BE STATUS_BAD_NETWORK_PATH 0 \\??\\UNC\\srv\\docs\\a.txt");
}

TEST_F(SystemTest, PersistentEntriesSurviveDriverAndMachineRestarts)
{
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\docs", "3");
    SetEntry("\\backup\\docs", "\\??\\C:\\cache\\docs", "1");
    const char *SrvLine = "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt";
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), SrvLine);
    EXPECT_EQ(Open("\\\\backup\\docs\\a.txt"), SrvLine);

    RUN_RESULT Stored = Standin({"reg", "query", Parameters, "Velformation"});
    EXPECT_EQ(Stored.Exit, 0) << Describe(Stored);
    EXPECT_EQ(Stored.Out.compare(0, 24, "Velformation REG_BINARY "), 0) << Describe(Stored);

    ASSERT_NO_FATAL_FAILURE(RestartDriver());
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), SrvLine);
    EXPECT_EQ(Open("\\\\backup\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\backup\\docs\\a.txt")
        << "an entry that is not persistent is gone after a driver restart";

    SetEntry("\\backup\\docs", "\\??\\C:\\cache\\docs", "1");
    ASSERT_NO_FATAL_FAILURE(RestartMachine());
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), SrvLine);
    EXPECT_EQ(Open("\\\\backup\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\backup\\docs\\a.txt")
        << "an entry that is not persistent is gone after a machine restart";

    RUN_RESULT Listing = Velfo({"/q"});
    EXPECT_EQ(Listing.Out,
              "Reparse Information: Reparse from \\SRV\\DOCS to \\??\\C:\\CACHE\\DOCS Flags: 00000003 SID: No SID\n"
              "Completed filter query\n")
        << Describe(Listing);

    //
    // Removing the last persistent entry removes the stored value.
    //
    RUN_RESULT Removed = Velfo({"/r", "\\srv\\docs"});
    EXPECT_EQ(Removed.Out, "Successfully removed filter \\srv\\docs\n") << Describe(Removed);
    ASSERT_NO_FATAL_FAILURE(RestartMachine());
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt");
    EXPECT_EQ(Standin({"reg", "query", Parameters, "Velformation"}).Exit, 1);
}

TEST_F(SystemTest, LocalDiskOpensAreNeverRedirected)
{
    //
    // These filter names match the path within C: exactly, but the driver
    // has no instance on a disk volume.
    //
    SetEntry("\\cache\\docs", "\\??\\UNC\\srv\\docs", "1");
    SetEntry("\\x", "\\??\\UNC\\srv\\docs", "1");
    const char *Paths[] = {"\\??\\C:\\cache\\docs\\a.txt", "\\Device\\HarddiskVolume1\\cache\\docs\\a.txt", "C:\\x"};
    for (const char *pPath : Paths) {
        std::string Expected = pPath[0] == 'C' ? std::string("\\??\\") + pPath : std::string(pPath);
        EXPECT_EQ(Open(pPath), "0x00000000 STATUS_SUCCESS 0 " + Expected) << pPath;
    }
}

TEST_F(SystemTest, AnEntryThatRedirectsIntoItselfHitsTheReparseLimit)
{
    SetEntry("\\srv\\docs", "\\Device\\Mup\\srv\\docs", "1");
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"),
              "0xC0000280 STATUS_REPARSE_POINT_NOT_RESOLVED 63 \\DEVICE\\MUP\\SRV\\DOCS\\a.txt");
    //
    // Other shares are not affected, and the loop left nothing behind
    // (checked by the driver stop and the machine stop).
    //
    EXPECT_EQ(Open("\\\\backup\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\backup\\docs\\a.txt");
    ASSERT_NO_FATAL_FAILURE(RestartDriver());
}

TEST_F(SystemTest, DriverStopAndStartWithoutStoppingTheMachine)
{
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\docs", "3");
    RawPortClient Client(State);
    ASSERT_TRUE(Client.Connected);
    ASSERT_EQ(Client.Result, 0);

    //
    // An unload with entries and a client connected: the client is
    // disconnected and nothing is left over.
    //
    RUN_RESULT Stop = Standin({"driver", "stop"});
    EXPECT_EQ(Stop.Exit, 0) << Describe(Stop);
    EXPECT_EQ(Stop.Err, "") << Describe(Stop);
    EXPECT_TRUE(Client.ClosedByMachine());

    RUN_RESULT Again = Standin({"driver", "stop"});
    EXPECT_EQ(Again.Exit, 1) << Describe(Again);
    EXPECT_NE(Again.Err.find("not loaded"), std::string::npos) << Describe(Again);
    RUN_RESULT Status = Standin({"status"});
    EXPECT_NE(Status.Out.find("driver Gorvane not loaded"), std::string::npos) << Describe(Status);

    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt")
        << "no driver, no redirection";
    RUN_RESULT NoPort = Velfo({"/q"});
    EXPECT_EQ(NoPort.Out, "Failed to open communication port Error 80070002\n") << Describe(NoPort);

    RUN_RESULT Start = Standin({"driver", "start"});
    EXPECT_EQ(Start.Exit, 0) << Describe(Start);
    RUN_RESULT Twice = Standin({"driver", "start"});
    EXPECT_EQ(Twice.Exit, 1) << Describe(Twice);
    EXPECT_NE(Twice.Err.find("loaded already"), std::string::npos) << Describe(Twice);
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt");
}

TEST_F(SystemTest, VelfoOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run Velfo as another user";
    }
    //
    // Let the stranger reach the socket, so that the port's own check is
    // what refuses it.
    //
    ASSERT_EQ(chmod(State.c_str(), 0755), 0);
    RUN_RESULT Stranger = Velfo({"/s", "\\srv\\docs", "\\??\\C:\\cache\\docs", "1"}, 65534);
    EXPECT_EQ(Stranger.Exit, 0) << Describe(Stranger);
    EXPECT_EQ(Stranger.Out, "Failed to open communication port Error 80070005\n") << Describe(Stranger);
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt")
        << "nothing was set";

    RUN_RESULT Owner = Velfo({"/q"});
    EXPECT_EQ(Owner.Out, "Completed filter query\n") << Describe(Owner);
}

namespace
{

//
// The number of descriptors a process has open.
//
size_t OpenDescriptors(int Pid)
{
    size_t Count = 0;
    std::string Directory = "/proc/" + std::to_string(Pid) + "/fd";
    if (DIR *pDir = opendir(Directory.c_str())) {
        while (struct dirent *pEntry = readdir(pDir)) {
            Count += pEntry->d_name[0] != '.';
        }
        closedir(pDir);
    }
    return Count;
}

} // namespace

//
// A machine short of descriptors: each open that cannot be made says so
// (0xC000009A), none says that a file, a share or the server is missing, the
// owner stays a known account, and the deferred entry does not take the live
// server for a dead one, so the network state stays 1.  Velfo short of
// descriptors says the same (800705AA), not that the machine is untrusted.
//
TEST_F(SystemTest, ShortOfDescriptorsOpensSaySoAndTheServerStaysUp)
{
    ASSERT_NO_FATAL_FAILURE(SetFilterMode("1"));
    SetEntry("\\srv\\docs", "\\??\\C:\\cache\\docs", "0");
    int Pid = MachinePid();
    ASSERT_GT(Pid, 0);
    struct rlimit Saved;
    ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, nullptr, &Saved), 0) << strerror(errno);

    const std::string Lines = "\t\\\\srv\\docs\\a.txt\n"
                              "\t\\\\srv\\docs\\Plans\\b.txt\n"
                              "alice\t\\\\srv\\home\\alice\\notes.txt\n"
                              "\t\\\\backup\\docs\\Plans\\a.txt\n"
                              "\t\\??\\C:\\cache\\docs\\a.txt\n";
    std::string Input = State + "/try.txt";
    FILE *pInput = fopen(Input.c_str(), "w");
    ASSERT_NE(pInput, nullptr);
    fputs(Lines.c_str(), pInput);
    fclose(pInput);

    size_t Short = 0;
    //
    // UBSan's check of a virtual call reads memory through a pipe, which a
    // process without descriptors cannot make, and then reports the call:
    // the pressure runs in the builds without it.
    //
    size_t Headrooms = 12;
#if defined(__SANITIZE_ADDRESS__)
    Headrooms = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    Headrooms = 0;
#endif
#endif
    for (size_t Headroom = 1; Headroom <= Headrooms; ++Headroom) {
        SCOPED_TRACE("headroom " + std::to_string(Headroom));
        struct rlimit Limit = Saved;
        Limit.rlim_cur = (rlim_t)(OpenDescriptors(Pid) + Headroom);
        ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, &Limit, nullptr), 0) << strerror(errno);
        RUN_RESULT Tried = Standin({"try", Input});
        ASSERT_EQ(prlimit(Pid, RLIMIT_NOFILE, &Saved, nullptr), 0) << strerror(errno);
        if (Tried.Exit == 2 && Tried.Err.find("closed the connection without an answer") != std::string::npos) {
            // No descriptor even for the client's connection: dropped, as the
            // control loop does; the client says where to look.
            EXPECT_NE(Tried.Err.find("without an answer (it may be out of descriptors or stopping: its log, "
                                     "standin.log in the state directory, says which)"),
                      std::string::npos)
                << Describe(Tried);
            continue;
        }
        EXPECT_EQ(Tried.Exit, 0) << Describe(Tried);
        for (const std::string &Row : ::Lines(Tried.Out)) {
            size_t Status = Row.find("\t0x");
            EXPECT_NE(Status, std::string::npos) << Row;
            if (Status == std::string::npos) {
                continue;
            }
            std::string Code = Row.substr(Status + 1, 10);
            EXPECT_TRUE(Code == "0x00000000" || Code == "0xC000009A") << Row;
            Short += Code == "0xC000009A";
        }
    }
    EXPECT_TRUE(Headrooms == 0 || Short > 0) << "no open ran short of descriptors";
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt") << "network state 1";

    //
    // Four descriptors: standard input, output and error, and the one the
    // state directory takes; whatever the test runner left open goes first.
    //
    RUN_RESULT Query = RunProgram("/bin/bash",
                                  {"-c", "for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval \"exec $fd>&-\"; done; "
                                         "ulimit -n 4 && exec '" +
                                             BinPath("Velfo") + "' /q"},
                                  {{"STANDIN_STATE", State}});
    EXPECT_EQ(Query.Out, "Failed to open communication port Error 800705AA\n") << Describe(Query);
}
