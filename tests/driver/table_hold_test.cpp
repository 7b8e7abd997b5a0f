// Every routine that changes the table asserts the exclusive hold of
// TableLock, so a change made under a shared hold is caught every time in a
// build with assertions; and the stand-in answers the question of who holds
// the lock truthfully, per thread.
#include "driver_test_util.h"

#include <functional>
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
        ASSERT_TRUE(AcquireTableLockShared(&TableLock, TRUE));
        c.change();
        ReleaseTableLock(&TableLock);
        EXPECT_EQ(1u, recorder.Count("assert", "ExIsResourceAcquiredExclusiveLite(&TableLock)")) << c.what;
    }
}
#endif

}  // namespace
