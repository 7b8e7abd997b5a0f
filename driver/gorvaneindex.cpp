/*++

Module Name:

    gorvaneindex.cpp

Abstract:

    The index of the entry table: a hash table beside the list of RPNodes
    that finds the entry the list walk would choose for a path and a caller,
    the entry with a record's identity, and the last node of the list.  The
    list stays the table of record (its order, the listing, the stored
    value); the index only points into it, and changes with it under the
    exclusive hold of TableLock, inside LinkReparseNode and
    UnlinkReparseNode.

    Slots.  Every node has exactly one slot, under one of three kinds of
    key:

    - a head key (the filter name alone) for the head of a name: the
      earliest general entry of that name in list order, which is the one
      the walk chooses among general entries of one name;
    - an other key (the name and the SID, or the name and no SID) for every
      other general entry;
    - a user key (the name and the SID) for every per-user entry.

    A key is a 32-bit fingerprint whose two low bits tell its kind (none of
    them 0, so 0 is an empty slot).  The index is one block of NonPagedPool
    (tag "GVIX"): an array of fingerprints and an array of node pointers,
    IndexCapacity slots in buckets of four.  A fingerprint has two buckets,
    the first from its own bits and the second from the first and a mix of
    the fingerprint (so either is found from the other and the fingerprint,
    and a resize needs no node), and is in one of them or, when both are
    full and a few evictions (cuckoo hashing) do not make room, in a stash
    of four slots beside the block.  So a lookup reads at most two buckets
    and the stash, eight slots and four, whatever the table holds: names
    that collide cost those probes and a comparison each, never more.  A
    slot is taken only after the node has been compared as the walk
    compares it (RtlCompareUnicodeString, RtlEqualSid), so a collision never
    gives a wrong answer.

    Hashing.  The name's units are hashed after the platform's single-unit
    upper-case mapping (RtlUpcaseUnicodeChar), under which
    RtlCompareUnicodeString compares, so names that compare equal without
    regard to case have one key.  The hash has two 32-bit lanes, each a
    step per unit that is a bijection of its state (an xor or add of the
    unit, a multiplication by an odd number, a rotation), so that a step
    can be undone; SIDs are hashed the same way a 32-bit word at a time;
    a fingerprint mixes both lanes, the SID's lanes and the kind.  The
    multipliers, the starting states and the mixing salts are the index's
    key: 64 random bytes from the kernel's random number generator
    (BCryptGenRandom with BCRYPT_USE_SYSTEM_PREFERRED_RNG, cng.sys), drawn
    whenever the index takes its first block (at start, with the first
    stored entry; again whenever the table has emptied), so that nobody who
    does not know the key can choose names, SIDs or paths that collide.
    Should the stash fill anyway (names that collide in every bit of their
    fingerprints), the index draws a new key and rebuilds its slots.

    Sizing: the block grows (doubling) before an add would fill more than
    three quarters of it, and takes a new key when the stash has no free
    slot, in IndexReserve, which the add calls before it changes anything,
    so a failed allocation fails the add and leaves the index and the list
    as they were.  It shrinks to the smallest block that holds the entries
    three quarters full when a removal leaves fewer than one entry for four
    slots, in IndexCompact, which the remove calls once its change stands;
    a shrink that cannot get its block keeps the larger one.  So the block
    holds at most four slots an entry: 32 bytes an entry at 32 bits, 48 at
    64 bits.  The empty table holds no block.  The create path never
    allocates: it only probes.

    A lookup for a path hashes the path's units as it reads them, without a
    copy and without changing it, up to the longest filter name in the
    table; then it undoes the steps unit by unit back to the start, probing
    each prefix that ends at a component boundary (before a backslash or at
    the end of the path) on the way, longest first.  The first general
    entry whose name compares equal is the general answer; the first
    per-user entry of the caller is the answer.  So a lookup costs two
    steps a unit, two probes a boundary, and one comparison for each slot
    whose fingerprint matches: the answer's, and those of chance
    collisions.  The longest and the shortest stored names are kept as
    bounds that a removal does not tighten (no prefix shorter than the
    shortest name is probed); a shrink, which visits every slot, makes them
    exact again.

Environment:

    Kernel mode.  Changes under TableLock exclusive, lookups under shared.
    The key is drawn at PASSIVE_LEVEL, under the exclusive hold.

--*/

#include "gorvane.h"

#include <bcrypt.h>

//
// The kinds of key, in a fingerprint's two low bits.
//
#define INDEX_KIND_MASK 3u
#define INDEX_KIND_HEAD 1u
#define INDEX_KIND_OTHER 2u
#define INDEX_KIND_USER 3u

#define INDEX_BUCKET_SLOTS 4u
#define INDEX_MIN_CAPACITY 4u
#define INDEX_STASH_SLOTS 4u
#define INDEX_MAX_EVICTIONS 64u

//
// The boundaries of a path whose states a lookup keeps from its forward
// pass (the longest ones); further boundaries are reached by undoing steps.
//
#define INDEX_RING 8u

//
// The largest block: 2^28 slots, whose size (8 or 12 bytes a slot) fits a
// 32-bit SIZE_T on its platform; beyond it an add finds no memory.
//
#define INDEX_MAX_CAPACITY 0x10000000u

//
// The index's key: what the random bytes make of the hash.
//
typedef struct {
    ULONG NameMultiplier[2];   // odd
    ULONG NameInverse[2];      // their inverses modulo 2^32
    ULONG NameStart[2];
    ULONG SidMultiplier[2];    // odd
    ULONG SidInverse[2];
    ULONG SidStart[2];
    ULONG KindSalt[4];         // by kind
} INDEX_KEY;

#define INDEX_KEY_RANDOM_BYTES 64u

//
// The slots.  IndexNodes and IndexKeys are the two halves of one block of
// IndexCapacity slots (a power of two, at least a bucket; 0 while no block
// is held).  The stash holds the keys that found no room in their buckets.
//
static PRPNode *IndexNodes = NULL;
static ULONG *IndexKeys = NULL;
static ULONG IndexCapacity = 0;
static ULONG IndexStashKeys[INDEX_STASH_SLOTS];
static PRPNode IndexStashNodes[INDEX_STASH_SLOTS];
static ULONG IndexStashUsed = 0;
static ULONG IndexEvictCursor = 0;
static INDEX_KEY IndexKey;

static PRPNode IndexTail = NULL;         // the last node of the list; NULL when empty
static ULONG IndexEntries = 0;           // nodes in the list, one slot each
static ULONG IndexPerUserEntries = 0;    // of them with RPF_PER_USER
static ULONG IndexLongestName = 0;       // at least the longest filter name, in units
static ULONG IndexShortestName = MAXULONG; // at most the shortest filter name, in units

static inline WCHAR
IndexUpcase(_In_ WCHAR wc)
{
    if (wc < 0x80) {
        return (wc >= GV_TEXT('a') && wc <= GV_TEXT('z')) ? (WCHAR)(wc - 0x20) : wc;
    }
    return RtlUpcaseUnicodeChar(wc);
}

static inline ULONG
IndexRotl(_In_ ULONG x, _In_ ULONG r)
{
    return (x << r) | (x >> (32 - r));
}

static inline ULONG
IndexRotr(_In_ ULONG x, _In_ ULONG r)
{
    return (x >> r) | (x << (32 - r));
}

//
// One unit into each lane, and its undoing.
//
static inline VOID
IndexStep(_Inout_updates_(2) PULONG State, _In_ WCHAR wc)
{
    State[0] = IndexRotl((State[0] ^ wc) * IndexKey.NameMultiplier[0], 15);
    State[1] = IndexRotl((State[1] + wc) * IndexKey.NameMultiplier[1], 11);
}

static inline VOID
IndexUnstep(_Inout_updates_(2) PULONG State, _In_ WCHAR wc)
{
    State[0] = (IndexRotr(State[0], 15) * IndexKey.NameInverse[0]) ^ wc;
    State[1] = (IndexRotr(State[1], 11) * IndexKey.NameInverse[1]) - wc;
}

static inline ULONG
IndexMix(_In_ ULONG h)
{
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

/*++

Routine Description:

    The fingerprint of a name's state (both lanes) with a kind, and, for
    the other and user kinds, a SID's state (both lanes; the empty SID's is
    the SID hash's start).  With the other lanes fixed, each lane enters
    through a bijection (a rotation, a multiplication by an odd number, an
    xor) and the mix is one, so states that differ in any one lane give
    different fingerprints before the kind bits are put in.

--*/
static inline ULONG
IndexFingerprint(_In_ ULONG ulKind, _In_reads_(2) const ULONG *NameState, _In_opt_ const ULONG *SidState)
{
    ULONG x = (NameState[0] ^ IndexKey.KindSalt[ulKind]) ^ (IndexRotl(NameState[1], 16) * 0x9E3779B1u);

    if (SidState != NULL) {
        x = IndexMix(x) ^ SidState[0] ^ (IndexRotl(SidState[1], 16) * 0x85EBCA77u);
    }
    return (IndexMix(x) & ~INDEX_KIND_MASK) | ulKind;
}

static inline ULONG
IndexFirstBucket(_In_ ULONG ulKey, _In_ ULONG ulBucketMask)
{
    return (ulKey >> 2) & ulBucketMask;
}

static inline ULONG
IndexOtherBucket(_In_ ULONG ulBucket, _In_ ULONG ulKey, _In_ ULONG ulBucketMask)
{
    return (ulBucket ^ ((ulKey * 0x9E3779B1u) >> 6)) & ulBucketMask;
}

VOID
IndexHashStart(_Out_writes_(2) PULONG State)
{
    State[0] = IndexKey.NameStart[0];
    State[1] = IndexKey.NameStart[1];
}

VOID
IndexHashUnits(_Inout_updates_(2) PULONG State, _In_reads_(Count) const WCHAR *Units, _In_ ULONG Count)
{
    ULONG i;

    for (i = 0; i < Count; i++) {
        IndexStep(State, IndexUpcase(Units[i]));
    }
}

/*++

Routine Description:

    A SID's state in both lanes, a 32-bit word at a time (a SID is 8 + 4n
    bytes long; any other bytes at the end are taken one by one).  The
    words are copied out, since a node's SID follows its names and need not
    be aligned.

--*/
VOID
IndexHashSid(_In_reads_bytes_opt_(SidLength) const VOID *Sid, _In_ ULONG SidLength, _Out_writes_(2) PULONG State)
{
    const UCHAR *pBytes = (const UCHAR *)Sid;
    ULONG ulWord;
    ULONG i;

    State[0] = IndexKey.SidStart[0];
    State[1] = IndexKey.SidStart[1];
    for (i = 0; i + sizeof(ULONG) <= SidLength; i += sizeof(ULONG)) {
        RtlCopyMemory(&ulWord, pBytes + i, sizeof(ULONG));
        State[0] = IndexRotl((State[0] ^ ulWord) * IndexKey.SidMultiplier[0], 13);
        State[1] = IndexRotl((State[1] + ulWord) * IndexKey.SidMultiplier[1], 17);
    }
    for (; i < SidLength; i++) {
        State[0] = IndexRotl((State[0] ^ pBytes[i]) * IndexKey.SidMultiplier[0], 13);
        State[1] = IndexRotl((State[1] + pBytes[i]) * IndexKey.SidMultiplier[1], 17);
    }
}

//
// Undoes the step of one 32-bit word of a SID in both lanes.
//
VOID
IndexUnhashSidWord(_Inout_updates_(2) PULONG State, _In_ ULONG Word)
{
    State[0] = (IndexRotr(State[0], 13) * IndexKey.SidInverse[0]) ^ Word;
    State[1] = (IndexRotr(State[1], 17) * IndexKey.SidInverse[1]) - Word;
}

//
// A node's name state, and its key of a kind.
//
static VOID
IndexNodeNameState(_In_ const RPNode *Node, _Out_writes_(2) PULONG State)
{
    IndexHashStart(State);
    IndexHashUnits(State, Node->FilterName.Buffer, Node->FilterName.Length / sizeof(WCHAR));
}

static ULONG
IndexNodeKey(_In_ const RPNode *Node, _In_reads_(2) const ULONG *NameState, _In_ ULONG ulKind)
{
    ULONG SidState[2];

    if (ulKind == INDEX_KIND_HEAD) {
        return IndexFingerprint(ulKind, NameState, NULL);
    }
    IndexHashSid(Node->Sid, Node->SidLength, SidState);
    return IndexFingerprint(ulKind, NameState, SidState);
}

ULONG
IndexKeyOf(_In_ ULONG Kind, _In_reads_(2) const ULONG *NameState, _In_opt_ const ULONG *SidState)
{
    return IndexFingerprint(Kind & INDEX_KIND_MASK, NameState, Kind == INDEX_KIND_HEAD ? NULL : SidState);
}

static inline BOOLEAN
IndexIsGeneral(_In_ const RPNode *Node)
{
    return (Node->Flags & RPF_PER_USER) == 0;
}

static inline BOOLEAN
IndexSameName(_In_ PCUNICODE_STRING Name, _In_ const RPNode *Node)
{
    return Name->Length == Node->FilterName.Length && RtlCompareUnicodeString(Name, &Node->FilterName, TRUE) == 0;
}

static inline BOOLEAN
IndexSameSid(_In_ const RPNode *Node, _In_ ULONG SidLength, _In_opt_ PSID Sid)
{
    return Node->SidLength == SidLength && (SidLength == 0 || RtlEqualSid(Node->Sid, Sid));
}

/*++

Routine Description:

    Walks the slots that hold a key: its two buckets, then the stash.
    IndexOpen starts a walk; each IndexNext gives the next node with the key,
    or NULL when there is none, and leaves in Cursor->Slot where it was
    found: a slot of the block below IndexCapacity, a stash slot as
    IndexCapacity plus its place.  At most twelve slots are read.

--*/
typedef struct {
    ULONG Key;
    ULONG First;  // the first slot of each bucket
    ULONG Second;
    ULONG Position; // 0 to 3 the first bucket, 4 to 7 the second, then the stash
    ULONG Slot;
} INDEX_CURSOR;

static inline VOID
IndexOpen(_In_ ULONG ulKey, _Out_ INDEX_CURSOR *Cursor)
{
    ULONG ulBucketMask = IndexCapacity / INDEX_BUCKET_SLOTS - 1;
    ULONG ulFirst = IndexFirstBucket(ulKey, ulBucketMask);

    Cursor->Key = ulKey;
    Cursor->First = ulFirst * INDEX_BUCKET_SLOTS;
    Cursor->Second = IndexOtherBucket(ulFirst, ulKey, ulBucketMask) * INDEX_BUCKET_SLOTS;
    Cursor->Position = IndexCapacity == 0 ? 2 * INDEX_BUCKET_SLOTS + INDEX_STASH_SLOTS : 0;
    Cursor->Slot = MAXULONG;
}

static inline PRPNode
IndexNext(_Inout_ INDEX_CURSOR *Cursor)
{
    ULONG i;

    while (Cursor->Position < 2 * INDEX_BUCKET_SLOTS) {
        if (Cursor->Position == INDEX_BUCKET_SLOTS && Cursor->Second == Cursor->First) {
            Cursor->Position = 2 * INDEX_BUCKET_SLOTS;
            break;
        }
        i = Cursor->Position < INDEX_BUCKET_SLOTS ? Cursor->First + Cursor->Position
                                                  : Cursor->Second + Cursor->Position - INDEX_BUCKET_SLOTS;
        Cursor->Position++;
        if (IndexKeys[i] == Cursor->Key) {
            Cursor->Slot = i;
            return IndexNodes[i];
        }
    }
    while (Cursor->Position < 2 * INDEX_BUCKET_SLOTS + IndexStashUsed) {
        i = Cursor->Position - 2 * INDEX_BUCKET_SLOTS;
        Cursor->Position++;
        if (IndexStashKeys[i] == Cursor->Key) {
            Cursor->Slot = IndexCapacity + i;
            return IndexStashNodes[i];
        }
    }
    return NULL;
}

static inline VOID
IndexSetSlotNode(_In_ ULONG ulSlot, _In_ PRPNode Node)
{
    if (ulSlot < IndexCapacity) {
        IndexNodes[ulSlot] = Node;
    } else {
        IndexStashNodes[ulSlot - IndexCapacity] = Node;
    }
}

//
// The slot that holds Key for Node, or MAXULONG.
//
static ULONG
IndexFindSlot(_In_ ULONG ulKey, _In_ const RPNode *Node)
{
    INDEX_CURSOR Cursor;
    PRPNode pRPNode;

    IndexOpen(ulKey, &Cursor);
    while ((pRPNode = IndexNext(&Cursor)) != NULL) {
        if (pRPNode == Node) {
            return Cursor.Slot;
        }
    }
    return MAXULONG;
}

//
// The head slot of a name, or MAXULONG.
//
static ULONG
IndexFindHead(_In_reads_(2) const ULONG *NameState, _In_ PCUNICODE_STRING Name)
{
    INDEX_CURSOR Cursor;
    PRPNode pRPNode;

    IndexOpen(IndexFingerprint(INDEX_KIND_HEAD, NameState, NULL), &Cursor);
    while ((pRPNode = IndexNext(&Cursor)) != NULL) {
        if (IndexSameName(Name, pRPNode)) {
            return Cursor.Slot;
        }
    }
    return MAXULONG;
}

//
// An empty slot of a bucket, or MAXULONG.
//
static inline ULONG
IndexFreeSlotOf(_In_ const ULONG *Keys, _In_ ULONG ulBucket)
{
    ULONG i;

    for (i = ulBucket * INDEX_BUCKET_SLOTS; i < (ulBucket + 1) * INDEX_BUCKET_SLOTS; i++) {
        if (Keys[i] == 0) {
            return i;
        }
    }
    return MAXULONG;
}

/*++

Routine Description:

    Puts a key into a block: into a free slot of one of its two buckets,
    or else by evicting keys into their other buckets, at most
    INDEX_MAX_EVICTIONS times.

Return Value:

    TRUE when every key has a slot; FALSE when the evictions ran out, with
    *Key and *Node the key left without one (not always the one given).

--*/
static BOOLEAN
IndexPlace(_Inout_ PRPNode *Nodes, _Inout_ PULONG Keys, _In_ ULONG ulCapacity, _Inout_ PULONG Key,
           _Inout_ PRPNode *Node)
{
    ULONG ulBucketMask = ulCapacity / INDEX_BUCKET_SLOTS - 1;
    ULONG ulBucket = IndexFirstBucket(*Key, ulBucketMask);
    ULONG ulSlot;
    ULONG ulKey;
    PRPNode pRPNode;
    ULONG n;

    ulSlot = IndexFreeSlotOf(Keys, ulBucket);
    if (ulSlot == MAXULONG) {
        ulBucket = IndexOtherBucket(ulBucket, *Key, ulBucketMask);
        ulSlot = IndexFreeSlotOf(Keys, ulBucket);
    }
    for (n = 0; ulSlot == MAXULONG && n < INDEX_MAX_EVICTIONS; n++) {
        //
        // Both buckets full: the key takes a slot of this one, and the key
        // it displaces goes to its own other bucket.
        //
        ulSlot = ulBucket * INDEX_BUCKET_SLOTS + (IndexEvictCursor++ % INDEX_BUCKET_SLOTS);
        ulKey = Keys[ulSlot];
        pRPNode = Nodes[ulSlot];
        Keys[ulSlot] = *Key;
        Nodes[ulSlot] = *Node;
        *Key = ulKey;
        *Node = pRPNode;
        ulBucket = IndexOtherBucket(ulBucket, ulKey, ulBucketMask);
        ulSlot = IndexFreeSlotOf(Keys, ulBucket);
    }
    if (ulSlot == MAXULONG) {
        return FALSE;
    }
    Keys[ulSlot] = *Key;
    Nodes[ulSlot] = *Node;
    return TRUE;
}

//
// Takes a key into the index; IndexReserve has left a stash slot free.
//
static VOID
IndexInsertKey(_In_ ULONG ulKey, _In_ PRPNode Node)
{
    if (!IndexPlace(IndexNodes, IndexKeys, IndexCapacity, &ulKey, &Node)) {
        ASSERT(IndexStashUsed < INDEX_STASH_SLOTS);
        IndexStashKeys[IndexStashUsed] = ulKey;
        IndexStashNodes[IndexStashUsed] = Node;
        IndexStashUsed++;
    }
}

/*++

Routine Description:

    Empties a slot.  A stash key moves into the block when one of its
    buckets has a free slot now; the rest of the stash closes up.

--*/
static VOID
IndexDeleteSlot(_In_ ULONG ulSlot)
{
    ULONG ulBucketMask = IndexCapacity / INDEX_BUCKET_SLOTS - 1;
    ULONG ulFree;
    ULONG ulKey;
    ULONG i;

    if (ulSlot >= IndexCapacity) {
        i = ulSlot - IndexCapacity;
        IndexStashUsed--;
        IndexStashKeys[i] = IndexStashKeys[IndexStashUsed];
        IndexStashNodes[i] = IndexStashNodes[IndexStashUsed];
        IndexStashKeys[IndexStashUsed] = 0;
        IndexStashNodes[IndexStashUsed] = NULL;
        return;
    }

    IndexKeys[ulSlot] = 0;
    IndexNodes[ulSlot] = NULL;
    for (i = 0; i < IndexStashUsed; i++) {
        ulKey = IndexStashKeys[i];
        if (IndexFirstBucket(ulKey, ulBucketMask) == ulSlot / INDEX_BUCKET_SLOTS ||
            IndexOtherBucket(IndexFirstBucket(ulKey, ulBucketMask), ulKey, ulBucketMask) ==
                ulSlot / INDEX_BUCKET_SLOTS) {
            ulFree = ulSlot;
            IndexKeys[ulFree] = ulKey;
            IndexNodes[ulFree] = IndexStashNodes[i];
            IndexDeleteSlot(IndexCapacity + i);
            return;
        }
    }
}

//
// The smallest capacity that holds Entries at most three quarters full, or
// 0 when it would exceed INDEX_MAX_CAPACITY.
//
static ULONG
IndexCapacityFor(_In_ ULONG ulEntries)
{
    ULONG ulCapacity = INDEX_MIN_CAPACITY;

    while ((ULONGLONG)ulEntries * 4 > (ULONGLONG)ulCapacity * 3) {
        if (ulCapacity >= INDEX_MAX_CAPACITY) {
            return 0;
        }
        ulCapacity *= 2;
    }
    return ulCapacity;
}

//
// Draws a key: 64 bytes from the system's preferred random number
// generator, made into odd multipliers (and their inverses), starts and
// salts.
//
static NTSTATUS
IndexDrawKey(_Out_ INDEX_KEY *Key)
{
    ULONG Random[INDEX_KEY_RANDOM_BYTES / sizeof(ULONG)];
    NTSTATUS status;
    ULONG i;
    ULONG j;
    ULONG x;

    status = BCryptGenRandom(NULL, (PUCHAR)Random, sizeof(Random), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (i = 0; i < 2; i++) {
        Key->NameMultiplier[i] = Random[i] | 1u;
        Key->SidMultiplier[i] = Random[2 + i] | 1u;
        Key->NameStart[i] = Random[4 + i];
        Key->SidStart[i] = Random[6 + i];
        //
        // The inverse of an odd number modulo 2^32: each Newton step
        // doubles the bits that are right, from the 3 that x = m gives.
        //
        x = Key->NameMultiplier[i];
        for (j = 0; j < 4; j++) {
            x *= 2 - Key->NameMultiplier[i] * x;
        }
        Key->NameInverse[i] = x;
        x = Key->SidMultiplier[i];
        for (j = 0; j < 4; j++) {
            x *= 2 - Key->SidMultiplier[i] * x;
        }
        Key->SidInverse[i] = x;
    }
    for (i = 0; i < 4; i++) {
        Key->KindSalt[i] = Random[8 + i];
    }
    RtlZeroMemory(Random, sizeof(Random));
    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Moves every slot into a block of another capacity, or frees the block
    when the capacity is 0.  With NewKey, every key is computed again from
    its node under the new key (its kind kept) and the key is taken.  A
    smaller block recomputes the longest name on the way (a removal does not
    lower it).

Return Value:

    STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES with the index as it
    was: no block, or the keys did not fit it with its stash.

--*/
static NTSTATUS
IndexRebuild(_In_ ULONG ulCapacity, _In_opt_ const INDEX_KEY *NewKey)
{
    PUCHAR pBlock = NULL;
    PRPNode *pNodes = NULL;
    PULONG pKeys = NULL;
    ULONG StashKeys[INDEX_STASH_SLOTS] = {0, 0, 0, 0};
    PRPNode StashNodes[INDEX_STASH_SLOTS] = {NULL, NULL, NULL, NULL};
    ULONG ulStashUsed = 0;
    INDEX_KEY OldKey = IndexKey;
    SIZE_T cbBlock;
    ULONG ulLongest = 0;
    ULONG ulShortest = MAXULONG;
    BOOLEAN bShrinking = ulCapacity < IndexCapacity;
    ULONG NameState[2];
    ULONG ulKey;
    PRPNode pRPNode;
    ULONG i;

    if (ulCapacity != 0) {
        cbBlock = (SIZE_T)ulCapacity * (sizeof(PRPNode) + sizeof(ULONG));
        pBlock = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, cbBlock, GORVANE_TAG_INDEX);
        if (pBlock == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(pBlock, cbBlock);
        pNodes = (PRPNode *)pBlock;
        pKeys = (PULONG)(pBlock + (SIZE_T)ulCapacity * sizeof(PRPNode));
    }
    if (NewKey != NULL) {
        IndexKey = *NewKey;
    }

    for (i = 0; i < IndexCapacity + IndexStashUsed; i++) {
        ulKey = i < IndexCapacity ? IndexKeys[i] : IndexStashKeys[i - IndexCapacity];
        pRPNode = i < IndexCapacity ? IndexNodes[i] : IndexStashNodes[i - IndexCapacity];
        if (ulKey == 0) {
            continue;
        }
        ASSERT(pBlock != NULL);
        if (NewKey != NULL) {
            IndexNodeNameState(pRPNode, NameState);
            ulKey = IndexNodeKey(pRPNode, NameState, ulKey & INDEX_KIND_MASK);
        }
        //
        // The bounds are taken from this slot's node before it is placed:
        // a placement that evicts gives back another node (the last one it
        // moved), not this one.
        //
        if (bShrinking && pRPNode->FilterName.Length / sizeof(WCHAR) > ulLongest) {
            ulLongest = pRPNode->FilterName.Length / sizeof(WCHAR);
        }
        if (bShrinking && pRPNode->FilterName.Length / sizeof(WCHAR) < ulShortest) {
            ulShortest = pRPNode->FilterName.Length / sizeof(WCHAR);
        }
        if (!IndexPlace(pNodes, pKeys, ulCapacity, &ulKey, &pRPNode)) {
            if (ulStashUsed == INDEX_STASH_SLOTS) {
                ExFreePoolWithTag(pBlock, 0);
                IndexKey = OldKey;
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            StashKeys[ulStashUsed] = ulKey;
            StashNodes[ulStashUsed] = pRPNode;
            ulStashUsed++;
        }
    }

    if (IndexNodes != NULL) {
        ExFreePoolWithTag(IndexNodes, 0);
    }
    IndexNodes = pNodes;
    IndexKeys = pKeys;
    IndexCapacity = ulCapacity;
    for (i = 0; i < INDEX_STASH_SLOTS; i++) {
        IndexStashKeys[i] = i < ulStashUsed ? StashKeys[i] : 0;
        IndexStashNodes[i] = i < ulStashUsed ? StashNodes[i] : NULL;
    }
    IndexStashUsed = ulStashUsed;
    if (bShrinking) {
        IndexLongestName = ulLongest;
        IndexShortestName = ulShortest;
    }
    if (ulCapacity == 0) {
        RtlZeroMemory(&IndexKey, sizeof(IndexKey));
    }

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Makes room for one more link, so that IndexLinkNode cannot fail: a
    block that holds one more entry at most three quarters full, and a free
    stash slot.  The first block comes with a new key.  A full stash (keys
    that collide in all their bits, which nobody can choose without the
    key) takes a new key, once.  Called by an add before it changes
    anything, under the exclusive hold, at PASSIVE_LEVEL.

Return Value:

    STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when the index cannot
    grow or no key can be drawn (the index and the list are as they were).

--*/
NTSTATUS
IndexReserve(VOID)
{
    INDEX_KEY NewKey;
    ULONG ulCapacity;
    NTSTATUS status;

    if (IndexCapacity == 0) {
        if (!NT_SUCCESS(IndexDrawKey(&NewKey))) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = IndexRebuild(INDEX_MIN_CAPACITY, &NewKey);
        RtlZeroMemory(&NewKey, sizeof(NewKey));
        return status;
    }
    if ((ULONGLONG)(IndexEntries + 1) * 4 > (ULONGLONG)IndexCapacity * 3) {
        ulCapacity = IndexCapacityFor(IndexEntries + 1);
        if (ulCapacity == 0) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = IndexRebuild(ulCapacity, NULL);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (IndexStashUsed == INDEX_STASH_SLOTS) {
        if (!NT_SUCCESS(IndexDrawKey(&NewKey))) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        status = IndexRebuild(IndexCapacity, &NewKey);
        RtlZeroMemory(&NewKey, sizeof(NewKey));
        if (!NT_SUCCESS(status) || IndexStashUsed == INDEX_STASH_SLOTS) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Gives the block back when the table is empty, or a smaller one when it
    holds fewer than one entry for four slots.  Called once a removal
    stands.  A smaller block that cannot be had leaves the larger one.

--*/
VOID
IndexCompact(VOID)
{
    ULONG ulCapacity;

    if (IndexEntries == 0) {
        (VOID) IndexRebuild(0, NULL);
        return;
    }
    if ((ULONGLONG)IndexEntries * 4 >= IndexCapacity || IndexCapacity <= INDEX_MIN_CAPACITY) {
        return;
    }
    ulCapacity = IndexCapacityFor(IndexEntries + 1);
    if (ulCapacity != 0 && ulCapacity < IndexCapacity) {
        (VOID) IndexRebuild(ulCapacity, NULL);
    }
}

//
// TRUE when First comes before Second in the list.  Walks the list; used
// only when a node is linked anywhere but at the tail.
//
static BOOLEAN
IndexComesBefore(_In_ const RPNode *First, _In_ const RPNode *Second)
{
    const RPNode *pRPNode;

    for (pRPNode = RPListHead; pRPNode != NULL; pRPNode = pRPNode->Next) {
        if (pRPNode == First) {
            return TRUE;
        }
        if (pRPNode == Second) {
            return FALSE;
        }
    }
    return FALSE;
}

/*++

Routine Description:

    Takes a node that has just been linked into the list into the index:
    one slot.  IndexReserve has made room for it.  A node linked at the
    tail (the add) costs its name's hash and a few probes; one linked
    anywhere else walks the list to learn whether it now heads its name,
    and if so the former head moves to an other key.

--*/
VOID
IndexLinkNode(_In_ PRPNode Node)
{
    ULONG NameState[2];
    ULONG ulHead;
    PRPNode pOldHead;
    BOOLEAN bAtTail = Node->Next == NULL;

    IndexNodeNameState(Node, NameState);

    IndexEntries++;
    if (Node->FilterName.Length / sizeof(WCHAR) > IndexLongestName) {
        IndexLongestName = Node->FilterName.Length / sizeof(WCHAR);
    }
    if (Node->FilterName.Length / sizeof(WCHAR) < IndexShortestName) {
        IndexShortestName = Node->FilterName.Length / sizeof(WCHAR);
    }
    if (bAtTail) {
        IndexTail = Node;
    }

    if (!IndexIsGeneral(Node)) {
        IndexPerUserEntries++;
        IndexInsertKey(IndexNodeKey(Node, NameState, INDEX_KIND_USER), Node);
        return;
    }

    ulHead = IndexFindHead(NameState, &Node->FilterName);
    if (ulHead == MAXULONG) {
        IndexInsertKey(IndexNodeKey(Node, NameState, INDEX_KIND_HEAD), Node);
        return;
    }
    pOldHead = ulHead < IndexCapacity ? IndexNodes[ulHead] : IndexStashNodes[ulHead - IndexCapacity];
    if (!bAtTail && IndexComesBefore(Node, pOldHead)) {
        IndexSetSlotNode(ulHead, Node);
        IndexInsertKey(IndexNodeKey(pOldHead, NameState, INDEX_KIND_OTHER), pOldHead);
    } else {
        IndexInsertKey(IndexNodeKey(Node, NameState, INDEX_KIND_OTHER), Node);
    }
}

/*++

Routine Description:

    Lets go of a node that has just been unlinked from the list; Previous is
    the node before it (NULL when it was the first), and the node's own Next
    still names the node that followed it.  A node that headed its name
    hands the head to the next general entry of that name, found by walking
    the rest of the list, whose other key goes.

--*/
VOID
IndexUnlinkNode(_In_opt_ PRPNode Previous, _In_ PRPNode Node)
{
    ULONG NameState[2];
    ULONG ulSlot;
    ULONG ulNextSlot;
    PRPNode pRPNode;

    IndexNodeNameState(Node, NameState);

    IndexEntries--;
    if (IndexTail == Node) {
        IndexTail = Previous;
    }

    if (!IndexIsGeneral(Node)) {
        IndexPerUserEntries--;
        ulSlot = IndexFindSlot(IndexNodeKey(Node, NameState, INDEX_KIND_USER), Node);
        ASSERT(ulSlot != MAXULONG);
        if (ulSlot != MAXULONG) {
            IndexDeleteSlot(ulSlot);
        }
        return;
    }

    ulSlot = IndexFindSlot(IndexNodeKey(Node, NameState, INDEX_KIND_HEAD), Node);
    if (ulSlot == MAXULONG) {
        ulSlot = IndexFindSlot(IndexNodeKey(Node, NameState, INDEX_KIND_OTHER), Node);
        ASSERT(ulSlot != MAXULONG);
        if (ulSlot != MAXULONG) {
            IndexDeleteSlot(ulSlot);
        }
        return;
    }

    for (pRPNode = Node->Next; pRPNode != NULL; pRPNode = pRPNode->Next) {
        if (IndexIsGeneral(pRPNode) && IndexSameName(&Node->FilterName, pRPNode)) {
            break;
        }
    }
    if (pRPNode == NULL) {
        IndexDeleteSlot(ulSlot);
        return;
    }
    IndexSetSlotNode(ulSlot, pRPNode);
    ulNextSlot = IndexFindSlot(IndexNodeKey(pRPNode, NameState, INDEX_KIND_OTHER), pRPNode);
    ASSERT(ulNextSlot != MAXULONG);
    if (ulNextSlot != MAXULONG) {
        IndexDeleteSlot(ulNextSlot);
    }
}

/*++

Routine Description:

    Forgets every node and gives the block back; for a table that is being
    freed whole.

--*/
VOID
IndexReset(VOID)
{
    ULONG i;

    if (IndexNodes != NULL) {
        ExFreePoolWithTag(IndexNodes, 0);
    }
    IndexNodes = NULL;
    IndexKeys = NULL;
    IndexCapacity = 0;
    for (i = 0; i < INDEX_STASH_SLOTS; i++) {
        IndexStashKeys[i] = 0;
        IndexStashNodes[i] = NULL;
    }
    IndexStashUsed = 0;
    IndexTail = NULL;
    IndexEntries = 0;
    IndexPerUserEntries = 0;
    IndexLongestName = 0;
    IndexShortestName = MAXULONG;
    RtlZeroMemory(&IndexKey, sizeof(IndexKey));
}

PRPNode
IndexLastNode(VOID)
{
    return IndexTail;
}

ULONG
IndexStashInUse(VOID)
{
    return IndexStashUsed;
}

/*++

Routine Description:

    The node that shares an identity with Node (its filter name without
    regard to case, its SID length and SID), other than Node itself; NULL
    when there is none.  Identities are unique whatever the kind, so the
    node is under one of three keys: the name's head, the name and SID as
    another general entry, or as a per-user entry.  Three probes.

--*/
PRPNode
IndexFindNodeLike(_In_ const RPNode *Node)
{
    ULONG NameState[2];
    ULONG SidState[2];
    ULONG Kinds[3] = {INDEX_KIND_HEAD, INDEX_KIND_OTHER, INDEX_KIND_USER};
    INDEX_CURSOR Cursor;
    PRPNode pRPNode;
    ULONG k;

    if (IndexEntries == 0) {
        return NULL;
    }
    IndexNodeNameState(Node, NameState);
    IndexHashSid(Node->Sid, Node->SidLength, SidState);
    for (k = 0; k < 3; k++) {
        if (Kinds[k] == INDEX_KIND_USER && Node->SidLength == 0) {
            break;
        }
        IndexOpen(IndexFingerprint(Kinds[k], NameState, Kinds[k] == INDEX_KIND_HEAD ? NULL : SidState), &Cursor);
        while ((pRPNode = IndexNext(&Cursor)) != NULL) {
            if (pRPNode != Node && IndexSameSid(pRPNode, Node->SidLength, Node->Sid) &&
                IndexSameName(&Node->FilterName, pRPNode)) {
                return pRPNode;
            }
        }
    }
    return NULL;
}

/*++

Routine Description:

    The node under a key that the prefix of Units units of the path
    names: for User, the caller's per-user entry of that name (its SID
    compared), else the name's head.  Every node with the key is
    compared; a collision costs its comparison and nothing else.

--*/
static PRPNode
IndexProbe(_In_ PCUNICODE_STRING Path, _In_ ULONG Units, _In_ ULONG ulKey, _In_ BOOLEAN User,
           _In_opt_ PSID OwnerSid, _In_ ULONG SidLength)
{
    UNICODE_STRING usPrefix;
    ULONG ulBucketMask = IndexCapacity / INDEX_BUCKET_SLOTS - 1;
    ULONG ulFirst = IndexFirstBucket(ulKey, ulBucketMask);
    ULONG Slots[2];
    ULONG ulBuckets;
    PRPNode pRPNode;
    ULONG b;
    ULONG i;

    usPrefix.Length = usPrefix.MaximumLength = (USHORT)(Units * sizeof(WCHAR));
    usPrefix.Buffer = Path->Buffer;

    //
    // The two buckets (one when they are the same), then the stash.
    //
    Slots[0] = ulFirst * INDEX_BUCKET_SLOTS;
    Slots[1] = IndexOtherBucket(ulFirst, ulKey, ulBucketMask) * INDEX_BUCKET_SLOTS;
    ulBuckets = Slots[1] == Slots[0] ? 1 : 2;
    for (b = 0; b < ulBuckets; b++) {
        for (i = Slots[b]; i < Slots[b] + INDEX_BUCKET_SLOTS; i++) {
            if (IndexKeys[i] != ulKey) {
                continue;
            }
            pRPNode = IndexNodes[i];
            if (User ? (!IndexIsGeneral(pRPNode) && IndexSameSid(pRPNode, SidLength, OwnerSid) &&
                        IndexSameName(&usPrefix, pRPNode))
                     : IndexSameName(&usPrefix, pRPNode)) {
                return pRPNode;
            }
        }
    }
    for (i = 0; i < IndexStashUsed; i++) {
        if (IndexStashKeys[i] != ulKey) {
            continue;
        }
        pRPNode = IndexStashNodes[i];
        if (User ? (!IndexIsGeneral(pRPNode) && IndexSameSid(pRPNode, SidLength, OwnerSid) &&
                    IndexSameName(&usPrefix, pRPNode))
                 : IndexSameName(&usPrefix, pRPNode)) {
            return pRPNode;
        }
    }
    return NULL;
}

//
// What a lookup carries from boundary to boundary.
//
typedef struct {
    PCUNICODE_STRING Path;
    PSID OwnerSid;        // NULL when per-user entries are not looked for
    ULONG SidLength;
    ULONG SidState[2];
    BOOLEAN General;      // general entries are still looked for
    PRPNode GeneralFound; // the longest general entry found
} INDEX_LOOKUP;

//
// Probes the prefix of Units units whose state is NameState: TRUE when the
// lookup has its answer (the caller's per-user entry, or the general entry
// when no per-user entry is looked for), in *Answer.
//
static inline BOOLEAN
IndexProbeBoundary(_Inout_ INDEX_LOOKUP *Lookup, _In_ ULONG Units, _In_reads_(2) const ULONG *NameState,
                   _Out_ PRPNode *Answer)
{
    PRPNode pRPNode;

    if (Lookup->OwnerSid != NULL) {
        pRPNode = IndexProbe(Lookup->Path, Units, IndexFingerprint(INDEX_KIND_USER, NameState, Lookup->SidState),
                             TRUE, Lookup->OwnerSid, Lookup->SidLength);
        if (pRPNode != NULL) {
            *Answer = pRPNode;
            return TRUE;
        }
    }
    if (Lookup->General) {
        pRPNode = IndexProbe(Lookup->Path, Units, IndexFingerprint(INDEX_KIND_HEAD, NameState, NULL), FALSE, NULL, 0);
        if (pRPNode != NULL) {
            Lookup->GeneralFound = pRPNode;
            Lookup->General = FALSE;
            if (Lookup->OwnerSid == NULL) {
                *Answer = pRPNode;
                return TRUE;
            }
        }
    }
    *Answer = NULL;
    return FALSE;
}

/*++

Routine Description:

    The entry the list walk (SelectReparseEntryByWalk) chooses for a path
    and a caller:

    - a per-user entry of the caller: the entry whose identity is a prefix
      of the path and the caller's owner SID, if it has RPF_PER_USER, the
      longest such prefix;
    - else a general entry: for the longest prefix that has one, the
      prefix's head, the earliest general entry of that name.

    Between equally long matches there is nothing else to choose: entries
    of one length that match one path share their name.

    The path is hashed forward up to the longest stored name, keeping the
    states of its last INDEX_RING component boundaries; then, longest
    first, each boundary's user key (the caller's) and head key are probed:
    the kept ones, and below them, when the path had more, the steps undone
    from the oldest kept one back to the start.  The first per-user entry found ends the lookup; the first
    general entry found ends the search for general entries.  So every
    unit costs two steps, every boundary at most two probes of twelve
    slots, and only nodes whose fingerprints match are compared: no
    candidate is kept, and nothing is read twice.  The path is only read,
    no further than the longest filter name and the unit after it.  Runs
    under the shared lock; allocates nothing.

--*/
PRPNode
IndexSelectEntry(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid)
{
    const WCHAR *pPath = RequestedPath->Buffer;
    ULONG ulPathChars = RequestedPath->Length / sizeof(WCHAR);
    ULONG ulLimit;
    INDEX_LOOKUP Lookup = {NULL, NULL, 0, {0, 0}, FALSE, NULL}; // no per-user entry looked for, none found yet
    ULONG NameState[2];
    ULONG RingLength[INDEX_RING];
    ULONG RingState[INDEX_RING][2];
    ULONG ulBoundaries = 0;
    ULONG ulLowest;
    PRPNode pAnswer;
    ULONG ulAt;
    ULONG i;
    ULONG m;

    if (IndexEntries == 0) {
        return NULL;
    }

    ulLimit = ulPathChars < IndexLongestName ? ulPathChars : IndexLongestName;
    Lookup.Path = RequestedPath;
    Lookup.General = IndexEntries > IndexPerUserEntries;
    if (OwnerSid != NULL && IndexPerUserEntries != 0) {
        Lookup.OwnerSid = OwnerSid;
        Lookup.SidLength = RtlLengthSid(OwnerSid);
        IndexHashSid(OwnerSid, Lookup.SidLength, Lookup.SidState);
    }

    //
    // Forward, up to the limit, keeping the states of the last INDEX_RING
    // boundaries.
    //
    IndexHashStart(NameState);
    for (m = 0;; m++) {
        if ((m == ulPathChars || pPath[m] == GV_TEXT('\\')) && m >= IndexShortestName) {
            ulAt = ulBoundaries % INDEX_RING;
            RingLength[ulAt] = m;
            RingState[ulAt][0] = NameState[0];
            RingState[ulAt][1] = NameState[1];
            ulBoundaries++;
        }
        if (m == ulLimit) {
            break;
        }
        IndexStep(NameState, IndexUpcase(pPath[m]));
    }

    //
    // Back, longest first: the kept boundaries ...
    //
    ulLowest = ulBoundaries > INDEX_RING ? ulBoundaries - INDEX_RING : 0;
    m = 0;
    for (i = ulBoundaries; i > ulLowest; i--) {
        ulAt = (i - 1) % INDEX_RING;
        m = RingLength[ulAt];
        NameState[0] = RingState[ulAt][0];
        NameState[1] = RingState[ulAt][1];
        if (IndexProbeBoundary(&Lookup, m, NameState, &pAnswer)) {
            return pAnswer;
        }
    }
    if (ulLowest == 0) {
        return Lookup.GeneralFound;
    }

    //
    // ... then, from the oldest kept one (m, NameState), the steps undone
    // unit by unit down to the start, probing each boundary on the way.
    //
    while (m > IndexShortestName) {
        m--;
        IndexUnstep(NameState, IndexUpcase(pPath[m]));
        if (pPath[m] == GV_TEXT('\\') && IndexProbeBoundary(&Lookup, m, NameState, &pAnswer)) {
            return pAnswer;
        }
    }
    return Lookup.GeneralFound;
}
