/*++

Module Name:

    resource_test.cpp

Abstract:

    Tests of executive resources, critical regions and the interlocked
    operations.

--*/

#include <gtest/gtest.h>

#include <fltKernel.h>
#include <standin/verify.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "standin_test.h"

using standin::test::ScopedViolationRecorder;

namespace
{

// A resource initialised for one test and deleted at its end.
class ResourceTest : public ::testing::Test
{
protected:
    // A fatal failure here makes gtest skip the test body, so the tests below can rely on an
    // initialised resource. TearDown still runs after such a failure.
    void SetUp() override { ASSERT_EQ(ExInitializeResourceLite(&Resource), STATUS_SUCCESS); }
    void TearDown() override
    {
        // Implementation is null in a resource that was never set up, and deleting such a resource
        // is itself a violation, so the delete is skipped then.
        if (Resource.Implementation != nullptr) {
            EXPECT_EQ(ExDeleteResourceLite(&Resource), STATUS_SUCCESS);
        }
    }

    // Enters the critical region before it acquires, because an acquire outside one is reported as
    // a violation. Each call must be paired with one Release, also when the same thread nests
    // them. A failed ASSERT_TRUE leaves only this helper, not the calling test.
    static void AcquireExclusive(PERESOURCE Resource)
    {
        KeEnterCriticalRegion();
        ASSERT_TRUE(ExAcquireResourceExclusiveLite(Resource, TRUE));
    }
    static void AcquireShared(PERESOURCE Resource)
    {
        KeEnterCriticalRegion();
        ASSERT_TRUE(ExAcquireResourceSharedLite(Resource, TRUE));
    }
    // Undoes one acquire helper in reverse order: the resource goes first, so that it is not held
    // for a moment outside the critical region. It also serves a test that entered the region and
    // acquired by hand.
    static void Release(PERESOURCE Resource)
    {
        ExReleaseResourceLite(Resource);
        KeLeaveCriticalRegion();
    }

    // Runs Body on another thread and waits for it.
    static void OnOtherThread(const std::function<void()> &Body) { std::thread(Body).join(); }

    // The braces zero the structure, so Implementation is null until SetUp has succeeded.
    ERESOURCE Resource{};
};

// Holds are counted per thread, so three acquires need three releases before the resource is free,
// whatever mix of shared and exclusive they were.
TEST_F(ResourceTest, ExclusiveOwnerReacquiresRecursively)
{
    AcquireExclusive(&Resource);
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&Resource));
    AcquireExclusive(&Resource);
    AcquireShared(&Resource); // the exclusive owner gets it shared too
    // The count is that of the calling thread and includes its exclusive holds: two exclusive and
    // one shared make 3.
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 3u);

    // The acquires pass FALSE for the wait because this thread is joined while the test thread
    // still holds the resource; a waiting acquire would never return. The last two checks show
    // that the queries answer for the calling thread, not for the resource as a whole.
    OnOtherThread([this] {
        KeEnterCriticalRegion();
        EXPECT_FALSE(ExAcquireResourceSharedLite(&Resource, FALSE));
        EXPECT_FALSE(ExAcquireResourceExclusiveLite(&Resource, FALSE));
        EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&Resource));
        EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 0u);
        KeLeaveCriticalRegion();
    });

    Release(&Resource);
    Release(&Resource);
    // Two of the three holds are gone and the thread is still the exclusive owner; the shared
    // acquire on top did not turn the ownership into a shared one.
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&Resource));
    Release(&Resource);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&Resource));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 0u);
}

// Checks both sides of a shared hold: other readers get in beside it, a writer does not until the
// last hold is released.
TEST_F(ResourceTest, SharedHoldersShareAndKeepWritersOut)
{
    AcquireShared(&Resource);
    AcquireShared(&Resource);
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 2u);
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&Resource));

    OnOtherThread([this] {
        AcquireShared(&Resource); // readers do not exclude each other
        EXPECT_EQ(ExIsResourceAcquiredSharedLite(&Resource), 1u);
        Release(&Resource);
        // The other thread has given up its own hold by now, so the refusal comes from the two
        // holds of the test thread. Nothing was acquired, so only the region is left and Release
        // is not called.
        KeEnterCriticalRegion();
        EXPECT_FALSE(ExAcquireResourceExclusiveLite(&Resource, FALSE));
        KeLeaveCriticalRegion();
    });

    Release(&Resource);
    Release(&Resource);
    OnOtherThread([this] {
        KeEnterCriticalRegion();
        // Succeeds without waiting only if both shared holds are really gone. The Release that
        // follows also leaves the region entered by hand above.
        EXPECT_TRUE(ExAcquireResourceExclusiveLite(&Resource, FALSE));
        Release(&Resource);
    });
}

// Two waiters acquire shared (i = 0 and 2) and two exclusive (i = 1 and 3) while the test thread
// owns the resource. None can get past its acquire before the owner's Release, whether it starts
// early or late.
TEST_F(ResourceTest, WaitingAcquiresAreGrantedOnlyAfterTheRelease)
{
    AcquireExclusive(&Resource);
    std::atomic<bool> released{false};
    std::promise<void> tried;
    std::vector<std::thread> waiters;
    std::atomic<int> sawReleased{0};
    for (int i = 0; i < 4; i++) {
        waiters.emplace_back([&, i] {
            if (i % 2 == 0) {
                AcquireShared(&Resource);
            } else {
                AcquireExclusive(&Resource);
            }
            // Read while the resource is held, so it tells whether the owner had already announced
            // its release when this waiter was granted.
            sawReleased += released.load() ? 1 : 0;
            Release(&Resource);
        });
    }
    // The flag must be set before the Release. The other way round, a waiter could be granted in
    // between and read false, and the count would fall short of 4.
    released = true;
    Release(&Resource);
    for (auto &waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(sawReleased.load(), 4);
}

// Six threads mix shared and exclusive rounds on a plain counter. A lost update or two writers
// inside at once would show that exclusive holds do not exclude.
TEST_F(ResourceTest, ExclusiveHoldersExcludeEachOther)
{
    constexpr int Threads = 6;
    constexpr int Rounds = 200;
    LONG inside = 0;
    std::atomic<bool> overlap{false};
    LONG counter = 0; // guarded by the resource alone
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        // The thread number is captured by value, because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; i++) {
                // Adding the thread number shifts the pattern, so that threads in the same round
                // do not all choose the same kind of acquire.
                if ((i + t) % 3 == 0) {
                    AcquireShared(&Resource);
                    (void)ReadULongNoFence(reinterpret_cast<ULONG volatile *>(&counter));
                } else {
                    AcquireExclusive(&Resource);
                    // The interlocked increment returns the new value, so anything but 1 means
                    // that another exclusive holder is inside as well. It must be undone before
                    // the Release, or the next owner would see it.
                    if (InterlockedIncrement(&inside) != 1) {
                        overlap = true;
                    }
                    counter++;
                    InterlockedDecrement(&inside);
                }
                Release(&Resource);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlap.load());
    // Repeats the choice made by the threads to count the exclusive rounds. Of the 6 * 200 = 1200
    // rounds, 400 have a sum divisible by 3 and are shared, so 800 increments are expected.
    int exclusive = 0;
    for (int t = 0; t < Threads; t++) {
        for (int i = 0; i < Rounds; i++) {
            exclusive += (i + t) % 3 != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(counter, exclusive);
}

// Shared holders on many threads hold the resource at the same time; once an
// exclusive acquire waits, new shared acquires wait behind it, but a thread
// that holds it shared already gets it again at once (it would otherwise wait
// for a writer that waits for it); the writer gets it when the last reader
// leaves, and sees none inside.
TEST_F(ResourceTest, ReadersShareItAndAWaitingWriterHoldsNewReadersBack)
{
    constexpr int Readers = 4;
    std::atomic<int> inside{0};
    std::atomic<bool> leave{false};
    std::atomic<int> reacquired{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < Readers; i++) {
        readers.emplace_back([&] {
            AcquireShared(&Resource);
            inside++;
            // Each reader keeps its first hold while it spins, so the inside count can reach 4
            // only if all readers hold the resource together.
            while (!leave.load()) {
                std::this_thread::yield();
            }
            AcquireShared(&Resource); // while the writer waits
            reacquired++;
            // Counted down before either hold is released. The writer can be granted only after
            // the last release, so it must then read 0.
            inside--;
            Release(&Resource);
            Release(&Resource);
        });
    }
    // One limit for both polling loops: a resource that behaves wrongly there fails the test after
    // 30 seconds instead of looping for ever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (inside.load() != Readers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(inside.load(), Readers) << "readers excluded each other";

    // Starts at -1 so that a writer that never recorded anything is not mistaken for one that saw
    // no readers.
    std::atomic<int> insideWhenGranted{-1};
    std::thread writer([&] {
        AcquireExclusive(&Resource);
        insideWhenGranted = inside.load();
        Release(&Resource);
    });
    // A new reader is held back once the writer waits.
    bool heldBack = false;
    // The writer may not have reached its wait yet, and until then a new reader is still let in.
    // Each probe therefore gives back what it got and the loop tries again, until one is refused.
    // The plain bool suffices because every probe thread is joined before it is read.
    while (!heldBack && std::chrono::steady_clock::now() < deadline) {
        OnOtherThread([&] {
            KeEnterCriticalRegion();
            // Asks without waiting: a waiting acquire would queue behind the writer, which waits
            // for readers that leave only after this loop.
            if (ExAcquireResourceSharedLite(&Resource, FALSE)) {
                ExReleaseResourceLite(&Resource);
            } else {
                heldBack = true;
            }
            KeLeaveCriticalRegion();
        });
    }
    EXPECT_TRUE(heldBack);
    // Set only once a probe was refused, so the second acquire of the readers happens while the
    // writer waits, which is the case to be tested.
    leave = true;
    for (auto &reader : readers) {
        reader.join();
    }
    writer.join();
    EXPECT_EQ(reacquired.load(), Readers);
    EXPECT_EQ(insideWhenGranted.load(), 0);
}

// Breaks one rule after another on the same resource. The recorder is not cleared in between, so
// the closing total also proves that the correct calls among them reported nothing.
TEST_F(ResourceTest, BrokenRulesAreViolations)
{
    ScopedViolationRecorder recorder;

    // Outside a critical region: reported, and still granted.
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&Resource, TRUE));
    EXPECT_EQ(recorder.Count("resource", "outside a critical region"), 1u);
    ExReleaseResourceLite(&Resource);

    // Release without holding it.
    ExReleaseResourceLite(&Resource);
    EXPECT_EQ(recorder.Count("resource", "does not hold it"), 1u);

    // Shared, then exclusive by the same thread: refused instead of a hang.
    AcquireShared(&Resource);
    // A second region inside the one entered by AcquireShared. The refused acquire leaves no hold
    // behind, so only this inner region has to be left.
    KeEnterCriticalRegion();
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&Resource, TRUE));
    KeLeaveCriticalRegion();
    EXPECT_EQ(recorder.Count("resource", "holds it shared"), 1u);

    // Delete while held: refused, the resource still works.
    EXPECT_NE(ExDeleteResourceLite(&Resource), STATUS_SUCCESS);
    EXPECT_EQ(recorder.Count("resource", "while it is held"), 1u);
    // Gives up the shared hold and the last open region, which makes the next
    // KeLeaveCriticalRegion the unmatched one.
    Release(&Resource);

    // Leaving a critical region never entered.
    KeLeaveCriticalRegion();
    EXPECT_EQ(recorder.Count("resource", "KeLeaveCriticalRegion"), 1u);
    // Counts without a filter: one report for each of the five broken rules and no other.
    EXPECT_EQ(recorder.Count(), 5u);
}

TEST_F(ResourceTest, ReleaseByAnotherThreadIsAViolation)
{
    ScopedViolationRecorder recorder;
    AcquireExclusive(&Resource);
    // Calls the release directly instead of through the helper, since this thread entered no
    // critical region and leaving one would add a second violation.
    OnOtherThread([this] { ExReleaseResourceLite(&Resource); });
    EXPECT_EQ(recorder.Count("resource", "does not hold it"), 1u);
    // The refused release must not take the hold from its owner, who can still release it
    // normally.
    EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&Resource));
    Release(&Resource);
}

// Passes four structures that are no live resource to the calls and expects each call to refuse
// and report instead of waiting or following a bad pointer.
TEST(ResourceUseTest, ResourcesNotInitialisedOrDeletedAreRecognised)
{
    ScopedViolationRecorder recorder;
    ERESOURCE zeroed{};
    ERESOURCE garbage;
    // Gives every field a value that is not null, so a mere null check would take it for
    // initialised.
    memset(&garbage, 0xCD, sizeof(garbage));
    ERESOURCE deleted{};
    ASSERT_EQ(ExInitializeResourceLite(&deleted), STATUS_SUCCESS);
    ASSERT_EQ(ExDeleteResourceLite(&deleted), STATUS_SUCCESS);
    // A copy of an initialised resource is not that resource.
    ERESOURCE original{};
    ASSERT_EQ(ExInitializeResourceLite(&original), STATUS_SUCCESS);
    // The copy carries the same field values as the live original, so those values alone cannot
    // decide; the address has to count as well.
    ERESOURCE copy = original;

    for (PERESOURCE resource : {&zeroed, &garbage, &deleted, &copy}) {
        // Starts the count afresh for each structure. Five calls then report: two acquires, the
        // release, the exclusive query and the delete. The two critical region calls take no
        // resource and are properly paired.
        recorder.Clear();
        KeEnterCriticalRegion();
        EXPECT_FALSE(ExAcquireResourceSharedLite(resource, TRUE));
        EXPECT_FALSE(ExAcquireResourceExclusiveLite(resource, FALSE));
        ExReleaseResourceLite(resource);
        KeLeaveCriticalRegion();
        EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(resource));
        EXPECT_NE(ExDeleteResourceLite(resource), STATUS_SUCCESS);
        EXPECT_EQ(recorder.Count("resource", "not an initialised resource"), 5u);
    }
    recorder.Clear();
    // Initialising a live resource again is refused and leaves it intact, as the successful delete
    // afterwards shows.
    EXPECT_NE(ExInitializeResourceLite(&original), STATUS_SUCCESS);
    EXPECT_EQ(recorder.Count("resource", "already initialised"), 1u);
    EXPECT_EQ(ExDeleteResourceLite(&original), STATUS_SUCCESS);
}

TEST(ResourceUseTest, UndeletedResourcesAndOpenRegionsAreLeaks)
{
    ERESOURCE resource{};
    ASSERT_EQ(ExInitializeResourceLite(&resource), STATUS_SUCCESS);
    KeEnterCriticalRegion();
    // One undeleted resource and one open region. The exact number holds only if earlier tests
    // left nothing behind.
    EXPECT_EQ(StandinLeakCount(), 2u);
    // The first call has no buffer and only yields the length; the second fills a buffer one
    // character longer, which leaves room for the terminator.
    SIZE_T length = StandinDescribeLeaks(nullptr, 0);
    std::string text(length + 1, '\0');
    StandinDescribeLeaks(text.data(), text.size());
    EXPECT_NE(text.find("initialised and not deleted"), std::string::npos) << text;
    EXPECT_NE(text.find("critical regions entered and not left: 1"), std::string::npos) << text;
    KeLeaveCriticalRegion();
    EXPECT_EQ(ExDeleteResourceLite(&resource), STATUS_SUCCESS);
    EXPECT_EQ(StandinLeakCount(), 0u);
}

// After the reset the resource is unknown and no region is open, so it is not deleted here: both
// calls that follow are violations, and a delete would be another.
TEST(ResourceUseTest, ResetForgetsResourcesAndRegions)
{
    ERESOURCE resource{};
    ASSERT_EQ(ExInitializeResourceLite(&resource), STATUS_SUCCESS);
    KeEnterCriticalRegion();
    StandinResetAll();
    EXPECT_EQ(StandinLeakCount(), 0u);
    ScopedViolationRecorder recorder;
    KeLeaveCriticalRegion(); // the region went with the reset
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&resource));
    EXPECT_EQ(recorder.Count(), 2u);
}

// One call on a single variable. Returned and After are kept apart because increment and decrement
// return the new value, while exchange and compare-exchange return the old one.
struct InterlockedCase {
    const char *Name;
    std::function<LONG(LONG volatile *)> Operation;
    LONG Start;
    LONG Returned;
    LONG After;
};

TEST(InterlockedTest, OperationsReturnWhatThePlatformReturns)
{
    // Compare-exchange takes the new value before the comparand. Starting from 3, (9, 3) matches
    // and stores 9, while (9, 4) leaves 3; both return 3. Incrementing 0x7FFFFFFF wraps to
    // 0x80000000, the lowest LONG.
    const InterlockedCase cases[] = {
        {"increment", [](LONG volatile *t) { return InterlockedIncrement(t); }, 5, 6, 6},
        {"increment past the top", [](LONG volatile *t) { return InterlockedIncrement(t); }, 0x7FFFFFFF,
         static_cast<LONG>(0x80000000), static_cast<LONG>(0x80000000)},
        {"decrement", [](LONG volatile *t) { return InterlockedDecrement(t); }, 0, -1, -1},
        {"exchange", [](LONG volatile *t) { return InterlockedExchange(t, 42); }, 7, 7, 42},
        {"compare-exchange that matches", [](LONG volatile *t) { return InterlockedCompareExchange(t, 9, 3); }, 3, 3,
         9},
        {"compare-exchange that does not", [](LONG volatile *t) { return InterlockedCompareExchange(t, 9, 4); }, 3, 3,
         3},
    };
    for (const auto &c : cases) {
        LONG volatile target = c.Start;
        EXPECT_EQ(c.Operation(&target), c.Returned) << c.Name;
        EXPECT_EQ(target, c.After) << c.Name;
    }
}

// All four threads increment one counter, while one of them writes a word that the other three
// read without a fence.
TEST(InterlockedTest, ConcurrentIncrementsAndNoFenceAccessesAreRaceFree)
{
    LONG volatile counter = 0;
    ULONG volatile word = 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++) {
                InterlockedIncrement(&counter);
                if (t == 0) {
                    // Writes 0 and 1 in turn. The last round has i = 999, so the word ends as 1.
                    WriteULongNoFence(&word, static_cast<ULONG>(i & 1));
                } else {
                    ULONG seen = ReadULongNoFence(&word);
                    // Only 0 and 1 are ever stored, so any larger value would be a torn or
                    // invented read.
                    EXPECT_LE(seen, 1u);
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // Four threads of 1000 increments each; a smaller number would mean that an update was lost.
    EXPECT_EQ(counter, 4000);
    EXPECT_EQ(ReadULongNoFence(&word), 1u);
}

} // namespace
