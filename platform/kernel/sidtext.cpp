/*++

Module Name:

    sidtext.cpp

Abstract:

    The text form of a SID, S-1-<authority>-<sub-authority>...: the authority
    in decimal when it is below 2^32, else as 0x and twelve upper-case hex
    digits; the sub-authorities in decimal.  This file uses nothing else of
    the stand-in, so the user-mode libraries compile it too.

Environment:

    Stand-in platform, kernel and user mode.

--*/

#include <standin/sidtext.h>

#include <cstdio>
#include <cstring>

namespace
{

const UCHAR *SidBytes(PSID Sid)
{
    return static_cast<const UCHAR *>(Sid);
}

// Reads digits from Cursor and leaves it on the first character that is not one, so the caller
// checks the separator itself. A 0x prefix switches to hex for any field, not just the authority.
// Value is not written when the limit is exceeded.
bool ParseNumber(PCSTR &Cursor, ULONGLONG Limit, ULONGLONG &Value)
{
    int base = 10;
    if (Cursor[0] == '0' && (Cursor[1] == 'x' || Cursor[1] == 'X')) {
        base = 16;
        Cursor += 2;
    }
    ULONGLONG value = 0;
    int digits = 0;
    for (;; Cursor++, digits++) {
        char c = *Cursor;
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        value = value * base + digit;
        // Checking after each digit also keeps the arithmetic from wrapping: the largest limit
        // passed in is 48 bits, and one more hex digit makes at most 52.
        if (value > Limit) {
            return false;
        }
    }
    Value = value;
    // Rejects an empty field, such as the one in "S-1--5" or a bare "0x".
    return digits > 0;
}

} // namespace

extern "C" {

// Parses the whole text before touching Buffer, so a FALSE return leaves it unchanged. A SID with
// no sub-authorities, such as "S-1-5", is accepted and takes 8 bytes.
BOOLEAN StandinSidFromString(PCSTR Text, PVOID Buffer, ULONG Size)
{
    if (Text == nullptr || (Text[0] != 'S' && Text[0] != 's') || Text[1] != '-') {
        return FALSE;
    }
    PCSTR cursor = Text + 2;
    ULONGLONG revision = 0;
    ULONGLONG authority = 0;
    if (!ParseNumber(cursor, 0xFF, revision) || revision != SID_REVISION || *cursor++ != '-' ||
        !ParseNumber(cursor, 0xFFFFFFFFFFFFull, authority)) {
        return FALSE;
    }
    ULONG subAuthorities[SID_MAX_SUB_AUTHORITIES];
    ULONG count = 0;
    while (*cursor == '-') {
        cursor++;
        ULONGLONG value = 0;
        // The count is tested first, so a surplus sub-authority fails before it could be stored
        // past the array.
        if (count == SID_MAX_SUB_AUTHORITIES || !ParseNumber(cursor, 0xFFFFFFFFull, value)) {
            return FALSE;
        }
        subAuthorities[count++] = static_cast<ULONG>(value);
    }
    if (*cursor != '\0') {
        return FALSE;
    }
    // Eight bytes of revision, count and authority, then four per sub-authority: S-1-5-32-544 has
    // two and needs 16.
    ULONG length = 8 + 4 * count;
    if (Buffer == nullptr || Size < length) {
        return FALSE;
    }
    UCHAR *bytes = static_cast<UCHAR *>(Buffer);
    bytes[0] = SID_REVISION;
    bytes[1] = static_cast<UCHAR>(count);
    for (int i = 0; i < 6; i++) {
        // The authority is stored high byte first, so 5 becomes 00 00 00 00 00 05.
        bytes[2 + i] = static_cast<UCHAR>(authority >> (8 * (5 - i)));
    }
    for (ULONG i = 0; i < count; i++) {
        for (int b = 0; b < 4; b++) {
            // Sub-authorities go low byte first, unlike the authority: 544 (0x220) becomes 20 02
            // 00 00.
            bytes[8 + 4 * i + b] = static_cast<UCHAR>(subAuthorities[i] >> (8 * b));
        }
    }
    return TRUE;
}

// No length is passed for Sid, so it must be readable for 8 + 4 * bytes[1] bytes. The text is
// built locally and copied only if it fits, so Text is unchanged on failure.
BOOLEAN StandinSidToString(PSID Sid, PCHAR Text, ULONG Size)
{
    const UCHAR *bytes = SidBytes(Sid);
    if (bytes == nullptr || Text == nullptr || bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES) {
        return FALSE;
    }
    ULONGLONG authority = 0;
    for (int i = 0; i < 6; i++) {
        authority = (authority << 8) | bytes[2 + i];
    }
    // Large enough that snprintf never truncates, which keeps length exact: a hex authority gives
    // 18 characters and each sub-authority at most 11, as in "-4294967295".
    char text[16 + 20 + 11 * SID_MAX_SUB_AUTHORITIES];
    int length;
    if (authority < 0x100000000ull) {
        length = snprintf(text, sizeof(text), "S-1-%llu", static_cast<unsigned long long>(authority));
    } else {
        length = snprintf(text, sizeof(text), "S-1-0x%012llX", static_cast<unsigned long long>(authority));
    }
    for (ULONG i = 0; i < bytes[1]; i++) {
        ULONG value = 0;
        for (int b = 3; b >= 0; b--) {
            value = (value << 8) | bytes[8 + 4 * i + b];
        }
        length += snprintf(text + length, sizeof(text) - length, "-%u", static_cast<unsigned>(value));
    }
    // The extra one is the terminator: "S-1-5-18" has 8 characters and needs a Size of 9.
    if (static_cast<ULONG>(length) + 1 > Size) {
        return FALSE;
    }
    memcpy(Text, text, length + 1);
    return TRUE;
}

} // extern "C"
