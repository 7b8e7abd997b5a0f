/*++

Module Name:

    verify_test.cpp

Abstract:

    Tests of the verifier: violation handlers, reset and leak hooks, the
    platform-call hook, and the test main's leak check, seen from outside by running a test binary whose
    tests leave objects behind.

--*/

#include <gtest/gtest.h>

#include <standin/pool.h>
#include <standin/verify.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <vector>

#include "standin_test.h"

using standin::test::ScopedViolationRecorder;

namespace
{

// Checks the verifier from two sides. The tests in this process install handlers and hooks and
// look at what the verifier calls, counts and prints, while the TestMainTest cases start a child
// binary through RunChild and judge its exit code and gtest output. A static object registers the
// leak and reset hooks before main, so these two counters are shared by the tests: HookLeaks must
// be 0 again when a test ends, or the hook goes on reporting leaks, and Resets just grows, so it
// is compared as a difference.
std::atomic<ULONG> HookLeaks{0};
std::atomic<int> Resets{0};

// The count is returned with or without a buffer, so the hook also serves a caller that wants just
// the number. One line is written whatever the count: with HookLeaks at 2 it returns 2 and
// describes one file object.
ULONG CountingLeakHook(PCHAR Buffer, SIZE_T Size)
{
    ULONG count = HookLeaks.load();
    if (Buffer != nullptr && count != 0) {
        snprintf(Buffer, Size, "file object \\srv\\docs\\a.txt left open\n");
    }
    return count;
}

void CountingResetHook()
{
    Resets++;
}

// The constructor runs during static initialisation, so both hooks are in place before the first
// test starts.
struct RegisterHooks {
    RegisterHooks()
    {
        StandinRegisterLeakHook(CountingLeakHook);
        StandinRegisterResetHook(CountingResetHook);
    }
} Registered;

std::string Leaks()
{
    // The first call has no buffer and yields the length without the terminator; the second fills
    // a string one byte longer, and the resize drops that byte. The set of leaks must not change
    // in between.
    SIZE_T length = StandinDescribeLeaks(nullptr, 0);
    std::string text(length + 1, '\0');
    StandinDescribeLeaks(text.data(), text.size());
    text.resize(length);
    return text;
}

TEST(VerifyTest, ViolationsReachTheInstalledHandlerFormatted)
{
    ScopedViolationRecorder outer;
    {
        ScopedViolationRecorder inner;
        StandinReportViolation("pool", "block %p of %d bytes", reinterpret_cast<void *>(0x10), 24);
        // This must stop the test on failure, because the next lines index the first report.
        ASSERT_EQ(inner.Count(), 1u);
        EXPECT_EQ(inner.Reports()[0].Subsystem, "pool");
        EXPECT_EQ(inner.Reports()[0].Message, "block 0x10 of 24 bytes");
    }
    // The outer recorder is back in place.
    StandinReportViolation("io", "%s", "after");
    // One report, not two: the one made while inner was installed did not reach outer as well.
    EXPECT_EQ(outer.Count(), 1u);
    EXPECT_EQ(outer.Count("io", "after"), 1u);
}

TEST(VerifyTest, TheDefaultHandlerPrintsAndAborts)
{
    // The statement runs in a child process, so the abort does not end this run, and the text is
    // matched against the child's stderr. No recorder may be installed here, since it would
    // replace the default handler.
    EXPECT_DEATH(StandinReportViolation("resource", "released %d times", 2), "standin: resource: released 2 times");
}

TEST(VerifyTest, LeakHooksAddToTheCountAndTheReport)
{
    EXPECT_EQ(StandinLeakCount(), 0u);
    HookLeaks = 2;
    EXPECT_EQ(StandinLeakCount(), 2u);
    EXPECT_NE(Leaks().find("file object \\srv\\docs\\a.txt left open"), std::string::npos);
    PVOID block = ExAllocatePoolWithTag(PagedPool, 4, STANDIN_TAG('V', 'r', 'f', 'y'));
    // The hook's 2 and the one pool block add up to 3.
    EXPECT_EQ(StandinLeakCount(), 3u);
    std::string text = Leaks();
    EXPECT_NE(text.find("'Vrfy'"), std::string::npos) << text;
    EXPECT_NE(text.find("left open"), std::string::npos) << text;
    HookLeaks = 0;
    ExFreePoolWithTag(block, 0);
    EXPECT_EQ(StandinLeakCount(), 0u);
}

TEST(VerifyTest, ResetRunsTheRegisteredHooks)
{
    int before = Resets.load();
    StandinResetAll();
    // Other tests reset as well, so the hook's count is measured from before; exactly one more
    // means it ran once for this reset.
    EXPECT_EQ(Resets.load(), before + 1);
}

//
// The platform-call hook sees the routines a caller enters, in order, the
// calls they make themselves included; the reset removes it.
//
std::vector<std::string> HookedRoutines;

// The hook type carries no context, hence the global list. Appending to it uses the C++ heap and
// not the pool routines, so the hook does not set itself off.
void RecordingPlatformCallHook(PCSTR Routine)
{
    HookedRoutines.push_back(Routine);
}

TEST(VerifyTest, ThePlatformCallHookSeesEachRoutineAtItsEntryUntilReset)
{
    HookedRoutines.clear();
    EXPECT_EQ(StandinSetPlatformCallHook(RecordingPlatformCallHook), nullptr);
    PVOID block = ExAllocatePoolWithTag(PagedPool, 8, STANDIN_TAG('V', 'h', 'k', '1'));
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"abc");
    UNICODE_STRING upper = {};
    // TRUE makes the routine allocate the result from the pool, and RtlFreeUnicodeString gives it
    // back. Those inner calls are why five calls made here give seven entries below.
    EXPECT_EQ(RtlUpcaseUnicodeString(&upper, &name, TRUE), STATUS_SUCCESS);
    RtlFreeUnicodeString(&upper);
    ExFreePoolWithTag(block, 0);
    EXPECT_EQ(HookedRoutines,
              (std::vector<std::string>{"ExAllocatePoolWithTag", "RtlInitUnicodeString", "RtlUpcaseUnicodeString",
                                        "ExAllocatePoolWithTag", "RtlFreeUnicodeString", "ExFreePoolWithTag",
                                        "ExFreePoolWithTag"}));

    StandinResetAll();
    // Clearing after the reset leaves out anything recorded before or during it.
    HookedRoutines.clear();
    ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 8, STANDIN_TAG('V', 'h', 'k', '1')), 0);
    EXPECT_TRUE(HookedRoutines.empty());
    EXPECT_EQ(StandinSetPlatformCallHook(nullptr), nullptr);
}

//
// The test main, seen from outside: kernel_leak_child holds tests that leave
// a pool block, a handle or nothing behind.
//
struct ChildRun {
    // Stays -1 when the child cannot be started and is set to -1 when a signal ends it, so neither
    // looks like a passing run.
    int ExitCode = -1;
    std::string Output;
};

// Filter goes into a shell command as it stands, so pass plain test names joined by colons. The
// child's stderr is merged into Output, and without the environment variable the binary is looked
// for in the current directory.
ChildRun RunChild(const std::string &Filter)
{
    const char *bin = getenv("GORVANE_BIN");
    std::string command =
        std::string(bin != nullptr ? bin : ".") + "/kernel_leak_child --gtest_filter=" + Filter + " 2>&1";
    ChildRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char chunk[4096];
    size_t got;
    // Reading to the end before pclose keeps a child with much output from blocking on a full
    // pipe.
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        run.Output.append(chunk, got);
    }
    int status = pclose(pipe);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(TestMainTest, ATestThatLeavesAPoolBlockFailsWithItsDescription)
{
    ChildRun run = RunChild("LeakChild.LeavesABlock");
    EXPECT_NE(run.ExitCode, 0) << run.Output;
    // The failure line carries the test's own name, so the leak is charged to the test that left
    // it and not just to the run.
    EXPECT_NE(run.Output.find("[  FAILED  ] LeakChild.LeavesABlock"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("left objects of the stand-in behind"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("pool block 'Leak'"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("NonPagedPool 48 bytes"), std::string::npos) << run.Output;
}

TEST(TestMainTest, ATestThatLeavesAHandleFails)
{
    ChildRun run = RunChild("LeakChild.LeavesAKeyHandle");
    EXPECT_NE(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("[  FAILED  ] LeakChild.LeavesAKeyHandle"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("registry key"), std::string::npos) << run.Output;
}

TEST(TestMainTest, LeftoversOfOneTestDoNotFailTheNext)
{
    // Tests run in the order they are defined: the leak comes first.
    ChildRun run = RunChild("LeakChild.LeavesABlock:LeakChild.StartsFresh:LeakChild.LeavesNothing");
    EXPECT_NE(run.ExitCode, 0) << run.Output;
    EXPECT_NE(run.Output.find("[  FAILED  ] LeakChild.LeavesABlock"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("[       OK ] LeakChild.StartsFresh"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("[       OK ] LeakChild.LeavesNothing"), std::string::npos) << run.Output;
    // The exit code is nonzero because of the first test alone; this line shows that the leftover
    // block added no second failure.
    EXPECT_NE(run.Output.find("1 FAILED TEST"), std::string::npos) << run.Output;
}

TEST(TestMainTest, ACleanTestPasses)
{
    ChildRun run = RunChild("LeakChild.LeavesNothing");
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // A filter that matches no test also exits with 0, so the count proves that the test really
    // ran.
    EXPECT_NE(run.Output.find("[  PASSED  ] 1 test"), std::string::npos) << run.Output;
}

} // namespace
