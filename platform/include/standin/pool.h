/*++

Module Name:

    standin/pool.h

Abstract:

    Controls and observations of the stand-in pool: every block is recorded with
    its pool type, tag and size; allocations can be made to fail.  New blocks
    are filled with 0xCD and freed blocks with 0xDD, so code that forgets to
    zero a block, or reads one after freeing it, sees garbage.  A block of 0
    bytes is a real block that must be freed.  Freeing with tag 0 frees a
    block of any tag; a nonzero tag must be the block's.  A double free, a
    foreign pointer or a wrong tag is a violation and frees nothing.

--*/

#pragma once

#include <fltKernel.h>

STANDIN_BEGIN_C

//
// A tag's four characters are the bytes of the ULONG in memory order.
//
#define STANDIN_TAG(a, b, c, d)                                                                                        \
    ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))

//
// The tag of the strings that RtlUpcaseUnicodeString allocates (paged pool)
// when asked to, and that RtlFreeUnicodeString frees: "RtlS".
//
#define STANDIN_RTL_STRING_TAG STANDIN_TAG('R', 't', 'l', 'S')

ULONG StandinPoolOutstandingCount(VOID);
ULONG StandinPoolOutstandingByTag(_In_ ULONG Tag);
SIZE_T StandinPoolOutstandingBytesByTag(_In_ ULONG Tag);

//
// TRUE when P is the start of an outstanding block; its type, tag and size are
// returned through the optional pointers.
//
BOOLEAN StandinPoolQueryBlock(_In_ PVOID P, _Out_opt_ POOL_TYPE *PoolType, _Out_opt_ PULONG Tag,
                              _Out_opt_ PSIZE_T Size);

//
// Allocation attempts (failed ones included) since the last reset, in all and
// by tag; tests use them to show that a path allocates nothing, or only what
// it must.
//
ULONG StandinPoolAllocationCount(VOID);
ULONG StandinPoolAllocationCountByTag(_In_ ULONG Tag);

//
// Fault injection.  StandinPoolFailNth(N) makes the Nth allocation attempt from
// now on fail (1 is the next one; 0 clears it).  StandinPoolFailTag makes every
// allocation of that tag fail until cleared.
//
VOID StandinPoolFailNth(_In_ ULONG N);
//
// TRUE once the allocation that StandinPoolFailNth chose has been made to
// fail, with its tag; FALSE until then (each StandinPoolFailNth starts over).
//
BOOLEAN StandinPoolFailedNth(_Out_opt_ PULONG Tag);
VOID StandinPoolFailTag(_In_ ULONG Tag, _In_ BOOLEAN Fail);
VOID StandinPoolClearFaults(VOID);

STANDIN_END_C
