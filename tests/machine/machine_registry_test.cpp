/*++

Module Name:

    machine_registry_test.cpp

Abstract:

    The machine's registry database as an administrator and a chaos tester
    meet it: a database removed, emptied or damaged between starts or while
    the machine runs, a key beyond the platform's limits, a disk that fills
    up under reg set and under Velfo, a database that is read-only, and the
    log line of every refused change.

--*/

#include "machine_harness.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

namespace
{

const char TestKey[] = "SOFTWARE\\RegistryTest";
const char Parameters[] = "SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

std::vector<std::string> BootOptions(std::vector<std::string> More = {})
{
    if (!ProgramExists("Gorvane.so")) {
        More.push_back("--no-driver");
    }
    return More;
}

class MachineRegistryTest : public MachineTest
{
protected:
    std::string Database() const { return State + "/registry.db"; }

    // A machine that has run once and kept a value.
    void RunOnce()
    {
        ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
        RUN_RESULT Set = Standin({"reg", "set", TestKey, "Kept", "REG_DWORD", "7"});
        ASSERT_EQ(Set.Exit, 0) << Describe(Set);
        ASSERT_NO_FATAL_FAILURE(StopMachine());
    }

    // That machine started again under a 1 MiB file size limit, which it
    // inherits (the soft limit only: the hard one stays, so it can be raised
    // again).
    void StartUnderFileSizeLimit()
    {
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        struct rlimit Old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
        struct rlimit Small = {1024 * 1024, Old.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
        RUN_RESULT Start = Standin({"start"});
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Old), 0);
        ASSERT_EQ(Start.Exit, 0) << Describe(Start);
    }
};

// A state directory that has held a registry does not begin again with an
// empty one: neither with its database removed nor emptied, unless told to.
TEST_F(MachineRegistryTest, AStateThatHeldARegistryDoesNotBeginAgainWithAnEmptyOne)
{
    for (const char *pHow : {"removed", "emptied"}) {
        SCOPED_TRACE(pHow);
        ASSERT_NO_FATAL_FAILURE(RunOnce());
        unlink((Database() + "-wal").c_str());
        unlink((Database() + "-shm").c_str());
        if (std::string(pHow) == "removed") {
            ASSERT_EQ(unlink(Database().c_str()), 0);
        } else {
            ASSERT_EQ(truncate(Database().c_str(), 0), 0);
        }
        RUN_RESULT Start = Standin({"start"});
        EXPECT_EQ(Start.Exit, 1) << Describe(Start);
        EXPECT_NE(Start.Err.find("standin: the registry database " + Database() +
                                 " is missing or empty, but this state directory has held a registry"),
                  std::string::npos)
            << Describe(Start);
        EXPECT_NE(Start.Err.find("--new-registry"), std::string::npos) << Describe(Start);
        EXPECT_EQ(Standin({"status"}).Exit, 1);

        ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions({"--new-registry"})));
        RUN_RESULT Query = Standin({"reg", "query", TestKey, "Kept"});
        EXPECT_EQ(Query.Exit, 1) << Describe(Query);
        ASSERT_NO_FATAL_FAILURE(StopMachine());
    }
}

// A database replaced between starts by another machine's valid one is not
// taken without a word: the start is refused naming both registries, unless
// --restored-registry says it is meant, which the start then reports.
TEST_F(MachineRegistryTest, AnotherMachinesDatabaseIsRefusedUnlessSaidToBeRestored)
{
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    const std::string Held = ReadWholeFile(State + "/registry.held");
    ASSERT_EQ(Held.size(), 33u) << Held; // 32 hexadecimal digits and a line feed
    const std::string Mine = Held.substr(0, 32);

    // Another machine, its own registry, copied over this one's.
    const std::string Other = State + "-other";
    RUN_RESULT OtherStart =
        RunProgram(BinPath("standin"), {"--state", Other, "start", "--no-driver"}, {{"STANDIN_STATE", ""}});
    ASSERT_EQ(OtherStart.Exit, 0) << Describe(OtherStart);
    ASSERT_EQ(RunProgram(BinPath("standin"), {"--state", Other, "stop"}, {{"STANDIN_STATE", ""}}).Exit, 0);
    const std::string Theirs = ReadWholeFile(Other + "/registry.held").substr(0, 32);
    ASSERT_NE(Theirs, Mine);
    {
        std::ofstream Copy(Database(), std::ios::binary | std::ios::trunc);
        Copy << ReadWholeFile(Other + "/registry.db");
    }
    unlink((Database() + "-wal").c_str());
    unlink((Database() + "-shm").c_str());
    RUN_RESULT Start = Standin({"start"});
    EXPECT_EQ(Start.Exit, 1) << Describe(Start);
    EXPECT_EQ(Start.Err, "standin: the registry database " + Database() +
                             " is not the one this state directory held (it holds registry " + Theirs +
                             ", the directory held registry " + Mine +
                             "); the machine does not start on it unless started with --restored-registry\n")
        << Describe(Start);
    EXPECT_EQ(Standin({"status"}).Exit, 1);
    EXPECT_EQ(ReadWholeFile(State + "/registry.held"), Held);

    RUN_RESULT Restored = Standin({"start", "--restored-registry"});
    EXPECT_EQ(Restored.Exit, 0) << Describe(Restored);
    EXPECT_TRUE(Restored.Err.find("standin: taking the registry database " + Database() +
                                  " as restored (it holds "
                                  "registry " +
                                  Theirs + ", the directory held registry " + Mine + ")\n") != std::string::npos)
        << Describe(Restored);
    EXPECT_EQ(Standin({"reg", "query", TestKey, "Kept"}).Exit, 1); // the other machine's registry
    ASSERT_NO_FATAL_FAILURE(StopMachine());
    // From now on that registry is the one held: a plain start takes it.
    EXPECT_EQ(ReadWholeFile(State + "/registry.held"), Theirs + "\n");
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    ASSERT_NO_FATAL_FAILURE(StopMachine());
    (void)!system(("rm -rf '" + Other + "'").c_str());
}

// A database of an earlier build carries no identity: it is taken, and its
// identity drawn and recorded.
TEST_F(MachineRegistryTest, ADatabaseWithoutIdentityIsTakenAndGivenOne)
{
    ASSERT_NO_FATAL_FAILURE(RunOnce());
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    ASSERT_EQ(Standin({"reg", "delete", "SOFTWARE\\Standin", "RegistryId"}).Exit, 0);
    ASSERT_NO_FATAL_FAILURE(StopMachine());
    {
        std::ofstream Empty(State + "/registry.held", std::ios::trunc);
    }
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT Query = Standin({"reg", "query", TestKey, "Kept"});
    EXPECT_EQ(Query.Exit, 0) << Describe(Query);
    RUN_RESULT Id = Standin({"reg", "query", "SOFTWARE\\Standin", "RegistryId"});
    EXPECT_EQ(Id.Exit, 0) << Describe(Id);
    ASSERT_NO_FATAL_FAILURE(StopMachine());
    EXPECT_EQ(ReadWholeFile(State + "/registry.held").size(), 33u);
}

// An accounts file planted for a first start is no sign of a registry held:
// the machine begins with a new one, and from then on a missing database is
// noticed.
TEST_F(MachineRegistryTest, APlantedAccountsFileAloneStartsANewRegistry)
{
    ASSERT_TRUE(mkdir(State.c_str(), 0700) == 0 || errno == EEXIST) << strerror(errno);
    {
        std::ofstream Accounts(State + "/accounts");
        Accounts << "planted\tuser\tS-1-5-21-7-8-9-1000\n";
    }
    ASSERT_EQ(chmod((State + "/accounts").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT List = Standin({"account", "list"});
    EXPECT_NE(List.Out.find("planted user S-1-5-21-7-8-9-1000\n"), std::string::npos) << Describe(List);
    ASSERT_NO_FATAL_FAILURE(StopMachine());
    ASSERT_EQ(unlink(Database().c_str()), 0);
    RUN_RESULT Start = Standin({"start"});
    EXPECT_EQ(Start.Exit, 1) << Describe(Start);
    EXPECT_NE(Start.Err.find("has held a registry"), std::string::npos) << Describe(Start);
}

// Damage behind the first page is found before the driver loads, and the
// machine refuses to start on it, naming the file; the file stays as it was.
TEST_F(MachineRegistryTest, ADamagedDatabaseIsRefusedWithItsPath)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    std::string Data(6000, 'a');
    for (int i = 0; i < 40; ++i) {
        RUN_RESULT Set =
            Standin({"reg", "set", std::string(TestKey) + "\\K" + std::to_string(i), "V", "REG_BINARY", Data});
        ASSERT_EQ(Set.Exit, 0) << Describe(Set);
    }
    ASSERT_NO_FATAL_FAILURE(StopMachine());
    struct stat st;
    ASSERT_EQ(stat(Database().c_str(), &st), 0);
    ASSERT_GT(st.st_size, 4 * 16384);
    {
        std::fstream File(Database(), std::ios::in | std::ios::out | std::ios::binary);
        File.seekp(2 * 16384 + 8);
        std::string Junk(2 * 16384, '\xA5');
        File.write(Junk.data(), (std::streamsize)Junk.size());
    }
    std::string Damaged = ReadWholeFile(Database());
    for (const std::vector<std::string> &Options : {BootOptions(), BootOptions({"--new-registry"})}) {
        std::vector<std::string> Args = {"start"};
        Args.insert(Args.end(), Options.begin(), Options.end());
        RUN_RESULT Start = Standin(Args);
        EXPECT_EQ(Start.Exit, 1) << Describe(Start);
        EXPECT_NE(Start.Err.find("standin: the registry database " + Database() + " is damaged"), std::string::npos)
            << Describe(Start);
        EXPECT_EQ(Standin({"status"}).Exit, 1);
    }
    EXPECT_TRUE(ReadWholeFile(Database()) == Damaged) << "the damaged database was changed";
}

// The database removed while the machine runs: changes are refused with a
// clear status and logged with their key, value and cause; reads go on; the
// next start refuses the missing database.
TEST_F(MachineRegistryTest, ADatabaseGoneWhileRunningRefusesChangesAndSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    ASSERT_EQ(Standin({"reg", "set", TestKey, "Before", "REG_DWORD", "1"}).Exit, 0);
    ASSERT_EQ(unlink(Database().c_str()), 0);
    RUN_RESULT Set = Standin({"reg", "set", TestKey, "After", "REG_DWORD", "2"});
    EXPECT_EQ(Set.Exit, 1) << Describe(Set);
    EXPECT_EQ(Set.Err,
              "standin: cannot set 'After' in HKLM\\SOFTWARE\\RegistryTest: 0xC000014D STATUS_REGISTRY_IO_FAILED\n")
        << Describe(Set);
    RUN_RESULT Query = Standin({"reg", "query", TestKey});
    EXPECT_EQ(Query.Out, "HKEY_LOCAL_MACHINE\\SOFTWARE\\RegistryTest\nBefore REG_DWORD 1\n") << Describe(Query);
    if (ProgramExists("Gorvane.so")) {
        // The driver's save is refused too, and logged.
        (void)Velfo({"/s", "\\srv\\docs", "\\??\\C:\\cache\\docs", "3"});
    }
    std::string Log = ReadWholeFile(State + "/standin.log");
    EXPECT_NE(Log.find("standin: the registry refused a change of \\REGISTRY\\MACHINE\\SOFTWARE\\RegistryTest, value "
                       "'After': 0xC000014D STATUS_REGISTRY_IO_FAILED (the database " +
                       Database() + " is gone; changes are refused)"),
              std::string::npos)
        << Log;
    if (ProgramExists("Gorvane.so")) {
        EXPECT_NE(
            Log.find("\\Gorvane\\Parameters, value 'Velformation': 0xC000014D STATUS_REGISTRY_IO_FAILED (the database"),
            std::string::npos)
            << Log;
    }
    ASSERT_NO_FATAL_FAILURE(StopMachine());
    RUN_RESULT Start = Standin({"start"});
    EXPECT_EQ(Start.Exit, 1) << Describe(Start);
}

// Keys beyond the platform's limits are refused for every caller, here the
// administrator's reg set, with a status and a log line that says why.
TEST_F(MachineRegistryTest, KeysBeyondThePlatformsLimitsAreRefusedAndLogged)
{
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    std::string Deepest = "SOFTWARE"; // two levels below \REGISTRY
    for (int Level = 3; Level <= 512; ++Level) {
        Deepest += "\\d";
    }
    struct CASE {
        std::string Key;
        int Exit;
        const char *Cause;
    };
    const CASE Cases[] = {
        {Deepest, 0, nullptr},
        {Deepest + "\\d", 1, "(a key more than 512 levels below \\REGISTRY)"},
        {"SOFTWARE\\" + std::string(255, 'n'), 0, nullptr},
        {"SOFTWARE\\" + std::string(256, 'n'), 1, "(a key name of 256 characters, more than 255)"},
    };
    for (const CASE &Case : Cases) {
        RUN_RESULT Set = Standin({"reg", "set", Case.Key, "V", "REG_DWORD", "1"});
        EXPECT_EQ(Set.Exit, Case.Exit) << Describe(Set);
        if (Case.Cause != nullptr) {
            EXPECT_NE(Set.Err.find(": 0xC0000106 STATUS_NAME_TOO_LONG\n"), std::string::npos) << Describe(Set);
            std::string Log = ReadWholeFile(State + "/standin.log");
            EXPECT_NE(Log.find(std::string(", value 'V': 0xC0000106 STATUS_NAME_TOO_LONG ") + Case.Cause),
                      std::string::npos)
                << Log;
        }
    }
    RUN_RESULT Query = Standin({"reg", "query", Deepest, "V"});
    EXPECT_EQ(Query.Out, "V REG_DWORD 1\n") << Describe(Query);
    ASSERT_NO_FATAL_FAILURE(StopMachine());
}

// A disk that fills up (the file size limit, inherited by the machine): the
// change that does not fit is refused and logged with its cause, the machine
// goes on serving, and the next start finds every acknowledged change and
// none of the refused ones.
TEST_F(MachineRegistryTest, AFullDiskRefusesTheChangeAndKeepsWhatWasAcknowledged)
{
    ASSERT_NO_FATAL_FAILURE(StartUnderFileSizeLimit());

    std::string Hex(60000, '5'); // 30,000 bytes a value, within a control packet
    int Acknowledged = 0;
    RUN_RESULT Refused;
    for (int i = 0; i < 100; ++i) {
        RUN_RESULT Set = Standin({"reg", "set", TestKey, "V" + std::to_string(i), "REG_BINARY", Hex});
        if (Set.Exit != 0) {
            Refused = Set;
            break;
        }
        ++Acknowledged;
    }
    ASSERT_GT(Acknowledged, 0) << Describe(Refused);
    ASSERT_LT(Acknowledged, 100) << "the size limit was never reached";
    EXPECT_EQ(Refused.Exit, 1) << Describe(Refused);
    EXPECT_NE(Refused.Err.find(": 0xC000014D STATUS_REGISTRY_IO_FAILED\n"), std::string::npos) << Describe(Refused);
    std::string Log = ReadWholeFile(State + "/standin.log");
    EXPECT_NE(Log.find(", value 'V" + std::to_string(Acknowledged) +
                       "': 0xC000014D STATUS_REGISTRY_IO_FAILED (the database file is at the size limit)"),
              std::string::npos)
        << Log;
    // Still serving: a small change goes where the big one did not.
    RUN_RESULT Query = Standin({"reg", "query", TestKey, "Kept"});
    EXPECT_EQ(Query.Out, "Kept REG_DWORD 7\n") << Describe(Query);
    RUN_RESULT Delete = Standin({"reg", "delete", TestKey, "Kept"});
    EXPECT_EQ(Delete.Exit, 0) << Describe(Delete);
    ASSERT_NO_FATAL_FAILURE(StopMachine());

    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT All = Standin({"reg", "query", TestKey});
    std::vector<std::string> Names;
    std::vector<std::string> Shown = Lines(All.Out);
    ASSERT_FALSE(Shown.empty());
    EXPECT_EQ(Shown[0], "HKEY_LOCAL_MACHINE\\SOFTWARE\\RegistryTest"); // the key first
    for (size_t i = 1; i < Shown.size(); ++i) {
        Names.push_back(Shown[i].substr(0, Shown[i].find(' ')));
    }
    std::vector<std::string> Expected;
    for (int i = 0; i < Acknowledged; ++i) {
        Expected.push_back("V" + std::to_string(i));
    }
    std::sort(Expected.begin(), Expected.end());
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, Expected) << Describe(All);
    ASSERT_NO_FATAL_FAILURE(StopMachine());
}

// The listing line of a persistent general entry, as Velfo prints it (the
// table keeps names upper-cased).
std::string ListedEntry(std::string Filter, std::string Reparse)
{
    for (std::string *pName : {&Filter, &Reparse}) {
        std::transform(pName->begin(), pName->end(), pName->begin(),
                       [](unsigned char ch) { return (char)toupper(ch); });
    }
    return "Reparse Information: Reparse from " + Filter + " to " + Reparse + " Flags: 00000002 SID: No SID";
}

// A disk that fills up under Velfo (the file size limit, inherited by the
// machine): persistent entries, each bigger than the last, until the flush
// of one cannot be written back.  That set and a removal after it print
// Velfo's failure lines (the flush's STATUS_REGISTRY_IO_FAILED reaches the
// client as 800703F8) and are taken back, the machine goes on serving, and
// once there is room again the table and, after a restart, the stored
// Velformation hold exactly the acknowledged entries: the one whose
// removal was refused included, the refused one not.
TEST_F(MachineRegistryTest, AFullDiskUnderVelfoRefusesTheChangeAndARestartKeepsWhatWasAcknowledged)
{
    if (!ProgramExists("Gorvane.so") || !ProgramExists("Velfo")) {
        GTEST_SKIP() << "needs the driver and Velfo";
    }
    ASSERT_NO_FATAL_FAILURE(StartUnderFileSizeLimit());
    struct rlimit Old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);

    // Filter names below the listing's 511 units, so that it shows them
    // whole; each record about 3 KB, within a listing page.
    auto Filter = [](int i) { return "\\\\srv\\e" + std::to_string(i) + std::string(480, 'n'); };
    auto Reparse = [](int i) { return "\\??\\C:\\c" + std::to_string(i) + std::string(i * 10, 'r'); };
    const int Tries = 100;
    int Acknowledged = 0;
    RUN_RESULT Refused;
    for (int i = 0; i < Tries; ++i) {
        RUN_RESULT Set = Velfo({"/s", Filter(i), Reparse(i), "2"});
        std::vector<std::string> Printed = Lines(Set.Out);
        ASSERT_EQ(Printed.size(), 2u) << Describe(Set);
        if (Printed[1] != "Successfully set filter " + Filter(i)) {
            Refused = Set;
            break;
        }
        ++Acknowledged;
    }
    ASSERT_GT(Acknowledged, 1) << Describe(Refused);
    ASSERT_LT(Acknowledged, Tries) << "the size limit was never reached";
    std::cout << "[ full     ] " << Acknowledged << " entries acknowledged, entry " << Acknowledged
              << " refused at the 1 MiB file size limit" << std::endl;
    EXPECT_EQ(Refused.Out, "Processing filter name " + Filter(Acknowledged) + " Reparse name " + Reparse(Acknowledged) +
                               " Flags 00000002 UserName \nFailed to set filter " + Filter(Acknowledged) + "\n")
        << Describe(Refused);
    EXPECT_EQ(Refused.Exit, 0);
    RUN_RESULT Remove = Velfo({"/r", Filter(0)});
    EXPECT_EQ(Remove.Out, "Failed to remove filter " + Filter(0) + " Error 800703F8\n") << Describe(Remove);
    std::string Log = ReadWholeFile(State + "/standin.log");
    EXPECT_NE(Log.find("\\Gorvane\\Parameters: 0xC000014D STATUS_REGISTRY_IO_FAILED (the database file is at the "
                       "size limit)"),
              std::string::npos)
        << Log;

    // Still serving: listings, opens and the machine's own commands.  The
    // refused changes were taken back: the table holds exactly the
    // acknowledged entries.
    std::string Expected;
    for (int i = 0; i < Acknowledged; ++i) {
        Expected += ListedEntry(Filter(i), Reparse(i)) + "\n";
    }
    RUN_RESULT List = Velfo({"/q"});
    EXPECT_EQ(List.Out, Expected + "Completed filter query\n") << Describe(List);
    EXPECT_EQ(Open("\\Device\\Mup\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\Device\\Mup\\srv\\docs\\a.txt");
    RUN_RESULT Query = Standin({"reg", "query", TestKey, "Kept"});
    EXPECT_EQ(Query.Out, "Kept REG_DWORD 7\n") << Describe(Query);

    // Room again (the machine's limit raised, as a disk that was cleaned
    // up): the next change is acknowledged, and its flush writes the table
    // that the acknowledged requests left, neither the refused entry nor the
    // refused removal.
    int Pid = MachinePid();
    ASSERT_GT(Pid, 0);
    ASSERT_EQ(prlimit(Pid, RLIMIT_FSIZE, &Old, nullptr), 0) << strerror(errno);
    RUN_RESULT Later = Velfo({"/s", "\\\\srv\\later", "\\??\\C:\\later", "2"});
    EXPECT_EQ(Lines(Later.Out).back(), "Successfully set filter \\\\srv\\later") << Describe(Later);
    Expected += ListedEntry("\\\\srv\\later", "\\??\\C:\\later") + "\n";
    ++Acknowledged;
    ASSERT_NO_FATAL_FAILURE(StopMachine());

    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    List = Velfo({"/q"});
    EXPECT_EQ(List.Out, Expected + "Completed filter query\n") << Describe(List);
    RUN_RESULT Status = Standin({"status"});
    EXPECT_NE(Status.Out.find("entries " + std::to_string(Acknowledged) + " persistent " +
                              std::to_string(Acknowledged) + "\n"),
              std::string::npos)
        << Describe(Status);
    EXPECT_NE(Status.Out.find("stored Velformation matches the table's persistent entries"), std::string::npos)
        << Describe(Status);
    ASSERT_NO_FATAL_FAILURE(StopMachine());
}

// The registry database made read-only for the machine from its start: a
// read-only bind mount of registry.db onto itself, in a mount namespace of
// this test process's own (which the machine inherits, so nothing shows
// outside it).  Root may write any file whatever its mode, so a mode would
// not do; and a mount cannot be made read-only while the machine has the
// file open for writing (the kernel refuses the remount as busy), so the
// database turns read-only only between two starts.  Every change is then
// refused with STATUS_REGISTRY_IO_FAILED, through reg set and through Velfo
// alike (the driver's save fails, and the change is undone), reads and
// opens are served, and the next start with the database writable finds
// exactly what was there.
TEST_F(MachineRegistryTest, AReadOnlyDatabaseServesReadsAndRefusesEveryChange)
{
    bool bDriver = ProgramExists("Gorvane.so") && ProgramExists("Velfo");
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    ASSERT_EQ(Standin({"reg", "set", TestKey, "Kept", "REG_DWORD", "7"}).Exit, 0);
    std::string Docs = "Reparse Information: Reparse from \\\\SRV\\DOCS to \\??\\C:\\DOCS Flags: 00000002 SID: No SID\n";
    if (bDriver) {
        RUN_RESULT Set = Velfo({"/s", "\\\\srv\\docs", "\\??\\C:\\docs", "2"});
        ASSERT_EQ(Lines(Set.Out).back(), "Successfully set filter \\\\srv\\docs") << Describe(Set);
    }
    ASSERT_NO_FATAL_FAILURE(StopMachine());

    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of our own (" << strerror(errno) << "): needs root";
    }
    if (mount(Database().c_str(), Database().c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mounts are not allowed here: " << strerror(errno);
    }
    struct UNMOUNT {
        std::string Path;
        ~UNMOUNT()
        {
            if (!Path.empty()) {
                umount2(Path.c_str(), MNT_DETACH);
            }
        }
    } Unmount{Database()};
    ASSERT_EQ(mount(nullptr, Database().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    std::string Stored = ReadWholeFile(Database());

    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    RUN_RESULT Set = Standin({"reg", "set", TestKey, "V", "REG_DWORD", "1"});
    EXPECT_EQ(Set.Exit, 1) << Describe(Set);
    EXPECT_EQ(Set.Err, "standin: cannot set 'V' in HKLM\\SOFTWARE\\RegistryTest: 0xC000014D STATUS_REGISTRY_IO_FAILED\n")
        << Describe(Set);
    RUN_RESULT Delete = Standin({"reg", "delete", TestKey, "Kept"});
    EXPECT_EQ(Delete.Exit, 1) << Describe(Delete);
    RUN_RESULT Query = Standin({"reg", "query", TestKey});
    EXPECT_EQ(Query.Out, "HKEY_LOCAL_MACHINE\\SOFTWARE\\RegistryTest\nKept REG_DWORD 7\n") << Describe(Query);
    EXPECT_EQ(Open("\\Device\\Mup\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\Device\\Mup\\srv\\docs\\a.txt");
    if (bDriver) {
        RUN_RESULT Add = Velfo({"/s", "\\\\srv\\new", "\\??\\C:\\new", "2"});
        EXPECT_EQ(Add.Out, "Processing filter name \\\\srv\\new Reparse name \\??\\C:\\new Flags 00000002 UserName \n"
                           "Failed to set filter \\\\srv\\new\n")
            << Describe(Add);
        RUN_RESULT Remove = Velfo({"/r", "\\\\srv\\docs"});
        EXPECT_EQ(Remove.Out, "Failed to remove filter \\\\srv\\docs Error 800703F8\n") << Describe(Remove);
        RUN_RESULT List = Velfo({"/q"});
        EXPECT_EQ(List.Out, Docs + "Completed filter query\n") << Describe(List);
        // A change that leaves the stored value as it was is not refused.
        RUN_RESULT Temporary = Velfo({"/s", "\\\\srv\\tmp", "\\??\\C:\\tmp", "0"});
        EXPECT_EQ(Lines(Temporary.Out).back(), "Successfully set filter \\\\srv\\tmp") << Describe(Temporary);
    }
    std::string Log = ReadWholeFile(State + "/standin.log");
    EXPECT_NE(Log.find("value 'V': 0xC000014D STATUS_REGISTRY_IO_FAILED (the database " + Database() +
                       " is read-only; changes are refused)"),
              std::string::npos)
        << Log;
    ASSERT_NO_FATAL_FAILURE(StopMachine());
    EXPECT_TRUE(ReadWholeFile(Database()) == Stored) << "the read-only database was changed";

    ASSERT_EQ(umount2(Database().c_str(), 0), 0) << strerror(errno);
    Unmount.Path.clear();
    ASSERT_NO_FATAL_FAILURE(StartMachine(BootOptions()));
    Query = Standin({"reg", "query", TestKey});
    EXPECT_EQ(Query.Out, "HKEY_LOCAL_MACHINE\\SOFTWARE\\RegistryTest\nKept REG_DWORD 7\n") << Describe(Query);
    if (bDriver) {
        RUN_RESULT List = Velfo({"/q"});
        EXPECT_EQ(List.Out, Docs + "Completed filter query\n") << Describe(List);
    }
    ASSERT_NO_FATAL_FAILURE(StopMachine());
}

// The test switch: with the flush ignored, an acknowledged persistent entry
// that the lazy write-back has not reached yet is lost to a kill.
TEST_F(MachineRegistryTest, WithTheFlushIgnoredAKillLosesAnAcknowledgedEntry)
{
    if (!ProgramExists("Gorvane.so")) {
        GTEST_SKIP() << "needs the driver";
    }
    ASSERT_NO_FATAL_FAILURE(StartMachine({"--ignore-flush"}));
    RUN_RESULT Set = Velfo({"/s", "\\srv\\docs", "\\??\\C:\\cache\\docs", "3"});
    ASSERT_EQ(Lines(Set.Out).back(), "Successfully set filter \\srv\\docs") << Describe(Set);
    RUN_RESULT Query = Standin({"reg", "query", Parameters, "Velformation"});
    EXPECT_EQ(Query.Exit, 0) << "a read sees the write at once: " << Describe(Query);
    int Pid = MachinePid();
    ASSERT_GT(Pid, 0);
    ASSERT_EQ(kill(Pid, SIGKILL), 0);
    ASSERT_TRUE(WaitForStateUnlocked(State));
    ASSERT_NO_FATAL_FAILURE(StartMachine());
    RUN_RESULT List = Velfo({"/q"});
    EXPECT_EQ(List.Out, "Completed filter query\n") << Describe(List);
    ASSERT_NO_FATAL_FAILURE(StopMachine());
}

} // namespace
