/*++

Module Name:

    verify.cpp

Abstract:

    The stand-in as a verifier: violation reports, the reset that gives every
    test a fresh platform, the leak report, assertions and the IRQL checks.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/verify.h>

#include <fltKernel.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kernel_internal.h"

namespace
{

void DefaultViolationHandler(PCSTR Subsystem, PCSTR Message)
{
    fprintf(stderr, "standin: %s: %s\n", Subsystem, Message);
    fflush(stderr);
    abort();
}

std::atomic<STANDIN_VIOLATION_HANDLER> ViolationHandler{DefaultViolationHandler};

struct Hooks {
    std::mutex Lock;
    std::vector<STANDIN_RESET_HOOK> Reset;
    std::vector<STANDIN_LEAK_HOOK> Leak;
};

// Other subsystems register from their own static initialisers, so the hook
// lists must exist before any of them runs; they are never destroyed.
Hooks &TheHooks()
{
    static Hooks *hooks = new Hooks;
    return *hooks;
}

std::vector<STANDIN_LEAK_HOOK> LeakHooks()
{
    Hooks &hooks = TheHooks();
    std::lock_guard guard(hooks.Lock);
    return hooks.Leak;
}

// The whole leak report; returns the number of objects left.
ULONG CollectLeaks(std::string *Text)
{
    using namespace standin::kernel;
    ULONG count = PoolLeakCount() + OpenHandleCountAll() + ResourceLeakCount();
    if (Text != nullptr) {
        DescribePoolLeaks(*Text);
        DescribeHandles(*Text);
        DescribeResourceLeaks(*Text);
    }
    for (STANDIN_LEAK_HOOK hook : LeakHooks()) {
        if (Text == nullptr) {
            count += hook(nullptr, 0);
            continue;
        }
        // A hook reports its count, not its text's length: grow the buffer
        // until the text no longer fills it.
        std::vector<CHAR> buffer(4096);
        ULONG hookCount = 0;
        for (;;) {
            buffer.assign(buffer.size(), '\0');
            hookCount = hook(buffer.data(), buffer.size());
            buffer.back() = '\0';
            if (strlen(buffer.data()) < buffer.size() - 1 || buffer.size() >= (1u << 20)) {
                break;
            }
            buffer.resize(buffer.size() * 2);
        }
        count += hookCount;
        *Text += buffer.data();
    }
    return count;
}

} // namespace

namespace standin::kernel
{
std::atomic<STANDIN_PLATFORM_CALL_HOOK> PlatformCallHook{nullptr};

void CallPlatformCallHook(STANDIN_PLATFORM_CALL_HOOK Hook, PCSTR Routine)
{
    Hook(Routine);
}
} // namespace standin::kernel

extern "C" {

STANDIN_PLATFORM_CALL_HOOK StandinSetPlatformCallHook(STANDIN_PLATFORM_CALL_HOOK Hook)
{
    return standin::kernel::PlatformCallHook.exchange(Hook);
}

VOID StandinReportViolation(PCSTR Subsystem, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, Format, copy);
    va_end(copy);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        vsnprintf(message.data(), message.size() + 1, Format, args);
    }
    va_end(args);
    ViolationHandler.load()(Subsystem != nullptr ? Subsystem : "?", message.c_str());
}

STANDIN_VIOLATION_HANDLER StandinSetViolationHandler(STANDIN_VIOLATION_HANDLER Handler)
{
    return ViolationHandler.exchange(Handler != nullptr ? Handler : DefaultViolationHandler);
}

VOID StandinRegisterResetHook(STANDIN_RESET_HOOK Hook)
{
    Hooks &hooks = TheHooks();
    std::lock_guard guard(hooks.Lock);
    hooks.Reset.push_back(Hook);
}

VOID StandinRegisterLeakHook(STANDIN_LEAK_HOOK Hook)
{
    Hooks &hooks = TheHooks();
    std::lock_guard guard(hooks.Lock);
    hooks.Leak.push_back(Hook);
}

VOID StandinResetAll(VOID)
{
    std::vector<STANDIN_RESET_HOOK> resets;
    {
        Hooks &hooks = TheHooks();
        std::lock_guard guard(hooks.Lock);
        resets = hooks.Reset;
    }
    for (STANDIN_RESET_HOOK hook : resets) {
        hook();
    }
    using namespace standin::kernel;
    PlatformCallHook.store(nullptr);
    ResetHandles();
    ResetRegistry();
    ResetSecurity();
    ResetResources();
    ResetPool();
}

ULONG StandinLeakCount(VOID)
{
    return CollectLeaks(nullptr);
}

SIZE_T StandinDescribeLeaks(PCHAR Buffer, SIZE_T Size)
{
    std::string text;
    CollectLeaks(&text);
    if (Buffer != nullptr && Size > 0) {
        SIZE_T copied = text.size() < Size ? text.size() : Size - 1;
        memcpy(Buffer, text.data(), copied);
        Buffer[copied] = '\0';
    }
    return text.size();
}

NTSYSAPI VOID NTAPI RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PSTR MutableMessage)
{
    PCSTR expression = VoidFailedAssertion != nullptr ? static_cast<PCSTR>(VoidFailedAssertion) : "?";
    PCSTR file = VoidFileName != nullptr ? static_cast<PCSTR>(VoidFileName) : "?";
    if (MutableMessage != nullptr) {
        StandinReportViolation("assert", "%s: %s, file %s, line %u", MutableMessage, expression, file,
                               static_cast<unsigned>(LineNumber));
    } else {
        StandinReportViolation("assert", "%s, file %s, line %u", expression, file, static_cast<unsigned>(LineNumber));
    }
}

//
// Every thread of the stand-in runs at PASSIVE_LEVEL: it has no spin locks,
// DPCs or interrupts to raise the level.
//
NTKERNELAPI KIRQL KeGetCurrentIrql(VOID)
{
    return PASSIVE_LEVEL;
}

NTKERNELAPI VOID StandinPagedCodeCheck(PCSTR File, ULONG Line)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > APC_LEVEL) {
        StandinReportViolation("irql", "paged code runs at IRQL %u, file %s, line %u", static_cast<unsigned>(irql),
                               File != nullptr ? File : "?", static_cast<unsigned>(Line));
    }
}

} // extern "C"
