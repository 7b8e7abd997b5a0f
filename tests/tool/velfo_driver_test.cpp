// Velfo end to end against Gorvane: the test process loads the driver, serves
// its port over the machine's sockets in a state directory of its own, and
// runs the tool with STANDIN_STATE pointing there.
#include "velfo_driver_fixture.h"

#include <gtest/gtest.h>

#include <fltKernel.h>
#include <standin/fltmgr.h>
#include <standin/pool.h>
#include <standin/port.h>
#include <standin/registry.h>

#include <set>
#include <string>

#include "gorvane.h"

namespace velfotest
{
namespace
{

// Checks the tool's printed text against the driver's real state. Each Velfo call is a separate
// run of the tool, while the entries live in the driver loaded by the fixture, so what one call
// sets a later /q lists and /r removes. Within a test the order of calls therefore matters; the
// fixture loads the driver anew for each test. Where the tool's output is not enough, a test
// connects to the port itself, and it must disconnect before the tool can get in.
const char kAliceSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

class VelfoDriverTest : public VelfoDriverFixture
{
};

// Builds one line of the /q listing. Callers pass names in upper case, as the listing shows them,
// although the set and remove messages repeat them as typed.
std::string Line(const std::string &filter, const std::string &reparse, const char *flags, const std::string &sid)
{
    return "Reparse Information: Reparse from " + filter + " to " + reparse + " Flags: " + flags + " SID: " + sid +
           "\n";
}

TEST_F(VelfoDriverTest, SetListRemove)
{
    EXPECT_EQ("Completed filter query\n", Velfo({"/q"}));
    EXPECT_EQ("Processing filter name \\\\srv\\docs Reparse name \\??\\C:\\cache\\docs Flags 00000003 UserName \n"
              "Successfully set filter \\\\srv\\docs\n",
              Velfo({"/s", "\\\\srv\\docs", "\\??\\C:\\cache\\docs", "3"}));
    EXPECT_EQ(Line("\\\\SRV\\DOCS", "\\??\\C:\\CACHE\\DOCS", "00000003", "No SID") + "Completed filter query\n",
              Velfo({"/q"}));

    // Setting it again replaces the flags of the same entry.
    Velfo({"/s", "\\\\SRV\\Docs", "\\??\\C:\\elsewhere", "1"});
    // The name matched despite its different case, and only the flags changed: the listing still
    // shows CACHE\DOCS, not the new reparse path.
    EXPECT_EQ(Line("\\\\SRV\\DOCS", "\\??\\C:\\CACHE\\DOCS", "00000001", "No SID") + "Completed filter query\n",
              Velfo({"/q"}));

    EXPECT_EQ("Successfully removed filter \\\\srv\\docs\n", Velfo({"/r", "\\\\srv\\docs"}));
    EXPECT_EQ("Completed filter query\n", Velfo({"/q"}));
    EXPECT_EQ("Failed to remove filter \\\\srv\\docs Error 80070057\n", Velfo({"/r", "\\\\srv\\docs"}));
}

TEST_F(VelfoDriverTest, PerUserEntryOfAnotherAccount)
{
    // The flags argument is decimal and echoed in hexadecimal, so 12 appears as 0000000C. The
    // listing further down shows 00000004 for the same entry, so the bit of value 8 is not listed.
    EXPECT_EQ("Processing filter name \\\\srv\\home Reparse name \\??\\C:\\home\\alice Flags 0000000C UserName alice\n"
              "Successfully set filter \\\\srv\\home\n",
              Velfo({"/s", "\\\\srv\\home", "\\??\\C:\\home\\alice", "12", "alice"}));
    // Set without a user, the same filter name makes a second entry beside alice's instead of
    // replacing it.
    Velfo({"/s", "\\\\srv\\home", "\\??\\C:\\home\\all", "0"});
    EXPECT_EQ(Line("\\\\SRV\\HOME", "\\??\\C:\\HOME\\ALICE", "00000004", kAliceSid) +
                  Line("\\\\SRV\\HOME", "\\??\\C:\\HOME\\ALL", "00000000", "No SID") + "Completed filter query\n",
              Velfo({"/q"}));

    // Only the filter name with alice's SID removes her entry.
    EXPECT_EQ("Failed to remove filter \\\\srv\\home Error 80070057\n", Velfo({"/r", "\\\\srv\\home", "4", "Bob"}));
    EXPECT_EQ("Successfully removed filter \\\\srv\\home\n", Velfo({"/r", "\\\\srv\\home", "4", "alice"}));
    EXPECT_EQ(Line("\\\\SRV\\HOME", "\\??\\C:\\HOME\\ALL", "00000000", "No SID") + "Completed filter query\n",
              Velfo({"/q"}));
    // The entry without a SID still has this filter name, but a removal for alice must not fall
    // back to it.
    EXPECT_EQ("Failed to remove filter \\\\srv\\home Error 80070057\n", Velfo({"/r", "\\\\srv\\home", "4", "alice"}));
}

TEST_F(VelfoDriverTest, RefusedSetPrintsTheFailureLine)
{
    // Makes pool allocations with the node's tag fail until switched off again, so the driver
    // cannot store the entry. The tool must then report the failure, and the query afterwards must
    // find nothing half-added.
    StandinPoolFailTag(GORVANE_TAG_NODE, TRUE);
    EXPECT_EQ("Processing filter name \\\\srv\\docs Reparse name \\??\\C:\\d Flags 00000000 UserName \n"
              "Failed to set filter \\\\srv\\docs\n",
              Velfo({"/s", "\\\\srv\\docs", "\\??\\C:\\d", "0"}));
    StandinPoolFailTag(GORVANE_TAG_NODE, FALSE);
    EXPECT_EQ("Completed filter query\n", Velfo({"/q"}));
}

TEST_F(VelfoDriverTest, NetworkState)
{
    EXPECT_EQ("Successfully set network state to 0\n", Velfo({"/c", "0"}));
    EXPECT_EQ("Successfully set network state to 1\n", Velfo({"/c", "1"}));
    // Values other than 0 and 1 are refused with an error, whereas the text "off" below is read as
    // 0 and accepted.
    EXPECT_EQ("Failed to set network state to 2 Error 80070057\n", Velfo({"/c", "2"}));
    EXPECT_EQ("Failed to set network state to -1 Error 80070057\n", Velfo({"/c", "-1"}));
    EXPECT_EQ("Successfully set network state to 0\n", Velfo({"/c", "off"}));
}

TEST_F(VelfoDriverTest, ListingOverSeveralPagesShowsEveryEntryOnceInTableOrder)
{
    // 40 entries of 284 bytes each: about 11 kB, three pages of 4096 bytes.
    std::string expected;
    for (int i = 0; i < 40; i++) {
        char number[8];
        // Two digits for each index keep the names equally long, so the entries differ in size
        // only through their SIDs.
        snprintf(number, sizeof(number), "%02d", i);
        std::string filter = "\\\\srv\\share" + std::string(number) + "\\" + std::string(50, 'f');
        // The filter name has 64 units and this one 76, together 280 bytes. Forty entries thus
        // carry 11200 bytes of names alone, more than two pages of 4096 can hold.
        std::string reparse = "\\??\\C:\\cache" + std::string(number) + "\\" + std::string(61, 'r');
        const char *flags = i % 2 == 0 ? "1" : "4";
        // An account is passed each time, but only entries with flag 4 are listed with its SID: i
        // = 0 gives Bob with flag 1 and "No SID", i = 1 alice's SID, i = 3 Bob's.
        std::string out = Velfo({"/s", filter, reparse, flags, i % 4 == 1 ? "alice" : "Bob"});
        std::string done = "Successfully set filter " + filter + "\n";
        // Must come before the substr below: the sizes are unsigned, so a shorter output would
        // wrap the start position around and make substr throw.
        ASSERT_GE(out.size(), done.size()) << i;
        ASSERT_EQ(done, out.substr(out.size() - done.size())) << i;
        std::string upperFilter = filter, upperReparse = reparse;
        for (char &ch : upperFilter)
            ch = (char)toupper((unsigned char)ch);
        for (char &ch : upperReparse)
            ch = (char)toupper((unsigned char)ch);
        expected += Line(upperFilter, upperReparse, i % 2 == 0 ? "00000001" : "00000004",
                         i % 2 == 0   ? "No SID"
                         : i % 4 == 1 ? kAliceSid
                                      : "S-1-5-21-1004336348-1177238915-682003330-1002");
    }
    std::string listing = Velfo({"/q"});
    // Comparing the whole output catches an entry lost or repeated at a page boundary as well as a
    // changed order; entries are expected in the order they were set.
    EXPECT_EQ(expected + "Completed filter query\n", listing);
}

TEST_F(VelfoDriverTest, SecondClientIsRefusedWhileThePortIsHeld)
{
    PSTANDIN_PORT_CLIENT client = nullptr;
    // The test process takes the port's one connection itself, so the tool fails on opening the
    // port, whatever command it was given.
    ASSERT_EQ(S_OK, StandinPortConnect(u"\\Gorvane", nullptr, 0, &client));
    EXPECT_EQ("Failed to open communication port Error 800704D6\n", Velfo({"/q"}));
    EXPECT_EQ("Failed to open communication port Error 800704D6\n", Velfo({"/c", "1"}));
    StandinPortDisconnect(client);
    EXPECT_EQ("Completed filter query\n", Velfo({"/q"}));
}

TEST_F(VelfoDriverTest, NonAsciiNamesAreStoredWithTheirUtf16Lengths)
{
    // Both names are 9 bytes of UTF-8 but 8 UTF-16 units.
    EXPECT_EQ("Processing filter name \\\\srv\\d\xC3\xA4 Reparse name \\??\\C:\\\xC3\xA4 Flags 00000000 UserName \n"
              "Successfully set filter \\\\srv\\d\xC3\xA4\n",
              Velfo({"/s", "\\\\srv\\d\xC3\xA4", "\\??\\C:\\\xC3\xA4", "0"}));

    PSTANDIN_PORT_CLIENT client = nullptr;
    ASSERT_EQ(S_OK, StandinPortConnect(u"\\Gorvane", nullptr, 0, &client));
    // Sends the query directly, since the tool's listing does not print the stored lengths. The
    // request is two 32-bit values padded with zeros to 24 bytes.
    Bytes request;
    PutU32(request, CMD_QUERY_FILTERS);
    PutU32(request, 12);
    request.resize(24, 0);
    Bytes reply(4096, 0);
    ULONG returned = 0;
    EXPECT_EQ(S_OK, StandinPortSendMessage(client, request.data(), (ULONG)request.size(), reply.data(),
                                           (ULONG)reply.size(), &returned));
    // Disconnecting before the assertion matters: a failed ASSERT leaves the test at once and
    // would keep the port held. The tool runs below need it free too.
    StandinPortDisconnect(client);
    ASSERT_GE(returned, 10u);
    // Lengths count bytes of UTF-16, so 8 units give 16. A length derived from the UTF-8 text
    // would come to 18.
    EXPECT_EQ(16u, GetU16(reply, 4)) << "FilterNameLength";
    EXPECT_EQ(16u, GetU16(reply, 6)) << "ReparseNameLength";
    EXPECT_EQ(0u, GetU16(reply, 0)) << "one record";

    // Upper-casing reaches beyond ASCII: the letter C3 A4 was stored as C3 84.
    EXPECT_EQ(Line("\\\\SRV\\D\xC3\x84", "\\??\\C:\\\xC3\x84", "00000000", "No SID") + "Completed filter query\n",
              Velfo({"/q"}));
    // The name as typed finds the entry again.
    EXPECT_EQ("Successfully removed filter \\\\srv\\d\xC3\xA4\n", Velfo({"/r", "\\\\srv\\d\xC3\xA4"}));
}

} // namespace
} // namespace velfotest
