/*++

Module Name:

    standin_test_main.cpp

Abstract:

    The main of every test binary.  Before each test the stand-in is reset to
    a fresh platform; after each test whatever the test left behind (pool
    blocks, handles, resources, and what the other subsystems report) fails
    that test, with the list of leftovers, and the stand-in is reset again so
    the next test does not inherit them.

--*/

#include <gtest/gtest.h>

#include <standin/verify.h>

#include <string>

namespace
{

class StandinListener : public ::testing::EmptyTestEventListener
{
public:
    void OnTestStart(const ::testing::TestInfo &) override { StandinResetAll(); }

    // End events reach the listeners in reverse order, so this runs before
    // the result printer, and the failure is part of the printed result.
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        if (StandinLeakCount() != 0) {
            SIZE_T length = StandinDescribeLeaks(nullptr, 0);
            std::string text(length + 1, '\0');
            StandinDescribeLeaks(text.data(), text.size());
            text.resize(length);
            ADD_FAILURE() << "the test left objects of the stand-in behind:\n" << text;
        }
        StandinResetAll();
    }
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new StandinListener);
    return RUN_ALL_TESTS();
}
