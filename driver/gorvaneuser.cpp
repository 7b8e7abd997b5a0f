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

//
// On the platform an access to a client's memory may wait while the page is
// brought in.  The stand-in lets its tests act at that moment: each routine
// below announces its access first (standin/verify.h).  The platform's build
// has nothing here.
//
#if defined(STANDIN_PLATFORM)
#include <standin/verify.h>
#define GV_CLIENT_MEMORY_ACCESS(Routine) StandinClientMemoryAccess(Routine)
#else
#define GV_CLIENT_MEMORY_ACCESS(Routine) ((void)0)
#endif

/*++

Routine Description:

    Copies Length bytes of client memory into the driver's own.  Each source
    byte is read once, by a volatile load, so the compiler can neither read a
    byte again nor widen the reads beyond the source.

--*/
DECLSPEC_NOINLINE GV_CLIENT_MEMORY_READ VOID
CaptureFromClient(_Out_writes_bytes_all_(Length) PVOID Destination, _In_reads_bytes_(Length) const VOID *Source,
                  _In_ SIZE_T Length)
{
    const volatile UCHAR *pSource = (const volatile UCHAR *)Source;
    PUCHAR pDestination = (PUCHAR)Destination;
    SIZE_T i;

    PAGED_CODE();

    GV_CLIENT_MEMORY_ACCESS("CaptureFromClient");

    for (i = 0; i < Length; i++) {
        pDestination[i] = pSource[i];
    }
}

/*++

Routine Description:

    Copies Length bytes of the driver's memory into client memory.  The
    driver only writes there, by lengths it computed itself; it never reads
    back what it wrote.

--*/
DECLSPEC_NOINLINE VOID
CopyToClient(_Out_writes_bytes_all_(Length) PVOID Destination, _In_reads_bytes_(Length) const VOID *Source,
             _In_ SIZE_T Length)
{
    PAGED_CODE();

    GV_CLIENT_MEMORY_ACCESS("CopyToClient");
    RtlCopyMemory(Destination, Source, Length);
}

/*++

Routine Description:

    Fills Length bytes of client memory with zeros.

--*/
DECLSPEC_NOINLINE VOID
ZeroClientMemory(_Out_writes_bytes_all_(Length) PVOID Destination, _In_ SIZE_T Length)
{
    PAGED_CODE();

    GV_CLIENT_MEMORY_ACCESS("ZeroClientMemory");
    RtlZeroMemory(Destination, Length);
}
