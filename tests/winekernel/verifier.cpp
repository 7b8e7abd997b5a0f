/*++

Module Name:

    verifier.cpp

Abstract:

    A verifier of the real Gorvane.sys image in Wine's kernel-driver host,
    part of the test Filter Manager (tests/winekernel/fltmgr.cpp): test
    only, never shipped.  When the test switches it on (the DWORD Enabled
    of HKLM\Software\GorvaneTest\Verifier), it stands between the driver
    and the kernel routines the image imports, by rewriting the image's
    import address table before DriverEntry runs:

    - special pool: every block the driver allocates lies at the end of
      pages of its own in an arena of this module, with a page that is
      never committed behind it; a freed block's pages are decommitted and
      given out again only once the arena's cursor has gone round; the
      slack before and after a block (the block starts 8-byte aligned)
      holds a pattern that its free checks.  A vectored exception handler
      names the block of a fault in the arena: past its end (overrun) or
      after its free (use after free);
    - low resources: with Sweep set, the first call at each call point (the
      routine and the return address in the image) of a pool allocation or
      a registry routine fails, once, and one point at most in each request
      (the start, each request of the control device, the unload), so that
      the driver meets one failure at a time, as the stand-in's sweep makes
      it; the points failed so far are kept in the key's Failed value, so
      that the test's next driver load fails the next points;
    - IRQL: the level is the one at which the Filter Manager delivers each
      callback, PASSIVE_LEVEL for all of them, raised only by the driver's
      own KfRaiseIrql or KeRaiseIrqlToDpcLevel; KeGetCurrentIrql answers it
      and every routine with a rule of its own checks it;
    - client memory: every ProbeForRead and ProbeForWrite names a range of
      the buffers of the message being delivered (the reply buffer alone
      for a write), at APC_LEVEL at most;
    - critical regions, resources and handles: every ERESOURCE acquired
      inside a critical region, none held and no region left open at
      return to the Filter Manager; every key and token handle the driver
      opens is closed by the unload.

    Every finding is a line "gvfltmgr: verifier: fault: CHECK: ..." naming
    the image's return address of the call (gorvane.sys+0xRVA), which the
    test turns into the routine; each load ends with one line of figures,
    "gvfltmgr: verifier: load: ...".

Environment:

    Kernel mode in winedevice.exe under Wine, 32-bit x86.

--*/

#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntifs.h>

#include "verifier.h"

extern "C" NTSYSAPI NTSTATUS NTAPI ZwProtectVirtualMemory(HANDLE Process, PVOID *Base, PSIZE_T Size, ULONG NewProtect,
                                                          PULONG OldProtect);
extern "C" NTSYSAPI NTSTATUS NTAPI LdrGetDllHandle(PCWSTR Path, PULONG Characteristics, PCUNICODE_STRING Name,
                                                   PVOID *Base);
extern "C" NTSYSAPI PVOID NTAPI RtlAddVectoredExceptionHandler(ULONG First, PVOID Handler);
extern "C" NTSYSAPI ULONG NTAPI RtlRemoveVectoredExceptionHandler(PVOID Handle);

#define VF_IMAGE L"gorvane.sys"
#define VF_KEY L"\\Registry\\Machine\\Software\\GorvaneTest\\Verifier"
// The unit in which memory is committed, decommitted and guarded on x86; the arena's sizes and
// offsets are multiples of it.
#define VF_PAGE 4096
// The whole range is reserved once, in VfAttach, and pages are committed block by block. A block
// costs its own pages plus one guard page, so an 8-byte block takes 2 pages of the 24576.
#define VF_ARENA_PAGES 24576 // 96 MB of address space
// Bounds the live blocks and the freed ones still remembered, taken together: the longer a freed
// record survives, the longer a late use or second free of its block can be named.
#define VF_MAX_RECORDS 16384
// Once this many points are recorded, ShouldFail injects no further failures.
#define VF_MAX_POINTS 1024
#define VF_MAX_HANDLES 64
#define VF_SLACK 0xABu
// Tags the buffer of ReadSetting. This module's own pool calls go through its own imports, which
// are not rewritten, so they do not land in the arena.
#define VF_TAG 0x66566B57u // "WkVf"
#define VF_LOW_STATUS STATUS_INSUFFICIENT_RESOURCES

/*++

    State.

--*/
enum VF_ROUTINE {
    // The values index RoutineNames and form the top byte of a call point. Since points are stored
    // in the registry between loads, renumbering a routine would make stored points match the
    // wrong one.
    VfrAllocate = 1,
    VfrCreateKey,
    VfrOpenKey,
    VfrQueryValueKey,
    VfrSetValueKey,
    VfrDeleteValueKey,
    VfrFlushKey,
    VfrQueryRegistryValues,
    VfrOpenProcessTokenEx,
};
// Indexed by VF_ROUTINE, so the order must follow the enum; the empty first entry stands for 0,
// which no routine uses.
static const char *const RoutineNames[] = {"",           "ExAllocatePoolWithTag", "ZwCreateKey",
                                           "ZwOpenKey",  "ZwQueryValueKey",       "ZwSetValueKey",
                                           "ZwDeleteValueKey", "ZwFlushKey",      "RtlQueryRegistryValues",
                                           "ZwOpenProcessTokenEx"};

// VfbUnused must stay 0: the record table comes from freshly committed, zeroed memory and is not
// initialised otherwise.
enum VF_BLOCK_STATE : UCHAR { VfbUnused = 0, VfbLive = 1, VfbFreed = 2 };

// One block of the arena. The record outlives the free, in state VfbFreed, so that ArenaFault and
// FreeSpecial can still say who made and who freed the block; TakeRecord ends that when it reuses
// the record.
struct VF_RECORD {
    // The address given to the driver: the end of the committed pages less the size rounded up to
    // 8.
    PUCHAR Block;
    // The size as asked for, not rounded; the bytes between it and the guard page are slack.
    ULONG Size;
    ULONG Tag;
    ULONG FirstPage;
    // Fits a USHORT because VfAllocate refuses more than 64 MB, which is 16384 pages.
    USHORT Pages; // committed pages; the guard page follows them
    UCHAR State;
    UCHAR PoolType;
    ULONG MadeAt;  // return address in the image
    ULONG FreedAt;
};

// A slot is empty when Handle is NULL; the other two fields then mean nothing.
struct VF_HANDLE {
    HANDLE Handle;
    UCHAR Routine;
    ULONG MadeAt;
};

static BOOLEAN Enabled = FALSE;
static BOOLEAN Sweep = FALSE;
// Holds back the simulated failures alone; the other checks go on while it is set.
static BOOLEAN Paused = FALSE;
static BOOLEAN FailedInRequest = FALSE; // one failure per request, as one failure at a time
// Keeps Account to one run per load, whether VfUnload or VfDetach gets there first.
static BOOLEAN Reported = FALSE;
static PUCHAR ImageBase = NULL;
static ULONG ImageSize = 0;
static PVOID Handler = NULL;

static PUCHAR Arena = NULL;
// The + 1 lets zeroed memory mean "no record". A guard page carries its block's index too, so that
// a fault in it leads back to the block.
static ULONG *PageRecord = NULL; // record index + 1 of each arena page, 0 for none
static VF_RECORD *Records = NULL;
static ULONG PageCursor = 0;
static ULONG RecordCursor = 0;
// Guards the records, the page table and both cursors. ArenaFault does not take it, so a fault
// raised while it is held can still be reported instead of spinning for ever.
static LONG volatile Spin = 0;

// The exact content of the key's Failed value: loaded by VfAttach, added to by ShouldFail, written
// back whole by SaveFailedPoints.
static ULONG FailedPoints[VF_MAX_POINTS];
static ULONG FailedCount = 0;
static VF_HANDLE Handles[VF_MAX_HANDLES];

// A simulated level, not the host's. The raise and lower hooks change it, and VfLeaveCallback sets
// it back when a callback returns at another level.
static UCHAR CurrentIrql = PASSIVE_LEVEL;
static ULONG RegionDepth = 0;
// Counts successful acquisitions over all resources together, so taking one resource twice counts
// 2.
static ULONG ResourcesHeld = 0;

static ULONG Blocks = 0;
static ULONG FailurePoints = 0;
static ULONG IrqlChecks = 0;
static ULONG Faults = 0;

// The check and the format are joined to other literals, so both must be string literals. At least
// one argument has to follow the format, because __VA_ARGS__ stands after a comma; a fixed text is
// therefore passed through "%s".
#define VF_FAULT(check, format, ...)                                                                                  \
    do {                                                                                                               \
        Faults++;                                                                                                      \
        DbgPrint("gvfltmgr: verifier: fault: " check ": " format "\n", __VA_ARGS__);                                \
    } while (0)

// Not recursive: a thread that takes it twice spins for ever. Every return between lock and unlock
// must release it, and the early returns do so before they print their finding.
static VOID
ArenaLock(VOID)
{
    while (InterlockedCompareExchange(&Spin, 1, 0) != 0) {
        YieldProcessor();
    }
}

static VOID
ArenaUnlock(VOID)
{
    InterlockedExchange(&Spin, 0);
}

//
// The return address as an offset into the image (what the test names with
// the image's map), or the address itself when it lies outside.
//
static ULONG
InImage(PVOID Address)
{
    // With the image at 0x10000000 and a size of 0x8000, 0x10001234 gives 0x1234, while 0x7B001000
    // comes back unchanged. ShouldFail takes a result at or above ImageSize as a caller outside
    // the image.
    ULONG_PTR a = (ULONG_PTR)Address;
    if (a >= (ULONG_PTR)ImageBase && a < (ULONG_PTR)ImageBase + ImageSize) {
        return (ULONG)(a - (ULONG_PTR)ImageBase);
    }
    return (ULONG)a;
}
// Must be expanded in the hook itself: in a helper such as Acquire or CheckIrql it would give an
// address in this module. It names the instruction after the call, not the call.
#define CALLER() InImage(__builtin_return_address(0))

static const char *
LevelName(UCHAR Level)
{
    switch (Level) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        return "a device's IRQL";
    }
}

static BOOLEAN
Contains(const char *Text, const char *Part)
{
    // The assertion text comes from the driver's call, so NULL is taken as text without a match.
    if (Text == NULL) {
        return FALSE;
    }
    for (; *Text != 0; Text++) {
        // Tries Part afresh at each position of Text; reaching the end of Part means a match.
        const char *t = Text, *p = Part;
        while (*p != 0 && *t == *p) {
            t++;
            p++;
        }
        if (*p == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Reports and counts, but does not stop the call: the hook goes on as if the level were right, so
// one run can show several findings.
static VOID
CheckIrql(const char *Routine, UCHAR Highest, ULONG Caller)
{
    IrqlChecks++;
    if (CurrentIrql > Highest) {
        VF_FAULT("IRQL", "%s called at %s (at most %s) at gorvane.sys+0x%lx", Routine, LevelName(CurrentIrql),
                 LevelName(Highest), Caller);
    }
}

/*++

    The key of the test's settings.

--*/
static HANDLE
OpenSettings(VOID)
{
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    RtlInitUnicodeString(&name, VF_KEY);
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    // KEY_SET_VALUE is asked for because SaveFailedPoints writes through the same kind of handle.
    // The caller closes the handle; NULL means there is no key to use, which leaves the verifier
    // off when it comes from VfAttach.
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ | KEY_SET_VALUE, &attributes))) {
        return NULL;
    }
    return key;
}

//
// Reads value Name into Buffer; the bytes read, 0 when there is none.
//
static ULONG
ReadSetting(HANDLE Key, PCWSTR Name, PVOID Buffer, ULONG Room)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    // The structure already has room for a few data bytes: on x86 it is 16 bytes long with the
    // data at offset 12. So with a Room of 4 the buffer is 20 bytes, and the query can succeed for
    // a value of up to 8 bytes.
    ULONG length = sizeof(KEY_VALUE_PARTIAL_INFORMATION) + Room;
    PKEY_VALUE_PARTIAL_INFORMATION info =
        (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(PagedPool, length, VF_TAG);
    if (info == NULL) {
        return 0;
    }
    ULONG got = 0, read = 0;
    // A successful query therefore does not prove that the data fits Buffer, and DataLength has to
    // be compared as well. A value too long counts as absent: Buffer keeps what the caller put
    // there and 0 is returned.
    if (NT_SUCCESS(ZwQueryValueKey(Key, &name, KeyValuePartialInformation, info, length, &got)) &&
        info->DataLength <= Room) {
        RtlCopyMemory(Buffer, info->Data, info->DataLength);
        read = info->DataLength;
    }
    ExFreePoolWithTag(info, VF_TAG);
    return read;
}

static VOID
SaveFailedPoints(VOID)
{
    HANDLE key = OpenSettings();
    if (key == NULL) {
        DbgPrint("gvfltmgr: verifier: the failed call points cannot be kept: the key is gone\n");
        return;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"Failed");
    // The whole array replaces the old value: 3 points make 12 bytes. ShouldFail calls this before
    // the failure reaches the driver, so the point is on record even if the driver does not
    // survive it.
    ZwSetValueKey(key, &name, 0, REG_BINARY, FailedPoints, FailedCount * sizeof(ULONG));
    ZwClose(key);
}

/*++

    Low resources: the first call at each call point fails, once.

--*/
static BOOLEAN
ShouldFail(VF_ROUTINE Routine, ULONG Caller)
{
    // A caller outside the image has no offset that would mean the same call point in the next
    // load, so it is not failed.
    if (!Sweep || Paused || FailedInRequest || Caller >= ImageSize) {
        return FALSE;
    }
    // Routine and offset share one ULONG: VfrOpenKey (3) called at 0x1A2B gives 0x03001A2B.
    // Offsets keep 24 bits, so they stay distinct in an image of up to 16 MB.
    ULONG point = ((ULONG)Routine << 24) | (Caller & 0xFFFFFF);
    // The list holds the points of earlier loads as well as this one; a point found here has had
    // its failure, and the call goes through.
    for (ULONG i = 0; i < FailedCount; i++) {
        if (FailedPoints[i] == point) {
            return FALSE;
        }
    }
    // A point that cannot be recorded must not fail, since it would then fail again at every later
    // pass.
    if (FailedCount == VF_MAX_POINTS) {
        return FALSE;
    }
    FailedPoints[FailedCount++] = point;
    // Stays set until VfNewRequest, so later new points in the same request succeed and wait for a
    // later request or load.
    FailedInRequest = TRUE;
    SaveFailedPoints();
    FailurePoints++;
    DbgPrint("gvfltmgr: verifier: failing %s at gorvane.sys+0x%lx\n", RoutineNames[Routine], Caller);
    return TRUE;
}

/*++

    Special pool.

--*/
typedef PVOID(NTAPI *VF_ALLOCATE)(POOL_TYPE, SIZE_T, ULONG);
typedef VOID(NTAPI *VF_FREE)(PVOID, ULONG);
static VF_ALLOCATE RealAllocate;
// Receives the blocks that did not come from the arena; see VfFree.
static VF_FREE RealFree;

static VOID
Tag4(ULONG Tag, char *Out)
{
    // Out needs room for 5 characters. The low byte comes first, as tags are laid out in memory:
    // 0x66566B57 gives "WkVf". Unprintable bytes become '?'.
    for (int i = 0; i < 4; i++) {
        UCHAR c = (UCHAR)(Tag >> (8 * i));
        Out[i] = (c >= 0x20 && c < 0x7F) ? (char)c : '?';
    }
    Out[4] = 0;
}

//
// A record for a new block: the next one not in use, taking back the oldest
// freed one, whose pages forget it.
//
static ULONG
TakeRecord(VOID)
{
    // The caller holds the arena lock. One full round without finding a record that is not live
    // gives MAXULONG.
    for (ULONG n = 0; n < VF_MAX_RECORDS; n++) {
        ULONG i = RecordCursor;
        // The cursor moves on at every step, so freed records are reused in turn and each stays
        // known for as long as the table allows.
        RecordCursor = (RecordCursor + 1) % VF_MAX_RECORDS;
        VF_RECORD *r = &Records[i];
        if (r->State == VfbLive) {
            continue;
        }
        if (r->State == VfbFreed) {
            // The range includes the guard page, hence <=.
            for (ULONG p = r->FirstPage; p <= r->FirstPage + r->Pages && p < VF_ARENA_PAGES; p++) {
                // A page may have gone to a newer block since. If record 5 once held pages 10 to
                // 12 and page 11 now belongs to record 9, page 11 contains 10, not 6, and must be
                // left alone.
                if (PageRecord[p] == i + 1) {
                    PageRecord[p] = 0;
                }
            }
        }
        // The record is not yet claimed: it stays VfbUnused until VfAllocate sets VfbLive, so an
        // allocation that fails in between has nothing to undo.
        RtlZeroMemory(r, sizeof(*r));
        return i;
    }
    return MAXULONG;
}

static BOOLEAN
PageFree(ULONG Page)
{
    // A page of a freed block counts as free although it still names its record; that keeps a use
    // after free traceable until the page is given out again. The guard page of a live block is
    // not free.
    ULONG r = PageRecord[Page];
    return r == 0 || Records[r - 1].State != VfbLive;
}

//
// Count pages in a row, from the cursor on, that no live block holds: the
// pages freed last are the last to be given out again.
//
static ULONG
TakePages(ULONG Count)
{
    ULONG scanned = 0;
    while (scanned < VF_ARENA_PAGES) {
        // A run cannot wrap round the end of the arena. With the cursor at 24570 and a Count of
        // 10, the 6 pages left are skipped, counted as scanned, and the search goes on at page 0.
        if (PageCursor + Count > VF_ARENA_PAGES) {
            scanned += VF_ARENA_PAGES - PageCursor;
            PageCursor = 0;
            continue;
        }
        ULONG run = 0;
        while (run < Count && PageFree(PageCursor + run)) {
            run++;
        }
        if (run == Count) {
            ULONG first = PageCursor;
            PageCursor += Count;
            return first;
        }
        // Goes past the live page that ended the run, as no run containing it can do. From cursor
        // 100 with Count 4 and page 102 live, run is 2 and the next try starts at 103.
        scanned += run + 1;
        PageCursor += run + 1;
    }
    return MAXULONG;
}

static PVOID NTAPI
VfAllocate(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    ULONG caller = CALLER();
    // Bit 0 of the pool type marks paged pool, which may be allocated at APC_LEVEL at most.
    CheckIrql("ExAllocatePoolWithTag", (PoolType & 1) != 0 ? APC_LEVEL : DISPATCH_LEVEL, caller);
    if (ShouldFail(VfrAllocate, caller)) {
        return NULL;
    }
    // Also keeps the arithmetic below in range: the rounding cannot overflow and the page count
    // fits the record's USHORT.
    if (NumberOfBytes > 64 * 1024 * 1024) {
        return NULL;
    }
    ULONG size = (ULONG)NumberOfBytes;
    // 100 bytes become 104: one page, the block at offset 3992, 4 bytes of slack behind it and
    // 3992 before. 4097 bytes become 4104: two pages, the block 4088 bytes into the first.
    ULONG rounded = (size + 7) & ~7u;
    // A request for 0 bytes still gets an address of its own within a committed page, with 8 bytes
    // of slack.
    if (rounded == 0) {
        rounded = 8;
    }
    ULONG pages = (rounded + VF_PAGE - 1) / VF_PAGE;

    ArenaLock();
    ULONG index = TakeRecord();
    // One page more than the block needs: the guard page, which is taken from the arena but not
    // committed.
    ULONG first = index == MAXULONG ? MAXULONG : TakePages(pages + 1);
    if (first == MAXULONG) {
        ArenaUnlock();
        VF_FAULT("special pool", "no room for a block of %lu bytes made at gorvane.sys+0x%lx", size, caller);
        return NULL;
    }
    // Base and size are passed by address and may be changed by the call, so the code below
    // computes the positions again from first and pages.
    PVOID at = Arena + (SIZE_T)first * VF_PAGE;
    SIZE_T length = (SIZE_T)pages * VF_PAGE;
    NTSTATUS status = ZwAllocateVirtualMemory(NtCurrentProcess(), &at, 0, &length, MEM_COMMIT, PAGE_READWRITE);
    // Neither the record nor the pages have been marked yet, so only the cursors have moved and
    // unlocking is enough.
    if (!NT_SUCCESS(status)) {
        ArenaUnlock();
        VF_FAULT("special pool", "pages for a block of %lu bytes cannot be committed (0x%08lX)", size, status);
        return NULL;
    }
    VF_RECORD *r = &Records[index];
    // The first byte of the guard page. Putting the block against it makes an overrun fault at
    // once, or after at most 7 bytes of rounding (8 for an empty block).
    PUCHAR end = Arena + (SIZE_T)(first + pages) * VF_PAGE;
    r->Block = end - rounded;
    r->Size = size;
    r->Tag = Tag;
    r->FirstPage = first;
    r->Pages = (USHORT)pages;
    r->State = VfbLive;
    r->PoolType = (UCHAR)(PoolType & 1);
    r->MadeAt = caller;
    // The <= takes in the guard page, without which ArenaFault could not tell whose end was
    // overrun.
    for (ULONG p = first; p <= first + pages; p++) {
        PageRecord[p] = index + 1;
    }
    // The length is 0 when the rounded size fills its pages exactly. The block itself is not
    // patterned.
    RtlFillMemory(Arena + (SIZE_T)first * VF_PAGE, (SIZE_T)(r->Block - (Arena + (SIZE_T)first * VF_PAGE)), VF_SLACK);
    RtlFillMemory(r->Block + size, rounded - size, VF_SLACK);
    Blocks++;
    ArenaUnlock();
    return r->Block;
}

//
// The slack around a block as it was made: otherwise a write beyond its
// end (or before its start) that the guard page did not catch.
//
static VOID
CheckSlack(VF_RECORD *R, const char *When)
{
    // Needs the block's pages still committed, so FreeSpecial calls it before the decommit. Each
    // side gives one finding at most.
    char tag[5];
    PUCHAR page = Arena + (SIZE_T)R->FirstPage * VF_PAGE;
    PUCHAR end = Arena + (SIZE_T)(R->FirstPage + R->Pages) * VF_PAGE;
    // Runs upwards from the end asked for, so it names the written byte nearest the block,
    // counting from 0: for a block of 100 bytes, a write to offset 101 is byte 1 past the end.
    for (PUCHAR b = R->Block + R->Size; b < end; b++) {
        if (*b != VF_SLACK) {
            Tag4(R->Tag, tag);
            VF_FAULT("overrun", "byte %lu past the end of a block of %lu bytes, tag %s, made at gorvane.sys+0x%lx, "
                     "was written (found %s)",
                     (ULONG)(b - (R->Block + R->Size)), R->Size, tag, R->MadeAt, When);
            break;
        }
    }
    // Runs upwards from the start of the first page, so it names the written byte farthest from
    // the block. Here counting starts at 1, the byte directly before the block.
    for (PUCHAR b = page; b < R->Block; b++) {
        if (*b != VF_SLACK) {
            Tag4(R->Tag, tag);
            VF_FAULT("underrun", "byte %lu before the start of a block of %lu bytes, tag %s, made at "
                     "gorvane.sys+0x%lx, was written (found %s)",
                     (ULONG)(R->Block - b), R->Size, tag, R->MadeAt, When);
            break;
        }
    }
}

static ULONG
RecordOf(PVOID P)
{
    // Two answers are no index: MAXULONG for an address outside the arena, MAXULONG - 1 for an
    // arena page without a record. Both exceed VF_MAX_RECORDS, so callers compare with that before
    // they index Records.
    ULONG_PTR a = (ULONG_PTR)P;
    if (Arena == NULL || a < (ULONG_PTR)Arena || a >= (ULONG_PTR)Arena + (SIZE_T)VF_ARENA_PAGES * VF_PAGE) {
        return MAXULONG;
    }
    // An address 0x5010 bytes into the arena lies on page 5, whatever its offset in the page.
    ULONG r = PageRecord[(a - (ULONG_PTR)Arena) / VF_PAGE];
    return r == 0 ? MAXULONG - 1 : r - 1;
}

//
// Frees a block of the special pool; FALSE when P lies outside the arena.
//
static BOOLEAN
FreeSpecial(PVOID P, ULONG Tag, ULONG Caller)
{
    ULONG index = RecordOf(P);
    // NULL ends here too, as it is no address in the arena, and is left to the caller.
    if (index == MAXULONG) {
        return FALSE;
    }
    char tag[5];
    ArenaLock();
    VF_RECORD *r = index < VF_MAX_RECORDS ? &Records[index] : NULL;
    // The pointer must be the block's very start; one into the middle of a live block finds the
    // record but is refused.
    if (r == NULL || r->Block != (PUCHAR)P || r->State != VfbLive) {
        ArenaUnlock();
        // A second free can be told from a stray pointer only while the record and its pages have
        // not been reused; after that it falls into the other branch.
        if (r != NULL && r->Block == (PUCHAR)P && r->State == VfbFreed) {
            Tag4(r->Tag, tag);
            VF_FAULT("double free", "a block of %lu bytes, tag %s, made at gorvane.sys+0x%lx and freed at "
                     "gorvane.sys+0x%lx, freed again at gorvane.sys+0x%lx",
                     r->Size, tag, r->MadeAt, r->FreedAt, Caller);
        } else {
            VF_FAULT("special pool", "ExFreePoolWithTag of %p, which is no block's start, at gorvane.sys+0x%lx", P,
                     Caller);
        }
        // TRUE even though nothing was freed: the address belongs to the arena, and FALSE would
        // make VfFree pass it to the real pool, which does not know it.
        return TRUE;
    }
    // Tag 0 means the caller gives none, as VfFreeHandedOver does. A wrong tag is reported and the
    // block is freed all the same.
    if (Tag != 0 && Tag != r->Tag) {
        char given[5];
        Tag4(r->Tag, tag);
        Tag4(Tag, given);
        VF_FAULT("tag", "a block of tag %s made at gorvane.sys+0x%lx freed with tag %s at gorvane.sys+0x%lx", tag,
                 r->MadeAt, given, Caller);
    }
    CheckSlack(r, "at its free");
    PVOID at = Arena + (SIZE_T)r->FirstPage * VF_PAGE;
    SIZE_T length = (SIZE_T)r->Pages * VF_PAGE;
    // From here on a touch of the block faults, and ArenaFault finds the freed record through
    // PageRecord, which is left as it is. The address range stays reserved, so nothing else can be
    // mapped there.
    ZwFreeVirtualMemory(NtCurrentProcess(), &at, &length, MEM_DECOMMIT);
    r->State = VfbFreed;
    r->FreedAt = Caller;
    ArenaUnlock();
    return TRUE;
}

static VOID NTAPI
VfFree(PVOID P, ULONG Tag)
{
    ULONG caller = CALLER();
    CheckIrql("ExFreePoolWithTag", DISPATCH_LEVEL, caller);
    // The image may also free blocks that were not made through its own ExAllocatePoolWithTag
    // import; those go to the real routine.
    if (!FreeSpecial(P, Tag, caller)) {
        RealFree(P, Tag);
    }
}

// Frees an arena block on behalf of code outside the driver, so no tag is compared and the free is
// recorded at 0. FALSE means the verifier is off or the block is not from the arena: it is then
// still the caller's to free.
BOOLEAN
VfFreeHandedOver(PVOID Block)
{
    return Enabled && FreeSpecial(Block, 0, 0);
}

//
// A fault in the arena, named by its block; the exception goes on to the
// handlers it would have met.
//
static LONG NTAPI
ArenaFault(PEXCEPTION_POINTERS Pointers)
{
    PEXCEPTION_RECORD e = Pointers->ExceptionRecord;
    // The two parameters of an access violation are the kind of access and the address touched;
    // both are needed below.
    if (e->ExceptionCode != STATUS_ACCESS_VIOLATION || e->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    PUCHAR a = (PUCHAR)e->ExceptionInformation[1];
    ULONG index = RecordOf(a);
    if (index == MAXULONG) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const char *access = e->ExceptionInformation[0] == 1 ? "write" : "read";
    ULONG at = InImage(e->ExceptionAddress);
    char tag[5];
    VF_RECORD *r = index < VF_MAX_RECORDS ? &Records[index] : NULL;
    // The slack is committed and does not fault, so this is a touch of the guard page. For a block
    // of 100 bytes the first address there is byte 4 after the end; a smaller overrun is left to
    // CheckSlack.
    if (r != NULL && r->State == VfbLive && a >= r->Block + r->Size) {
        Tag4(r->Tag, tag);
        VF_FAULT("overrun", "%s at byte %lu after the end of a block of %lu bytes, tag %s, made at gorvane.sys+0x%lx, "
                 "by the instruction at gorvane.sys+0x%lx",
                 access, (ULONG)(a - (r->Block + r->Size)), r->Size, tag, r->MadeAt, at);
    } else if (r != NULL && r->State == VfbFreed) {
        Tag4(r->Tag, tag);
        // The offset is signed, because the address may lie in the page before the block's start.
        VF_FAULT("use after free", "%s at byte %ld of a block of %lu bytes, tag %s, made at gorvane.sys+0x%lx and "
                 "freed at gorvane.sys+0x%lx, by the instruction at gorvane.sys+0x%lx",
                 access, (LONG)(a - r->Block), r->Size, tag, r->MadeAt, r->FreedAt, at);
    } else {
        VF_FAULT("special pool", "%s of %p, which no block holds, by the instruction at gorvane.sys+0x%lx", access, a,
                 at);
    }
    // Returned on every path, so that the driver's own exception handling behaves as it would
    // without the verifier.
    return EXCEPTION_CONTINUE_SEARCH;
}

/*++

    Registry and token routines: low resources, IRQL, handles.

--*/
typedef NTSTATUS(NTAPI *VF_CREATE_KEY)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PUNICODE_STRING, ULONG,
                                       PULONG);
typedef NTSTATUS(NTAPI *VF_OPEN_KEY)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS(NTAPI *VF_QUERY_VALUE)(HANDLE, PUNICODE_STRING, KEY_VALUE_INFORMATION_CLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI *VF_SET_VALUE)(HANDLE, PUNICODE_STRING, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI *VF_DELETE_VALUE)(HANDLE, PUNICODE_STRING);
typedef NTSTATUS(NTAPI *VF_HANDLE_ONLY)(HANDLE);
typedef NTSTATUS(NTAPI *VF_QUERY_REGISTRY)(ULONG, PCWSTR, PVOID, PVOID, PVOID);
typedef NTSTATUS(NTAPI *VF_OPEN_TOKEN)(HANDLE, ACCESS_MASK, ULONG, PHANDLE);
typedef NTSTATUS(NTAPI *VF_QUERY_TOKEN)(HANDLE, ULONG, PVOID, ULONG, PULONG);
// RewriteImports fills each of these before it points the import at its hook, so a hook reached
// through the image's table finds its real routine set.
static VF_CREATE_KEY RealCreateKey;
static VF_OPEN_KEY RealOpenKey;
static VF_QUERY_VALUE RealQueryValueKey;
static VF_SET_VALUE RealSetValueKey;
static VF_DELETE_VALUE RealDeleteValueKey;
static VF_HANDLE_ONLY RealFlushKey;
static VF_HANDLE_ONLY RealClose;
static VF_QUERY_REGISTRY RealQueryRegistryValues;
static VF_OPEN_TOKEN RealOpenProcessTokenEx;
static VF_QUERY_TOKEN RealQueryInformationToken;

static VOID
KeepHandle(HANDLE Handle, VF_ROUTINE Routine, ULONG Caller)
{
    for (int i = 0; i < VF_MAX_HANDLES; i++) {
        if (Handles[i].Handle == NULL) {
            Handles[i].Handle = Handle;
            Handles[i].Routine = (UCHAR)Routine;
            Handles[i].MadeAt = Caller;
            return;
        }
    }
    // The handle stays valid for the driver but is not tracked, so its later ZwClose is reported
    // as that of an unknown handle.
    VF_FAULT("handle", "more than %d handles open, the last of %s at gorvane.sys+0x%lx", VF_MAX_HANDLES,
             RoutineNames[Routine], Caller);
}

static NTSTATUS NTAPI
VfCreateKey(PHANDLE Key, ACCESS_MASK Access, POBJECT_ATTRIBUTES Attributes, ULONG TitleIndex, PUNICODE_STRING Class,
            ULONG Options, PULONG Disposition)
{
    // The registry hooks share this order: take the caller, check the level, perhaps fail, then
    // call the real routine. A simulated failure comes before the real call, so no key is made and
    // the output parameters stay untouched.
    ULONG caller = CALLER();
    CheckIrql("ZwCreateKey", PASSIVE_LEVEL, caller);
    if (ShouldFail(VfrCreateKey, caller)) {
        return VF_LOW_STATUS;
    }
    NTSTATUS status = RealCreateKey(Key, Access, Attributes, TitleIndex, Class, Options, Disposition);
    if (NT_SUCCESS(status)) {
        // The handle is valid only on success, so only then is it kept for VfClose and Account.
        KeepHandle(*Key, VfrCreateKey, caller);
    }
    return status;
}

static NTSTATUS NTAPI
VfOpenKey(PHANDLE Key, ACCESS_MASK Access, POBJECT_ATTRIBUTES Attributes)
{
    ULONG caller = CALLER();
    CheckIrql("ZwOpenKey", PASSIVE_LEVEL, caller);
    if (ShouldFail(VfrOpenKey, caller)) {
        return VF_LOW_STATUS;
    }
    NTSTATUS status = RealOpenKey(Key, Access, Attributes);
    if (NT_SUCCESS(status)) {
        KeepHandle(*Key, VfrOpenKey, caller);
    }
    return status;
}

static NTSTATUS NTAPI
VfQueryValueKey(HANDLE Key, PUNICODE_STRING Name, KEY_VALUE_INFORMATION_CLASS Class, PVOID Information, ULONG Length,
                PULONG ResultLength)
{
    ULONG caller = CALLER();
    CheckIrql("ZwQueryValueKey", PASSIVE_LEVEL, caller);
    // A simulated failure writes neither Information nor ResultLength; a caller that reads them
    // without looking at the status sees its own old contents.
    if (ShouldFail(VfrQueryValueKey, caller)) {
        return VF_LOW_STATUS;
    }
    return RealQueryValueKey(Key, Name, Class, Information, Length, ResultLength);
}

static NTSTATUS NTAPI
VfSetValueKey(HANDLE Key, PUNICODE_STRING Name, ULONG TitleIndex, ULONG Type, PVOID Data, ULONG Length)
{
    ULONG caller = CALLER();
    CheckIrql("ZwSetValueKey", PASSIVE_LEVEL, caller);
    if (ShouldFail(VfrSetValueKey, caller)) {
        return VF_LOW_STATUS;
    }
    return RealSetValueKey(Key, Name, TitleIndex, Type, Data, Length);
}

static NTSTATUS NTAPI
VfDeleteValueKey(HANDLE Key, PUNICODE_STRING Name)
{
    ULONG caller = CALLER();
    CheckIrql("ZwDeleteValueKey", PASSIVE_LEVEL, caller);
    if (ShouldFail(VfrDeleteValueKey, caller)) {
        return VF_LOW_STATUS;
    }
    return RealDeleteValueKey(Key, Name);
}

static NTSTATUS NTAPI
VfFlushKey(HANDLE Key)
{
    ULONG caller = CALLER();
    CheckIrql("ZwFlushKey", PASSIVE_LEVEL, caller);
    if (ShouldFail(VfrFlushKey, caller)) {
        return VF_LOW_STATUS;
    }
    return RealFlushKey(Key);
}

static NTSTATUS NTAPI
VfQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PVOID Table, PVOID Context, PVOID Environment)
{
    ULONG caller = CALLER();
    CheckIrql("RtlQueryRegistryValues", PASSIVE_LEVEL, caller);
    if (ShouldFail(VfrQueryRegistryValues, caller)) {
        return VF_LOW_STATUS;
    }
    return RealQueryRegistryValues(RelativeTo, Path, Table, Context, Environment);
}

static NTSTATUS NTAPI
VfOpenProcessTokenEx(HANDLE Process, ACCESS_MASK Access, ULONG Attributes, PHANDLE Token)
{
    ULONG caller = CALLER();
    CheckIrql("ZwOpenProcessTokenEx", PASSIVE_LEVEL, caller);
    // There is no ShouldFail here: this routine has a VF_ROUTINE value only so that KeepHandle can
    // record it and Account can name it.
    NTSTATUS status = RealOpenProcessTokenEx(Process, Access, Attributes, Token);
    if (NT_SUCCESS(status)) {
        KeepHandle(*Token, VfrOpenProcessTokenEx, caller);
    }
    return status;
}

static NTSTATUS NTAPI
VfQueryInformationToken(HANDLE Token, ULONG Class, PVOID Information, ULONG Length, PULONG ResultLength)
{
    CheckIrql("ZwQueryInformationToken", PASSIVE_LEVEL, CALLER());
    return RealQueryInformationToken(Token, Class, Information, Length, ResultLength);
}

static NTSTATUS NTAPI
VfClose(HANDLE Handle)
{
    ULONG caller = CALLER();
    CheckIrql("ZwClose", PASSIVE_LEVEL, caller);
    BOOLEAN known = FALSE;
    for (int i = 0; i < VF_MAX_HANDLES; i++) {
        // Empty slots hold NULL, so without the first test a NULL handle would match one and pass
        // as known.
        if (Handle != NULL && Handles[i].Handle == Handle) {
            // The slot is emptied before the real close: once closed, the same handle value can be
            // given out again and has to get a slot of its own.
            Handles[i].Handle = NULL;
            known = TRUE;
            break;
        }
    }
    // The finding does not stop the close. A handle obtained through a routine without a tracking
    // hook here is reported in the same way.
    if (!known) {
        VF_FAULT("handle", "ZwClose of %p, which the driver did not open, at gorvane.sys+0x%lx", Handle, caller);
    }
    return RealClose(Handle);
}

/*++

    Client memory: the probes.

--*/
typedef VOID(NTAPI *VF_PROBE)(PVOID, SIZE_T, ULONG);
static VF_PROBE RealProbeForRead;
static VF_PROBE RealProbeForWrite;
static PUCHAR ClientRequest;
static ULONG ClientRequestLength;
static PUCHAR ClientReply;
static ULONG ClientReplyLength;

// Replaces both ranges, which stay in force until the next call. With NULL for both, every probe
// of non-zero length becomes a finding.
VOID
VfSetClientBuffers(PVOID Request, ULONG RequestLength, PVOID Reply, ULONG ReplyLength)
{
    ClientRequest = (PUCHAR)Request;
    ClientRequestLength = RequestLength;
    ClientReply = (PUCHAR)Reply;
    ClientReplyLength = ReplyLength;
}

static BOOLEAN
InsideBuffer(PUCHAR Address, SIZE_T Length, PUCHAR Buffer, ULONG BufferLength)
{
    // Compares lengths and offsets instead of adding to the address, so nothing can wrap; Length
    // <= BufferLength has to come before the subtraction. In a buffer of 256 bytes, 16 bytes at
    // offset 240 are inside (240 <= 240) and at offset 241 outside.
    return Buffer != NULL && Address >= Buffer && Length <= BufferLength &&
           (SIZE_T)(Address - Buffer) <= BufferLength - Length;
}

static VOID
CheckProbe(const char *Routine, PVOID Address, SIZE_T Length, BOOLEAN Write, ULONG Caller)
{
    PUCHAR at = (PUCHAR)Address;
    // A probe of no bytes checks nothing, so its address does not matter. A read may lie in either
    // buffer, but a range must fit one of them entirely.
    if (Length == 0 || (!Write && InsideBuffer(at, Length, ClientRequest, ClientRequestLength)) ||
        InsideBuffer(at, Length, ClientReply, ClientReplyLength)) {
        return;
    }
    VF_FAULT("client memory", "%s of %lu bytes at %p, outside the message's %s, at gorvane.sys+0x%lx", Routine,
             (ULONG)Length, Address, Write ? "reply buffer" : "buffers", Caller);
}

static VOID NTAPI
VfProbeForRead(PVOID Address, SIZE_T Length, ULONG Alignment)
{
    ULONG caller = CALLER();
    CheckIrql("ProbeForRead", APC_LEVEL, caller);
    CheckProbe("ProbeForRead", Address, Length, FALSE, caller);
    // Comes last, because the real probe raises an exception for a bad range and does not then
    // return here.
    RealProbeForRead(Address, Length, Alignment);
}

static VOID NTAPI
VfProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment)
{
    ULONG caller = CALLER();
    CheckIrql("ProbeForWrite", APC_LEVEL, caller);
    CheckProbe("ProbeForWrite", Address, Length, TRUE, caller);
    RealProbeForWrite(Address, Length, Alignment);
}

/*++

    IRQL, critical regions and resources.

--*/
typedef UCHAR(NTAPI *VF_GET_IRQL)(VOID);
typedef UCHAR(FASTCALL *VF_RAISE)(UCHAR);
typedef VOID(FASTCALL *VF_LOWER)(UCHAR);
typedef VOID(NTAPI *VF_VOID)(VOID);
typedef BOOLEAN(NTAPI *VF_ACQUIRE)(PERESOURCE, BOOLEAN);
typedef VOID(FASTCALL *VF_RELEASE)(PERESOURCE);
typedef NTSTATUS(NTAPI *VF_RESOURCE)(PERESOURCE);
typedef VOID(NTAPI *VF_ASSERT)(PVOID, PVOID, ULONG, PSTR);
static VF_VOID RealEnterCriticalRegion;
static VF_VOID RealLeaveCriticalRegion;
static VF_ACQUIRE RealAcquireExclusive;
static VF_ACQUIRE RealAcquireShared;
static VF_RELEASE RealRelease;
static VF_RESOURCE RealInitializeResource;
static VF_RESOURCE RealDeleteResource;
static VF_ASSERT RealAssert;

static UCHAR NTAPI
VfGetCurrentIrql(VOID)
{
    // Reading the level counts as a check in the closing figures, so a PAGED_CODE that passes is
    // counted too.
    IrqlChecks++;
    return CurrentIrql;
}

static UCHAR FASTCALL
VfRaiseIrql(UCHAR NewIrql)
{
    UCHAR old = CurrentIrql;
    if (NewIrql < old) {
        VF_FAULT("IRQL", "KfRaiseIrql to %s from %s at gorvane.sys+0x%lx", LevelName(NewIrql), LevelName(old),
                 CALLER());
    }
    // The new level is taken even after a finding, so that later checks follow what the driver
    // did. The old one is returned for the driver to hand to KfLowerIrql.
    CurrentIrql = NewIrql;
    return old;
}

static UCHAR NTAPI
VfRaiseIrqlToDpcLevel(VOID)
{
    UCHAR old = CurrentIrql;
    CurrentIrql = DISPATCH_LEVEL;
    return old;
}

static VOID FASTCALL
VfLowerIrql(UCHAR NewIrql)
{
    if (NewIrql > CurrentIrql) {
        VF_FAULT("IRQL", "KfLowerIrql to %s from %s at gorvane.sys+0x%lx", LevelName(NewIrql), LevelName(CurrentIrql),
                 CALLER());
    }
    CurrentIrql = NewIrql;
}

static VOID NTAPI
VfEnterCriticalRegion(VOID)
{
    CheckIrql("KeEnterCriticalRegion", APC_LEVEL, CALLER());
    RegionDepth++;
    RealEnterCriticalRegion();
}

static VOID NTAPI
VfLeaveCriticalRegion(VOID)
{
    ULONG caller = CALLER();
    CheckIrql("KeLeaveCriticalRegion", APC_LEVEL, caller);
    // An unmatched leave is not passed on: the real routine would unbalance the thread's own count
    // in the host.
    if (RegionDepth == 0) {
        VF_FAULT("critical region", "KeLeaveCriticalRegion outside a critical region at gorvane.sys+0x%lx", caller);
        return;
    }
    // Only the outermost leave ends the protection. Going from depth 2 to 1 with a resource held
    // is no finding; going from 1 to 0 is.
    if (RegionDepth == 1 && ResourcesHeld != 0) {
        VF_FAULT("critical region", "KeLeaveCriticalRegion with %lu resources held at gorvane.sys+0x%lx",
                 ResourcesHeld, caller);
    }
    RegionDepth--;
    RealLeaveCriticalRegion();
}

// Shared by the two acquire hooks, which pass their own caller, as the return address here would
// be in this module.
static BOOLEAN
Acquire(VF_ACQUIRE Real, const char *Routine, PERESOURCE Resource, BOOLEAN Wait, ULONG Caller)
{
    CheckIrql(Routine, APC_LEVEL, Caller);
    if (RegionDepth == 0) {
        VF_FAULT("critical region", "%s outside a critical region at gorvane.sys+0x%lx", Routine, Caller);
    }
    BOOLEAN acquired = Real(Resource, Wait);
    // With Wait FALSE the real routine may refuse; the driver then holds nothing and nothing is
    // counted.
    if (acquired) {
        ResourcesHeld++;
    }
    return acquired;
}

static BOOLEAN NTAPI
VfAcquireExclusive(PERESOURCE Resource, BOOLEAN Wait)
{
    return Acquire(RealAcquireExclusive, "ExAcquireResourceExclusiveLite", Resource, Wait, CALLER());
}

static BOOLEAN NTAPI
VfAcquireShared(PERESOURCE Resource, BOOLEAN Wait)
{
    return Acquire(RealAcquireShared, "ExAcquireResourceSharedLite", Resource, Wait, CALLER());
}

static VOID FASTCALL
VfRelease(PERESOURCE Resource)
{
    ULONG caller = CALLER();
    CheckIrql("ExReleaseResourceLite", DISPATCH_LEVEL, caller);
    // Keeps the unsigned count from wrapping below 0. The release itself is passed on in either
    // case.
    if (ResourcesHeld == 0) {
        VF_FAULT("resource", "ExReleaseResourceLite of a resource not held at gorvane.sys+0x%lx", caller);
    } else {
        ResourcesHeld--;
    }
    RealRelease(Resource);
}

static NTSTATUS NTAPI
VfInitializeResource(PERESOURCE Resource)
{
    CheckIrql("ExInitializeResourceLite", DISPATCH_LEVEL, CALLER());
    return RealInitializeResource(Resource);
}

static NTSTATUS NTAPI
VfDeleteResource(PERESOURCE Resource)
{
    ULONG caller = CALLER();
    CheckIrql("ExDeleteResourceLite", DISPATCH_LEVEL, caller);
    // ResourcesHeld does not say which resource is held, so deleting one while another is held is
    // reported as well.
    if (ResourcesHeld != 0) {
        VF_FAULT("resource", "ExDeleteResourceLite with %lu resources held at gorvane.sys+0x%lx", ResourcesHeld,
                 caller);
    }
    return RealDeleteResource(Resource);
}

//
// The DBG image's assertions: PAGED_CODE's is the IRQL check of a pageable
// routine.
//
static VOID NTAPI
VfAssert(PVOID Assertion, PVOID File, ULONG Line, PSTR Message)
{
    ULONG caller = CALLER();
    // PAGED_CODE's expression contains this name, and its value came from VfGetCurrentIrql, so
    // CurrentIrql is the very level that made the assertion fail.
    if (Contains((const char *)Assertion, "KeGetCurrentIrql")) {
        VF_FAULT("IRQL", "a pageable routine (PAGED_CODE) ran at %s, %s:%lu, at gorvane.sys+0x%lx",
                 LevelName(CurrentIrql), (const char *)File, Line, caller);
    } else {
        VF_FAULT("assertion", "%s, %s:%lu, at gorvane.sys+0x%lx", (const char *)Assertion, (const char *)File, Line,
                 caller);
    }
    RealAssert(Assertion, File, Line, Message);
}

// Takes a snapshot that VfLeaveCallback compares with, so nested callbacks work as long as each
// has its own VF_CALL. Callback is kept as a pointer and must stay valid until then.
VOID
VfEnterCallback(VF_CALL *Call, const char *Callback)
{
    Call->Callback = Callback;
    Call->RegionDepth = RegionDepth;
    Call->ResourcesHeld = ResourcesHeld;
    Call->Irql = CurrentIrql;
}

VOID
VfLeaveCallback(VF_CALL *Call)
{
    if (!Enabled) {
        return;
    }
    if (ResourcesHeld != Call->ResourcesHeld) {
        VF_FAULT("resource", "%s returned with %lu resources held (%lu when it was called)", Call->Callback,
                 ResourcesHeld, Call->ResourcesHeld);
        // After a finding the count goes back to its value at entry, so that one forgotten release
        // is blamed on the callback that forgot it and not on each one after it. The region depth
        // and the level below are treated alike.
        ResourcesHeld = Call->ResourcesHeld;
    }
    if (RegionDepth != Call->RegionDepth) {
        VF_FAULT("critical region", "%s returned %lu critical regions deep (%lu when it was called)", Call->Callback,
                 RegionDepth, Call->RegionDepth);
        RegionDepth = Call->RegionDepth;
    }
    if (CurrentIrql != Call->Irql) {
        VF_FAULT("IRQL", "%s returned at %s (called at %s)", Call->Callback, LevelName(CurrentIrql),
                 LevelName(Call->Irql));
        CurrentIrql = Call->Irql;
    }
}

VOID
VfPause(BOOLEAN Pause)
{
    Paused = Pause;
}

// To be called at the start of each request. Without it a single failure would be the last of the
// load, since FailedInRequest stays set.
VOID
VfNewRequest(VOID)
{
    FailedInRequest = FALSE;
}

/*++

    The image's imports, rewritten.

--*/
struct VF_HOOK {
    const char *Dll;
    const char *Name;
    // Must have the import's exact parameters and calling convention: on 32-bit x86 a stdcall or
    // fastcall routine takes its own arguments off the stack.
    PVOID Hook;
    // Where RewriteImports stores the address that the import had before.
    PVOID *Real;
};

#define VF_HOOK_OF(dll, name, hook, real) {dll, name, (PVOID)(hook), (PVOID *)&(real)}
// Takes the old address of the hal.dll imports, whose hooks answer from CurrentIrql and call no
// real routine.
static PVOID NoReal;
// An import is matched by DLL and name together, and one that the image does not have is passed
// over. To add a hook, write the routine and its Real pointer and add a line here.
static const VF_HOOK Hooks[] = {
    VF_HOOK_OF("ntoskrnl.exe", "ExAllocatePoolWithTag", VfAllocate, RealAllocate),
    VF_HOOK_OF("ntoskrnl.exe", "ExFreePoolWithTag", VfFree, RealFree),
    VF_HOOK_OF("ntoskrnl.exe", "ZwCreateKey", VfCreateKey, RealCreateKey),
    VF_HOOK_OF("ntoskrnl.exe", "ZwOpenKey", VfOpenKey, RealOpenKey),
    VF_HOOK_OF("ntoskrnl.exe", "ZwQueryValueKey", VfQueryValueKey, RealQueryValueKey),
    VF_HOOK_OF("ntoskrnl.exe", "ZwSetValueKey", VfSetValueKey, RealSetValueKey),
    VF_HOOK_OF("ntoskrnl.exe", "ZwDeleteValueKey", VfDeleteValueKey, RealDeleteValueKey),
    VF_HOOK_OF("ntoskrnl.exe", "ZwFlushKey", VfFlushKey, RealFlushKey),
    VF_HOOK_OF("ntoskrnl.exe", "ZwClose", VfClose, RealClose),
    VF_HOOK_OF("ntoskrnl.exe", "RtlQueryRegistryValues", VfQueryRegistryValues, RealQueryRegistryValues),
    VF_HOOK_OF("ntoskrnl.exe", "ZwOpenProcessTokenEx", VfOpenProcessTokenEx, RealOpenProcessTokenEx),
    VF_HOOK_OF("ntoskrnl.exe", "ZwQueryInformationToken", VfQueryInformationToken, RealQueryInformationToken),
    VF_HOOK_OF("ntoskrnl.exe", "KeEnterCriticalRegion", VfEnterCriticalRegion, RealEnterCriticalRegion),
    VF_HOOK_OF("ntoskrnl.exe", "KeLeaveCriticalRegion", VfLeaveCriticalRegion, RealLeaveCriticalRegion),
    VF_HOOK_OF("ntoskrnl.exe", "ExAcquireResourceExclusiveLite", VfAcquireExclusive, RealAcquireExclusive),
    VF_HOOK_OF("ntoskrnl.exe", "ExAcquireResourceSharedLite", VfAcquireShared, RealAcquireShared),
    VF_HOOK_OF("ntoskrnl.exe", "ExReleaseResourceLite", VfRelease, RealRelease),
    VF_HOOK_OF("ntoskrnl.exe", "ExInitializeResourceLite", VfInitializeResource, RealInitializeResource),
    VF_HOOK_OF("ntoskrnl.exe", "ExDeleteResourceLite", VfDeleteResource, RealDeleteResource),
    VF_HOOK_OF("ntoskrnl.exe", "RtlAssert", VfAssert, RealAssert),
    VF_HOOK_OF("ntoskrnl.exe", "ProbeForRead", VfProbeForRead, RealProbeForRead),
    VF_HOOK_OF("ntoskrnl.exe", "ProbeForWrite", VfProbeForWrite, RealProbeForWrite),
    VF_HOOK_OF("hal.dll", "KeGetCurrentIrql", VfGetCurrentIrql, NoReal),
    VF_HOOK_OF("hal.dll", "KfRaiseIrql", VfRaiseIrql, NoReal),
    VF_HOOK_OF("hal.dll", "KfLowerIrql", VfLowerIrql, NoReal),
    VF_HOOK_OF("hal.dll", "KeRaiseIrqlToDpcLevel", VfRaiseIrqlToDpcLevel, NoReal),
};

static BOOLEAN
SameName(const char *A, const char *B)
{
    for (;; A++, B++) {
        // Folds ASCII capitals only, which is enough for the case differences in DLL names.
        char a = (*A >= 'A' && *A <= 'Z') ? (char)(*A + 32) : *A;
        char b = (*B >= 'A' && *B <= 'Z') ? (char)(*B + 32) : *B;
        if (a != b) {
            return FALSE;
        }
        if (a == 0) {
            return TRUE;
        }
    }
}

//
// Every import of the image that the table names, pointed at its hook.
// Returns how many were rewritten.
//
static ULONG
RewriteImports(VOID)
{
    // Must run once per load: a second run would find the hooks in the table and store each as its
    // own real routine, which would then call itself without end.
    PUCHAR base = ImageBase;
    // The field at 0x3C of the DOS header gives the offset of the PE signature.
    PUCHAR nt = base + *(ULONG *)(base + 0x3C);
    // The optional header starts 24 bytes on: 4 of signature and 20 of file header. InImage and
    // ShouldFail rely on this size, so it is set before any import is changed.
    ImageSize = *(ULONG *)(nt + 24 + 56);                // SizeOfImage
    // In a 32-bit image the data directories start at offset 96 of the optional header, 8 bytes
    // each (address, size); the import directory is number 1 and the address table number 12.
    ULONG importRva = *(ULONG *)(nt + 24 + 96 + 1 * 8);  // the import directory
    ULONG *iat = (ULONG *)(nt + 24 + 96 + 12 * 8);       // the import address table
    if (importRva == 0 || iat[0] == 0 || iat[1] == 0) {
        return 0;
    }
    PVOID at = base + iat[0];
    SIZE_T size = iat[1];
    ULONG old = 0;
    // The loader may have left the table read-only, and writing a slot would then fault. The call
    // rounds base and size to whole pages, and the same values serve to restore the protection.
    if (!NT_SUCCESS(ZwProtectVirtualMemory(NtCurrentProcess(), &at, &size, PAGE_READWRITE, &old))) {
        return 0;
    }
    ULONG rewritten = 0;
    // A descriptor is 5 ULONGs; d[3] is the address of the DLL's name, and 0 there ends the list.
    for (ULONG *d = (ULONG *)(base + importRva); d[3] != 0; d += 5) { // OriginalFirstThunk .. FirstThunk
        const char *dll = (const char *)(base + d[3]);
        // The loader has overwritten the FirstThunk entries with addresses, so the names are taken
        // from OriginalFirstThunk; entry i of one belongs to entry i of the other.
        ULONG *names = (ULONG *)(base + (d[0] != 0 ? d[0] : d[4]));
        ULONG_PTR *slots = (ULONG_PTR *)(base + d[4]);
        for (ULONG i = 0; names[i] != 0; i++) {
            // The top bit marks an import by ordinal, which has no name to compare.
            if ((names[i] & 0x80000000u) != 0) {
                continue;
            }
            // Two bytes of hint precede the name.
            const char *name = (const char *)(base + names[i] + 2);
            for (ULONG h = 0; h < sizeof(Hooks) / sizeof(Hooks[0]); h++) {
                if (SameName(dll, Hooks[h].Dll) && SameName(name, Hooks[h].Name)) {
                    *Hooks[h].Real = (PVOID)slots[i];
                    // Done after the old address is saved above, since the slot is the only place
                    // it is taken from.
                    slots[i] = (ULONG_PTR)Hooks[h].Hook;
                    rewritten++;
                }
            }
        }
    }
    ZwProtectVirtualMemory(NtCurrentProcess(), &at, &size, old, &old);
    return rewritten;
}

VOID
VfAttach(VOID)
{
    HANDLE key = OpenSettings();
    if (key == NULL) {
        return;
    }
    // A value that is missing or cannot be read leaves its 0, which means off.
    ULONG enabled = 0, sweep = 0;
    ReadSetting(key, L"Enabled", &enabled, sizeof(enabled));
    ReadSetting(key, L"Sweep", &sweep, sizeof(sweep));
    // A value of 12 bytes gives 3 points. With none stored the count is 0 and the sweep starts
    // from the beginning.
    FailedCount = ReadSetting(key, L"Failed", FailedPoints, sizeof(FailedPoints)) / sizeof(ULONG);
    ZwClose(key);
    // The image's imports are then left alone, so the driver runs on the plain routines and no
    // hook is entered.
    if (enabled == 0) {
        return;
    }

    UNICODE_STRING image;
    RtlInitUnicodeString(&image, VF_IMAGE);
    PVOID base = NULL;
    if (!NT_SUCCESS(LdrGetDllHandle(NULL, NULL, &image, &base)) || base == NULL) {
        VF_FAULT("setup", "%ls is not loaded: the verifier is off", VF_IMAGE);
        return;
    }
    ImageBase = (PUCHAR)base;

    PVOID arena = NULL;
    SIZE_T arenaSize = (SIZE_T)VF_ARENA_PAGES * VF_PAGE;
    PVOID tables = NULL;
    // One allocation holds both tables: 24576 * 4 = 98304 bytes of page entries, then the records.
    // Committed memory starts zeroed, which means no page owned and every record unused.
    SIZE_T tablesSize = VF_ARENA_PAGES * sizeof(ULONG) + VF_MAX_RECORDS * sizeof(VF_RECORD);
    // The arena is reserved without being committed, so each of its pages faults until VfAllocate
    // commits it.
    if (!NT_SUCCESS(ZwAllocateVirtualMemory(NtCurrentProcess(), &arena, 0, &arenaSize, MEM_RESERVE, PAGE_NOACCESS)) ||
        !NT_SUCCESS(ZwAllocateVirtualMemory(NtCurrentProcess(), &tables, 0, &tablesSize, MEM_RESERVE | MEM_COMMIT,
                                            PAGE_READWRITE))) {
        VF_FAULT("setup", "%s", "the special pool's arena cannot be reserved: the verifier is off");
        return;
    }
    Arena = (PUCHAR)arena;
    PageRecord = (ULONG *)tables;
    Records = (VF_RECORD *)((PUCHAR)tables + VF_ARENA_PAGES * sizeof(ULONG));
    // The 1 puts the handler first in the list, and vectored handlers run before frame-based ones,
    // so a fault is reported even when the driver's own __except would swallow it.
    Handler = RtlAddVectoredExceptionHandler(1, (PVOID)ArenaFault);

    Sweep = sweep != 0;
    Enabled = TRUE;
    // Comes after the arena, tables, handler and flags are ready, because from here on any call of
    // the driver may enter a hook.
    ULONG rewritten = RewriteImports();
    DbgPrint("gvfltmgr: verifier: on for %ls at %p, %lu imports rewritten%s, %lu call points failed before\n",
             VF_IMAGE, ImageBase, rewritten, Sweep ? ", low resources simulated" : "", FailedCount);
}

//
// What the driver left: blocks, handles, regions and resources.
//
static VOID
Account(const char *When)
{
    char tag[5];
    ULONG left = 0;
    for (ULONG i = 0; i < VF_MAX_RECORDS; i++) {
        VF_RECORD *r = &Records[i];
        if (r->State != VfbLive) {
            continue;
        }
        // A block still live has not been through FreeSpecial, so this is where its slack gets
        // checked.
        CheckSlack(r, When);
        // Limits the lines printed while counting on: with 20 blocks left, 16 are named and the
        // line after the loop reports 4 more.
        if (left++ < 16) {
            Tag4(r->Tag, tag);
            VF_FAULT("leak", "a block of %lu bytes, tag %s, made at gorvane.sys+0x%lx, was not freed %s", r->Size, tag,
                     r->MadeAt, When);
        }
    }
    if (left > 16) {
        VF_FAULT("leak", "%lu blocks more were not freed %s", left - 16, When);
    }
    for (int i = 0; i < VF_MAX_HANDLES; i++) {
        if (Handles[i].Handle != NULL) {
            VF_FAULT("leak", "a handle of %s made at gorvane.sys+0x%lx was not closed %s",
                     RoutineNames[Handles[i].Routine], Handles[i].MadeAt, When);
            Handles[i].Handle = NULL;
        }
    }
    if (RegionDepth != 0 || ResourcesHeld != 0) {
        VF_FAULT("critical region", "%lu critical regions and %lu resources still held %s", RegionDepth, ResourcesHeld,
                 When);
    }
    // Printed last, so that Faults includes the leaks found just above.
    DbgPrint("gvfltmgr: verifier: load: %lu blocks under special pool, %lu failure points, %lu IRQL checks, %lu "
             "faults\n",
             Blocks, FailurePoints, IrqlChecks, Faults);
    Reported = TRUE;
}

// To be called once the driver's unload routine has finished: a block or handle still in use at
// this moment is reported as a leak.
VOID
VfUnload(VOID)
{
    if (Enabled && !Reported) {
        Account("at unload");
    }
}

VOID
VfDetach(VOID)
{
    if (!Enabled) {
        return;
    }
    // Covers a load in which VfUnload did not run, so that it ends with its line of figures too.
    if (!Reported) {
        Account("when the image was unloaded");
    }
    // The handler is code of this module; left registered after the module is gone, the next
    // exception in the process would jump into unmapped memory.
    if (Handler != NULL) {
        RtlRemoveVectoredExceptionHandler(Handler);
        Handler = NULL;
    }
    Enabled = FALSE;
}

/*++

    The module's TLS callback: Wine calls no entry point of a kernel DLL,
    but it does call this, as the driver's import is loaded (before its
    DriverEntry) and as it is unloaded.

--*/
typedef VOID(NTAPI *VF_TLS_CALLBACK)(PVOID, ULONG, PVOID);
// The 32-bit TLS directory of the PE format, so order and sizes are fixed. The first four fields
// are virtual addresses, not offsets from the image base.
struct VF_TLS_DIRECTORY {
    ULONG StartAddressOfRawData;
    ULONG EndAddressOfRawData;
    ULONG AddressOfIndex;
    ULONG AddressOfCallBacks;
    ULONG SizeOfZeroFill;
    ULONG Characteristics;
};

static VOID NTAPI
VfTlsCallback(PVOID Module, ULONG Reason, PVOID Reserved)
{
    UNREFERENCED_PARAMETER(Module);
    UNREFERENCED_PARAMETER(Reserved);
    // The loader also calls this when threads start and end; those reasons are passed over.
    if (Reason == 1) { // DLL_PROCESS_ATTACH
        VfAttach();
    } else if (Reason == 0) { // DLL_PROCESS_DETACH
        VfDetach();
    }
}

extern "C" {
// The loader writes the module's TLS index here, through AddressOfIndex.
ULONG _tls_index = 0;
__attribute__((section(".tls"))) char _tls_start = 0;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;
// The linker sorts these sections by what follows the $, so A, B and Z become one array: NULL,
// VfTlsCallback, NULL. The last entry ends the list; "used" keeps the compiler from dropping
// variables that nothing refers to.
__attribute__((used, section(".CRT$XLA"))) VF_TLS_CALLBACK __xl_a = NULL;
__attribute__((used, section(".CRT$XLB"))) VF_TLS_CALLBACK __xl_b = VfTlsCallback;
__attribute__((used, section(".CRT$XLZ"))) VF_TLS_CALLBACK __xl_z = NULL;
// The linker recognises this symbol by name and enters it as the image's TLS directory. The
// callback list is given as &__xl_a + 1, past the leading NULL, which would otherwise end it
// before VfTlsCallback.
__attribute__((used, section(".rdata$T"))) extern const VF_TLS_DIRECTORY _tls_used = {
    (ULONG)(ULONG_PTR)&_tls_start, (ULONG)(ULONG_PTR)&_tls_end, (ULONG)(ULONG_PTR)&_tls_index,
    (ULONG)(ULONG_PTR)(&__xl_a + 1), 0, 0};
}
