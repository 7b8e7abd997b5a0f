// The index's side of the table's order and of its bounds: a node linked
// anywhere in the list (LinkReparseNode takes any place, not only the tail)
// heads its name exactly when it comes before the name's other general
// entries, with the name's head in a bucket or in the stash, and the table
// freed whole forgets its slots and its key; a lookup reads the path no
// further than the longest stored name and the unit after it, a bound made
// exact again by a shrink and by the table freed whole.
#include "driver_test_util.h"
#include "gorvanewalk.h"

#include <standin/random.h>

#include <sys/mman.h>
#include <unistd.h>

using namespace gvtest;

namespace
{

class IndexOrderTest : public DriverTableTest
{
protected:
    void TearDown() override
    {
        DriverTableTest::TearDown();
        StandinRandomUnfix();
    }

    static PRPNode Select(const std::u16string &path, const Bytes *owner, bool byWalk)
    {
        UNICODE_STRING requested;
        requested.Length = requested.MaximumLength = (USHORT)(path.size() * 2);
        requested.Buffer = (PWCH)path.data();
        AcquireTableLockShared(&TableLock, TRUE);
        PSID sid = owner ? (PSID)owner->data() : nullptr;
        PRPNode chosen = byWalk ? SelectReparseEntryByWalk(&requested, sid) : SelectReparseEntry(&requested, sid);
        ReleaseTableLock(&TableLock);
        return chosen;
    }

    static std::u16string ReparseOf(PRPNode n)
    {
        return n ? std::u16string((const char16_t *)n->ReparseName.Buffer, n->ReparseName.Length / 2) : u"(none)";
    }

    // The node of the list with that reparse name.
    static PRPNode NodeOf(const std::u16string &reparse)
    {
        for (PRPNode n = RPListHead; n != nullptr; n = n->Next)
            if (ReparseOf(n) == reparse)
                return n;
        return nullptr;
    }

    // Takes Node out of the list and links it again directly after Previous
    // (NULL: first; Node itself: the tail as it is without Node), as the
    // table's own routines do, under the exclusive hold, with room made
    // first.
    static void Move(PRPNode node, PRPNode previous)
    {
        AcquireTableLockExclusive(&TableLock, TRUE);
        PRPNode before = nullptr;
        if (node != RPListHead)
            for (before = RPListHead; before->Next != node; before = before->Next) {
            }
        UnlinkReparseNode(before, node);
        if (previous == node)
            previous = IndexLastNode();
        EXPECT_EQ(STATUS_SUCCESS, IndexReserve());
        LinkReparseNode(previous, node);
        ReleaseTableLock(&TableLock);
    }
};

std::u16string Ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// The index's layout, which the tests that build collisions mirror: in a
// block of Capacity slots, a key's first bucket is taken from its bits above
// the kind, the other one from the first and a mix of the key.
std::pair<ULONG, ULONG> BucketsOf(ULONG key, ULONG capacity)
{
    ULONG mask = capacity / 4 - 1;
    ULONG first = (key >> 2) & mask;
    return std::make_pair(first, (first ^ ((key * 0x9E3779B1u) >> 6)) & mask);
}

// The key of a name of a kind (1 head, 2 other) under the index's key as it
// stands.
ULONG KeyOf(ULONG kind, const std::u16string &name, const Bytes &sid)
{
    ULONG state[2], sidState[2];
    IndexHashStart(state);
    IndexHashUnits(state, (const WCHAR *)name.data(), (ULONG)name.size());
    IndexHashSid(sid.empty() ? nullptr : sid.data(), (ULONG)sid.size(), sidState);
    return IndexKeyOf(kind, state, sidState);
}

bool Touches(ULONG key, ULONG capacity, std::pair<ULONG, ULONG> pair)
{
    auto b = BucketsOf(key, capacity);
    return b.first == pair.first || b.first == pair.second || b.second == pair.first || b.second == pair.second;
}

// A copy of a path whose first Readable units lie in readable memory and
// whose other units lie on pages that cannot be read, so that a lookup that
// reads further faults.
class GuardedPath
{
public:
    GuardedPath(const std::u16string &path, size_t readable)
    {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t head = (readable * 2 + page - 1) / page * page;
        size_t tail = ((path.size() - readable) * 2 + page - 1) / page * page;
        Size = head + tail;
        Base = (UCHAR *)mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(MAP_FAILED, (void *)Base);
        UCHAR *start = Base + head - readable * 2;
        std::memcpy(start, path.data(), path.size() * 2);
        EXPECT_EQ(0, mprotect(Base + head, tail, PROT_NONE));
        String.Length = String.MaximumLength = (USHORT)(path.size() * 2);
        String.Buffer = (PWCH)start;
    }
    ~GuardedPath() { munmap(Base, Size); }
    UNICODE_STRING String;

private:
    UCHAR *Base;
    size_t Size;
};

TEST_F(IndexOrderTest, ANodeLinkedBeforeItsNamesHeadTakesTheHead)
{
    // Under a fixed key, nine names whose head keys share both buckets of
    // the block of 16 slots (one of them in the stash) and an anchor apart
    // from them.  For each name, a general entry with a SID (its heir) is
    // linked at the front, after the anchor, directly after the name's own
    // entry, and back at the tail: it heads the name exactly where it comes
    // before the name's entry, in the listing as in every choice, and every
    // entry stays reachable by its identity.  Then the table is freed whole.
    StandinRandomFix(9091);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\ANCHOR", u"\\ANCHOR", 0, {}, FALSE)); // draws the key
    const ULONG draws = StandinRandomCallCount();
    ULONG anchorKey = KeyOf(1, u"\\ANCHOR", {});
    std::pair<ULONG, ULONG> target;
    bool found = false;
    for (int i = 0; !found && i < 1000; i++) {
        target = BucketsOf(KeyOf(1, Ascii("\\C" + std::to_string(i)), {}), 16);
        found = target.first != target.second && !Touches(anchorKey, 16, target);
    }
    ASSERT_TRUE(found);
    std::vector<std::u16string> names;
    for (int i = 0; names.size() < 9 && i < 100000; i++) {
        std::u16string name = Ascii("\\C" + std::to_string(i));
        // Its other key (which it takes when the heir heads it) apart from
        // the set's buckets too.
        if (BucketsOf(KeyOf(1, name, {}), 16) == target && !Touches(KeyOf(2, name, {}), 16, target))
            names.push_back(name);
    }
    ASSERT_EQ(9u, names.size());
    std::vector<Entry> table{E(u"\\ANCHOR", u"\\ANCHOR", 0)};
    for (size_t i = 0; i < names.size(); i++) {
        ASSERT_EQ(STATUS_SUCCESS, Add(names[i], Ascii("\\N" + std::to_string(i)), 0, {}, FALSE));
        table.push_back(E(names[i], Ascii("\\N" + std::to_string(i)), 0));
    }
    ASSERT_EQ(1u, IndexStashInUse()) << "eight heads in the two buckets, one in the stash";
    ASSERT_EQ(table, ListTable());

    for (size_t i = 0; i < names.size(); i++) {
        const std::u16string own = Ascii("\\N" + std::to_string(i));
        // An heir whose other key stays out of the set's buckets, so that the
        // stash keeps its head.
        Bytes heirSid;
        for (ULONG rid = 1; heirSid.empty() && rid < 10000; rid++)
            if (!Touches(KeyOf(2, names[i], UserSid(rid)), 16, target))
                heirSid = UserSid(rid);
        ASSERT_FALSE(heirSid.empty());
        ASSERT_EQ(STATUS_SUCCESS, Add(names[i], u"\\HEIR", 0, heirSid, FALSE));
        PRPNode heir = NodeOf(u"\\HEIR"), anchor = NodeOf(u"\\ANCHOR"), mine = NodeOf(own);
        ASSERT_NE(nullptr, heir);
        struct Place {
            const char *what;
            PRPNode previous;
            bool heads;
        } places[] = {
            {"at the front", nullptr, true},
            {"after the anchor", anchor, true},
            {"directly after the name's entry", mine, false},
            {"at the tail", heir, false},
        };
        for (const Place &place : places) {
            Move(heir, place.previous);
            std::string what = std::string(names[i].begin(), names[i].end()) + ", the heir " + place.what;
            std::vector<Entry> listed = ListTable();
            ASSERT_EQ(table.size() + 1, listed.size()) << what;
            ASSERT_EQ(1u, IndexStashInUse()) << what;
            for (const std::u16string &path : {names[i] + u"\\f", names[i]}) {
                for (const Bytes *owner : {(const Bytes *)nullptr, (const Bytes *)&heirSid}) {
                    PRPNode walk = Select(path, owner, true), index = Select(path, owner, false);
                    EXPECT_EQ(place.heads ? u"\\HEIR" : own, ReparseOf(walk)) << what;
                    EXPECT_EQ(ReparseOf(walk), ReparseOf(index)) << what;
                }
            }
            // The other names keep their own heads.
            for (size_t j = 0; j < names.size(); j++)
                if (j != i)
                    EXPECT_EQ(Ascii("\\N" + std::to_string(j)), ReparseOf(Select(names[j] + u"\\f", nullptr, false)))
                        << what << ", name " << j;
        }
        // Both entries of the name are found by their identities: the heir
        // is updated and removed, the name's entry updated.
        ASSERT_EQ(STATUS_SUCCESS, Add(names[i], u"\\IGNORED", RPF_ALWAYS_REPARSE, heirSid, FALSE));
        EXPECT_EQ((ULONG)RPF_ALWAYS_REPARSE, heir->Flags);
        ASSERT_EQ(STATUS_SUCCESS, Remove(names[i], 0, heirSid));
        ASSERT_EQ(STATUS_SUCCESS, Add(names[i], u"\\IGNORED", RPF_ALWAYS_REPARSE, {}, FALSE));
        table[i + 1].Flags = RPF_ALWAYS_REPARSE;
        ASSERT_EQ(table, ListTable()) << "name " << i;
        ASSERT_EQ(1u, IndexStashInUse());
    }
    EXPECT_EQ(draws, StandinRandomCallCount()) << "no change took a new key";

    // The table freed whole (as at unload) with a head in the stash: the
    // index forgets every slot and its key, and a table filled again draws a
    // new key and finds its entries.
    FreeReparseEntries();
    EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagIndex));
    EXPECT_EQ(0u, IndexStashInUse());
    ULONG forgotten[4];
    IndexHashStart(forgotten);
    IndexHashSid(nullptr, 0, forgotten + 2);
    for (ULONG word : forgotten)
        EXPECT_EQ(0u, word) << "a key kept by the freed table";
    for (const Entry &e : table)
        ASSERT_EQ(STATUS_SUCCESS, Add(e.Filter, e.Reparse, e.Flags, e.Sid, FALSE));
    EXPECT_EQ(draws + 1, StandinRandomCallCount()) << "one new key for the new table";
    EXPECT_EQ(table, ListTable());
    for (const Entry &e : table) {
        PRPNode walk = Select(e.Filter + u"\\f", nullptr, true);
        ASSERT_NE(nullptr, walk);
        EXPECT_EQ(walk, Select(e.Filter + u"\\f", nullptr, false));
    }
}

TEST_F(IndexOrderTest, ALookupReadsThePathNoFurtherThanTheLongestNameAndTheUnitAfterIt)
{
    // The path is hashed up to the longest stored name and the unit after
    // it is read (a boundary or not), never further, so a create costs what
    // the table's names make it, whatever the path's length.  A removal
    // leaves the bound as it was; the shrink of the block and the table
    // freed whole make it exact again.  Each lookup runs on a copy of the
    // path whose units beyond the bound cannot be read.
    const std::u16string longName = u"\\L" + std::u16string(3000, u'x');
    const std::u16string path = u"\\s1\\" + std::u16string(6000, u'y');
    auto shortName = [](int i) { return Ascii("\\S" + std::to_string(i)); };
    auto check = [&](size_t longest, const char *what) {
        GuardedPath guarded(path, longest + 1);
        AcquireTableLockShared(&TableLock, TRUE);
        PRPNode index = SelectReparseEntry(&guarded.String, nullptr);
        ReleaseTableLock(&TableLock);
        EXPECT_EQ(Select(path, nullptr, true), index) << what;
        EXPECT_EQ(u"\\R1", ReparseOf(index)) << what;
    };
    ASSERT_EQ(STATUS_SUCCESS, Add(longName, u"\\LONG", 0, {}, FALSE));
    for (int i = 0; i <= 10; i++)
        ASSERT_EQ(STATUS_SUCCESS, Add(shortName(i), Ascii("\\R" + std::to_string(i)), 0, {}, FALSE));
    ASSERT_EQ(16u * (sizeof(ULONG) + sizeof(PVOID)), StandinPoolOutstandingBytesByTag(kTagIndex));
    check(longName.size(), "with the long name");
    // Down to three short names (\S0 to \S2, three units each): the last
    // removal shrinks the block to 8 slots.
    ASSERT_EQ(STATUS_SUCCESS, Remove(longName));
    for (int i = 10; i >= 3; i--)
        ASSERT_EQ(STATUS_SUCCESS, Remove(shortName(i)));
    ASSERT_EQ(8u * (sizeof(ULONG) + sizeof(PVOID)), StandinPoolOutstandingBytesByTag(kTagIndex));
    check(3, "after the shrink");
    // The long name again, the table freed whole, and the short names again.
    ASSERT_EQ(STATUS_SUCCESS, Add(longName, u"\\LONG", 0, {}, FALSE));
    FreeReparseEntries();
    for (int i = 0; i <= 2; i++)
        ASSERT_EQ(STATUS_SUCCESS, Add(shortName(i), Ascii("\\R" + std::to_string(i)), 0, {}, FALSE));
    check(3, "after the table was freed whole");
}

} // namespace
