/*++

Module Name:

    standin/fltlib.h

Abstract:

    What the stand-in fltlib offers the other user-mode libraries: its port
    handles are recognised and closed through these, so that CloseHandle
    (kernel32) closes a port connection like any other handle.

Environment:

    Stand-in platform, user mode (libstandin_user on the host).

--*/

#pragma once

#include <windows.h>

STANDIN_BEGIN_C

//
// TRUE when hObject is an open port connection of this process.
//
BOOL StandinFltlibIsPortHandle(_In_opt_ HANDLE hObject);

//
// Closes the port connection hObject: shuts the connection down and returns
// once the port has disconnected it, so the port admits the next client.
// FALSE when hObject is not an open port connection (nothing is closed then).
// Never sets the last error; CloseHandle does that.
//
BOOL StandinFltlibClosePortHandle(_In_opt_ HANDLE hObject);

STANDIN_END_C
