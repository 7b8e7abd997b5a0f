/*++

Module Name:

    wkctl.c

Abstract:

    The test's hand on the test Filter Manager in winedevice.exe
    (tests/winekernel/fltmgr.cpp), through its control device.  Test only.

    wkctl state
        one line: what the Filter Manager sees (filter, instances, ports,
        connections, name information, the driver's pool, violations)
    wkctl create net|local STATUS PATH [name-fails]
        a create of PATH on the network or the local volume, the file
        system answering STATUS (hex); one line
        "0xSTATUS INFORMATION PRE POST NAME": the final status, its
        Information, the pre-create's result (-1 when no instance saw the
        create), 1 when the post-create ran, and the file object's final name
    wkctl close
        connects through fltlib.dll, connects again while the first handle is
        open, closes it and connects once more; one line for each of the
        last two: "while held 0xHRESULT", "after the close 0xHRESULT"; then
        FilterSendMessage on a handle of the device opened by hand:
        "a handle of its own 0xHRESULT"
    wkctl hold
        connects to the driver's port through fltlib.dll, prints "held",
        keeps the port until its standard input ends, then closes it and
        prints "closed" (the holder's lines of scripts/wine-soak.sh)
    wkctl send MODE set FILTER REPARSE | query OUTLEN | netstate N
        one control request on a connection of its own, its buffers handed
        to the driver as MODE says (copy, unreadable, half-output, tight,
        rewrite); one line "0xSTATUS RETURNED"

    Exit status 0 when the request was made, 1 when it could not be, 2 for
    a usage error.  Names are printed in UTF-8.

Environment:

    User mode in the Wine prefix, 32-bit x86.

--*/

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wkcontrol.h"

__declspec(dllimport) HRESULT WINAPI FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize,
                                                       LPVOID lpOutBuffer, DWORD dwOutBufferSize,
                                                       LPDWORD lpBytesReturned);
__declspec(dllimport) HRESULT WINAPI FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions,
                                                                    LPCVOID lpContext, WORD wSizeOfContext,
                                                                    LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                                                    HANDLE *hPort);

static int
Usage(void)
{
    fprintf(stderr, "usage: wkctl state | create net|local STATUS PATH [name-fails] | close | hold |\n"
                    "       send copy|unreadable|half-output|tight|rewrite set FILTER REPARSE | query OUTLEN |"
                    " netstate N |\n"
                    "       verifier pause|resume\n");
    return 2;
}

static HANDLE
OpenDevice(void)
{
    HANDLE h = CreateFileW(WK_USER_NAME, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "wkctl: the test Filter Manager's device cannot be opened (error %lu)\n", GetLastError());
    }
    return h;
}

static WCHAR *
Wide(const char *psz)
{
    int cch = MultiByteToWideChar(CP_UTF8, 0, psz, -1, NULL, 0);
    WCHAR *pwsz = (WCHAR *)calloc(cch > 0 ? (size_t)cch : 1, sizeof(WCHAR));
    if (pwsz != NULL && cch > 0) {
        MultiByteToWideChar(CP_UTF8, 0, psz, -1, pwsz, cch);
    }
    return pwsz;
}

static int
State(void)
{
    WK_STATE s;
    DWORD cb;
    HANDLE h = OpenDevice();
    if (h == INVALID_HANDLE_VALUE) {
        return 1;
    }
    if (!DeviceIoControl(h, WK_IOCTL_STATE, NULL, 0, &s, sizeof(s), &cb, NULL) || cb != sizeof(s)) {
        fprintf(stderr, "wkctl: state: error %lu\n", GetLastError());
        CloseHandle(h);
        return 1;
    }
    CloseHandle(h);
    printf("registered %lu instances %lu ports %lu connections %lu client-ports %lu names %lu pool %lu bytes %lu "
           "untracked %lu violations %lu\n",
           s.Registered, s.Instances, s.ServerPorts, s.Connections, s.ClientPorts, s.NameInformation, s.PoolBlocks,
           s.PoolBytes, s.Untracked, s.Violations);
    return 0;
}

static int
Create(int argc, char **argv)
{
    if (argc < 5 || argc > 6 || (strcmp(argv[2], "net") != 0 && strcmp(argv[2], "local") != 0) ||
        (argc == 6 && strcmp(argv[5], "name-fails") != 0)) {
        return Usage();
    }
    WCHAR *pwszPath = Wide(argv[4]);
    if (pwszPath == NULL) {
        return 1;
    }
    DWORD cbPath = (DWORD)wcslen(pwszPath) * sizeof(WCHAR);
    DWORD cbRequest = sizeof(WK_CREATE) + cbPath;
    WK_CREATE *pRequest = (WK_CREATE *)malloc(cbRequest);
    DWORD cbReply = sizeof(WK_CREATE_RESULT) + 0x10000;
    WK_CREATE_RESULT *pReply = (WK_CREATE_RESULT *)malloc(cbReply);
    int rc = 1;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD cb;
    if (pRequest == NULL || pReply == NULL) {
        goto CreateCleanup;
    }
    pRequest->Volume = strcmp(argv[2], "net") == 0 ? WK_VOLUME_NETWORK : WK_VOLUME_LOCAL;
    pRequest->FileSystemStatus = (LONG)strtoul(argv[3], NULL, 16);
    pRequest->Flags = argc == 6 ? WK_CREATE_NAME_FAILS : 0;
    pRequest->PathLength = cbPath;
    memcpy(pRequest + 1, pwszPath, cbPath);
    h = OpenDevice();
    if (h == INVALID_HANDLE_VALUE) {
        goto CreateCleanup;
    }
    if (!DeviceIoControl(h, WK_IOCTL_CREATE, pRequest, cbRequest, pReply, cbReply, &cb, NULL) ||
        cb < sizeof(*pReply) || cb != sizeof(*pReply) + pReply->NameLength) {
        fprintf(stderr, "wkctl: create: error %lu\n", GetLastError());
        goto CreateCleanup;
    }
    int cchName = (int)(pReply->NameLength / sizeof(WCHAR));
    char *pszName = (char *)calloc((size_t)cchName * 3 + 1, 1);
    if (pszName == NULL) {
        goto CreateCleanup;
    }
    if (cchName != 0) {
        WideCharToMultiByte(CP_UTF8, 0, (WCHAR *)(pReply + 1), cchName, pszName, cchName * 3, NULL, NULL);
    }
    printf("0x%08lX %lu %ld %lu %s\n", (unsigned long)pReply->Status, pReply->Information, (long)pReply->PreResult,
           pReply->PostCalled, pszName);
    free(pszName);
    rc = 0;

CreateCleanup:

    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
    free(pwszPath);
    free(pRequest);
    free(pReply);
    return rc;
}

//
// The port is held while a handle is open and free right after its close:
// a second connect is refused, and a connect right after the close succeeds,
// in one process.
//
static int
Close(void)
{
    HANDLE hFirst, hSecond;
    HRESULT hr = FilterConnectCommunicationPort(L"\\Gorvane", 0, NULL, 0, NULL, &hFirst);
    if (hr != S_OK) {
        printf("first connect 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    hr = FilterConnectCommunicationPort(L"\\Gorvane", 0, NULL, 0, NULL, &hSecond);
    printf("while held 0x%08lX\n", (unsigned long)hr);
    if (hr == S_OK) {
        CloseHandle(hSecond);
    }
    CloseHandle(hFirst);
    hr = FilterConnectCommunicationPort(L"\\Gorvane", 0, NULL, 0, NULL, &hSecond);
    printf("after the close 0x%08lX\n", (unsigned long)hr);
    if (hr == S_OK) {
        CloseHandle(hSecond);
    }

    //
    // A handle of the device that fltlib's connect did not make is no port.
    //
    HANDLE hForeign = OpenDevice();
    if (hForeign != INVALID_HANDLE_VALUE) {
        ULONG rgulMessage[3] = {4, 1, 0}; // network state 1
        DWORD cbReturned;
        hr = FilterSendMessage(hForeign, rgulMessage, sizeof(rgulMessage), NULL, 0, &cbReturned);
        printf("a handle of its own 0x%08lX\n", (unsigned long)hr);
        CloseHandle(hForeign);
    }
    return 0;
}

static int
Hold(void)
{
    HANDLE hPort;
    HRESULT hr = FilterConnectCommunicationPort(L"\\Gorvane", 0, NULL, 0, NULL, &hPort);
    if (hr != S_OK) {
        fprintf(stderr, "wkctl: hold: 0x%08lX\n", (unsigned long)hr);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    if (!CloseHandle(hPort)) {
        fprintf(stderr, "wkctl: hold: the close failed (error %lu)\n", GetLastError());
        return 1;
    }
    printf("closed\n");
    return 0;
}

//
// Appends a name in UTF-16 to the message.
//
static USHORT
PutName(UCHAR *pb, const char *psz)
{
    WCHAR *pwsz = Wide(psz);
    USHORT cb = pwsz != NULL ? (USHORT)(wcslen(pwsz) * sizeof(WCHAR)) : 0;
    if (cb != 0) {
        memcpy(pb, pwsz, cb);
    }
    free(pwsz);
    return cb;
}

static int
Send(int argc, char **argv)
{
    static const char *const Modes[] = {"copy", "unreadable", "half-output", "tight", "rewrite"};
    ULONG ulMode = 99;
    for (ULONG i = 0; i < sizeof(Modes) / sizeof(Modes[0]); i++) {
        if (argc > 2 && strcmp(argv[2], Modes[i]) == 0) {
            ulMode = i;
        }
    }
    if (ulMode == 99 || argc < 5) {
        return Usage();
    }

    static UCHAR rgbRequest[sizeof(WK_SEND) + 0x10000];
    static UCHAR rgbReply[sizeof(WK_RESULT) + 0x10000];
    WK_SEND *pSend = (WK_SEND *)rgbRequest;
    UCHAR *pb = rgbRequest + sizeof(WK_SEND);
    ULONG cbMessage;
    memset(rgbRequest, 0, sizeof(rgbRequest));
    pSend->Mode = ulMode;
    pSend->Flags = 0;
    pSend->OutputLength = 0;

    if (strcmp(argv[3], "set") == 0 && argc == 6) {
        USHORT cbFilter = PutName(pb + 18, argv[4]);
        USHORT cbReparse = PutName(pb + 18 + cbFilter, argv[5]);
        cbMessage = 18u + cbFilter + cbReparse;
        ULONG ulCommand = 1, ulLength = cbMessage - 11, ulFlags = 1;
        memcpy(pb, &ulCommand, 4);
        memcpy(pb + 4, &ulLength, 4);
        memcpy(pb + 10, &ulFlags, 2);
        memcpy(pb + 12, &cbFilter, 2);
        memcpy(pb + 14, &cbReparse, 2);
    } else if (strcmp(argv[3], "query") == 0 && argc == 5) {
        ULONG ulCommand = 2, ulLength = 0;
        cbMessage = 18;
        memcpy(pb, &ulCommand, 4);
        memcpy(pb + 4, &ulLength, 4);
        pSend->OutputLength = strtoul(argv[4], NULL, 0);
        if (pSend->OutputLength > 0x10000) {
            return Usage();
        }
    } else if (strcmp(argv[3], "netstate") == 0 && argc == 5) {
        ULONG ulCommand = 4, ulLength = strtoul(argv[4], NULL, 0);
        cbMessage = 12;
        memcpy(pb, &ulCommand, 4);
        memcpy(pb + 4, &ulLength, 4);
    } else {
        return Usage();
    }

    HANDLE h = OpenDevice();
    if (h == INVALID_HANDLE_VALUE) {
        return 1;
    }
    UCHAR rgbConnect[sizeof(WK_CONNECT) + 16];
    WK_CONNECT *pConnect = (WK_CONNECT *)rgbConnect;
    WK_RESULT Result;
    DWORD cb;
    pConnect->NameLength = 16;
    pConnect->ContextLength = 0;
    memcpy(pConnect + 1, L"\\Gorvane", 16);
    if (!DeviceIoControl(h, WK_IOCTL_CONNECT, rgbConnect, sizeof(rgbConnect), &Result, sizeof(Result), &cb, NULL) ||
        Result.Status != 0) {
        fprintf(stderr, "wkctl: send: the port refused the connection (0x%08lX)\n", (unsigned long)Result.Status);
        CloseHandle(h);
        return 1;
    }
    if (!DeviceIoControl(h, WK_IOCTL_SEND, rgbRequest, sizeof(WK_SEND) + cbMessage, rgbReply,
                         sizeof(WK_RESULT) + pSend->OutputLength, &cb, NULL) ||
        cb < sizeof(WK_RESULT)) {
        fprintf(stderr, "wkctl: send: error %lu\n", GetLastError());
        CloseHandle(h);
        return 1;
    }
    memcpy(&Result, rgbReply, sizeof(Result));
    CloseHandle(h);
    printf("0x%08lX %lu\n", (unsigned long)Result.Status, Result.Information);
    return 0;
}

//
// Pauses or resumes the verifier's low-resources simulation.
//
static int
Verifier(const char *pszWhat)
{
    ULONG ulOp;
    DWORD cb;
    if (strcmp(pszWhat, "pause") == 0) {
        ulOp = WK_VERIFIER_PAUSE;
    } else if (strcmp(pszWhat, "resume") == 0) {
        ulOp = WK_VERIFIER_RESUME;
    } else {
        return Usage();
    }
    HANDLE h = OpenDevice();
    if (h == INVALID_HANDLE_VALUE) {
        return 1;
    }
    if (!DeviceIoControl(h, WK_IOCTL_VERIFIER, &ulOp, sizeof(ulOp), NULL, 0, &cb, NULL)) {
        fprintf(stderr, "wkctl: verifier: error %lu\n", GetLastError());
        CloseHandle(h);
        return 1;
    }
    CloseHandle(h);
    return 0;
}

int
main(int argc, char **argv)
{
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        Usage();
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "state") == 0) {
        return State();
    }
    if (argc >= 2 && strcmp(argv[1], "create") == 0) {
        return Create(argc, argv);
    }
    if (argc == 2 && strcmp(argv[1], "close") == 0) {
        return Close();
    }
    if (argc == 2 && strcmp(argv[1], "hold") == 0) {
        return Hold();
    }
    if (argc >= 2 && strcmp(argv[1], "send") == 0) {
        return Send(argc, argv);
    }
    if (argc == 3 && strcmp(argv[1], "verifier") == 0) {
        return Verifier(argv[2]);
    }
    return Usage();
}
