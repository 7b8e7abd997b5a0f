/*++

Module Name:

    regfile_test.cpp

Abstract:

    The machine's .reg reader and writer on their own: every value type
    written and read back byte for byte, the editor's folding of hex lines,
    both file formats and their encodings, and the faults that refuse a file
    with their line number.

--*/

#include <gtest/gtest.h>

#include <fltKernel.h>

#include <string>
#include <vector>

#include "../../machine/regfile.h"
#include "../../machine/text.h"

using namespace machine;

namespace
{

// Checks the .reg writer and reader against each other and against fixed text. Small builders turn
// literals into registry data and UTF-16LE files; the round trip sends keys through WriteRegFile
// and ParseRegFile and compares the items that come back. The other tests hold the writer to a
// literal file, give the reader one body in five encodings, and give it faulty files that must
// fail with a line number. The tests share constants and builders but no state that changes, so
// they can run in any order.
std::vector<unsigned char> Bytes(std::initializer_list<unsigned char> List)
{
    return std::vector<unsigned char>(List);
}

// Lays text out as the registry stores it, low byte first, with a two-byte NUL unless Terminated
// is false. For example u"y" gives 79 00 00 00, and the empty string gives 00 00, which is not the
// same as no data at all.
std::vector<unsigned char> WideBytes(const std::u16string &Text, bool Terminated = true)
{
    std::vector<unsigned char> Data;
    for (char16_t ch : Text) {
        Data.push_back((unsigned char)ch);
        Data.push_back((unsigned char)(ch >> 8));
    }
    if (Terminated) {
        Data.push_back(0);
        Data.push_back(0);
    }
    return Data;
}

// A UTF-16LE file with its BOM from UTF-8 text.
std::string Utf16File(const std::string &Text)
{
    std::u16string Wide;
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void;
    // a failed conversion marks the test and the function still returns.
    EXPECT_TRUE(Utf8ToUtf16(Text, Wide));
    std::string File = "\xFF\xFE";
    for (char16_t ch : Wide) {
        File.push_back((char)(ch & 0xFF));
        File.push_back((char)(ch >> 8));
    }
    return File;
}

// The UTF-8 text of a file written by WriteRegFile, without its BOM.
std::string TextOfFile(const std::string &File)
{
    // The checks of the BOM and the even size sit here, so a test that reads a written file
    // through this function checks those too. They do not stop the conversion below.
    EXPECT_GE(File.size(), 2u);
    EXPECT_EQ(File.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(File.size() % 2, 0u);
    std::u16string Wide;
    // Starting at 2 skips the BOM, and testing i + 1 keeps a lone last byte from being paired with
    // one past the end.
    for (size_t i = 2; i + 1 < File.size(); i += 2) {
        // The casts matter where char is signed: a byte such as 0xAC would be sign-extended and
        // fill the high half. With them AC 20 gives 0x20AC.
        Wide.push_back((char16_t)((unsigned char)File[i] | (unsigned char)File[i + 1] << 8));
    }
    return Utf16ToUtf8(Wide);
}

// Relative to the machine hive. The writer puts HKEY_LOCAL_MACHINE in front of such a path, and
// the reader gives it back under \REGISTRY\MACHINE.
const std::u16string Parameters = u"SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

// Every type, and every kind of data that only hex can carry.
std::vector<REG_EXPORT_VALUE> EveryKindOfValue()
{
    // Long enough to fold over many lines. The cast wraps at 256, so i = 36 gives 252 and i = 37
    // gives 3; as 7 is odd, the first 256 bytes hold each byte value once.
    std::vector<unsigned char> Long;
    for (int i = 0; i < 300; ++i) {
        Long.push_back((unsigned char)(i * 7));
    }
    // Strings with a NUL inside are built with an explicit length, since the constructor would
    // otherwise stop at the first NUL. For Multi the 8 units are "one", NUL, "two", NUL, and
    // WideBytes adds the last NUL that ends the list. Data whose length does not fit its type,
    // such as a REG_DWORD of 3 or 5 bytes, must keep both its type and its length.
    return {
        {u"", REG_SZ, WideBytes(u"the default value")},
        {u"Text", REG_SZ, WideBytes(u"C:\\cache \"quoted\"\ttab caf\u00e9 \u20ac \U0001F600")},
        {u"EmptyText", REG_SZ, WideBytes(u"")},
        {u"NoData", REG_SZ, {}},
        {u"OddLength", REG_SZ, Bytes({'A', 0, 'B'})},
        {u"Unterminated", REG_SZ, WideBytes(u"AB", false)},
        {u"InnerNul", REG_SZ, WideBytes(std::u16string(u"A\0B", 3))},
        {u"LineBreaks", REG_SZ, WideBytes(u"A\r\nB")},
        {u"Expand", REG_EXPAND_SZ, WideBytes(u"%SystemRoot%\\system32")},
        {u"Multi", REG_MULTI_SZ, WideBytes(std::u16string(u"one\0two\0", 8))},
        {u"FilterMode", REG_DWORD, Bytes({1, 0, 0, 0})},
        {u"DwordMax", REG_DWORD, Bytes({0xff, 0xff, 0xff, 0xff})},
        {u"DwordShort", REG_DWORD, Bytes({1, 2, 3})},
        {u"DwordLong", REG_DWORD, Bytes({1, 2, 3, 4, 5})},
        {u"Qword", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {u"Velformation", REG_BINARY, Long},
        {u"EmptyBinary", REG_BINARY, {}},
        {u"None", REG_NONE, {}},
        {u"NoneWithData", REG_NONE, Bytes({0xde, 0xad})},
        {u"Type99", 0x63, Bytes({0xaa})},
        {u"TypeMax", 0xffffffff, Bytes({0xbb, 0xcc})},
        {u"Name \"with\" \\ = and ]", REG_DWORD, Bytes({2, 0, 0, 0})},
        {u"Name\nwith a line break", REG_BINARY, Bytes({3})},
        {u"Nom d\u00e9j\u00e0 vu", REG_BINARY, Bytes({4})},
    };
}

TEST(RegFileTest, EveryValueComesBackByteForByte)
{
    // The key without values must still produce an item of its own, and the brackets in the last
    // name mean the first ']' on a key line need not be its end.
    std::vector<REG_EXPORT_KEY> Keys = {
        {Parameters, EveryKindOfValue()},
        {Parameters + u"\\Empty", {}},
        {Parameters + u"\\Sub key [1]", {{u"X", REG_SZ, WideBytes(u"y")}}},
    };
    std::string File = WriteRegFile(Keys);
    std::vector<REG_ITEM> Items;
    std::string Error;
    // Fatal, because comparing items after a refusal says nothing; the message carries the whole
    // written text, so the reported line can be looked up.
    ASSERT_TRUE(ParseRegFile(File, Items, Error)) << Error << "\n" << TextOfFile(File);

    // The flat list the reader should give: a create item for a key, then its values in the order
    // written. Here that is 3 keys and 24 + 1 values, 28 items.
    std::vector<REG_ITEM> Expected;
    for (const REG_EXPORT_KEY &Key : Keys) {
        // Name, Type and Data keep the defaults of REG_ITEM and are compared below as well, so the
        // reader must leave them alone on a key item.
        REG_ITEM KeyItem;
        KeyItem.Kind = RegItemCreateKey;
        KeyItem.KeyPath = u"\\REGISTRY\\MACHINE\\" + Key.Path;
        Expected.push_back(KeyItem);
        for (const REG_EXPORT_VALUE &Value : Key.Values) {
            REG_ITEM Item;
            Item.Kind = RegItemSetValue;
            Item.KeyPath = KeyItem.KeyPath;
            Item.Name = Value.Name;
            Item.Type = Value.Type;
            Item.Data = Value.Data;
            Expected.push_back(Item);
        }
    }
    // Fatal, since the loop indexes both lists with one counter. The Line field is left out of the
    // comparison.
    ASSERT_EQ(Items.size(), Expected.size());
    for (size_t i = 0; i < Items.size(); ++i) {
        SCOPED_TRACE(Utf16ToUtf8(Expected[i].Name));
        EXPECT_EQ(Items[i].Kind, Expected[i].Kind);
        EXPECT_EQ(Items[i].KeyPath, Expected[i].KeyPath);
        EXPECT_EQ(Items[i].Name, Expected[i].Name);
        EXPECT_EQ(Items[i].Type, Expected[i].Type);
        EXPECT_EQ(Items[i].Data, Expected[i].Data);
    }
    // And the file that the items make again is the same file.
    EXPECT_EQ(WriteRegFile(Keys), File);
}

// The editor's own form, checked against what the platform's registry tools
// write for the same values: strings and DWORDs as text, the rest as hex
// folded at 80 columns with a two-space indent.
TEST(RegFileTest, WritesTheEditorsForm)
{
    // Enough bytes for two folds. The name and "=hex:" take 12 columns, 22 bytes with commas bring
    // that to 78, and the backslash makes 79. The second line holds 2 + 25 * 3 = 77 columns and a
    // backslash, which leaves one byte for the third.
    std::vector<unsigned char> Data48;
    for (int i = 0; i < 48; ++i) {
        Data48.push_back((unsigned char)i);
    }
    // The name lengths stand on both sides of the fold. A line breaks once another byte, comma and
    // backslash would pass column 80. With 66 letters the line is 76 columns after "01,", and 76 +
    // 4 still fits. With 67 it is 77, so "02" moves down, although as the last byte it needs no
    // comma. With 70 letters the prefix alone takes 80 columns, and the first byte stays beside
    // it.
    std::vector<REG_EXPORT_KEY> Keys = {
        {u"Software\\Lab",
         {
             {u"", REG_SZ, WideBytes(u"default")},
             {u"Bin48", REG_BINARY, Data48},
             {u"Dw", REG_DWORD, Bytes({0x2a, 0, 0, 0})},
             {std::u16string(66, u'N'), REG_BINARY, Bytes({1, 2})},
             {std::u16string(67, u'N'), REG_BINARY, Bytes({1, 2})},
             {std::u16string(70, u'E'), REG_EXPAND_SZ, Bytes({0x41, 0, 0, 0})},
             {u"Str", REG_SZ, WideBytes(u"a\\b\"c")},
             {u"Empty", REG_SZ, WideBytes(u"")},
         }},
        {u"Software\\Lab\\Sub", {}},
    };
    // In the file a folded line ends in a single backslash, and a backslash or quote inside a
    // string gets one in front of it. DWORD data is stored low byte first, so 2a 00 00 00 is
    // written as 0000002a. A blank line closes each key, the last and the empty one included.
    std::string Expected = "Windows Registry Editor Version 5.00\r\n"
                           "\r\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Lab]\r\n"
                           "@=\"default\"\r\n"
                           "\"Bin48\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
                           "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e,\\\r\n"
                           "  2f\r\n"
                           "\"Dw\"=dword:0000002a\r\n"
                           "\"" +
                           std::string(66, 'N') +
                           "\"=hex:01,02\r\n"
                           "\"" +
                           std::string(67, 'N') +
                           "\"=hex:01,\\\r\n"
                           "  02\r\n"
                           "\"" +
                           std::string(70, 'E') +
                           "\"=hex(2):41,\\\r\n"
                           "  00,00,00\r\n"
                           "\"Str\"=\"a\\\\b\\\"c\"\r\n"
                           "\"Empty\"=\"\"\r\n"
                           "\r\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Lab\\Sub]\r\n"
                           "\r\n";
    std::string File = WriteRegFile(Keys);
    EXPECT_EQ(TextOfFile(File), Expected);
    // No line is longer than 80 columns.
    std::string Text = TextOfFile(File);
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find("\r\n", Start);
        // Must be fatal: with no line end found, End + 2 would wrap round to 1 and the walk would
        // start again near the beginning.
        ASSERT_NE(End, std::string::npos);
        std::string Line = Text.substr(Start, End - Start);
        size_t Hex = Line.find("=hex");
        // Measures where the first byte's comma ends. In the line with 70 letters that is column
        // 83, so the line is exempt; with 67 letters it is 77, and the limit applies. Continuation
        // lines have no "=hex" and are held to the limit too.
        if (Hex != std::string::npos && Line.find(',', Hex) != std::string::npos && Line.find(',', Hex) + 1 >= 80) {
            // a name that alone fills the line: its first byte goes beside it
        } else {
            EXPECT_LE(Line.size(), 80u) << Line;
        }
        Start = End + 2;
    }
}

TEST(RegFileTest, ReadsBothFormatsAndTheirEncodings)
{
    struct CASE {
        const char *What;
        std::string File;
    };
    // Written once with bare LF and UTF-8, then converted for the cases below. It covers the
    // default value, a short dword, a hex list continued across a comment, a value and a key to
    // delete, and both spellings of the root.
    const std::string Body = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab]\n"
                             "; a comment\n"
                             "@=\"caf\xC3\xA9\"\n"
                             "\"Mode\"=dword:1\n"
                             "\"Chain\"=hex:01,02,\\\n"
                             "  ; comments may stand between continued lines\n"
                             "  03\n"
                             "\"Gone\"=-\n"
                             "[HKLM\\SOFTWARE\\Lab\\Sub]\n"
                             "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n";
    // Expects text with bare LF; a line that already ended in CRLF would get a second CR.
    auto Crlf = [](std::string Text) {
        std::string Out;
        for (char ch : Text) {
            if (ch == '\n') {
                Out += '\r';
            }
            Out += ch;
        }
        return Out;
    };
    // REGEDIT4 is 8-bit text in Windows-1252: 0xE9 is é.
    std::string Version4 = "REGEDIT4\n\n" + Body;
    // Swaps the two UTF-8 bytes for the single 8-bit one. One replace is enough because the letter
    // occurs once in the body.
    Version4.replace(Version4.find("\xC3\xA9"), 2, "\xE9");
    // The last case drops the final LF, so the key deletion on the last line has to be recognized
    // at the end of the file.
    const CASE Cases[] = {
        {"version 5, UTF-16LE, CRLF", Utf16File(Crlf("Windows Registry Editor Version 5.00\n\n" + Body))},
        {"version 5, UTF-16LE, LF", Utf16File("Windows Registry Editor Version 5.00\n\n" + Body)},
        {"version 5, UTF-8", "Windows Registry Editor Version 5.00\n\n" + Body},
        {"REGEDIT4, CRLF", Crlf(Version4)},
        {"REGEDIT4, LF, no line end at the end", Version4.substr(0, Version4.size() - 1)},
    };
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.What);
        std::vector<REG_ITEM> Items;
        std::string Error;
        ASSERT_TRUE(ParseRegFile(Case.File, Items, Error)) << Error;
        // One key, three values set, one value deleted, one more key created and one key deleted.
        ASSERT_EQ(Items.size(), 7u);
        const std::u16string Lab = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Lab";
        EXPECT_EQ(Items[0].Kind, RegItemCreateKey);
        EXPECT_EQ(Items[0].KeyPath, Lab);
        EXPECT_EQ(Items[1].Kind, RegItemSetValue);
        EXPECT_EQ(Items[1].Name, u"");
        EXPECT_EQ(Items[1].Type, (ULONG)REG_SZ);
        EXPECT_EQ(Items[1].Data, WideBytes(u"caf\u00e9"));
        // A dword may have fewer than eight digits; "1" still becomes four bytes, low byte first.
        EXPECT_EQ(Items[2].Data, Bytes({1, 0, 0, 0}));
        EXPECT_EQ(Items[2].Type, (ULONG)REG_DWORD);
        EXPECT_EQ(Items[3].Data, Bytes({1, 2, 3}));
        EXPECT_EQ(Items[3].Type, (ULONG)REG_BINARY);
        // A continued value carries the line it starts on. The header and the blank line are 1 and
        // 2, the key is 3, and "Chain" starts on 7 although its last byte stands on 9.
        EXPECT_EQ(Items[3].Line, 7u);
        EXPECT_EQ(Items[4].Kind, RegItemDeleteValue);
        EXPECT_EQ(Items[4].Name, u"Gone");
        EXPECT_EQ(Items[5].Kind, RegItemCreateKey);
        EXPECT_EQ(Items[5].KeyPath, Lab + u"\\Sub");
        EXPECT_EQ(Items[6].Kind, RegItemDeleteKey);
        EXPECT_EQ(Items[6].KeyPath, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Old");
    }

    // REGEDIT4 writes the strings of hex(1), hex(2) and hex(7) in the 8-bit
    // code page; they are UTF-16 in the registry.
    std::vector<REG_ITEM> Items;
    std::string Error;
    // In Windows-1252 the byte 0x80 is the euro sign, so 25,80,00 becomes 25 00 AC 20 00 00. The
    // five bytes of the hex(7) list become ten.
    ASSERT_TRUE(ParseRegFile("REGEDIT4\r\n[HKLM\\X]\r\n\"E\"=hex(2):25,80,00\r\n\"M\"=hex(7):61,00,62,00,00\r\n"
                             "\"B\"=hex:80\r\n",
                             Items, Error))
        << Error;
    ASSERT_EQ(Items.size(), 4u);
    EXPECT_EQ(Items[1].Data, WideBytes(u"%\u20ac"));
    EXPECT_EQ(Items[2].Data, WideBytes(std::u16string(u"a\0b\0", 4)));
    // Plain hex is binary and stays as written, even in a REGEDIT4 file.
    EXPECT_EQ(Items[3].Data, Bytes({0x80}));
}

TEST(RegFileTest, AFaultyFileIsRefusedWithItsLine)
{
    const std::string Header = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lab]\r\n";
    std::string Odd = Utf16File(Header + "\"A\"=dword:1\r\n");
    Odd.pop_back();
    struct CASE {
        std::string File;
        unsigned Line;
        const char *Says;
    };
    // Line is where the reader meets the fault, not where the value began: a bad digit in a
    // continued list is reported on 5, and a list that breaks off after a comment on the comment's
    // line. Limits are tried just past the edge, with nine dword digits and a name of 256
    // characters. A file with nothing but a BOM counts as empty.
    const CASE Cases[] = {
        {Utf16File(Header + "\"A\"=hex:01,02,\\\r\n"), 4, "ends in the middle of a hex list"},
        {Utf16File(Header + "\"A\"=hex:01,02,\\\r\n  ; only a comment follows\r\n"), 5, "ends in the middle"},
        {Odd, 4, "odd number of bytes"},
        {Utf16File(Header + "\"A\"=hex:01,0g\r\n"), 4, "bad hex digit 'g'"},
        {Utf16File(Header + "\"A\"=hex:01,\\\r\n  02,x3\r\n"), 5, "bad hex digit 'x'"},
        {Utf16File(Header + "\"A\"=hex:012\r\n"), 4, "more than two digits"},
        {Utf16File(Header + "\"A\"=hex:01 02\r\n"), 4, "expected ','"},
        {Utf16File(Header + "\"A\"=hex:01,\r\n"), 4, "ends with a comma"},
        {Utf16File(Header + "\"A\"=dword:fffffffff\r\n"), 4, "one to eight hex digits"},
        {Utf16File(Header + "\"A\"=dword:12z\r\n"), 4, "bad hex digit 'z'"},
        {Utf16File(Header + "\"A\"=qword:1\r\n"), 4, "unknown type 'qword:'"},
        {Utf16File(Header + "\"A\"=hex(1x):00\r\n"), 4, "unknown type 'hex(1x)'"},
        {Utf16File(Header + "\"A\"=hex(123456789):00\r\n"), 4, "unknown type"},
        {Utf16File(Header + "\"A\"=\"no end\r\n"), 4, "without its closing quote"},
        {Utf16File(Header + "\"A=\"x\"\r\n"), 4, "expected '='"},
        {Utf16File(Header + "\"A\"=\"x\" y\r\n"), 4, "after the string's closing quote"},
        {Utf16File(Header + "\"A\\q\"=\"x\"\r\n"), 4, "unknown escape \\q"},
        {Utf16File(Header + "\"A\"=\r\n"), 4, "no data"},
        {Utf16File(Header + "\r\n[HKEY_CURRENT_USER\\Software]\r\n"), 5, "outside the machine hive"},
        {Utf16File(Header + "[HKEY_LOCAL_MACHINEX\\Software]\r\n"), 4, "outside the machine hive"},
        {Utf16File(Header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\\\Lab]\r\n"), 4, "empty name"},
        {Utf16File(Header + "[-HKLM]\r\n"), 4, "cannot be deleted"},
        {Utf16File(Header + "[HKLM\\SOFTWARE\r\n"), 4, "must end with ']'"},
        {Utf16File(Header + "[HKLM\\" + std::string(256, 'k') + "]\r\n"), 4, "longer than 255"},
        {Utf16File(Header + "[-HKLM\\SOFTWARE\\Old]\r\n\"A\"=dword:1\r\n"), 5, "a key that this file deletes"},
        {Utf16File(Header + "junk\r\n"), 4, "expected a [key]"},
        {Utf16File("Windows Registry Editor Version 5.00\r\n\"A\"=dword:1\r\n"), 2, "before the first [key]"},
        {Utf16File("Windows Registry Editor Version 4.00\r\n"), 1, "not a registry file"},
        {"", 1, "empty"},
        {"\xFF\xFE", 1, "empty"},
        {"REGEDIT5\r\n", 1, "not a registry file"},
        {"Windows Registry Editor Version 5.00\n[HKLM\\A]\n\"A\"=\"\xC3\"\n", 3, "not valid UTF-8"},
    };
    for (const CASE &Case : Cases) {
        SCOPED_TRACE(Case.Says);
        // Starts with one item in the list, so finding it empty afterwards proves that a refusal
        // clears what the caller passed in.
        std::vector<REG_ITEM> Items = {REG_ITEM()};
        std::string Error;
        EXPECT_FALSE(ParseRegFile(Case.File, Items, Error));
        EXPECT_TRUE(Items.empty());
        EXPECT_EQ(Error.rfind("line " + std::to_string(Case.Line) + ": ", 0), 0u) << Error;
        EXPECT_NE(Error.find(Case.Says), std::string::npos) << Error;
    }
}

} // namespace
