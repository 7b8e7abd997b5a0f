/*++

Module Name:

    fltlib.cpp

Abstract:

    The stand-in Filter Manager library: FilterConnectCommunicationPort and
    FilterSendMessage reach the machine's communication ports through their
    Unix sockets (standin/wire.h), and port handles close through
    StandinFltlibClosePortHandle, which CloseHandle calls.

    Nothing is sent to a machine that is not trusted (standin/statetrust.h):
    a state directory that is a symbolic link, belongs to neither this user
    nor root, or that others may write to, and a port socket served by a
    process of neither the directory's owner nor root, make the connect
    fail with E_ACCESSDENIED (0x80070005) before a byte leaves.  Access
    denied rather than "port not found": something is there, and it is not
    to be trusted; the administrator should hear that, not that no machine
    runs.  A state directory or port that does not exist is 0x80070002.  A
    host that has no descriptor or memory left for the connect fails it with
    0x800705AA, the HRESULT of STATUS_INSUFFICIENT_RESOURCES, as the
    platform's call does for that cause.

    Handles are numbers that are never reused, so a handle closed twice, or
    one that fltlib never made, is recognised as such.  Threads that send on
    one handle do not wait for each other's answers: each sends its message
    as soon as the socket takes it, and the machine hands them to the driver
    at once (standin/wire.h).  The machine answers in the order of the
    messages, so each thread takes, in the order it sent, the next packet as
    its own answer.  A close waits for the answers of the sends under way.

    A count of returned bytes larger than the reply buffer never reaches a
    client: an answer that carries more is refused with ERROR_INVALID_DATA.
    For tests of a client that must not trust that count either,
    STANDIN_USER_FAULTS=FilterSendMessageBytesReturned:N:COUNT makes the Nth
    answered send report COUNT bytes returned, as a platform that hands on
    whatever its driver claims would; the bytes copied stay those of the
    answer, never more than the reply buffer.

Environment:

    Stand-in platform, user mode (libstandin_user on the host).

--*/

#include <fltUser.h>

#include "user_internal.h"

#include <standin/fltlib.h>
#include <standin/hoststatus.h>
#include <standin/port.h>
#include <standin/statedir.h>
#include <standin/statetrust.h>
#include <standin/wire.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

constexpr HRESULT PortNotFound = static_cast<HRESULT>(0x80070002);    // ERROR_FILE_NOT_FOUND
constexpr HRESULT AccessDenied = static_cast<HRESULT>(0x80070005);    // ERROR_ACCESS_DENIED
constexpr HRESULT InvalidHandle = static_cast<HRESULT>(0x80070006);   // ERROR_INVALID_HANDLE
constexpr HRESULT InvalidData = static_cast<HRESULT>(0x8007000D);     // ERROR_INVALID_DATA
constexpr HRESULT InvalidArgument = static_cast<HRESULT>(0x80070057); // ERROR_INVALID_PARAMETER
constexpr HRESULT NotConnected = static_cast<HRESULT>(0x800700E9);    // ERROR_PIPE_NOT_CONNECTED
constexpr HRESULT OutOfMemory = static_cast<HRESULT>(0x8007000E);     // E_OUTOFMEMORY

struct PortConnection {
    int Fd;

    // Held while a message is numbered and sent, so that the numbers follow
    // the order of the packets on the socket.  Never held while waiting for
    // an answer.
    std::mutex SendLock;

    // Guards the fields below.
    std::mutex Lock;
    std::condition_variable Changed;
    ULONGLONG NextSent = 0;     // the number of the next message sent
    ULONGLONG NextAnswered = 0; // the number of the message whose answer comes next
    ULONG Outstanding = 0;      // messages numbered and not answered yet
    bool Broken = false;        // the socket failed: no answer comes any more
    bool Closing = false;       // the handle is being closed
};

//
// The calling thread has read its answer, or found the socket broken: the
// next thread in turn may read.
//
void FinishTurn(PortConnection &Port, bool Broken)
{
    std::lock_guard<std::mutex> guard(Port.Lock);
    Port.NextAnswered++;
    Port.Outstanding--;
    if (Broken) {
        Port.Broken = true;
    }
    Port.Changed.notify_all();
}

struct HandleTable {
    std::mutex Lock;
    std::unordered_map<uintptr_t, std::shared_ptr<PortConnection>> Ports;
    uintptr_t NextValue = 0;
};

HandleTable &Handles()
{
    static HandleTable *table = new HandleTable;
    return *table;
}

//
// Port handle values: a recognisable high part, the low two bits clear, a
// counter that never repeats.
//
constexpr uintptr_t HandleBase = 0x46500000; // "FP"
constexpr uintptr_t HandleStep = 4;

std::shared_ptr<PortConnection> ReferencePort(HANDLE hPort)
{
    HandleTable &table = Handles();
    std::lock_guard<std::mutex> guard(table.Lock);
    auto it = table.Ports.find(reinterpret_cast<uintptr_t>(hPort));
    return it != table.Ports.end() ? it->second : nullptr;
}

//
// UTF-8 text (a directory entry) to UTF-16; false when it is not valid UTF-8.
//
bool Utf8ToUtf16(const char *Text, std::u16string *Out)
{
    const UCHAR *p = reinterpret_cast<const UCHAR *>(Text);
    Out->clear();
    while (*p != 0) {
        ULONG code;
        int extra;
        if (*p < 0x80) {
            code = *p;
            extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            code = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            code = *p & 0x0F;
            extra = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            code = *p & 0x07;
            extra = 3;
        } else {
            return false;
        }
        p++;
        for (int i = 0; i < extra; i++, p++) {
            if ((*p & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (*p & 0x3F);
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            Out->push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            Out->push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            Out->push_back(static_cast<char16_t>(code));
        }
    }
    return true;
}

bool EqualFolded(const std::u16string &A, const std::u16string &B)
{
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t i = 0; i < A.size(); i++) {
        if (StandinWireUpcaseUnit(A[i]) != StandinWireUpcaseUnit(B[i])) {
            return false;
        }
    }
    return true;
}

//
// The name of the socket under ports/ whose port name equals Wanted without
// regard to case, or an empty string.
//
std::string FindPortFile(int DirectoryFd, const std::u16string &Wanted)
{
    int scanFd = dup(DirectoryFd);
    DIR *pDir = scanFd >= 0 ? fdopendir(scanFd) : nullptr;
    std::string found;

    if (pDir == nullptr) {
        if (scanFd >= 0) {
            close(scanFd);
        }
        return found;
    }
    while (dirent *pEntry = readdir(pDir)) {
        std::u16string name;
        if (pEntry->d_name[0] != '.' && Utf8ToUtf16(pEntry->d_name, &name) && EqualFolded(name, Wanted)) {
            found = pEntry->d_name;
            break;
        }
    }
    closedir(pDir);
    return found;
}

//
// Connects Fd to the socket Name in the ports directory, through its
// descriptor.
//
int ConnectSocket(int Fd, int DirectoryFd, const std::string &Name)
{
    return StandinStateDirConnect(Fd, DirectoryFd, Name.c_str());
}

//
// A connect that the host could not make for want of descriptors or memory
// fails as the platform's call fails for that cause, with the HRESULT of
// STATUS_INSUFFICIENT_RESOURCES (0x800705AA): not "access denied", which
// says that an untrusted machine is there, nor "not found".
//
HRESULT NoResources()
{
    return StandinNtStatusToHResult(STATUS_INSUFFICIENT_RESOURCES);
}

bool IsResourceError(int Error)
{
    return StandinStatusFromHostError(Error, STATUS_OBJECT_NAME_NOT_FOUND) == STATUS_INSUFFICIENT_RESOURCES;
}

HRESULT ErrnoToConnectResult(int Error)
{
    if (IsResourceError(Error)) {
        return NoResources();
    }
    return Error == EACCES || Error == EPERM ? AccessDenied : PortNotFound;
}

//
// Opens a socket connected to the port named by the Count units at Name.
//
HRESULT OpenPortSocket(PCWCH Name, size_t Count, int *FdOut)
{
    char fileName[STANDIN_WIRE_MAX_PORT_FILE_NAME + 1];
    char stateDirectory[PATH_MAX];
    int stateFd = -1;
    uid_t owner = 0;
    int directoryFd = -1;
    int fd = -1;
    HRESULT hr = S_OK;

    *FdOut = -1;
    //
    // A name that cannot be a file name under ports/ names no port; nothing
    // outside ports/ is ever looked at.
    //
    if (!StandinWirePortFileName(Name, Count, fileName, sizeof fileName)) {
        return PortNotFound;
    }
    if (!StandinStateDirectory(stateDirectory, sizeof stateDirectory)) {
        return PortNotFound;
    }
    STANDIN_STATE_TRUST trust = StandinStateDirOpenTrusted(stateDirectory, &stateFd, &owner);
    if (trust != StandinStateTrusted) {
        return trust == StandinStateMissing ? PortNotFound : trust == StandinStateNoResources ? NoResources() : AccessDenied;
    }
    directoryFd = openat(stateFd, STANDIN_PORTS_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int openError = errno;
    close(stateFd);
    if (directoryFd < 0) {
        return openError == ENOENT ? PortNotFound : IsResourceError(openError) ? NoResources() : AccessDenied;
    }
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int socketError = errno;
        close(directoryFd);
        return IsResourceError(socketError) ? NoResources() : OutOfMemory;
    }
    int bufferSize = static_cast<int>(STANDIN_WIRE_MAX_PACKET + 4096);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);

    if (ConnectSocket(fd, directoryFd, fileName) != 0) {
        int error = errno;
        std::string other;
        hr = ErrnoToConnectResult(error);
        if (error == ENOENT) {
            // Port names are compared without regard to case.
            std::u16string wanted(Name + 1, Count - 1);
            other = FindPortFile(directoryFd, wanted);
        }
        if (!other.empty()) {
            hr = ConnectSocket(fd, directoryFd, other) == 0 ? S_OK : ErrnoToConnectResult(errno);
        }
    }
    close(directoryFd);
    if (hr == S_OK && StandinSocketPeerTrusted(fd, owner) != StandinStateTrusted) {
        hr = AccessDenied;
    }
    if (hr != S_OK) {
        close(fd);
        return hr;
    }
    *FdOut = fd;
    return S_OK;
}

size_t WideLength(LPCWSTR Text)
{
    size_t count = 0;
    while (Text[count] != 0) {
        count++;
    }
    return count;
}

} // namespace

HRESULT WINAPI FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions, LPCVOID lpContext,
                                              WORD wSizeOfContext, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                              HANDLE *hPort)
{
    std::vector<UCHAR> packet;
    UCHAR reply[STANDIN_WIRE_CONNECT_REPLY + 1];
    ssize_t received;
    int fd = -1;
    HRESULT hr;

    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    if (hPort == nullptr) {
        return InvalidArgument;
    }
    *hPort = INVALID_HANDLE_VALUE;
    if (lpPortName == nullptr || (dwOptions & ~static_cast<DWORD>(FLT_PORT_FLAG_SYNC_HANDLE)) != 0 ||
        (lpContext == nullptr && wSizeOfContext != 0)) {
        return InvalidArgument;
    }

    hr = OpenPortSocket(lpPortName, WideLength(lpPortName), &fd);
    if (hr != S_OK) {
        return hr;
    }

    packet.resize(STANDIN_WIRE_CONNECT_HEADER + wSizeOfContext);
    StandinWirePutUlong(packet.data(), wSizeOfContext);
    if (wSizeOfContext != 0) {
        memcpy(packet.data() + STANDIN_WIRE_CONNECT_HEADER, lpContext, wSizeOfContext);
    }
    //
    // A machine that refuses a client may answer before it reads the
    // connect packet and close the socket: the send then fails, or the
    // receive first reports the reset, and the answer is there all the same.
    //
    if (!StandinWireSend(fd, packet.data(), packet.size()) && errno != EPIPE && errno != ECONNRESET) {
        close(fd);
        return PortNotFound;
    }
    received = StandinWireReceive(fd, reply, sizeof reply);
    if (received < 0 && errno == ECONNRESET) {
        received = StandinWireReceive(fd, reply, sizeof reply);
    }
    if (received != static_cast<ssize_t>(STANDIN_WIRE_CONNECT_REPLY)) {
        // The port went away before it answered.
        close(fd);
        return PortNotFound;
    }
    hr = static_cast<HRESULT>(StandinWireGetUlong(reply));
    if (hr != S_OK) {
        close(fd);
        return hr;
    }

    auto port = std::make_shared<PortConnection>();
    port->Fd = fd;
    HandleTable &table = Handles();
    std::lock_guard<std::mutex> guard(table.Lock);
    uintptr_t value = HandleBase + table.NextValue * HandleStep;
    table.NextValue++;
    table.Ports.emplace(value, port);
    *hPort = reinterpret_cast<HANDLE>(value);
    return S_OK;
}

HRESULT WINAPI FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                                 DWORD dwOutBufferSize, LPDWORD lpBytesReturned)
{
    std::shared_ptr<PortConnection> port;
    std::vector<UCHAR> packet;
    std::vector<UCHAR> reply;
    ssize_t received;
    ULONG returned;
    HRESULT hr;
    DWORD dwClaimed;

    if (lpBytesReturned == nullptr) {
        return InvalidArgument;
    }
    *lpBytesReturned = 0;
    port = ReferencePort(hPort);
    if (port == nullptr) {
        return InvalidHandle;
    }
    if ((lpInBuffer == nullptr && dwInBufferSize != 0) || (lpOutBuffer == nullptr && dwOutBufferSize != 0) ||
        dwInBufferSize > STANDIN_WIRE_MAX_REQUEST || dwOutBufferSize > STANDIN_WIRE_MAX_REPLY) {
        return InvalidArgument;
    }

    packet.resize(STANDIN_WIRE_MESSAGE_HEADER + dwInBufferSize);
    StandinWirePutUlong(packet.data(), dwOutBufferSize);
    if (dwInBufferSize != 0) {
        memcpy(packet.data() + STANDIN_WIRE_MESSAGE_HEADER, lpInBuffer, dwInBufferSize);
    }
    // One more byte than a valid reply can have, to see one that is longer.
    reply.resize(STANDIN_WIRE_REPLY_HEADER + dwOutBufferSize + 1);

    ULONGLONG number;
    {
        std::lock_guard<std::mutex> sendGuard(port->SendLock);
        {
            std::lock_guard<std::mutex> guard(port->Lock);
            if (port->Closing) {
                return InvalidHandle;
            }
            if (port->Broken) {
                return NotConnected;
            }
            number = port->NextSent++;
            port->Outstanding++;
        }
        if (!StandinWireSend(port->Fd, packet.data(), packet.size())) {
            //
            // Nothing of this message reached the machine (a packet goes
            // whole or not at all), so no answer of it will come: its number
            // is given back, which no other send has taken meanwhile.
            //
            std::lock_guard<std::mutex> guard(port->Lock);
            port->NextSent--;
            port->Outstanding--;
            port->Changed.notify_all();
            return NotConnected;
        }
    }
    {
        std::unique_lock<std::mutex> guard(port->Lock);
        port->Changed.wait(guard, [&] { return port->NextAnswered == number || port->Broken; });
        if (port->Broken) {
            // An earlier answer could not be read: the socket carries none.
            port->Outstanding--;
            port->Changed.notify_all();
            return NotConnected;
        }
    }
    // Its turn: the next packet on the socket is this message's answer.
    received = StandinWireReceive(port->Fd, reply.data(), reply.size());
    FinishTurn(*port, received <= 0);
    if (received <= 0) {
        return NotConnected;
    }
    if (received < static_cast<ssize_t>(STANDIN_WIRE_REPLY_HEADER) || received >= static_cast<ssize_t>(reply.size())) {
        return InvalidData;
    }
    hr = static_cast<HRESULT>(StandinWireGetUlong(reply.data()));
    returned = StandinWireGetUlong(reply.data() + 4);
    if (returned > dwOutBufferSize || static_cast<size_t>(received) != STANDIN_WIRE_REPLY_HEADER + returned) {
        return InvalidData;
    }
    if (returned != 0) {
        memcpy(lpOutBuffer, reply.data() + STANDIN_WIRE_REPLY_HEADER, returned);
    }
    *lpBytesReturned = returned;
    if (StandinUserInjectFault("FilterSendMessageBytesReturned", &dwClaimed)) {
        *lpBytesReturned = dwClaimed;
    }
    return hr;
}

BOOL StandinFltlibIsPortHandle(HANDLE hObject)
{
    return ReferencePort(hObject) != nullptr ? TRUE : FALSE;
}

BOOL StandinFltlibClosePortHandle(HANDLE hObject)
{
    std::shared_ptr<PortConnection> port;
    {
        HandleTable &table = Handles();
        std::lock_guard<std::mutex> guard(table.Lock);
        auto it = table.Ports.find(reinterpret_cast<uintptr_t>(hObject));
        if (it == table.Ports.end()) {
            return FALSE;
        }
        port = it->second;
        table.Ports.erase(it);
    }

    //
    // Sends under way take their answers first; then shut the connection
    // down and wait until the machine closes its end, which it does once the
    // driver has been told of the disconnect.
    //
    {
        std::unique_lock<std::mutex> guard(port->Lock);
        port->Closing = true;
        port->Changed.wait(guard, [&] { return port->Outstanding == 0; });
    }
    std::lock_guard<std::mutex> guard(port->SendLock);
    shutdown(port->Fd, SHUT_WR);
    for (;;) {
        UCHAR discard[64];
        ssize_t received = recv(port->Fd, discard, sizeof discard, 0);
        if (received == 0 || (received < 0 && errno != EINTR)) {
            break;
        }
    }
    close(port->Fd);
    port->Fd = -1;
    return TRUE;
}
