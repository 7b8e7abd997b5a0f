/*++

Module Name:

    rtl.cpp

Abstract:

    Counted strings and SIDs.

    Upper casing maps one UTF-16 code unit to one code unit, the same way in
    every locale: ASCII, Latin-1 (U+00FF becomes U+0178; U+00DF and U+00B5
    have no single-unit upper case of their own block and stay), Latin
    Extended-A and Latin Extended Additional pairs, Greek (both sigmas become
    U+03A3), Cyrillic, Armenian and the full-width Latin letters.  Letters
    whose upper case lies in another script block (U+0131, U+017F) stay as
    they are, like U+00B5.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/pool.h>
#include <standin/security.h>
#include <standin/verify.h>

#include <fltKernel.h>

#include <string>

#include "kernel_internal.h"

namespace
{

// In a pair block each capital is followed by its small letter; the
// capitals sit on the even (or, in some runs, the odd) code units.
constexpr WCHAR PairUpper(WCHAR Char, bool UpperIsEven)
{
    bool isEven = (Char & 1) == 0;
    return isEven == UpperIsEven ? Char : static_cast<WCHAR>(Char - 1);
}

constexpr WCHAR MappedUpcase(WCHAR Char)
{
    unsigned c = Char;
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') ? static_cast<WCHAR>(c - 0x20) : Char;
    }
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
            return static_cast<WCHAR>(c - 0x20);
        }
        return c == 0xFF ? static_cast<WCHAR>(0x178) : Char;
    }
    if (c < 0x180) {
        // Latin Extended-A: pairs with the capital first, shifted by one at
        // U+0138 (kra) and again at U+0149 and U+0178.
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x178 || c == 0x17F) {
            return Char;
        }
        if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
            return PairUpper(Char, true);
        }
        return PairUpper(Char, false); // U+0139..U+0148, U+0179..U+017E
    }
    if (c >= 0x370 && c < 0x400) {
        if (c >= 0x3B1 && c <= 0x3CB) {
            return c == 0x3C2 ? static_cast<WCHAR>(0x3A3) : static_cast<WCHAR>(c - 0x20);
        }
        switch (c) {
        case 0x3AC:
            return 0x386;
        case 0x3AD:
        case 0x3AE:
        case 0x3AF:
            return static_cast<WCHAR>(c - 0x25);
        case 0x3CC:
            return 0x38C;
        case 0x3CD:
        case 0x3CE:
            return static_cast<WCHAR>(c - 0x3F);
        }
        return Char;
    }
    if (c >= 0x400 && c < 0x530) {
        if (c >= 0x430 && c <= 0x44F) {
            return static_cast<WCHAR>(c - 0x20);
        }
        if (c >= 0x450 && c <= 0x45F) {
            return static_cast<WCHAR>(c - 0x50);
        }
        if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
            return PairUpper(Char, true);
        }
        if (c >= 0x4C1 && c <= 0x4CE) {
            return PairUpper(Char, false);
        }
        return c == 0x4CF ? static_cast<WCHAR>(0x4C0) : Char;
    }
    if (c >= 0x561 && c <= 0x586) {
        return static_cast<WCHAR>(c - 0x30);
    }
    if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) {
        return PairUpper(Char, true);
    }
    if (c >= 0xFF41 && c <= 0xFF5A) {
        return static_cast<WCHAR>(c - 0x20);
    }
    return Char;
}

//
// The mapping above as a table, built when the stand-in is compiled: a page
// index per high byte and, per page, what to add to each unit (modulo 2^16).
// Page 0 adds nothing; it serves every high byte in which the mapping changes
// no unit.  Every unit the mapping changes lies below U+0600, in
// U+1E00..U+1EFF or in U+FF00..U+FFFF, so these pages are the only ones that
// need a page of their own.
//
constexpr UCHAR MappedPages[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x1E, 0xFF};
constexpr size_t PageCount = sizeof(MappedPages) + 1;

struct UpcaseTable {
    UCHAR PageOf[256];
    WCHAR Add[PageCount][256];
};

constexpr UpcaseTable BuildUpcaseTable()
{
    UpcaseTable table{};
    for (size_t page = 0; page < sizeof(MappedPages); page++) {
        table.PageOf[MappedPages[page]] = static_cast<UCHAR>(page + 1);
        for (unsigned low = 0; low < 256; low++) {
            WCHAR unit = static_cast<WCHAR>((MappedPages[page] << 8) | low);
            table.Add[page + 1][low] = static_cast<WCHAR>(MappedUpcase(unit) - unit);
        }
    }
    return table;
}

constexpr UpcaseTable Upcases = BuildUpcaseTable();

// Latin-1 (most of the units of most names) goes to its page at once.
inline WCHAR Upcase(WCHAR Char)
{
    if (__builtin_expect(Char < 0x100, 1)) {
        return static_cast<WCHAR>(Char + Upcases.Add[1][Char]);
    }
    return static_cast<WCHAR>(Char + Upcases.Add[Upcases.PageOf[Char >> 8]][Char & 0xFF]);
}
static_assert(MappedPages[0] == 0x00, "page 1 of the table is the Latin-1 page");

bool SidLooksValid(PSID Sid)
{
    const UCHAR *bytes = static_cast<const UCHAR *>(Sid);
    return bytes != nullptr && bytes[0] == SID_REVISION && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

ULONG SidLength(PSID Sid)
{
    return 8 + 4 * static_cast<const UCHAR *>(Sid)[1];
}

} // namespace

namespace standin::kernel
{

std::u16string UpcaseString(std::u16string_view Text)
{
    std::u16string upper(Text);
    for (auto &c : upper) {
        c = Upcase(c);
    }
    return upper;
}

std::string Utf16ToUtf8(std::u16string_view Text)
{
    std::string out;
    for (size_t i = 0; i < Text.size(); i++) {
        char32_t c = Text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (Text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string DescribeSid(PSID Sid)
{
    char text[SECURITY_MAX_SID_SIZE * 4];
    if (!SidLooksValid(Sid) || !StandinSidToString(Sid, text, sizeof(text))) {
        return "(invalid SID)";
    }
    return text;
}

} // namespace standin::kernel

extern "C" {

NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    STANDIN_PLATFORM_CALL();
    // A counted string holds at most 0xFFFC bytes before its terminator.
    constexpr size_t MaxUnits = (MAXUSHORT - 1) / sizeof(WCHAR) - 1;
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t units = 0;
    while (units < MaxUnits && SourceString[units] != 0) {
        units++;
    }
    DestinationString->Length = static_cast<USHORT>(units * sizeof(WCHAR));
    DestinationString->MaximumLength = static_cast<USHORT>(DestinationString->Length + sizeof(WCHAR));
}

NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    return Upcase(SourceCharacter);
}

NTSYSAPI NTSTATUS NTAPI RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                               BOOLEAN AllocateDestinationString)
{
    STANDIN_PLATFORM_CALL();
    if (DestinationString == nullptr || SourceString == nullptr ||
        (SourceString->Buffer == nullptr && SourceString->Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT length = SourceString->Length & ~static_cast<USHORT>(1);
    if (AllocateDestinationString) {
        PWCH buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, length, STANDIN_RTL_STRING_TAG));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = length;
    } else if (DestinationString->MaximumLength < length) {
        return STATUS_BUFFER_OVERFLOW;
    } else if (DestinationString->Buffer == nullptr && length != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Unit by unit, so the destination may be the source itself.
    for (USHORT i = 0; i < length / sizeof(WCHAR); i++) {
        DestinationString->Buffer[i] = Upcase(SourceString->Buffer[i]);
    }
    DestinationString->Length = length;
    return STATUS_SUCCESS;
}

NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    STANDIN_PLATFORM_CALL();
    if (UnicodeString == nullptr) {
        return;
    }
    if (UnicodeString->Buffer != nullptr) {
        ExFreePoolWithTag(UnicodeString->Buffer, STANDIN_RTL_STRING_TAG);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    STANDIN_PLATFORM_CALL();
    size_t units1 = String1->Length / sizeof(WCHAR);
    size_t units2 = String2->Length / sizeof(WCHAR);
    size_t common = units1 < units2 ? units1 : units2;
    const WCHAR *buffer1 = String1->Buffer;
    const WCHAR *buffer2 = String2->Buffer;
    for (size_t i = 0; i < common; i++) {
        WCHAR c1 = buffer1[i];
        WCHAR c2 = buffer2[i];
        if (c1 == c2) {
            continue;
        }
        if (CaseInSensitive) {
            // Upper casing an upper-case unit leaves it as it is, so when the
            // first unit's upper case is the second unit itself, that is
            // already the second's upper case too (the usual case: a name
            // asked for in lower case against one stored in upper case).
            c1 = Upcase(c1);
            if (c1 == c2) {
                continue;
            }
            c2 = Upcase(c2);
            if (c1 == c2) {
                continue;
            }
        }
        return static_cast<LONG>(c1) - static_cast<LONG>(c2);
    }
    return static_cast<LONG>(units1) - static_cast<LONG>(units2);
}

NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive)
{
    STANDIN_PLATFORM_CALL();
    if (String1->Length / sizeof(WCHAR) != String2->Length / sizeof(WCHAR)) {
        return FALSE;
    }
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

NTSYSAPI BOOLEAN NTAPI RtlValidSid(PSID Sid)
{
    STANDIN_PLATFORM_CALL();
    return SidLooksValid(Sid) ? TRUE : FALSE;
}

NTSYSAPI ULONG NTAPI RtlLengthSid(PSID Sid)
{
    STANDIN_PLATFORM_CALL();
    if (!SidLooksValid(Sid)) {
        StandinReportViolation("rtl", "RtlLengthSid on an invalid SID at %p", Sid);
        return 0;
    }
    return SidLength(Sid);
}

NTSYSAPI BOOLEAN NTAPI RtlEqualSid(PSID Sid1, PSID Sid2)
{
    STANDIN_PLATFORM_CALL();
    if (!SidLooksValid(Sid1) || !SidLooksValid(Sid2)) {
        StandinReportViolation("rtl", "RtlEqualSid on an invalid SID (%p, %p)", Sid1, Sid2);
        return FALSE;
    }
    // The counts first, so neither SID is read beyond its own length.
    const UCHAR *bytes1 = static_cast<const UCHAR *>(Sid1);
    const UCHAR *bytes2 = static_cast<const UCHAR *>(Sid2);
    if (bytes1[1] != bytes2[1]) {
        return FALSE;
    }
    return memcmp(bytes1, bytes2, SidLength(Sid1)) == 0 ? TRUE : FALSE;
}

NTSYSAPI NTSTATUS NTAPI RtlCopySid(ULONG DestinationSidLength, PSID DestinationSid, PSID SourceSid)
{
    STANDIN_PLATFORM_CALL();
    if (!SidLooksValid(SourceSid)) {
        StandinReportViolation("rtl", "RtlCopySid from an invalid SID at %p", SourceSid);
        return STATUS_INVALID_SID;
    }
    ULONG length = SidLength(SourceSid);
    if (DestinationSidLength < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memmove(DestinationSid, SourceSid, length);
    return STATUS_SUCCESS;
}

} // extern "C"
