/*++

Module Name:

    fltUser.h

Abstract:

    The two calls of the Filter Manager's user-mode library (fltlib.dll) that
    Velfo makes, for the cross-build with mingw-w64.  The import library comes
    from tool/fltlib.def.

Environment:

    User mode, 32-bit x86 Windows.

--*/

#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

//
// Connects to the communication server port named lpPortName.  S_OK with the
// connection's handle in *hPort, which CloseHandle ends; an HRESULT otherwise.
//
HRESULT WINAPI FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions, LPCVOID lpContext,
                                              WORD wSizeOfContext, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                              HANDLE *hPort);

//
// Sends one message on a connection and waits for the reply; *lpBytesReturned
// receives the reply's byte count.
//
HRESULT WINAPI FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                                 DWORD dwOutBufferSize, LPDWORD lpBytesReturned);

#ifdef __cplusplus
}
#endif
