/*++

Module Name:

    pool_test.cpp

Abstract:

    Tests of the stand-in pool: block records, frees and their checks, fault
    injection, counts and the leak report.

--*/

#include <gtest/gtest.h>

#include <standin/pool.h>
#include <standin/verify.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "standin_test.h"

using standin::test::ScopedViolationRecorder;

namespace
{

// Two tags let the tests tell the per-tag figures apart from the totals. Reports print this one as
// 'TstA'.
constexpr ULONG TagA = STANDIN_TAG('T', 's', 't', 'A');
constexpr ULONG TagB = STANDIN_TAG('T', 's', 't', 'B');

// Returns the whole leak report by asking for its length first and then filling a buffer of that
// size. With nothing outstanding the result is an empty string.
std::string Leaks()
{
    SIZE_T length = StandinDescribeLeaks(nullptr, 0);
    // The extra character is for the terminator the report writes; the resize below drops it
    // again.
    std::string text(length + 1, '\0');
    StandinDescribeLeaks(text.data(), text.size());
    text.resize(length);
    return text;
}

struct BlockCase {
    POOL_TYPE Type;
    SIZE_T Size;
};

class PoolBlockTest : public ::testing::TestWithParam<BlockCase>
{
};

// Follows one block from allocation to free and compares the pool's record with what was asked
// for.
TEST_P(PoolBlockTest, BlockIsRecordedFilledAndFreed)
{
    const BlockCase &c = GetParam();
    PUCHAR block = static_cast<PUCHAR>(ExAllocatePoolWithTag(c.Type, c.Size, TagA));
    ASSERT_NE(block, nullptr);

    POOL_TYPE type;
    ULONG tag;
    SIZE_T size;
    // Fatal on failure, because the three variables are uninitialised until the query succeeds.
    ASSERT_TRUE(StandinPoolQueryBlock(block, &type, &tag, &size));
    EXPECT_EQ(type, c.Type);
    EXPECT_EQ(tag, TagA);
    EXPECT_EQ(size, c.Size);
    // Exact totals are possible only because a test starts with an empty pool.
    EXPECT_EQ(StandinPoolOutstandingCount(), 1u);
    EXPECT_EQ(StandinPoolOutstandingByTag(TagA), 1u);
    EXPECT_EQ(StandinPoolOutstandingBytesByTag(TagA), c.Size);
    for (SIZE_T i = 0; i < c.Size; i++) {
        ASSERT_EQ(block[i], 0xCD) << "byte " << i << " of a new block is not the fill pattern";
    }

    ExFreePoolWithTag(block, TagA);
    // The output pointers may be null when only the answer matters. The freed address serves as a
    // lookup key and is not read through.
    EXPECT_FALSE(StandinPoolQueryBlock(block, nullptr, nullptr, nullptr));
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
    EXPECT_EQ(StandinPoolOutstandingBytesByTag(TagA), 0u);
}

// The size 0 case skips the fill loop but must still be recorded and freed like the others.
INSTANTIATE_TEST_SUITE_P(TypesAndSizes, PoolBlockTest,
                         ::testing::Values(BlockCase{NonPagedPool, 1}, BlockCase{PagedPool, 24},
                                           BlockCase{NonPagedPoolNx, 4096}, BlockCase{NonPagedPool, 0}));

TEST(PoolTest, ZeroByteBlocksAreDistinctAndMustBeFreed)
{
    PVOID first = ExAllocatePoolWithTag(PagedPool, 0, TagA);
    PVOID second = ExAllocatePoolWithTag(PagedPool, 0, TagA);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both blocks are live, so each zero-byte request needs an address of its own; otherwise the
    // two frees could not be told apart.
    EXPECT_NE(first, second);
    EXPECT_EQ(StandinPoolOutstandingByTag(TagA), 2u);
    ExFreePoolWithTag(first, 0);
    ExFreePoolWithTag(second, 0);
    EXPECT_EQ(StandinLeakCount(), 0u);
}

TEST(PoolTest, TagZeroFreesABlockOfAnyTag)
{
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 8, TagA);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 16, TagB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(StandinPoolOutstandingBytesByTag(TagB), 16u);
    // Blocks are freed in the opposite order to their allocation, and the count for TagA must not
    // change when the TagB block goes.
    ExFreePoolWithTag(b, 0);
    EXPECT_EQ(StandinPoolOutstandingByTag(TagA), 1u);
    EXPECT_EQ(StandinPoolOutstandingByTag(TagB), 0u);
    ExFreePoolWithTag(a, 0);
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
}

TEST(PoolTest, BrokenFreesAreViolations)
{
    ScopedViolationRecorder recorder;

    // A tag that is not the block's: reported, and the block stays.
    PVOID block = ExAllocatePoolWithTag(PagedPool, 32, TagA);
    ASSERT_NE(block, nullptr);
    ExFreePoolWithTag(block, TagB);
    EXPECT_EQ(recorder.Count("pool", "allocated with tag 'TstA'"), 1u);
    EXPECT_TRUE(StandinPoolQueryBlock(block, nullptr, nullptr, nullptr));

    // The right tag frees it; a second free is a double free.
    ExFreePoolWithTag(block, TagA);
    // Still the one report from the wrong tag: a refused free leaves the block in a state where
    // the proper free succeeds quietly.
    EXPECT_EQ(recorder.Count(), 1u);
    ExFreePoolWithTag(block, TagA);
    EXPECT_EQ(recorder.Count("pool", "double free"), 1u);

    // Memory the pool never gave out.
    ULONG local = 0;
    // Tag 0 waives only the tag comparison. An address the pool does not know is still reported,
    // and so is null.
    ExFreePoolWithTag(&local, 0);
    ExFreePoolWithTag(nullptr, 0);
    EXPECT_EQ(recorder.Count("pool", "not a pool block"), 2u);
    // One wrong tag, one double free and two unknown addresses make four, so no free was reported
    // twice.
    EXPECT_EQ(recorder.Count(), 4u);
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
#define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Compilers that offer __has_feature report the sanitizer here. The test is nested because a
// preprocessor without __has_feature could not parse the call in a shared condition.
#define POOL_TEST_ASAN 1
#endif
#endif
#ifndef POOL_TEST_ASAN
// Past each block's end lies a tail of the block's own: a write there is an
// overrun when the block is freed, and the tails of two blocks differ, so a
// compare that runs one unit too far sees a difference and a scan for a zero
// unit that runs past the end finds one in every other block.  (Under ASan its own
// redzone takes the tail's place.)
TEST(PoolTest, WritesPastTheEndAreOverrunsAndReadsPastItDifferFromBlockToBlock)
{
    ScopedViolationRecorder recorder;
    for (SIZE_T size : {(SIZE_T)0, (SIZE_T)1, (SIZE_T)7, (SIZE_T)64}) {
        PUCHAR a = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, size, TagA));
        PUCHAR b = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, size, TagA));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        memset(a, 0x11, size);
        memset(b, 0x11, size);
        // The contents are equal, so the difference has to lie in the two tail bytes that the
        // comparison reads beyond size.
        EXPECT_NE(memcmp(a, b, size + 2), 0) << size << " bytes";
        // Of two blocks in a row, one has a zero unit just past its end.
        EXPECT_NE(a[size] == 0 && a[size + 1] == 0, b[size] == 0 && b[size + 1] == 0) << size << " bytes";
        ExFreePoolWithTag(b, TagA);
        EXPECT_EQ(recorder.Count(), 0u) << "an untouched tail, " << size << " bytes";

        // Flipping a bit changes the byte whatever the tail held, which storing a fixed value
        // would not guarantee. It is the second byte past the end, reported as byte 1 because the
        // count starts at 0.
        a[size + 1] ^= 1;
        ExFreePoolWithTag(a, TagA);
        EXPECT_EQ(recorder.Count("pool", "byte 1 past its end was written"), 1u) << size << " bytes";
        // Cleared so that the next size counts its own violations from zero.
        recorder.Clear();
    }
    // An overrun is reported but the block is freed all the same, unlike a free with the wrong
    // tag.
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
}
#endif

TEST(PoolTest, UnknownPoolTypeIsRefused)
{
    ScopedViolationRecorder recorder;
    EXPECT_EQ(ExAllocatePoolWithTag(static_cast<POOL_TYPE>(7), 8, TagA), nullptr);
    EXPECT_EQ(recorder.Count("pool", "unknown pool type"), 1u);
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
}

// Odd allocations use TagA and even ones TagB, and the third attempt is the one to fail. The
// counts then show that attempts and live blocks are kept separately: five tries, four blocks.
TEST(PoolTest, NthAllocationFailsOnceAndEveryAttemptCounts)
{
    StandinPoolFailNth(3);
    std::vector<PVOID> blocks;
    for (int i = 1; i <= 5; i++) {
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, i % 2 ? TagA : TagB);
        EXPECT_EQ(block == nullptr, i == 3) << "allocation " << i;
        if (block != nullptr) {
            blocks.push_back(block);
        }
    }
    EXPECT_EQ(StandinPoolAllocationCount(), 5u);
    EXPECT_EQ(StandinPoolAllocationCountByTag(TagA), 3u); // 1, 3 (failed) and 5
    EXPECT_EQ(StandinPoolAllocationCountByTag(TagB), 2u);
    EXPECT_EQ(StandinPoolOutstandingCount(), 4u);
    for (PVOID block : blocks) {
        ExFreePoolWithTag(block, 0);
    }

    // 0 clears a pending failure.
    StandinPoolFailNth(1);
    // Replaces the failure armed just above before any allocation could use it up.
    StandinPoolFailNth(0);
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, TagA);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, TagA);
}

TEST(PoolTest, TagFailuresLastUntilCleared)
{
    StandinPoolFailTag(TagA, TRUE);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, TagA), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, TagA), nullptr);
    PVOID other = ExAllocatePoolWithTag(PagedPool, 8, TagB);
    EXPECT_NE(other, nullptr);
    ExFreePoolWithTag(other, TagB);

    StandinPoolFailTag(TagA, FALSE);
    PVOID block = ExAllocatePoolWithTag(PagedPool, 8, TagA);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, TagA);

    StandinPoolFailTag(TagB, TRUE);
    StandinPoolFailNth(1);
    // Both kinds of fault are armed and either would fail the next TagB allocation, so its success
    // shows that both were cleared.
    StandinPoolClearFaults();
    block = ExAllocatePoolWithTag(PagedPool, 8, TagB);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, TagB);
}

TEST(PoolTest, ResetForgetsBlocksCountsAndFaults)
{
    // The block is left behind on purpose and its address is not kept; the reset has to drop it
    // from the counts.
    ASSERT_NE(ExAllocatePoolWithTag(PagedPool, 8, TagA), nullptr);
    StandinPoolFailTag(TagB, TRUE);
    StandinResetAll();
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
    EXPECT_EQ(StandinPoolAllocationCount(), 0u);
    // Uses the tag that was set to fail, so success shows the fault went with the reset.
    PVOID block = ExAllocatePoolWithTag(PagedPool, 8, TagB);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, TagB);
}

TEST(PoolTest, LeakReportNamesTagTypeAndSize)
{
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 120, STANDIN_TAG('G', 'V', 'R', 'B'));
    PVOID second = ExAllocatePoolWithTag(PagedPool, 7, TagA);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(StandinLeakCount(), 2u);
    std::string text = Leaks();
    EXPECT_NE(text.find("'GVRB'"), std::string::npos) << text;
    EXPECT_NE(text.find("NonPagedPool 120 bytes"), std::string::npos) << text;
    EXPECT_NE(text.find("'TstA'"), std::string::npos) << text;
    EXPECT_NE(text.find("PagedPool 7 bytes"), std::string::npos) << text;
    // Listed in allocation order.
    EXPECT_LT(text.find("'GVRB'"), text.find("'TstA'"));

    // A short buffer gets a terminated prefix; the full length is returned.
    char small[8];
    // Eight bytes hold seven characters and the terminator, while the return value still gives the
    // length of the full report.
    EXPECT_EQ(StandinDescribeLeaks(small, sizeof(small)), text.size());
    EXPECT_EQ(std::string(small), text.substr(0, sizeof(small) - 1));

    ExFreePoolWithTag(first, 0);
    ExFreePoolWithTag(second, 0);
    EXPECT_EQ(StandinLeakCount(), 0u);
    EXPECT_EQ(Leaks(), "");
}

TEST(PoolTest, ConcurrentAllocationsAndFreesBalance)
{
    constexpr int Threads = 6;
    constexpr int Rounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([t] {
            // A tag per thread, 'Thr0' to 'Thr5', so the count for a single thread can be checked
            // at the end.
            ULONG tag = STANDIN_TAG('T', 'h', 'r', '0' + t);
            for (int i = 0; i < Rounds; i++) {
                PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16 + i % 64, tag);
                // A fatal assertion here leaves only this thread's lambda; the other threads go on
                // and the totals below then fail too.
                ASSERT_NE(block, nullptr);
                ExFreePoolWithTag(block, tag);
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
    // Six threads with 500 rounds make 3000 attempts. A lost update in the counters would leave
    // the total short.
    EXPECT_EQ(StandinPoolAllocationCount(), static_cast<ULONG>(Threads * Rounds));
    EXPECT_EQ(StandinPoolAllocationCountByTag(STANDIN_TAG('T', 'h', 'r', '3')), static_cast<ULONG>(Rounds));
}

} // namespace
