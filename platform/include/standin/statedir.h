/*++

Module Name:

    standin/statedir.h

Abstract:

    Where the stand-in machine keeps its state, in one routine that the machine
    and the user-mode libraries both use: STANDIN_STATE when set and not empty,
    else $XDG_RUNTIME_DIR/standin, else /tmp/standin-<uid>.

Environment:

    Stand-in platform, host (Linux), kernel and user mode.

--*/

#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <standin/basetypes.h>
#include <standin/wire.h>

//
// Writes the state directory's path into Buffer.  FALSE when it does not fit
// (Buffer then holds an empty string).
//
static inline BOOLEAN StandinStateDirectory(_Out_writes_(Size) PCHAR Buffer, _In_ SIZE_T Size)
{
    const char *pEnv = getenv(STANDIN_STATE_ENV);
    int cchWritten;

    if (Buffer == NULL || Size == 0) {
        return FALSE;
    }
    if (pEnv != NULL && pEnv[0] != '\0') {
        cchWritten = snprintf(Buffer, Size, "%s", pEnv);
    } else if ((pEnv = getenv("XDG_RUNTIME_DIR")) != NULL && pEnv[0] != '\0') {
        cchWritten = snprintf(Buffer, Size, "%s/standin", pEnv);
    } else {
        cchWritten = snprintf(Buffer, Size, "/tmp/standin-%u", (unsigned)getuid());
    }
    if (cchWritten < 0 || (SIZE_T)cchWritten >= Size) {
        Buffer[0] = '\0';
        return FALSE;
    }
    return TRUE;
}
