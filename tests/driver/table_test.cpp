// The entry table through its public routines: add, update, remove and the
// paged listing, with the exact bytes of the records they produce.
#include "driver_test_util.h"

using namespace gvtest;

namespace {

class TableTest : public DriverTableTest {};

// A 20-byte filter name and a 30-byte reparse name.
const std::u16string kFilter20 = u"\\srv\\docs1";
const std::u16string kReparse30 = u"\\??\\C:\\cache12\\";

TEST_F(TableTest, RecordsHaveTheirExactBytes)
{
    ASSERT_EQ(20u, kFilter20.size() * 2);
    ASSERT_EQ(30u, kReparse30.size() * 2);
    Bytes sid = UserSid(1001);
    ASSERT_EQ(28u, sid.size());

    ASSERT_EQ(STATUS_SUCCESS, Add(kFilter20, kReparse30, RPF_ALWAYS_REPARSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs2", kReparse30, RPF_PER_USER, sid));

    Bytes key(sizeof(REPARSE_RECORD), 0);
    Bytes reply(4096, 0xAA);
    ULONG returned = 0;
    ASSERT_EQ(STATUS_SUCCESS, QueryReparseEntries(AsRecord(key), reply.data(), 4096, &returned));
    ASSERT_EQ(64u + 96u, returned);

    // First record: 64 bytes, the next one starts at byte 64.
    std::u16string upperFilter = u"\\SRV\\DOCS1", upperReparse = u"\\??\\C:\\CACHE12\\";
    REPARSE_RECORD h;
    std::memcpy(&h, reply.data(), 10);
    EXPECT_EQ(64, h.NextEntryOffset);
    EXPECT_EQ(RPF_ALWAYS_REPARSE, h.Flags);
    EXPECT_EQ(20, h.FilterNameLength);
    EXPECT_EQ(30, h.ReparseNameLength);
    EXPECT_EQ(0, h.SidLength);
    EXPECT_EQ(0, std::memcmp(reply.data() + 10, upperFilter.data(), 20));
    EXPECT_EQ(0, std::memcmp(reply.data() + 30, upperReparse.data(), 30));
    for (int i = 60; i < 64; i++) EXPECT_EQ(0, reply[i]) << i;

    // Second record: the SID at 60..87 of the record, zeros to 96, and it ends
    // the chain.
    const UCHAR *second = reply.data() + 64;
    std::memcpy(&h, second, 10);
    EXPECT_EQ(0, h.NextEntryOffset);
    EXPECT_EQ(RPF_PER_USER, h.Flags);
    EXPECT_EQ(28, h.SidLength);
    EXPECT_EQ(0, std::memcmp(second + 60, sid.data(), 28));
    for (int i = 88; i < 96; i++) EXPECT_EQ(0, second[i]) << i;

    // The rest of the reply buffer was zero-filled.
    for (size_t i = 160; i < reply.size(); i++) ASSERT_EQ(0, reply[i]) << i;
}

// Each entry is one non-paged block: the node's fixed fields (32 bytes with the
// target's 4-byte pointers, 64 on a 64-bit host), then both names and the SID
// with nothing between them or after them.
TEST_F(TableTest, EachEntryIsOneBlockOfTheNodeAndItsData)
{
    constexpr SIZE_T kNodeBytes = sizeof(void *) == 4 ? 32 : 64;
    Bytes sid = UserSid(1001);
    ASSERT_EQ(STATUS_SUCCESS, Add(kFilter20, kReparse30, RPF_PER_USER, sid));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\a", u"\\b", 0));

    struct Expected {
        SIZE_T Data;
        ULONG SidLength;
    };
    const Expected expected[] = {{20 + 30 + 28, 28}, {4 + 4, 0}};
    PRPNode node = RPListHead;
    for (const Expected &e : expected) {
        ASSERT_NE(nullptr, node);
        POOL_TYPE type;
        ULONG tag = 0;
        SIZE_T size = 0;
        ASSERT_TRUE(StandinPoolQueryBlock(node, &type, &tag, &size));
        EXPECT_EQ(NonPagedPool, type);
        EXPECT_EQ(kTagNode, tag);
        EXPECT_EQ(kNodeBytes + e.Data, size);
        const PUCHAR start = (PUCHAR)node, end = start + size;
        EXPECT_EQ(start + kNodeBytes, (PUCHAR)node->FilterName.Buffer);
        EXPECT_EQ((PUCHAR)node->FilterName.Buffer + node->FilterName.Length, (PUCHAR)node->ReparseName.Buffer);
        EXPECT_EQ(e.SidLength, node->SidLength);
        if (e.SidLength != 0) {
            EXPECT_EQ((PUCHAR)node->ReparseName.Buffer + node->ReparseName.Length, (PUCHAR)node->Sid);
            EXPECT_EQ(end, (PUCHAR)node->Sid + node->SidLength);
        } else {
            EXPECT_EQ(nullptr, node->Sid);
            EXPECT_EQ(end, (PUCHAR)node->ReparseName.Buffer + node->ReparseName.Length);
        }
        node = node->Next;
    }
    EXPECT_EQ(nullptr, node);
    EXPECT_EQ(2 * kNodeBytes + 78 + 8, StandinPoolOutstandingBytesByTag(kTagNode));
}

TEST_F(TableTest, AnUpdateReplacesTheFlagsAlone)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\alt\\docs", RPF_ALWAYS_REPARSE));
    // Same identity in other letter case, another reparse name, flag bits above 7.
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\SRV\\Docs", u"\\elsewhere", 0x000B));

    EXPECT_EQ(std::vector<Entry>({E(u"\\SRV\\DOCS", u"\\ALT\\DOCS", 3)}), ListTable());
}

TEST_F(TableTest, IdentityIsNameAndSid)
{
    Bytes alice = UserSid(1001), bob = UserSid(1002);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\a", 0));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\b", 0, alice));            // general, with a SID
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\c", RPF_PER_USER, bob));   // per-user
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\SRV", u"\\ignored", 2, alice));      // updates the second

    EXPECT_EQ(std::vector<Entry>({E(u"\\SRV", u"\\A", 0), E(u"\\SRV", u"\\B", 2, alice),
                                  E(u"\\SRV", u"\\C", RPF_PER_USER, bob)}),
              ListTable());
}

TEST_F(TableTest, PerUserRefusalsChangeNothing)
{
    Bytes alice = UserSid(1001);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\general", u"\\g", 0, alice));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\peruser", u"\\p", RPF_PER_USER, alice));
    auto before = ListTable();
    ULONG setsBefore = StandinRegistryCallCount(StandinRegSetValueKey);
    ULONG deletesBefore = StandinRegistryCallCount(StandinRegDeleteValueKey);

    struct Case {
        const char *what;
        std::u16string filter;
        USHORT flags;
        Bytes sid;
    } cases[] = {
        {"a per-user record for a general entry", u"\\general", RPF_PER_USER, alice},
        {"a general record for a per-user entry", u"\\PERUSER", 0, alice},
        {"a new per-user entry without a SID", u"\\new", RPF_PER_USER | RPF_PERSISTENT, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Add(c.filter, u"\\x", c.flags, c.sid)) << c.what;
    }

    EXPECT_EQ(before, ListTable());
    EXPECT_EQ(setsBefore, StandinRegistryCallCount(StandinRegSetValueKey));
    EXPECT_EQ(deletesBefore, StandinRegistryCallCount(StandinRegDeleteValueKey));
}

TEST_F(TableTest, RemoveMatchesNameAndSidOnly)
{
    Bytes alice = UserSid(1001);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\one", u"\\1", 1));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\two", u"\\2", RPF_PER_USER, alice));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\three", u"\\3", 0));

    ULONG setsBefore = StandinRegistryCallCount(StandinRegSetValueKey);
    ULONG deletesBefore = StandinRegistryCallCount(StandinRegDeleteValueKey);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Remove(u"\\missing"));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Remove(u"\\two"));                  // the entry has a SID
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Remove(u"\\two", 4, UserSid(1002)));  // another SID
    EXPECT_EQ(setsBefore, StandinRegistryCallCount(StandinRegSetValueKey));
    EXPECT_EQ(deletesBefore, StandinRegistryCallCount(StandinRegDeleteValueKey));

    EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\ONE", 0x7F));   // other flags, other case
    EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\Two", 12, alice));
    EXPECT_EQ(std::vector<Entry>({E(u"\\THREE", u"\\3", 0)}), ListTable());
    EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\three"));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Remove(u"\\three"));
    EXPECT_TRUE(ListTable().empty());
}

TEST_F(TableTest, PagesHoldWholeRecords)
{
    // Three entries of padded size 64 each.
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docsA", kReparse30, 0));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docsB", kReparse30, 0));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docsC", kReparse30, 0));

    Bytes key(sizeof(REPARSE_RECORD), 0);
    Bytes reply(128);
    ULONG returned = 0;
    ASSERT_EQ(STATUS_SUCCESS, QueryReparseEntries(AsRecord(key), reply.data(), 128, &returned));
    EXPECT_EQ(128u, returned);
    auto page = ReadChain(reply.data(), returned);
    ASSERT_EQ(2u, page.size());
    EXPECT_EQ(64, page[0].NextEntryOffset);
    EXPECT_EQ(0, page[1].NextEntryOffset);

    // Keyed by the second record (its nominal size, 62 bytes).
    key.assign(reply.begin() + 64, reply.begin() + 64 + 62);
    ASSERT_EQ(STATUS_SUCCESS, QueryReparseEntries(AsRecord(key), reply.data(), 128, &returned));
    page = ReadChain(reply.data(), returned);
    ASSERT_EQ(1u, page.size());
    EXPECT_EQ(u"\\SRV\\DOCSC", page[0].Filter);

    // Keyed by the last entry: nothing follows, the buffer is untouched.
    key.assign(reply.begin(), reply.begin() + 62);
    std::fill(reply.begin(), reply.end(), 0xAA);
    returned = 77;
    EXPECT_EQ(STATUS_NO_MORE_FILES, QueryReparseEntries(AsRecord(key), reply.data(), 128, &returned));
    EXPECT_EQ(0u, returned);
    EXPECT_EQ(0xAA, reply[0]);

    // Keyed by a record whose flags differ from the stored ones.
    Bytes stale = MakeRecord(u"\\srv\\docsA", kReparse30, RPF_PERSISTENT);
    EXPECT_EQ(STATUS_NO_MORE_FILES, QueryReparseEntries(AsRecord(stale), reply.data(), 128, &returned));

    // A reply buffer of length 0 while entries follow.
    key.assign(sizeof(REPARSE_RECORD), 0);
    returned = 77;
    EXPECT_EQ(STATUS_SUCCESS, QueryReparseEntries(AsRecord(key), nullptr, 0, &returned));
    EXPECT_EQ(0u, returned);

    // A reply buffer smaller than the first record: zero-filled, nothing returned.
    std::fill(reply.begin(), reply.end(), 0xAA);
    returned = 77;
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, QueryReparseEntries(AsRecord(key), reply.data(), 63, &returned));
    EXPECT_EQ(0u, returned);
    for (int i = 0; i < 63; i++) ASSERT_EQ(0, reply[i]) << i;
    EXPECT_EQ(0xAA, reply[63]);
}

TEST_F(TableTest, EmptyTableHasNoMoreFiles)
{
    Bytes key(sizeof(REPARSE_RECORD), 0);
    Bytes reply(64, 0xAA);
    ULONG returned = 5;
    EXPECT_EQ(STATUS_NO_MORE_FILES, QueryReparseEntries(AsRecord(key), reply.data(), 64, &returned));
    EXPECT_EQ(0u, returned);
    EXPECT_EQ(0xAA, reply[0]);
}

TEST_F(TableTest, ResumeKeyFindsItsSidAfterBothNames)
{
    Bytes alice = UserSid(1001), bob = UserSid(1002);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\for\\alice", RPF_PER_USER, alice));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\for\\bob", RPF_PER_USER, bob));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\general", 0));

    // One record per page: every key carries a SID behind a nonempty reparse name.
    int pages = 0;
    auto all = ListTable(72, &pages);
    EXPECT_EQ(3, pages);
    EXPECT_EQ(std::vector<Entry>({E(u"\\SRV", u"\\FOR\\ALICE", RPF_PER_USER, alice),
                                  E(u"\\SRV", u"\\FOR\\BOB", RPF_PER_USER, bob), E(u"\\SRV", u"\\GENERAL", 0)}),
              all);
}

TEST_F(TableTest, ChainFillingItsBufferExactlyStillEnds)
{
    for (int i = 0; i < 5; i++) {
        std::u16string name = u"\\srv\\docs" + std::u16string(1, (char16_t)(u'A' + i));
        ASSERT_EQ(STATUS_SUCCESS, Add(name, kReparse30, 0));
    }
    Bytes key(sizeof(REPARSE_RECORD), 0);
    Bytes reply(5 * 64);
    ULONG returned = 0;
    ASSERT_EQ(STATUS_SUCCESS, QueryReparseEntries(AsRecord(key), reply.data(), (ULONG)reply.size(), &returned));
    EXPECT_EQ(320u, returned);
    auto page = ReadChain(reply.data(), returned);
    ASSERT_EQ(5u, page.size());
    EXPECT_EQ(0, page.back().NextEntryOffset);
}

// Records that are not well formed are refused before anything reads past
// their header; each buffer is exactly as long as its header says, so a read
// beyond it is caught by the address sanitizer.
TEST_F(TableTest, MalformedRecordsAreRefused)
{
    Bytes sid = UserSid(7);
    auto oddFilter = MakeRecord(u"\\srv", u"\\x", 0);
    oddFilter.pop_back();   // keep the data length consistent with the header
    ((PREPARSE_RECORD)oddFilter.data())->FilterNameLength = 7;
    ((PREPARSE_RECORD)oddFilter.data())->ReparseNameLength = 2;

    auto oddReparse = MakeRecord(u"\\srv", u"\\x", 0);
    oddReparse.pop_back();
    ((PREPARSE_RECORD)oddReparse.data())->ReparseNameLength = 3;

    auto sidTooLong = MakeRecord(u"\\srv", u"\\x", RPF_PER_USER, sid);
    sidTooLong.insert(sidTooLong.end(), 4, 0);
    ((PREPARSE_RECORD)sidTooLong.data())->SidLength = 32;   // the SID itself says 28

    auto sidTooShort = MakeRecord(u"\\srv", u"\\x", RPF_PER_USER, sid);
    sidTooShort.resize(sidTooShort.size() - 8);
    ((PREPARSE_RECORD)sidTooShort.data())->SidLength = 20;   // the SID says 28: reading it would overrun

    auto sidBelowHeader = MakeRecord(u"\\srv", u"\\x", RPF_PER_USER, Bytes{1, 1, 0, 0});

    Bytes badRevision = sid;
    badRevision[0] = 2;
    auto sidBadRevision = MakeRecord(u"\\srv", u"\\x", RPF_PER_USER, badRevision);

    Bytes tooMany = MakeSid(std::vector<ULONG>(16, 1));
    auto sidTooManySubAuthorities = MakeRecord(u"\\srv", u"\\x", RPF_PER_USER, tooMany);

    // L = 65518: two bytes more than a chain record can hold.
    auto tooLarge = MakeRecord(u"\\big", std::u16string(32755, u'x'), 0);
    ASSERT_EQ(65518u, tooLarge.size() - 10);

    struct Case {
        const char *what;
        Bytes *record;
    } cases[] = {
        {"odd filter name length", &oddFilter},       {"odd reparse name length", &oddReparse},
        {"SidLength above the SID's length", &sidTooLong}, {"SidLength below the SID's length", &sidTooShort},
        {"SidLength below a SID header", &sidBelowHeader}, {"SID revision 2", &sidBadRevision},
        {"16 sub-authorities", &sidTooManySubAuthorities}, {"data length above 65516", &tooLarge},
    };

    ULONG allocationsBefore = StandinPoolAllocationCount();
    for (const Case &c : cases) {
        EXPECT_EQ(STATUS_INVALID_PARAMETER, AddReparseEntry(AsRecord(*c.record), TRUE)) << c.what;
        ULONG returned = 9;
        Bytes reply(64);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, QueryReparseEntries(AsRecord(*c.record), reply.data(), 64, &returned))
            << c.what;
        EXPECT_EQ(0u, returned);
    }
    EXPECT_EQ(allocationsBefore, StandinPoolAllocationCount());
    EXPECT_TRUE(ListTable().empty());
    bool found = true;
    StoredValue(&found);
    EXPECT_FALSE(found);

    // The largest record a chain can hold is taken.
    auto largest = MakeRecord(u"\\big", std::u16string(32754, u'x'), RPF_PERSISTENT);
    ASSERT_EQ(65516u, largest.size() - 10);
    EXPECT_EQ(STATUS_SUCCESS, AddReparseEntry(AsRecord(largest), TRUE));
    EXPECT_EQ(65528u, StoredValue().size());
}

TEST_F(TableTest, MalformedRemoveRecordsAreRefused)
{
    Bytes sid = UserSid(7);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\x", RPF_PER_USER, sid));

    auto wrongSidLength = MakeRecord(u"\\srv", u"", 4, sid, true);
    wrongSidLength.resize(wrongSidLength.size() - 4);
    ((PREPARSE_RECORD)wrongSidLength.data())->SidLength = 24;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, RemoveReparseEntry(AsRecord(wrongSidLength)));

    auto oddName = MakeRecord(u"\\srv", u"", 4, sid, true);
    ((PREPARSE_RECORD)oddName.data())->FilterNameLength = 7;
    oddName.pop_back();
    EXPECT_EQ(STATUS_INVALID_PARAMETER, RemoveReparseEntry(AsRecord(oddName)));

    EXPECT_EQ(1u, ListTable().size());
}

// A table freed whole (the unload, a failed start) leaves nothing behind
// for the table loaded after it: a stored value whose failed flush could not
// be taken back (the registry's copy ahead of the table) is not repaired by
// the next table's first change of an entry that is not stored, which
// touches no registry value.
TEST_F(TableTest, AFreedTableLeavesNoRepairPendingForTheNextLoad)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\kept", u"\\k", RPF_PERSISTENT));
    // The flush fails and so does the rewrite that would take the change back.
    StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
    StandinRegistryFailCall(StandinRegSetValueKey, 2, STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(STATUS_REGISTRY_IO_FAILED, Add(u"\\new", u"\\n", RPF_PERSISTENT));
    StandinRegistryFailCall(StandinRegFlushKey, 0, 0);
    StandinRegistryFailCall(StandinRegSetValueKey, 0, 0);
    ASSERT_EQ(1u, ReadULongNoFence(&StoredValueAhead)) << "the registry's copy holds the refused change";

    FreeReparseEntries();
    EXPECT_TRUE(ListTable().empty());
    EXPECT_EQ(0u, StandinPoolOutstandingCount());
    LoadPersistentEntries();
    EXPECT_EQ(std::vector<Entry>({E(u"\\KEPT", u"\\K", RPF_PERSISTENT), E(u"\\NEW", u"\\N", RPF_PERSISTENT)}),
              ListTable())
        << "the new table holds what the registry's copy holds";
    const Bytes stored = StoredValue();
    ULONG sets = StandinRegistryCallCount(StandinRegSetValueKey);
    ULONG flushes = StandinRegistryCallCount(StandinRegFlushKey);
    EXPECT_EQ(STATUS_SUCCESS, Add(u"\\temp", u"\\t", 0));
    EXPECT_EQ(sets, StandinRegistryCallCount(StandinRegSetValueKey)) << "an entry that is not stored";
    EXPECT_EQ(flushes, StandinRegistryCallCount(StandinRegFlushKey));
    EXPECT_EQ(stored, StoredValue());
}

TEST_F(TableTest, OutOfMemoryLeavesTheTableAsItWas)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\keep", u"\\k", RPF_PERSISTENT));
    auto before = ListTable();
    Bytes storedBefore = StoredValue();

    StandinPoolFailTag(kTagNode, TRUE);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Add(u"\\new", u"\\n", RPF_PERSISTENT));
    StandinPoolFailTag(kTagNode, FALSE);
    EXPECT_EQ(before, ListTable());
    EXPECT_EQ(storedBefore, StoredValue());
    EXPECT_EQ(1u, StandinPoolOutstandingByTag(kTagNode));

    // Every single allocation of an add with saving, failed in turn: either the
    // node could not be had (nothing changed) or the save lagged (the add
    // stands); no block is left beyond the nodes and the index.
    for (ULONG n = 1; n < 10; n++) {
        StandinPoolFailNth(n);
        NTSTATUS status = Add(u"\\new", u"\\n", RPF_PERSISTENT);
        StandinPoolClearFaults();
        auto now = ListTable();
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            EXPECT_EQ(before, now) << n;
        } else {
            ASSERT_EQ(STATUS_SUCCESS, status) << n;
            EXPECT_EQ(2u, now.size()) << n;
            ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\new"));
        }
        EXPECT_EQ(StandinPoolOutstandingByTag(kTagNode) + StandinPoolOutstandingByTag(kTagIndex),
                  StandinPoolOutstandingCount())
            << n;
    }
}

}  // namespace
