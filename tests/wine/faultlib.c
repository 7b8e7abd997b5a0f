/*++

Module Name:

    faultlib.c

Abstract:

    A fltlib.dll for one test alone: its FilterConnectCommunicationPort
    writes through a null pointer, so that Velfo.exe, which calls it first
    thing, dies under Wine with an unhandled page fault.  scripts/wine-test.sh
    puts it beside Velfo.exe and Velfo.pdb and requires Wine's debugger to
    name Velfo's own routine, file and line in the report.  Never shipped.

Environment:

    32-bit x86 Windows (mingw-w64), under Wine.

--*/
#include <windows.h>

__declspec(dllexport) HRESULT WINAPI FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions,
                                                                     LPCVOID lpContext, WORD wSizeOfContext,
                                                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                                                     HANDLE *hPort)
{
    UNREFERENCED_PARAMETER(lpPortName);
    UNREFERENCED_PARAMETER(dwOptions);
    UNREFERENCED_PARAMETER(lpContext);
    UNREFERENCED_PARAMETER(wSizeOfContext);
    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    *hPort = NULL;
    *(volatile LONG *)NULL = 1;
    return E_FAIL;
}

__declspec(dllexport) HRESULT WINAPI FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize,
                                                        LPVOID lpOutBuffer, DWORD dwOutBufferSize,
                                                        LPDWORD lpBytesReturned)
{
    UNREFERENCED_PARAMETER(hPort);
    UNREFERENCED_PARAMETER(lpInBuffer);
    UNREFERENCED_PARAMETER(dwInBufferSize);
    UNREFERENCED_PARAMETER(lpOutBuffer);
    UNREFERENCED_PARAMETER(dwOutBufferSize);
    UNREFERENCED_PARAMETER(lpBytesReturned);
    return E_FAIL;
}
