// The index against the walk: on random tables of both benchmark shapes,
// per-user mixes, names that differ only in case or in their last unit,
// prefixes that end inside a component and non-ASCII upper-casing, with
// entries removed on the way, SelectReparseEntry must choose exactly the
// node that SelectReparseEntryByWalk chooses, for every path and caller,
// under keys drawn from fixed seeds and from the host's random bytes; also
// on names, SIDs and paths built to collide under a known key.  Then the
// bad inputs: one filter name with many SIDs, a path of single-unit
// components, keys that fill the stash, a key that cannot be drawn, and
// the index's memory as the table grows and shrinks, with and without SIDs.
// And the index's own machinery, through adds, removals and lookups: keys
// that collide in all their bits, stashed entries of every kind changed and
// removed, a new key under which the slots still do not fit, shrinks that
// cannot get their block, lookups back to back, and the key itself (drawn
// whole from the random bytes, each hash step a bijection, forgotten when
// the table empties).
#include "driver_test_util.h"
#include "gorvanewalk.h"

#include <standin/random.h>

#include "../../bench/index_collisions.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <unordered_map>

using namespace gvtest;

namespace
{

// Units that make matches common: backslashes, letters in both cases,
// characters whose upper case is another one (and 0xDF, which has none
// of a single unit), digits.
const char16_t kUnits[] = {u'\\', u'\\', u'a', u'A', u'b',  u'B', 0xE4, 0xC4,
                           0x3C3, 0x3A3, 0xDF, 0xFF, 0x178, u'x', u'1', u'2'};

class IndexTest : public DriverTableTest
{
protected:
    void TearDown() override
    {
        DriverTableTest::TearDown();
        StandinRandomUnfix();
        StandinRandomFailCalls(0, 0);
    }

    static PRPNode Select(const std::u16string &path, const Bytes *owner, bool byWalk)
    {
        UNICODE_STRING requested;
        requested.Length = requested.MaximumLength = (USHORT)(path.size() * 2);
        requested.Buffer = (PWCH)path.data();
        AcquireTableLockShared(&TableLock, TRUE);
        PRPNode chosen = byWalk ? SelectReparseEntryByWalk(&requested, owner ? (PSID)owner->data() : nullptr)
                                : SelectReparseEntry(&requested, owner ? (PSID)owner->data() : nullptr);
        ReleaseTableLock(&TableLock);
        return chosen;
    }

    // Both answers for one path and caller; true when they agree.
    static bool Agree(const std::u16string &path, const Bytes *owner, std::string *what)
    {
        PRPNode walk = Select(path, owner, true), index = Select(path, owner, false);
        if (walk == index)
            return true;
        auto text = [](const std::u16string &s) {
            std::string out;
            for (char16_t c : s)
                out += c < 0x80 ? (char)c : '?';
            return out;
        };
        auto name = [&](PRPNode n) {
            return n ? text(std::u16string((const char16_t *)n->FilterName.Buffer, n->FilterName.Length / 2)) +
                           " flags " + std::to_string(n->Flags) + " sid " + std::to_string(n->SidLength)
                     : std::string("none");
        };
        *what = "path " + text(path) + (owner ? " as a user" : " without owner") + ": walk " + name(walk) + ", index " +
                name(index);
        return false;
    }
};

std::u16string Ascii(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

std::u16string RandomUnits(std::mt19937 &rng, size_t count)
{
    std::u16string s;
    for (size_t i = 0; i < count; i++)
        s.push_back(kUnits[rng() % (sizeof(kUnits) / sizeof(kUnits[0]))]);
    return s;
}

// Flips the case of ASCII letters and of the two-case non-ASCII units here.
std::u16string RandomCase(std::mt19937 &rng, std::u16string s)
{
    for (char16_t &c : s) {
        if (rng() % 2 == 0)
            continue;
        if (c >= u'a' && c <= u'z')
            c = (char16_t)(c - 32);
        else if (c >= u'A' && c <= u'Z')
            c = (char16_t)(c + 32);
        else if (c == 0xE4)
            c = 0xC4;
        else if (c == 0xC4)
            c = 0xE4;
        else if (c == 0x3C3)
            c = 0x3A3;
        else if (c == 0x3A3)
            c = 0x3C3;
        else if (c == 0xFF)
            c = 0x178;
    }
    return s;
}

struct Table {
    std::vector<std::u16string> Names; // every name ever offered, for paths
    std::vector<Bytes> Users;
};

// A filter name of one of the shapes, or random units.
std::u16string RandomName(std::mt19937 &rng, int shape)
{
    char text[64];
    switch (shape) {
    case 0:
        snprintf(text, sizeof(text), "\\SERVER%05u\\DOCS", (unsigned)(rng() % 400));
        return Ascii(text);
    case 1:
        snprintf(text, sizeof(text), "\\SRV\\SHARE%05u", (unsigned)(rng() % 400));
        return Ascii(text);
    default: {
        std::u16string name = u"\\" + RandomUnits(rng, rng() % 8);
        if (rng() % 5 == 0)
            name += u"\\"; // a name that ends with a backslash
        if (rng() % 7 == 0)
            name.clear(); // the empty name
        return name;
    }
    }
}

// Adds and removes entries at random: general and per-user, with and
// without SIDs, some refused (per-user without a SID, a change of kind).
void Churn(std::mt19937 &rng, Table &t, int shape, int operations)
{
    for (int op = 0; op < operations; op++) {
        bool reuse = !t.Names.empty() && rng() % 3 == 0;
        std::u16string name = reuse ? t.Names[rng() % t.Names.size()] : RandomName(rng, shape);
        if (!reuse)
            t.Names.push_back(name);
        name = RandomCase(rng, name);
        // Another name that differs in its last unit only.
        if (rng() % 6 == 0 && !name.empty())
            name.back() = kUnits[rng() % (sizeof(kUnits) / sizeof(kUnits[0]))];
        int sidChoice = (int)(rng() % (t.Users.size() + 2)); // 0 and 1: none
        Bytes sid = sidChoice >= 2 ? t.Users[sidChoice - 2] : Bytes();
        USHORT flags = (USHORT)(rng() % 8);
        // Per-user entries among the shared-prefix names and among the
        // random ones, which nest (a caller's per-user entry on a shorter
        // prefix than a general one).
        if (shape != 0 && rng() % 4 == 0 && !sid.empty())
            flags |= RPF_PER_USER;
        if (rng() % 4 == 0) {
            Bytes r = MakeRecord(name, u"", flags, sid, true);
            (void)RemoveReparseEntry(AsRecord(r));
        } else {
            Bytes r = MakeRecord(name, u"\\R" + RandomUnits(rng, 2), flags, sid);
            (void)AddReparseEntry(AsRecord(r), FALSE);
        }
    }
}

// Paths from the names offered: in another case, cut anywhere (inside a
// component too), followed by a rest or not; and random ones.
std::u16string RandomPath(std::mt19937 &rng, const Table &t)
{
    if (t.Names.empty() || rng() % 8 == 0)
        return RandomUnits(rng, rng() % 12);
    std::u16string path = RandomCase(rng, t.Names[rng() % t.Names.size()]);
    switch (rng() % 5) {
    case 0:
        path = path.substr(0, rng() % (path.size() + 1));
        break;
    case 1:
        path += u"\\x";
        break;
    case 2:
        path += u"x\\y";
        break;
    case 3:
        path += RandomUnits(rng, rng() % 6);
        break;
    default:
        break;
    }
    return path;
}

// The index's layout, which the tests that build collisions mirror: in a
// block of Capacity slots, a key's first bucket is taken from its bits above
// the kind, the other one from the first and a mix of the key.
std::pair<ULONG, ULONG> BucketsOf(ULONG key, ULONG capacity)
{
    ULONG mask = capacity / 4 - 1;
    ULONG first = (key >> 2) & mask;
    return std::make_pair(first, (first ^ ((key * 0x9E3779B1u) >> 6)) & mask);
}

// The key of a name of a kind (1 head, 2 other, 3 user) with a SID (empty
// for none) under the index's key as it stands.
ULONG KeyOf(ULONG kind, const std::u16string &name, const Bytes &sid)
{
    ULONG state[2], sidState[2];
    IndexHashStart(state);
    IndexHashUnits(state, (const WCHAR *)name.data(), (ULONG)name.size());
    IndexHashSid(sid.empty() ? nullptr : sid.data(), (ULONG)sid.size(), sidState);
    return IndexKeyOf(kind, state, sidState);
}

TEST_F(IndexTest, UpperCasingAnUpperCaseUnitLeavesIt)
{
    // The index hashes names after RtlUpcaseUnicodeChar; the comparison
    // takes a unit as equal to a stored upper-case unit when its upper case
    // is that unit.  Both agree only if the mapping leaves its results as
    // they are.
    for (ULONG u = 0; u <= 0xFFFF; u++) {
        WCHAR upper = RtlUpcaseUnicodeChar((WCHAR)u);
        ASSERT_EQ(upper, RtlUpcaseUnicodeChar(upper)) << std::hex << u;
    }

    // The driver's side of it: for every unit, an entry named with it and a
    // path spelled with it meet, in the index as in the walk (the index maps
    // ASCII by itself and the rest through the platform).
    for (ULONG first = 1; first <= 0xFFFF; first += 512) {
        for (ULONG u = first; u < first + 512 && u <= 0xFFFF; u++) {
            if (u == u'\\') continue;
            ASSERT_EQ(STATUS_SUCCESS, Add(u"\\" + std::u16string(1, (char16_t)u), u"\\t", RPF_ALWAYS_REPARSE, {}, FALSE));
        }
        for (ULONG u = first; u < first + 512 && u <= 0xFFFF; u++) {
            if (u == u'\\') continue;
            std::u16string path = u"\\" + std::u16string(1, (char16_t)u) + u"\\f";
            PRPNode walk = Select(path, nullptr, true), index = Select(path, nullptr, false);
            ASSERT_NE(nullptr, walk) << std::hex << u;
            ASSERT_EQ(walk, index) << std::hex << u;
        }
        FreeReparseEntries();
    }
}

TEST_F(IndexTest, ChoosesWhatTheWalkChoosesOnRandomTables)
{
    // Each table is keyed anew whenever it empties and fills again: from a
    // fixed seed (the same key every run), or from the host's bytes.
    struct Mode {
        const char *what;
        bool fixed;
        int tables;
    } modes[] = {
        {"keys from fixed seeds", true, 200},
        {"keys from the host's random bytes", false, 120},
    };
    int compared = 0;
    for (const Mode &mode : modes) {
        for (int table = 0; table < mode.tables; table++) {
            FreeReparseEntries();
            if (mode.fixed)
                StandinRandomFix(1000003u * table + 17);
            else
                StandinRandomUnfix();
            std::mt19937 rng(7919u * table + (mode.fixed ? 1 : 2));
            Table t;
            for (ULONG rid = 0; rid < 4; rid++)
                t.Users.push_back(UserSid(1000 + rid));
            int shape = table % 3;
            for (int round = 0; round < 4; round++) {
                Churn(rng, t, shape, 40 + (int)(rng() % 80));
                for (int p = 0; p < 60; p++) {
                    std::u16string path = RandomPath(rng, t);
                    for (size_t caller = 0; caller <= t.Users.size(); caller++) {
                        const Bytes *owner = caller == 0 ? nullptr : &t.Users[caller - 1];
                        std::string what;
                        ASSERT_TRUE(Agree(path, owner, &what)) << mode.what << ", table " << table << ": " << what;
                        compared++;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 300000);
}

TEST_F(IndexTest, ChoosesWhatTheWalkChoosesWhenSavesFail)
{
    // Adds and removes that save, with the registry failing now and then:
    // whatever a failed save leaves of the change (a change undone puts a
    // node back where it was, in the middle of the list too), the index
    // and the list agree.
    std::mt19937 rng(4242);
    Table t;
    for (ULONG rid = 0; rid < 3; rid++) t.Users.push_back(UserSid(2000 + rid));
    for (int op = 0; op < 1500; op++) {
        if (rng() % 3 == 0) {
            STANDIN_REGISTRY_CALL calls[] = {StandinRegCreateKey, StandinRegSetValueKey, StandinRegDeleteValueKey,
                                             StandinRegFlushKey};
            StandinRegistryFailCall(calls[rng() % 4], 1, (NTSTATUS)0xC000014DL);
        }
        bool reuse = !t.Names.empty() && rng() % 2 == 0;
        std::u16string name = reuse ? t.Names[rng() % t.Names.size()] : RandomName(rng, 2);
        if (!reuse) t.Names.push_back(name);
        int sidChoice = (int)(rng() % (t.Users.size() + 1));
        Bytes sid = sidChoice >= 1 ? t.Users[sidChoice - 1] : Bytes();
        USHORT flags = (USHORT)((rng() % 8) | RPF_PERSISTENT);
        if (sid.empty()) flags &= ~RPF_PER_USER;
        if (rng() % 3 == 0) {
            (void)Remove(RandomCase(rng, name), flags, sid);
        } else {
            (void)Add(RandomCase(rng, name), u"\\R", flags, sid, TRUE);
        }
        for (int call = 0; call < StandinRegCallKinds; call++) {
            StandinRegistryFailCall((STANDIN_REGISTRY_CALL)call, 0, 0);
        }
        if (op % 10 != 9) continue;
        for (int p = 0; p < 20; p++) {
            std::u16string path = RandomPath(rng, t);
            for (size_t caller = 0; caller <= t.Users.size(); caller++) {
                const Bytes *owner = caller == 0 ? nullptr : &t.Users[caller - 1];
                std::string what;
                ASSERT_TRUE(Agree(path, owner, &what)) << "after operation " << op << ": " << what;
            }
        }
    }
}

TEST_F(IndexTest, GeneralEntriesOfOneNameKeepTheirOrderThroughRemovals)
{
    // The head of a name is its earliest general entry, whatever the SIDs:
    // removing it hands the choice to the next one in list order.
    Bytes a = UserSid(1), b = UserSid(2), c = UserSid(3);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\A", 0, a, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\NONE", 0, {}, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\SRV\\DOCS", u"\\B", 0, b, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\C", RPF_PER_USER, c, FALSE));
    auto reparseOf = [&](const Bytes *owner) {
        PRPNode n = Select(u"\\srv\\docs\\x", owner, false);
        return n ? std::u16string((const char16_t *)n->ReparseName.Buffer, n->ReparseName.Length / 2) : u"";
    };
    std::string what;
    EXPECT_EQ(u"\\A", reparseOf(nullptr));
    EXPECT_EQ(u"\\C", reparseOf(&c));
    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\srv\\docs", 0, a));
    EXPECT_EQ(u"\\NONE", reparseOf(nullptr));
    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\srv\\docs"));
    EXPECT_EQ(u"\\B", reparseOf(nullptr));
    EXPECT_EQ(u"\\C", reparseOf(&c));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\NONE2", 0, {}, FALSE));
    EXPECT_EQ(u"\\B", reparseOf(nullptr));
    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\srv\\docs", 0, b));
    EXPECT_EQ(u"\\NONE2", reparseOf(nullptr));
    for (const Bytes *owner : {(const Bytes *)nullptr, (const Bytes *)&a, (const Bytes *)&b, (const Bytes *)&c}) {
        EXPECT_TRUE(Agree(u"\\srv\\docs\\x", owner, &what)) << what;
    }
}

TEST_F(IndexTest, ACallersPerUserEntryComesFirstAtAnyDepthAndEachLookupStandsAlone)
{
    // A caller's per-user entry is chosen over every general entry, even
    // over one of a longer name; the longest of the caller's own comes
    // first.  And a lookup carries nothing over from the one before it:
    // lookups made back to back in one hold, for every pair of callers,
    // each give the walk's answer.
    Bytes a = UserSid(71), b = UserSid(72), stranger = UserSid(73);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs\\deep", u"\\G_DEEP", 0, {}, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\G_DOCS", 0, {}, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"", u"\\G_ALL", 0, {}, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\A_SRV", RPF_PER_USER, a, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs\\deep\\more", u"\\B_MORE", RPF_PER_USER, b, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\other\\x", u"\\A_OTHER", RPF_PER_USER, a, FALSE));
    const Bytes *callers[] = {nullptr, &a, &b, &stranger};
    struct Case {
        const char16_t *path;
        const char16_t *expected[4]; // for each caller
    } cases[] = {
        {u"\\SRV\\DOCS\\DEEP\\MORE\\f", {u"\\G_DEEP", u"\\A_SRV", u"\\B_MORE", u"\\G_DEEP"}},
        {u"\\srv\\docs\\deep\\f", {u"\\G_DEEP", u"\\A_SRV", u"\\G_DEEP", u"\\G_DEEP"}},
        {u"\\srv\\docs", {u"\\G_DOCS", u"\\A_SRV", u"\\G_DOCS", u"\\G_DOCS"}},
        {u"\\srv\\docsx", {u"\\G_ALL", u"\\A_SRV", u"\\G_ALL", u"\\G_ALL"}},
        {u"\\Other\\X\\y", {u"\\G_ALL", u"\\A_OTHER", u"\\G_ALL", u"\\G_ALL"}},
        {u"\\nothing", {u"\\G_ALL", u"\\G_ALL", u"\\G_ALL", u"\\G_ALL"}},
    };
    auto reparseOf = [](PRPNode n) {
        return n ? std::u16string((const char16_t *)n->ReparseName.Buffer, n->ReparseName.Length / 2) : u"(none)";
    };
    std::string what;
    for (const Case &c : cases) {
        for (int k = 0; k < 4; k++) {
            EXPECT_TRUE(Agree(c.path, callers[k], &what)) << what;
            EXPECT_EQ(std::u16string(c.expected[k]), reparseOf(Select(c.path, callers[k], false)))
                << "caller " << k << ", case " << (&c - cases);
        }
    }
    for (const Case &first : cases) {
        for (const Case &second : cases) {
            for (int k1 = 0; k1 < 4; k1++) {
                for (int k2 = 0; k2 < 4; k2++) {
                    UNICODE_STRING p1, p2;
                    RtlInitUnicodeString(&p1, (PCWSTR)first.path);
                    RtlInitUnicodeString(&p2, (PCWSTR)second.path);
                    PSID s1 = callers[k1] ? (PSID)callers[k1]->data() : nullptr;
                    PSID s2 = callers[k2] ? (PSID)callers[k2]->data() : nullptr;
                    // Through the create path's entry point, and the index's
                    // own one called twice from one frame, so that the second
                    // lookup's state lies where the first one's was.
                    AcquireTableLockShared(&TableLock, TRUE);
                    PRPNode one = SelectReparseEntry(&p1, s1);
                    PRPNode two = SelectReparseEntry(&p2, s2);
                    PRPNode indexOne = IndexSelectEntry(&p1, s1);
                    PRPNode indexTwo = IndexSelectEntry(&p2, s2);
                    ReleaseTableLock(&TableLock);
                    EXPECT_EQ(std::u16string(first.expected[k1]), reparseOf(one));
                    EXPECT_EQ(std::u16string(second.expected[k2]), reparseOf(two))
                        << "after caller " << k1 << " on case " << (&first - cases) << ": caller " << k2
                        << " on case " << (&second - cases);
                    EXPECT_EQ(one, indexOne);
                    EXPECT_EQ(two, indexTwo) << "after caller " << k1 << " on case " << (&first - cases)
                                             << ": caller " << k2 << " on case " << (&second - cases);
                }
            }
        }
    }
}

TEST_F(IndexTest, KeysThatCollideInAllTheirBitsAreToldApartByComparison)
{
    // Under a fixed key, found by trying many: two names whose head keys
    // are equal in all 32 bits, two SIDs whose user keys for one name are
    // equal, and two SIDs whose other keys for one name are equal.  Each
    // entry is found for its own name and caller, never for the other's;
    // updates and removals reach the entry they name.
    StandinRandomFix(8080);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\ANCHOR", u"\\A", 0, {}, FALSE)); // draws the key
    const ULONG draws = StandinRandomCallCount();
    // A pair of inputs with one key, from up to 2^18 tries.
    auto collide = [](auto keyOf, auto &first, auto &second) {
        std::unordered_map<ULONG, ULONG> seen;
        for (ULONG i = 0; i < (1u << 18); i++) {
            auto found = seen.emplace(keyOf(i), i);
            if (!found.second) {
                first = found.first->second;
                second = i;
                return true;
            }
        }
        return false;
    };
    auto name = [](ULONG i) { return Ascii("\\SRV\\N" + std::to_string(i)); };
    const std::u16string kUsers = u"\\SRV\\HOME", kShared = u"\\SRV\\SHARED";
    ULONG n1 = 0, n2 = 0, u1 = 0, u2 = 0, o1 = 0, o2 = 0;
    ASSERT_TRUE(collide([&](ULONG i) { return KeyOf(1, name(i), {}); }, n1, n2));
    ASSERT_TRUE(collide([&](ULONG i) { return KeyOf(3, kUsers, UserSid(100000 + i)); }, u1, u2));
    ASSERT_TRUE(collide([&](ULONG i) { return KeyOf(2, kShared, UserSid(100000 + i)); }, o1, o2));
    Bytes userOne = UserSid(100000 + u1), userTwo = UserSid(100000 + u2);
    Bytes otherOne = UserSid(100000 + o1), otherTwo = UserSid(100000 + o2);
    ASSERT_EQ(KeyOf(3, kUsers, userOne), KeyOf(3, kUsers, userTwo));
    ASSERT_EQ(KeyOf(2, kShared, otherOne), KeyOf(2, kShared, otherTwo));

    // Each pair in both orders of adding, so that either may be met first.
    for (int order = 0; order < 2; order++) {
        ULONG na = order ? n2 : n1, nb = order ? n1 : n2;
        const Bytes &ua = order ? userTwo : userOne, &ub = order ? userOne : userTwo;
        const Bytes &oa = order ? otherTwo : otherOne, &ob = order ? otherOne : otherTwo;
        ASSERT_EQ(STATUS_SUCCESS, Add(name(na), u"\\NA", 0, {}, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(name(nb), u"\\NB", 0, {}, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(kUsers, u"\\UA", RPF_PER_USER, ua, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(kUsers, u"\\UB", RPF_PER_USER, ub, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(kShared, u"\\HEAD", 0, {}, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(kShared, u"\\OA", 0, oa, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(kShared, u"\\OB", 0, ob, FALSE));
        auto reparseOf = [&](const std::u16string &path, const Bytes *owner) {
            std::string what;
            EXPECT_TRUE(Agree(path, owner, &what)) << what;
            PRPNode n = Select(path, owner, false);
            return n ? std::u16string((const char16_t *)n->ReparseName.Buffer, n->ReparseName.Length / 2) : u"";
        };
        for (const Bytes *owner : {(const Bytes *)nullptr, &ua, &ub, &oa}) {
            EXPECT_EQ(u"\\NA", reparseOf(name(na) + u"\\f", owner));
            EXPECT_EQ(u"\\NB", reparseOf(name(nb) + u"\\f", owner));
            EXPECT_EQ(u"\\HEAD", reparseOf(kShared + u"\\f", owner));
        }
        EXPECT_EQ(u"\\UA", reparseOf(kUsers + u"\\f", &ua));
        EXPECT_EQ(u"\\UB", reparseOf(kUsers + u"\\f", &ub));
        EXPECT_EQ(u"", reparseOf(kUsers + u"\\f", &oa));
        EXPECT_EQ(u"", reparseOf(kUsers + u"\\f", nullptr));
        // An update of one reaches it alone.
        ASSERT_EQ(STATUS_SUCCESS, Add(kUsers, u"\\IGNORED", RPF_PER_USER | RPF_ALWAYS_REPARSE, ub, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(kShared, u"\\IGNORED", RPF_ALWAYS_REPARSE, ob, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(name(nb), u"\\IGNORED", RPF_ALWAYS_REPARSE, {}, FALSE));
        std::vector<Entry> expected{E(u"\\ANCHOR", u"\\A", 0),
                                    E(name(na), u"\\NA", 0),
                                    E(name(nb), u"\\NB", RPF_ALWAYS_REPARSE),
                                    E(kUsers, u"\\UA", RPF_PER_USER, ua),
                                    E(kUsers, u"\\UB", RPF_PER_USER | RPF_ALWAYS_REPARSE, ub),
                                    E(kShared, u"\\HEAD", 0),
                                    E(kShared, u"\\OA", 0, oa),
                                    E(kShared, u"\\OB", RPF_ALWAYS_REPARSE, ob)};
        EXPECT_EQ(expected, ListTable()) << "order " << order;
        // Removing the one met first leaves the other found; then both go.
        ASSERT_EQ(STATUS_SUCCESS, Remove(name(na)));
        ASSERT_EQ(STATUS_SUCCESS, Remove(kUsers, RPF_PER_USER, ua));
        ASSERT_EQ(STATUS_SUCCESS, Remove(kShared, 0, oa));
        ASSERT_EQ(STATUS_SUCCESS, Remove(kShared));
        EXPECT_EQ(u"\\NB", reparseOf(name(nb) + u"\\f", nullptr));
        EXPECT_EQ(u"", reparseOf(name(na) + u"\\f", nullptr));
        EXPECT_EQ(u"\\UB", reparseOf(kUsers + u"\\f", &ub));
        EXPECT_EQ(u"", reparseOf(kUsers + u"\\f", &ua));
        EXPECT_EQ(u"\\OB", reparseOf(kShared + u"\\f", nullptr)) << "the other key's entry heads its name now";
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Remove(kShared, 0, oa));
        ASSERT_EQ(STATUS_SUCCESS, Remove(name(nb)));
        ASSERT_EQ(STATUS_SUCCESS, Remove(kUsers, RPF_PER_USER, ub));
        ASSERT_EQ(STATUS_SUCCESS, Remove(kShared, 0, ob));
        EXPECT_EQ((std::vector<Entry>{E(u"\\ANCHOR", u"\\A", 0)}), ListTable());
    }
    EXPECT_EQ(draws, StandinRandomCallCount()) << "the table never took a new key";
}

TEST_F(IndexTest, OneFilterNameWithManySids)
{
    // 65,535 entries of one filter name, each bound to another user, and a
    // general one last: each user finds its own, a stranger the general one.
    const ULONG kUsers = 65534;
    std::vector<Bytes> sids;
    for (ULONG i = 0; i < kUsers; i++) {
        sids.push_back(UserSid(10000 + i));
        ASSERT_EQ(STATUS_SUCCESS,
                  Add(u"\\srv\\home", u"\\H" + Ascii(std::to_string(i)), RPF_PER_USER, sids.back(), FALSE));
    }
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\home", u"\\GENERAL", 0, {}, FALSE));
    Bytes stranger = UserSid(5);
    std::string what;
    for (ULONG i : {0u, 1u, 4242u, kUsers - 1}) {
        EXPECT_TRUE(Agree(u"\\SRV\\home\\notes.txt", &sids[i], &what)) << what;
        PRPNode n = Select(u"\\SRV\\home\\notes.txt", &sids[i], false);
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(u"\\H" + Ascii(std::to_string(i)),
                  std::u16string((const char16_t *)n->ReparseName.Buffer, n->ReparseName.Length / 2));
    }
    EXPECT_TRUE(Agree(u"\\srv\\home\\x", &stranger, &what)) << what;
    EXPECT_TRUE(Agree(u"\\srv\\home\\x", nullptr, &what)) << what;
    // The duplicate check of the same identity finds the entry: an update.
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\SRV\\HOME", u"\\ignored", RPF_PER_USER | RPF_ALWAYS_REPARSE, sids[77], FALSE));
    EXPECT_EQ((ULONG)(RPF_PER_USER | RPF_ALWAYS_REPARSE), Select(u"\\srv\\home", &sids[77], false)->Flags);
}

TEST_F(IndexTest, APathOfSingleUnitComponents)
{
    // The longest path a counted string holds, \x\x\x...: every second unit
    // ends a component.  Names of many lengths along it, one per-user, and
    // the empty name.
    std::u16string path;
    while (path.size() + 2 <= 32767)
        path += u"\\x";
    path += u"\\";
    ASSERT_EQ(32767u, path.size());
    Bytes user = UserSid(9);
    // The longest name a record holds beside a reparse name of two units.
    for (size_t units : {2u, 10u, 1000u, 20000u, 32756u}) {
        ASSERT_EQ(STATUS_SUCCESS, Add(path.substr(0, units), u"\\R", 0, {}, FALSE));
    }
    ASSERT_EQ(STATUS_SUCCESS, Add(path.substr(0, 64), u"\\U", RPF_PER_USER, user, FALSE));
    // The empty name, which every path begins with, and a caller without a
    // per-user entry: such a lookup goes back down to the path's start.
    ASSERT_EQ(STATUS_SUCCESS, Add(u"", u"\\E", 0, {}, FALSE));
    Bytes stranger = UserSid(10);
    std::string what;
    for (size_t cut : {path.size(), (size_t)32756, (size_t)32757, (size_t)20001, (size_t)999, (size_t)65, (size_t)3}) {
        std::mt19937 rng((unsigned)cut);
        std::u16string p = RandomCase(rng, path.substr(0, cut));
        EXPECT_TRUE(Agree(p, nullptr, &what)) << what;
        EXPECT_TRUE(Agree(p, &user, &what)) << what;
        EXPECT_TRUE(Agree(p, &stranger, &what)) << what;
    }
}

TEST_F(IndexTest, ItsMemoryFollowsTheTable)
{
    // At most four slots of a key and a pointer per entry while the table
    // grows and shrinks, and nothing once it is empty: with entries without
    // SIDs, with names that have a general entry with a SID and one
    // without (a head and another key), and with per-user entries.
    const double kMostPerEntry = 4.0 * (sizeof(ULONG) + sizeof(PVOID));
    auto perEntry = [](size_t entries) {
        return (double)StandinPoolOutstandingBytesByTag(kTagIndex) / (double)entries;
    };
    struct Shape {
        const char *what;
        int perName;
    } shapes[] = {{"general entries without SIDs", 1}, {"general entries with and without a SID", 2},
                  {"per-user entries", 1}};
    for (int shape = 0; shape < 3; shape++) {
        const int kNames = 1000;
        int perName = shapes[shape].perName;
        auto name = [](int i) { return Ascii("\\SERVER" + std::to_string(i) + "\\DOCS"); };
        auto add = [&](int i, int which) {
            Bytes sid = UserSid(5000 + i);
            if (shape == 0)
                return Add(name(i), u"\\R", 0, {}, FALSE);
            if (shape == 1)
                return which == 0 ? Add(name(i), u"\\R", 0, sid, FALSE) : Add(name(i), u"\\R", 0, {}, FALSE);
            return Add(name(i), u"\\R", RPF_PER_USER, sid, FALSE);
        };
        auto remove = [&](int i, int which) {
            Bytes sid = UserSid(5000 + i);
            if (shape == 0 || (shape == 1 && which == 1))
                return Remove(name(i));
            return Remove(name(i), shape == 2 ? RPF_PER_USER : 0, sid);
        };
        // The block the sizing rule gives: doubled before an add would fill
        // more than three quarters of it; once a removal leaves fewer than
        // one entry for four slots, the smallest block (of at least four
        // slots) that holds the entries and one more three quarters full;
        // none for the empty table.
        size_t slots = 0;
        auto holds = [](size_t capacity, size_t count) { return count * 4 <= capacity * 3; };
        auto expectBlock = [&](int count, bool adding) {
            const char *what = adding ? "growing" : "shrinking";
            if (adding) {
                if (slots == 0)
                    slots = 4;
                while (!holds(slots, (size_t)count))
                    slots *= 2;
            } else if (count == 0) {
                slots = 0;
            } else if ((size_t)count * 4 < slots) {
                size_t smallest = 4;
                while (!holds(smallest, (size_t)count + 1))
                    smallest *= 2;
                slots = std::min(slots, smallest);
            }
            ASSERT_EQ(slots * (sizeof(ULONG) + sizeof(PVOID)), StandinPoolOutstandingBytesByTag(kTagIndex))
                << shapes[shape].what << ", " << what << " to " << count << " entries";
        };
        double most = 0;
        int entries = 0;
        for (int i = 0; i < kNames; i++) {
            for (int which = 0; which < perName; which++) {
                ASSERT_EQ(STATUS_SUCCESS, add(i, which));
                most = std::max(most, perEntry(++entries));
                expectBlock(entries, true);
            }
        }
        EXPECT_LE(most, kMostPerEntry) << shapes[shape].what << ", growing";
        double mostShrinking = 0;
        for (int i = 0; i < kNames; i++) {
            for (int which = 0; which < perName; which++) {
                if (i == kNames - 1 && which == perName - 1)
                    break;
                ASSERT_EQ(STATUS_SUCCESS, remove(i, which));
                mostShrinking = std::max(mostShrinking, perEntry(--entries));
                expectBlock(entries, false);
            }
        }
        EXPECT_LE(mostShrinking, kMostPerEntry) << shapes[shape].what << ", shrinking";
        std::cout << "[ memory   ] index bytes per entry, " << shapes[shape].what << ", 1 to " << kNames * perName
                  << " entries and back: at most " << most << " growing, " << mostShrinking << " shrinking, with "
                  << 8 * sizeof(PVOID) << "-bit pointers" << std::endl;
        EXPECT_EQ(1u, StandinPoolOutstandingByTag(kTagIndex));
        ASSERT_EQ(STATUS_SUCCESS, remove(kNames - 1, perName - 1));
        EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagIndex)) << "an empty table holds no index";
    }
}

TEST_F(IndexTest, NamesSidsAndPathsBuiltToCollideUnderAKnownKey)
{
    // Under a key fixed by the test, names whose first lane collides (2^10
    // of them), per-user entries of one name whose SIDs' first lanes
    // collide, and paths along them with components crafted to meet the
    // names' first-lane states: every answer is the walk's, and the stash
    // stays empty (the second lane and the fingerprints tell them apart).
    StandinRandomFix(424242);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\ANCHOR", u"\\A", 0, {}, FALSE)); // draws the key
    std::vector<std::u16string> names = gvcollide::FirstLaneNames(10, 1024);
    std::vector<Bytes> sids = gvcollide::FirstLaneSids(600);
    ASSERT_EQ(1024u, names.size());
    ASSERT_EQ(600u, sids.size());
    ULONG first[2], second[2];
    IndexHashStart(first);
    IndexHashUnits(first, (const WCHAR *)names[0].data(), (ULONG)names[0].size());
    IndexHashStart(second);
    IndexHashUnits(second, (const WCHAR *)names[1023].data(), (ULONG)names[1023].size());
    EXPECT_EQ(first[0], second[0]) << "the construction collides in the first lane";
    EXPECT_NE(first[1], second[1]);
    ULONG sidFirst[2], sidLast[2];
    IndexHashSid(sids[0].data(), (ULONG)sids[0].size(), sidFirst);
    IndexHashSid(sids[599].data(), (ULONG)sids[599].size(), sidLast);
    EXPECT_EQ(sidFirst[0], sidLast[0]) << "the SIDs collide in the first lane";
    EXPECT_NE(sidFirst[1], sidLast[1]);
    for (size_t i = 0; i < names.size(); i++) {
        // Every third name also has a general entry with a SID before it.
        if (i % 3 == 0)
            ASSERT_EQ(STATUS_SUCCESS, Add(names[i], u"\\S", 0, sids[i % sids.size()], FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(names[i], u"\\G", 0, {}, FALSE));
    }
    for (size_t i = 0; i < sids.size(); i++)
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\SRV\\HOME", u"\\U", RPF_PER_USER, sids[i], FALSE));
    EXPECT_EQ(0u, IndexStashInUse());
    std::string what;
    std::mt19937 rng(3);
    for (int p = 0; p < 400; p++) {
        std::u16string path = RandomCase(rng, names[rng() % names.size()]) + u"\\file";
        if (p % 4 == 0)
            path = path.substr(0, rng() % path.size());
        const Bytes *owner = &sids[rng() % sids.size()];
        ASSERT_TRUE(Agree(path, owner, &what)) << what;
        ASSERT_TRUE(Agree(path, nullptr, &what)) << what;
        ASSERT_TRUE(Agree(u"\\srv\\home\\x", owner, &what)) << what;
    }
    // Nested names, and a path along them whose last components are
    // crafted to meet the first-lane states of names in the table.
    std::u16string nested;
    std::vector<std::u16string> chain;
    for (int i = 0; i < 300; i++) {
        nested += u"\\N";
        chain.push_back(nested);
        ASSERT_EQ(STATUS_SUCCESS, Add(nested, u"\\N", 0, {}, FALSE));
    }
    std::vector<std::u16string> targets = names;
    targets.insert(targets.end(), chain.begin(), chain.end());
    std::u16string crafted = chain[200] + gvcollide::CraftedComponents(chain[200], targets, 1);
    EXPECT_TRUE(Agree(crafted, nullptr, &what)) << what;
    EXPECT_TRUE(Agree(crafted + u"\\x", &sids[0], &what)) << what;
    PRPNode chosen = Select(crafted, nullptr, false);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(chain[200].size() * 2, chosen->FilterName.Length);
}

TEST_F(IndexTest, KeysThatFillTheStashTakeANewKey)
{
    // Under a fixed key, names whose head keys share both buckets of a block
    // of 32 slots (the index's layout: the first bucket from the key's bits
    // above its kind, the other one from a mix of the key): 8 fit in the two
    // buckets, 4 go to the stash; lookups find all of them, and the next add
    // draws a new key and rebuilds, which empties the stash.
    StandinRandomFix(777);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\ANCHOR", u"\\A", 0, {}, FALSE));
    const ULONG kBucketMask = 32 / 4 - 1;
    auto buckets = [&](const std::u16string &name) {
        ULONG state[2];
        IndexHashStart(state);
        IndexHashUnits(state, (const WCHAR *)name.data(), (ULONG)name.size());
        ULONG key = IndexKeyOf(1, state, nullptr);
        ULONG firstBucket = (key >> 2) & kBucketMask;
        return std::make_pair(firstBucket, (firstBucket ^ ((key * 0x9E3779B1u) >> 6)) & kBucketMask);
    };
    std::vector<std::u16string> colliding;
    auto target = buckets(u"\\C0");
    for (int i = 0; colliding.size() < 12; i++) {
        std::u16string name = Ascii("\\C" + std::to_string(i));
        if (buckets(name) == target)
            colliding.push_back(name);
    }
    for (const std::u16string &name : colliding)
        ASSERT_EQ(STATUS_SUCCESS, Add(name, u"\\R", 0, {}, FALSE));
    ASSERT_EQ(4u, IndexStashInUse()) << "8 in the two buckets, 4 in the stash";
    std::string what;
    for (const std::u16string &name : colliding) {
        EXPECT_TRUE(Agree(name + u"\\x", nullptr, &what)) << what;
        EXPECT_NE(nullptr, Select(name + u"\\x", nullptr, false));
    }
    // A new key that collides as much (the generator fixed to the same seed
    // again, so that the draw repeats the key) leaves the stash full: the
    // add of a thirteenth such name is refused, and the table, the block
    // and every choice stay as they were.
    std::u16string thirteenth;
    for (int i = 0; thirteenth.empty() && i < 100000; i++) {
        std::u16string name = Ascii("\\D" + std::to_string(i));
        if (buckets(name) == target)
            thirteenth = name;
    }
    ASSERT_FALSE(thirteenth.empty());
    std::vector<Entry> before = ListTable();
    SIZE_T bytes = StandinPoolOutstandingBytesByTag(kTagIndex);
    StandinRandomFix(777);
    ULONG draws = StandinRandomCallCount();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Add(thirteenth, u"\\R", 0, {}, FALSE));
    EXPECT_EQ(draws + 1, StandinRandomCallCount()) << "a new key, the same as the old one";
    EXPECT_EQ(before, ListTable());
    EXPECT_EQ(bytes, StandinPoolOutstandingBytesByTag(kTagIndex));
    EXPECT_EQ(4u, IndexStashInUse());
    EXPECT_TRUE(Agree(thirteenth + u"\\x", nullptr, &what)) << what;
    for (const std::u16string &name : colliding)
        EXPECT_TRUE(Agree(name + u"\\x", nullptr, &what)) << what;
    // The next key is another one.
    draws = StandinRandomCallCount();
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\LAST", u"\\R", 0, {}, FALSE));
    EXPECT_EQ(draws + 1, StandinRandomCallCount()) << "a new key";
    EXPECT_LT(IndexStashInUse(), 4u);
    for (const std::u16string &name : colliding) {
        EXPECT_TRUE(Agree(name + u"\\x", nullptr, &what)) << what;
        EXPECT_NE(nullptr, Select(name + u"\\x", nullptr, false));
    }
    // Removing them empties the stash's share again.
    for (const std::u16string &name : colliding)
        ASSERT_EQ(STATUS_SUCCESS, Remove(name));
    EXPECT_EQ(0u, IndexStashInUse());
    EXPECT_TRUE(Agree(u"\\last\\x", nullptr, &what)) << what;
}

TEST_F(IndexTest, StashedEntriesOfEveryKindAreFoundChangedAndRemoved)
{
    // Under a fixed key, eleven keys share both buckets of a block of 32
    // slots, so three of them are in the stash whatever the evictions did:
    // five heads (a name alone), three other keys (general entries with a
    // SID of a name whose head lies elsewhere) and three user keys
    // (per-user entries of one name).  Round after round (the evictions
    // leave other keys in the stash each time), every one of them is
    // updated, removed and added again, and a head is first handed to a
    // later general entry of its name.  After each change the table is what
    // the changes made it, every choice is the walk's, and the stash holds
    // exactly what the two buckets cannot: a removal from a bucket takes a
    // stashed key into the freed slot.  No change draws a new key.
    StandinRandomFix(31337);
    const std::u16string kAnchor = u"\\ANCHOR", kUser = u"\\USER";
    ASSERT_EQ(STATUS_SUCCESS, Add(kAnchor, u"\\A", 0, {}, FALSE)); // draws the key
    const ULONG draws = StandinRandomCallCount();
    auto pairOf = [](ULONG key, ULONG capacity) {
        auto b = BucketsOf(key, capacity);
        return std::make_pair(std::min(b.first, b.second), std::max(b.first, b.second));
    };
    // Buckets that the keys outside the set must not touch: in the block of
    // 32, and for the two entries added before the set also in the block of
    // 16 that the table has before its 13th entry.
    auto clear = [&](ULONG key, std::pair<ULONG, ULONG> target, bool early) {
        auto b32 = BucketsOf(key, 32), b16 = BucketsOf(key, 16);
        for (ULONG b : {b32.first, b32.second})
            if (b == target.first || b == target.second)
                return false;
        for (ULONG b : {b16.first, b16.second})
            if (early && (b == target.first % 4 || b == target.second % 4))
                return false;
        return true;
    };
    std::pair<ULONG, ULONG> target;
    bool found = false;
    for (int i = 0; !found && i < 10000; i++) {
        target = pairOf(KeyOf(1, Ascii("\\H" + std::to_string(i)), {}), 32);
        found = target.first % 4 != target.second % 4 && clear(KeyOf(1, kAnchor, {}), target, true);
    }
    ASSERT_TRUE(found) << "two buckets apart from the anchor's";
    std::u16string kOther;
    for (int i = 0; kOther.empty() && i < 10000; i++)
        if (clear(KeyOf(1, Ascii("\\OTHER" + std::to_string(i)), {}), target, true))
            kOther = Ascii("\\OTHER" + std::to_string(i));
    ASSERT_FALSE(kOther.empty()) << "a name whose head is apart from the set";
    struct Item {
        std::u16string Name;
        Bytes Sid;
        USHORT Flags;
        bool Head;
        Bytes HeirSid; // for a head: the SID of a general entry that takes the head from it
    };
    std::vector<Item> items;
    for (int i = 0; items.size() < 5 && i < 100000; i++) {
        std::u16string name = Ascii("\\H" + std::to_string(i));
        if (pairOf(KeyOf(1, name, {}), 32) != target)
            continue;
        Item item{name, {}, 0, true, {}};
        for (ULONG rid = 1; rid < 10000; rid++) {
            item.HeirSid = UserSid(rid);
            if (clear(KeyOf(2, name, item.HeirSid), target, false))
                break;
        }
        items.push_back(item);
    }
    for (ULONG rid = 100; items.size() < 8 && rid < 100000; rid++)
        if (pairOf(KeyOf(2, kOther, UserSid(rid)), 32) == target)
            items.push_back(Item{kOther, UserSid(rid), 0, false, {}});
    for (ULONG rid = 100; items.size() < 11 && rid < 100000; rid++)
        if (pairOf(KeyOf(3, kUser, UserSid(rid)), 32) == target)
            items.push_back(Item{kUser, UserSid(rid), RPF_PER_USER, false, {}});
    ASSERT_EQ(11u, items.size());

    std::vector<Entry> table{E(kAnchor, u"\\A", 0)};
    ASSERT_EQ(STATUS_SUCCESS, Add(kOther, u"\\O", 0, {}, FALSE));
    table.push_back(E(kOther, u"\\O", 0));
    for (const Item &item : items) {
        ASSERT_EQ(STATUS_SUCCESS, Add(item.Name, u"\\R", item.Flags, item.Sid, FALSE));
        table.push_back(E(item.Name, u"\\R", item.Flags, item.Sid));
    }
    std::vector<Bytes> owners{UserSid(99999)};
    for (const Item &item : items)
        if (!item.Sid.empty())
            owners.push_back(item.Sid);
    std::mt19937 rng(11);
    auto check = [&](const std::string &what, ULONG stashed) {
        ASSERT_EQ(table, ListTable()) << what;
        ASSERT_EQ(stashed, IndexStashInUse()) << what;
        ASSERT_EQ(draws, StandinRandomCallCount()) << what << ": a new key";
        std::string why;
        for (const std::u16string &name : {kAnchor, kOther, kUser, items[0].Name, items[1].Name, items[2].Name,
                                           items[3].Name, items[4].Name}) {
            std::u16string path = RandomCase(rng, name) + u"\\f";
            ASSERT_TRUE(Agree(path, nullptr, &why)) << what << ": " << why;
            for (const Bytes &owner : owners)
                ASSERT_TRUE(Agree(path, &owner, &why)) << what << ": " << why;
        }
    };
    auto find = [&](const std::u16string &name, const Bytes &sid) {
        for (size_t i = 0; i < table.size(); i++)
            if (table[i].Filter == name && table[i].Sid == sid)
                return table.begin() + (ptrdiff_t)i;
        ADD_FAILURE() << "no such entry";
        return table.end();
    };
    check("the set added", 3);
    for (int round = 0; round < 4; round++) {
        for (Item &item : items) {
            std::string what = "round " + std::to_string(round) + ", " +
                               std::string(item.Name.begin(), item.Name.end()) + " sid " +
                               std::to_string(item.Sid.size());
            item.Flags ^= RPF_ALWAYS_REPARSE;
            ASSERT_EQ(STATUS_SUCCESS, Add(RandomCase(rng, item.Name), u"\\IGNORED", item.Flags, item.Sid, FALSE));
            find(item.Name, item.Sid)->Flags = item.Flags;
            check(what + ", updated", 3);
            if (item.Head) {
                ASSERT_EQ(STATUS_SUCCESS, Add(item.Name, u"\\HEIR", 0, item.HeirSid, FALSE));
                table.push_back(E(item.Name, u"\\HEIR", 0, item.HeirSid));
                check(what + ", an heir added", 3);
                ASSERT_EQ(STATUS_SUCCESS, Remove(RandomCase(rng, item.Name), item.Flags, {}));
                table.erase(find(item.Name, {}));
                check(what + ", the head handed to its heir", 3);
                ASSERT_EQ(STATUS_SUCCESS, Remove(item.Name, 0, item.HeirSid));
                table.erase(find(item.Name, item.HeirSid));
            } else {
                ASSERT_EQ(STATUS_SUCCESS, Remove(RandomCase(rng, item.Name), item.Flags, item.Sid));
                table.erase(find(item.Name, item.Sid));
            }
            check(what + ", removed", 2);
            ASSERT_EQ(STATUS_SUCCESS, Add(item.Name, u"\\R", item.Flags, item.Sid, FALSE));
            table.push_back(E(item.Name, u"\\R", item.Flags, item.Sid));
            check(what + ", added again", 3);
        }
    }
    for (const Item &item : items) {
        ASSERT_EQ(STATUS_SUCCESS, Remove(item.Name, item.Flags, item.Sid));
        table.erase(find(item.Name, item.Sid));
        check("the set removed down to " + std::to_string(table.size()), table.size() >= 10 ? (ULONG)table.size() - 10 : 0);
    }
    ASSERT_EQ(STATUS_SUCCESS, Remove(kOther));
    ASSERT_EQ(STATUS_SUCCESS, Remove(kAnchor));
    EXPECT_TRUE(ListTable().empty());
    EXPECT_EQ(0u, IndexStashInUse());
    EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagIndex));
}

TEST_F(IndexTest, UnderEveryKeyEachStepOfTheHashTellsItsInputsApart)
{
    // Under keys from many seeds: two names that differ in one unit (after
    // upper-casing) differ in both lanes of their state, two SIDs that
    // differ in one word differ in both lanes of theirs (every step is a
    // bijection of its input: the multipliers are odd), and undoing a SID's
    // last word gives the state of the SID without it, as the collision
    // constructions of the tests and benchmarks take it to.
    const std::u16string kPrefixes[] = {u"", u"\\srv", u"\\SERVER00017\\DOCS\\"};
    const std::pair<char16_t, char16_t> kUnitPairs[] = {{u'a', u'b'}, {u'A', u'Z'}, {u'z', u'0'}, {0xE4, 0x3A3}};
    for (ULONG seed = 1; seed <= 32; seed++) {
        FreeReparseEntries();
        StandinRandomFix(seed * 7919u);
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\KEY", u"\\R", 0, {}, FALSE)); // draws the key
        for (const std::u16string &prefix : kPrefixes) {
            for (auto units : kUnitPairs) {
                std::u16string one = prefix + units.first + u"\\x", other = prefix + units.second + u"\\x";
                ULONG a[2], b[2];
                IndexHashStart(a);
                IndexHashUnits(a, (const WCHAR *)one.data(), (ULONG)one.size());
                IndexHashStart(b);
                IndexHashUnits(b, (const WCHAR *)other.data(), (ULONG)other.size());
                EXPECT_NE(a[0], b[0]) << "seed " << seed << ", first lane";
                EXPECT_NE(a[1], b[1]) << "seed " << seed << ", second lane";
            }
        }
        const Bytes sids[] = {UserSid(500), UserSid(501), MakeSid({21, 7, 8, 9, 500}), MakeSid({32, 544}),
                              MakeSid({18})};
        for (size_t i = 0; i < sizeof(sids) / sizeof(sids[0]); i++) {
            const Bytes &sid = sids[i];
            ULONG whole[2], shorter[2], undone[2];
            IndexHashSid(sid.data(), (ULONG)sid.size(), whole);
            IndexHashSid(sid.data(), (ULONG)sid.size() - 4, shorter);
            ULONG last;
            std::memcpy(&last, sid.data() + sid.size() - 4, 4);
            undone[0] = whole[0];
            undone[1] = whole[1];
            IndexUnhashSidWord(undone, last);
            EXPECT_EQ(shorter[0], undone[0]) << "seed " << seed << ", SID " << i;
            EXPECT_EQ(shorter[1], undone[1]) << "seed " << seed << ", SID " << i;
            Bytes changed = sid;
            changed[sid.size() - 4] ^= 0x40;
            ULONG other[2];
            IndexHashSid(changed.data(), (ULONG)changed.size(), other);
            EXPECT_NE(whole[0], other[0]) << "seed " << seed << ", SID " << i << ", first lane";
            EXPECT_NE(whole[1], other[1]) << "seed " << seed << ", SID " << i << ", second lane";
        }
    }
}

TEST_F(IndexTest, TheKeyIsDrawnWholeFromTheRandomBytes)
{
    // Each part of the key (the name lanes' starts and multipliers, the SID
    // lanes' starts, the salt of each kind) follows the generator's bytes:
    // the same bytes give the same key at every draw, other bytes another
    // value of every part; and once the table has emptied, the key is gone.
    auto observe = [](ULONG seed) {
        FreeReparseEntries();
        StandinRandomFix(seed);
        EXPECT_EQ(STATUS_SUCCESS, Add(u"\\KEY", u"\\R", 0, {}, FALSE)); // draws the key
        std::vector<ULONG> parts;
        ULONG state[2];
        IndexHashStart(state);
        parts.insert(parts.end(), {state[0], state[1]});
        IndexHashSid(nullptr, 0, state);
        parts.insert(parts.end(), {state[0], state[1]});
        const ULONG fixedName[2] = {0x12345678u, 0x9ABCDEF0u}, fixedSid[2] = {0x0F1E2D3Cu, 0x4B5A6978u};
        for (ULONG kind = 1; kind <= 3; kind++)
            parts.push_back(IndexKeyOf(kind, fixedName, fixedSid));
        ULONG stepped[2] = {fixedName[0], fixedName[1]};
        IndexHashUnits(stepped, (const WCHAR *)u"A", 1);
        parts.insert(parts.end(), {stepped[0], stepped[1]});
        // The table emptied, the index keeps nothing of the key.
        EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\KEY"));
        ULONG forgotten[4];
        IndexHashStart(forgotten);
        IndexHashSid(nullptr, 0, forgotten + 2);
        for (ULONG word : forgotten)
            EXPECT_EQ(0u, word) << "seed " << seed << ": a key kept by the emptied table";
        return parts;
    };
    const ULONG kSeeds[] = {3, 5, 8, 13, 21, 34, 55, 89};
    std::vector<std::vector<ULONG>> keys;
    for (ULONG seed : kSeeds) {
        keys.push_back(observe(seed));
        EXPECT_EQ(keys.back(), observe(seed)) << "seed " << seed << " drawn again";
    }
    for (size_t i = 0; i < keys.size(); i++)
        for (size_t j = 0; j < i; j++)
            for (size_t part = 0; part < keys[i].size(); part++)
                EXPECT_NE(keys[i][part], keys[j][part]) << "part " << part << ", seeds " << kSeeds[j] << " and "
                                                        << kSeeds[i];
}

TEST_F(IndexTest, AKeyThatCannotBeDrawnFailsTheFirstAdd)
{
    // The first entry of an empty table draws the index's key; when the
    // generator fails, the add is refused for want of resources and
    // leaves nothing behind; the next add draws again.
    StandinRandomFailCalls(1, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Add(u"\\srv\\docs", u"\\R", 0, {}, FALSE));
    EXPECT_TRUE(ListTable().empty());
    EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagIndex));
    EXPECT_EQ(nullptr, Select(u"\\srv\\docs\\x", nullptr, false));
    ULONG draws = StandinRandomCallCount();
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\R", 0, {}, FALSE));
    EXPECT_EQ(draws + 1, StandinRandomCallCount());
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\more", u"\\R", 0, {}, FALSE));
    EXPECT_EQ(draws + 1, StandinRandomCallCount()) << "one key while the table has entries";
    EXPECT_NE(nullptr, Select(u"\\srv\\docs\\x", nullptr, false));
}

TEST_F(IndexTest, AnIndexThatCannotGrowFailsTheAddAndNothingElse)
{
    // With the index's allocations failing, adds succeed while it has room;
    // the first one that must grow it is refused, and the table, the index
    // and every choice stay as they were.  With memory again it succeeds.
    StandinPoolFailTag(kTagIndex, TRUE);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Add(u"\\first", u"\\F", 0, {}, FALSE)) << "the empty table has no room";
    StandinPoolFailTag(kTagIndex, FALSE);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\first", u"\\F", 0, {}, FALSE));
    int entries = 1;
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<Entry> before;
    SIZE_T bytes = 0;
    StandinPoolFailTag(kTagIndex, TRUE);
    for (; entries < 100; entries++) {
        before = ListTable();
        bytes = StandinPoolOutstandingBytesByTag(kTagIndex);
        status = Add(Ascii("\\S" + std::to_string(entries)), u"\\R", 0, {}, FALSE);
        if (status != STATUS_SUCCESS)
            break;
    }
    StandinPoolFailTag(kTagIndex, FALSE);
    ASSERT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
    EXPECT_EQ(3, entries) << "an add with room takes no memory: the first block of four slots takes three entries";
    EXPECT_EQ(before, ListTable());
    EXPECT_EQ(bytes, StandinPoolOutstandingBytesByTag(kTagIndex));
    std::string what;
    for (int i = 1; i <= entries; i++) {
        std::u16string path = Ascii("\\s" + std::to_string(i) + "\\x");
        EXPECT_TRUE(Agree(path, nullptr, &what)) << what;
        EXPECT_EQ(i < entries, Select(path, nullptr, false) != nullptr) << i;
    }
    EXPECT_EQ(STATUS_SUCCESS, Add(Ascii("\\S" + std::to_string(entries)), u"\\R", 0, {}, FALSE));
    EXPECT_NE(nullptr, Select(Ascii("\\s" + std::to_string(entries) + "\\x"), nullptr, false));
}

TEST_F(IndexTest, AShrinkThatCannotGetItsBlockKeepsTheLargerOne)
{
    // Twenty entries hold a block of 32 slots.  With the index's
    // allocations failing, removals still succeed and keep that block, and
    // every choice stays right; with memory again, the next removal takes
    // the smallest block that holds the entries and one more three quarters
    // full (5 entries and one more: 8 slots), however far the table fell
    // below the larger block's quarter meanwhile.
    const SIZE_T kSlot = sizeof(ULONG) + sizeof(PVOID);
    auto name = [](int i) { return Ascii("\\S" + std::to_string(i)); };
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(STATUS_SUCCESS, Add(name(i), u"\\R", 0, {}, FALSE));
    ASSERT_EQ(32 * kSlot, StandinPoolOutstandingBytesByTag(kTagIndex));
    StandinPoolFailTag(kTagIndex, TRUE);
    std::string what;
    for (int i = 0; i < 14; i++) {
        ASSERT_EQ(STATUS_SUCCESS, Remove(name(i)));
        EXPECT_EQ(32 * kSlot, StandinPoolOutstandingBytesByTag(kTagIndex)) << 19 - i << " entries";
        for (int j = 0; j < 20; j++) {
            EXPECT_TRUE(Agree(name(j) + u"\\x", nullptr, &what)) << what;
            EXPECT_EQ(j > i, Select(name(j) + u"\\x", nullptr, false) != nullptr) << j;
        }
    }
    StandinPoolFailTag(kTagIndex, FALSE);
    ASSERT_EQ(STATUS_SUCCESS, Remove(name(14)));
    EXPECT_EQ(8 * kSlot, StandinPoolOutstandingBytesByTag(kTagIndex)) << "5 entries";
    for (int j = 0; j < 20; j++) {
        EXPECT_TRUE(Agree(name(j) + u"\\x", nullptr, &what)) << what;
        EXPECT_EQ(j > 14, Select(name(j) + u"\\x", nullptr, false) != nullptr) << j;
    }
}

TEST_F(IndexTest, AShrunkBlockStillFindsTheLongestAndTheShortestNamesLeft)
{
    // A shrink visits every slot and makes the bounds on the names' lengths
    // exact again: names of many lengths, most of them removed in a random
    // order (the block shrinking on the way), and after every removal every
    // name still in the table is found, the longest and the shortest too;
    // under a new key for each table.
    std::string what;
    for (unsigned table = 0; table < 24; table++) {
        FreeReparseEntries();
        std::mt19937 rng(table);
        std::vector<std::u16string> names;
        for (int i = 0; i < 24; i++)
            names.push_back(u"\\N" + Ascii(std::to_string(i)) + std::u16string(rng() % 40, u'L'));
        for (const std::u16string &name : names)
            ASSERT_EQ(STATUS_SUCCESS, Add(name, u"\\R", 0, {}, FALSE));
        std::vector<std::u16string> left = names;
        std::shuffle(left.begin(), left.end(), rng);
        while (left.size() > 1) {
            ASSERT_EQ(STATUS_SUCCESS, Remove(left.back()));
            left.pop_back();
            for (const std::u16string &name : names)
                ASSERT_TRUE(Agree(RandomCase(rng, name) + u"\\f", nullptr, &what)) << "table " << table << ": " << what;
            for (const std::u16string &name : left)
                ASSERT_NE(nullptr, Select(name + u"\\f", nullptr, false)) << "table " << table;
        }
    }
}

TEST_F(IndexTest, ANewKeyUnderWhichTheSlotsDoNotFitLeavesTheIndexAsItWas)
{
    // Two keys known to the test (the generator fixed to one seed, then to
    // another): 13 names share both buckets of a block of 32 slots under
    // the second key, and 12 of them share both buckets under the first, so
    // that under the first the stash is full.  The next add draws the second
    // key, under which the 13 do not fit the block and its stash: the add is
    // refused for want of resources, the new block is given back, and the
    // table, the old block, the old key and every choice stay as they were.
    const ULONG kFirst = 4001, kSecond = 4002;
    auto pairOf = [](ULONG key) {
        auto b = BucketsOf(key, 32);
        return std::make_pair(std::min(b.first, b.second), std::max(b.first, b.second));
    };
    auto name = [](int i) { return Ascii("\\T" + std::to_string(i)); };
    // Under the second key: the names of the commonest pair of buckets.
    StandinRandomFix(kSecond);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\PROBE", u"\\R", 0, {}, FALSE));
    std::map<std::pair<ULONG, ULONG>, std::vector<int>> bySecond;
    for (int i = 0; i < 20000; i++)
        bySecond[pairOf(KeyOf(1, name(i), {}))].push_back(i);
    std::vector<int> group;
    for (auto &entry : bySecond)
        if (entry.first.first != entry.first.second && entry.second.size() > group.size())
            group = entry.second;
    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\PROBE")); // the emptied table forgets the key
    // Under the first key: 12 of them that share a pair whose buckets differ
    // in the block of 16 too, and one whose buckets lie apart from it.
    StandinRandomFix(kFirst);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\PROBE", u"\\R", 0, {}, FALSE));
    std::map<std::pair<ULONG, ULONG>, std::vector<int>> byFirst;
    for (int i : group)
        byFirst[pairOf(KeyOf(1, name(i), {}))].push_back(i);
    std::vector<int> twelve;
    std::pair<ULONG, ULONG> target;
    for (auto &entry : byFirst)
        if (entry.first.first % 4 != entry.first.second % 4 && entry.second.size() >= 12) {
            twelve.assign(entry.second.begin(), entry.second.begin() + 12);
            target = entry.first;
            break;
        }
    ASSERT_EQ(12u, twelve.size()) << "of " << group.size() << " names";
    int apart = -1;
    for (int i : group) {
        auto b32 = BucketsOf(KeyOf(1, name(i), {}), 32), b16 = BucketsOf(KeyOf(1, name(i), {}), 16);
        bool clear = true;
        for (ULONG b : {b32.first, b32.second})
            clear = clear && b != target.first && b != target.second;
        for (ULONG b : {b16.first, b16.second})
            clear = clear && b != target.first % 4 && b != target.second % 4;
        if (clear) {
            apart = i;
            break;
        }
    }
    ASSERT_NE(-1, apart);
    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\PROBE"));

    StandinRandomFix(kFirst); // the first add draws the first key again
    ASSERT_EQ(STATUS_SUCCESS, Add(name(apart), u"\\R", 0, {}, FALSE));
    for (int i : twelve)
        ASSERT_EQ(STATUS_SUCCESS, Add(name(i), u"\\R", 0, {}, FALSE));
    ASSERT_EQ(4u, IndexStashInUse());
    std::vector<Entry> before = ListTable();
    SIZE_T bytes = StandinPoolOutstandingBytesByTag(kTagIndex);
    ULONG start[2];
    IndexHashStart(start);

    StandinRandomFix(kSecond);
    ULONG draws = StandinRandomCallCount();
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Add(u"\\ONE\\MORE", u"\\R", 0, {}, FALSE));
    EXPECT_EQ(draws + 1, StandinRandomCallCount()) << "the second key was drawn";
    EXPECT_EQ(before, ListTable());
    EXPECT_EQ(1u, StandinPoolOutstandingByTag(kTagIndex)) << "the new block given back";
    EXPECT_EQ(bytes, StandinPoolOutstandingBytesByTag(kTagIndex));
    EXPECT_EQ(4u, IndexStashInUse());
    ULONG now[2];
    IndexHashStart(now);
    EXPECT_EQ(start[0], now[0]) << "the old key kept";
    EXPECT_EQ(start[1], now[1]);
    std::string what;
    for (int i : twelve)
        EXPECT_TRUE(Agree(name(i) + u"\\x", nullptr, &what)) << what;
    EXPECT_TRUE(Agree(name(apart) + u"\\x", nullptr, &what)) << what;
    EXPECT_NE(nullptr, Select(name(twelve[11]) + u"\\x", nullptr, false));
    EXPECT_EQ(nullptr, Select(u"\\one\\more", nullptr, false));
}

TEST_F(IndexTest, AShrinkWhosePlacementsEvictStillBoundsEveryName)
{
    // A shrink recomputes the bounds on the names' lengths from the nodes it
    // moves.  Under a key known to the test, a block of 64 slots shrinks to
    // 32 in which the last node moved, the one long name, finds both its
    // buckets full and takes its slot by evicting a short name into that
    // one's other bucket: the long name must still be found afterwards.
    const ULONG kSeed = 5151;
    auto key = [](const std::u16string &name) { return KeyOf(1, name, {}); };
    StandinRandomFix(kSeed);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\PROBE", u"\\R", 0, {}, FALSE)); // draws the key the table will have
    ULONG probeStart[2];
    IndexHashStart(probeStart);
    std::u16string longName;
    ULONG a = 0, b = 0;
    for (int i = 0; longName.empty() && i < 100000; i++) {
        std::u16string name = u"\\LONG" + std::u16string(40, u'N') + Ascii(std::to_string(i));
        auto b32 = BucketsOf(key(name), 32);
        if (BucketsOf(key(name), 64).first >= 8 && b32.first != b32.second) {
            longName = name;
            a = b32.first;
            b = b32.second;
        }
    }
    ASSERT_FALSE(longName.empty());
    // Four short names that sit in bucket a (in both blocks), four in bucket
    // b whose other bucket is one bucket d apart from both; and short names
    // to fill the table: ten that are removed again, which keep out of the
    // buckets of the block of 64 that the nine take, and six that stay,
    // which keep out of a, b and d too.
    std::vector<std::u16string> inA, inB, fillers;
    const ULONG longFirst = BucketsOf(key(longName), 64).first;
    ULONG d = 8;
    for (int i = 0; (inA.size() < 4 || inB.size() < 4) && i < 100000; i++) {
        std::u16string name = Ascii("\\F" + std::to_string(i));
        auto b32 = BucketsOf(key(name), 32);
        ULONG first64 = BucketsOf(key(name), 64).first;
        if (inA.size() < 4 && b32.first == a && first64 == a && b32.second != b)
            inA.push_back(name);
        else if (inB.size() < 4 && b32.first == b && first64 == b && b32.second != a && b32.second != b &&
                 (d == 8 || b32.second == d)) {
            inB.push_back(name);
            d = b32.second;
        }
    }
    ASSERT_EQ(4u, inA.size());
    ASSERT_EQ(4u, inB.size());
    for (int i = 0; fillers.size() < 16 && i < 100000; i++) {
        std::u16string name = Ascii("\\G" + std::to_string(i));
        auto b32 = BucketsOf(key(name), 32), b64 = BucketsOf(key(name), 64);
        bool apart = true;
        for (ULONG bucket : {b64.first, b64.second})
            apart = apart && bucket != a && bucket != b && bucket != longFirst;
        for (ULONG bucket : {b32.first, b32.second})
            apart = apart && (fillers.size() < 10 || (bucket != a && bucket != b && bucket != d));
        if (apart)
            fillers.push_back(name);
    }
    ASSERT_EQ(16u, fillers.size());
    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\PROBE"));

    StandinRandomFix(kSeed); // the first add draws the same key again
    const SIZE_T kSlot = sizeof(ULONG) + sizeof(PVOID);
    for (const std::u16string &name : fillers)
        ASSERT_EQ(STATUS_SUCCESS, Add(name, u"\\R", 0, {}, FALSE));
    ULONG tableStart[2];
    IndexHashStart(tableStart);
    ASSERT_EQ(probeStart[0], tableStart[0]) << "the table's key is the one the names were chosen under";
    ASSERT_EQ(probeStart[1], tableStart[1]);
    for (const std::u16string &name : inA)
        ASSERT_EQ(STATUS_SUCCESS, Add(name, u"\\R", 0, {}, FALSE));
    for (const std::u16string &name : inB)
        ASSERT_EQ(STATUS_SUCCESS, Add(name, u"\\R", 0, {}, FALSE));
    const ULONG draws = StandinRandomCallCount();
    ASSERT_EQ(STATUS_SUCCESS, Add(longName, u"\\LONG", 0, {}, FALSE)); // the 25th entry: 64 slots
    ASSERT_EQ(64 * kSlot, StandinPoolOutstandingBytesByTag(kTagIndex));
    ASSERT_EQ(0u, IndexStashInUse());
    std::string what;
    for (size_t i = 0; i < 10; i++) {
        ASSERT_EQ(STATUS_SUCCESS, Remove(fillers[i]));
        ASSERT_TRUE(Agree(longName + u"\\x", nullptr, &what)) << "after " << i + 1 << " removals: " << what;
    }
    EXPECT_EQ(32 * kSlot, StandinPoolOutstandingBytesByTag(kTagIndex)) << "15 entries";
    EXPECT_EQ(0u, IndexStashInUse());
    EXPECT_EQ(draws, StandinRandomCallCount()) << "the table never took a new key";
    std::mt19937 rng(1);
    PRPNode found = Select(RandomCase(rng, longName) + u"\\x", nullptr, false);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(longName.size() * 2, found->FilterName.Length);
    for (const auto *group : {&inA, &inB})
        for (const std::u16string &name : *group)
            EXPECT_TRUE(Agree(name + u"\\x", nullptr, &what)) << what;
}

} // namespace
