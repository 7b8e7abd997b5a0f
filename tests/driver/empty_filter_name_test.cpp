// Entries with an empty filter name in the paged listing: the key copied from
// such an entry has FilterNameLength 0 like the first page's all-zero key, and
// yet the listing must go on after it, show every entry once and end.
#include "driver_test_util.h"

using namespace gvtest;

namespace {

class EmptyFilterNameTest : public DriverTableTest {};

struct Added {
    std::u16string Filter;
    std::u16string Reparse;
    USHORT Flags;
    Bytes Sid;
};

// Tables in which empty-named entries stand first, last and in between, each
// of a kind whose key differs from the all-zero key in another field: the
// flags, the reparse name, the SID.
TEST_F(EmptyFilterNameTest, EveryEntryIsListedOnceAndTheListingEnds)
{
    Bytes alice = UserSid(1001);
    std::vector<std::vector<Added>> tables = {
        {{u"", u"\\??\\C:\\ALL", 0, {}}},
        {{u"", u"", RPF_ALWAYS_REPARSE, {}}},
        {{u"", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE, {}}, {u"\\SRV", u"\\A", 0, {}}},
        {{u"\\SRV", u"\\A", 0, {}}, {u"", u"\\B", 0, {}}},
        {{u"\\SRV", u"\\A", 0, {}}, {u"", u"", RPF_PER_USER, alice}, {u"", u"\\B", 0, {}}, {u"\\X", u"\\Y", 1, {}}},
        {{u"", u"", 0, alice}, {u"\\SRV", u"\\A", 0, alice}, {u"", u"\\C", RPF_ALWAYS_REPARSE, {}}},
    };
    // Pages of one record, of a few records, and of the whole table.
    for (ULONG pageSize : {56u, 96u, 4096u}) {
        for (const auto &table : tables) {
            FreeReparseEntries();
            std::vector<Entry> expected;
            for (const Added &a : table) {
                ASSERT_EQ(STATUS_SUCCESS, Add(a.Filter, a.Reparse, a.Flags, a.Sid));
                expected.push_back(E(a.Filter, a.Reparse, a.Flags, a.Sid));
            }
            EXPECT_EQ(expected, ListTable(pageSize)) << "page size " << pageSize << ", " << table.size() << " entries";
        }
    }
}

// The first page's key keeps its meaning: all zero, it lists from the first
// entry, also when an empty-named entry is in the table; and the key of that
// entry continues after it rather than from the start.
TEST_F(EmptyFilterNameTest, TheAllZeroKeyStillAsksForTheFirstPage)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\SRV", u"\\A", 0));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"", u"\\ALL", 0));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\LAST", u"\\L", 0));

    Bytes reply(4096);
    ULONG returned = 0;
    Bytes zero(sizeof(REPARSE_RECORD), 0);
    ASSERT_EQ(STATUS_SUCCESS, QueryReparseEntries(AsRecord(zero), reply.data(), 4096, &returned));
    auto page = ReadChain(reply.data(), returned);
    ASSERT_EQ(3u, page.size());
    EXPECT_EQ(u"\\SRV", page[0].Filter);

    // A key longer than the header, but all zero, is the first page too.
    Bytes longZero(32, 0);
    ASSERT_EQ(STATUS_SUCCESS, QueryReparseEntries(AsRecord(longZero), reply.data(), 4096, &returned));
    EXPECT_EQ(u"\\SRV", ReadChain(reply.data(), returned).at(0).Filter);

    Bytes key = MakeRecord(u"", u"\\ALL", 0);
    ASSERT_EQ(STATUS_SUCCESS, QueryReparseEntries(AsRecord(key), reply.data(), 4096, &returned));
    EXPECT_EQ(std::vector<Entry>({E(u"\\LAST", u"\\L", 0)}), ReadChain(reply.data(), returned));

    // Keyed by the empty-named entry with other flags: it no longer matches.
    Bytes stale = MakeRecord(u"", u"\\ALL", RPF_ALWAYS_REPARSE);
    EXPECT_EQ(STATUS_NO_MORE_FILES, QueryReparseEntries(AsRecord(stale), reply.data(), 4096, &returned));
}

// The one entry whose key could not be told from the first page's, an empty
// filter name with an empty reparse name, no SID and flags 0, is refused; an
// update that would make an entry so is refused and changes nothing.  It
// would redirect every path to itself, so nothing is lost.
TEST_F(EmptyFilterNameTest, AnEntryThatListsAsTheFirstPageKeyIsRefused)
{
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Add(u"", u"", 0));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Add(u"", u"", 8));   // bits above 0x7 are dropped: flags 0
    EXPECT_EQ(std::vector<Entry>{}, ListTable());

    ASSERT_EQ(STATUS_SUCCESS, Add(u"", u"", RPF_ALWAYS_REPARSE));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Add(u"", u"\\ignored", 0));
    EXPECT_EQ(std::vector<Entry>({E(u"", u"", RPF_ALWAYS_REPARSE)}), ListTable());

    // With a SID, or a reparse name, flags 0 is fine.
    EXPECT_EQ(STATUS_SUCCESS, Add(u"", u"", 0, UserSid(7)));
    EXPECT_EQ(STATUS_SUCCESS, Add(u"", u"\\R", 0, UserSid(8)));
    EXPECT_EQ(3u, ListTable(56).size());
}

}  // namespace
