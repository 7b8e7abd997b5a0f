/*++

Module Name:

    security_test.cpp

Abstract:

    Tests of processes, primary tokens, impersonation and the token routines.

--*/

#include <gtest/gtest.h>

#include <fltKernel.h>
#include <standin/security.h>
#include <standin/verify.h>

#include <string>
#include <thread>
#include <vector>

#include "standin_test.h"

using standin::test::AsSid;
using standin::test::MakeSid;
using standin::test::ScopedViolationRecorder;
using standin::test::SidBytes;
using standin::test::SidFromText;

namespace
{

HANDLE OpenToken(ACCESS_MASK Access = TOKEN_QUERY)
{
    HANDLE token = nullptr;
    EXPECT_EQ(ZwOpenProcessTokenEx(NtCurrentProcess(), Access, OBJ_KERNEL_HANDLE, &token), STATUS_SUCCESS);
    return token;
}

// The SID of TokenUser or TokenOwner of the current process, as text.
std::string QuerySid(TOKEN_INFORMATION_CLASS Class)
{
    HANDLE token = OpenToken();
    // A SID such as S-1-5-21-1-2-3-1001 takes 28 bytes; with a 16-byte TOKEN_USER on a 64-bit
    // build that makes 44, so 100 leaves room to spare.
    UCHAR buffer[100] = {};
    ULONG returned = 0;
    NTSTATUS status = ZwQueryInformationToken(token, Class, buffer, sizeof(buffer), &returned);
    // Closing comes before the status is looked at, so the early return below leaks no token. The
    // answer already lies in buffer and does not need the handle.
    EXPECT_EQ(ZwClose(token), STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) {
        // A failed query comes back as text, so the caller's comparison fails and prints the
        // status instead of reading an unfilled buffer.
        return "status " + std::to_string(status);
    }
    // Any class other than TokenUser is read as TOKEN_OWNER, so pass one of these two. The SID
    // pointer leads into buffer, which is why the text is made before returning.
    PSID sid = Class == TokenUser ? reinterpret_cast<PTOKEN_USER>(buffer)->User.Sid
                                  : reinterpret_cast<PTOKEN_OWNER>(buffer)->Owner;
    char text[200];
    EXPECT_TRUE(StandinSidToString(sid, text, sizeof(text)));
    return text;
}

// A process of a user whose token has another default owner, and a group.
class SecurityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // TokenGroups must report these in the same order: Engineering first, Everyone second.
        PSID groups[] = {AsSid(Engineering), AsSid(Everyone)};
        // The default owner differs from the user on purpose, so a query that mixed up TokenUser
        // and TokenOwner would show.
        Alice = StandinCreateProcess(AsSid(AliceSid), AsSid(Engineering), 2, groups);
        ASSERT_NE(Alice, nullptr);
    }
    void TearDown() override
    {
        // The tests share a thread, so it goes back to the system process before Alice is
        // destroyed.
        StandinAttachProcess(nullptr);
        StandinDestroyProcess(Alice);
    }

    SidBytes AliceSid = SidFromText("S-1-5-21-1-2-3-1001");
    SidBytes Engineering = SidFromText("S-1-5-21-1-2-3-1100");
    SidBytes Everyone = SidFromText("S-1-1-0");
    PSTANDIN_PROCESS Alice = nullptr;
};

TEST_F(SecurityTest, ThreadsRunInTheSystemProcessUntilTheyAttach)
{
    EXPECT_EQ(QuerySid(TokenUser), "S-1-5-18");
    EXPECT_EQ(QuerySid(TokenOwner), "S-1-5-18");

    // The call returns the process the thread ran in before: the system process on the way in,
    // Alice on the way out.
    EXPECT_EQ(StandinAttachProcess(Alice), StandinSystemProcess());
    EXPECT_EQ(QuerySid(TokenUser), "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(QuerySid(TokenOwner), "S-1-5-21-1-2-3-1100");

    // Another thread is not attached.
    std::thread([] { EXPECT_EQ(QuerySid(TokenUser), "S-1-5-18"); }).join();

    EXPECT_EQ(StandinAttachProcess(nullptr), Alice);
    EXPECT_EQ(QuerySid(TokenOwner), "S-1-5-18");
}

TEST_F(SecurityTest, ImpersonationDoesNotChangeThePrimaryToken)
{
    StandinAttachProcess(Alice);
    SidBytes bob = MakeSid({21, 1, 2, 3, 1002});
    // Impersonation concerns the thread, while ZwOpenProcessTokenEx opens the token of the
    // process, so bob's SID must show up in neither query.
    StandinImpersonate(AsSid(bob));
    EXPECT_EQ(QuerySid(TokenUser), "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(QuerySid(TokenOwner), "S-1-5-21-1-2-3-1100");
    StandinImpersonate(nullptr);
    EXPECT_EQ(QuerySid(TokenOwner), "S-1-5-21-1-2-3-1100");
}

TEST_F(SecurityTest, OwnerDefaultsToTheUser)
{
    // With a null owner the owner query must fall back to the user SID, here the one ending in
    // 1001. The group array may be null because the count is 0.
    PSTANDIN_PROCESS bob = StandinCreateProcess(AsSid(AliceSid), nullptr, 0, nullptr);
    ASSERT_NE(bob, nullptr);
    StandinAttachProcess(bob);
    EXPECT_EQ(QuerySid(TokenOwner), "S-1-5-21-1-2-3-1001");
    StandinAttachProcess(nullptr);
    StandinDestroyProcess(bob);
}

TEST_F(SecurityTest, TokenInformationFitsExactlyOrNotAtAll)
{
    StandinAttachProcess(Alice);
    HANDLE token = OpenToken();
    // A SID has 8 bytes of header and 4 for each subauthority; 21, 1, 2, 3 and x make 8 + 5 * 4 =
    // 28.
    const ULONG sidLength = 28; // S-1-5-21-1-2-3-x
    // On a 64-bit build the sizes are 16 + 28 = 44 for the user, 8 + 28 = 36 for the owner and 8 +
    // 2 * 16 + 28 + 12 = 80 for the groups, where 12 is the size of S-1-1-0.
    const struct {
        TOKEN_INFORMATION_CLASS Class;
        ULONG Needed;
    } classes[] = {
        {TokenUser, static_cast<ULONG>(sizeof(TOKEN_USER)) + sidLength},
        {TokenOwner, static_cast<ULONG>(sizeof(TOKEN_OWNER)) + sidLength},
        {TokenGroups,
         static_cast<ULONG>(offsetof(TOKEN_GROUPS, Groups) + 2 * sizeof(SID_AND_ATTRIBUTES)) + sidLength + 12},
    };
    for (const auto &c : classes) {
        // For TokenUser these lengths are 0, 1, 43, 44 and 52. The needed size must be reported at
        // each of them, whether the call succeeds or not.
        for (ULONG length : {0u, 1u, c.Needed - 1, c.Needed, c.Needed + 8}) {
            // The buffer is 8 bytes longer than the largest length tried, and the 0xEE filling
            // shows any byte written where none belongs.
            std::vector<UCHAR> buffer(c.Needed + 16, 0xEE);
            ULONG returned = 0;
            NTSTATUS status =
                ZwQueryInformationToken(token, c.Class, length ? buffer.data() : nullptr, length, &returned);
            EXPECT_EQ(returned, c.Needed) << c.Class << " at " << length;
            if (length < c.Needed) {
                EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL) << c.Class << " at " << length;
                for (UCHAR byte : buffer) {
                    ASSERT_EQ(byte, 0xEE) << c.Class << " at " << length;
                }
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS) << c.Class << " at " << length;
            // The check starts at Needed and not at length: with 8 spare bytes on offer, those
            // must stay untouched too.
            for (ULONG i = c.Needed; i < buffer.size(); i++) {
                ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " of " << c.Class;
            }
            // Every SID lies inside the buffer, within what was returned.
            std::vector<PSID> sids;
            if (c.Class == TokenUser) {
                sids.push_back(reinterpret_cast<PTOKEN_USER>(buffer.data())->User.Sid);
            } else if (c.Class == TokenOwner) {
                sids.push_back(reinterpret_cast<PTOKEN_OWNER>(buffer.data())->Owner);
            } else {
                auto *groups = reinterpret_cast<PTOKEN_GROUPS>(buffer.data());
                ASSERT_EQ(groups->GroupCount, 2u);
                for (ULONG g = 0; g < groups->GroupCount; g++) {
                    sids.push_back(groups->Groups[g].Sid);
                }
                EXPECT_TRUE(RtlEqualSid(sids[0], AsSid(Engineering)));
                EXPECT_TRUE(RtlEqualSid(sids[1], AsSid(Everyone)));
            }
            for (PSID sid : sids) {
                PUCHAR at = static_cast<PUCHAR>(sid);
                // The start is checked first because RtlLengthSid reads the SID it is given.
                ASSERT_GE(at, buffer.data());
                ASSERT_LE(at + RtlLengthSid(sid), buffer.data() + c.Needed);
            }
        }
    }
    ULONG returned = 0;
    UCHAR buffer[64];
    EXPECT_EQ(ZwQueryInformationToken(token, TokenPrivileges, buffer, sizeof(buffer), &returned),
              static_cast<NTSTATUS>(0xC0000003));
    EXPECT_EQ(ZwClose(token), STATUS_SUCCESS);
}

TEST_F(SecurityTest, OpenAndQueryChecks)
{
    HANDLE token = nullptr;
    EXPECT_EQ(ZwOpenProcessTokenEx(reinterpret_cast<HANDLE>(0x44), TOKEN_QUERY, OBJ_KERNEL_HANDLE, &token),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StandinTokenOpenHandleCount(), 0u);

    // A handle without TOKEN_QUERY cannot be queried.
    token = OpenToken(0);
    UCHAR buffer[100];
    ULONG returned = 0;
    EXPECT_EQ(ZwQueryInformationToken(token, TokenOwner, buffer, sizeof(buffer), &returned), STATUS_ACCESS_DENIED);
    // The handle still lacks TOKEN_QUERY, so this status shows that the missing length pointer is
    // noticed ahead of the access right.
    EXPECT_EQ(ZwQueryInformationToken(token, TokenOwner, buffer, sizeof(buffer), nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StandinTokenOpenHandleCount(), 1u);
    EXPECT_EQ(ZwClose(token), STATUS_SUCCESS);
    EXPECT_EQ(StandinTokenOpenHandleCount(), 0u);
    EXPECT_EQ(ZwQueryInformationToken(token, TokenOwner, buffer, sizeof(buffer), &returned), STATUS_INVALID_HANDLE);
}

TEST_F(SecurityTest, InjectedFailures)
{
    // The count starts here: the first open succeeds, the second fails and the third succeeds
    // again, so the fault strikes once.
    StandinTokenFailOpen(2, STATUS_ACCESS_DENIED);
    HANDLE first = OpenToken();
    HANDLE second = nullptr;
    EXPECT_EQ(ZwOpenProcessTokenEx(NtCurrentProcess(), TOKEN_QUERY, OBJ_KERNEL_HANDLE, &second), STATUS_ACCESS_DENIED);
    HANDLE third = OpenToken();
    EXPECT_EQ(StandinTokenOpenHandleCount(), 2u);

    StandinTokenFailQuery(1, STATUS_INSUFFICIENT_RESOURCES);
    UCHAR buffer[100];
    ULONG returned = 0;
    EXPECT_EQ(ZwQueryInformationToken(first, TokenOwner, buffer, sizeof(buffer), &returned),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwQueryInformationToken(first, TokenOwner, buffer, sizeof(buffer), &returned), STATUS_SUCCESS);
    StandinTokenFailQuery(1, STATUS_UNSUCCESSFUL);
    // A count of 0 takes back the failure armed on the line before, so the next query succeeds.
    StandinTokenFailQuery(0, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZwQueryInformationToken(third, TokenUser, buffer, sizeof(buffer), &returned), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(third), STATUS_SUCCESS);
}

TEST_F(SecurityTest, AnOpenTokenOutlivesItsProcessAndIsALeak)
{
    StandinAttachProcess(Alice);
    HANDLE token = OpenToken();
    PSTANDIN_PROCESS gone = Alice;
    Alice = StandinCreateProcess(AsSid(AliceSid), nullptr, 0, nullptr); // for TearDown
    StandinDestroyProcess(gone);

    // The thread now runs in the system process; the handle keeps its token.
    EXPECT_EQ(QuerySid(TokenUser), "S-1-5-18");
    UCHAR buffer[100];
    ULONG returned = 0;
    ASSERT_EQ(ZwQueryInformationToken(token, TokenUser, buffer, sizeof(buffer), &returned), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(reinterpret_cast<PTOKEN_USER>(buffer)->User.Sid, AsSid(AliceSid)));

    // The one leak is the open token. The replacement process is alive at this point and is not
    // counted.
    EXPECT_EQ(StandinLeakCount(), 1u);
    std::string text(512, '\0');
    StandinDescribeLeaks(text.data(), text.size());
    EXPECT_NE(text.find("token"), std::string::npos) << text;
    EXPECT_NE(text.find("S-1-5-21-1-2-3-1001"), std::string::npos) << text;
    EXPECT_EQ(ZwClose(token), STATUS_SUCCESS);
}

TEST_F(SecurityTest, BadProcessCallsAreViolations)
{
    ScopedViolationRecorder recorder;
    StandinDestroyProcess(StandinSystemProcess());
    int notAProcess = 0;
    StandinAttachProcess(reinterpret_cast<PSTANDIN_PROCESS>(&notAProcess));
    StandinDestroyProcess(reinterpret_cast<PSTANDIN_PROCESS>(&notAProcess));
    SidBytes broken = MakeSid({18});
    // Byte 0 of a SID is its revision, which must be 1; 9 makes the SID malformed.
    broken[0] = 9;
    EXPECT_EQ(StandinCreateProcess(AsSid(broken), nullptr, 0, nullptr), nullptr);
    // The four are destroying the system process, attaching to and destroying something that is no
    // process, and the malformed SID. The recorder keeps them from ending the run.
    EXPECT_EQ(recorder.Count("security"), 4u);
    EXPECT_EQ(QuerySid(TokenUser), "S-1-5-18");
}

TEST_F(SecurityTest, ResetReturnsEveryThreadToTheSystemProcess)
{
    StandinAttachProcess(Alice);
    StandinResetAll();
    Alice = StandinCreateProcess(AsSid(AliceSid), nullptr, 0, nullptr); // for TearDown
    // Nothing detached the thread by hand, so the reset itself must have moved it back.
    EXPECT_EQ(QuerySid(TokenUser), "S-1-5-18");
}

} // namespace
