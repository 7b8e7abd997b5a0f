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

namespace machine
{

namespace
{

ULONG Word(const unsigned char *Data)
{
    return (ULONG)Data[0] | (ULONG)Data[1] << 8;
}

std::u16string Units(const unsigned char *Data, size_t Size)
{
    std::u16string Text;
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
        size_t Remaining = Size - Offset;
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
        ULONG cbData = Record.FilterNameLength + Record.ReparseNameLength + Record.SidLength;
        Record.PaddedSize = REPARSE_RECORD_PADDED_SIZE(cbData);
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
        if (Record.NextEntryOffset == 0) {
            End = ChainEndsAtZero;
            break;
        }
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

std::string FlagWords(ULONG Flags)
{
    std::string Words = (Flags & RPF_ALWAYS_REPARSE) != 0 ? "at once" : "deferred";
    if ((Flags & RPF_PERSISTENT) != 0) {
        Words += ", persistent";
    }
    if ((Flags & RPF_PER_USER) != 0) {
        Words += ", per user";
    }
    if ((Flags & ~(ULONG)RPF_VALID_FLAGS) != 0) {
        char chOther[48];
        snprintf(chOther, sizeof(chOther), ", other bits 0x%X (not kept)", (unsigned)(Flags & ~(ULONG)RPF_VALID_FLAGS));
        Words += chOther;
    }
    return Words;
}

std::string SidText(const std::vector<unsigned char> &Sid)
{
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
