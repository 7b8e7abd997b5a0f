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

//
// The lines of a file's text, decoded one at a time as UTF-16 code units,
// each without its line end (LF, or CR LF).  A BOM FF FE means UTF-16LE;
// else the file is 8-bit text, REGEDIT4 in Windows-1252 and anything else in
// UTF-8 (with or without its own BOM).
//
enum TEXT_ENCODING {
    EncodingUtf16,
    EncodingCp1252,
    EncodingUtf8,
};

class LineReader
{
public:
    explicit LineReader(std::string_view Bytes) : Bytes(Bytes)
    {
        if (Bytes.size() >= 2 && (unsigned char)Bytes[0] == 0xFF && (unsigned char)Bytes[1] == 0xFE) {
            Encoding = EncodingUtf16;
            Pos = 2;
        } else if (Bytes.compare(0, 8, "REGEDIT4") == 0) {
            Encoding = EncodingCp1252;
        } else {
            Encoding = EncodingUtf8;
            Pos = Bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        }
    }

    TEXT_ENCODING TheEncoding() const { return Encoding; }

    //
    // The next line into Text with its number; FALSE at the end of the
    // file, or with Why when the line is not text of the file's encoding.
    //
    bool Next(std::u16string &Text, unsigned &Number, std::string &Why);

private:
    std::string_view Bytes;
    TEXT_ENCODING Encoding = EncodingUtf8;
    size_t Pos = 0;
    unsigned LineNumber = 0;
    bool Ended = false;
    std::string Part;
};

bool LineReader::Next(std::u16string &Text, unsigned &Number, std::string &Why)
{
    Why.clear();
    Text.clear();
    if (Ended) {
        return false;
    }
    Number = ++LineNumber;
    bool bLineEnd = false;
    if (Encoding == EncodingUtf16) {
        // An odd last byte is refused before any line is read.
        for (; Pos + 1 < Bytes.size(); Pos += 2) {
            char16_t ch = (char16_t)((unsigned char)Bytes[Pos] | (unsigned char)Bytes[Pos + 1] << 8);
            if (ch == u'\n') {
                Pos += 2;
                bLineEnd = true;
                break;
            }
            Text.push_back(ch);
        }
    } else {
        size_t End = Bytes.find('\n', Pos);
        bLineEnd = End != std::string_view::npos;
        std::string_view Line = Bytes.substr(Pos, bLineEnd ? End - Pos : std::string_view::npos);
        Pos = bLineEnd ? End + 1 : Bytes.size();
        if (Encoding == EncodingCp1252) {
            for (unsigned char ch : Line) {
                Text.push_back(FromCp1252(ch));
            }
        } else {
            Part.assign(Line.data(), Line.size());
            if (!Utf8ToUtf16(Part, Text)) {
                Why = "not valid UTF-8 text";
                return false;
            }
        }
    }
    if (!Text.empty() && Text.back() == u'\r') {
        Text.pop_back();
    }
    if (!bLineEnd) {
        //
        // The text after the last line end is a line when it holds anything.
        //
        Ended = true;
        if (Text.empty()) {
            return false;
        }
    }
    for (char16_t ch : Text) {
        if (ch == u'\0') {
            Why = "a NUL character in the text";
            return false;
        }
    }
    return true;
}

class Parser
{
public:
    explicit Parser(std::string_view Bytes) : Bytes(Bytes), Reader(Bytes) {}
    bool Parse(REG_FILE &File, std::string &Error);

private:
    bool Check();
    bool Fail(unsigned Line, const std::string &Why);
    bool NextLine();
    bool KeyLine(unsigned Line, const std::u16string &Text);
    bool ValueLine(unsigned Line, const std::u16string &Text);
    bool QuotedString(unsigned Line, const std::u16string &Text, size_t &Pos, std::u16string &Result);
    bool HexList(unsigned &Line, std::u16string Rest, std::vector<unsigned char> &Data);
    void PutData(REG_FILE_ITEM &Item, const unsigned char *pData, size_t Size);

    std::string_view Bytes;
    LineReader Reader;
    std::u16string Current; // the line NextLine read
    unsigned CurrentNumber = 0;
    bool ReadFailed = false;
    REG_FILE Result;
    std::string Message;
    bool HaveKey = false;
    bool KeyDeleted = false;
};

bool Parser::Fail(unsigned Line, const std::string &Why)
{
    Message = "line " + std::to_string(Line) + ": " + Why;
    return false;
}

//
// The next line into Current; FALSE at the end (and, with ReadFailed, when
// the line could not be read, which Check has already refused).
//
bool Parser::NextLine()
{
    std::string Why;
    if (Reader.Next(Current, CurrentNumber, Why)) {
        return true;
    }
    ReadFailed = !Why.empty();
    return false;
}

//
// The whole text is checked first, so that a file that is not text of its
// encoding is refused for that, wherever the fault lies, before any line's
// meaning is read.  Nothing of it is kept.
//
bool Parser::Check()
{
    if (Reader.TheEncoding() == EncodingUtf16 && Bytes.size() % 2 != 0) {
        unsigned Line = 1;
        for (size_t i = 2; i + 1 < Bytes.size(); i += 2) {
            Line += Bytes[i] == '\n' && Bytes[i + 1] == '\0';
        }
        return Fail(Line, "the file ends in the middle of a UTF-16 character (an odd number of bytes)");
    }
    LineReader Checker(Bytes);
    std::u16string Text;
    unsigned Number = 0;
    std::string Why;
    while (Checker.Next(Text, Number, Why)) {
    }
    if (!Why.empty()) {
        return Fail(Number, Why);
    }
    return true;
}

bool Parser::Parse(REG_FILE &File, std::string &Error)
{
    File = REG_FILE();
    if (Bytes.size() > RegFileMaxBytes) {
        Error = "the file is larger than " + std::to_string(RegFileMaxBytes) + " bytes";
        return false;
    }
    if (!Check()) {
        Error = Message;
        return false;
    }
    if (!NextLine()) {
        Error = "line 1: the file is empty; it must begin with \"Windows Registry Editor Version 5.00\" or "
                "\"REGEDIT4\"";
        return false;
    }
    std::u16string Header = Trim(Current);
    bool bVersion4 = Reader.TheEncoding() == EncodingCp1252;
    bool bHeaderOk = bVersion4 ? Header == Version4Header : Header == Version5Header;
    if (!bHeaderOk) {
        Error = "line 1: not a registry file: it must begin with \"Windows Registry Editor Version 5.00\" or "
                "\"REGEDIT4\"";
        return false;
    }
    while (NextLine()) {
        std::u16string Text = Trim(Current);
        unsigned Line = CurrentNumber;
        bool bOk = true;
        if (Text.empty() || Text[0] == u';') {
            continue;
        }
        if (Text[0] == u'[') {
            bOk = KeyLine(Line, Text);
        } else if (Text[0] == u'"' || Text[0] == u'@') {
            bOk = ValueLine(Line, Text);
        } else {
            bOk = Fail(Line, "expected a [key], a \"name\"= or @= value, or a ; comment");
        }
        if (!bOk) {
            Error = Message;
            return false;
        }
    }
    File = std::move(Result);
    return true;
}

bool Parser::KeyLine(unsigned Line, const std::u16string &Text)
{
    if (Text.back() != u']') {
        return Fail(Line, "a key line must end with ']'");
    }
    std::u16string Path = Text.substr(1, Text.size() - 2);
    bool bDelete = !Path.empty() && Path[0] == u'-';
    if (bDelete) {
        Path.erase(0, 1);
    }
    size_t Slash = Path.find(u'\\');
    std::u16string Hive = Path.substr(0, Slash);
    if (!EqualNoCase(Hive, u"HKEY_LOCAL_MACHINE") && !EqualNoCase(Hive, u"HKLM")) {
        return Fail(Line, "the key " + Narrow(Path) + " lies outside the machine hive (HKEY_LOCAL_MACHINE)");
    }
    std::u16string KeyPath = MachineRoot;
    if (Slash != std::u16string::npos) {
        size_t Start = Slash + 1;
        for (;;) {
            size_t End = Path.find(u'\\', Start);
            size_t Length = (End == std::u16string::npos ? Path.size() : End) - Start;
            if (Length == 0) {
                return Fail(Line, "the key " + Narrow(Path) + " has an empty name in it");
            }
            if (Length > MaxKeyNameLength) {
                return Fail(Line, "a key name longer than " + std::to_string(MaxKeyNameLength) + " characters");
            }
            KeyPath += u'\\';
            KeyPath.append(Path, Start, Length);
            if (End == std::u16string::npos) {
                break;
            }
            Start = End + 1;
        }
    } else if (bDelete) {
        return Fail(Line, "the machine hive itself cannot be deleted");
    }
    REG_FILE_ITEM Item;
    Item.Kind = bDelete ? RegItemDeleteKey : RegItemCreateKey;
    Item.Line = Line;
    Item.Key = (unsigned)Result.Keys.size();
    Result.Keys.push_back(std::move(KeyPath));
    Result.Items.push_back(Item);
    HaveKey = true;
    KeyDeleted = bDelete;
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

bool Parser::HexList(unsigned &Line, std::u16string Rest, std::vector<unsigned char> &Data)
{
    Data.clear();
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
                if (!NextLine()) {
                    return ReadFailed ? false
                                      : Fail(Line, "the file ends in the middle of a hex list (a continued line is "
                                                   "missing)");
                }
                Rest = Trim(Current);
                Line = CurrentNumber;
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

void Parser::PutData(REG_FILE_ITEM &Item, const unsigned char *pData, size_t Size)
{
    Item.Data = (unsigned)Result.Data.size();
    Item.Size = (unsigned)Size;
    Result.Data.insert(Result.Data.end(), pData, pData + Size);
}

bool Parser::ValueLine(unsigned Line, const std::u16string &Text)
{
    if (!HaveKey) {
        return Fail(Line, "a value before the first [key]");
    }
    if (KeyDeleted) {
        return Fail(Line, "a value under a key that this file deletes");
    }
    REG_FILE_ITEM Item;
    Item.Line = Line;
    Item.Key = (unsigned)Result.Keys.size() - 1;
    std::u16string Name;
    size_t Pos = 0;
    if (Text[0] == u'@') {
        Pos = 1;
    } else if (!QuotedString(Line, Text, Pos, Name)) {
        return false;
    }
    if (Name.size() > MaxValueNameLength) {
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

    std::vector<unsigned char> Out;
    auto PutWide = [&Out](char16_t ch) {
        Out.push_back((unsigned char)ch);
        Out.push_back((unsigned char)(ch >> 8));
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
        for (char16_t ch : String) {
            PutWide(ch);
        }
        PutWide(u'\0');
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
            Out.push_back((unsigned char)(Value >> (8 * i)));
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
        std::vector<unsigned char> Hex;
        unsigned LastLine = Line;
        if (!HexList(LastLine, Data.substr(Colon + 1), Hex)) {
            return false;
        }
        Item.Kind = RegItemSetValue;
        Item.Type = Type;
        if (Reader.TheEncoding() == EncodingCp1252 && (Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ)) {
            //
            // REGEDIT4 writes the bytes of these strings in the 8-bit code
            // page; the registry holds them in UTF-16.
            //
            for (unsigned char ch : Hex) {
                PutWide(FromCp1252(ch));
            }
        } else {
            Out = std::move(Hex);
        }
    } else {
        size_t Colon = Data.find(u':');
        std::u16string Kind = Colon == std::u16string::npos ? Data.substr(0, 16) : Data.substr(0, Colon + 1);
        return Fail(Line, "unknown type '" + Narrow(Kind) + "' (expected \"string\", dword:, hex:, hex(N): or -)");
    }
    Item.Name = (unsigned)Result.Names.size();
    Result.Names += Name;
    Result.Names.push_back(u'\0');
    PutData(Item, Out.data(), Out.size());
    Result.Items.push_back(Item);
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

bool ParseRegFile(std::string_view Bytes, REG_FILE &File, std::string &Error)
{
    Parser TheParser(Bytes);
    return TheParser.Parse(File, Error);
}

bool ParseRegFile(const std::string &Bytes, std::vector<REG_ITEM> &Items, std::string &Error)
{
    Items.clear();
    REG_FILE File;
    if (!ParseRegFile(std::string_view(Bytes), File, Error)) {
        return false;
    }
    for (const REG_FILE_ITEM &Part : File.Items) {
        REG_ITEM Item;
        Item.Kind = Part.Kind;
        Item.Line = Part.Line;
        Item.KeyPath = File.KeyPath(Part);
        if (Part.Kind == RegItemSetValue || Part.Kind == RegItemDeleteValue) {
            Item.Name = File.Name(Part);
            Item.Type = Part.Type;
            Item.Data.assign(File.Data.begin() + Part.Data, File.Data.begin() + Part.Data + Part.Size);
        }
        Items.push_back(std::move(Item));
    }
    return true;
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
