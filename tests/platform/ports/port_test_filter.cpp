/*++

Module Name:

    port_test_filter.cpp

Abstract:

    The tests' own filter with communication-port callbacks.

--*/

#include "port_test_filter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#if defined(PORT_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace porttest
{
namespace
{

// Registers a minifilter for the tests, opens communication ports on it and records what the port
// callbacks receive. The static callbacks get no object pointer, so they reach the filter through
// Current, which Register sets before any port can exist. ConnectNotify hands out a pool-allocated
// cookie per accepted connection, MessageNotify answers messages, and DisconnectNotify frees the
// cookie. Recorded data, settings and counters are shared with the test threads under Lock, while
// OpenPorts is handled without it. Call Register first, then CreatePort, and Unregister before the
// object is destroyed.
TestFilter *Current = nullptr; // the registered test filter (one at a time)

// Snapshots a callback buffer so that a test can examine it after the callback has returned.
// Without KeepBytes, just the length and whether the pointer was null are recorded.
BufferSeen See(PVOID Buffer, ULONG Length, bool KeepBytes)
{
    BufferSeen seen;
    seen.Null = Buffer == nullptr;
    seen.Length = Length;
    if (Buffer != nullptr && KeepBytes) {
        seen.Bytes.assign(static_cast<UCHAR *>(Buffer), static_cast<UCHAR *>(Buffer) + Length);
    }
#if defined(PORT_TEST_ASAN)
    if (Buffer != nullptr) {
        // Tests the first byte past the end, so a 16-byte buffer is probed at offset 16. A
        // poisoned byte there means that an overrun by the callback would be detected.
        seen.PoisonedBeyond = __asan_address_is_poisoned(static_cast<UCHAR *>(Buffer) + Length) != 0;
    }
#endif
    return seen;
}

} // namespace

TestFilter::TestFilter() = default;

TestFilter::~TestFilter()
{
    // Another instance may have registered since, and its pointer must stay in place.
    if (Current == this) {
        Current = nullptr;
    }
}

NTSTATUS TestFilter::Register()
{
    static const FLT_REGISTRATION registration = {
        sizeof(FLT_REGISTRATION), // Size
        FLT_REGISTRATION_VERSION, // Version
        0,                        // Flags
        NULL,                     // ContextRegistration
        NULL,                     // OperationRegistration
        Unload,                   // FilterUnloadCallback
        NULL,                     // InstanceSetupCallback
        NULL,                     // InstanceQueryTeardownCallback
        NULL,                     // InstanceTeardownStartCallback
        NULL,                     // InstanceTeardownCompleteCallback
        NULL,                     // GenerateFileNameCallback
        NULL,                     // NormalizeNameComponentCallback
        NULL,                     // NormalizeContextCleanupCallback
    };
    // Set before registration so that a callback arriving early finds the object. It stays set if
    // registration fails, until the destructor clears it.
    Current = this;
    NTSTATUS status = FltRegisterFilter(&Driver, &registration, &Filter);
    if (!NT_SUCCESS(status)) {
        Filter = nullptr;
    }
    return status;
}

// Closes the server ports before unregistering, so no new connection can arrive during teardown.
// Emptying the list and nulling Filter makes a second call do nothing, which matters because both
// Unload and a test may call this.
void TestFilter::Unregister()
{
    for (PFLT_PORT port : OpenPorts) {
        FltCloseCommunicationPort(port);
    }
    OpenPorts.clear();
    if (Filter != nullptr) {
        FltUnregisterFilter(Filter);
        Filter = nullptr;
    }
}

NTSTATUS TestFilter::CreatePort(const char16_t *Name, LONG MaxConnections, PFLT_PORT *ServerPort,
                                PVOID ServerPortCookie)
{
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    *ServerPort = nullptr;
    status = FltBuildDefaultSecurityDescriptor(&pSecurity, FLT_PORT_ALL_ACCESS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    name.Buffer = const_cast<PWCH>(Name);
    // UNICODE_STRING lengths are in bytes without a terminator: a name of 5 characters gives 10.
    name.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(Name) * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, pSecurity);
    status = FltCreateCommunicationPort(Filter, ServerPort, &attributes, ServerPortCookie, ConnectNotify,
                                        DisconnectNotify, MessageNotify, MaxConnections);
    // The attributes only point to the descriptor, so it must live until the create call returns,
    // and it is freed whether or not that call succeeded.
    FltFreeSecurityDescriptor(pSecurity);
    if (NT_SUCCESS(status)) {
        OpenPorts.push_back(*ServerPort);
    }
    return status;
}

void TestFilter::ClosePort(PFLT_PORT *ServerPort)
{
    // Forgetting the port here keeps Unregister from closing it a second time.
    auto it = std::find(OpenPorts.begin(), OpenPorts.end(), *ServerPort);
    if (it != OpenPorts.end()) {
        OpenPorts.erase(it);
    }
    FltCloseCommunicationPort(*ServerPort);
    *ServerPort = nullptr;
}

void TestFilter::SetConnectStatus(NTSTATUS Status)
{
    std::lock_guard<std::mutex> guard(Lock);
    ConnectStatus = Status;
}

void TestFilter::SetCloseInDisconnect(bool Close)
{
    std::lock_guard<std::mutex> guard(Lock);
    CloseInDisconnect = Close;
}

void TestFilter::SetMessageHandler(MessageHandler Handler)
{
    std::lock_guard<std::mutex> guard(Lock);
    OnMessage = std::move(Handler);
}

void TestFilter::CloseClientPorts()
{
    // The list is copied and Lock released before closing, because a close can lead to
    // DisconnectNotify, which takes the same non-recursive mutex and edits LiveCookies.
    std::vector<Cookie *> cookies;
    {
        std::lock_guard<std::mutex> guard(Lock);
        cookies = LiveCookies;
    }
    for (Cookie *cookie : cookies) {
        FltCloseClientPort(Filter, &cookie->ClientPort);
    }
}

ULONG TestFilter::Connects() const
{
    std::lock_guard<std::mutex> guard(Lock);
    return ConnectCount;
}

ULONG TestFilter::Disconnects() const
{
    std::lock_guard<std::mutex> guard(Lock);
    return DisconnectCount;
}

std::vector<ConnectSeen> TestFilter::ConnectsSeen() const
{
    std::lock_guard<std::mutex> guard(Lock);
    return Connections;
}

std::vector<MessageSeen> TestFilter::MessagesSeen() const
{
    std::lock_guard<std::mutex> guard(Lock);
    return Messages;
}

bool TestFilter::WaitForDisconnects(ULONG Count) const
{
    std::unique_lock<std::mutex> lock(Lock);
    // DisconnectCount is a running total, so Count covers disconnects since the object was
    // created, and one already reached returns at once. The result is false if a minute passes
    // first.
    return Changed.wait_for(lock, std::chrono::minutes(1), [&] { return DisconnectCount >= Count; });
}

NTSTATUS FLTAPI TestFilter::ConnectNotify(PFLT_PORT ClientPort, PVOID ServerPortCookie, PVOID ConnectionContext,
                                          ULONG SizeOfContext, PVOID *ConnectionPortCookie)
{
    TestFilter *self = Current;
    ConnectSeen seen;
    seen.ServerPortCookie = ServerPortCookie;
    seen.Context = See(ConnectionContext, SizeOfContext, true);

    std::lock_guard<std::mutex> guard(self->Lock);
    // Recorded before the outcome is decided, so refused attempts show up in ConnectsSeen but not
    // in Connects.
    self->Connections.push_back(seen);
    if (!NT_SUCCESS(self->ConnectStatus)) {
        return self->ConnectStatus;
    }
    auto *pCookie = static_cast<Cookie *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Cookie), CookieTag));
    if (pCookie == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pCookie->ClientPort = ClientPort;
    pCookie->Serial = self->NextSerial++;
    self->LiveCookies.push_back(pCookie);
    self->ConnectCount++;
    *ConnectionPortCookie = pCookie;
    return STATUS_SUCCESS;
}

VOID FLTAPI TestFilter::DisconnectNotify(PVOID ConnectionCookie)
{
    TestFilter *self = Current;
    auto *pCookie = static_cast<Cookie *>(ConnectionCookie);
    bool close;
    {
        std::lock_guard<std::mutex> guard(self->Lock);
        close = self->CloseInDisconnect;
        // The cookie must still be listed, as erase needs a valid element.
        self->LiveCookies.erase(std::find(self->LiveCookies.begin(), self->LiveCookies.end(), pCookie));
    }
    if (close) {
        // Runs outside Lock and before the free, since the call is given the address of a field
        // inside the cookie.
        FltCloseClientPort(self->Filter, &pCookie->ClientPort);
    }
    ExFreePoolWithTag(pCookie, 0);

    std::lock_guard<std::mutex> guard(self->Lock);
    // Counted last, so a test woken by WaitForDisconnects knows that the cookie has already been
    // unlisted and freed.
    self->DisconnectCount++;
    self->Changed.notify_all();
}

NTSTATUS FLTAPI TestFilter::MessageNotify(PVOID PortCookie, PVOID InputBuffer, ULONG InputBufferLength,
                                          PVOID OutputBuffer, ULONG OutputBufferLength, PULONG ReturnOutputBufferLength)
{
    TestFilter *self = Current;
    MessageSeen seen;
    MessageHandler handler;

    seen.Input = See(InputBuffer, InputBufferLength, true);
    seen.Output = See(OutputBuffer, OutputBufferLength, false);
    {
        std::lock_guard<std::mutex> guard(self->Lock);
        self->Messages.push_back(seen);
        // A copy lets the handler run without Lock, so it may call the accessors or replace itself
        // without deadlocking.
        handler = self->OnMessage;
    }
    if (handler) {
        return handler(static_cast<Cookie *>(PortCookie), InputBuffer, InputBufferLength, OutputBuffer,
                       OutputBufferLength, ReturnOutputBufferLength);
    }

    ULONG magic = 0;
    // A status request needs 8 bytes: the magic in the first 4 and the status to return in the
    // next 4. Shorter input leaves magic at zero.
    if (InputBufferLength >= 8) {
        memcpy(&magic, InputBuffer, sizeof magic);
    }
    if (magic == EchoStatusMagic) {
        NTSTATUS status;
        memcpy(&status, static_cast<UCHAR *>(InputBuffer) + 4, sizeof status);
        *ReturnOutputBufferLength = 0;
        return status;
    }
    // Default reply is an echo cut to the smaller buffer: 12 bytes in with room for 8 returns 8. A
    // zero count skips the copy, as the pointers may then be null.
    ULONG count = std::min(InputBufferLength, OutputBufferLength);
    if (count != 0) {
        memcpy(OutputBuffer, InputBuffer, count);
    }
    *ReturnOutputBufferLength = count;
    return STATUS_SUCCESS;
}

NTSTATUS FLTAPI TestFilter::Unload(FLT_FILTER_UNLOAD_FLAGS Flags)
{
    UNREFERENCED_PARAMETER(Flags);
    if (Current != nullptr) {
        Current->Unregister();
    }
    return STATUS_SUCCESS;
}

} // namespace porttest
