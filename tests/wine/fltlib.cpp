/*++

Module Name:

    tests/wine/fltlib.cpp

Abstract:

    A test-only fltlib.dll for Wine: FilterConnectCommunicationPort and
    FilterSendMessage for the cross-built Velfo.exe, reaching the stand-in
    machine's communication ports the way our native fltlib does
    (platform/user/fltlib.cpp, standin/wire.h): the same state directory
    (standin/statedir.h), the same socket under ports/, found without regard
    to case, the same packets and the same HRESULTs.  It is never installed
    with the product.

    Transport.  The machine's ports are Unix SOCK_SEQPACKET sockets that judge
    their client by its peer credentials, and Wine 8's Winsock has no AF_UNIX.
    Three ways were weighed:

    - a PE DLL that starts a native helper process of ours and relays to it.
      Wine does start a Unix program through CreateProcess, but it hands the
      program no descriptor for a Wine pipe (its standard input is /dev/null)
      and no process handle to wait on, and a relay closes the machine's
      connection only after the helper has noticed the close: CloseHandle
      would return while the port is still held.
    - a second listener of the machine that Winsock can reach (TCP on the
      loopback): it would need a proof of the machine owner's identity in
      both directions, a second door into the machine to keep as safe as the
      first.
    - this one: a Winelib DLL, an ELF shared object that Wine loads in place
      of fltlib.dll.  It makes the host's own socket calls, so the machine
      judges the Wine process's own uid exactly as it judges native Velfo,
      and hands the connected socket to the Wine server
      (wine_server_fd_to_handle), so the port handle is a real handle of the
      process: CloseHandle closes the socket itself, the machine sees the
      disconnect at once, and a handle left open is closed with the process.

    Decisions of this library:

    - FilterSendMessage takes the socket back from the handle
      (wine_server_handle_to_fd) and accepts it only when it is the socket
      that a connect of this library made: the handle value, the device and
      the inode must match a record kept at connect.  Any other handle, a
      file's or a closed port's, gets 0x80070006 (ERROR_INVALID_HANDLE) and
      nothing is written to it.  Records of handles closed since are dropped
      at the next connect; the process holds at most PORT_RECORDS_MAX
      connections at once (a further connect gets 0x8007000E).
    - One request at a time in the process: sends take one lock, so two
      threads never mix their packets on one socket.
    - Descriptors: each one this library opens is its own and is closed
      exactly once, by the routine that opened it, through CloseOnce, which
      leaves -1 behind: the state and ports directories, the duplicate a
      scan of ports/ reads, the socket of a connect that fails, and the
      duplicate FilterSendMessage works on.  A second close would be worse
      here than in a plain program: by then the number may name a
      descriptor of Wine's own, its connection to the Wine server or a pipe
      of it, and a process whose server connection is closed under it dies
      without a word or loses its server in the middle of a request.
    - The socket of a connect that succeeds is handed to the Wine server by
      wine_server_fd_to_handle, which sends the server a copy over the
      process's server connection and leaves ours open; ours is closed right
      after, whether the hand-over succeeded or not.  From then on only the
      handle holds the connection: the server has its copy, and ntdll
      caches one for the handle once a send asks for it;
      wine_server_handle_to_fd gives us a duplicate of that cached copy,
      never the copy itself, and CloseHandle closes both, so the machine
      sees the disconnect then.  No descriptor that Wine keeps is ever
      closed here.
    - The state directory and the socket's peer are judged by the native
      library's rules, from the same module (standin/statetrust.h), and with
      the same results; no more and no fewer checks.

Environment:

    Wine (32-bit x86), a Winelib DLL: host code that Windows programs call.

--*/

#include <standin/statedir.h>
#include <standin/wire.h>

//
// The state directory's trust rules, from the module the native library
// takes them from: tests/wine/CMakeLists.txt links its C source in beside
// this file.
//
#include <standin/statetrust.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

//
// The calling convention of the platform's fltlib exports; the stand-in's
// headers define WINAPI empty, since the host has only one.
//
#define TESTFLTLIB_API extern "C" __attribute__((stdcall))

//
// Wine's bridges between host descriptors and handles (ntdll exports them to
// Winelib code).
//
extern "C" NTSTATUS wine_server_fd_to_handle(int fd, unsigned int access, unsigned int attributes, HANDLE *handle);
extern "C" NTSTATUS wine_server_handle_to_fd(HANDLE handle, unsigned int access, int *unix_fd, unsigned int *options);
extern "C" NTSTATUS __attribute__((stdcall)) NtClose(HANDLE Handle);

#define FLT_PORT_FLAG_SYNC_HANDLE 0x00000001
#define PORT_ACCESS 0x00120003u    // FILE_READ_DATA | FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE
#define PORT_FD_ACCESS 0x00000003u // FILE_READ_DATA | FILE_WRITE_DATA
#define PORT_RECORDS_MAX 64

static const HRESULT PortNotFound = (HRESULT)0x80070002;    // ERROR_FILE_NOT_FOUND
static const HRESULT AccessDenied = (HRESULT)0x80070005;    // ERROR_ACCESS_DENIED
static const HRESULT InvalidHandle = (HRESULT)0x80070006;   // ERROR_INVALID_HANDLE
static const HRESULT InvalidData = (HRESULT)0x8007000D;     // ERROR_INVALID_DATA
static const HRESULT OutOfMemory = (HRESULT)0x8007000E;     // E_OUTOFMEMORY
static const HRESULT InvalidArgument = (HRESULT)0x80070057; // ERROR_INVALID_PARAMETER
static const HRESULT NotConnected = (HRESULT)0x800700E9;    // ERROR_PIPE_NOT_CONNECTED

//
// A connection this library made: its handle and the socket behind it.
//
typedef struct _PORT_RECORD {
    HANDLE hPort;
    dev_t Device;
    ino_t Inode;
} PORT_RECORD;

static pthread_mutex_t PortLock = PTHREAD_MUTEX_INITIALIZER; // the records
static pthread_mutex_t SendLock = PTHREAD_MUTEX_INITIALIZER; // one request at a time
static PORT_RECORD PortRecords[PORT_RECORDS_MAX];
static ULONG PortRecordCount;

/*++

Routine Description:

    Closes a descriptor of this library's own and leaves -1 in its place, so
    that no path can close the same number twice.

--*/
static void CloseOnce(int *pFd)
{
    if (*pFd >= 0) {
        close(*pFd);
        *pFd = -1;
    }
}

/*++

Routine Description:

    Decodes UTF-8 text (a directory entry's name) into at most cchBuffer
    UTF-16 units.

Return Value:

    The number of units, or -1 when the text is not valid UTF-8 or too long.

--*/
static long Utf8ToUtf16(const char *pszText, WCHAR *pwchBuffer, size_t cchBuffer)
{
    const UCHAR *pb = (const UCHAR *)pszText;
    size_t cch = 0;

    while (*pb != 0) {
        ULONG ulCode;
        int cExtra;
        if (*pb < 0x80) {
            ulCode = *pb;
            cExtra = 0;
        } else if ((*pb & 0xE0) == 0xC0) {
            ulCode = *pb & 0x1F;
            cExtra = 1;
        } else if ((*pb & 0xF0) == 0xE0) {
            ulCode = *pb & 0x0F;
            cExtra = 2;
        } else if ((*pb & 0xF8) == 0xF0) {
            ulCode = *pb & 0x07;
            cExtra = 3;
        } else {
            return -1;
        }
        pb++;
        for (int i = 0; i < cExtra; i++, pb++) {
            if ((*pb & 0xC0) != 0x80) {
                return -1;
            }
            ulCode = (ulCode << 6) | (*pb & 0x3F);
        }
        if (cch + (ulCode >= 0x10000 ? 2 : 1) > cchBuffer) {
            return -1;
        }
        if (ulCode >= 0x10000) {
            ulCode -= 0x10000;
            pwchBuffer[cch++] = (WCHAR)(0xD800 + (ulCode >> 10));
            pwchBuffer[cch++] = (WCHAR)(0xDC00 + (ulCode & 0x3FF));
        } else {
            pwchBuffer[cch++] = (WCHAR)ulCode;
        }
    }
    return (long)cch;
}

/*++

Routine Description:

    Finds the socket under ports/ whose name equals the port name without
    regard to case, the way port names are compared.

Arguments:

    DirectoryFd - The ports directory.

    pwchWanted, cchWanted - The port name without its leading backslash.

    pszFound - Receives the file name; STANDIN_WIRE_MAX_PORT_FILE_NAME + 1 bytes.

Return Value:

    TRUE when found.

--*/
static BOOLEAN FindPortFile(int DirectoryFd, const WCHAR *pwchWanted, size_t cchWanted, char *pszFound)
{
    int ScanFd = dup(DirectoryFd);
    DIR *pDir = ScanFd >= 0 ? fdopendir(ScanFd) : NULL;
    struct dirent *pEntry;
    BOOLEAN bFound = FALSE;

    if (pDir == NULL) {
        CloseOnce(&ScanFd);
        return FALSE;
    }
    //
    // closedir closes ScanFd, which the directory stream owns from here on.
    //
    while (!bFound && (pEntry = readdir(pDir)) != NULL) {
        WCHAR wchName[STANDIN_WIRE_MAX_PORT_FILE_NAME];
        long cchName;
        if (pEntry->d_name[0] == '.' || strlen(pEntry->d_name) > STANDIN_WIRE_MAX_PORT_FILE_NAME) {
            continue;
        }
        cchName = Utf8ToUtf16(pEntry->d_name, wchName, STANDIN_WIRE_MAX_PORT_FILE_NAME);
        if (cchName < 0 || (size_t)cchName != cchWanted) {
            continue;
        }
        bFound = TRUE;
        for (size_t i = 0; i < cchWanted; i++) {
            if (StandinWireUpcaseUnit(wchName[i]) != StandinWireUpcaseUnit(pwchWanted[i])) {
                bFound = FALSE;
                break;
            }
        }
        if (bFound) {
            strcpy(pszFound, pEntry->d_name);
        }
    }
    closedir(pDir);
    return bFound;
}

static HRESULT ErrnoToConnectResult(int Error)
{
    return Error == EACCES || Error == EPERM ? AccessDenied : PortNotFound;
}

/*++

Routine Description:

    Opens a socket connected to the port named by the cchName units at
    pwchName, in the state directory of the machine this process uses, by
    the native library's rules: a state directory it cannot trust gets
    0x80070005 (0x80070002 when missing), a socket served by anyone but the
    directory's owner or root 0x80070005, and in either case nothing is
    sent.

Arguments:

    pwchName, cchName - The port name, "\Gorvane" for Velfo.

    pFd - Receives the socket, -1 on failure.

Return Value:

    S_OK, or the HRESULT the native library gives for the same failure.

--*/
static HRESULT OpenPortSocket(const WCHAR *pwchName, size_t cchName, int *pFd)
{
    char chFileName[STANDIN_WIRE_MAX_PORT_FILE_NAME + 1];
    char chOther[STANDIN_WIRE_MAX_PORT_FILE_NAME + 1];
    char chState[PATH_MAX];
    STANDIN_STATE_TRUST Trust;
    uid_t Owner = 0;
    int StateFd = -1;
    int DirectoryFd;
    int OpenError;
    int Fd;
    int cbBuffer = (int)(STANDIN_WIRE_MAX_PACKET + 4096);
    HRESULT hr = S_OK;

    *pFd = -1;
    //
    // A name that cannot be a file name under ports/ names no port; nothing
    // outside ports/ is ever looked at.
    //
    if (!StandinWirePortFileName(pwchName, cchName, chFileName, sizeof chFileName) ||
        !StandinStateDirectory(chState, sizeof chState)) {
        return PortNotFound;
    }
    Trust = StandinStateDirOpenTrusted(chState, &StateFd, &Owner);
    if (Trust != StandinStateTrusted) {
        return Trust == StandinStateMissing ? PortNotFound : AccessDenied;
    }
    DirectoryFd = openat(StateFd, STANDIN_PORTS_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    OpenError = errno;
    CloseOnce(&StateFd);
    if (DirectoryFd < 0) {
        return OpenError == ENOENT ? PortNotFound : AccessDenied;
    }
    Fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (Fd < 0) {
        CloseOnce(&DirectoryFd);
        return OutOfMemory;
    }
    setsockopt(Fd, SOL_SOCKET, SO_SNDBUF, &cbBuffer, sizeof cbBuffer);

    if (StandinStateDirConnect(Fd, DirectoryFd, chFileName) != 0) {
        int Error = errno;
        hr = ErrnoToConnectResult(Error);
        if (Error == ENOENT && FindPortFile(DirectoryFd, pwchName + 1, cchName - 1, chOther)) {
            hr = StandinStateDirConnect(Fd, DirectoryFd, chOther) == 0 ? S_OK : ErrnoToConnectResult(errno);
        }
    }
    CloseOnce(&DirectoryFd);
    if (hr == S_OK && StandinSocketPeerTrusted(Fd, Owner) != StandinStateTrusted) {
        hr = AccessDenied;
    }
    if (hr != S_OK) {
        CloseOnce(&Fd);
        return hr;
    }
    *pFd = Fd;
    return S_OK;
}

/*++

Routine Description:

    Keeps the record of a new connection, after dropping the records of
    handles that no longer lead to their socket.  Called with PortLock held.

Return Value:

    FALSE when PORT_RECORDS_MAX connections are open.

--*/
static BOOLEAN AddPortRecord(HANDLE hPort, const struct stat *pStat)
{
    ULONG iKept = 0;

    for (ULONG i = 0; i < PortRecordCount; i++) {
        int Fd = -1;
        struct stat Stat;
        BOOLEAN bLive = FALSE;
        if (wine_server_handle_to_fd(PortRecords[i].hPort, PORT_FD_ACCESS, &Fd, NULL) == 0) {
            bLive =
                fstat(Fd, &Stat) == 0 && Stat.st_dev == PortRecords[i].Device && Stat.st_ino == PortRecords[i].Inode;
            CloseOnce(&Fd);
        }
        if (bLive) {
            PortRecords[iKept++] = PortRecords[i];
        }
    }
    PortRecordCount = iKept;
    if (PortRecordCount == PORT_RECORDS_MAX) {
        return FALSE;
    }
    PortRecords[PortRecordCount].hPort = hPort;
    PortRecords[PortRecordCount].Device = pStat->st_dev;
    PortRecords[PortRecordCount].Inode = pStat->st_ino;
    PortRecordCount++;
    return TRUE;
}

/*++

Routine Description:

    The socket of a port handle of this library, as a duplicate of ntdll's
    copy that the caller closes once; -1 for any other handle.  Called with
    PortLock held.

--*/
static int PortSocketOfHandle(HANDLE hPort)
{
    int Fd = -1;
    struct stat Stat;

    if (wine_server_handle_to_fd(hPort, PORT_FD_ACCESS, &Fd, NULL) != 0) {
        return -1;
    }
    if (fstat(Fd, &Stat) == 0) {
        for (ULONG i = 0; i < PortRecordCount; i++) {
            if (PortRecords[i].hPort == hPort && PortRecords[i].Device == Stat.st_dev &&
                PortRecords[i].Inode == Stat.st_ino) {
                return Fd;
            }
        }
    }
    CloseOnce(&Fd);
    return -1;
}

static size_t WideLength(const WCHAR *pwchText)
{
    size_t cch = 0;
    while (pwchText[cch] != 0) {
        cch++;
    }
    return cch;
}

TESTFLTLIB_API HRESULT FilterConnectCommunicationPort(const WCHAR *lpPortName, DWORD dwOptions, const void *lpContext,
                                                      WORD wSizeOfContext, void *lpSecurityAttributes, HANDLE *hPort)
{
    UCHAR *pbPacket = NULL;
    UCHAR rgbReply[STANDIN_WIRE_CONNECT_REPLY + 1];
    ssize_t cbReceived;
    struct stat Stat;
    HANDLE hNew = NULL;
    int Fd = -1;
    HRESULT hr;

    (void)lpSecurityAttributes;
    if (hPort == NULL) {
        return InvalidArgument;
    }
    *hPort = (HANDLE)(intptr_t)-1;
    if (lpPortName == NULL || (dwOptions & ~(DWORD)FLT_PORT_FLAG_SYNC_HANDLE) != 0 ||
        (lpContext == NULL && wSizeOfContext != 0)) {
        return InvalidArgument;
    }

    hr = OpenPortSocket(lpPortName, WideLength(lpPortName), &Fd);
    if (hr != S_OK) {
        return hr;
    }

    pbPacket = (UCHAR *)malloc(STANDIN_WIRE_CONNECT_HEADER + wSizeOfContext);
    if (pbPacket == NULL) {
        hr = OutOfMemory;
        goto ConnectCleanup;
    }
    StandinWirePutUlong(pbPacket, wSizeOfContext);
    if (wSizeOfContext != 0) {
        memcpy(pbPacket + STANDIN_WIRE_CONNECT_HEADER, lpContext, wSizeOfContext);
    }
    if (!StandinWireSend(Fd, pbPacket, STANDIN_WIRE_CONNECT_HEADER + wSizeOfContext)) {
        hr = PortNotFound;
        goto ConnectCleanup;
    }
    cbReceived = StandinWireReceive(Fd, rgbReply, sizeof rgbReply);
    if (cbReceived != (ssize_t)STANDIN_WIRE_CONNECT_REPLY) {
        // The port went away before it answered.
        hr = PortNotFound;
        goto ConnectCleanup;
    }
    hr = (HRESULT)StandinWireGetUlong(rgbReply);
    if (hr != S_OK) {
        goto ConnectCleanup;
    }

    //
    // The hand-over: the Wine server gets a copy of the socket behind the new
    // handle, and ours is closed at once, so the handle's close is the
    // socket's close.
    //
    if (fstat(Fd, &Stat) != 0 || wine_server_fd_to_handle(Fd, PORT_ACCESS, 0, &hNew) != 0) {
        hr = OutOfMemory;
        goto ConnectCleanup;
    }
    CloseOnce(&Fd);
    pthread_mutex_lock(&PortLock);
    if (!AddPortRecord(hNew, &Stat)) {
        hr = OutOfMemory;
    }
    pthread_mutex_unlock(&PortLock);
    if (hr != S_OK) {
        //
        // The handle is never handed out: close it as CloseHandle would,
        // which ends the connection.
        //
        NtClose(hNew);
        goto ConnectCleanup;
    }
    *hPort = hNew;

ConnectCleanup:

    free(pbPacket);
    CloseOnce(&Fd);
    return hr;
}

TESTFLTLIB_API HRESULT FilterSendMessage(HANDLE hPort, void *lpInBuffer, DWORD dwInBufferSize, void *lpOutBuffer,
                                         DWORD dwOutBufferSize, DWORD *lpBytesReturned)
{
    UCHAR *pbPacket = NULL;
    UCHAR *pbReply = NULL;
    size_t cbReply;
    ssize_t cbReceived;
    ULONG cbReturned;
    int Fd = -1;
    HRESULT hr;

    if (lpBytesReturned == NULL) {
        return InvalidArgument;
    }
    *lpBytesReturned = 0;

    pthread_mutex_lock(&PortLock);
    Fd = PortSocketOfHandle(hPort);
    pthread_mutex_unlock(&PortLock);
    if (Fd < 0) {
        hr = InvalidHandle;
        goto SendCleanup;
    }
    if ((lpInBuffer == NULL && dwInBufferSize != 0) || (lpOutBuffer == NULL && dwOutBufferSize != 0) ||
        dwInBufferSize > STANDIN_WIRE_MAX_REQUEST || dwOutBufferSize > STANDIN_WIRE_MAX_REPLY) {
        hr = InvalidArgument;
        goto SendCleanup;
    }

    //
    // One more byte than a valid reply can have, to see one that is longer.
    //
    cbReply = STANDIN_WIRE_REPLY_HEADER + dwOutBufferSize + 1;
    pbPacket = (UCHAR *)malloc(STANDIN_WIRE_MESSAGE_HEADER + dwInBufferSize);
    pbReply = (UCHAR *)malloc(cbReply);
    if (pbPacket == NULL || pbReply == NULL) {
        hr = OutOfMemory;
        goto SendCleanup;
    }
    StandinWirePutUlong(pbPacket, dwOutBufferSize);
    if (dwInBufferSize != 0) {
        memcpy(pbPacket + STANDIN_WIRE_MESSAGE_HEADER, lpInBuffer, dwInBufferSize);
    }
    pthread_mutex_lock(&SendLock);
    cbReceived = -1;
    if (StandinWireSend(Fd, pbPacket, STANDIN_WIRE_MESSAGE_HEADER + dwInBufferSize)) {
        cbReceived = StandinWireReceive(Fd, pbReply, cbReply);
    }
    pthread_mutex_unlock(&SendLock);
    if (cbReceived <= 0) {
        hr = NotConnected;
        goto SendCleanup;
    }
    if (cbReceived < (ssize_t)STANDIN_WIRE_REPLY_HEADER || cbReceived >= (ssize_t)cbReply) {
        hr = InvalidData;
        goto SendCleanup;
    }
    hr = (HRESULT)StandinWireGetUlong(pbReply);
    cbReturned = StandinWireGetUlong(pbReply + 4);
    if (cbReturned > dwOutBufferSize || (size_t)cbReceived != STANDIN_WIRE_REPLY_HEADER + cbReturned) {
        hr = InvalidData;
        goto SendCleanup;
    }
    if (cbReturned != 0) {
        memcpy(lpOutBuffer, pbReply + STANDIN_WIRE_REPLY_HEADER, cbReturned);
    }
    *lpBytesReturned = cbReturned;

SendCleanup:

    free(pbPacket);
    free(pbReply);
    CloseOnce(&Fd);
    return hr;
}

/*++

Routine Description:

    For the tests only (porttest.exe; Velfo never calls it): the number of
    host descriptors the process has open, so that a test can see that the
    handle paths leave them as they found them.

--*/
TESTFLTLIB_API LONG TestFltlibOpenDescriptors(void)
{
    long cMax = sysconf(_SC_OPEN_MAX);
    LONG cOpen = 0;

    if (cMax < 0 || cMax > 65536) {
        cMax = 65536;
    }
    for (long iFd = 0; iFd < cMax; iFd++) {
        if (fcntl((int)iFd, F_GETFD) != -1) {
            cOpen++;
        }
    }
    return cOpen;
}
