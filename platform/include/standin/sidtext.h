/*++

Module Name:

    standin/sidtext.h

Abstract:

    The text form of a SID (S-1-<authority>-<sub-authority>...), shared by the
    kernel side of the stand-in, the machine and the user-mode libraries.

--*/

#pragma once

#include <standin/basetypes.h>

STANDIN_BEGIN_C

//
// StandinSidFromString parses the text form into Buffer (Size bytes; the SID
// is 8 + 4 x count bytes long); StandinSidToString writes the text, with its
// terminator, into Text.  Both return FALSE for a malformed SID or text, or a
// buffer that is too small.
//
BOOLEAN StandinSidFromString(_In_ PCSTR Text, _Out_writes_bytes_(Size) PVOID Buffer, _In_ ULONG Size);
BOOLEAN StandinSidToString(_In_ PSID Sid, _Out_writes_(Size) PCHAR Text, _In_ ULONG Size);

STANDIN_END_C
