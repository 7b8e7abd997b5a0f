// Velfo end to end against Gorvane where the attack on the landed tree found
// faults: a listing of entries with an empty filter name, which went on for
// ever, names longer than the listing's print buffer on result lines, and a
// persistent change whose save failed, which was reported as a success.
#include "velfo_driver_fixture.h"

#include <gtest/gtest.h>

#include <fltKernel.h>
#include <standin/fltmgr.h>
#include <standin/port.h>
#include <standin/registry.h>

#include <string>

#include "gorvane.h"

namespace velfotest
{
namespace
{

class VelfoFaultsTest : public VelfoDriverFixture
{
};

std::string Line(const std::string &filter, const std::string &reparse, const char *flags)
{
    return "Reparse Information: Reparse from " + filter + " to " + reparse + " Flags: " + flags + " SID: No SID\n";
}

// An entry with an empty filter name matches every path and loses to every
// longer match.  The listing shows it once, wherever it stands, and ends; so
// it does after a restart, the entry being persistent.
TEST_F(VelfoFaultsTest, AnEmptyFilterNameIsListedOnceAndTheListingEnds)
{
    EXPECT_EQ("Processing filter name  Reparse name \\??\\C:\\all Flags 00000003 UserName \n"
              "Successfully set filter \n",
              Velfo({"/s", "", "\\??\\C:\\all", "3"}));
    std::string all = Line("", "\\??\\C:\\ALL", "00000003");
    EXPECT_EQ(all + "Completed filter query\n", Velfo({"/q"}));

    Velfo({"/s", "\\\\srv\\docs", "\\??\\C:\\docs", "2"});
    std::string docs = Line("\\\\SRV\\DOCS", "\\??\\C:\\DOCS", "00000002");
    EXPECT_EQ(all + docs + "Completed filter query\n", Velfo({"/q"}));

    Restart();
    EXPECT_EQ(all + docs + "Completed filter query\n", Velfo({"/q"}));

    EXPECT_EQ("Successfully removed filter \n", Velfo({"/r", ""}));
    EXPECT_EQ(docs + "Completed filter query\n", Velfo({"/q"}));

    // The one empty-named entry whose key would read as the first page's is
    // refused; nothing else changes.
    EXPECT_EQ("Processing filter name  Reparse name  Flags 00000000 UserName \n"
              "Failed to set filter \n",
              Velfo({"/s", "", "", "0"}));
    EXPECT_EQ(docs + "Completed filter query\n", Velfo({"/q"}));
}

// A result line shows the whole filter name, however long; only the listing
// cuts the filter name it shows to its 511-unit buffer.
TEST_F(VelfoFaultsTest, ResultLinesShowTheWholeFilterName)
{
    const std::string name = "\\\\srv\\" + std::string(1000, 'n');
    std::string out = Velfo({"/s", name, "\\??\\C:\\x", "0"});
    EXPECT_EQ("Successfully set filter " + name + "\n", out.substr(out.find('\n') + 1));

    std::string upper = "\\\\SRV\\" + std::string(1000, 'N');
    EXPECT_EQ(Line(upper.substr(0, 511), "\\??\\C:\\X", "00000000") + "Completed filter query\n", Velfo({"/q"}));

    EXPECT_EQ("Successfully removed filter " + name + "\n", Velfo({"/r", name}));
    EXPECT_EQ("Failed to remove filter " + name + " Error 80070057\n", Velfo({"/r", name}));
}

// A registry that refuses a save (no room, a write error) fails the request:
// Velfo prints its failure line, the change is not in the table, and a
// restart loads exactly what the acknowledged requests left.
TEST_F(VelfoFaultsTest, ARefusedSaveIsPrintedAsAFailureAndChangesNothing)
{
    std::string docs = Line("\\\\SRV\\DOCS", "\\??\\C:\\DOCS", "00000002");
    Velfo({"/s", "\\\\srv\\docs", "\\??\\C:\\docs", "2"});

    StandinRegistryFailCall(StandinRegSetValueKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ("Processing filter name \\\\srv\\new Reparse name \\??\\C:\\new Flags 00000002 UserName \n"
              "Failed to set filter \\\\srv\\new\n",
              Velfo({"/s", "\\\\srv\\new", "\\??\\C:\\new", "2"}));
    StandinRegistryFailCall(StandinRegSetValueKey, 0, 0);
    EXPECT_EQ(docs + "Completed filter query\n", Velfo({"/q"}));

    // The last persistent entry's removal deletes the value.
    StandinRegistryFailCall(StandinRegDeleteValueKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ("Failed to remove filter \\\\srv\\docs Error 80070005\n", Velfo({"/r", "\\\\srv\\docs"}));
    StandinRegistryFailCall(StandinRegDeleteValueKey, 0, 0);
    EXPECT_EQ(docs + "Completed filter query\n", Velfo({"/q"}));

    Restart();
    EXPECT_EQ(docs + "Completed filter query\n", Velfo({"/q"}));
}

} // namespace
} // namespace velfotest
