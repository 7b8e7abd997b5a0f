/*++

Module Name:

    machine_lab_test.cpp

Abstract:

    The configuration lab from outside, through the standin program:
    registry files imported and exported, faulty files that change nothing,
    accounts with given SIDs, and `standin try` over lists of users and
    paths, with the driver's per-user and deferred entries.

--*/

#include "machine_harness.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace
{

// Drives a running machine through its command-line client and checks exit status, printed text
// and the files left behind. The fixture starts a fresh machine for each test, with the driver
// when it is built, and keeps the test's own files in a lab folder. A typical test writes a
// registry file or a list of lines there, passes it to standin and compares a later export, query
// or row with the expected text. One helper bypasses the client and talks to the control socket
// itself, to show what the machine refuses on its own.
const std::string Parameters = "SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

std::string ReadFile(const std::string &Path)
{
    std::ifstream Stream(Path, std::ios::binary);
    std::stringstream Text;
    Text << Stream.rdbuf();
    return Text.str();
}

void WriteFile(const std::string &Path, const std::string &Bytes)
{
    std::ofstream Stream(Path, std::ios::binary | std::ios::trunc);
    Stream << Bytes;
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
bool Exists(const std::string &Path)
{
    struct stat st;
    return lstat(Path.c_str(), &st) == 0;
}

// UTF-16LE with BOM from text that is ASCII but for the few characters used.
std::string Utf16(const std::u16string &Text)
{
    // FF FE is the byte order mark of little-endian UTF-16. Each unit then goes out low byte
    // first: the euro sign, U+20AC, becomes AC 20.
    std::string Bytes = "\xFF\xFE";
    for (char16_t ch : Text) {
        Bytes.push_back((char)(ch & 0xFF));
        Bytes.push_back((char)(ch >> 8));
    }
    return Bytes;
}

//
// A file in exactly the form that the platform's registry editor writes,
// with a value of every type and the data that only hex can carry.  Its
// import and export must give back the same bytes.
//
const char16_t EditorsFile[] =
    u"Windows Registry Editor Version 5.00\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab]\r\n"
    u"@=\"the default value\"\r\n"
    u"\"Binary\"=hex:00,07,0e,15,1c,23,2a,31,38,3f,46,4d,54,5b,62,69,70,77,7e,85,8c,93,\\\r\n"
    u"  9a,a1,a8,af,b6,bd,c4,cb,d2,d9,e0,e7,ee,f5,fc,03,0a,11,18,1f,26,2d,34,3b,42,\\\r\n"
    u"  49,50,57\r\n"
    u"\"Dword\"=dword:0000002a\r\n"
    u"\"DwordShort\"=hex(4):01,02,03\r\n"
    u"\"EmptyBinary\"=hex:\r\n"
    u"\"Expand\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\r\n"
    u"  00,25,00,00,00\r\n"
    u"\"Multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\r\n"
    u"\"Name \\\"quoted\\\" \\\\ = ]\"=dword:00000002\r\n"
    u"\"None\"=hex(0):\r\n"
    u"\"NoneWithData\"=hex(0):de,ad\r\n"
    u"\"Qword\"=hex(b):01,02,03,04,05,06,07,08\r\n"
    u"\"Text\"=\"C:\\\\cache \\\"x\\\" caf\u00e9 \u20ac\"\r\n"
    u"\"TextOdd\"=hex(1):41,00,42\r\n"
    u"\"TextWithNul\"=hex(1):41,00,00,00,42,00,00,00\r\n"
    u"\"Type99\"=hex(63):aa\r\n"
    u"\"TypeMax\"=hex(ffffffff):bb,cc\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab\\Empty]\r\n"
    u"\r\n"
    u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab\\Sub]\r\n"
    u"\"X\"=\"y\"\r\n"
    u"\r\n";

// Gives each test a running machine, a folder for its files and shortcuts for the client's
// subcommands. Import, Shell and Try return the whole result, so a test can check a refusal as
// closely as a success.
class LabTest : public MachineTest
{
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Driver has to be known before the machine starts, since it decides on --no-driver. Tests
        // that need driver entries read it again and skip themselves.
        Driver = ProgramExists("Gorvane.so") && ProgramExists("Velfo");
        //
        // The test's files lie in a folder of their own: the state
        // directory itself holds only the machine's files.
        //
        ASSERT_EQ(mkdir((State + "/lab").c_str(), 0700), 0);
        ASSERT_NO_FATAL_FAILURE(
            StartMachine(Driver ? std::vector<std::string>() : std::vector<std::string>{"--no-driver"}));
    }

    std::string File(const char *Name) const { return State + "/lab/" + Name; }

    RUN_RESULT Import(const std::string &Path) { return Standin({"reg", "import", Path}); }

    // The export of a key, which must succeed.
    std::string Export(const std::string &Key)
    {
        // The dash sends the export to standard output. It is UTF-16 with NUL bytes in it, which
        // survive because the output is collected by length, not as a C string.
        RUN_RESULT Result = Standin({"reg", "export", Key, "-"});
        EXPECT_EQ(Result.Exit, 0) << Describe(Result);
        return Result.Out;
    }

    // A shell command with this machine's state, for standard input and a
    // working directory of the test's choosing.
    RUN_RESULT Shell(const std::string &Command)
    {
        // PATH starts with the folder of the built programs, so a bare standin in Command is the
        // one under test. STANDIN_STATE takes the place of --state.
        return RunProgram("/bin/sh", {"-c", Command},
                          {{"STANDIN_STATE", State}, {"PATH", BinPath("") + ":/usr/bin:/bin"}});
    }

    // standin try over Lines, given on standard input.
    RUN_RESULT Try(const std::string &Lines, const std::vector<std::string> &Options = {})
    {
        // Each call overwrites the same try.txt. The options stand in single quotes for the shell,
        // so an option must not contain one.
        WriteFile(File("try.txt"), Lines);
        std::string Command = "standin try";
        for (const std::string &Option : Options) {
            Command += " '" + Option + "'";
        }
        return Shell(Command + " < '" + File("try.txt") + "'");
    }

    bool Driver = false;
};

// Follows the same data through import, query, export, deletion and a second import. The final
// comparison is by bytes, so value order, line wrapping, escapes and the byte order mark have to
// come back unchanged.
TEST_F(LabTest, ImportAndExportGiveBackTheSameBytes)
{
    WriteFile(File("lab.reg"), Utf16(EditorsFile));
    RUN_RESULT Imported = Import(File("lab.reg"));
    ASSERT_EQ(Imported.Exit, 0) << Describe(Imported);
    EXPECT_EQ(Imported.Out + Imported.Err, "");

    RUN_RESULT Query = Standin({"reg", "query", "HKLM\\SOFTWARE\\Lab"});
    EXPECT_EQ(Query.Exit, 0);
    std::vector<std::string> Shown = Lines(Query.Out);
    ASSERT_GE(Shown.size(), 2u);
    EXPECT_EQ(Shown[0], "HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab");
    EXPECT_EQ(Shown[1], "(default) REG_SZ the default value");
    // The eight bytes 01 to 08 are little-endian: 0x0807060504030201 is 578437695752307201.
    EXPECT_NE(Query.Out.find("\nQword REG_QWORD 578437695752307201\n"), std::string::npos) << Query.Out;
    // The type in hex(63) is hexadecimal, and 0x63 is 99 in the name shown.
    EXPECT_NE(Query.Out.find("\nType99 REG_TYPE_99 aa\n"), std::string::npos) << Query.Out;

    // The key is asked for in other letter case and with a short root, yet the export carries the
    // stored spelling and the full root name.
    std::string Exported = Export("hklm\\software\\LAB");
    EXPECT_EQ(Exported, Utf16(EditorsFile)) << "the export is the editor's file, byte for byte";

    // Gone, and back from the export; relative file names are the caller's.
    WriteFile(File("delete.reg"), "REGEDIT4\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab]\r\n");
    ASSERT_EQ(Import(File("delete.reg")).Exit, 0);
    EXPECT_EQ(Standin({"reg", "query", "HKLM\\SOFTWARE\\Lab"}).Exit, 1);
    // Outside quotes the shell turns two backslashes into one, and the C++ literal doubles them
    // again. The quoted command further down needs the C++ doubling alone.
    RUN_RESULT Relative = Shell("cd '" + File("") + "' && standin reg export HKLM\\\\SOFTWARE\\\\Lab again.reg");
    EXPECT_EQ(Relative.Exit, 1) << "the key is gone\n" << Describe(Relative);
    WriteFile(File("exported.reg"), Exported);
    Relative = Shell("cd '" + File("") +
                     "' && standin reg import exported.reg && standin reg export 'HKLM\\SOFTWARE\\Lab' again.reg");
    ASSERT_EQ(Relative.Exit, 0) << Describe(Relative);
    EXPECT_EQ(ReadFile(File("again.reg")), Utf16(EditorsFile));
}

// An import is all or nothing: the parts before the fault would delete one key and create another,
// and neither may show afterwards.
TEST_F(LabTest, AFaultyFileChangesNothing)
{
    WriteFile(File("lab.reg"), Utf16(EditorsFile));
    ASSERT_EQ(Import(File("lab.reg")).Exit, 0);
    // The whole root is exported, so the new key SOFTWARE\Other would show up as well as the loss
    // of SOFTWARE\Lab.
    std::string Before = Export("HKLM");

    // Each file first changes what it can (deletes the key, sets values),
    // then breaks.
    const std::u16string Start = u"Windows Registry Editor Version 5.00\r\n\r\n"
                                 u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab]\r\n"
                                 u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
                                 u"\"Dword\"=dword:00000001\r\n";
    std::string Odd = Utf16(Start + u"\"X\"=dword:2\r\n");
    Odd.pop_back();
    struct CASE {
        std::string File;
        const char *Says;
    };
    const CASE Cases[] = {
        {Utf16(Start + u"\"Chain\"=hex:01,02,\\\r\n"), "line 6: the file ends in the middle of a hex list"},
        {Odd, "line 6: the file ends in the middle of a UTF-16 character"},
        {Utf16(Start + u"\"Chain\"=hex:01,0q\r\n"), "line 6: bad hex digit 'q'"},
        {Utf16(Start + u"\"Chain\"=hex(12345678x):01\r\n"), "line 6: unknown type"},
        {Utf16(Start + u"\"Chain\"=\"no end\r\n"), "line 6: a string without its closing quote"},
        {Utf16(Start + u"\r\n[HKEY_USERS\\S-1-5-18\\Software]\r\n"),
         "line 7: the key HKEY_USERS\\S-1-5-18\\Software lies outside"},
    };
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Says);
        WriteFile(File("bad.reg"), Case.File);
        RUN_RESULT Result = Import(File("bad.reg"));
        EXPECT_EQ(Result.Exit, 1) << Describe(Result);
        // rfind with position 0 can match at the start alone, so this is a test for a prefix.
        EXPECT_EQ(Result.Err.rfind("standin: " + File("bad.reg") + ": line ", 0), 0u) << Describe(Result);
        EXPECT_NE(Result.Err.find(Case.Says), std::string::npos) << Describe(Result);
        EXPECT_NE(Result.Err.find("nothing was imported"), std::string::npos) << Describe(Result);
        EXPECT_EQ(Export("HKLM"), Before) << "the registry is exactly as before";
    }

    // An export writes regular files only: a FIFO that nobody reads from
    // is refused rather than waited on.
    ASSERT_EQ(mkfifo(File("fifo").c_str(), 0600), 0);
    // The FIFO exists already, so --force is needed to get past the refusal of existing files. A
    // client that blocked in open here would hang the test.
    RUN_RESULT Fifo = Standin({"reg", "export", "--force", "HKLM\\SOFTWARE", File("fifo")});
    EXPECT_EQ(Fifo.Exit, 1);
    EXPECT_NE(Fifo.Err.find("fifo: "), std::string::npos) << Describe(Fifo);
    // RunProgram gives the child /dev/null as standard input, so the dash reads an empty file.
    RUN_RESULT Empty = Standin({"reg", "import", "-"});
    EXPECT_EQ(Empty.Exit, 1) << Describe(Empty);
    EXPECT_EQ(Empty.Err, "standin: -: line 1: the file is empty; it must begin with \"Windows Registry Editor Version "
                         "5.00\" or \"REGEDIT4\"; nothing was imported\n");
    EXPECT_EQ(Export("HKLM"), Before);

    RUN_RESULT Missing = Import(File("missing.reg"));
    EXPECT_EQ(Missing.Exit, 1);
    EXPECT_NE(Missing.Err.find("No such file"), std::string::npos) << Describe(Missing);
    EXPECT_EQ(Standin({"reg", "import"}).Exit, 2);
    EXPECT_EQ(Standin({"reg", "export", "HKLM"}).Exit, 2);
    RUN_RESULT NoKey = Standin({"reg", "export", "HKLM\\SOFTWARE\\NoSuchKey", File("x.reg")});
    EXPECT_EQ(NoKey.Exit, 1);
    EXPECT_EQ(NoKey.Err, "standin: no registry key HKLM\\SOFTWARE\\NoSuchKey\n");
    EXPECT_FALSE(Exists(File("x.reg")));
}

//
// A raw request on the control socket, with Fd (when not -1) handed over
// with it; the machine's answer as standin would print it.
//
RUN_RESULT RawRequest(const std::string &State, const std::vector<std::string> &Args, int Fd)
{
    // Exit stays -1 until the answer's closing packet arrives, so a lost connection cannot pass
    // for a status of 0.
    RUN_RESULT Result;
    // SOCK_SEQPACKET keeps message boundaries: the request goes out as one packet, and each recv
    // below returns one packet of the answer.
    int Socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    snprintf(Address.sun_path, sizeof(Address.sun_path), "%s/control", State.c_str());
    if (Socket < 0 || connect(Socket, (struct sockaddr *)&Address, sizeof(Address)) != 0) {
        Result.Err = "cannot connect";
        if (Socket >= 0) {
            close(Socket);
        }
        return Result;
    }
    std::string Packet;
    for (const std::string &Arg : Args) {
        // Each argument ends with a NUL byte, the last one too: reg and import become
        // reg\0import\0, 11 bytes.
        Packet += Arg + '\0';
    }
    struct iovec Vector = {Packet.data(), Packet.size()};
    struct msghdr Message = {};
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    // CMSG_FIRSTHDR lays a cmsghdr over this buffer, so the plain char array needs that type's
    // alignment. CMSG_SPACE includes the trailing padding, while CMSG_LEN further down leaves it
    // out.
    alignas(struct cmsghdr) char chControl[CMSG_SPACE(sizeof(int))] = {};
    if (Fd >= 0) {
        Message.msg_control = chControl;
        Message.msg_controllen = sizeof(chControl);
        struct cmsghdr *pHeader = CMSG_FIRSTHDR(&Message);
        pHeader->cmsg_level = SOL_SOCKET;
        pHeader->cmsg_type = SCM_RIGHTS;
        pHeader->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(pHeader), &Fd, sizeof(int));
    }
    // MSG_NOSIGNAL turns a peer that has hung up into an error return; SIGPIPE would end the test
    // program.
    if (sendmsg(Socket, &Message, MSG_NOSIGNAL) != (ssize_t)Packet.size()) {
        Result.Err = "cannot send";
        close(Socket);
        return Result;
    }
    char chAnswer[65536];
    for (;;) {
        ssize_t cbRead = recv(Socket, chAnswer, sizeof(chAnswer), 0);
        if (cbRead <= 0) {
            break;
        }
        // The first byte names the packet's kind. X with four more bytes ends the answer, and the
        // byte after the X is the exit status; O goes to standard output and other kinds to the
        // error text, without their first byte.
        if (chAnswer[0] == 'X' && cbRead == 5) {
            Result.Exit = (unsigned char)chAnswer[1];
            break;
        }
        (chAnswer[0] == 'O' ? Result.Out : Result.Err).append(chAnswer + 1, (size_t)cbRead - 1);
    }
    close(Socket);
    return Result;
}

//
// The client opens the files of import and export itself: standard input
// in any form, never a link at the last component of an export, never an
// existing file without --force, never a file of the state directory.  The
// machine opens no file by a client's name.
//
TEST_F(LabTest, TheClientOpensTheFilesOfImportAndExport)
{
    const std::u16string Text = u"Windows Registry Editor Version 5.00\r\n\r\n"
                                u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Piped]\r\n"
                                u"\"Dword\"=dword:00000007\r\n";
    WriteFile(File("piped.reg"), Utf16(Text));
    // Two spellings of standard input, each from a redirected file and from a pipe. A pipe can be
    // neither sized nor rewound, so the client has to read it to its end.
    for (const char *pCommand : {"standin reg import - < piped.reg", "standin reg import /dev/stdin < piped.reg",
                                 "cat piped.reg | standin reg import /dev/stdin", "cat piped.reg | standin reg import -"}) {
        SCOPED_TRACE(pCommand);
        (void)Standin({"reg", "delete", "HKLM\\SOFTWARE\\Piped", "Dword"}); // from the case before
        // The value must be absent first, otherwise a leftover from the previous command could
        // stand in for a failed import.
        ASSERT_EQ(Standin({"reg", "query", "HKLM\\SOFTWARE\\Piped", "Dword"}).Exit, 1);
        RUN_RESULT Imported = Shell("cd '" + File("") + "' && " + pCommand);
        EXPECT_EQ(Imported.Exit, 0) << Describe(Imported);
        EXPECT_EQ(Imported.Out + Imported.Err, "");
        RUN_RESULT Query = Standin({"reg", "query", "HKLM\\SOFTWARE\\Piped", "Dword"});
        EXPECT_EQ(Query.Out, "Dword REG_DWORD 7\n") << Describe(Query);
    }

    // An existing file is replaced only with --force.
    const std::string Exported = Export("HKLM\\SOFTWARE\\Piped");
    WriteFile(File("kept.reg"), "mine\n");
    RUN_RESULT Refused = Standin({"reg", "export", "HKLM\\SOFTWARE\\Piped", File("kept.reg")});
    EXPECT_EQ(Refused.Exit, 1) << Describe(Refused);
    EXPECT_EQ(Refused.Err,
              "standin: " + File("kept.reg") + ": exists (give --force to replace it); nothing was written\n");
    EXPECT_EQ(ReadFile(File("kept.reg")), "mine\n");
    RUN_RESULT Forced = Standin({"reg", "export", "--force", "HKLM\\SOFTWARE\\Piped", File("kept.reg")});
    EXPECT_EQ(Forced.Exit, 0) << Describe(Forced);
    EXPECT_EQ(ReadFile(File("kept.reg")), Exported);

    // A link at the last component is not followed, with --force or without.
    WriteFile(File("victim"), "victim\n");
    ASSERT_EQ(symlink(File("victim").c_str(), File("link.reg").c_str()), 0);
    for (bool bForce : {false, true}) {
        SCOPED_TRACE(bForce ? "--force" : "no --force");
        std::vector<std::string> Args = {"reg", "export"};
        if (bForce) {
            Args.push_back("--force");
        }
        Args.insert(Args.end(), {"HKLM\\SOFTWARE\\Piped", File("link.reg")});
        RUN_RESULT Linked = Standin(Args);
        EXPECT_EQ(Linked.Exit, 1) << Describe(Linked);
        // The same message is expected in both rounds, so the link check has to win over the check
        // for an existing file.
        EXPECT_EQ(Linked.Err, "standin: " + File("link.reg") + ": is a symbolic link; nothing was written\n");
        EXPECT_EQ(ReadFile(File("victim")), "victim\n");
    }

    // The state directory's files are the machine's own, new ones too (a
    // planted journal would be the registry's next content).
    const std::string Database = ReadFile(State + "/registry.db");
    // --force rules out the refusal of existing files, so the location alone has to stop these. In
    // the later rounds ln -sfn replaces the link itself; without -n it would follow the link and
    // create a new one inside the state directory.
    for (const char *pName : {"registry.db", "registry.db-journal", "new.reg"}) {
        SCOPED_TRACE(pName);
        std::string Target = State + "/" + pName;
        bool bExisted = Exists(Target);
        RUN_RESULT Own = Standin({"reg", "export", "--force", "HKLM\\SOFTWARE\\Piped", Target});
        EXPECT_EQ(Own.Exit, 1) << Describe(Own);
        EXPECT_EQ(Own.Err, "standin: " + Target +
                               ": lies in the machine's state directory, whose files are the machine's own; nothing "
                               "was written\n");
        EXPECT_EQ(Exists(Target), bExisted);
        // Through a link to the directory, too.
        RUN_RESULT Linked = Shell("ln -sfn '" + State + "' '" + File("statelink") + "' && standin reg export --force " +
                                  "HKLM\\\\SOFTWARE\\\\Piped '" + File("statelink") + "/" + pName + "'");
        EXPECT_EQ(Linked.Exit, 1) << Describe(Linked);
        EXPECT_EQ(Exists(Target), bExisted);
    }
    // A byte comparison after the six attempts: neither the direct path nor the linked one may
    // have touched the database.
    EXPECT_EQ(ReadFile(State + "/registry.db"), Database);

    // The machine itself takes no file name of an import and writes no file
    // of an export, and it takes only a sealed copy for an import.
    RUN_RESULT ByName = RawRequest(State, {"reg", "import", "--", File("piped.reg")}, -1);
    // This request gives the machine a file name and no descriptor. Exit 2 with this error shows
    // that it does not open the name itself.
    EXPECT_EQ(ByName.Exit, 2) << Describe(ByName);
    EXPECT_EQ(ByName.Err, "standin: the machine takes the file of reg import from its client only\n");
    // A descriptor of an ordinary file on disk is no sealed copy: its contents could still change
    // while the machine reads them.
    int Plain = open(File("piped.reg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Plain, 0);
    RUN_RESULT Unsealed = RawRequest(State, {"reg", "import", "--attached", "--", "piped.reg"}, Plain);
    close(Plain);
    EXPECT_EQ(Unsealed.Exit, 2) << Describe(Unsealed);
    EXPECT_EQ(Unsealed.Err, "standin: piped.reg: the client handed over no sealed copy of the file\n");
    RUN_RESULT Written = RawRequest(State, {"reg", "export", "--", "HKLM\\SOFTWARE\\Piped", File("machine.reg")}, -1);
    EXPECT_EQ(Written.Exit, 2) << Describe(Written);
    EXPECT_EQ(Written.Err, "standin: the machine writes reg export to its client only\n");
    EXPECT_FALSE(Exists(File("machine.reg")));
}

TEST_F(LabTest, AccountsWithGivenSids)
{
    const std::string Carol = "S-1-5-21-1004336348-1177238915-682003330-1108";
    RUN_RESULT Added = Standin({"account", "add", "carol", "--sid", Carol});
    ASSERT_EQ(Added.Exit, 0) << Describe(Added);
    EXPECT_EQ(Added.Out, "carol user " + Carol + "\n");
    // A lower-case s and a hexadecimal last part are accepted on input: 0x4d3 is 4 * 256 + 13 * 16
    // + 3 = 1235.
    Added = Standin(
        {"account", "add", "Field Engineers", "--group", "--sid", "s-1-5-21-1004336348-1177238915-682003330-0x4d3"});
    ASSERT_EQ(Added.Exit, 0) << Describe(Added);
    EXPECT_EQ(Added.Out, "Field Engineers group S-1-5-21-1004336348-1177238915-682003330-1235\n")
        << "the SID is kept in its canonical form";

    struct CASE {
        std::vector<std::string> Args;
        int Exit;
        const char *Says;
    };
    // Exit 2 is for text that is no SID or a missing value, exit 1 for a name or well-formed SID
    // that is taken. A SID holds at most 15 subauthorities and the long one has 17; each is 32
    // bits wide, so 99999999999 is too large. The 01108 case is read as decimal 1108, not octal,
    // and so collides with carol's SID, and the name Carol collides with carol in spite of the
    // capital.
    const CASE Cases[] = {
        {{"dave", "--sid", "S-1-5-21-x"}, 2, "is not a SID"},
        {{"dave", "--sid", "S-1"}, 2, "is not a SID"},
        {{"dave", "--sid", "S-2-5-21-1-2-3-4"}, 2, "is not a SID"},
        {{"dave", "--sid", "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}, 2, "is not a SID"},
        {{"dave", "--sid", "S-1-5-21-1-2-3-99999999999"}, 2, "is not a SID"},
        {{"dave", "--sid", "S-1-5-21-1-2-3-4 "}, 2, "is not a SID"},
        {{"dave", "--sid"}, 2, "needs a value"},
        {{"dave", "--sid="}, 2, "--sid needs a SID"},
        {{"Carol", "--sid", "S-1-5-21-1-2-3-4"}, 1, "account carol exists"},
        {{"dave", "--sid", Carol}, 1, "is carol's"},
        {{"dave", "--sid", "S-1-5-21-1004336348-1177238915-682003330-01108"}, 1, "is carol's"},
        {{"dave", "--sid", "S-1-5-18"}, 1, "is SYSTEM's"},
    };
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Says);
        std::vector<std::string> Args = {"account", "add"};
        Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
        RUN_RESULT Result = Standin(Args);
        EXPECT_EQ(Result.Exit, Case.Exit) << Describe(Result);
        EXPECT_NE(Result.Err.find(Case.Says), std::string::npos) << Describe(Result);
    }

    // The account is one of the machine's: it opens files, and it is there
    // after a restart; the next RID of the machine's own domain is unmoved.
    EXPECT_EQ(Open("\\\\srv\\docs\\a.txt", {"--as", "carol"}).substr(0, 11), "0x00000000 ");
    StopMachine();
    // The second machine runs on the same state directory, so carol has to come from what the
    // first one stored.
    ASSERT_NO_FATAL_FAILURE(StartMachine({"--no-driver"}));
    RUN_RESULT List = Standin({"account", "list"});
    EXPECT_NE(List.Out.find("\ncarol user " + Carol + "\n"), std::string::npos) << List.Out;
    RUN_RESULT Next = Standin({"account", "add", "erin"});
    ASSERT_EQ(Next.Exit, 0);
    // The given SIDs end in 1108 and 1235, yet the next account gets 1004: they do not advance the
    // machine's own count.
    EXPECT_NE(Next.Out.find("-1004\n"), std::string::npos) << Next.Out;
}

TEST_F(LabTest, TryRowsAndTheirErrors)
{
    // A row with an empty user is expected to run as the account listed first, so that name is
    // taken from the list rather than written here.
    std::string Owner = Lines(Standin({"account", "list"}).Out)[0];
    Owner = Owner.substr(0, Owner.find(' '));
    std::string Input = "# comments and blank lines make no row\n"
                        "\n"
                        "alice\t\\\\srv\\docs\\a.txt\r\n"
                        "\t\\\\srv\\docs\\missing.txt\n"
                        "carol\t\\\\srv\\docs\\a.txt\n"
                        "Engineering\t\\\\srv\\docs\\a.txt\n"
                        "bob\tsrv\\docs\\a.txt\n"
                        "no tab here\n"
                        "bob\t\\\\srv\\docs\\a.txt\textra\n"
                        "bob\t\\\\srv\\docs\\\"quoted\"\\\x01.txt\n"
                        "bob\t\\\\srv\\docs\\\xC3\n"
                        "bob\t\\\\srv\\docs\\Plans\\b.txt";
    RUN_RESULT Tsv = Try(Input);
    // A line that cannot be run makes the status 1. An open that is answered with an error status
    // does not, as the long list below shows.
    EXPECT_EQ(Tsv.Exit, 1) << Describe(Tsv);
    EXPECT_EQ(Tsv.Err, "");
    // A row that ran has six columns. An error goes into a seventh, after four empty ones, so user
    // and path stay where they are; when the line itself is bad, those two are empty as well and
    // six tabs come before the message.
    std::vector<std::string> Expected = {
        "alice\t\\\\srv\\docs\\a.txt\t0x00000000\tSTATUS_SUCCESS\t0\t\\??\\UNC\\srv\\docs\\a.txt",
        Owner + "\t\\\\srv\\docs\\missing.txt\t0xC0000034\tSTATUS_OBJECT_NAME_NOT_FOUND\t0\t\\??"
                "\\UNC\\srv\\docs\\missing.txt",
        "carol\t\\\\srv\\docs\\a.txt\t\t\t\t\tline 5: unknown account 'carol'",
        "Engineering\t\\\\srv\\docs\\a.txt\t\t\t\t\tline 6: Engineering is a group; a process runs as a user",
        "bob\tsrv\\docs\\a.txt\t\t\t\t\tline 7: bad path 'srv\\docs\\a.txt': give an object name "
        "(\\Device\\Mup\\srv\\docs\\a.txt, \\??\\C:\\x) or a UNC path (\\\\srv\\docs\\a.txt)",
        "\t\t\t\t\t\tline 8: no TAB between the user and the path",
        "\t\t\t\t\t\tline 9: more than one TAB (a path holds none)",
        "\t\t\t\t\t\tline 10: a control character in the line",
        "\t\t\t\t\t\tline 11: not valid UTF-8 text",
        "bob\t\\\\srv\\docs\\Plans\\b.txt\t0x00000000\tSTATUS_SUCCESS\t0\t\\??\\UNC\\srv\\docs\\Plans\\b.txt",
    };
    EXPECT_EQ(Lines(Tsv.Out), Expected);
    EXPECT_FALSE(Exists(State + "/volumes/mup/srv/docs/missing.txt")) << "try creates nothing";

    // In JSON an error takes the place of the status, reparse and name fields, and the backslashes
    // and quotes of a path are escaped.
    RUN_RESULT Json = Try("alice\t\\\\srv\\docs\\a.txt\n"
                          "carol\t\\\\srv\\docs\\\"q\"\n",
                          {"--format", "json"});
    EXPECT_EQ(Json.Exit, 1);
    EXPECT_EQ(Json.Out, "{\"user\":\"alice\",\"path\":\"\\\\\\\\srv\\\\docs\\\\a.txt\",\"status\":\"0x00000000\","
                        "\"status_name\":\"STATUS_SUCCESS\","
                        "\"reparses\":0,\"name\":\"\\\\??\\\\UNC\\\\srv\\\\docs\\\\a.txt\"}\n"
                        "{\"user\":\"carol\",\"path\":\"\\\\\\\\srv\\\\docs\\\\\\\"q\\\"\","
                        "\"error\":\"line 2: unknown account 'carol'\"}\n");

    // Every line ran: 0, whatever the opens answered; the input may be a
    // file, and an empty one asks the machine all the same.
    WriteFile(File("list.tsv"), "alice\t\\\\srv\\docs\\a.txt\nbob\t\\\\srv\\nothing\\x\n");
    RUN_RESULT FromFile = Standin({"try", File("list.tsv")});
    EXPECT_EQ(FromFile.Exit, 0) << Describe(FromFile);
    EXPECT_EQ(Lines(FromFile.Out).size(), 2u);
    RUN_RESULT Empty = Try("");
    EXPECT_EQ(Empty.Exit, 0);
    EXPECT_EQ(Empty.Out, "");

    // More lines than one request holds: every one has its row, in order.
    std::string Many;
    // The lines are 26 characters plus the digits of i, 88890 bytes in total, so the client has to
    // split the list and keep the answers in order.
    for (int i = 0; i < 3000; ++i) {
        Many += "alice\t\\\\srv\\docs\\file" + std::to_string(i) + ".txt\n";
    }
    RUN_RESULT Long = Try(Many);
    EXPECT_EQ(Long.Exit, 0);
    std::vector<std::string> Rows = Lines(Long.Out);
    ASSERT_EQ(Rows.size(), 3000u);
    EXPECT_EQ(Rows[2999], "alice\t\\\\srv\\docs\\file2999.txt\t0xC0000034\tSTATUS_OBJECT_NAME_NOT_FOUND\t0\t\\??"
                          "\\UNC\\srv\\docs\\file2999.txt");

    // Usage errors.
    for (std::vector<std::string> Args : std::vector<std::vector<std::string>>{
             {"try", "--format", "xml"}, {"try", "a", "b"}, {"try", "--format"}, {"try", "--bogus"}}) {
        RUN_RESULT Result = Standin(Args);
        EXPECT_EQ(Result.Exit, 2) << Describe(Result);
        EXPECT_NE(Result.Err.find("usage: standin try"), std::string::npos) << Describe(Result);
    }
    RUN_RESULT Unreadable = Standin({"try", File("no-such-list")});
    // A list that cannot be read gives 2, while a missing file for reg import gives 1.
    EXPECT_EQ(Unreadable.Exit, 2);
    EXPECT_NE(Unreadable.Err.find("No such file"), std::string::npos);
    RUN_RESULT Help = Standin({"try", "--help"});
    EXPECT_EQ(Help.Exit, 0);
    EXPECT_EQ(Help.Out.rfind(
                  "usage: standin try [--format tsv|json|text] [--explain] [--no-header] [--keep-state] [FILE|-]\n", 0),
              0u);
}

TEST_F(LabTest, TryAnswersForPerUserAndDeferredEntries)
{
    if (!Driver) {
        GTEST_SKIP() << "Gorvane.so or Velfo not built in " << BinPath("");
    }
    ASSERT_EQ(Standin({"account", "add", "carol", "--sid", "S-1-5-21-1004336348-1177238915-682003330-1108"}).Exit, 0);
    for (std::vector<std::string> Args :
         std::vector<std::vector<std::string>>{{"/s", "\\srv\\home", "\\??\\C:\\cache\\home\\alice", "7", "alice"},
                                               {"/s", "\\srv\\home", "\\??\\C:\\cache\\home\\bob", "7", "carol"},
                                               {"/s", "\\fileserver\\public", "\\Device\\Mup\\backup\\docs", "2"}}) {
        // The first two entries have the same source and differ in the account named last, so the
        // user who opens the path decides where it leads.
        RUN_RESULT Set = Velfo(Args);
        ASSERT_EQ(Set.Exit, 0) << Describe(Set);
        ASSERT_EQ(Lines(Set.Out).back(), "Successfully set filter " + Args[1]) << Describe(Set);
    }
    // The rows below are answered after the stop and start that follow, so this value and the
    // entries set above have to be kept across them.
    ASSERT_EQ(Standin({"reg", "set", Parameters, "FilterMode", "REG_DWORD", "1"}).Exit, 0);
    ASSERT_EQ(Standin({"driver", "stop"}).Exit, 0);
    ASSERT_EQ(Standin({"driver", "start"}).Exit, 0);

    const std::string Input = "alice\t\\\\srv\\home\\notes.txt\n"
                              "carol\t\\\\srv\\home\\notes.txt\n"
                              "bob\t\\\\srv\\home\\bob\\notes.txt\n"
                              "alice\t\\\\fileserver\\public\\readme.txt\n";
    RUN_RESULT Up = Try(Input);
    EXPECT_EQ(Up.Exit, 0) << Describe(Up);
    // The fifth column counts the reparses. alice and carol ask for the same name and each is sent
    // once to a different folder, with the target in capitals and the rest as typed. bob has no
    // entry, and the public share is up, so both of those rows stay at 0 with their own names.
    EXPECT_EQ(
        Lines(Up.Out),
        (std::vector<std::string>{
            "alice\t\\\\srv\\home\\notes.txt\t0x00000000\tSTATUS_SUCCESS\t1\t\\??\\C:\\CACHE\\HOME\\ALICE\\notes.txt",
            "carol\t\\\\srv\\home\\notes.txt\t0x00000000\tSTATUS_SUCCESS\t1\t\\??\\C:\\CACHE\\HOME\\BOB\\notes.txt",
            "bob\t\\\\srv\\home\\bob\\notes.txt\t0x00000000\tSTATUS_SUCCESS\t0\t\\??\\UNC\\srv\\home\\bob\\notes.txt",
            "alice\t\\\\fileserver\\public\\readme.txt\t0x00000000\tSTATUS_SUCCESS\t0\t\\??"
            "\\UNC\\fileserver\\public\\readme.txt",
        }));

    // The deferred entry: the share first, the fallback once it is down.
    ASSERT_EQ(Standin({"server", "fileserver", "down"}).Exit, 0);
    // The same share that gave 0 reparses above now gives 1, and the name shows the fallback
    // \Device\Mup\backup\docs in capitals with the file name appended.
    RUN_RESULT Down = Try("alice\t\\\\fileserver\\public\\a.txt\n", {"--format", "json"});
    EXPECT_EQ(Down.Exit, 0);
    EXPECT_EQ(Down.Out, "{\"user\":\"alice\",\"path\":\"\\\\\\\\fileserver\\\\public\\\\a.txt\",\"status\":"
                        "\"0x00000000\",\"status_name\":\"STATUS_SUCCESS\","
                        "\"reparses\":1,\"name\":\"\\\\DEVICE\\\\MUP\\\\BACKUP\\\\DOCS\\\\a.txt\"}\n");
}

// Puts damaged data where the driver keeps its stored entries, then reloads the driver. The stop,
// the start and the query must each still succeed.
TEST_F(LabTest, AStoredChainThatIsNotWellFormedLoadsWhatLoads)
{
    if (!Driver) {
        GTEST_SKIP() << "Gorvane.so or Velfo not built in " << BinPath("");
    }
    // One good record (\A -> \B, persistent), then one whose lengths reach
    // far beyond the data, then garbage.
    const std::u16string File =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters]\r\n"
        u"\"Velformation\"=hex:18,00,02,00,04,00,04,00,00,00,5c,00,41,00,5c,00,42,00,00,00,\\\r\n"
        u"  00,00,00,00,ff,ff,07,00,f0,ff,f0,ff,f0,ff,41,41,41\r\n";
    WriteFile(this->File("chain.reg"), Utf16(File));
    ASSERT_EQ(Import(this->File("chain.reg")).Exit, 0);
    RUN_RESULT Stop = Standin({"driver", "stop"});
    EXPECT_EQ(Stop.Exit, 0) << Describe(Stop);
    RUN_RESULT Start = Standin({"driver", "start"});
    ASSERT_EQ(Start.Exit, 0) << Describe(Start);
    RUN_RESULT Query = Velfo({"/q"});
    EXPECT_EQ(Query.Exit, 0);
    // The record before the damage is the one looked for; what becomes of the rest is left open.
    EXPECT_NE(Query.Out.find("\\A"), std::string::npos) << Describe(Query);
    // Anything else the import can hold loads without harm, too.
    for (const char *Data : {"\"Velformation\"=dword:00000001", "\"Velformation\"=hex:", "\"Velformation\"=hex:ff",
                             "\"Velformation\"=hex(7):41,00,00,00"}) {
        // Each round writes the whole value again, so the data of the round before is replaced.
        // The file is in the REGEDIT4 form, with single-byte text and the short root name HKLM.
        WriteFile(this->File("chain.reg"),
                  "REGEDIT4\r\n[HKLM\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters]\r\n" +
                      std::string(Data) + "\r\n");
        ASSERT_EQ(Import(this->File("chain.reg")).Exit, 0);
        ASSERT_EQ(Standin({"driver", "stop"}).Exit, 0);
        ASSERT_EQ(Standin({"driver", "start"}).Exit, 0);
        // Asked after each load, so a driver that started but cannot answer is noticed too.
        EXPECT_EQ(Velfo({"/q"}).Exit, 0);
    }
}

} // namespace
