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
// S-1-5-21-...; empty for bytes that are not a SID of their own length.
//
std::string SidText(const std::vector<unsigned char> &Sid);

} // namespace machine
