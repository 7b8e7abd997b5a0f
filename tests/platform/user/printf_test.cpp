// The platform's printf: l is 32 bits, %S a UTF-16 string written as UTF-8,
// and the rest of the conversions as the C runtime has them.
#include <gtest/gtest.h>

#include <stdint.h>

#include <windows.h>

#include <string>
#include <vector>

namespace
{

// Formats through StandinVsnprintf and returns the result as a string, which the table tests below
// compare with fixed text. The F calls run while a table is being built, so a formatting failure
// is reported with its format string before the comparison loop starts. Results are expected to
// stay under the 512 bytes of the buffer, and a negative length becomes an empty string.
// Truncation, real standard output and violations are tested apart, the last in child processes.
std::string F(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    char buffer[512];
    int length = StandinVsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    EXPECT_GE(length, 0) << format;
    EXPECT_LT(length, (int)sizeof(buffer)) << format;
    return length < 0 ? std::string() : std::string(buffer, (size_t)length);
}

struct Case {
    std::string Got;
    std::string Expected;
};

TEST(StandinPrintfTest, LengthLetterLMeans32Bits)
{
    // In the last row the arguments arrive as int and are narrowed by the length letters: 70000 -
    // 65536 = 4464 for h, 300 - 256 = 44 for hhu, and 200 - 256 = -56 for hhd.
    const std::vector<Case> cases = {
        {F("%08lX", (uint32_t)0xC), "0000000C"},
        {F("%08lX", (uint32_t)0x80070012), "80070012"},
        // A 64-bit read of %lX would swallow the next argument too.
        {F("%lX %d", (uint32_t)0xFFFFFFFF, 7), "FFFFFFFF 7"},
        {F("%ld|%lu", (int32_t)-5, (uint32_t)4000000000u), "-5|4000000000"},
        {F("%I32x %I64X %llx", (uint32_t)0xab, (uint64_t)0x123456789ABCull, (unsigned long long)1 << 40),
         "ab 123456789ABC 10000000000"},
        // z and I are the width of a pointer: 32 bits on the target, 64 on a 64-bit host.
        {F("%zu %Id %d", SIZE_MAX, (intptr_t)-3, 7), std::to_string(SIZE_MAX) + " -3 7"},
        {F("%hd %hu %hhu %hhd", 70000, 70000, 300, 200), "4464 4464 44 -56"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Expected, c.Got);
}

TEST(StandinPrintfTest, IntegerFlagsWidthAndPrecision)
{
    // A precision sets the minimum digits and switches the 0 flag off, so %08.3d of 5 is padded
    // with spaces. Precision 0 with value 0 prints nothing, # adds no 0x to zero, and a negative *
    // width means left-justified: -3 with 9 gives "9  ".
    const std::vector<Case> cases = {
        {F("%d %i", INT32_MIN, INT32_MAX), "-2147483648 2147483647"},
        {F("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 3, 3), "[   42][42   ][-0042][+3][ 3]"},
        {F("[%5.3d][%.0d][%.0x][%08.3d]", 7, 0, 0, 5), "[  007][][][     005]"},
        {F("%x %X %#x %#X %#x", 255u, 255u, 255u, 255u, 0u), "ff FF 0xff 0XFF 0"},
        {F("%o %#o %#o", 8u, 8u, 0u), "10 010 0"},
        {F("[%*d][%-*d][%.*d]", 4, 1, 4, 2, 3, 3), "[   1][2   ][003]"},
        {F("[%*d]", -3, 9), "[9  ]"},
        {F("%u%%", 100u), "100%"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Expected, c.Got);
}

TEST(StandinPrintfTest, WideAndNarrowStrings)
{
    // A high surrogate followed by b, and below a low one on its own: neither forms a pair, so
    // each must come out as U+FFFD, the bytes EF BF BD.
    const char16_t lonePair[] = {u'a', 0xD800, u'b', 0};
    const char16_t loneLow[] = {0xDC00, 0};
    // The precision of %S counts UTF-16 units, not output bytes: %.3S of "abcdef" stops after abc.
    // The expected text for lonePair is split before b, which the hex escape would otherwise
    // swallow.
    const std::vector<Case> cases = {
        {F("%S", u"\\SRV\\DOCS"), "\\SRV\\DOCS"},
        {F("%ls|%ws", u"l", u"w"), "l|w"},
        {F("%S", u"\\SRV\\D\u00C4\u03A3\u0424"), "\\SRV\\D\xC3\x84\xCE\xA3\xD0\xA4"},
        {F("%S", u"\U0001F600"), "\xF0\x9F\x98\x80"},
        {F("%S|%S", lonePair, loneLow), "a\xEF\xBF\xBD"
                                        "b|\xEF\xBF\xBD"},
        {F("%.3S|%.0S", u"abcdef", u"abc"), "abc|"},
        // A precision that splits a pair leaves one unpaired unit.
        {F("%.1S", u"\U0001F600"), "\xEF\xBF\xBD"},
        {F("[%6S][%-6S]", u"ab", u"ab"), "[    ab][ab    ]"},
        {F("%s|%hs|%hS", "narrow", "h", "hS"), "narrow|h|hS"},
        {F("[%.2s][%5s][%-3s]", "abcdef", "ab", "a"), "[ab][   ab][a  ]"},
        {F("%S|%s", (const char16_t *)nullptr, (const char *)nullptr), "(null)|(null)"},
        {F("%c%C%lc%hc", 'x', (int)u'\u00C4', (int)u'y', 'z'), "x\xC3\x84yz"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.Expected, c.Got);
}

TEST(StandinPrintfTest, FloatingAndPointers)
{
    EXPECT_EQ("3.14 1.500000e+00 0.25 [  2.5]", F("%.2f %e %g [%5.1f]", 3.14159, 1.5, 0.25, 2.5));
    EXPECT_EQ("1.5", F("%.1Lf", (long double)1.5));
    void *pointer = (void *)(uintptr_t)0xABCDEF;
    // %p prints upper-case digits without 0x, padded to the full pointer width: with 8-byte
    // pointers that is 16 digits, ten zeros before ABCDEF.
    EXPECT_EQ(std::string(2 * sizeof(void *) - 6, '0') + "ABCDEF", F("%p", pointer));
}

TEST(StandinPrintfTest, SnprintfCountsWhatDidNotFit)
{
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // Four bytes hold three characters and the terminator, yet the return value is the full length
    // of 6. A null buffer of size 0 can therefore be used to ask for the length.
    EXPECT_EQ(6, StandinSnprintf(buffer, sizeof(buffer), "%S", u"abcdef"));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ(2, StandinSnprintf(nullptr, 0, "%d", 10));
}

TEST(StandinPrintfTest, PrintfWritesToStandardOutput)
{
    testing::internal::CaptureStdout();
    int written = printf("Failed to remove filter %S Error %08lX\n", u"\\SRV\\DOCS", (ULONG)0x80070057);
    fflush(stdout);
    EXPECT_EQ("Failed to remove filter \\SRV\\DOCS Error 80070057\n", testing::internal::GetCapturedStdout());
    // 24 characters up to the name, 9 for the name, 7 for " Error ", 8 digits and the newline make
    // 49.
    EXPECT_EQ(49, written);
}

TEST(StandinPrintfDeathTest, UnknownConversionsAndPercentNAreViolations)
{
    int count = 0;
    EXPECT_DEATH(F("%n", &count), "violation");
    EXPECT_DEATH(F("%k", 1), "violation");
    EXPECT_DEATH(F("trailing %"), "violation");
}

} // namespace
