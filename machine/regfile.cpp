/*++

Module Name:

    regfile.cpp

Abstract:

    Reading and writing registry export files (.reg).

    The reader works on the file's text as UTF-16 code units whatever its
    encoding, line by line, and keeps the number of each line for its errors.
    Strings take the escapes \\ and \" and, as the editors write them for
    names that hold line breaks, \n and \r; any other backslash is an error.

    The writer gives back, byte for byte, what the reader reads: a REG_SZ is
    written as "text" only when its data is text with one terminating NUL
    and no line break, a REG_DWORD as dword: only when it is four bytes long;
    everything else is hex(N).  Hex lists are folded as the platform's editor
    folds them: a byte goes on the current line while the line with that
    byte, its comma and a backslash stays within 80 columns, else the line
    ends in a backslash after the comma and the next one is indented by two
    spaces; the first byte always goes beside the name.

--*/

#include "regfile.h"

#include <stdio.h>
#include <string.h>

#include <fltKernel.h>

#include "text.h"

namespace machine
{

namespace
{

const char16_t Version5Header[] = u"Windows Registry Editor Version 5.00";
const char16_t Version4Header[] = u"REGEDIT4";
const char16_t MachineRoot[] = u"\\REGISTRY\\MACHINE";

//
// The platform's limits on names: 255 characters for a key name, 16383 for a
// value name.
//
constexpr size_t MaxKeyNameLength = 255;
constexpr size_t MaxValueNameLength = 16383;

//
// Windows-1252 from 0x80 to 0x9F; the five bytes it leaves out stand for the
// control characters of the same number, as the platform's conversion has it.
//
const char16_t Cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t FromCp1252(unsigned char ch)
{
    return ch >= 0x80 && ch <= 0x9F ? Cp1252High[ch - 0x80] : (char16_t)ch;
}

std::string Narrow(const std::u16string &Text)
{
    return Utf16ToUtf8(Text);
}

bool IsBlank(char16_t ch)
{
    return ch == u' ' || ch == u'\t';
}

std::u16string Trim(const std::u16string &Text)
{
    size_t Start = 0;
    size_t End = Text.size();
    while (Start < End && IsBlank(Text[Start])) {
        ++Start;
    }
    while (End > Start && IsBlank(Text[End - 1])) {
        --End;
    }
    return Text.substr(Start, End - Start);
}

bool EqualNoCase(const std::u16string &Left, const char16_t *pRight)
{
    size_t i = 0;
    for (; i < Left.size() && pRight[i] != u'\0'; ++i) {
        char16_t a = Left[i];
        char16_t b = pRight[i];
        if (a >= u'a' && a <= u'z') {
            a = (char16_t)(a - u'a' + u'A');
        }
        if (b >= u'a' && b <= u'z') {
            b = (char16_t)(b - u'a' + u'A');
        }
        if (a != b) {
            return false;
        }
    }
    return i == Left.size() && pRight[i] == u'\0';
}

int HexDigit(char16_t ch)
{
    if (ch >= u'0' && ch <= u'9') {
        return ch - u'0';
    }
    if (ch >= u'a' && ch <= u'f') {
        return ch - u'a' + 10;
    }
    if (ch >= u'A' && ch <= u'F') {
        return ch - u'A' + 10;
    }
    return -1;
}

//
// How a character is shown in an error: printable ASCII as itself, anything
// else as U+XXXX.
//
std::string Shown(char16_t ch)
{
    if (ch >= 0x21 && ch < 0x7F) {
        return std::string("'") + (char)ch + "'";
    }
    char chText[16];
    snprintf(chText, sizeof(chText), "U+%04X", (unsigned)ch);
    return chText;
}

struct LINE {
    unsigned Number;
    std::u16string Text;
};

class Parser
{
public:
    bool Parse(const std::string &Bytes, std::vector<REG_ITEM> &Items, std::string &Error);

private:
    bool Decode(const std::string &Bytes);
    bool Fail(unsigned Line, const std::string &Why);
    bool KeyLine(const LINE &Line, const std::u16string &Text);
    bool ValueLine(size_t &Index, const std::u16string &Text);
    bool QuotedString(unsigned Line, const std::u16string &Text, size_t &Pos, std::u16string &Result);
    bool HexList(size_t &Index, std::u16string Rest, std::vector<unsigned char> &Data);

    std::vector<LINE> Lines;
    std::vector<REG_ITEM> Result;
    std::string Message;
    bool Version4 = false;
    bool HaveKey = false;
    bool KeyDeleted = false;
    std::u16string CurrentKey;
};

bool Parser::Fail(unsigned Line, const std::string &Why)
{
    Message = "line " + std::to_string(Line) + ": " + Why;
    return false;
}

//
// The text of the file as UTF-16 lines.  A BOM FF FE means UTF-16LE; else
// the file is 8-bit text, REGEDIT4 in Windows-1252 and anything else in
// UTF-8 (with or without its own BOM).
//
bool Parser::Decode(const std::string &Bytes)
{
    std::u16string Text;
    if (Bytes.size() >= 2 && (unsigned char)Bytes[0] == 0xFF && (unsigned char)Bytes[1] == 0xFE) {
        for (size_t i = 2; i + 1 < Bytes.size(); i += 2) {
            Text.push_back((char16_t)((unsigned char)Bytes[i] | (unsigned char)Bytes[i + 1] << 8));
        }
        if (Bytes.size() % 2 != 0) {
            unsigned Line = 1;
            for (char16_t ch : Text) {
                Line += ch == u'\n';
            }
            return Fail(Line, "the file ends in the middle of a UTF-16 character (an odd number of bytes)");
        }
    } else if (Bytes.compare(0, 8, "REGEDIT4") == 0) {
        Version4 = true;
        for (unsigned char ch : Bytes) {
            Text.push_back(FromCp1252(ch));
        }
    } else {
        size_t Start = Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        size_t LineStart = Start;
        unsigned Line = 1;
        //
        // Line by line, so that a byte that is not UTF-8 is named with its line.
        //
        while (LineStart <= Bytes.size()) {
            size_t End = Bytes.find('\n', LineStart);
            std::string Part = Bytes.substr(LineStart, End == std::string::npos ? End : End - LineStart + 1);
            std::u16string Wide;
            if (!Utf8ToUtf16(Part, Wide)) {
                return Fail(Line, "not valid UTF-8 text");
            }
            Text += Wide;
            if (End == std::string::npos) {
                break;
            }
            LineStart = End + 1;
            ++Line;
        }
    }

    unsigned Number = 1;
    size_t Start = 0;
    for (;;) {
        size_t End = Text.find(u'\n', Start);
        std::u16string Line = Text.substr(Start, End == std::u16string::npos ? End : End - Start);
        if (!Line.empty() && Line.back() == u'\r') {
            Line.pop_back();
        }
        if (End == std::u16string::npos) {
            if (!Line.empty()) {
                Lines.push_back({Number, Line});
            }
            break;
        }
        Lines.push_back({Number, Line});
        Start = End + 1;
        ++Number;
    }
    for (const LINE &Line : Lines) {
        for (char16_t ch : Line.Text) {
            if (ch == u'\0') {
                return Fail(Line.Number, "a NUL character in the text");
            }
        }
    }
    return true;
}

bool Parser::Parse(const std::string &Bytes, std::vector<REG_ITEM> &Items, std::string &Error)
{
    Items.clear();
    if (Bytes.size() > RegFileMaxBytes) {
        Error = "the file is larger than " + std::to_string(RegFileMaxBytes) + " bytes";
        return false;
    }
    if (!Decode(Bytes)) {
        Error = Message;
        return false;
    }
    if (Lines.empty()) {
        Error = "line 1: the file is empty; it must begin with \"Windows Registry Editor Version 5.00\" or "
                "\"REGEDIT4\"";
        return false;
    }
    std::u16string Header = Trim(Lines[0].Text);
    bool bHeaderOk = Version4 ? Header == Version4Header : Header == Version5Header;
    if (!bHeaderOk) {
        Error = "line 1: not a registry file: it must begin with \"Windows Registry Editor Version 5.00\" or "
                "\"REGEDIT4\"";
        return false;
    }
    for (size_t Index = 1; Index < Lines.size(); ++Index) {
        std::u16string Text = Trim(Lines[Index].Text);
        bool bOk = true;
        if (Text.empty() || Text[0] == u';') {
            continue;
        }
        if (Text[0] == u'[') {
            bOk = KeyLine(Lines[Index], Text);
        } else if (Text[0] == u'"' || Text[0] == u'@') {
            bOk = ValueLine(Index, Text);
        } else {
            bOk = Fail(Lines[Index].Number, "expected a [key], a \"name\"= or @= value, or a ; comment");
        }
        if (!bOk) {
            Error = Message;
            return false;
        }
    }
    Items = std::move(Result);
    return true;
}

bool Parser::KeyLine(const LINE &Line, const std::u16string &Text)
{
    if (Text.back() != u']') {
        return Fail(Line.Number, "a key line must end with ']'");
    }
    std::u16string Path = Text.substr(1, Text.size() - 2);
    bool bDelete = !Path.empty() && Path[0] == u'-';
    if (bDelete) {
        Path.erase(0, 1);
    }
    size_t Slash = Path.find(u'\\');
    std::u16string Hive = Path.substr(0, Slash);
    if (!EqualNoCase(Hive, u"HKEY_LOCAL_MACHINE") && !EqualNoCase(Hive, u"HKLM")) {
        return Fail(Line.Number, "the key " + Narrow(Path) + " lies outside the machine hive (HKEY_LOCAL_MACHINE)");
    }
    std::u16string KeyPath = MachineRoot;
    if (Slash != std::u16string::npos) {
        std::u16string Rest = Path.substr(Slash + 1);
        size_t Start = 0;
        for (;;) {
            size_t End = Rest.find(u'\\', Start);
            std::u16string Component = Rest.substr(Start, End == std::u16string::npos ? End : End - Start);
            if (Component.empty()) {
                return Fail(Line.Number, "the key " + Narrow(Path) + " has an empty name in it");
            }
            if (Component.size() > MaxKeyNameLength) {
                return Fail(Line.Number, "a key name longer than " + std::to_string(MaxKeyNameLength) + " characters");
            }
            KeyPath += u'\\';
            KeyPath += Component;
            if (End == std::u16string::npos) {
                break;
            }
            Start = End + 1;
        }
    } else if (bDelete) {
        return Fail(Line.Number, "the machine hive itself cannot be deleted");
    }
    REG_ITEM Item;
    Item.Kind = bDelete ? RegItemDeleteKey : RegItemCreateKey;
    Item.Line = Line.Number;
    Item.KeyPath = KeyPath;
    Result.push_back(std::move(Item));
    HaveKey = true;
    KeyDeleted = bDelete;
    CurrentKey = KeyPath;
    return true;
}

bool Parser::QuotedString(unsigned Line, const std::u16string &Text, size_t &Pos, std::u16string &String)
{
    // Text[Pos] is the opening quote.
    String.clear();
    for (++Pos; Pos < Text.size(); ++Pos) {
        char16_t ch = Text[Pos];
        if (ch == u'"') {
            ++Pos;
            return true;
        }
        if (ch != u'\\') {
            String.push_back(ch);
            continue;
        }
        if (++Pos >= Text.size()) {
            break;
        }
        switch (Text[Pos]) {
        case u'\\':
            String.push_back(u'\\');
            break;
        case u'"':
            String.push_back(u'"');
            break;
        case u'n':
            String.push_back(u'\n');
            break;
        case u'r':
            String.push_back(u'\r');
            break;
        default:
            return Fail(Line, "unknown escape \\" + Narrow(std::u16string(1, Text[Pos])) +
                                  " in a string (\\\\, \\\", \\n and \\r are known)");
        }
    }
    return Fail(Line, "a string without its closing quote");
}

bool Parser::HexList(size_t &Index, std::u16string Rest, std::vector<unsigned char> &Data)
{
    Data.clear();
    unsigned Line = Lines[Index].Number;
    size_t Pos = 0;
    bool bAfterComma = false;
    for (;;) {
        while (Pos < Rest.size() && IsBlank(Rest[Pos])) {
            ++Pos;
        }
        if (Pos >= Rest.size()) {
            if (bAfterComma) {
                return Fail(Line, "a hex list ends with a comma and no backslash");
            }
            return true;
        }
        char16_t ch = Rest[Pos];
        if (ch == u'\\' && (bAfterComma || Data.empty())) {
            // The list goes on on the next line that is not a comment.
            if (!Trim(Rest.substr(Pos + 1)).empty()) {
                return Fail(Line, "text after the backslash that continues a hex list");
            }
            do {
                if (++Index >= Lines.size()) {
                    return Fail(Line, "the file ends in the middle of a hex list (a continued line is missing)");
                }
                Rest = Trim(Lines[Index].Text);
                Line = Lines[Index].Number;
            } while (!Rest.empty() && Rest[0] == u';');
            Pos = 0;
            continue;
        }
        if (!bAfterComma && !Data.empty()) {
            if (ch != u',') {
                bool bTouching = Pos > 0 && HexDigit(Rest[Pos - 1]) >= 0;
                bool bLetterOrDigit =
                    (ch >= u'0' && ch <= u'9') || (ch >= u'a' && ch <= u'z') || (ch >= u'A' && ch <= u'Z');
                if (bTouching && bLetterOrDigit) {
                    return Fail(Line, "bad hex digit " + Shown(ch));
                }
                return Fail(Line, "expected ',' between hex bytes, found " + Shown(ch));
            }
            bAfterComma = true;
            ++Pos;
            continue;
        }
        int High = HexDigit(ch);
        if (High < 0) {
            return Fail(Line, "bad hex digit " + Shown(ch));
        }
        int Value = High;
        ++Pos;
        if (Pos < Rest.size() && HexDigit(Rest[Pos]) >= 0) {
            Value = Value * 16 + HexDigit(Rest[Pos]);
            ++Pos;
        }
        if (Pos < Rest.size() && HexDigit(Rest[Pos]) >= 0) {
            return Fail(Line, "a hex byte of more than two digits");
        }
        Data.push_back((unsigned char)Value);
        bAfterComma = false;
    }
}

bool Parser::ValueLine(size_t &Index, const std::u16string &Text)
{
    unsigned Line = Lines[Index].Number;
    if (!HaveKey) {
        return Fail(Line, "a value before the first [key]");
    }
    if (KeyDeleted) {
        return Fail(Line, "a value under a key that this file deletes");
    }
    REG_ITEM Item;
    Item.Line = Line;
    Item.KeyPath = CurrentKey;
    size_t Pos = 0;
    if (Text[0] == u'@') {
        Pos = 1;
    } else if (!QuotedString(Line, Text, Pos, Item.Name)) {
        return false;
    }
    if (Item.Name.size() > MaxValueNameLength) {
        return Fail(Line, "a value name longer than " + std::to_string(MaxValueNameLength) + " characters");
    }
    while (Pos < Text.size() && IsBlank(Text[Pos])) {
        ++Pos;
    }
    if (Pos >= Text.size() || Text[Pos] != u'=') {
        return Fail(Line, "expected '=' after the value's name");
    }
    ++Pos;
    while (Pos < Text.size() && IsBlank(Text[Pos])) {
        ++Pos;
    }
    std::u16string Data = Text.substr(Pos);
    if (Data.empty()) {
        return Fail(Line, "no data after '='");
    }

    auto PutWide = [&Item](const std::u16string &String) {
        for (char16_t ch : String) {
            Item.Data.push_back((unsigned char)ch);
            Item.Data.push_back((unsigned char)(ch >> 8));
        }
        Item.Data.push_back(0);
        Item.Data.push_back(0);
    };

    if (Data == u"-") {
        Item.Kind = RegItemDeleteValue;
    } else if (Data[0] == u'"') {
        size_t StringPos = 0;
        std::u16string String;
        if (!QuotedString(Line, Data, StringPos, String)) {
            return false;
        }
        if (!Trim(Data.substr(StringPos)).empty()) {
            return Fail(Line, "text after the string's closing quote");
        }
        Item.Kind = RegItemSetValue;
        Item.Type = REG_SZ;
        PutWide(String);
    } else if (Data.size() >= 6 && EqualNoCase(Data.substr(0, 6), u"dword:")) {
        std::u16string Digits = Data.substr(6);
        if (Digits.empty() || Digits.size() > 8) {
            return Fail(Line, "dword: takes one to eight hex digits");
        }
        ULONG Value = 0;
        for (char16_t ch : Digits) {
            int Digit = HexDigit(ch);
            if (Digit < 0) {
                return Fail(Line, "bad hex digit " + Shown(ch) + " in a dword");
            }
            Value = Value << 4 | (ULONG)Digit;
        }
        Item.Kind = RegItemSetValue;
        Item.Type = REG_DWORD;
        for (int i = 0; i < 4; ++i) {
            Item.Data.push_back((unsigned char)(Value >> (8 * i)));
        }
    } else if (Data.size() >= 3 && EqualNoCase(Data.substr(0, 3), u"hex")) {
        size_t Colon = Data.find(u':');
        std::u16string Kind = Data.substr(0, Colon);
        ULONG Type = REG_BINARY;
        if (Colon == std::u16string::npos) {
            return Fail(Line, "expected ':' after hex");
        }
        if (Kind.size() > 3) {
            if (Kind[3] != u'(' || Kind.back() != u')' || Kind.size() < 6 || Kind.size() > 13) {
                return Fail(Line, "unknown type '" + Narrow(Kind) + "' (hex(N) takes one to eight hex digits)");
            }
            Type = 0;
            for (size_t i = 4; i + 1 < Kind.size(); ++i) {
                int Digit = HexDigit(Kind[i]);
                if (Digit < 0) {
                    return Fail(Line, "unknown type '" + Narrow(Kind) + "' (hex(N) takes one to eight hex digits)");
                }
                Type = Type << 4 | (ULONG)Digit;
            }
        }
        std::vector<unsigned char> Bytes;
        if (!HexList(Index, Data.substr(Colon + 1), Bytes)) {
            return false;
        }
        Item.Kind = RegItemSetValue;
        Item.Type = Type;
        if (Version4 && (Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ)) {
            //
            // REGEDIT4 writes the bytes of these strings in the 8-bit code
            // page; the registry holds them in UTF-16.
            //
            for (unsigned char ch : Bytes) {
                char16_t Wide = FromCp1252(ch);
                Item.Data.push_back((unsigned char)Wide);
                Item.Data.push_back((unsigned char)(Wide >> 8));
            }
        } else {
            Item.Data = std::move(Bytes);
        }
    } else {
        size_t Colon = Data.find(u':');
        std::u16string Kind = Colon == std::u16string::npos ? Data.substr(0, 16) : Data.substr(0, Colon + 1);
        return Fail(Line, "unknown type '" + Narrow(Kind) + "' (expected \"string\", dword:, hex:, hex(N): or -)");
    }
    Result.push_back(std::move(Item));
    return true;
}

//
// Writing.
//

void Append(std::u16string &Out, const char *pText)
{
    for (; *pText != '\0'; ++pText) {
        Out.push_back((char16_t)(unsigned char)*pText);
    }
}

std::u16string Escaped(const std::u16string &Text)
{
    std::u16string Out;
    for (char16_t ch : Text) {
        if (ch == u'\\' || ch == u'"') {
            Out.push_back(u'\\');
            Out.push_back(ch);
        } else if (ch == u'\n') {
            Out += u"\\n";
        } else if (ch == u'\r') {
            Out += u"\\r";
        } else {
            Out.push_back(ch);
        }
    }
    return Out;
}

//
// The text of a REG_SZ whose data is that text and one NUL, without any
// other NUL and without a line break (which only an escape could carry, and
// the platform's editor writes none); FALSE for any other data.
//
bool PlainString(const std::vector<unsigned char> &Data, std::u16string &Text)
{
    if (Data.size() < 2 || Data.size() % 2 != 0 || Data[Data.size() - 1] != 0 || Data[Data.size() - 2] != 0) {
        return false;
    }
    Text.clear();
    for (size_t i = 0; i + 2 < Data.size(); i += 2) {
        char16_t ch = (char16_t)(Data[i] | Data[i + 1] << 8);
        if (ch == u'\0' || ch == u'\n' || ch == u'\r') {
            return false;
        }
        Text.push_back(ch);
    }
    return true;
}

void AppendHexList(std::u16string &Out, const std::u16string &Prefix, const std::vector<unsigned char> &Data)
{
    static const char Digits[] = "0123456789abcdef";
    constexpr size_t MaxColumns = 80;
    Out += Prefix;
    size_t Column = Prefix.size();
    for (size_t i = 0; i < Data.size(); ++i) {
        // Room for the byte, its comma and a backslash.
        if (i > 0 && Column + 3 + 1 > MaxColumns) {
            Out += u"\\\r\n  ";
            Column = 2;
        }
        Out.push_back((char16_t)Digits[Data[i] >> 4]);
        Out.push_back((char16_t)Digits[Data[i] & 0xF]);
        Column += 2;
        if (i + 1 < Data.size()) {
            Out.push_back(u',');
            ++Column;
        }
    }
    Out += u"\r\n";
}

void AppendValue(std::u16string &Out, const REG_EXPORT_VALUE &Value)
{
    // Built by appending: gcc 12 takes a literal prepended to a temporary
    // string for an overlapping copy (-Wrestrict) in optimised builds.
    std::u16string Name;
    if (Value.Name.empty()) {
        Name = u"@";
    } else {
        Name = u"\"";
        Name += Escaped(Value.Name);
        Name += u"\"";
    }
    std::u16string Text;
    if (Value.Type == REG_SZ && PlainString(Value.Data, Text)) {
        Out += Name + u"=\"" + Escaped(Text) + u"\"\r\n";
        return;
    }
    char chText[32];
    if (Value.Type == REG_DWORD && Value.Data.size() == 4) {
        ULONG Dword =
            (ULONG)Value.Data[0] | (ULONG)Value.Data[1] << 8 | (ULONG)Value.Data[2] << 16 | (ULONG)Value.Data[3] << 24;
        snprintf(chText, sizeof(chText), "=dword:%08x\r\n", (unsigned)Dword);
        Out += Name;
        Append(Out, chText);
        return;
    }
    if (Value.Type == REG_BINARY) {
        snprintf(chText, sizeof(chText), "=hex:");
    } else {
        snprintf(chText, sizeof(chText), "=hex(%x):", (unsigned)Value.Type);
    }
    std::u16string Prefix = Name;
    Append(Prefix, chText);
    AppendHexList(Out, Prefix, Value.Data);
}

} // namespace

bool ParseRegFile(const std::string &Bytes, std::vector<REG_ITEM> &Items, std::string &Error)
{
    Parser TheParser;
    return TheParser.Parse(Bytes, Items, Error);
}

std::string WriteRegFile(const std::vector<REG_EXPORT_KEY> &Keys)
{
    std::u16string Text = Version5Header;
    Text += u"\r\n\r\n";
    for (const REG_EXPORT_KEY &Key : Keys) {
        Text += u"[HKEY_LOCAL_MACHINE";
        if (!Key.Path.empty()) {
            Text += u"\\" + Key.Path;
        }
        Text += u"]\r\n";
        for (const REG_EXPORT_VALUE &Value : Key.Values) {
            AppendValue(Text, Value);
        }
        Text += u"\r\n";
    }
    std::string Bytes = "\xFF\xFE";
    for (char16_t ch : Text) {
        Bytes.push_back((char)(ch & 0xFF));
        Bytes.push_back((char)(ch >> 8));
    }
    return Bytes;
}

} // namespace machine
