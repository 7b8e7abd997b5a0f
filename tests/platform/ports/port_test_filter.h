/*++

Module Name:

    port_test_filter.h

Abstract:

    A small filter of the tests' own with communication-port callbacks that
    record what the Filter Manager hands them.  Like a driver it keeps one
    pool block per connection holding its client port, and closes that port
    in its disconnect callback (unless a test tells it not to).

    By default a message is echoed: the first min(input, output) bytes of the
    request are copied into the reply, which returns that many bytes, with
    STATUS_SUCCESS.  A request of at least 8 bytes that begins with
    EchoStatusMagic returns, instead, the NTSTATUS in its bytes 4 to 7.

--*/

#pragma once

#include <fltKernel.h>
#include <standin/pool.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PORT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PORT_TEST_ASAN 1
#endif
#endif

namespace porttest
{

constexpr ULONG CookieTag = STANDIN_TAG('P', 'T', 'c', 'k');
constexpr ULONG EchoStatusMagic = 0x53545441; // "ATTS"

struct Cookie {
    PFLT_PORT ClientPort;
    ULONG Serial;
};

//
// What one callback saw of a buffer.
//
struct BufferSeen {
    bool Null = true;
    ULONG Length = 0;
    std::vector<UCHAR> Bytes;    // input buffers only
    bool PoisonedBeyond = false; // the byte after the buffer is not the driver's (ASan builds)
};

struct MessageSeen {
    BufferSeen Input;
    BufferSeen Output;
};

struct ConnectSeen {
    PVOID ServerPortCookie = nullptr;
    BufferSeen Context;
};

using MessageHandler = std::function<NTSTATUS(Cookie *ConnectionCookie, PVOID InputBuffer, ULONG InputBufferLength,
                                              PVOID OutputBuffer, ULONG OutputBufferLength, PULONG Returned)>;

class TestFilter
{
public:
    TestFilter();
    ~TestFilter();

    NTSTATUS Register();
    // Closes the server ports the test left open and unregisters.
    void Unregister();
    bool Registered() const { return Filter != nullptr; }
    PFLT_FILTER Handle() const { return Filter; }

    NTSTATUS CreatePort(const char16_t *Name, LONG MaxConnections, PFLT_PORT *ServerPort,
                        PVOID ServerPortCookie = nullptr);
    void ClosePort(PFLT_PORT *ServerPort);

    // Behaviour of the callbacks from now on.
    void SetConnectStatus(NTSTATUS Status);
    void SetCloseInDisconnect(bool Close);
    void SetMessageHandler(MessageHandler Handler);

    // The server ends every connection it has: FltCloseClientPort on each.
    void CloseClientPorts();

    ULONG Connects() const;
    ULONG Disconnects() const;
    std::vector<ConnectSeen> ConnectsSeen() const;
    std::vector<MessageSeen> MessagesSeen() const;

    // Waits until Disconnects() is at least Count; false after a minute
    // (a hang, not a measure of speed).
    bool WaitForDisconnects(ULONG Count) const;

    static NTSTATUS FLTAPI ConnectNotify(PFLT_PORT ClientPort, PVOID ServerPortCookie, PVOID ConnectionContext,
                                         ULONG SizeOfContext, PVOID *ConnectionPortCookie);
    static VOID FLTAPI DisconnectNotify(PVOID ConnectionCookie);
    static NTSTATUS FLTAPI MessageNotify(PVOID PortCookie, PVOID InputBuffer, ULONG InputBufferLength,
                                         PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength);

private:
    static NTSTATUS FLTAPI Unload(FLT_FILTER_UNLOAD_FLAGS Flags);

    DRIVER_OBJECT Driver{};
    PFLT_FILTER Filter = nullptr;
    std::vector<PFLT_PORT> OpenPorts;

    mutable std::mutex Lock;
    mutable std::condition_variable Changed;
    NTSTATUS ConnectStatus = STATUS_SUCCESS;
    bool CloseInDisconnect = true;
    MessageHandler OnMessage;
    ULONG ConnectCount = 0;
    ULONG DisconnectCount = 0;
    ULONG NextSerial = 1;
    std::vector<Cookie *> LiveCookies;
    std::vector<ConnectSeen> Connections;
    std::vector<MessageSeen> Messages;
};

//
// Request bytes that no two sizes or seeds share, and the request that makes
// the test filter answer with Status.
//
inline std::vector<UCHAR> Pattern(size_t Size, UCHAR Seed)
{
    std::vector<UCHAR> bytes(Size);
    for (size_t i = 0; i < Size; i++) {
        bytes[i] = static_cast<UCHAR>(Seed + i * 7);
    }
    return bytes;
}

inline std::vector<UCHAR> StatusRequest(NTSTATUS Status)
{
    std::vector<UCHAR> request(8);
    ULONG magic = EchoStatusMagic;
    memcpy(request.data(), &magic, 4);
    memcpy(request.data() + 4, &Status, 4);
    return request;
}

} // namespace porttest
