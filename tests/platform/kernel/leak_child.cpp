/*++

Module Name:

    leak_child.cpp

Abstract:

    Tests that leave objects of the stand-in behind on purpose.  They are not
    run by ctest: verify_test runs this binary and checks that the test main
    fails exactly the tests that leak.

--*/

#include <gtest/gtest.h>

#include <fltKernel.h>
#include <standin/pool.h>

#include "standin_test.h"

namespace
{

TEST(LeakChild, LeavesABlock)
{
    EXPECT_NE(ExAllocatePoolWithTag(NonPagedPool, 48, STANDIN_TAG('L', 'e', 'a', 'k')), nullptr);
}

TEST(LeakChild, StartsFresh)
{
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
    EXPECT_EQ(StandinPoolAllocationCount(), 0u);
}

TEST(LeakChild, LeavesAKeyHandle)
{
    standin::test::TestUnicodeString name(u"\\REGISTRY\\MACHINE\\SOFTWARE");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
}

TEST(LeakChild, LeavesNothing)
{
    PVOID block = ExAllocatePoolWithTag(PagedPool, 8, STANDIN_TAG('L', 'e', 'a', 'k'));
    ASSERT_NE(block, nullptr);
    ExFreePoolWithTag(block, 0);
}

} // namespace
