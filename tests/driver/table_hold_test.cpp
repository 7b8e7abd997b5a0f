// Every routine that changes the table asserts the exclusive hold of
// TableLock, so a change made under a shared hold is caught every time in a
// build with assertions; and the stand-in answers the question of who holds
// the lock truthfully, per thread.
#include "driver_test_util.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "standin_test.h"

using namespace gvtest;
using standin::test::ScopedViolationRecorder;

namespace {

class TableHoldTest : public DriverTableTest {};

TEST_F(TableHoldTest, TheStandInTellsAnExclusiveHoldFromASharedOneAndFromAnotherThreads)
{
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&TableLock));
    ASSERT_TRUE(AcquireTableLockShared(&TableLock, TRUE));
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&TableLock)) << "a shared hold is not an exclusive one";
    ReleaseTableLock(&TableLock);

    ASSERT_TRUE(AcquireTableLockExclusive(&TableLock, TRUE));
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&TableLock));
    bool otherThreadSeesIt = true;
    std::thread([&] { otherThreadSeesIt = ExIsResourceAcquiredExclusiveLite(&TableLock) != FALSE; }).join();
    EXPECT_FALSE(otherThreadSeesIt) << "another thread's hold is not this thread's";
    ReleaseTableLock(&TableLock);
}

#if DBG
// An add made while the caller holds TableLock shared: the exclusive acquire
// cannot succeed (the stand-in refuses it, as the platform would deadlock),
// and the link routine's assertion reports the change made without the
// exclusive hold.  Likewise for an update and a removal.
TEST_F(TableHoldTest, AChangeUnderASharedHoldIsCaughtEveryTime)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\a", u"\\??\\C:\\a", 0));
    struct Case {
        const char *what;
        std::function<NTSTATUS()> change;
    } const cases[] = {
        {"an add", [] { return Add(u"\\srv\\b", u"\\??\\C:\\b", 0); }},
        {"an update", [] { return Add(u"\\srv\\a", u"", RPF_ALWAYS_REPARSE); }},
        {"a removal", [] { return Remove(u"\\srv\\a"); }},
    };
    for (const Case &c : cases) {
        ScopedViolationRecorder recorder;
        EXPECT_TRUE(AcquireTableLockShared(&TableLock, TRUE));
        c.change();
        ReleaseTableLock(&TableLock);
        EXPECT_EQ(1u, recorder.Count("assert", "ExIsResourceAcquiredExclusiveLite(&TableLock)")) << c.what;
    }
}
#endif

// A change's read of a stored value that the start could not read, which
// runs out of memory for a node, takes the entries it added out again under
// TableLock exclusive, and waits for it like every change: a create that
// holds the table shared then (a reader started from the platform-call hook
// at the take-out's acquire, holding the lock before that acquire runs) is
// waited for, never met.  Every allocation of the change is failed in turn;
// whatever fails, the table and the stored value are as they were, or the
// change stands on the table with the stored entries loaded.
struct TakeOutProbe {
    std::thread::id Changer;
    std::thread Reader;
    std::mutex Lock;
    std::condition_variable Wake;
    bool ReaderHolds = false, Release = false;
    bool Armed = true;
};
TakeOutProbe *gTakeOut = nullptr;
thread_local bool tInTakeOutHook = false;

void TakeOutHook(PCSTR routine)
{
    if (tInTakeOutHook || gTakeOut == nullptr) return;
    TakeOutProbe &p = *gTakeOut;
    ULONG tag = 0;
    if (std::this_thread::get_id() != p.Changer || !p.Armed ||
        std::strcmp(routine, "ExAcquireResourceExclusiveLite") != 0 || !StandinPoolFailedNth(&tag) || tag != kTagNode) {
        return;
    }
    tInTakeOutHook = true;
    p.Armed = false;
    p.Reader = std::thread([&p] {
        EXPECT_TRUE(AcquireTableLockShared(&TableLock, TRUE));
        std::unique_lock<std::mutex> guard(p.Lock);
        p.ReaderHolds = true;
        p.Wake.notify_all();
        // Long enough for the take-out to reach its acquire and wait.
        p.Wake.wait_for(guard, std::chrono::milliseconds(30), [&] { return p.Release; });
        guard.unlock();
        ReleaseTableLock(&TableLock);
    });
    std::unique_lock<std::mutex> guard(p.Lock);
    p.Wake.wait_for(guard, std::chrono::seconds(10), [&] { return p.ReaderHolds; });
    tInTakeOutHook = false;
}

TEST_F(TableHoldTest, AChangesReadThatRunsOutOfMemoryTakesItsEntriesOutUnderTheExclusiveHold)
{
    const std::vector<Entry> stored = {E(u"\\SRV\\A", u"\\A", RPF_PERSISTENT), E(u"\\SRV\\B", u"\\B", RPF_PERSISTENT),
                                       E(u"\\SRV\\C", u"\\C", RPF_PERSISTENT)};
    const Entry added = E(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT);
    const Entry other = E(u"\\SRV\\OTHER", u"\\O", 0);
    std::vector<Bytes> records;
    for (const Entry &e : stored) records.push_back(MakeRecord(e.Filter, e.Reparse, e.Flags));
    const Bytes value = MakeChain(records);
    int takeOuts = 0;
    for (ULONG n = 1; n < 16; n++) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of the change fails");
        FreeReparseEntries();
        StoreValue(value);
        // The start cannot read the value: the first change that reaches it reads it.
        StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
        LoadPersistentEntries();
        StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
        ASSERT_EQ(1u, ReadULongNoFence(&StoredValueUnread));
        ASSERT_EQ(STATUS_SUCCESS, Add(other.Filter, other.Reparse, other.Flags));

        TakeOutProbe probe;
        probe.Changer = std::this_thread::get_id();
        gTakeOut = &probe;
        StandinSetPlatformCallHook(TakeOutHook);
        StandinPoolFailNth(n);
        NTSTATUS status = Add(added.Filter, added.Reparse, added.Flags);
        ULONG failedTag = 0;
        bool failed = StandinPoolFailedNth(&failedTag) != FALSE;
        StandinPoolClearFaults();
        StandinSetPlatformCallHook(nullptr);
        {
            std::lock_guard<std::mutex> guard(probe.Lock);
            probe.Release = true;
            probe.Wake.notify_all();
        }
        bool tookOut = probe.Reader.joinable();
        if (tookOut) {
            probe.Reader.join();
            takeOuts++;
        }
        gTakeOut = nullptr;

        std::vector<Entry> all = {other};
        all.insert(all.end(), stored.begin(), stored.end());
        all.push_back(added);
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(all, ListTable());
            EXPECT_EQ(0u, ReadULongNoFence(&StoredValueUnread));
            Bytes now = StoredValue();
            EXPECT_EQ(std::vector<Entry>(all.begin() + 1, all.end()), ReadChain(now.data(), (ULONG)now.size()));
            if (!failed) break;
        } else {
            EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
            EXPECT_TRUE(failed);
            // Out of memory in the read: its entries are taken out again and
            // the value stays unread; after the read: the stored entries stay.
            bool unread = ReadULongNoFence(&StoredValueUnread) != 0;
            if (tookOut) EXPECT_TRUE(unread) << "the value is still unread after the take-out";
            std::vector<Entry> expected = {other};
            if (!unread) expected.insert(expected.end(), stored.begin(), stored.end());
            EXPECT_EQ(expected, ListTable());
            EXPECT_EQ(value, StoredValue());
            // With memory again the same change loads the stored entries and stands.
            EXPECT_EQ(STATUS_SUCCESS, Add(added.Filter, added.Reparse, added.Flags));
            EXPECT_EQ(all, ListTable());
        }
    }
    EXPECT_GE(takeOuts, 2) << "the read ran out of memory for its first node and for a later one";
}

}  // namespace
