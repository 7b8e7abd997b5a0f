/*++

Module Name:

    rtl_test.cpp

Abstract:

    Tests of counted strings, upper casing, SIDs and their text form, and
    assertions.

--*/

// Assertions on, as in the driver's DBG builds.
#undef DBG
// Has to stand before the includes, because a header that tests DBG does so at the moment it is
// included. The assertion tests at the end need ASSERT to be active.
#define DBG 1

#include <gtest/gtest.h>

#include <fltKernel.h>
#include <standin/pool.h>
#include <standin/security.h>
#include <standin/verify.h>

#include <string>
#include <vector>

#include "standin_test.h"

using standin::test::AsSid;
using standin::test::MakeSid;
using standin::test::ScopedViolationRecorder;
using standin::test::SidBytes;
using standin::test::SidFromText;
using standin::test::TestUnicodeString;
using standin::test::TextOf;

namespace
{

// Lengths are in bytes, not in characters, and MaximumLength also counts the terminator, except
// for a null source, where both are 0.
TEST(RtlStringTest, InitUnicodeStringCountsUpToTheTerminator)
{
    UNICODE_STRING string;
    // Filled with a pattern first, so the zeros and the null checked below must have been written
    // by the call.
    memset(&string, 0xCD, sizeof(string));
    RtlInitUnicodeString(&string, nullptr);
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, 0);
    EXPECT_EQ(string.Buffer, nullptr);

    RtlInitUnicodeString(&string, u"");
    EXPECT_EQ(string.Length, 0);
    EXPECT_EQ(string.MaximumLength, 2);

    // The scan stops at the embedded zero: two units give a Length of 4, and the terminator makes
    // MaximumLength 6. Buffer points at the caller's text, which must therefore outlive the
    // string.
    const char16_t text[] = u"ab\0cd";
    RtlInitUnicodeString(&string, text);
    EXPECT_EQ(string.Length, 4);
    EXPECT_EQ(string.MaximumLength, 6);
    EXPECT_EQ(string.Buffer, text);
}

// A mapping that would need two units is not made, so U+00DF stays as it is instead of becoming
// SS. Different letters may share one upper case: U+03C2 and U+03C3 both give U+03A3.
TEST(RtlStringTest, UpcaseCharMapsOneUnitToOneUnit)
{
    const struct {
        char16_t Lower;
        char16_t Upper;
    } cases[] = {
        {u'a', u'A'},           {u'z', u'Z'},           {u'A', u'A'},           {u'0', u'0'},
        {u'\\', u'\\'},         {u'\u00E4', u'\u00C4'}, {u'\u00E0', u'\u00C0'}, {u'\u00FE', u'\u00DE'},
        {u'\u00F7', u'\u00F7'}, {u'\u00FF', u'\u0178'}, {u'\u00DF', u'\u00DF'}, {u'\u00B5', u'\u00B5'},
        {u'\u0101', u'\u0100'}, {u'\u0100', u'\u0100'}, {u'\u0107', u'\u0106'}, {u'\u013A', u'\u0139'},
        {u'\u0142', u'\u0141'}, {u'\u0148', u'\u0147'}, {u'\u014B', u'\u014A'}, {u'\u0151', u'\u0150'},
        {u'\u0177', u'\u0176'}, {u'\u017A', u'\u0179'}, {u'\u017E', u'\u017D'}, {u'\u0131', u'\u0131'},
        {u'\u0138', u'\u0138'}, {u'\u03B1', u'\u0391'}, {u'\u03C3', u'\u03A3'}, {u'\u03C2', u'\u03A3'},
        {u'\u03C9', u'\u03A9'}, {u'\u03AC', u'\u0386'}, {u'\u03AF', u'\u038A'}, {u'\u03CC', u'\u038C'},
        {u'\u03CE', u'\u038F'}, {u'\u0430', u'\u0410'}, {u'\u0444', u'\u0424'}, {u'\u044F', u'\u042F'},
        {u'\u0450', u'\u0400'}, {u'\u045F', u'\u040F'}, {u'\u0410', u'\u0410'}, {u'\u0461', u'\u0460'},
        {u'\u04D1', u'\u04D0'}, {u'\u0561', u'\u0531'}, {u'\u1E01', u'\u1E00'}, {u'\uFF41', u'\uFF21'},
        {u'\u4E2D', u'\u4E2D'},
    };
    // The cast to unsigned makes a failure print code numbers instead of characters.
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<unsigned>(RtlUpcaseUnicodeChar(c.Lower)), static_cast<unsigned>(c.Upper))
            << "U+" << std::hex << static_cast<unsigned>(c.Lower);
    }
    // Upper-case letters and everything without a case map to themselves.
    for (unsigned c = 0; c < 0x10000; c++) {
        // Applies the mapping twice for all 65536 units; the second pass must change nothing. The
        // loop variable is wider than a WCHAR, which would wrap to 0 before reaching the limit.
        WCHAR upper = RtlUpcaseUnicodeChar(static_cast<WCHAR>(c));
        ASSERT_EQ(RtlUpcaseUnicodeChar(upper), upper) << "U+" << std::hex << c;
    }
}

// With FALSE as the last argument the result goes into the buffer the caller supplies, so its
// MaximumLength decides whether the call succeeds.
TEST(RtlStringTest, UpcaseIntoTheCallersBuffer)
{
    TestUnicodeString source(u"\\srv\\D\u00f6cs\\\u03c3\u0444");
    TestUnicodeString exact(u"............");
    // The source has 12 units, so 24 bytes are just enough; no room for a terminator is required.
    exact.get()->MaximumLength = source.get()->Length;
    EXPECT_EQ(RtlUpcaseUnicodeString(exact, source, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(exact.Text(), u"\\SRV\\D\u00d6CS\\\u03a3\u0424");

    // One unit short: nothing written.
    TestUnicodeString tooSmall(u"..........");
    // 24 - 2 = 22 bytes, one unit too few. Length is set to 0 beforehand so that a change by the
    // failed call would show.
    tooSmall.get()->MaximumLength = source.get()->Length - 2;
    tooSmall.get()->Length = 0;
    EXPECT_EQ(RtlUpcaseUnicodeString(tooSmall, source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(tooSmall.get()->Length, 0);
    EXPECT_EQ(std::u16string(tooSmall.get()->Buffer, 10), u"..........");

    // In place.
    TestUnicodeString same(u"mixed Case");
    // Source and destination may be the same string, since every unit is replaced by exactly one
    // unit and the length stays the same.
    EXPECT_EQ(RtlUpcaseUnicodeString(same, same, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(same.Text(), u"MIXED CASE");

    // An empty source into a destination without a buffer.
    UNICODE_STRING empty{0, 0, nullptr};
    UNICODE_STRING destination{0, 0, nullptr};
    // No bytes have to be stored, so a null destination buffer is no error.
    EXPECT_EQ(RtlUpcaseUnicodeString(&destination, &empty, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(destination.Length, 0);
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
}

// With TRUE the call allocates the buffer itself, and the caller must give it back with
// RtlFreeUnicodeString.
TEST(RtlStringTest, UpcaseIntoAPoolStringAndFreeIt)
{
    TestUnicodeString source(u"abc");
    // Left uninitialised on purpose of the call: Length, MaximumLength and Buffer are all outputs
    // when it allocates.
    UNICODE_STRING destination;
    ASSERT_EQ(RtlUpcaseUnicodeString(&destination, source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(TextOf(destination), u"ABC");
    // Three units of 2 bytes; the allocated string has no terminator, so it must be read by its
    // Length.
    EXPECT_EQ(destination.MaximumLength, 6);
    POOL_TYPE type;
    ULONG tag;
    ASSERT_TRUE(StandinPoolQueryBlock(destination.Buffer, &type, &tag, nullptr));
    EXPECT_EQ(type, PagedPool);
    EXPECT_EQ(tag, STANDIN_RTL_STRING_TAG);
    RtlFreeUnicodeString(&destination);
    EXPECT_EQ(destination.Buffer, nullptr);
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);

    // Makes allocations with this tag fail, to reach the out-of-memory path. The outstanding count
    // of 0 shows that the failed call left no block behind.
    StandinPoolFailTag(STANDIN_RTL_STRING_TAG, TRUE);
    EXPECT_EQ(RtlUpcaseUnicodeString(&destination, source, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
}

// The free checks the pool tag of the block, so a buffer allocated under another tag is reported
// and not freed.
TEST(RtlStringTest, FreeingAStringThatIsNotAnRtlStringIsAViolation)
{
    ScopedViolationRecorder recorder;
    UNICODE_STRING string;
    string.Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, 8, STANDIN_TAG('G', 'V', 'N', 'B')));
    string.Length = string.MaximumLength = 8;
    RtlFreeUnicodeString(&string);
    EXPECT_EQ(recorder.Count("pool", "allocated with tag 'GVNB'"), 1u);
    // The block is still allocated after the refused free; the reset below clears it away so that
    // it does not disturb the counts of later tests.
    EXPECT_EQ(StandinPoolOutstandingCount(), 1u);
    StandinResetAll();
}

// Units are compared by value, after upper casing if asked for, and a string that is a prefix of
// the other sorts first. So "abc" is above "ABC" with case (0x61 over 0x41), and U+00DF is above
// "SS" because it is not expanded.
TEST(RtlStringTest, CompareOrdersByFirstDifferenceThenLength)
{
    const struct {
        std::u16string Left;
        std::u16string Right;
        BOOLEAN CaseInSensitive;
        int Sign;
    } cases[] = {
        {u"abc", u"abc", FALSE, 0},
        {u"abc", u"ABC", FALSE, 1},
        {u"abc", u"ABC", TRUE, 0},
        {u"\\srv\\d\u00f6cs", u"\\SRV\\D\u00d6CS", TRUE, 0},
        {u"\u03c2", u"\u03c3", TRUE, 0}, // both sigmas are one letter
        {u"\u03c2", u"\u03c3", FALSE, -1},
        {u"abd", u"abc", TRUE, 1},
        {u"ab", u"abc", TRUE, -1},
        {u"abc", u"ab", FALSE, 1},
        {u"", u"", TRUE, 0},
        {u"", u"a", TRUE, -1},
        {u"a_", u"A[", TRUE, 1}, // '_' above '[' once both are upper case
        {u"\u00df", u"SS", TRUE, 1},
    };
    for (const auto &c : cases) {
        TestUnicodeString left(c.Left);
        TestUnicodeString right(c.Right);
        LONG result = RtlCompareUnicodeString(left, right, c.CaseInSensitive);
        // Only the sign of the result is relied on, not its size, so it is reduced to -1, 0 or 1
        // before comparing.
        int sign = result < 0 ? -1 : (result > 0 ? 1 : 0);
        // Narrows each unit to a char, which garbles non-ASCII letters; it is used only in failure
        // messages.
        std::string label(c.Left.begin(), c.Left.end());
        EXPECT_EQ(sign, c.Sign) << label;
        // Equality must agree with the comparison, so it is expected exactly where the sign is 0.
        EXPECT_EQ(RtlEqualUnicodeString(left, right, c.CaseInSensitive), c.Sign == 0) << label;
        // Swapping the operands must turn the sign round, which checks every row in both
        // directions.
        LONG reverse = RtlCompareUnicodeString(right, left, c.CaseInSensitive);
        EXPECT_EQ(reverse < 0 ? -1 : (reverse > 0 ? 1 : 0), -c.Sign) << label;
    }
}

TEST(RtlStringTest, CompareReadsOnlyTheCountedUnits)
{
    std::u16string longer = u"abcXYZ";
    // Length covers 6 of the 12 bytes, so "abc" is the string and "XYZ" is only spare room in the
    // buffer. No terminator follows the "c", so reading on would give a wrong result.
    UNICODE_STRING left{6, 12, longer.data()};
    TestUnicodeString right(u"ABC");
    EXPECT_EQ(RtlCompareUnicodeString(&left, right, TRUE), 0);
    EXPECT_TRUE(RtlEqualUnicodeString(&left, right, TRUE));
}

// A SID has 8 fixed bytes and 4 for each sub-authority: 1 gives 12, 5 give 28, none gives 8 and
// the maximum of 15 gives 68.
TEST(RtlSidTest, ValidityAndLength)
{
    SidBytes system = MakeSid({18});
    SidBytes user = MakeSid({21, 1, 2, 3, 1001});
    SidBytes none = MakeSid({});
    SidBytes full = MakeSid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    EXPECT_TRUE(RtlValidSid(AsSid(system)));
    EXPECT_TRUE(RtlValidSid(AsSid(none)));
    EXPECT_TRUE(RtlValidSid(AsSid(full)));
    EXPECT_EQ(RtlLengthSid(AsSid(system)), 12u);
    EXPECT_EQ(RtlLengthSid(AsSid(user)), 28u);
    EXPECT_EQ(RtlLengthSid(AsSid(none)), 8u);
    EXPECT_EQ(RtlLengthSid(AsSid(full)), 68u);

    SidBytes badRevision = user;
    badRevision[0] = 2;
    // Large enough for 16 sub-authorities, so the count in byte 1 is the only thing wrong with it.
    // Byte 0 is the revision, which must be 1.
    SidBytes tooMany(8 + 4 * 16, 0);
    tooMany[0] = 1;
    tooMany[1] = 16;
    EXPECT_FALSE(RtlValidSid(AsSid(badRevision)));
    EXPECT_FALSE(RtlValidSid(AsSid(tooMany)));
    EXPECT_FALSE(RtlValidSid(nullptr));

    ScopedViolationRecorder recorder;
    // An invalid SID has no usable length, so the call reports it and returns 0.
    EXPECT_EQ(RtlLengthSid(AsSid(tooMany)), 0u);
    EXPECT_EQ(recorder.Count("rtl", "invalid SID"), 1u);
}

TEST(RtlSidTest, EqualComparesRevisionAuthorityCountAndEverySubAuthority)
{
    SidBytes base = MakeSid({21, 1, 2, 3, 1001});
    SidBytes otherRid = MakeSid({21, 1, 2, 3, 1002});
    // Same sub-authorities under authority 1 instead of the default 5, so only the authority can
    // tell the two apart.
    SidBytes otherAuthority = MakeSid({21, 1, 2, 3, 1001}, 1);
    SidBytes shorter = MakeSid({21, 1, 2, 3});
    SidBytes copy = base;
    EXPECT_TRUE(RtlEqualSid(AsSid(base), AsSid(copy)));
    EXPECT_FALSE(RtlEqualSid(AsSid(base), AsSid(otherRid)));
    EXPECT_FALSE(RtlEqualSid(AsSid(base), AsSid(otherAuthority)));
    EXPECT_FALSE(RtlEqualSid(AsSid(base), AsSid(shorter)));
    EXPECT_FALSE(RtlEqualSid(AsSid(shorter), AsSid(base)));

    // A SID that claims more sub-authorities than the other holds is told
    // apart by its count, without reading the other beyond its length.
    SidBytes exact = MakeSid({18});
    // Agrees with the shorter SID in its only sub-authority and has zeros after it, so comparing
    // just the common part would wrongly find them equal.
    SidBytes wider = MakeSid({18, 0, 0});
    EXPECT_FALSE(RtlEqualSid(AsSid(exact), AsSid(wider)));

    ScopedViolationRecorder recorder;
    SidBytes broken = base;
    // An invalid revision. The broken SID is passed once on each side, hence two reports; both
    // arguments are checked.
    broken[0] = 0;
    EXPECT_FALSE(RtlEqualSid(AsSid(broken), AsSid(base)));
    EXPECT_FALSE(RtlEqualSid(AsSid(base), AsSid(broken)));
    EXPECT_EQ(recorder.Count("rtl", "RtlEqualSid on an invalid SID"), 2u);
}

// The source has five sub-authorities and needs 8 + 5 * 4 = 28 bytes. The 0xEE filling shows that
// 27 bytes are refused before anything is written, and that a successful copy stops at byte 28.
TEST(RtlSidTest, CopyChecksTheDestinationLength)
{
    SidBytes source = MakeSid({21, 7, 8, 9, 500});
    std::vector<UCHAR> destination(40, 0xEE);
    EXPECT_EQ(RtlCopySid(27, destination.data(), AsSid(source)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(destination[0], 0xEE);
    EXPECT_EQ(RtlCopySid(28, destination.data(), AsSid(source)), STATUS_SUCCESS);
    EXPECT_TRUE(RtlEqualSid(destination.data(), AsSid(source)));
    EXPECT_EQ(destination[28], 0xEE);

    ScopedViolationRecorder recorder;
    SidBytes broken = source;
    // A count of 20 is above the limit of 15. The SID is rejected as invalid, not as too long for
    // the 40 bytes.
    broken[1] = 20;
    EXPECT_EQ(RtlCopySid(40, destination.data(), AsSid(broken)), STATUS_INVALID_SID);
    EXPECT_EQ(recorder.Count("rtl"), 1u);
}

// Each row is converted in both directions, so the text must be in the form the printer produces.
// Authorities are printed in decimal up to 4294967295 and from 2^32 on as 0x with 12 hexadecimal
// digits.
TEST(SidTextTest, RoundTrips)
{
    const struct {
        const char *Text;
        SidBytes Binary;
    } cases[] = {
        {"S-1-5-18", MakeSid({18})},
        {"S-1-5-32-544", MakeSid({32, 544})},
        {"S-1-1-0", MakeSid({0}, 1)},
        {"S-1-5-21-3623811015-3361044348-30300820-1013", MakeSid({21, 3623811015u, 3361044348u, 30300820, 1013})},
        {"S-1-5", MakeSid({})},
        {"S-1-4294967295-1", MakeSid({1}, 0xFFFFFFFFull)},
        {"S-1-0x000100000000-7", MakeSid({7}, 0x100000000ull)},
        {"S-1-0xFFFFFFFFFFFF-4294967295", MakeSid({0xFFFFFFFFu}, 0xFFFFFFFFFFFFull)},
        {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", MakeSid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SidFromText(c.Text), c.Binary) << c.Text;
        SidBytes binary = c.Binary;
        char text[200];
        ASSERT_TRUE(StandinSidToString(AsSid(binary), text, sizeof(text))) << c.Text;
        EXPECT_STREQ(text, c.Text);
    }
    // Lower-case prefix and hexadecimal authority below 2^32 are read too.
    EXPECT_EQ(SidFromText("s-1-5-18"), MakeSid({18}));
    // Cannot be a row of the table: it would be printed as S-1-5-18.
    EXPECT_EQ(SidFromText("S-1-0x5-18"), MakeSid({18}));
}

// Covers missing and empty parts, stray characters and values one past their limit: 4294967296 is
// 2^32 for a sub-authority, 281474976710656 is 2^48 for an authority, and the longest row has 16
// sub-authorities.
TEST(SidTextTest, MalformedTextIsRefused)
{
    const char *cases[] = {
        "",
        "S",
        "S-",
        "S-1",
        "S-1-",
        "S-2-5-18",
        "X-1-5-18",
        "S-1-5-",
        "S-1-5--18",
        "S-1-5-18-",
        "S-1-5-x",
        "S-1-5-18 ",
        "S-1-5-4294967296",
        "S-1-281474976710656-1",
        "S-1-0x1000000000000-1",
        "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
        "S-1--5",
        "S-1-5-18x",
    };
    for (const char *text : cases) {
        // Has room for the largest SID, so a refusal must come from the text and not from the
        // buffer size.
        UCHAR buffer[SECURITY_MAX_SID_SIZE];
        EXPECT_FALSE(StandinSidFromString(text, buffer, sizeof(buffer))) << '"' << text << '"';
    }
    EXPECT_FALSE(StandinSidFromString(nullptr, nullptr, 0));
}

// Tries one byte less than needed and then the exact size, in both directions. The successful
// conversion of the text also fills the SID that the second half prints.
TEST(SidTextTest, BuffersThatAreTooSmallAreRefused)
{
    UCHAR binary[12];
    EXPECT_FALSE(StandinSidFromString("S-1-5-18", binary, 11));
    EXPECT_TRUE(StandinSidFromString("S-1-5-18", binary, 12));

    char text[9];
    EXPECT_FALSE(StandinSidToString(binary, text, 8)); // "S-1-5-18" and its terminator are 9
    EXPECT_TRUE(StandinSidToString(binary, text, 9));
    EXPECT_STREQ(text, "S-1-5-18");

    SidBytes broken = MakeSid({18});
    // The buffer is wide enough here, so only the invalid revision can be the reason for the
    // refusal.
    broken[0] = 3;
    char wide[64];
    EXPECT_FALSE(StandinSidToString(AsSid(broken), wide, sizeof(wide)));
}

// ASSERT yields whether its condition held, so it can be used as a value. Of the three assertions
// two fail, and the true one leaves no report.
TEST(AssertTest, AFailedAssertionReportsItsTextFileAndLine)
{
    ScopedViolationRecorder recorder;
    // The reports are searched for the source text of the conditions, so renaming this variable
    // means changing the expected strings too.
    int pLastRPNode = 0;
    // The failing ASSERT must stay on the very next line; anything inserted between the two makes
    // the expected line number wrong.
    ULONG line = __LINE__ + 1;
    BOOLEAN held = ASSERT(pLastRPNode != 0);
    EXPECT_FALSE(held);
    EXPECT_TRUE(ASSERT(pLastRPNode == 0));
    ASSERTMSG("the table is empty", pLastRPNode == 1);

    auto reports = recorder.Reports();
    // A fatal check, since the lines below index both reports.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].Subsystem, "assert");
    EXPECT_NE(reports[0].Message.find("pLastRPNode != 0"), std::string::npos) << reports[0].Message;
    EXPECT_NE(reports[0].Message.find("rtl_test.cpp"), std::string::npos) << reports[0].Message;
    EXPECT_NE(reports[0].Message.find("line " + std::to_string(line)), std::string::npos) << reports[0].Message;
    EXPECT_NE(reports[1].Message.find("the table is empty"), std::string::npos) << reports[1].Message;
    EXPECT_NE(reports[1].Message.find("pLastRPNode == 1"), std::string::npos) << reports[1].Message;
}

// The recorder catches what PAGED_CODE would report, and at PASSIVE_LEVEL there must be nothing.
TEST(AssertTest, PagedCodeRunsAtPassiveLevel)
{
    ScopedViolationRecorder recorder;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    PAGED_CODE();
    EXPECT_EQ(recorder.Count(), 0u);
}

} // namespace
