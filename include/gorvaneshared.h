/*++

Module Name:

    gorvaneshared.h

Abstract:

    The layouts that Gorvane and Velfo share: the reparse record, the control
    message, the command codes, the entry flags and the port name.  Both sides
    include this header after their platform header (fltKernel.h in the driver,
    windows.h in the tool), which supplies the base types.

    Every structure here is packed little-endian with no gaps.

Environment:

    Kernel and user mode.

--*/

#pragma once

#include <stddef.h>

//
// Wide literals: L"" with the platform's own headers, where WCHAR is a 16-bit
// wchar_t; u"" on the stand-in, whose host wchar_t is 32 bits.
//
#if defined(STANDIN_PLATFORM)
#define GV_TEXT(x) u##x
#else
#define GV_TEXT(x) L##x
#endif

//
// The driver's communication port.
//
#define GORVANE_PORT_NAME GV_TEXT("\\Gorvane")

//
// Entry flags.  An entry keeps Flags & RPF_VALID_FLAGS.
//
#define RPF_ALWAYS_REPARSE 0x1  // redirect at once, whatever the network state
#define RPF_PERSISTENT 0x2      // keep the entry in the registry
#define RPF_PER_USER 0x4        // only for callers whose token owner SID is the entry's SID
#define RPF_VALID_FLAGS 0x7

//
// Control commands.
//
#define CMD_SET_FILTER 1
#define CMD_QUERY_FILTERS 2
#define CMD_REMOVE_FILTER 3
#define CMD_SET_NETWORK_STATE 4

#pragma pack(push, 1)

//
// One reparse entry as it travels and is stored.  The header is followed by
// FilterNameLength bytes of UTF-16 filter name, ReparseNameLength bytes of
// UTF-16 reparse name and SidLength bytes of binary SID, with nothing between
// them; in a remove request the SID follows the filter name directly.
//
typedef struct _REPARSE_RECORD {
    USHORT NextEntryOffset;     // in a chain: the padded size of this record; 0 in the last
    USHORT Flags;               // RPF_*
    USHORT FilterNameLength;    // bytes
    USHORT ReparseNameLength;   // bytes
    USHORT SidLength;           // bytes; 0 when the record carries no SID
    // UCHAR Data[];            // filter name, reparse name, SID
} REPARSE_RECORD, *PREPARSE_RECORD;

//
// A request on the control port.  Length is the byte count declared for the
// record part (commands 1 to 3) or the new network state (command 4).
//
typedef struct _CONTROL_MESSAGE {
    ULONG Command;              // CMD_*
    ULONG Length;
    REPARSE_RECORD Record;      // the entry, the resume key, or (command 4) not read
} CONTROL_MESSAGE, *PCONTROL_MESSAGE;

#pragma pack(pop)

#define REPARSE_RECORD_HEADER_SIZE 10

//
// The nominal size of a record counts its header as 12 bytes; the padded size
// rounds that up to a multiple of 8.  Both take the data length L (filter name,
// reparse name and SID together) and are computed in 32-bit unsigned arithmetic.
//
#define REPARSE_RECORD_NOMINAL_SIZE(L) ((ULONG)(L) + 12u)
#define REPARSE_RECORD_PADDED_SIZE(L) (((ULONG)(L) + 19u) & ~(ULONG)7u)

//
// The largest data length whose padded size (65528) still fits NextEntryOffset.
//
#define REPARSE_RECORD_MAX_DATA_LENGTH 65516u

//
// Message header ahead of the record: Command and Length.
//
#define CONTROL_MESSAGE_HEADER_SIZE 8

static_assert(sizeof(REPARSE_RECORD) == 10, "REPARSE_RECORD header is 10 bytes");
static_assert(offsetof(REPARSE_RECORD, NextEntryOffset) == 0, "NextEntryOffset at 0");
static_assert(offsetof(REPARSE_RECORD, Flags) == 2, "Flags at 2");
static_assert(offsetof(REPARSE_RECORD, FilterNameLength) == 4, "FilterNameLength at 4");
static_assert(offsetof(REPARSE_RECORD, ReparseNameLength) == 6, "ReparseNameLength at 6");
static_assert(offsetof(REPARSE_RECORD, SidLength) == 8, "SidLength at 8");
static_assert(sizeof(CONTROL_MESSAGE) == 18, "CONTROL_MESSAGE header and record header");
static_assert(offsetof(CONTROL_MESSAGE, Command) == 0, "Command at 0");
static_assert(offsetof(CONTROL_MESSAGE, Length) == 4, "Length at 4");
static_assert(offsetof(CONTROL_MESSAGE, Record) == 8, "record at 8");
static_assert(REPARSE_RECORD_PADDED_SIZE(0) == 16, "an empty record pads to 16");
static_assert(REPARSE_RECORD_PADDED_SIZE(50) == 64, "20 + 30 bytes of names pad to 64");
static_assert(REPARSE_RECORD_PADDED_SIZE(78) == 96, "with a 28-byte SID, 96");
static_assert(REPARSE_RECORD_PADDED_SIZE(REPARSE_RECORD_MAX_DATA_LENGTH) == 65528, "largest chain record");
