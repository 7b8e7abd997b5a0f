/*++

Module Name:

    records.cpp

Abstract:

    Decoding the driver's record chains for display (records.h).

--*/

#include "records.h"

#include <stdio.h>

#include <standin/sidtext.h>

#include "gorvaneshared.h"
#include "text.h"

namespace machine
{

namespace
{

// Turns the driver's raw record bytes into fields and text for display, and judges entry names
// before anyone relies on them. DecodeChain reads little-endian 16-bit header fields byte by byte,
// so the data needs no alignment, and checks the lengths against the bytes left before copying
// names or SID. LintEntry works on names alone and pairs each finding with a corrected form built
// by CleanPath where it can; LintWords turns those findings into sentences. No state is kept
// between calls.
ULONG Word(const unsigned char *Data)
{
    return (ULONG)Data[0] | (ULONG)Data[1] << 8;
}

std::u16string Units(const unsigned char *Data, size_t Size)
{
    std::u16string Text;
    // Stops before an unpaired last byte: 5 bytes give 2 units.
    for (size_t i = 0; i + 1 < Size; i += 2) {
        Text.push_back((char16_t)(Data[i] | Data[i + 1] << 8));
    }
    return Text;
}

} // namespace

std::vector<DECODED_RECORD> DecodeChain(const unsigned char *Data, size_t Size, CHAIN_END &End)
{
    std::vector<DECODED_RECORD> Records;
    size_t Offset = 0;
    End = ChainEmpty;
    if (Size == 0) {
        return Records;
    }
    for (;;) {
        DECODED_RECORD Record;
        Record.Offset = Offset;
        // Offset stays below Size, because a link is followed only when it is smaller than the
        // bytes remaining; the subtraction therefore cannot wrap.
        size_t Remaining = Size - Offset;
        // Too few bytes for a header: the record is still returned, with its offset, zero lengths
        // and Whole false, to show where the chain broke.
        if (Remaining < REPARSE_RECORD_HEADER_SIZE) {
            End = ChainRecordPastEnd;
            Records.push_back(Record);
            break;
        }
        const unsigned char *pHeader = Data + Offset;
        Record.NextEntryOffset = Word(pHeader);
        Record.Flags = Word(pHeader + 2);
        Record.FilterNameLength = Word(pHeader + 4);
        Record.ReparseNameLength = Word(pHeader + 6);
        Record.SidLength = Word(pHeader + 8);
        // Three 16-bit lengths add up to at most 196605, which a ULONG holds.
        ULONG cbData = Record.FilterNameLength + Record.ReparseNameLength + Record.SidLength;
        Record.PaddedSize = REPARSE_RECORD_PADDED_SIZE(cbData);
        // The header check above keeps this subtraction from wrapping. The unpadded length is
        // compared, so a last record without its padding still counts as whole.
        Record.Whole = cbData <= Remaining - REPARSE_RECORD_HEADER_SIZE;
        if (!Record.Whole) {
            End = ChainRecordPastEnd;
            Records.push_back(Record);
            break;
        }
        const unsigned char *pData = pHeader + REPARSE_RECORD_HEADER_SIZE;
        Record.FilterName = Units(pData, Record.FilterNameLength);
        Record.ReparseName = Units(pData + Record.FilterNameLength, Record.ReparseNameLength);
        Record.Sid.assign(pData + Record.FilterNameLength + Record.ReparseNameLength,
                          pData + Record.FilterNameLength + Record.ReparseNameLength + Record.SidLength);
        Records.push_back(Record);
        // Zero ends the chain even if bytes follow. Any other link moves forward by at least one
        // byte, so the loop ends on any input; the link is not compared with PaddedSize, so
        // decoded records can overlap.
        if (Record.NextEntryOffset == 0) {
            End = ChainEndsAtZero;
            break;
        }
        // With 60 bytes remaining, a link of 61 is past the end, 60 ends exactly at the data's
        // end, and 59 is followed to a last byte too short for a header.
        if (Record.NextEntryOffset > Remaining) {
            End = ChainLinkPastEnd;
            break;
        }
        if (Record.NextEntryOffset == Remaining) {
            End = ChainEndsAtDataEnd;
            break;
        }
        Offset += Record.NextEntryOffset;
    }
    return Records;
}

namespace
{

bool StartsWithNoCase(const std::u16string &Text, const char16_t *pStart)
{
    for (size_t i = 0; pStart[i] != u'\0'; ++i) {
        // Text shorter than the prefix yields a null here, which fails the match.
        char16_t ch = i < Text.size() ? Text[i] : u'\0';
        char16_t Want = pStart[i];
        // Folds the letters a to z only; other characters must match exactly.
        auto Upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? (char16_t)(c - 32) : c; };
        if (ch == u'\0' || Upper(ch) != Upper(Want)) {
            return false;
        }
    }
    return true;
}

//
// Backslashes for forward slashes, and no empty component.
//
std::u16string CleanPath(const std::u16string &Name, bool KeepLeadingPair)
{
    std::u16string Clean;
    for (size_t i = 0; i < Name.size(); ++i) {
        // Slashes are converted before the duplicate test, so a mixed pair such as "\/" also
        // shrinks to one backslash.
        char16_t ch = Name[i] == u'/' ? u'\\' : Name[i];
        if (ch == u'\\' && !Clean.empty() && Clean.back() == u'\\' && !(KeepLeadingPair && Clean.size() == 1)) {
            continue;
        }
        Clean.push_back(ch);
    }
    // Drops a trailing backslash but leaves a path that is just one backslash.
    while (Clean.size() > 1 && Clean.back() == u'\\') {
        Clean.pop_back();
    }
    return Clean;
}

} // namespace

std::vector<ENTRY_LINT> LintEntry(const std::u16string &FilterName, const std::u16string &ReparseName)
{
    std::vector<ENTRY_LINT> Found;
    if (!FilterName.empty()) {
        std::string Why;
        // Only the first reason that applies is reported, though the corrected form deals with the
        // others too: "a/b/" is reported for its slash and becomes "\a\b".
        if (FilterName.find(u'/') != std::u16string::npos) {
            Why = "it holds a forward slash";
        } else if (FilterName[0] != u'\\') {
            Why = "it does not begin with a backslash";
        } else if (FilterName.find(u"\\\\") != std::u16string::npos || FilterName.back() == u'\\') {
            Why = "it has an empty component";
        }
        if (!Why.empty()) {
            std::u16string Fix = CleanPath(FilterName, false);
            if (Fix.empty() || Fix[0] != u'\\') {
                Fix.insert(Fix.begin(), u'\\');
            }
            Found.push_back({true, Why, Fix});
        }
    }
    if (!ReparseName.empty()) {
        bool bObject = StartsWithNoCase(ReparseName, u"\\??\\") || StartsWithNoCase(ReparseName, u"\\Device\\") ||
                       StartsWithNoCase(ReparseName, u"\\DosDevices\\") ||
                       StartsWithNoCase(ReparseName, u"\\GLOBAL??\\");
        bool bDrive =
            ReparseName.size() >= 2 && ReparseName[1] == u':' &&
            ((ReparseName[0] >= u'A' && ReparseName[0] <= u'Z') || (ReparseName[0] >= u'a' && ReparseName[0] <= u'z'));
        bool bUnc = ReparseName.size() > 2 && (ReparseName[0] == u'\\' || ReparseName[0] == u'/') &&
                    (ReparseName[1] == u'\\' || ReparseName[1] == u'/');
        if (bDrive) {
            Found.push_back({false, "a drive path, not an object name", u"\\??\\" + CleanPath(ReparseName, false)});
        } else if (bUnc) {
            Found.push_back(
                {false, "a UNC path, not an object name", u"\\??\\UNC\\" + CleanPath(ReparseName.substr(2), false)});
        } else if (!bObject) {
            Found.push_back({false, "not an object name such as \\??\\C:\\... or \\Device\\...", u""});
        } else if (ReparseName.find(u'/') != std::u16string::npos) {
            Found.push_back({false, "it holds a forward slash", CleanPath(ReparseName, false)});
        }
    }
    return Found;
}

std::vector<std::string> LintWords(const std::u16string &FilterName, const std::u16string &ReparseName)
{
    std::vector<std::string> Words;
    for (const ENTRY_LINT &Lint : LintEntry(FilterName, ReparseName)) {
        std::string Name = ShownText(Utf16ToUtf8(Lint.OfFilterName ? FilterName : ReparseName));
        std::string Line = Lint.OfFilterName ? "filter name " + Name + " never matches an open (" + Lint.Why + ")"
                                             : "reparse name " + Name + " can never be opened (" + Lint.Why + ")";
        // An empty Fix means there is no form to suggest, so the line ends after the reason.
        if (!Lint.Fix.empty()) {
            Line += ": write " + ShownText(Utf16ToUtf8(Lint.Fix));
        }
        Words.push_back(Line);
    }
    return Words;
}

std::string FlagWords(ULONG Flags)
{
    std::string Words = (Flags & RPF_ALWAYS_REPARSE) != 0 ? "at once" : "deferred";
    if ((Flags & RPF_PERSISTENT) != 0) {
        Words += ", persistent";
    }
    if ((Flags & RPF_PER_USER) != 0) {
        Words += ", per user";
    }
    // Reports stored bits outside the known flags rather than hiding them. The text takes at most
    // 34 characters and a terminator, within the 48 bytes.
    if ((Flags & ~(ULONG)RPF_VALID_FLAGS) != 0) {
        char chOther[48];
        snprintf(chOther, sizeof(chOther), ", other bits 0x%X (not kept)", (unsigned)(Flags & ~(ULONG)RPF_VALID_FLAGS));
        Words += chOther;
    }
    return Words;
}

std::string SidText(const std::vector<unsigned char> &Sid)
{
    // The size test comes first so that the bytes read after it exist. The length must then be
    // exactly 8 bytes plus 4 for each subauthority: with 5 of them, 28 bytes.
    if (Sid.size() < 8 || Sid[0] != 1 || Sid[1] > 15 || Sid.size() != 8u + 4u * Sid[1]) {
        return std::string();
    }
    std::vector<unsigned char> Copy = Sid;
    char chText[256];
    if (!StandinSidToString((PSID)Copy.data(), chText, sizeof(chText))) {
        return std::string();
    }
    return chText;
}

} // namespace machine
