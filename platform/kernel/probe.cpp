/*++

Module Name:

    probe.cpp

Abstract:

    ProbeForRead and ProbeForWrite: the judgement of a range of a user-mode
    client's memory before a driver reaches it.  The stand-in's only client
    memory is the buffers of the port message that the calling thread
    delivers (SetClientBuffers), so a probe checks the range against them; a
    range that is not the client's, which the platform answers with an
    exception, is a violation here.  Each probe is a platform call, so the
    platform-call hook sees every access a driver makes to a client's memory.

Environment:

    Stand-in platform, kernel side.

--*/

#include <fltKernel.h>
#include <standin/verify.h>

#include <cstdint>

#include "kernel_internal.h"

namespace
{

thread_local const standin::kernel::ClientBuffers *CurrentClientBuffers = nullptr;

// Whether [Start, Start + Length) lies inside the Size bytes at Base.
bool Inside(uintptr_t Start, SIZE_T Length, const void *Base, SIZE_T Size)
{
    uintptr_t base = reinterpret_cast<uintptr_t>(Base);
    return Base != nullptr && Start >= base && Length <= Size && Start - base <= Size - Length;
}

void Probe(PCSTR Routine, const volatile void *Address, SIZE_T Length, ULONG Alignment, bool Write)
{
    if (Length == 0) {
        return;
    }
    uintptr_t start = reinterpret_cast<uintptr_t>(Address);
    if (Alignment != 1 && Alignment != 2 && Alignment != 4 && Alignment != 8 && Alignment != 16) {
        StandinReportViolation("probe", "%s with alignment %u: it must be 1, 2, 4, 8 or 16", Routine,
                               static_cast<unsigned>(Alignment));
        return;
    }
    if ((start & (Alignment - 1)) != 0) {
        StandinReportViolation("probe", "%s of %p is not aligned to %u bytes", Routine,
                               const_cast<const void *>(Address), static_cast<unsigned>(Alignment));
        return;
    }
    const standin::kernel::ClientBuffers *client = CurrentClientBuffers;
    if (client == nullptr) {
        StandinReportViolation("probe",
                               "%s of %zu bytes at %p outside the delivery of a port message: no client memory is "
                               "there",
                               Routine, static_cast<size_t>(Length), const_cast<const void *>(Address));
        return;
    }
    if ((!Write && Inside(start, Length, client->Request, client->RequestSize)) ||
        Inside(start, Length, client->Reply, client->ReplySize)) {
        return;
    }
    StandinReportViolation("probe",
                           "%s of %zu bytes at %p is not inside the client's %s (request %p, %zu bytes; reply %p, "
                           "%zu bytes)",
                           Routine, static_cast<size_t>(Length), const_cast<const void *>(Address),
                           Write ? "reply buffer" : "buffers", client->Request,
                           static_cast<size_t>(client->RequestSize), client->Reply,
                           static_cast<size_t>(client->ReplySize));
}

} // namespace

namespace standin::kernel
{
const ClientBuffers *SetClientBuffers(const ClientBuffers *Buffers)
{
    const ClientBuffers *previous = CurrentClientBuffers;
    CurrentClientBuffers = Buffers;
    return previous;
}
} // namespace standin::kernel

extern "C" {

VOID StandinSetDirectClientBuffers(PCVOID Request, SIZE_T RequestSize, PVOID Reply, SIZE_T ReplySize)
{
    thread_local standin::kernel::ClientBuffers Direct;
    if (Request == nullptr && Reply == nullptr) {
        if (CurrentClientBuffers == &Direct) {
            CurrentClientBuffers = nullptr;
        }
        return;
    }
    Direct = {Request, RequestSize, Reply, ReplySize};
    CurrentClientBuffers = &Direct;
}

NTKERNELAPI VOID NTAPI ProbeForRead(const volatile VOID *Address, SIZE_T Length, ULONG Alignment)
{
    STANDIN_PLATFORM_CALL();
    Probe("ProbeForRead", Address, Length, Alignment, false);
}

NTKERNELAPI VOID NTAPI ProbeForWrite(volatile VOID *Address, SIZE_T Length, ULONG Alignment)
{
    STANDIN_PLATFORM_CALL();
    Probe("ProbeForWrite", Address, Length, Alignment, true);
}

} // extern "C"
