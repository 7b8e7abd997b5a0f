/*++

Module Name:

    sddl.h

Abstract:

    The text forms of security objects, as far as Velfo uses them: a binary
    SID written as its standard string form ("S-1-5-21-...").

Environment:

    Stand-in platform, user mode (libstandin_user on the host).

--*/

#pragma once

#include <windows.h>

STANDIN_BEGIN_C

//
// Writes the string form of Sid into a block that the call allocates with
// LocalAlloc; the caller frees it with LocalFree.  FALSE with
// ERROR_INVALID_SID for a SID that is not valid, ERROR_INVALID_PARAMETER
// without a place for the string.
//
BOOL WINAPI ConvertSidToStringSidA(_In_ PSID Sid, _Outptr_ LPSTR *StringSid);

STANDIN_END_C
