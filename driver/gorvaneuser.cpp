/*++

Module Name:

    gorvaneuser.cpp

Abstract:

    The only routines that touch a port client's memory: the capture of what
    the driver reads from a request, and the writes of a listing into the
    client's reply buffer.

    The Filter Manager hands PortMessageNotify the client's own buffers.  The
    client's other threads may change them while the request is handled, and
    the client may free them or hand over memory that was never valid.  So
    the driver reads a request only by copying it into memory of its own, each
    byte once, and decides only by that copy; and every access runs inside
    GV_TRY, in a call: compilers for the platform's x86 guard the calls made
    inside a __try block, not the plain loads and stores of the routine that
    holds it.  That is also why these routines are never inlined.

    The capture also copies the records that lie in kernel memory (the
    registry value at start), so that every record takes one path.  None of
    these routines runs while TableLock is held: a client whose memory is
    slow to reach delays its own request, never a create.

    Each range of a client's memory is probed (ProbeForRead, ProbeForWrite)
    inside the same GV_TRY, right before it is copied, as the kit does for
    user buffers a driver reaches directly.  The Filter Manager has probed
    the whole request and reply buffers before PortMessageNotify runs, so on
    the platform the probe costs a compare and fails only where the driver's
    own lengths were wrong; it also makes the routines safe for any range
    their callers call a client's.  ProbeForRead reads nothing, so each
    byte of the request is still read once, by the copy (ProbeForWrite may
    touch the reply buffer, which decides nothing).  The probe is also
    the platform call at which the stand-in sees each access and its tests
    act, as a page-in would let the client's other threads run: the driver
    needs no header of the stand-in's for it.  A copy through RtlCopyMemory
    would not do: it is the compiler's memcpy on the platform, no call a
    platform observes, and it cannot promise one read of each byte.

Environment:

    Kernel mode, in the context of the client's thread.

--*/

#include "gorvane.h"

#ifdef GV_ALLOC_PRAGMA
#pragma alloc_text(PAGE, CaptureFromClient)
#pragma alloc_text(PAGE, CopyToClient)
#pragma alloc_text(PAGE, ZeroClientMemory)
#endif

//
// The client's memory is shared with the client's own threads, so a read of
// it can meet a write of theirs: that is the condition these routines exist
// for, not a race of the driver's.  A race detector (the stand-in's tests
// build with one) is told not to look at the reads.
//
#if defined(__SANITIZE_THREAD__)
#define GV_CLIENT_MEMORY_READ __attribute__((no_sanitize("thread")))
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GV_CLIENT_MEMORY_READ __attribute__((no_sanitize("thread")))
#endif
#endif
#ifndef GV_CLIENT_MEMORY_READ
#define GV_CLIENT_MEMORY_READ
#endif

/*++

Routine Description:

    Copies Length bytes of a record's memory into the driver's own.  Each
    source byte is read once, by a volatile load, so the compiler can neither
    read a byte again nor widen the reads beyond the source.

Arguments:

    Destination - driver memory of at least Length bytes.

    Source - the bytes to copy.

    Length - how many.

    RequestorMode - UserMode when Source is a port client's memory, which is
        probed first; KernelMode when it is the driver's own (the stored
        value read at start).  The mode goes with the memory, not with the
        thread: a commit on a client's thread may load the stored value.

--*/
DECLSPEC_NOINLINE GV_CLIENT_MEMORY_READ VOID
CaptureFromClient(_Out_writes_bytes_all_(Length) PVOID Destination, _In_reads_bytes_(Length) const VOID *Source,
                  _In_ SIZE_T Length, _In_ KPROCESSOR_MODE RequestorMode)
{
    const volatile UCHAR *pSource = (const volatile UCHAR *)Source;
    PUCHAR pDestination = (PUCHAR)Destination;
    SIZE_T i;

    PAGED_CODE();

    if (RequestorMode != KernelMode) {
        ProbeForRead(Source, Length, sizeof(UCHAR));
    }

    for (i = 0; i < Length; i++) {
        pDestination[i] = pSource[i];
    }
}

/*++

Routine Description:

    Copies Length bytes of the driver's memory into a reply buffer.  The
    driver only writes there, by lengths it computed itself; it never reads
    back what it wrote.

Arguments:

    RequestorMode - UserMode when Destination is a port client's memory,
        which is probed first; KernelMode when it is a kernel caller's.

--*/
DECLSPEC_NOINLINE VOID
CopyToClient(_Out_writes_bytes_all_(Length) PVOID Destination, _In_reads_bytes_(Length) const VOID *Source,
             _In_ SIZE_T Length, _In_ KPROCESSOR_MODE RequestorMode)
{
    PAGED_CODE();

    if (RequestorMode != KernelMode) {
        ProbeForWrite(Destination, Length, sizeof(UCHAR));
    }
    RtlCopyMemory(Destination, Source, Length);
}

/*++

Routine Description:

    Fills Length bytes of a reply buffer with zeros.

Arguments:

    RequestorMode - as for CopyToClient.

--*/
DECLSPEC_NOINLINE VOID
ZeroClientMemory(_Out_writes_bytes_all_(Length) PVOID Destination, _In_ SIZE_T Length,
                 _In_ KPROCESSOR_MODE RequestorMode)
{
    PAGED_CODE();

    if (RequestorMode != KernelMode) {
        ProbeForWrite(Destination, Length, sizeof(UCHAR));
    }
    RtlZeroMemory(Destination, Length);
}
