/*++

Module Name:

    fltlib.c

Abstract:

    A test fltlib.dll (PE) for Velfo.exe under Wine against the real
    Gorvane.sys image in winedevice.exe: its ports are those of the test
    Filter Manager (tests/winekernel/fltmgr.cpp), reached through that
    Filter Manager's control device.  Test only, never shipped.

    A port handle is a handle of the control device that this library's
    connect made a client of a port (another handle, even of the device, is
    0x80070006 to FilterSendMessage): CloseHandle closes it, and the Filter Manager
    disconnects the client when the device's file is closed, so the port
    is free again as soon as the close has reached winedevice.exe.  Every
    handle is Wine's own; this library holds no descriptor, so it has none to
    close twice or to lose.

    The answers are those of the platform's library: a driver's status
    reaches the caller as HRESULT_FROM_WIN32 of the Win32 error it maps to
    (the platform's own RtlNtStatusToDosError), the device missing (no
    driver loaded) is 0x80070002, a handle that is not a port 0x80070006,
    bad arguments 0x80070057.

Environment:

    User mode in the Wine prefix, 32-bit x86.

--*/

#include <windows.h>
#include <winternl.h>

#include "wkcontrol.h"

#define PORT_NOT_FOUND ((HRESULT)0x80070002)
#define INVALID_HANDLE ((HRESULT)0x80070006)
#define OUT_OF_MEMORY ((HRESULT)0x8007000E)
#define INVALID_ARGUMENT ((HRESULT)0x80070057)
#define MAX_MESSAGE 0x10000
#define MAX_PORTS 256

//
// The handles this library's connects made.  A handle value is reused once
// closed, so a recorded handle counts only while it is still a handle of
// the control device; slots of handles that are not are taken again.  Full,
// a connect fails with E_OUTOFMEMORY rather than hand out a handle it could
// not recognise.
//
static HANDLE Ports[MAX_PORTS];
static SRWLOCK PortsLock = SRWLOCK_INIT;

static HRESULT
FromWin32(DWORD dwError)
{
    return dwError == 0 ? S_OK : (HRESULT)((dwError & 0xFFFF) | 0x80070000u);
}

static HRESULT
FromStatus(LONG Status)
{
    return Status == 0 ? S_OK : FromWin32(RtlNtStatusToDosError(Status));
}

//
// TRUE when hPort is a handle of the control device.
//
static BOOL
IsPortHandle(HANDLE hPort)
{
    static const WCHAR wchDevice[] = WK_DEVICE_NAME;
    union {
        OBJECT_NAME_INFORMATION Info;
        UCHAR Bytes[sizeof(OBJECT_NAME_INFORMATION) + 256];
    } u;
    ULONG cbNeeded = 0;

    if (hPort == NULL || hPort == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    if (NtQueryObject(hPort, (OBJECT_INFORMATION_CLASS)1 /* ObjectNameInformation */, &u, sizeof(u), &cbNeeded) != 0) {
        return FALSE;
    }
    return u.Info.Name.Length == sizeof(wchDevice) - sizeof(WCHAR) &&
           CompareStringOrdinal(u.Info.Name.Buffer, u.Info.Name.Length / 2, wchDevice, -1, TRUE) == CSTR_EQUAL;
}

static BOOL
RecordPort(HANDLE hPort)
{
    BOOL bRecorded = FALSE;
    AcquireSRWLockExclusive(&PortsLock);
    for (int i = 0; i < MAX_PORTS && !bRecorded; i++) {
        if (Ports[i] == NULL || Ports[i] == hPort || !IsPortHandle(Ports[i])) {
            Ports[i] = hPort;
            bRecorded = TRUE;
        }
    }
    ReleaseSRWLockExclusive(&PortsLock);
    return bRecorded;
}

static BOOL
IsRecordedPort(HANDLE hPort)
{
    BOOL bFound = FALSE;
    AcquireSRWLockShared(&PortsLock);
    for (int i = 0; i < MAX_PORTS && !bFound; i++) {
        bFound = Ports[i] == hPort;
    }
    ReleaseSRWLockShared(&PortsLock);
    return bFound && IsPortHandle(hPort);
}

__declspec(dllexport) HRESULT WINAPI
FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions, LPCVOID lpContext, WORD wSizeOfContext,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes, HANDLE *hPort)
{
    WK_RESULT Result;
    WK_CONNECT *pRequest = NULL;
    HANDLE hDevice = INVALID_HANDLE_VALUE;
    DWORD cbRequest, cbName, cbReturned;
    HRESULT hr = S_OK;

    (void)lpSecurityAttributes;
    if (hPort == NULL) {
        return INVALID_ARGUMENT;
    }
    *hPort = INVALID_HANDLE_VALUE;
    if (lpPortName == NULL || (dwOptions & ~1u) != 0 || (lpContext == NULL && wSizeOfContext != 0)) {
        return INVALID_ARGUMENT;
    }
    cbName = (DWORD)lstrlenW(lpPortName) * sizeof(WCHAR);
    if (cbName > 512) {
        return FromStatus(0xC0000034); // STATUS_OBJECT_NAME_NOT_FOUND: no port has so long a name
    }

    hDevice = CreateFileW(WK_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (hDevice == INVALID_HANDLE_VALUE) {
        DWORD dwError = GetLastError();
        return dwError == ERROR_PATH_NOT_FOUND ? PORT_NOT_FOUND : FromWin32(dwError);
    }
    cbRequest = sizeof(WK_CONNECT) + cbName + wSizeOfContext;
    pRequest = (WK_CONNECT *)HeapAlloc(GetProcessHeap(), 0, cbRequest);
    if (pRequest == NULL) {
        hr = OUT_OF_MEMORY;
        goto ConnectCleanup;
    }
    pRequest->NameLength = cbName;
    pRequest->ContextLength = wSizeOfContext;
    CopyMemory(pRequest + 1, lpPortName, cbName);
    if (wSizeOfContext != 0) {
        CopyMemory((PUCHAR)(pRequest + 1) + cbName, lpContext, wSizeOfContext);
    }
    if (!DeviceIoControl(hDevice, WK_IOCTL_CONNECT, pRequest, cbRequest, &Result, sizeof(Result), &cbReturned, NULL) ||
        cbReturned != sizeof(Result)) {
        hr = PORT_NOT_FOUND; // the driver went away meanwhile
        goto ConnectCleanup;
    }
    hr = FromStatus(Result.Status);
    if (hr == S_OK) {
        if (!RecordPort(hDevice)) {
            hr = OUT_OF_MEMORY;
            goto ConnectCleanup;
        }
        *hPort = hDevice;
        hDevice = INVALID_HANDLE_VALUE;
    }

ConnectCleanup:

    HeapFree(GetProcessHeap(), 0, pRequest);
    if (hDevice != INVALID_HANDLE_VALUE) {
        CloseHandle(hDevice);
    }
    return hr;
}

__declspec(dllexport) HRESULT WINAPI
FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer, DWORD dwOutBufferSize,
                  LPDWORD lpBytesReturned)
{
    WK_SEND *pRequest = NULL;
    PUCHAR pbReply = NULL;
    WK_RESULT Result;
    DWORD cbReturned;
    HRESULT hr;

    if (lpBytesReturned == NULL) {
        return INVALID_ARGUMENT;
    }
    *lpBytesReturned = 0;
    if (!IsRecordedPort(hPort)) {
        return INVALID_HANDLE;
    }
    if ((lpInBuffer == NULL && dwInBufferSize != 0) || (lpOutBuffer == NULL && dwOutBufferSize != 0) ||
        dwInBufferSize > MAX_MESSAGE || dwOutBufferSize > MAX_MESSAGE) {
        return INVALID_ARGUMENT;
    }

    pRequest = (WK_SEND *)HeapAlloc(GetProcessHeap(), 0, sizeof(WK_SEND) + dwInBufferSize);
    pbReply = (PUCHAR)HeapAlloc(GetProcessHeap(), 0, sizeof(WK_RESULT) + dwOutBufferSize);
    if (pRequest == NULL || pbReply == NULL) {
        hr = OUT_OF_MEMORY;
        goto SendCleanup;
    }
    pRequest->Flags = (lpInBuffer == NULL ? WK_SEND_NO_INPUT : 0) | (lpOutBuffer == NULL ? WK_SEND_NO_OUTPUT : 0);
    pRequest->Mode = WK_MODE_COPY;
    pRequest->OutputLength = dwOutBufferSize;
    if (dwInBufferSize != 0) {
        CopyMemory(pRequest + 1, lpInBuffer, dwInBufferSize);
    }
    if (!DeviceIoControl(hPort, WK_IOCTL_SEND, pRequest, sizeof(WK_SEND) + dwInBufferSize, pbReply,
                         sizeof(WK_RESULT) + dwOutBufferSize, &cbReturned, NULL)) {
        hr = FromWin32(GetLastError());
        goto SendCleanup;
    }
    CopyMemory(&Result, pbReply, sizeof(Result));
    if (cbReturned < sizeof(Result) || Result.Information > dwOutBufferSize ||
        cbReturned != sizeof(Result) + Result.Information) {
        hr = FromWin32(ERROR_INVALID_DATA);
        goto SendCleanup;
    }
    if (Result.Information != 0) {
        CopyMemory(lpOutBuffer, pbReply + sizeof(Result), Result.Information);
    }
    *lpBytesReturned = Result.Information;
    hr = FromStatus(Result.Status);

SendCleanup:

    HeapFree(GetProcessHeap(), 0, pRequest);
    HeapFree(GetProcessHeap(), 0, pbReply);
    return hr;
}
