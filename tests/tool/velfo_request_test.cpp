// Velfo against a stand-in port that records what the tool sends: the switch
// and argument checks, the connection, the exact request of each command, the
// user SID lookup, and every failure line before or after a request.
#include "velfo_harness.h"

#include <gtest/gtest.h>

#include <memory>

namespace velfotest
{
namespace
{

const std::string kUsage = "Usage: Velfo [/s | /r | /q | /d] <reparse filter name> <reparse name> <Flags>\n";
// The line expected when RunVelfo gets an empty state path, so that there is no port to open. A
// port that exists but refuses gives the same text with its own code, as VelfoConnectTest checks.
const std::string kNoPort = "Failed to open communication port Error 80070002\n";

// The requests as the port must receive them, built field by field.
Bytes SetRequest(const std::u16string &filter, const std::u16string &reparse, uint16_t flags, const Bytes &sid)
{
    // Only the variable part is counted here: both names at two bytes per UTF-16 unit, then the
    // SID. The sum is kept in 32 bits because two names that each fit a 16-bit length field can
    // together exceed one.
    uint32_t dataLength = (uint32_t)(filter.size() * 2 + reparse.size() * 2 + sid.size());
    Bytes out;
    PutU32(out, 1);
    // The length field is the variable part plus 12, which is neither the 18 bytes of fixed fields
    // nor the packet size. Names of 20 and 30 characters without a SID give 40 + 60 = 100, so the
    // field holds 112.
    PutU32(out, 12 + dataLength);
    PutU16(out, 0);
    PutU16(out, flags);
    PutU16(out, (uint16_t)(filter.size() * 2));
    PutU16(out, (uint16_t)(reparse.size() * 2));
    PutU16(out, (uint16_t)sid.size());
    PutText(out, filter);
    PutText(out, reparse);
    out.insert(out.end(), sid.begin(), sid.end());
    // Six zero bytes follow the data, so the whole request is 18 + data + 6, or 12 more than its
    // length field. For 100 data bytes that is 124. Leaving them out would make every byte
    // comparison of a set fail.
    out.resize(out.size() + 6, 0);
    return out;
}

// Same layout as SetRequest with command 3, but the reparse length stays 0 and no reparse bytes
// are written, so the SID starts where the filter name ends. For \srv\docs without a SID the data
// is 18 bytes, the length field 30 and the request 42 bytes.
Bytes RemoveRequest(const std::u16string &filter, uint16_t flags, const Bytes &sid)
{
    uint32_t dataLength = (uint32_t)(filter.size() * 2 + sid.size());
    Bytes out;
    PutU32(out, 3);
    PutU32(out, 12 + dataLength);
    PutU16(out, 0);
    PutU16(out, flags);
    PutU16(out, (uint16_t)(filter.size() * 2));
    PutU16(out, 0);
    PutU16(out, (uint16_t)sid.size());
    PutText(out, filter);
    out.insert(out.end(), sid.begin(), sid.end());
    out.resize(out.size() + 6, 0);
    return out;
}

// A fixed 12 bytes with no variable part: the state stands at offset 4, where the set and remove
// requests carry their length.
Bytes StateRequest(uint32_t state)
{
    Bytes out;
    PutU32(out, 4);
    PutU32(out, state);
    PutU32(out, 0);
    return out;
}

// A null text stands for "no SID" and gives an empty array, from which the builders write a SID
// length of 0 and no SID bytes.
Bytes Sid(const char *text)
{
    return text == nullptr ? Bytes() : SidFromText(text);
}

// The comparison is exact, so the tables must spell an account as kAccounts does even where the
// command line uses another case. An unknown name returns null, which Sid turns into an
// expectation that no SID is sent.
const char *AccountSid(const std::string &name)
{
    for (size_t i = 0; i < kAccountCount; i++) {
        if (name == kAccounts[i].Name)
            return kAccounts[i].SidText;
    }
    return nullptr;
}

// A name of the given length: a prefix, then the fill character.
std::string Name(const std::string &prefix, size_t length, char fill)
{
    std::string name = prefix;
    // The length counts the prefix too: Name("\\srv\\", 20, 'a') is the five prefix characters and
    // 15 fills. A prefix longer than the length would be cut.
    name.resize(length, fill);
    return name;
}

std::u16string Wide(const std::string &ascii)
{
    // Each byte becomes one UTF-16 unit, which is right for ASCII only. The cases with other
    // characters therefore spell their expected text as u"" literals.
    return std::u16string(ascii.begin(), ascii.end());
}

class VelfoRequestTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The accounts are written before the port is created, and both are new for each test, so
        // connection and request counts start from nothing.
        state_.WriteDefaultAccounts();
        port_ = std::make_unique<FakePort>(state_.Path());
    }

    // Runs the tool against this test's port and checks what holds for each such run, including
    // the failing ones: exit status 0, nothing on standard error, and no connection left open. A
    // failure can thus be told only from the printed text. The checks are EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    VelfoResult Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        VelfoResult result = RunVelfo(args, state_.Path(), env);
        EXPECT_EQ(0, result.ExitStatus);
        EXPECT_EQ("", result.Err);
        EXPECT_TRUE(port_->AllDisconnected()) << "a connection outlived the run";
        return result;
    }

    TempStateDir state_;
    // Declared after state_ so that it is destroyed first, while the directory it was created on
    // still exists.
    std::unique_ptr<FakePort> port_;
};

std::string Describe(const std::vector<std::string> &args)
{
    std::string text = "Velfo";
    for (const std::string &arg : args)
        text += " '" + arg + "'";
    return text;
}

TEST_F(VelfoRequestTest, UnknownSwitchesPrintUsageWithoutConnecting)
{
    // The upper-case forms show that switches are matched by case, and "/sx" that a valid prefix
    // is not enough. The first entry is a run with no arguments at all.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"/S", "a", "b", "1"}, {"-s", "a", "b", "1"}, {"/d"}, {"/Q"}, {"/C", "1"}, {"s"}, {"/sx"}, {""}, {"/"},
    };
    for (const auto &args : cases) {
        EXPECT_EQ(kUsage, Run(args).Out) << Describe(args);
        // With no machine at all the answer is the same.
        EXPECT_EQ(kUsage, RunVelfo(args, "").Out) << Describe(args);
    }
    // No connection after all these runs proves that the switch is checked before the port is
    // opened.
    EXPECT_EQ(0, port_->Connections());
}

// Here the switch is known, so the order turns round: the tool connects first and counts its
// arguments afterwards. That is why the same command line prints the port failure without a
// machine and the usage line with one.
TEST_F(VelfoRequestTest, TooFewArgumentsAreCountedAfterConnecting)
{
    const std::vector<std::vector<std::string>> cases = {
        {"/s"}, {"/s", "\\srv\\docs"}, {"/s", "\\srv\\docs", "\\??\\C:\\x"}, {"/r"}, {"/c"},
    };
    int expectedConnections = 0;
    for (const auto &args : cases) {
        EXPECT_EQ(kNoPort, RunVelfo(args, "").Out) << Describe(args) << " without a machine";
        EXPECT_EQ(kUsage, Run(args).Out) << Describe(args);
        // Only the run through the fixture reaches this port, so the count grows by one for each
        // case, not two.
        EXPECT_EQ(++expectedConnections, port_->Connections()) << Describe(args);
    }
    EXPECT_TRUE(port_->Requests().empty());
}

// Not a fixture test, because the port must be constructed with the code it refuses with. The bare
// "/s" also prints that code and not the usage line, since the connection comes before the
// argument count.
TEST(VelfoConnectTest, RefusedConnectionIsPrintedForEveryCommand)
{
    TempStateDir state;
    state.WriteDefaultAccounts();
    FakePort port(state.Path(), (int32_t)0x800704D6);
    const std::vector<std::vector<std::string>> cases = {
        {"/s", "a", "b", "4"}, {"/q"}, {"/r", "a"}, {"/c", "1"}, {"/s"},
    };
    for (const auto &args : cases) {
        VelfoResult result = RunVelfo(args, state.Path());
        EXPECT_EQ("Failed to open communication port Error 800704D6\n", result.Out) << Describe(args);
        EXPECT_EQ(0, result.ExitStatus);
    }
    // A refused attempt does not count as a connection.
    EXPECT_EQ(0, port.Connections());
    EXPECT_TRUE(port.Requests().empty());
}

// One set command seen from two sides: the Processing fields are what the tool echoes, the rest is
// what the port receives. They can differ: flags 12 are shown as 0000000C but sent as 4, and the
// user is shown as typed, "ALICE", while the SID is that of "alice".
struct SetCase {
    const char *What;
    std::vector<std::string> Args; // after "/s"
    std::string ProcessingFlags;   // as the Processing line shows them
    std::string ProcessingUser;
    std::u16string Filter; // as the request must carry it
    std::u16string Reparse;
    uint16_t Flags;
    std::string SidOf; // account whose SID is sent; empty for none
};

TEST_F(VelfoRequestTest, SetSendsOneRecordSizedFromItsNames)
{
    const std::string filter20 = Name("\\srv\\", 20, 'a');
    const std::string reparse30 = Name("\\??\\C:\\", 30, 'b');
    // The name depends on who runs the test, so it is asked for at run time. It is expected
    // wherever the user bit is set and no name is given.
    const std::string owner = CurrentUserName();
    // Flags are read as decimal up to the first character that does not fit, so "0x4" is 0, and
    // 99999999999 is held at 7FFFFFFF. The line shows the full value while the request keeps the
    // low three bits: 12 is sent as 4, -1 as 7. A user is looked up only when bit 4 is set, so 3
    // ignores "alice" but 12 does not.
    const std::vector<SetCase> cases = {
        {"20 and 30 characters", {filter20, reparse30, "3"}, "00000003", "", Wide(filter20), Wide(reparse30), 3, ""},
        {"flags 12, named user",
         {"\\srv\\docs", "\\??\\C:\\d", "12", "alice"},
         "0000000C",
         "alice",
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         4,
         "alice"},
        {"flags 0x4 read as 0",
         {"\\srv\\docs", "\\??\\C:\\d", "0x4", "alice"},
         "00000000",
         "",
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         0,
         ""},
        {"flags 3 ignore the user name",
         {"\\srv\\docs", "\\??\\C:\\d", "3", "alice"},
         "00000003",
         "",
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         3,
         ""},
        {"flags 4, current user",
         {"\\srv\\docs", "\\??\\C:\\d", "4"},
         "00000004",
         owner,
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         4,
         owner},
        {"user name in other case",
         {"\\srv\\docs", "\\??\\C:\\d", "6", "ALICE"},
         "00000006",
         "ALICE",
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         6,
         "alice"},
        {"a group's SID",
         {"\\srv\\docs", "\\??\\C:\\d", "5", "Engineering"},
         "00000005",
         "Engineering",
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         5,
         "Engineering"},
        {"a well-known group",
         {"\\srv\\docs", "\\??\\C:\\d", "4", "Administrators"},
         "00000004",
         "Administrators",
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         4,
         "Administrators"},
        {"flags -1: all bits shown, three kept",
         {"\\srv\\docs", "\\??\\C:\\d", "-1", "Bob"},
         "FFFFFFFF",
         "Bob",
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         7,
         "Bob"},
        {"flags with spaces, sign, trailing text",
         {"\\srv\\docs", "\\??\\C:\\d", " \t+2x"},
         "00000002",
         "",
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         2,
         ""},
        {"flags beyond 32 bits",
         {"\\srv\\docs", "\\??\\C:\\d", "99999999999"},
         "7FFFFFFF",
         owner,
         u"\\srv\\docs",
         u"\\??\\C:\\d",
         7,
         owner},
        {"two-byte characters",
         {"\\srv\\d\xC3\xA4t\xC3\xA9n", "\\??\\C:\\\xCF\x83", "1"},
         "00000001",
         "",
         u"\\srv\\d\u00E4t\u00E9n",
         u"\\??\\C:\\\u03C3",
         1,
         ""},
        {"a character outside the BMP",
         {"\\srv\\\xF0\x9F\x98\x80", "\\??\\C:\\x", "0"},
         "00000000",
         "",
         u"\\srv\\\U0001F600",
         u"\\??\\C:\\x",
         0,
         ""},
        {"invalid UTF-8 becomes U+FFFD",
         {"\\srv\\\xFF", "\\??\\C:\\x", "0"},
         "00000000",
         "",
         u"\\srv\\\uFFFD",
         u"\\??\\C:\\x",
         0,
         ""},
        {"empty names", {"", "", "0"}, "00000000", "", u"", u"", 0, ""},
    };
    // The port keeps the requests of all runs in this test, so this index picks out the one that
    // belongs to the current case.
    size_t sent = 0;
    for (const SetCase &c : cases) {
        std::vector<std::string> args{"/s"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        // The current user is compared first and takes its SID from kOwnerSidText(), without being
        // searched for in the account table.
        const char *sidText = c.SidOf.empty() ? nullptr : c.SidOf == owner ? kOwnerSidText() : AccountSid(c.SidOf);
        VelfoResult result = Run(args);
        // The first line echoes the arguments' own bytes, while the success line is expected as
        // the converted name turned back into UTF-8. For the invalid byte FF the two differ: the
        // raw byte first, U+FFFD second.
        EXPECT_EQ("Processing filter name " + c.Args[0] + " Reparse name " + c.Args[1] + " Flags " + c.ProcessingFlags +
                      " UserName " + c.ProcessingUser + "\nSuccessfully set filter " + Utf8(c.Filter) + "\n",
                  result.Out)
            << c.What;
        std::vector<FakePort::Request> requests = port_->Requests();
        // This must be ASSERT: with a request missing, the index below would run past the end. It
        // also catches a command that sends twice.
        ASSERT_EQ(sent + 1, requests.size()) << c.What;
        const FakePort::Request &request = requests[sent++];
        EXPECT_EQ(0u, request.ReplySize) << c.What;
        EXPECT_EQ(SetRequest(c.Filter, c.Reparse, c.Flags, Sid(sidText)), request.Data) << c.What;
    }
}

// Pins the layout with literal numbers, so an error shared by the tool and SetRequest would still
// show. The names take 40 and 60 bytes, the length field is 100 + 12 = 112 and the whole is 112 +
// 12 = 124; flags 0 add no SID.
TEST_F(VelfoRequestTest, SetOfTwentyAndThirtyCharactersIs124Bytes)
{
    Run({"/s", Name("\\srv\\", 20, 'a'), Name("\\??\\C:\\", 30, 'b'), "0"});
    std::vector<FakePort::Request> requests = port_->Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(124u, requests[0].Data.size());
    EXPECT_EQ(112u, GetU32(requests[0].Data, 4));
    EXPECT_EQ(40u, GetU16(requests[0].Data, 12));
    EXPECT_EQ(60u, GetU16(requests[0].Data, 14));
}

TEST_F(VelfoRequestTest, NameLengthsMustFitTheirFields)
{
    // 32767 units are 65534 bytes, the largest even length a field holds.
    const std::string longest = Name("\\srv\\", 32767, 'n');
    VelfoResult fits = Run({"/s", longest, "\\??\\C:\\x", "0"});
    EXPECT_NE(std::string::npos, fits.Out.find("Successfully set filter \\srv\\nnn")) << fits.Out.substr(0, 200);
    std::vector<FakePort::Request> requests = port_->Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(65534u, GetU16(requests[0].Data, 12));
    // 24 is the 18 bytes of fixed fields plus the six trailing zeros, and 16 is the
    // eight-character reparse name.
    EXPECT_EQ(24u + 65534 + 16, requests[0].Data.size());

    // One unit more is 65536 bytes, which a 16-bit field would hold as 0. The loop tries it as a
    // set's filter name, as its reparse name and as a remove's filter name.
    const std::string tooLong = Name("\\srv\\", 32768, 'n');
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"/s", tooLong, "\\??\\C:\\x", "0"}, {"/s", "\\srv\\x", tooLong, "0"}, {"/r", tooLong}}) {
        VelfoResult result = Run(args);
        // Searched for and not compared whole, because a set prints its Processing line with the
        // long name before the conversion fails.
        EXPECT_NE(std::string::npos, result.Out.find("Failed to map string 122\n")) << args[1].size();
        EXPECT_EQ(std::string::npos, result.Out.find("Successfully"));
    }
    // The one request is that of the longest name that fits.
    EXPECT_EQ(1u, port_->Requests().size()) << "nothing is sent for a name that does not fit";
}

// There is no field for a Processing line, since a remove prints only its result; how the flags
// were read shows in the request alone.
struct RemoveCase {
    const char *What;
    std::vector<std::string> Args; // after "/r"
    std::u16string Filter;
    uint16_t Flags;
    std::string SidOf;
};

TEST_F(VelfoRequestTest, RemoveSendsTheSidRightAfterTheFilterName)
{
    const std::string owner = CurrentUserName();
    // Unlike a set, a remove sends its flags without masking to three bits, so 12 stays 12. Only
    // the 16-bit field narrows them: 65541 is 65536 + 5 and arrives as 5, whose user bit still
    // brings in Bob's SID.
    const std::vector<RemoveCase> cases = {
        {"no flags", {"\\srv\\docs"}, u"\\srv\\docs", 0, ""},
        {"flags 12, named user: not masked", {"\\srv\\docs", "12", "alice"}, u"\\srv\\docs", 12, "alice"},
        {"flags 4, current user", {"\\srv\\docs", "4"}, u"\\srv\\docs", 4, owner},
        {"flags 2 ignore the user name", {"\\srv\\docs", "2", "alice"}, u"\\srv\\docs", 2, ""},
        {"only the low 16 bits", {"\\srv\\docs", "65541", "Bob"}, u"\\srv\\docs", 5, "Bob"},
        {"flags without digits", {"\\srv\\docs", "all"}, u"\\srv\\docs", 0, ""},
        {"two-byte characters", {"\\srv\\d\xC3\xA4"}, u"\\srv\\d\u00E4", 0, ""},
    };
    size_t sent = 0;
    for (const RemoveCase &c : cases) {
        std::vector<std::string> args{"/r"};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        const char *sidText = c.SidOf.empty() ? nullptr : c.SidOf == owner ? kOwnerSidText() : AccountSid(c.SidOf);
        VelfoResult result = Run(args);
        EXPECT_EQ("Successfully removed filter " + Utf8(c.Filter) + "\n", result.Out) << c.What;
        std::vector<FakePort::Request> requests = port_->Requests();
        ASSERT_EQ(sent + 1, requests.size()) << c.What;
        EXPECT_EQ(0u, requests[sent].ReplySize) << c.What;
        EXPECT_EQ(RemoveRequest(c.Filter, c.Flags, Sid(sidText)), requests[sent].Data) << c.What;
        sent++;
    }
}

// Sent and Shown are the same 32 bits, read unsigned in the request and signed in the output: "-5"
// is sent as FFFFFFFB and shown as -5.
struct StateCase {
    std::string Argument;
    uint32_t Sent;
    std::string Shown;
};

TEST_F(VelfoRequestTest, NetworkStateSendsAnyValueAndShowsTheDriversAnswer)
{
    // The stand-in port answers like the driver: 0 and 1 taken, others refused.
    port_->SetHandler([](const FakePort::Request &request, size_t) {
        FakePort::Reply reply;
        reply.Result = GetU32(request.Data, 4) <= 1 ? 0 : (int32_t)0x80070057;
        return reply;
    });
    // Values beyond 32 signed bits stop at the nearest limit, so 2147483648 becomes 2147483647,
    // and text without leading digits counts as 0. In the last two cases the literal is split
    // because a hexadecimal escape takes in every hex digit that follows: "\x081" would be a
    // single escape.
    const std::vector<StateCase> cases = {
        {"1", 1, "1"},
        {"0", 0, "0"},
        {"2", 2, "2"},
        {"10", 10, "10"},
        {"abc", 0, "0"},
        {"-5", 0xFFFFFFFB, "-5"},
        {"  +1 and more", 1, "1"},
        {"0x1", 0, "0"},
        {"2147483648", 0x7FFFFFFF, "2147483647"},
        {"-2147483649", 0x80000000, "-2147483648"},
        {"-2147483648", 0x80000000, "-2147483648"},   // the most negative value, exactly
        {"-0", 0, "0"},
        {"\t\n\v\f\r1", 1, "1"},   // the white space that comes before a number
        {"\x08" "1", 0, "0"},         // the units just outside it are not
        {"\x0E" "1", 0, "0"},
    };
    size_t sent = 0;
    for (const StateCase &c : cases) {
        VelfoResult result = Run({"/c", c.Argument});
        // Repeats the handler's rule, so that the expected line follows the answer the port gave.
        // The value itself is sent either way, as the comparison below shows.
        if (c.Sent <= 1) {
            EXPECT_EQ("Successfully set network state to " + c.Shown + "\n", result.Out) << c.Argument;
        } else {
            EXPECT_EQ("Failed to set network state to " + c.Shown + " Error 80070057\n", result.Out) << c.Argument;
        }
        std::vector<FakePort::Request> requests = port_->Requests();
        ASSERT_EQ(sent + 1, requests.size()) << c.Argument;
        EXPECT_EQ(StateRequest(c.Sent), requests[sent].Data) << c.Argument;
        EXPECT_EQ(0u, requests[sent].ReplySize) << c.Argument;
        sent++;
    }
}

TEST_F(VelfoRequestTest, RefusedRequestsPrintTheFilterNameAlone)
{
    // Every request is refused with one code, yet only the remove prints it; a failed set names
    // the filter and no code.
    port_->SetHandler([](const FakePort::Request &, size_t) {
        FakePort::Reply reply;
        reply.Result = (int32_t)0x80070057;
        return reply;
    });
    EXPECT_EQ("Processing filter name \\srv\\docs Reparse name \\??\\C:\\cache Flags 00000004 UserName alice\n"
              "Failed to set filter \\srv\\docs\n",
              Run({"/s", "\\srv\\docs", "\\??\\C:\\cache", "4", "alice"}).Out);
    EXPECT_EQ("Failed to remove filter \\srv\\docs Error 80070057\n", Run({"/r", "\\srv\\docs", "4", "alice"}).Out);
    // Both requests did arrive, so the failure lines come from the port's answer and not from a
    // check before sending.
    EXPECT_EQ(2u, port_->Requests().size());
}

// The driver's failure codes as a remove and a network-state change print
// them: eight upper-case hexadecimal digits, letters included.
TEST_F(VelfoRequestTest, FailureCodesArePrintedInUpperCaseHex)
{
    // Between them the codes contain each of the letters A to F, so a lower-case digit could not
    // go unnoticed. The handler is replaced on each pass and copies the code it returns.
    for (uint32_t code : {0x800700B7u, 0x800705AAu, 0x8007000Du, 0xC00000BEu, 0x8000000Fu}) {
        port_->SetHandler([code](const FakePort::Request &, size_t) {
            FakePort::Reply reply;
            reply.Result = (int32_t)code;
            return reply;
        });
        // Eight digits and the terminating zero.
        char hex[9];
        snprintf(hex, sizeof hex, "%08X", code);
        EXPECT_EQ("Failed to remove filter \\srv\\docs Error " + std::string(hex) + "\n",
                  Run({"/r", "\\srv\\docs"}).Out);
        EXPECT_EQ("Failed to set network state to 1 Error " + std::string(hex) + "\n", Run({"/c", "1"}).Out);
    }
}

// 600 characters must come back uncut in the printed line, and as 1200 bytes in the request's
// filter length.
TEST_F(VelfoRequestTest, LongNamesOnResultLinesAreShownWhole)
{
    const std::string name = Name("\\srv\\", 600, 'q');
    VelfoResult result = Run({"/r", name});
    EXPECT_EQ("Successfully removed filter " + name + "\n", result.Out);
    std::vector<FakePort::Request> requests = port_->Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(1200u, GetU16(requests[0].Data, 12)) << "the request carries the whole name";
}

// Also used by the test of failed conversions and allocations. Env holds the faults to inject, as
// function, number of the call and, where given, the error code that the tool is then expected to
// print.
struct LookupFailureCase {
    const char *What;
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    std::string Out;
};

TEST_F(VelfoRequestTest, FailedSidLookupsEndTheRunWithNothingSent)
{
    const std::string name99 = Name("nobody", 99, 'z');
    const std::string name100 = Name("nobody", 100, 'z');
    const std::string name200 = Name("alice", 200, 'z');
    // The names of 99 and 100 characters mark the limit: the first is looked up and not found
    // (1332), the second is rejected for its length (122). No expected text contains a Processing
    // line, so a set resolves its user before printing one.
    const std::vector<LookupFailureCase> cases = {
        {"unknown account", {"/s", "a", "b", "4", "nobody"}, {}, "Failed to retrieve caller's SID Error 1332\n"},
        {"unknown account, remove", {"/r", "a", "4", "nobody"}, {}, "Failed to retrieve caller's SID Error 1332\n"},
        {"99 characters are looked up",
         {"/s", "a", "b", "4", name99},
         {},
         "Failed to retrieve caller's SID Error 1332\n"},
        {"100 characters do not fit",
         {"/s", "a", "b", "4", name100},
         {},
         "Failed to retrieve caller's SID Error 122\n"},
        {"200 characters do not fit, remove",
         {"/r", "a", "4", name200},
         {},
         "Failed to retrieve caller's SID Error 122\n"},
        {"user name unavailable",
         {"/s", "a", "b", "4"},
         {"STANDIN_USER_FAULTS=GetUserNameA:1:5"},
         "Failed to retrieve user name Error 5\n"},
        {"user name unavailable, remove",
         {"/r", "a", "4"},
         {"STANDIN_USER_FAULTS=GetUserNameA:1:1332"},
         "Failed to retrieve user name Error 1332\n"},
        {"lookup fails",
         {"/s", "a", "b", "4", "alice"},
         {"STANDIN_USER_FAULTS=LookupAccountNameA:1:122"},
         "Failed to retrieve caller's SID Error 122\n"},
    };
    for (const LookupFailureCase &c : cases) {
        EXPECT_EQ(c.Out, Run(c.Args, c.Env).Out) << c.What;
    }
    EXPECT_TRUE(port_->Requests().empty());
    // Each case still connected once: the lookup comes after the port is opened and before
    // anything is sent.
    EXPECT_EQ((int)cases.size(), port_->Connections());
}

TEST_F(VelfoRequestTest, FailedConversionsAndAllocationsSendNothing)
{
    // Flags 0 need no user, so the line ends in "UserName " and nothing more. It is printed before
    // the names are converted, and so stands in front of the conversion errors of a set.
    const std::string processing =
        "Processing filter name \\srv\\docs Reparse name \\??\\C:\\d Flags 00000000 UserName \n";
    // The filter name is converted first and the reparse name second, which is why calls 1 and 2
    // are made to fail in turn. A failed allocation prints no message of its own: a set leaves
    // just its Processing line, a remove or state change no output at all.
    const std::vector<LookupFailureCase> cases = {
        {"filter name",
         {"/s", "\\srv\\docs", "\\??\\C:\\d", "0"},
         {"STANDIN_USER_FAULTS=MultiByteToWideChar:1:1113"},
         processing + "Failed to map string 1113\n"},
        {"reparse name",
         {"/s", "\\srv\\docs", "\\??\\C:\\d", "0"},
         {"STANDIN_USER_FAULTS=MultiByteToWideChar:2:87"},
         processing + "Failed to map string 87\n"},
        {"remove",
         {"/r", "\\srv\\docs"},
         {"STANDIN_USER_FAULTS=MultiByteToWideChar:1:1113"},
         "Failed to map string 1113\n"},
        {"no memory, set", {"/s", "\\srv\\docs", "\\??\\C:\\d", "0"}, {"STANDIN_USER_FAULTS=HeapAlloc:1"}, processing},
        {"no memory, remove", {"/r", "\\srv\\docs"}, {"STANDIN_USER_FAULTS=HeapAlloc:1"}, ""},
        {"no memory, state", {"/c", "1"}, {"STANDIN_USER_FAULTS=HeapAlloc:1"}, ""},
    };
    for (const LookupFailureCase &c : cases) {
        EXPECT_EQ(c.Out, Run(c.Args, c.Env).Out) << c.What;
    }
    EXPECT_TRUE(port_->Requests().empty());
    EXPECT_EQ((int)cases.size(), port_->Connections());
}

} // namespace
} // namespace velfotest
