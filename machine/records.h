/*++

Module Name:

    records.h

Abstract:

    The driver's records (include/gorvaneshared.h) as the machine shows them
    to its administrator: a chain decoded record by record, whatever its
    fields claim, and the words for an entry's flags and SID.

--*/

#pragma once

#include <string>
#include <vector>

#include <standin/basetypes.h>

namespace machine
{

struct DECODED_RECORD {
    size_t Offset = 0; // from the start of the chain
    ULONG NextEntryOffset = 0;
    ULONG Flags = 0;            // as stored, all 16 bits
    ULONG FilterNameLength = 0; // bytes, as the header says
    ULONG ReparseNameLength = 0;
    ULONG SidLength = 0;
    ULONG PaddedSize = 0;      // of the data length the header gives
    bool Whole = false;        // the header and all the data lie within the chain
    std::u16string FilterName; // with Whole (a trailing odd byte is not shown)
    std::u16string ReparseName;
    std::vector<unsigned char> Sid;
};

enum CHAIN_END {
    ChainEndsAtZero,    // the last record's NextEntryOffset is 0
    ChainEndsAtDataEnd, // a NextEntryOffset reaches exactly the end of the data
    ChainLinkPastEnd,   // a NextEntryOffset points beyond the data
    ChainRecordPastEnd, // a record's header or data runs beyond the data
    ChainEmpty,         // no data at all
};

//
// Follows the chain from its first record by NextEntryOffset.  Every record
// reached is returned, the last one with Whole FALSE when it runs beyond the
// data; nothing beyond Size bytes of Data is read.
//
std::vector<DECODED_RECORD> DecodeChain(const unsigned char *Data, size_t Size, CHAIN_END &End);

//
// "at once" or "deferred", then "persistent" and "per user" when set, and
// the bits beyond the three flags when there are any.
//
std::string FlagWords(ULONG Flags);

//
// What the driver takes without a word but can never use: a filter name that
// no open can match (no leading backslash, a forward slash, an empty
// component) or a reparse name that can never be opened (not an object name
// such as \??\C:\... or \Device\...).  Each finding says why, and the
// form that would work (empty when there is none to offer).
//
struct ENTRY_LINT {
    bool OfFilterName = true; // else of the reparse name
    std::string Why;
    std::u16string Fix;
};
std::vector<ENTRY_LINT> LintEntry(const std::u16string &FilterName, const std::u16string &ReparseName);

//
// The same as lines for the administrator: "filter name X never matches an
// open (why): write Y", "reparse name X can never be opened (why): write Y".
//
std::vector<std::string> LintWords(const std::u16string &FilterName, const std::u16string &ReparseName);

//
// S-1-5-21-...; empty for bytes that are not a SID of their own length.
//
std::string SidText(const std::vector<unsigned char> &Sid);

} // namespace machine
