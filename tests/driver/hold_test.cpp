// Two properties that a single run of random traffic rarely shows:
//
// The index chooses what the walk chooses for every ASCII letter and digit in
// both cases and a spread of other units (the index upper-cases ASCII on its
// own), and a removal spelled in another case finds its entry; tested through
// SelectReparseEntry, SelectReparseEntryByWalk and RemoveReparseEntry only.
//
// A listing holds the table from finding its resume node to the end of its
// page: a removal or an add sent at each platform call the listing makes (the
// windows of its hold, found with the platform-call hook) waits for the
// listing, and the page is the table before the change or after it, never a
// mixture.  A change that holds the table while the listing is inside its
// hold is caught at its next platform call, so a change made under a shared
// hold fails the test every time.
#include "driver_test_util.h"
#include "gorvanewalk.h"

#include <standin/verify.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace gvtest;

namespace {

class CaseTest : public DriverTableTest {
protected:
    static PRPNode Select(const std::u16string &path, bool byWalk)
    {
        UNICODE_STRING requested;
        requested.Length = requested.MaximumLength = (USHORT)(path.size() * 2);
        requested.Buffer = (PWCH)path.data();
        AcquireTableLockShared(&TableLock, TRUE);
        PRPNode chosen = byWalk ? SelectReparseEntryByWalk(&requested, nullptr) : SelectReparseEntry(&requested, nullptr);
        ReleaseTableLock(&TableLock);
        return chosen;
    }

    static std::u16string NameOf(PRPNode node)
    {
        return node ? std::u16string((const char16_t *)node->FilterName.Buffer, node->FilterName.Length / 2) : u"<none>";
    }
};

// Every unit below: ASCII letters and digits, the ASCII signs around them
// (the edges of a range check), Latin-1 and Latin Extended letters, Greek
// and Cyrillic, and a few without a single-unit upper case.
std::u16string SpreadOfUnits()
{
    std::u16string units;
    for (char16_t c = 0x21; c < 0x7F; c++)
        if (c != u'\\') units.push_back(c);
    for (char16_t c : {0xB5, 0xC0, 0xC9, 0xD6, 0xD8, 0xDE, 0xDF, 0xE0, 0xE9, 0xF6, 0xF8, 0xFE, 0xFF, 0x100, 0x101,
                       0x130, 0x131, 0x178, 0x17F, 0x391, 0x3A3, 0x3B1, 0x3C2, 0x3C3, 0x410, 0x430, 0x44F, 0x451,
                       0x1E9E, 0x2160, 0x2170, 0xFF21, 0xFF41})
        units.push_back(c);
    return units;
}

TEST_F(CaseTest, EveryUnitMatchesInBothCasesAndRemovalsIgnoreCase)
{
    const std::u16string units = SpreadOfUnits();
    // Each unit in three spellings: as it is, its upper case and (for ASCII
    // upper-case letters) its lower case.
    auto spellings = [](char16_t c) {
        std::u16string s{c, RtlUpcaseUnicodeChar(c)};
        if (c >= u'A' && c <= u'Z') s.push_back((char16_t)(c + 0x20));
        return s;
    };
    for (char16_t stored : units) {
        for (char16_t sent : spellings(stored)) {
            // Entries that differ in that unit only, one entry a unit.
            SCOPED_TRACE(testing::Message() << "stored " << std::hex << (unsigned)stored << " sent " << (unsigned)sent);
            std::u16string filter = u"\\srv\\d" + std::u16string(1, stored);
            ASSERT_EQ(STATUS_SUCCESS, Add(filter, u"\\t", RPF_ALWAYS_REPARSE, {}, FALSE));
            ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\d", u"\\short", RPF_ALWAYS_REPARSE, {}, FALSE));
            for (const std::u16string &path : {u"\\srv\\d" + std::u16string(1, sent) + u"\\f.txt",
                                               u"\\srv\\d" + std::u16string(1, sent),
                                               u"\\SRV\\D" + std::u16string(1, sent) + u"\\x"}) {
                PRPNode walk = Select(path, true), index = Select(path, false);
                EXPECT_EQ(walk, index) << "walk " << (walk != nullptr) << " index " << (index != nullptr);
                // The unit and its spelling agree in upper case: the longer entry wins.
                EXPECT_EQ(7u, NameOf(index).size()) << "the entry that holds the unit is chosen";
            }
            // Removed by the other spelling; then nothing of it is left.
            EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\srv\\d" + std::u16string(1, sent)));
            EXPECT_EQ(STATUS_INVALID_PARAMETER, Remove(filter));
            EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\SRV\\D"));
            EXPECT_TRUE(ListTable().empty());
        }
    }
}

// The index shrinks as entries go; the longest filter name left must still
// be found afterwards, by the index as by the walk.
TEST_F(CaseTest, AShrunkIndexStillFindsItsLongestName)
{
    const std::u16string longest = u"\\srv\\" + std::u16string(300, u'l');
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\" + std::u16string(200, u'm'), u"\\m", RPF_ALWAYS_REPARSE, {}, FALSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(longest, u"\\l", RPF_ALWAYS_REPARSE, {}, FALSE));
    auto shortName = [](int i) {
        return u"\\srv" + std::u16string(1, (char16_t)(u'a' + i % 26)) + std::u16string(1, (char16_t)(0x100 + i));
    };
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(STATUS_SUCCESS, Add(shortName(i), u"\\t", 0, {}, FALSE));
    }
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(STATUS_SUCCESS, Remove(shortName(i)));
    }
    for (const std::u16string &path : {longest + u"\\f", longest, u"\\SRV\\" + std::u16string(300, u'L')}) {
        PRPNode walk = Select(path, true), index = Select(path, false);
        EXPECT_EQ(walk, index);
        EXPECT_EQ(longest.size(), NameOf(index).size());
    }
}

// General entries may carry a SID (it takes part in their identity, not in
// the selection); the index counts them, and removals of the others must not
// make it forget them.
TEST_F(CaseTest, GeneralEntriesWithASidAreFoundAfterOtherRemovals)
{
    const Bytes sid = UserSid(4242);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\withsid", u"\\w", RPF_ALWAYS_REPARSE, sid, FALSE));
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\plain", u"\\p", RPF_ALWAYS_REPARSE, {}, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\mine", u"\\m", RPF_PER_USER, sid, FALSE));
        ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\srv\\plain"));
        ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\srv\\mine", RPF_PER_USER, sid));
        PRPNode walk = Select(u"\\srv\\withsid\\f", true), index = Select(u"\\srv\\withsid\\f", false);
        ASSERT_NE(nullptr, walk);
        EXPECT_EQ(walk, index) << "after " << round + 1 << " removals";
    }
    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\srv\\withsid", RPF_ALWAYS_REPARSE, sid));
    EXPECT_EQ(nullptr, Select(u"\\srv\\withsid\\f", false));
}

// What the hook does on each side: the listing's thread counts its platform
// calls and, at the chosen one, lets the change go and waits for it (until
// the change has reached its acquire and a little beyond, or has ended); the
// change's thread notes every platform call it makes while it holds the
// table and the listing is inside its hold.
struct Probe {
    std::thread::id Lister;
    int FireAt = -1;
    std::atomic<int> Calls{0};
    std::atomic<bool> ListerInside{false};
    std::atomic<int> ChangedUnderHold{0};
    std::atomic<ULONG> ListerNodes{0};   // the most entry-node blocks seen during the listing
    std::atomic<ULONG> ChangerNodes{0};  // and during the change
    std::thread Reader;                  // a create's selection, run inside the listing's hold
    bool ReaderDone = false;
    std::atomic<int> ReadersBlocked{0};
    std::mutex Lock;
    std::condition_variable Wake;
    bool Go = false, Fired = false, AtAcquire = false, Done = false;
};
Probe *gProbe = nullptr;
constexpr NTSTATUS kNotRun = (NTSTATUS)0x00000103;   // the change never ran
thread_local bool tInHook = false;
thread_local bool tChanger = false;

void HoldHook(PCSTR routine)
{
    if (tInHook || gProbe == nullptr) return;
    tInHook = true;
    Probe &p = *gProbe;
    if (tChanger) {
        if (ExIsResourceAcquiredSharedLite(&TableLock) != 0 && p.ListerInside) p.ChangedUnderHold++;
        if (p.ChangerNodes < StandinPoolOutstandingByTag(kTagNode)) p.ChangerNodes = StandinPoolOutstandingByTag(kTagNode);
        if (std::strncmp(routine, "ExAcquireResource", 17) == 0) {
            std::lock_guard<std::mutex> guard(p.Lock);
            p.AtAcquire = true;
            p.Wake.notify_all();
        }
    } else if (std::this_thread::get_id() == p.Lister && p.ListerNodes < StandinPoolOutstandingByTag(kTagNode)) {
        p.ListerNodes = StandinPoolOutstandingByTag(kTagNode);
    }
    if (!tChanger && std::this_thread::get_id() == p.Lister && p.Calls++ == p.FireAt) {
        p.ListerInside = ExIsResourceAcquiredSharedLite(&TableLock) != 0;
        if (p.ListerInside) {
            // Readers do not wait for each other: a create's selection goes
            // through while the listing holds the table.
            p.Reader = std::thread([&p] {
                UNICODE_STRING path;
                RtlInitUnicodeString(&path, (PCWSTR)u"\\other\\x");
                UNICODE_STRING name = {};
                PVOID context = nullptr;
                EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, BuildReparseName(&path, &name, &context));
                std::lock_guard<std::mutex> guard(p.Lock);
                p.ReaderDone = true;
                p.Wake.notify_all();
            });
            std::unique_lock<std::mutex> guard(p.Lock);
            if (!p.Wake.wait_for(guard, std::chrono::seconds(2), [&] { return p.ReaderDone; })) p.ReadersBlocked++;
        }
        std::unique_lock<std::mutex> guard(p.Lock);
        p.Go = p.Fired = true;
        p.Wake.notify_all();
        p.Wake.wait_for(guard, std::chrono::seconds(10), [&] { return p.AtAcquire || p.Done; });
        p.Wake.wait_for(guard, std::chrono::milliseconds(30), [&] { return p.Done; });
        p.ListerInside = false;
    }
    tInHook = false;
}

class HoldTest : public DriverTableTest {
protected:
    void TearDown() override
    {
        StandinSetPlatformCallHook(nullptr);
        gProbe = nullptr;
        DriverTableTest::TearDown();
    }

    // The page after `key`, with the change run at the listing's call number
    // `fireAt` (-1: none); returns the listing's status and fills `page`;
    // `calls` receives the number of platform calls the listing made.
    NTSTATUS ListWith(const Entry &key, int fireAt, const std::function<void()> &change, std::vector<Entry> *page,
                      int *calls, int *changedUnderHold, ULONG *listerNodes = nullptr, ULONG *changerNodes = nullptr)
    {
        Probe probe;
        probe.Lister = std::this_thread::get_id();
        probe.FireAt = fireAt;
        std::thread changer([&] {
            {
                std::unique_lock<std::mutex> guard(probe.Lock);
                probe.Wake.wait(guard, [&] { return probe.Go; });
                if (!probe.Fired) return;
            }
            tChanger = true;
            change();
            tChanger = false;
            std::lock_guard<std::mutex> guard(probe.Lock);
            probe.Done = true;
            probe.Wake.notify_all();
        });
        Bytes k = MakeRecord(key.Filter, key.Reparse, key.Flags, key.Sid);
        Bytes reply(4096);
        ULONG returned = 0;
        gProbe = &probe;
        StandinSetPlatformCallHook(HoldHook);
        NTSTATUS status = QueryReparseEntries(AsRecord(k), reply.data(), (ULONG)reply.size(), &returned);
        StandinSetPlatformCallHook(nullptr);
        {
            std::lock_guard<std::mutex> guard(probe.Lock);
            probe.Go = true;   // the call was never reached: let the thread end
            probe.Wake.notify_all();
        }
        changer.join();
        if (probe.Reader.joinable()) probe.Reader.join();
        EXPECT_EQ(0, probe.ReadersBlocked.load()) << "a create waited for a listing";
        gProbe = nullptr;
        *page = status == STATUS_SUCCESS ? ReadChain(reply.data(), returned) : std::vector<Entry>{};
        *calls = probe.Calls;
        *changedUnderHold = probe.ChangedUnderHold;
        if (listerNodes) *listerNodes = probe.ListerNodes;
        if (changerNodes) *changerNodes = probe.ChangerNodes;
        return status;
    }
};

TEST_F(HoldTest, ChangesAtEveryCallOfAListingWaitForItsHold)
{
    const std::vector<Entry> table = {E(u"\\SRV\\E0", u"\\T0", 0), E(u"\\SRV\\E1", u"\\T1", RPF_ALWAYS_REPARSE),
                                      E(u"\\SRV\\E2", u"\\T2", RPF_PERSISTENT), E(u"\\SRV\\E3", u"\\T3", 0),
                                      E(u"\\SRV\\E4", u"\\T4", RPF_PER_USER, UserSid(7))};
    const Entry added = E(u"\\SRV\\E5", u"\\T5", 0);
    struct Change {
        const char *what;
        std::function<NTSTATUS()> run;
        std::vector<Entry> after;   // the page after E1 once the change is made
        NTSTATUS afterStatus;
    } changes[] = {
        {"remove the first entry of the page", [] { return Remove(u"\\srv\\e2"); }, {table[3], table[4]},
         STATUS_SUCCESS},
        {"remove the resume key's entry", [] { return Remove(u"\\srv\\E1", RPF_ALWAYS_REPARSE); }, {},
         STATUS_NO_MORE_FILES},
        {"remove the last entry", [&] { return Remove(u"\\srv\\e4", RPF_PER_USER, UserSid(7)); },
         {table[2], table[3]}, STATUS_SUCCESS},
        {"add an entry", [] { return Add(u"\\srv\\e5", u"\\t5", 0); }, {table[2], table[3], table[4], added},
         STATUS_SUCCESS},
    };
    const std::vector<Entry> before = {table[2], table[3], table[4]};
    int windows = 0;
    for (const Change &c : changes) {
        for (int fireAt = 0;; fireAt++) {
            SCOPED_TRACE(testing::Message() << c.what << ", at the listing's platform call " << fireAt);
            FreeReparseEntries();
            for (const Entry &e : table) ASSERT_EQ(STATUS_SUCCESS, Add(e.Filter, e.Reparse, e.Flags, e.Sid));
            if (fireAt == 0) {
                // A listing's key is captured in a block of its own (GVCB),
                // never in an entry node's.
                int unused = 0, none = 0;
                ULONG nodes = 0;
                std::vector<Entry> quiet;
                ASSERT_EQ(STATUS_SUCCESS, ListWith(table[1], -1, {}, &quiet, &unused, &none, &nodes));
                EXPECT_EQ(table.size(), nodes) << "entry nodes while a listing runs";
            }
            std::vector<Entry> page;
            int calls = 0, underHold = 0;
            NTSTATUS changeStatus = kNotRun;
            ULONG changerNodes = 0;
            NTSTATUS status = ListWith(table[1], fireAt, [&] { changeStatus = c.run(); }, &page, &calls, &underHold,
                                       nullptr, &changerNodes);
            if (fireAt >= calls) {
                EXPECT_EQ(kNotRun, changeStatus) << "past the listing's last call nothing ran";
                EXPECT_EQ(STATUS_SUCCESS, status);
                EXPECT_EQ(before, page);
                EXPECT_GE(fireAt, 4) << "a listing makes platform calls: capture, acquire, page, release";
                break;
            }
            windows++;
            EXPECT_EQ(0, underHold) << "a change held the table while the listing was inside its hold";
            EXPECT_EQ(STATUS_SUCCESS, changeStatus);
            // A removal captures its record in a block of its own; an add's
            // capture is the node it links.
            EXPECT_EQ(table.size() + (c.after.size() > before.size() ? 1 : 0), changerNodes);
            bool isBefore = status == STATUS_SUCCESS && page == before;
            bool isAfter = status == c.afterStatus && page == c.after;
            EXPECT_TRUE(isBefore || isAfter) << "status " << std::hex << status << ", " << page.size() << " entries";
            std::vector<Entry> now = ListTable();
            EXPECT_EQ(table.size() + (c.after.size() > before.size() ? 1 : -1), now.size())
                << "the change was made";
        }
    }
    EXPECT_GE(windows, 16);
}

// A change whose flush fails is taken back under the lock taken again; a
// listing that holds the table then is waited for.  The listing is started
// from the flush itself (the platform-call hook at ZwFlushKey) and held
// inside its hold until the change has reached its acquire, and a little
// beyond.
struct FlushProbe {
    std::thread::id Changer;
    std::atomic<bool> Armed{false};
    std::mutex Lock;
    std::condition_variable Wake;
    bool ListerInside = false, AtAcquire = false;
    std::atomic<int> ChangedUnderHold{0};
    std::thread Lister;
    NTSTATUS ListStatus = STATUS_SUCCESS;
    std::atomic<bool> ListerReleasing{false};   // the listing is at its release: its hold ends
};
FlushProbe *gFlush = nullptr;
thread_local bool tLister = false;

void FlushHook(PCSTR routine)
{
    if (tInHook || gFlush == nullptr) return;
    tInHook = true;
    FlushProbe &p = *gFlush;
    if (std::this_thread::get_id() == p.Changer) {
        bool inside;
        {
            std::lock_guard<std::mutex> guard(p.Lock);
            inside = p.ListerInside && p.Lister.joinable();
        }
        if (inside && ExIsResourceAcquiredSharedLite(&TableLock) != 0 && !p.ListerReleasing) p.ChangedUnderHold++;
        if (std::strcmp(routine, "ZwFlushKey") == 0 && p.Armed.exchange(false)) {
            p.Lister = std::thread([&p] {
                tLister = true;
                Bytes key(sizeof(REPARSE_RECORD), 0), reply(4096);
                ULONG returned = 0;
                p.ListStatus = QueryReparseEntries(AsRecord(key), reply.data(), (ULONG)reply.size(), &returned);
                tLister = false;
            });
            std::unique_lock<std::mutex> guard(p.Lock);
            p.Wake.wait_for(guard, std::chrono::seconds(10), [&] { return p.ListerInside; });
        } else if (std::strncmp(routine, "ExAcquireResource", 17) == 0) {
            std::lock_guard<std::mutex> guard(p.Lock);
            p.AtAcquire = true;
            p.Wake.notify_all();
        }
    } else if (tLister && std::strcmp(routine, "ExReleaseResourceLite") == 0) {
        p.ListerReleasing = true;
    } else if (tLister && ExIsResourceAcquiredSharedLite(&TableLock) != 0) {
        std::unique_lock<std::mutex> guard(p.Lock);
        if (!p.ListerInside) {
            p.ListerInside = true;
            p.Wake.notify_all();
            p.Wake.wait_for(guard, std::chrono::seconds(10), [&] { return p.AtAcquire; });
            p.Wake.wait_for(guard, std::chrono::milliseconds(30), [] { return false; });
        }
    }
    tInHook = false;
}

TEST_F(HoldTest, AFailedFlushWaitsForAListingBeforeItTakesTheChangeBack)
{
    const std::vector<Entry> kept = {E(u"\\SRV\\KEPT", u"\\K", RPF_PERSISTENT)};
    struct Case {
        const char *what;
        std::function<NTSTATUS()> change;
        std::vector<Entry> before;
    } cases[] = {
        {"an add", [] { return Add(u"\\srv\\p", u"\\p", RPF_PERSISTENT); }, kept},
        {"a removal", [] { return Remove(u"\\srv\\p"); },
         {kept[0], E(u"\\SRV\\P", u"\\P", RPF_PERSISTENT)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FreeReparseEntries();
        for (const Entry &e : c.before) ASSERT_EQ(STATUS_SUCCESS, Add(e.Filter, e.Reparse, e.Flags));
        const Bytes stored = StoredValue();
        FlushProbe probe;
        probe.Changer = std::this_thread::get_id();
        probe.Armed = true;
        gFlush = &probe;
        StandinSetPlatformCallHook(FlushHook);
        StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
        NTSTATUS status = c.change();
        StandinRegistryFailCall(StandinRegFlushKey, 0, 0);
        if (probe.Lister.joinable()) probe.Lister.join();
        StandinSetPlatformCallHook(nullptr);
        gFlush = nullptr;
        EXPECT_TRUE(probe.ListerInside) << "the listing held the table during the flush";
        EXPECT_TRUE(probe.AtAcquire) << "the change was taken back under the lock";
        EXPECT_EQ(0, probe.ChangedUnderHold.load()) << "the change was taken back while the listing held the table";
        EXPECT_EQ(STATUS_SUCCESS, probe.ListStatus);
        EXPECT_EQ(STATUS_REGISTRY_IO_FAILED, status);
        EXPECT_EQ(c.before, ListTable()) << "the change is taken back";
        EXPECT_EQ(stored, StoredValue());
    }
}


// A listing sent while a change holds the table exclusive waits for it: the
// listing is started from the change's first platform call in one of its
// exclusive holds (each in turn), and the change goes on only once the
// listing has reached its acquire and a little beyond.  A listing that went
// on without the table would make a platform call in that time (and release
// a lock it does not hold); one that waits makes none until the change lets
// go, and its page is the table after the change when it waited for the
// hold that makes it; one that waited for an earlier hold (the room an add
// makes in the index) shows the table before it or after it, never a
// mixture.
struct WaitProbe {
    std::thread::id Changer;
    int FireAtHold = 0;
    int Holds = 0;           // the change's exclusive holds so far
    bool WasHeld = false;    // at the change's previous platform call
    std::thread Lister;
    std::mutex Lock;
    std::condition_variable Wake;
    bool AtAcquire = false, Past = false, PastUnderHold = false;
    NTSTATUS ListStatus = kNotRun;
    Bytes Reply = Bytes(4096);
    ULONG Returned = 0;
};
WaitProbe *gWait = nullptr;

void WaitHook(PCSTR routine)
{
    if (tInHook || gWait == nullptr) return;
    tInHook = true;
    WaitProbe &p = *gWait;
    if (std::this_thread::get_id() == p.Changer) {
        bool held = ExIsResourceAcquiredExclusiveLite(&TableLock) != FALSE;
        if (held && !p.WasHeld && p.Holds++ == p.FireAtHold) {
            p.Lister = std::thread([&p] {
                tLister = true;
                Bytes key(sizeof(REPARSE_RECORD), 0);
                NTSTATUS status = QueryReparseEntries(AsRecord(key), p.Reply.data(), (ULONG)p.Reply.size(), &p.Returned);
                tLister = false;
                std::lock_guard<std::mutex> guard(p.Lock);
                p.ListStatus = status;
                p.Past = true;
                p.Wake.notify_all();
            });
            std::unique_lock<std::mutex> guard(p.Lock);
            p.Wake.wait_for(guard, std::chrono::seconds(10), [&] { return p.AtAcquire || p.Past; });
            p.Wake.wait_for(guard, std::chrono::milliseconds(30), [&] { return p.Past; });
            p.PastUnderHold = p.Past;
        }
        p.WasHeld = held;
    } else if (tLister) {
        std::lock_guard<std::mutex> guard(p.Lock);
        if (std::strcmp(routine, "ExAcquireResourceSharedLite") == 0) {
            p.AtAcquire = true;
        } else if (p.AtAcquire) {
            p.Past = true;   // the listing's first call after its acquire
        }
        p.Wake.notify_all();
    }
    tInHook = false;
}

TEST_F(HoldTest, AListingWaitsForAChangeThatHoldsTheTable)
{
    const std::vector<Entry> table = {E(u"\\SRV\\A", u"\\1", RPF_PERSISTENT), E(u"\\SRV\\B", u"\\2", 0)};
    struct Case {
        const char *what;
        std::function<NTSTATUS()> change;
        std::vector<Entry> after;
    } cases[] = {
        {"a stored add", [] { return Add(u"\\srv\\c", u"\\3", RPF_PERSISTENT); },
         {table[0], table[1], E(u"\\SRV\\C", u"\\3", RPF_PERSISTENT)}},
        {"an add that is not stored", [] { return Add(u"\\srv\\c", u"\\3", 0); },
         {table[0], table[1], E(u"\\SRV\\C", u"\\3", 0)}},
        {"a stored removal", [] { return Remove(u"\\srv\\a"); }, {table[1]}},
        {"an update", [] { return Add(u"\\srv\\b", u"\\2", RPF_ALWAYS_REPARSE); },
         {table[0], E(u"\\SRV\\B", u"\\2", RPF_ALWAYS_REPARSE)}},
    };
    for (const Case &c : cases) {
        int holds = 0;
        for (int fireAt = 0; fireAt == 0 || fireAt < holds; fireAt++) {
            SCOPED_TRACE(testing::Message() << c.what << ", in the change's exclusive hold " << fireAt);
            FreeReparseEntries();
            for (const Entry &e : table) ASSERT_EQ(STATUS_SUCCESS, Add(e.Filter, e.Reparse, e.Flags));
            WaitProbe probe;
            probe.Changer = std::this_thread::get_id();
            probe.FireAtHold = fireAt;
            gWait = &probe;
            StandinSetPlatformCallHook(WaitHook);
            NTSTATUS status = c.change();
            if (probe.Lister.joinable()) probe.Lister.join();
            StandinSetPlatformCallHook(nullptr);
            gWait = nullptr;
            holds = probe.Holds;
            EXPECT_EQ(STATUS_SUCCESS, status);
            ASSERT_GT(holds, fireAt) << "the change held the table exclusive and made a platform call in its hold";
            EXPECT_TRUE(probe.AtAcquire) << "the listing reached its acquire while the change held the table";
            EXPECT_FALSE(probe.PastUnderHold) << "the listing went on while the change held the table";
            EXPECT_EQ(STATUS_SUCCESS, probe.ListStatus);
            std::vector<Entry> page = ReadChain(probe.Reply.data(), probe.Returned);
            if (fireAt + 1 == holds) {
                EXPECT_EQ(c.after, page) << "a listing that waited for the hold that makes the change shows it";
            } else {
                // Once that hold ends, the change may take the table again
                // before the listing wakes.
                EXPECT_TRUE(page == table || page == c.after) << page.size() << " entries";
            }
            EXPECT_EQ(c.after, ListTable());
        }
    }
}

}  // namespace
