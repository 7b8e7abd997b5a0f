/*++

Module Name:

    tests/wine/porttest.c

Abstract:

    Checks, under Wine, what the test fltlib.dll's port handles do, and holds
    the port for the end-to-end cases that need it held by another client.

        porttest close   one process: the port admits one connection, the
                         machine sees CloseHandle as the disconnect (the port
                         is free again right after it, the process still
                         running), a handle that is not an open port gets
                         0x80070006 with nothing sent, and many rounds of
                         every handle path leave the process's descriptors
                         as they were.  Prints one line per check; exit
                         status 0 when all passed, 1 otherwise.
        porttest hold    connects, prints "held", keeps the connection until
                         standard input ends, then closes it and prints
                         "closed".  Exit status 1 when it could not connect.

Environment:

    User mode, 32-bit x86 Windows (Wine), with the test fltlib.dll beside it.

--*/

#include <windows.h>
#include <fltUser.h>

#include <stdio.h>
#include <string.h>

#define PORT_NAME L"\\Gorvane"
#define CMD_SET_NETWORK_STATE 4

static int Failures;

static void Check(const char *pszWhat, HRESULT hrGot, HRESULT hrWanted)
{
    printf("%s %s: %08lX\n", hrGot == hrWanted ? "ok" : "FAILED", pszWhat, (unsigned long)hrGot);
    if (hrGot != hrWanted) {
        printf("    wanted %08lX\n", (unsigned long)hrWanted);
        Failures++;
    }
}

//
// A request that sets the network state to 1: changes nothing the cases
// look at, and its answer shows the connection carries requests.
//
static HRESULT SendNetworkState(HANDLE hPort)
{
    ULONG rgulRequest[3] = {CMD_SET_NETWORK_STATE, 1, 0};
    DWORD dwReturned = 0;
    return FilterSendMessage(hPort, rgulRequest, sizeof rgulRequest, NULL, 0, &dwReturned);
}

//
// The process's open host descriptors, as the test fltlib.dll counts them;
// -1 from a library that does not.
//
typedef LONG(WINAPI *OPEN_DESCRIPTORS)(void);

static long CountDescriptors(void)
{
    OPEN_DESCRIPTORS pfnCount =
        (OPEN_DESCRIPTORS)(void (*)(void))GetProcAddress(GetModuleHandleA("fltlib.dll"), "TestFltlibOpenDescriptors");
    return pfnCount != NULL ? pfnCount() : -1;
}

//
// Every handle path of the library once: a connection used and closed, a
// connect refused while it is held, a duplicate of its handle, a handle
// closed twice, a send on the closed handle and on a file's handle, and a
// connect to a port that does not exist.  Returns the number of results
// that were not the expected ones.
//
static int HandlePaths(HANDLE hFile)
{
    HANDLE hPort = INVALID_HANDLE_VALUE;
    HANDLE hOther = INVALID_HANDLE_VALUE;
    HANDLE hDuplicate = NULL;
    int cWrong = 0;

    cWrong += FilterConnectCommunicationPort(PORT_NAME, 0, NULL, 0, NULL, &hPort) != S_OK;
    cWrong += SendNetworkState(hPort) != S_OK;
    cWrong += FilterConnectCommunicationPort(PORT_NAME, 0, NULL, 0, NULL, &hOther) !=
              HRESULT_FROM_WIN32(ERROR_CONNECTION_COUNT_LIMIT);
    if (DuplicateHandle(GetCurrentProcess(), hPort, GetCurrentProcess(), &hDuplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
        cWrong += SendNetworkState(hDuplicate) != HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        cWrong += !CloseHandle(hDuplicate);
    } else {
        cWrong++;
    }
    cWrong += SendNetworkState(hPort) != S_OK;
    cWrong += !CloseHandle(hPort);
    cWrong += CloseHandle(hPort) || GetLastError() != ERROR_INVALID_HANDLE;
    cWrong += SendNetworkState(hPort) != HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    cWrong += SendNetworkState(hFile) != HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    cWrong += FilterConnectCommunicationPort(L"\\NoSuchPort", 0, NULL, 0, NULL, &hOther) !=
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return cWrong;
}

//
// Each descriptor the library opens is closed exactly once: after many
// rounds of every handle path the process holds as many descriptors as
// before (one never closed would add to them, one closed twice would take
// one of Wine's), and it still reaches the Wine server and the port.
//
static void DescriptorTest(void)
{
    char chPath[MAX_PATH];
    char chFile[MAX_PATH];
    HANDLE hFile;
    long cBefore;
    long cAfter;
    int cWrong;
    int i;

    GetTempPathA(sizeof chPath, chPath);
    GetTempFileNameA(chPath, "pt", 0, chFile);
    hFile = CreateFileA(chFile, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    //
    // One round first, so that what Wine opens once and keeps (its cached
    // copies of the standard handles, the file's) is open before the count.
    //
    cWrong = HandlePaths(hFile);
    cBefore = CountDescriptors();
    for (i = 0; i < 50; i++) {
        cWrong += HandlePaths(hFile);
    }
    cAfter = CountDescriptors();
    Check("every handle path, 51 rounds", cWrong == 0 ? S_OK : E_FAIL, S_OK);
    printf("    descriptors before %ld, after %ld\n", cBefore, cAfter);
    Check("as many descriptors after them as before", cBefore > 0 && cBefore == cAfter ? S_OK : E_FAIL, S_OK);
    CloseHandle(hFile);
    DeleteFileA(chFile);
}

static int CloseTest(void)
{
    HANDLE hFirst = INVALID_HANDLE_VALUE;
    HANDLE hSecond = INVALID_HANDLE_VALUE;
    HANDLE hThird = INVALID_HANDLE_VALUE;
    HANDLE hFile;
    char chPath[MAX_PATH];
    char chFile[MAX_PATH];

    Check("first connect", FilterConnectCommunicationPort(PORT_NAME, 0, NULL, 0, NULL, &hFirst), S_OK);
    Check("request on the first connection", SendNetworkState(hFirst), S_OK);
    Check("second connect while the first is open",
          FilterConnectCommunicationPort(PORT_NAME, 0, NULL, 0, NULL, &hSecond),
          HRESULT_FROM_WIN32(ERROR_CONNECTION_COUNT_LIMIT));
    Check("close of the first", CloseHandle(hFirst) ? S_OK : HRESULT_FROM_WIN32(GetLastError()), S_OK);
    //
    // Before the next connect: the platform may give a new handle the value
    // of a closed one.
    //
    Check("request on the closed handle", SendNetworkState(hFirst), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    Check("connect right after the close", FilterConnectCommunicationPort(PORT_NAME, 0, NULL, 0, NULL, &hThird), S_OK);
    Check("request on the new connection", SendNetworkState(hThird), S_OK);

    //
    // A file's handle: nothing is sent to it, and it stays as it was.
    //
    GetTempPathA(sizeof chPath, chPath);
    GetTempFileNameA(chPath, "pt", 0, chFile);
    hFile = CreateFileA(chFile, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    Check("request on a file's handle", SendNetworkState(hFile), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    Check("the file is still empty", GetFileSize(hFile, NULL) == 0 ? S_OK : E_FAIL, S_OK);
    CloseHandle(hFile);
    DeleteFileA(chFile);

    Check("close of the new connection", CloseHandle(hThird) ? S_OK : HRESULT_FROM_WIN32(GetLastError()), S_OK);
    Check("a name that is no port", FilterConnectCommunicationPort(L"\\NoSuchPort", 0, NULL, 0, NULL, &hSecond),
          HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    Check("the port name in other case", FilterConnectCommunicationPort(L"\\gORVANE", 0, NULL, 0, NULL, &hSecond),
          S_OK);
    CloseHandle(hSecond);

    DescriptorTest();
    Check("a connect after them", FilterConnectCommunicationPort(PORT_NAME, 0, NULL, 0, NULL, &hSecond), S_OK);
    Check("a request after them", SendNetworkState(hSecond), S_OK);
    CloseHandle(hSecond);
    return Failures == 0 ? 0 : 1;
}

static int Hold(void)
{
    HANDLE hPort = INVALID_HANDLE_VALUE;
    HRESULT hr = FilterConnectCommunicationPort(PORT_NAME, 0, NULL, 0, NULL, &hPort);
    char chLine[64];

    if (hr != S_OK) {
        printf("Failed to open communication port Error %08lX\n", (unsigned long)hr);
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    while (fgets(chLine, sizeof chLine, stdin) != NULL) {
    }
    CloseHandle(hPort);
    printf("closed\n");
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc == 2 && strcmp(argv[1], "close") == 0) {
        return CloseTest();
    }
    if (argc == 2 && strcmp(argv[1], "hold") == 0) {
        return Hold();
    }
    fprintf(stderr, "usage: porttest close|hold\n");
    return 2;
}
