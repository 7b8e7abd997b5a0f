/*++

Module Name:

    kernel_internal.h

Abstract:

    What the parts of the stand-in kernel tell each other: the handle table
    shared by registry keys and tokens, the per-part reset and leak reports
    that StandinResetAll and StandinDescribeLeaks gather, and a few helpers for
    UTF-16 text.

Environment:

    Stand-in platform, inside the standin library only.

--*/

#pragma once

#include <fltKernel.h>
#include <standin/verify.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace standin::kernel
{

//
// The platform-call hook (StandinSetPlatformCallHook).  Every routine that
// the hook covers starts with STANDIN_PLATFORM_CALL(), so that a test can act
// at that moment; without a hook the cost is one relaxed load.
//
extern std::atomic<STANDIN_PLATFORM_CALL_HOOK> PlatformCallHook;

// The call itself, out of line, so that the routines keep their fast shape.
[[gnu::cold, gnu::noinline]] void CallPlatformCallHook(STANDIN_PLATFORM_CALL_HOOK Hook, PCSTR Routine);

inline void PlatformCall(PCSTR Routine)
{
    STANDIN_PLATFORM_CALL_HOOK hook = PlatformCallHook.load(std::memory_order_relaxed);
    if (__builtin_expect(hook != nullptr, 0)) {
        CallPlatformCallHook(hook, Routine);
    }
}

#define STANDIN_PLATFORM_CALL() ::standin::kernel::PlatformCall(__func__)

//
// The client memory of the port message that the calling thread delivers
// to a driver (platform/fltmgr/port.cpp sets it around the driver's
// MessageNotify and puts back what was there before): what ProbeForRead and
// ProbeForWrite accept (probe.cpp).  The request may be read, the reply
// buffer read or written.  NULL on every other thread and moment.
//
struct ClientBuffers {
    const void *Request;
    SIZE_T RequestSize;
    void *Reply;
    SIZE_T ReplySize;
};

const ClientBuffers *SetClientBuffers(const ClientBuffers *Buffers);

//
// Handles.  Every kernel handle names one object of one kind; ZwClose closes
// either kind.  Handle values are never reused, so a handle closed twice is
// always recognised.
//
enum class HandleKind { RegistryKey, Token };

struct HandleObject {
    virtual ~HandleObject() = default;
    // One line for the leak report, fixed when the handle is made.
    virtual std::string Describe() const = 0;
};

HANDLE InsertHandle(HandleKind Kind, std::shared_ptr<HandleObject> Object, ACCESS_MASK GrantedAccess);

// The object behind Handle if it is open and of that kind, else nullptr.
std::shared_ptr<HandleObject> ReferenceHandle(HANDLE Handle, HandleKind Kind, ACCESS_MASK *GrantedAccess);

// Calls Use with the object behind Handle and the access granted, while the
// handle cannot be closed, and returns what Use returns; without taking a
// reference to the object.  STATUS_INVALID_HANDLE if Handle is not an open
// handle of that kind.  Use must not open or close handles.
NTSTATUS UseHandle(HANDLE Handle, HandleKind Kind,
                   NTSTATUS (*Use)(HandleObject &Object, ACCESS_MASK GrantedAccess, PVOID Context), PVOID Context);

ULONG OpenHandleCount(HandleKind Kind);
ULONG OpenHandleCountAll();
void DescribeHandles(std::string &Out);
void ResetHandles();

//
// Resets of the kernel's own parts, called by StandinResetAll after the hooks
// of the other subsystems (which may still free pool blocks or close handles).
//
void ResetRegistry();
void ResetSecurity();
void ResetResources();
void ResetPool();

//
// Leak reports of the kernel's own parts: how many objects are left, and one
// line per object appended to Out.
//
ULONG PoolLeakCount();
void DescribePoolLeaks(std::string &Out);
ULONG ResourceLeakCount();
void DescribeResourceLeaks(std::string &Out);

//
// Text helpers.
//
std::u16string UpcaseString(std::u16string_view Text);
std::string Utf16ToUtf8(std::u16string_view Text);
std::string DescribeSid(PSID Sid); // S-1-... or "(invalid SID)"

} // namespace standin::kernel
