/*++

Module Name:

    machine_admin_test.cpp

Abstract:

    What the administrator sees inside, through the standin program: reg
    check and reg diff judged by the driver module on a copy, try --explain
    and the dry run that sets the network state back, status with the
    driver's own state, and an import while the driver runs.

--*/

#include "machine_harness.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace
{

// Builds registry files byte by byte, hands them to standin on a running machine, and compares
// what the program prints, often character for character. A chain of records goes from Record
// through Hex and VelformationLine into ParametersFile, and RegFile puts the text in the state
// directory for reg check, diff and import. The try tests write rows to a file there and run them
// against entries made with Velfo /s. Registry, server state and driver table live on through a
// test, so its steps depend on their order: a stored FilterMode counts from the next driver start,
// which also drops the entries that are not persistent.
const std::string Parameters = "SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

//
// One record of a chain as the driver stores it: the header, the UTF-16
// names and the SID, padded to a multiple of 8 unless it is the last (whose
// NextEntryOffset is 0).  Next, when not -1, is the NextEntryOffset to write
// instead of the padded size.
//
std::string Record(const std::u16string &Filter, const std::u16string &Reparse, unsigned Flags,
                   const std::string &Sid = std::string(), bool Last = false, int Next = -1)
{
    // Both names are written low byte first and without a terminator; the byte lengths in the
    // header alone tell where the filter name ends, the reparse name begins and the SID follows.
    std::string Data;
    for (const std::u16string *pName : {&Filter, &Reparse}) {
        for (char16_t ch : *pName) {
            Data.push_back((char)(ch & 0xFF));
            Data.push_back((char)(ch >> 8));
        }
    }
    Data += Sid;
    // Adding 19 and clearing the low three bits rounds the data plus 12 bytes up to a multiple of
    // 8, so a padded record ends in at least 2 zero bytes after its 10-byte header and data. Names
    // of 12 and 16 bytes give 28, and (28 + 19) & ~7 is 40, while header and data take 38.
    size_t cbPadded = (Data.size() + 19) & ~(size_t)7;
    // Last wins over Next: a last record has the offset 0 whatever Next says. With Next at 200 the
    // link is written as 200 although the record still takes its padded size, which is how a
    // broken chain is made.
    unsigned NextOffset = Last ? 0 : Next >= 0 ? (unsigned)Next : (unsigned)cbPadded;
    // The lengths are in bytes, so the UTF-16 counts are doubled; the SID is a byte string
    // already. Five 16-bit words make the 10-byte header.
    unsigned Header[] = {NextOffset, Flags, (unsigned)Filter.size() * 2, (unsigned)Reparse.size() * 2,
                         (unsigned)Sid.size()};
    std::string Bytes;
    for (unsigned Word : Header) {
        Bytes.push_back((char)(Word & 0xFF));
        Bytes.push_back((char)(Word >> 8));
    }
    Bytes += Data;
    // The last record stays unpadded, so a chain of two 38-byte records is 40 + 38 = 78 bytes. The
    // offsets and sizes the tests expect rest on this.
    if (!Last) {
        Bytes.resize(cbPadded, '\0');
    }
    return Bytes;
}

// The SID S-1-5-21-1-2-3-RID in its binary form.
std::string DomainSid(unsigned Rid)
{
    // Revision 1, five subauthorities, then the identifier authority 5 as six bytes, high byte
    // first. With the five 32-bit values below a SID is 8 + 20 = 28 bytes, and the count in its
    // second byte must agree with that length.
    std::string Sid = {1, 5, 0, 0, 0, 0, 0, 5};
    for (unsigned Sub : {21u, 1u, 2u, 3u, Rid}) {
        // Unlike the authority, each subauthority is written low byte first: 1108 is 0x454 and
        // becomes 54 04 00 00.
        for (int i = 0; i < 4; ++i) {
            Sid.push_back((char)(Sub >> (8 * i)));
        }
    }
    return Sid;
}

// Gives the bytes as two lower-case digits each with commas between, as a .reg file writes binary
// data. The comma goes before every byte but the first, so an empty chain gives an empty text.
std::string Hex(const std::string &Bytes)
{
    static const char Digits[] = "0123456789abcdef";
    std::string Text;
    // The unsigned type matters: a plain char of 0x80 or more may be negative, and the shift would
    // then index Digits below its start.
    for (unsigned char ch : Bytes) {
        Text += Text.empty() ? "" : ",";
        Text.push_back(Digits[ch >> 4]);
        Text.push_back(Digits[ch & 0xF]);
    }
    return Text;
}

// A REGEDIT4 file that sets the driver's Parameters to these value lines.
std::string ParametersFile(const std::string &Values)
{
    return "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + Parameters + "]\r\n" + Values;
}

// The hex: form without a type number is REG_BINARY in a .reg file. The whole chain stays on one
// line, with no continuation, and the line brings its own CRLF so that others can be appended to
// it.
std::string VelformationLine(const std::string &Chain)
{
    return "\"Velformation\"=hex:" + Hex(Chain) + "\r\n";
}

// Replaces what the file held, so a name can be used again in a loop. The stream is flushed and
// closed when it goes out of scope, before a program that is started next reads the file.
void WriteFile(const std::string &Path, const std::string &Bytes)
{
    std::ofstream Stream(Path, std::ios::binary | std::ios::trunc);
    Stream << Bytes;
}

bool Contains(const std::string &Text, const std::string &Part)
{
    return Text.find(Part) != std::string::npos;
}

// Adds to the driver's machine the shorthands of these tests. The files they write lie in the
// state directory under fixed names, so a later call with the same name overwrites the earlier
// one.
class AdminTest : public DriverMachineTest
{
protected:
    std::string Path(const std::string &Name) const { return State + "/" + Name; }

    // A .reg file in the state directory, by its path.
    std::string RegFile(const std::string &Name, const std::string &Bytes)
    {
        WriteFile(Path(Name), Bytes);
        return Path(Name);
    }

    // standin try over Lines, handed over as a file.
    RUN_RESULT Try(const std::string &Lines, const std::vector<std::string> &Options = {})
    {
        // The same rows.tsv serves each call; a test that wants the rows again hands them over
        // again.
        WriteFile(Path("rows.tsv"), Lines);
        std::vector<std::string> Args = {"try"};
        Args.insert(Args.end(), Options.begin(), Options.end());
        Args.push_back(Path("rows.tsv"));
        return Standin(Args);
    }

    // Stores the mode and restarts the driver, since a running driver keeps the mode it started
    // with. Call it before adding entries without the persistent flag (2), because those do not
    // outlive the restart. It uses ASSERT and so returns void; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, or a failure in here would not end the test.
    void SetFilterModeAndRestart(unsigned Mode)
    {
        ASSERT_EQ(Standin({"reg", "set", Parameters, "FilterMode", "REG_DWORD", std::to_string(Mode)}).Exit, 0);
        ASSERT_EQ(Standin({"driver", "stop"}).Exit, 0);
        ASSERT_EQ(Standin({"driver", "start"}).Exit, 0);
    }

    std::string Listing() { return Velfo({"/q"}).Out; }
};

//
// A fallback inside a run switches the driver's network state to 0; the
// rows after it see that, as real opens would, but the run sets it back at
// the end, so the same file gives the same rows every time.
//
TEST_F(AdminTest, TryIsADryRunUnlessKeepState)
{
    ASSERT_NO_FATAL_FAILURE(SetFilterModeAndRestart(1));
    ASSERT_EQ(Velfo({"/s", "\\srv\\docs", "\\??\\C:\\cache\\docs", "0"}).Exit, 0);
    ASSERT_EQ(Velfo({"/s", "\\fileserver\\public", "\\Device\\Mup\\backup\\docs", "0"}).Exit, 0);
    ASSERT_EQ(Standin({"server", "fileserver", "down"}).Exit, 0);
    // The first and the third row are the same on purpose. While the network state is 1 the first
    // reaches srv itself, with 0 reparses. The second finds fileserver down, falls back and turns
    // the state to 0. The third then goes to the cache at once, with 1 reparse, although srv is
    // up.
    const std::string Rows = "alice\t\\\\srv\\docs\\a.txt\n"
                             "alice\t\\\\fileserver\\public\\a.txt\n"
                             "alice\t\\\\srv\\docs\\a.txt\n";
    const std::vector<std::string> Expected = {
        "alice\t\\\\srv\\docs\\a.txt\t0x00000000\tSTATUS_SUCCESS\t0\t\\??\\UNC\\srv\\docs\\a.txt",
        "alice\t\\\\fileserver\\public\\a.txt\t0x00000000\tSTATUS_SUCCESS\t1\t\\DEVICE\\MUP\\BACKUP\\DOCS\\a.txt",
        "alice\t\\\\srv\\docs\\a.txt\t0x00000000\tSTATUS_SUCCESS\t1\t\\??\\C:\\CACHE\\DOCS\\a.txt",
    };
    // The second round is the proof: had the first left the state at 0, its first row would show 1
    // reparse and the C: name in place of the UNC path.
    for (int Run = 1; Run <= 2; ++Run) {
        RUN_RESULT First = Try(Rows);
        EXPECT_EQ(First.Exit, 0) << Describe(First);
        EXPECT_EQ(Lines(First.Out), Expected) << "run " << Run;
        EXPECT_EQ(First.Err,
                  "standin: the run changed the network state to 0; set back to 1 (--keep-state keeps it)\n");
    }
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 0 \\??\\UNC\\srv\\docs\\a.txt")
        << "the machine is as the runs found it";

    // Starts from state 1 again, so the rows are the same as before; what differs is the silence
    // on standard error and the state 0 that the plain open below then meets.
    RUN_RESULT Kept = Try(Rows, {"--keep-state"});
    EXPECT_EQ(Lines(Kept.Out), Expected);
    EXPECT_EQ(Kept.Err, "");
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt")
        << "--keep-state keeps the fallback's network state";

    // A run that changes nothing says nothing; with the state already 0 it
    // stays 0.
    RUN_RESULT Quiet = Try("alice\t\\\\srv\\docs\\a.txt\n");
    EXPECT_EQ(Quiet.Err, "");
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt"), "0x00000000 STATUS_SUCCESS 1 \\??\\C:\\CACHE\\DOCS\\a.txt");
}

//
// The port admits one client at a time: while another holds it, the state
// cannot be set back, and the run says so and fails.
//
TEST_F(AdminTest, TryThatCannotSetTheStateBackSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(SetFilterModeAndRestart(1));
    ASSERT_EQ(Velfo({"/s", "\\fileserver\\public", "\\Device\\Mup\\backup\\docs", "0"}).Exit, 0);
    ASSERT_EQ(Standin({"server", "fileserver", "down"}).Exit, 0);

    // A client of the port's socket that connects and stays.
    int Fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(Fd, 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    std::string Socket = State + "/ports/Gorvane";
    // Strictly less, because the copy below takes the terminating zero along: the path and its
    // terminator must both fit into sun_path.
    ASSERT_LT(Socket.size(), sizeof(Address.sun_path));
    memcpy(Address.sun_path, Socket.c_str(), Socket.size() + 1);
    ASSERT_EQ(connect(Fd, (sockaddr *)&Address, sizeof(Address)), 0) << strerror(errno);
    unsigned char Connect[4] = {0, 0, 0, 0};
    // Filled with ones, so that an answer that was not written cannot pass for the four zero bytes
    // that mean the connection was accepted.
    unsigned char Answer[4] = {1, 1, 1, 1};
    ASSERT_EQ(send(Fd, Connect, sizeof(Connect), 0), 4);
    ASSERT_EQ(recv(Fd, Answer, sizeof(Answer), 0), 4);
    EXPECT_EQ(Answer[0] | Answer[1] | Answer[2] | Answer[3], 0) << "connected";

    // The socket stays open across the whole run and is closed right after it, so the port is
    // taken at the moment the state is to be set back.
    RUN_RESULT Busy = Try("alice\t\\\\fileserver\\public\\a.txt\n");
    close(Fd);
    EXPECT_EQ(Busy.Exit, 2) << Describe(Busy);
    // The row was judged and printed before the reset failed: the exit status 2 tells of the
    // reset, not of the opens.
    EXPECT_EQ(Busy.Out, "alice\t\\\\fileserver\\public\\a.txt\t0x00000000\tSTATUS_SUCCESS\t1\t"
                        "\\DEVICE\\MUP\\BACKUP\\DOCS\\a.txt\n");
    // The code is the Win32 error 1238 (0x4D6) under the prefix 0x8007, so the message can be
    // matched against the name behind it.
    EXPECT_EQ(Busy.Err, "standin: cannot set the network state back to 1: 0x800704D6 "
                        "HRESULT_FROM_WIN32(ERROR_CONNECTION_COUNT_LIMIT)\n");
    EXPECT_TRUE(Contains(Standin({"status"}).Out, "\nnetwork state 0\n"));
}

// Takes one row for each way a path can be decided and compares whole lines, so a changed wording
// or column shows up here. The entries differ in their flags: 1 acts at once, 0 is deferred, and 5
// is at once (1) plus per user (4), given with the account it belongs to.
TEST_F(AdminTest, TryExplainTellsWhichEntryDecidedAndWhy)
{
    ASSERT_EQ(Standin({"account", "add", "carol", "--sid", "S-1-5-21-1-2-3-1108"}).Exit, 0);
    ASSERT_EQ(Velfo({"/s", "\\srv\\docs", "\\??\\C:\\cache\\docs", "1"}).Exit, 0);
    ASSERT_EQ(Velfo({"/s", "\\fileserver\\public", "\\Device\\Mup\\backup\\docs", "0"}).Exit, 0);
    ASSERT_EQ(Velfo({"/s", "\\srv\\home", "\\??\\C:\\cache\\home\\carol", "5", "carol"}).Exit, 0);
    const std::string Rows = "alice\t\\\\srv\\docs\\a.txt\n"
                             "alice\t\\\\fileserver\\public\\readme.txt\n"
                             "alice\t\\\\srv\\home\\notes.txt\n"
                             "carol\t\\\\srv\\home\\notes.txt\n"
                             "alice\t\\\\srv\\docs2\\a.txt\n"
                             "alice\t\\\\backup\\docs\\a.txt\n"
                             "alice\t\\??\\C:\\x\n"
                             "nobody\t\\\\srv\\docs\\a.txt\n";
    const std::string Carol = "S-1-5-21-1-2-3-1108";
    // FilterMode 0: a deferred entry whose server is down does not fall back.
    ASSERT_EQ(Standin({"server", "fileserver", "down"}).Exit, 0);
    // The status 1 comes with row 8, whose account is unknown and which therefore was not opened.
    // A failing open alone does not raise it: the JSON run below exits 0 although both of its
    // opens end in an error status.
    RUN_RESULT NoFallback = Try(Rows, {"--explain"});
    EXPECT_EQ(NoFallback.Exit, 1) << Describe(NoFallback);
    // Thirteen columns: user, path, status, its name, reparses, the name reached and an error
    // text, then what --explain adds: the entry's filter name, flags and SID, the decision, and
    // the network state before and after. Fields that do not apply stay empty but keep their tabs.
    // The row for docs2 shows that \SRV\DOCS must end at a component boundary to match.
    EXPECT_EQ(
        Lines(NoFallback.Out),
        (std::vector<std::string>{
            "alice\t\\\\srv\\docs\\a.txt\t0x00000000\tSTATUS_SUCCESS\t1\t\\??\\C:\\CACHE\\DOCS\\a.txt\t\t"
            "\\SRV\\DOCS\t0x1\t\tat once\t1\t1",
            "alice\t\\\\fileserver\\public\\readme.txt\t0xC00000BE\tSTATUS_BAD_NETWORK_PATH\t0\t"
            "\\??\\UNC\\fileserver\\public\\readme.txt\t\t\\FILESERVER\\PUBLIC\t0x0\t\tdeferred, no fallback\t1\t1",
            "alice\t\\\\srv\\home\\notes.txt\t0xC0000034\tSTATUS_OBJECT_NAME_NOT_FOUND\t0\t"
            "\\??\\UNC\\srv\\home\\notes.txt\t\t\t\t\tnone: per-user entry of another user (\\SRV\\HOME)\t1\t1",
            "carol\t\\\\srv\\home\\notes.txt\t0xC000003A\tSTATUS_OBJECT_PATH_NOT_FOUND\t1\t"
            "\\??\\C:\\CACHE\\HOME\\CAROL\\notes.txt\t\t\\SRV\\HOME\t0x5\t" +
                Carol + "\tat once\t1\t1",
            "alice\t\\\\srv\\docs2\\a.txt\t0xC00000CC\tSTATUS_BAD_NETWORK_NAME\t0\t\\??\\UNC\\srv\\docs2\\a.txt\t\t"
            "\t\t\tnone: component boundary (\\SRV\\DOCS covers part of a component)\t1\t1",
            "alice\t\\\\backup\\docs\\a.txt\t0x00000000\tSTATUS_SUCCESS\t0\t\\??\\UNC\\backup\\docs\\a.txt\t\t"
            "\t\t\tnone: no entry\t1\t1",
            "alice\t\\??\\C:\\x\t0x00000000\tSTATUS_SUCCESS\t0\t\\??\\C:\\x\t\t\t\t\tnone: not on the network "
            "volume\t1\t1",
            "nobody\t\\\\srv\\docs\\a.txt\t\t\t\t\tline 8: unknown account 'nobody'\t\t\t\t\t\t",
        }))
        << Describe(NoFallback);

    // FilterMode 1: the deferred entry falls back, and the state changes
    // within the run; the server up again, the share is reached.
    ASSERT_NO_FATAL_FAILURE(SetFilterModeAndRestart(1));
    // The entry has flags 0 and so went away with the restart. The server is still down, since
    // restarting the driver does not touch the servers.
    ASSERT_EQ(Velfo({"/s", "\\fileserver\\public", "\\Device\\Mup\\backup\\docs", "0"}).Exit, 0);
    RUN_RESULT Fallback = Try("alice\t\\\\fileserver\\public\\readme.txt\n"
                              "alice\t\\\\fileserver\\public\\readme.txt\n",
                              {"--explain", "--format", "json"});
    EXPECT_EQ(Fallback.Exit, 0) << Describe(Fallback);
    const std::string Entry = "\"entry\":{\"filter_name\":\"\\\\FILESERVER\\\\PUBLIC\",\"reparse_name\":"
                              "\"\\\\DEVICE\\\\MUP\\\\BACKUP\\\\DOCS\",\"flags\":0,\"sid\":null}";
    // Both opens end in "not found" because the backup share has no readme.txt; the redirection
    // itself worked, as the 1 reparse shows. The same path is decided differently: the first row
    // waits for the server and falls back (state 1 to 0), the second finds the state at 0 and goes
    // to the reparse name at once.
    EXPECT_EQ(
        Lines(Fallback.Out),
        (std::vector<std::string>{
            "{\"user\":\"alice\",\"path\":\"\\\\\\\\fileserver\\\\public\\\\readme.txt\",\"status\":\"0xC0000034\","
            "\"status_name\":\"STATUS_OBJECT_NAME_NOT_FOUND\",\"reparses\":1,\"name\":"
            "\"\\\\DEVICE\\\\MUP\\\\BACKUP\\\\DOCS\\\\readme.txt\"," +
                Entry +
                ",\"decision\":\"deferred then fallback\",\"network_state_before\":1,\"network_state_after\":0}",
            "{\"user\":\"alice\",\"path\":\"\\\\\\\\fileserver\\\\public\\\\readme.txt\",\"status\":\"0xC0000034\","
            "\"status_name\":\"STATUS_OBJECT_NAME_NOT_FOUND\",\"reparses\":1,\"name\":"
            "\"\\\\DEVICE\\\\MUP\\\\BACKUP\\\\DOCS\\\\readme.txt\"," +
                Entry + ",\"decision\":\"at once\",\"network_state_before\":0,\"network_state_after\":0}",
        }));
    ASSERT_EQ(Standin({"server", "fileserver", "up"}).Exit, 0);
    // The JSON run had no --keep-state, so the network state is 1 again. The deferred entry now
    // waits for a server that answers and leaves the state alone: 1 before and 1 after.
    RUN_RESULT Reached = Try("alice\t\\\\fileserver\\public\\readme.txt\n", {"--explain"});
    EXPECT_NE(Reached.Out.find("\t\\FILESERVER\\PUBLIC\t0x0\t\tdeferred and reached\t1\t1\n"), std::string::npos)
        << Describe(Reached);

    // Without a driver, nothing decides.
    ASSERT_EQ(Standin({"driver", "stop"}).Exit, 0);
    RUN_RESULT NoDriver = Try("alice\t\\\\srv\\docs\\a.txt\n", {"--explain"});
    EXPECT_EQ(NoDriver.Out,
              "alice\t\\\\srv\\docs\\a.txt\t0x00000000\tSTATUS_SUCCESS\t0\t\\??\\UNC\\srv\\docs\\a.txt\t\t\t\t\t"
              "none: no driver\t\t\n");
}

//
// What the loader makes of a chain, case by case: the verdict of every
// record and the one line that says where the load ends.
//
TEST_F(AdminTest, RegCheckJudgesEachRecordByTheDriversLoader)
{
    // Each of the two has 12 + 16 bytes of names, so it is 38 bytes long and 40 padded; that is
    // why the second record of these chains is reported at offset 40. The flags 3 are at once (1)
    // and persistent (2).
    const std::string A = Record(u"\\srv\\a", u"\\??\\C:\\a", 3);
    const std::string B = Record(u"\\srv\\b", u"\\??\\C:\\b", 3);
    // A chain, the exit status expected for it and lines that must occur in the output. The lines
    // are a selection: other output is not compared. The exit status is 0 when the load takes the
    // whole chain, and 1 as soon as it stops early, even if each record that was counted did load.
    struct CASE {
        const char *Name;
        std::string Chain;
        int Exit;
        std::vector<std::string> Says;
    } Cases[] = {
        {"all load", A + Record(u"\\srv\\b", u"\\??\\C:\\b", 2, "", true), 0, {"result: 2 of 2 records load"}},
        {"a per-user record without a SID",
         A + Record(u"\\srv\\u", u"\\??\\C:\\u", 7) + Record(u"\\srv\\c", u"\\??\\C:\\c", 3, "", true),
         1,
         {"  does not load: the driver refused it (a per-user entry without a SID); loading stops here",
          "  behind the stop: not loaded",
          "result: 1 of 3 records load; loading stops at record 2 (offset 40): the driver refused it (a per-user "
          "entry without a SID)"}},
        {"a repeat that changes only the flags",
         A + Record(u"\\SRV\\A", u"\\??\\C:\\other", 2) + Record(u"\\srv\\c", u"\\??\\C:\\c", 3, "", true),
         0,
         {"  repeats record 1 (the same filter name and SID): its flags replace that entry's, its reparse name is "
          "ignored",
          "result: 3 of 3 records load"}},
        {"a repeat that turns general into per-user",
         A + Record(u"\\srv\\a", u"\\??\\C:\\a", 7) + B.substr(0, B.size()),
         1,
         {"result: 1 of 3 records load; loading stops at record 2 (offset 40): the driver refused it (a per-user "
          "entry without a SID)"}},
        {"a record that runs past the end",
         A + B.substr(0, 20),
         1,
         {"record 2 at offset 40: size 38, padded 40, next 40",
          "result: 1 of 2 records load; loading stops at record 2 (offset 40): it runs past the end of the value "
          "(a broken chain)"}},
        {"a link past the end",
         Record(u"\\srv\\a", u"\\??\\C:\\a", 3, "", false, 200) + B,
         1,
         {"result: 1 of 1 records load; loading stops after record 1: its NextEntryOffset 200 points past the end "
          "of the value, whose last 42 bytes are not read"}},
        {"a SID of the wrong length",
         Record(u"\\srv\\a", u"\\??\\C:\\a", 7, DomainSid(1108).substr(0, 20), true),
         1,
         {"  SID not valid (20 bytes)", "the driver refused it (its SID is not a valid SID of its length)"}},
    };
    // Two cases in numbers. Cut to 20 bytes, record 2 leaves a value of 60 bytes although its
    // header claims 38 from offset 40 on. With the link 200, record 1 uses 38 of 80 bytes and the
    // remaining 42 are reported as not read; record 2 is not found at all, hence "1 of 1". The SID
    // cut to 20 bytes still counts five subauthorities, which need 28.
    for (const CASE &Case : Cases) {
        std::string File = RegFile("check.reg", ParametersFile(VelformationLine(Case.Chain)));
        RUN_RESULT Check = Standin({"reg", "check", File});
        EXPECT_EQ(Check.Exit, Case.Exit) << Case.Name << "\n" << Describe(Check);
        EXPECT_EQ(Check.Err, "") << Case.Name;
        for (const std::string &Line : Case.Says) {
            EXPECT_TRUE(Contains(Check.Out, Line + "\n")) << Case.Name << ": no line\n" << Line << "\n" << Check.Out;
        }
    }

    // The check ran apart from the machine's driver, whose table is empty.
    EXPECT_TRUE(Contains(Standin({"status"}).Out, "\nentries 0 persistent 0\n"));
}

TEST_F(AdminTest, RegCheckShowsEveryFieldAndTheAccountsOfThisMachine)
{
    ASSERT_EQ(Standin({"account", "add", "carol", "--sid", "S-1-5-21-1-2-3-1108"}).Exit, 0);
    // The same filter name twice is no repeat here, because the SIDs differ. The first record is
    // 10 + 18 + 46 + 28 = 102 bytes, padded to 104; the last is 100 and stays so, which makes the
    // 204 bytes in the output.
    std::string Chain = Record(u"\\srv\\home", u"\\??\\C:\\cache\\home\\carol", 7, DomainSid(1108)) +
                        Record(u"\\srv\\home", u"\\??\\C:\\cache\\home\\dave", 7, DomainSid(1109), true);
    // The mode 3 has a bit set beyond bit 0, to show that the check reports both the stored number
    // and the 1 that the driver makes of it.
    std::string File =
        RegFile("home.reg", ParametersFile(VelformationLine(Chain) + "\"FilterMode\"=dword:00000003\r\n"));
    RUN_RESULT Check = Standin({"reg", "check", File});
    EXPECT_EQ(Check.Exit, 0) << Describe(Check);
    // The whole text is compared. An account unknown on this machine is a warning and leaves the
    // exit status at 0, since the record itself loads.
    EXPECT_EQ(Check.Out, File + "\n"
                                "Velformation: 204 bytes, 2 records\n"
                                "record 1 at offset 0: size 102, padded 104, next 104\n"
                                "  filter name \\srv\\home\n"
                                "  reparse name \\??\\C:\\cache\\home\\carol\n"
                                "  flags 0x7 at once, persistent, per user\n"
                                "  SID S-1-5-21-1-2-3-1108 (carol)\n"
                                "  loads\n"
                                "record 2 at offset 104: size 100, padded 104, next 0\n"
                                "  filter name \\srv\\home\n"
                                "  reparse name \\??\\C:\\cache\\home\\dave\n"
                                "  flags 0x7 at once, persistent, per user\n"
                                "  SID S-1-5-21-1-2-3-1109 (unknown account)\n"
                                "  loads, but its account is unknown here: it applies to nobody on this machine\n"
                                "FilterMode 3: the driver takes 1 (bit 0 only): bit 0 set: a deferred entry falls "
                                "back to its reparse name when the requested path's server cannot be reached\n"
                                "result: 2 of 2 records load\n"
                                "warning: per-user entry of S-1-5-21-1-2-3-1109, an unknown account here\n");

    RUN_RESULT Json = Standin({"reg", "check", "--format", "json", File});
    EXPECT_EQ(Json.Exit, 0);
    EXPECT_TRUE(Contains(Json.Out,
                         "{\"index\":1,\"offset\":0,\"size\":102,\"padded_size\":104,\"next_entry_offset\":104,"
                         "\"flags\":7,\"flag_names\":\"at once, persistent, per user\",\"filter_name\":"
                         "\"\\\\srv\\\\home\",\"reparse_name\":\"\\\\??\\\\C:\\\\cache\\\\home\\\\carol\","
                         "\"sid\":\"S-1-5-21-1-2-3-1108\",\"account\":\"carol\",\"verdict\":\"loads\"}"))
        << Json.Out;
    EXPECT_TRUE(Contains(Json.Out, "\"loaded\":2,\"complete\":true,\"stop\":null,\"filter_mode_in_effect\":1,"
                                   "\"unknown_accounts\":[\"S-1-5-21-1-2-3-1109\"]"))
        << Json.Out;

    // A value the driver keeps of a load that did not take all is shown
    // too; the default KEY is the running machine's Parameters.
    ASSERT_EQ(Standin({"reg", "set", Parameters, "VelformationUnloaded", "REG_BINARY",
                       "000000000400040000005c0041005c004200"})
                  .Exit,
              0);
    // The flags 3 hold the persistent bit, so the driver writes the entry to its Velformation
    // value, which the check of the key then reads.
    ASSERT_EQ(Velfo({"/s", "\\srv\\docs", "\\??\\C:\\cache\\docs", "3"}).Exit, 0);
    RUN_RESULT Key = Standin({"reg", "check"});
    EXPECT_EQ(Key.Exit, 0) << Describe(Key);
    // The names take 18 + 34 = 52 bytes; with the header that is 62, and the value the driver
    // wrote is padded to 64. The filter name comes back in capitals because the driver's table
    // holds it so.
    EXPECT_TRUE(Contains(Key.Out, "HKLM\\" + Parameters + "\nVelformation: 64 bytes, 1 record\n")) << Key.Out;
    EXPECT_TRUE(Contains(Key.Out, "  filter name \\SRV\\DOCS\n")) << Key.Out;
    EXPECT_TRUE(Contains(Key.Out, "VelformationUnloaded: 18 bytes, 1 records, kept by the driver when a load did not "
                                  "take all of Velformation\n  record 1 at offset 0: \\A -> \\B flags 0x0 deferred\n"))
        << Key.Out;
    EXPECT_TRUE(Contains(Key.Out, "FilterMode not set: the driver takes 0 (bit 0 only): bit 0 clear: a deferred entry "
                                  "never falls back; its opens go to the requested path\n"))
        << Key.Out;
}

TEST_F(AdminTest, RegCheckAndDiffRefuseWhatTheyCannotRead)
{
    std::string NotReg = RegFile("plain.reg", "hello\n");
    std::string Good = RegFile("good.reg", ParametersFile(VelformationLine(Record(u"\\a", u"\\b", 2, "", true))));
    // The same missing key gives 1 from check and 2 from diff: diff uses 1 to say that the two
    // sides differ, so an error needs a status of its own.
    struct CASE {
        std::vector<std::string> Args;
        int Exit;
        std::string Err;
    } Cases[] = {
        {{"reg", "check", NotReg},
         1,
         "standin: " + NotReg +
             ": line 1: not a registry file: it must begin with \"Windows Registry Editor Version 5.00\" or "
             "\"REGEDIT4\"\n"},
        {{"reg", "check", Path("missing.reg")}, 1, "standin: " + Path("missing.reg") + ": No such file or directory\n"},
        {{"reg", "check", "SOFTWARE\\Nowhere"}, 1, "standin: no registry key HKLM\\SOFTWARE\\Nowhere\n"},
        {{"reg", "diff", Good, "SOFTWARE\\Nowhere"}, 2, "standin: no registry key HKLM\\SOFTWARE\\Nowhere\n"},
    };
    for (const CASE &Case : Cases) {
        RUN_RESULT Result = Standin(Case.Args);
        EXPECT_EQ(Result.Exit, Case.Exit) << Describe(Result);
        EXPECT_EQ(Result.Err, Case.Err);
        EXPECT_EQ(Result.Out, "");
    }
    // Too many sources, an unknown format, a missing second side, and options that belong to other
    // reg commands. All of them end as usage errors that point to the help.
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"reg", "check", "a", "b"},
          std::vector<std::string>{"reg", "check", "--format", "xml"}, std::vector<std::string>{"reg", "diff", Good},
          std::vector<std::string>{"reg", "query", "--format", "json", "X"},
          std::vector<std::string>{"reg", "export", "--restart-driver", "X", "-"}}) {
        RUN_RESULT Usage = Standin(Args);
        EXPECT_EQ(Usage.Exit, 2) << Describe(Usage);
        EXPECT_TRUE(Contains(Usage.Err, "Try 'standin reg --help'.")) << Describe(Usage);
    }
    RUN_RESULT Help = Standin({"reg", "--help"});
    EXPECT_EQ(Help.Exit, 0);
    EXPECT_TRUE(Contains(Help.Out, "standin reg check [--format text|json] [FILE|KEY]\n")) << Help.Out;

    // A file needs no machine; a key does.
    StopMachine();
    // The file is judged although the machine has been stopped; the key below lives in the
    // machine's registry and cannot be read without it.
    RUN_RESULT File = Standin({"reg", "check", Good});
    EXPECT_EQ(File.Exit, 0) << Describe(File);
    EXPECT_TRUE(Contains(File.Out, "result: 1 of 1 records load\n")) << File.Out;
    RUN_RESULT Key = Standin({"reg", "check"});
    EXPECT_EQ(Key.Exit, 2);
    EXPECT_EQ(Key.Err, "standin: no machine is running on " + State + "\n");
}

TEST_F(AdminTest, RegDiffShowsEntriesAddedRemovedAndChanged)
{
    // The two sides are chosen so that each kind of difference occurs once. \srv\docs is written
    // in other case in the second file and must give no line, because names are compared as the
    // driver holds them, in capitals.
    std::string Before =
        RegFile("before.reg", ParametersFile(VelformationLine(Record(u"\\srv\\docs", u"\\??\\C:\\docs", 3) +
                                                              Record(u"\\srv\\old", u"\\??\\C:\\old", 2) +
                                                              Record(u"\\srv\\pub", u"\\??\\C:\\pub", 2, "", true))));
    std::string After =
        RegFile("after.reg", ParametersFile(VelformationLine(Record(u"\\SRV\\DOCS", u"\\??\\C:\\DOCS", 3) +
                                                             Record(u"\\srv\\pub", u"\\??\\C:\\pub", 3) +
                                                             Record(u"\\srv\\new", u"\\??\\C:\\new", 2, "", true)) +
                                            "\"FilterMode\"=dword:00000001\r\n"));
    RUN_RESULT Diff = Standin({"reg", "diff", Before, After});
    // As with diff(1), 1 says that there are differences and 0 that there are none. The mode is
    // compared by its effect: the first file does not set it, which counts as 0.
    EXPECT_EQ(Diff.Exit, 1) << Describe(Diff);
    EXPECT_EQ(Diff.Out,
              "- \\SRV\\OLD -> \\??\\C:\\OLD flags 0x2 deferred, persistent\n"
              "~ \\SRV\\PUB: \\??\\C:\\PUB flags 0x2 deferred, persistent => \\??\\C:\\PUB flags 0x3 at once, "
              "persistent\n"
              "+ \\SRV\\NEW -> \\??\\C:\\NEW flags 0x2 deferred, persistent\n"
              "~ FilterMode in effect 0 => 1\n");
    RUN_RESULT Same = Standin({"reg", "diff", Before, Before});
    EXPECT_EQ(Same.Exit, 0);
    EXPECT_EQ(Same.Out, "");

    // A key of the running machine against a file.
    ASSERT_EQ(Standin({"reg", "import", "--restart-driver", Before}).Exit, 0);
    // The import restarted the driver, so what is compared is the key after the driver has loaded
    // it; it still describes the same entries as the file.
    RUN_RESULT Key = Standin({"reg", "diff", Parameters, Before});
    EXPECT_EQ(Key.Exit, 0) << Describe(Key);
}

// Follows one import through the states of the driver: running with the old values, restarted,
// stopped, and the machine down. Each stage needs the one before it.
TEST_F(AdminTest, StatusShowsTheDriverAndWhatWaitsForItsNextStart)
{
    std::string File =
        RegFile("two.reg", ParametersFile(VelformationLine(Record(u"\\srv\\a", u"\\??\\C:\\a", 3) +
                                                           Record(u"\\srv\\b", u"\\??\\C:\\b", 3, "", true)) +
                                          "\"FilterMode\"=dword:00000001\r\n"));
    RUN_RESULT Import = Standin({"reg", "import", File});
    EXPECT_EQ(Import.Exit, 0);
    EXPECT_EQ(Import.Err, "standin: the driver Gorvane runs: the imported Parameters take effect at its next start, "
                          "and any change made before then (Velfo /s, /r) replaces them; --restart-driver restarts it "
                          "now\n");
    // The first line holds the process ID and is left out of the comparison. The rest shows the
    // gap the import opens: the stored mode is 1 while 0 is in effect, and the table is still
    // empty.
    std::vector<std::string> Waiting = Lines(Standin({"status"}).Out);
    ASSERT_EQ(Waiting.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(Waiting.begin() + 1, Waiting.end()),
              (std::vector<std::string>{"driver Gorvane loaded", "altitude 137500", "volumes \\Device\\Mup",
                                        "FilterMode in effect 0 stored 1", "network state 1", "entries 0 persistent 0",
                                        "stored Velformation differs from the table's persistent entries (the driver "
                                        "loads it at its next start; a change of a persistent entry before then "
                                        "replaces it)"}));

    RUN_RESULT Restarted = Standin({"reg", "import", "--restart-driver", File});
    EXPECT_EQ(Restarted.Exit, 0) << Describe(Restarted);
    EXPECT_EQ(Restarted.Err, "");
    // The flags 1 lack the persistent bit, so the status below counts 3 entries but 2 persistent
    // ones, and the table still matches the stored value, which holds persistent entries alone.
    ASSERT_EQ(Velfo({"/s", "\\srv\\c", "\\??\\C:\\c", "1"}).Exit, 0);
    ASSERT_EQ(Velfo({"/c", "0"}).Exit, 0);
    RUN_RESULT Json = Standin({"status", "--format", "json"});
    EXPECT_EQ(Json.Exit, 0);
    EXPECT_TRUE(Contains(Json.Out, ",\"driver\":\"loaded\",\"altitude\":\"137500\",\"volumes\":[\"\\\\Device\\\\Mup\"],"
                                   "\"filter_mode_in_effect\":1,\"filter_mode_stored\":1,\"network_state\":0,"
                                   "\"entries\":3,\"persistent_entries\":2,\"velformation_stored\":true,"
                                   "\"table_differs_from_stored\":false,\"stored_value_unread\":false,"
                                   "\"kept_value_pending\":false,\"stored_value_ahead\":false}\n"))
        << Json.Out;

    ASSERT_EQ(Standin({"driver", "stop"}).Exit, 0);
    RUN_RESULT Stopped = Standin({"status", "--format", "json"});
    // What the driver alone knows becomes null, not 0 or false, while values read from the
    // registry, such as the stored mode 1, are still given.
    EXPECT_TRUE(Contains(Stopped.Out, ",\"driver\":\"not loaded\",\"altitude\":\"137500\",\"volumes\":[],"
                                      "\"filter_mode_in_effect\":null,\"filter_mode_stored\":1,\"network_state\":null,"
                                      "\"entries\":null,\"persistent_entries\":null,\"velformation_stored\":true,"
                                      "\"table_differs_from_stored\":null,\"stored_value_unread\":null,"
                                      "\"kept_value_pending\":null,\"stored_value_ahead\":null}\n"))
        << Stopped.Out;
    // With the driver stopped the option has nothing to restart; the import succeeds all the same,
    // says so, and does not start the driver.
    RUN_RESULT Restart = Standin({"reg", "import", "--restart-driver", File});
    EXPECT_EQ(Restart.Exit, 0);
    EXPECT_EQ(Restart.Err, "standin: the driver Gorvane is not loaded: nothing to restart; it reads the imported "
                           "Parameters when it starts\n");

    StopMachine();
    RUN_RESULT Down = Standin({"status", "--format", "json"});
    EXPECT_EQ(Down.Exit, 1);
    EXPECT_EQ(Down.Out, "{\"running\":false,\"state\":\"" + State + "\"}\n");
    // The format is checked before any machine is asked: a wrong one gives the usage status 2 even
    // now, where a right one gives 1.
    EXPECT_EQ(Standin({"status", "--format", "yaml"}).Exit, 2);
}

//
// Over many lines, a run to a terminal shows how far it is; to a file or a
// pipe it shows nothing.
//
TEST_F(AdminTest, TryShowsProgressOnATerminalOnly)
{
    std::string Rows;
    for (int i = 0; i < 2500; ++i) {
        Rows += "alice\t\\\\srv\\docs\\a.txt\n";
    }
    WriteFile(Path("many.tsv"), Rows);
    // The run through the pipe comes before the look for script(1), so this half of the test is
    // done on a machine without that program too.
    RUN_RESULT Piped = Standin({"try", Path("many.tsv")});
    EXPECT_EQ(Piped.Exit, 0);
    EXPECT_EQ(Piped.Err, "");
    if (access("/usr/bin/script", X_OK) != 0) {
        GTEST_SKIP() << "no script(1) to give try a terminal";
    }
    // script(1) gives the command a terminal for its standard error.
    RUN_RESULT Terminal =
        RunProgram("/usr/bin/script",
                   {"-qec", BinPath("standin") + " --state '" + State + "' try '" + Path("many.tsv") + "' >/dev/null",
                    "/dev/null"});
    // script hands on the status of its command because of -e. The command's standard output goes
    // to /dev/null, so what reaches the terminal, and with it Terminal.Out, is its standard error.
    EXPECT_EQ(Terminal.Exit, 0) << Describe(Terminal);
    EXPECT_TRUE(Contains(Terminal.Out, "standin: try: 2500 of 2500 lines")) << Describe(Terminal);
}

} // namespace
