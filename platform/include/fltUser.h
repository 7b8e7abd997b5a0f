/*++

Module Name:

    fltUser.h

Abstract:

    The user-mode interface of the stand-in Filter Manager library (fltlib):
    connecting to a filter's communication port and sending it messages.  A
    connection is a handle that CloseHandle closes, which disconnects it.

    Results are HRESULTs: 0, or HRESULT_FROM_WIN32 of the Win32 error that
    the failure maps to (0x80070002 for a port that does not exist,
    0x80070005 for a caller the port does not admit, 0x800704D6 when the
    port has all the connections it allows).

Environment:

    Stand-in platform, user mode (libstandin_user on the host).

--*/

#pragma once

#include <windows.h>

STANDIN_BEGIN_C

//
// Options of FilterConnectCommunicationPort.  Every handle of the stand-in
// is synchronous, so the flag changes nothing here.
//
#define FLT_PORT_FLAG_SYNC_HANDLE 0x00000001

HRESULT WINAPI FilterConnectCommunicationPort(_In_ LPCWSTR lpPortName, _In_ DWORD dwOptions,
                                              _In_reads_bytes_opt_(wSizeOfContext) LPCVOID lpContext,
                                              _In_ WORD wSizeOfContext,
                                              _In_opt_ LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                              _Outptr_ HANDLE *hPort);

HRESULT WINAPI FilterSendMessage(_In_ HANDLE hPort, _In_reads_bytes_opt_(dwInBufferSize) LPVOID lpInBuffer,
                                 _In_ DWORD dwInBufferSize,
                                 _Out_writes_bytes_to_opt_(dwOutBufferSize, *lpBytesReturned) LPVOID lpOutBuffer,
                                 _In_ DWORD dwOutBufferSize, _Out_ LPDWORD lpBytesReturned);

STANDIN_END_C
