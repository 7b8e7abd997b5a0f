/*++

Module Name:

    gorvaneindex.cpp

Abstract:

    The index of the entry table: a hash table beside the list of RPNodes
    that finds, in a few probes whatever the size of the table, the entry
    the list walk would choose for a path and a caller, the entry with a
    record's identity, and the last node of the list.  The list stays the
    table of record (its order, the listing, the stored value); the index
    only points into it, and changes with it under the exclusive hold of
    TableLock, inside LinkReparseNode and UnlinkReparseNode.

    The index is one block of NonPagedPool (tag "GVIX"): an array of node
    pointers and an array of 32-bit keys, one slot each, probed linearly.
    A key 0 is an empty slot.  Every node has one slot under its identity
    key: its filter name and, when it has one, its SID.  A name that has a
    general entry with a SID has a second kind of slot, its head: the
    earliest general entry of that name in list order, which is the one the
    walk chooses among general entries of one name.  A name whose general
    entries carry no SID has at most one of them (identities are unique),
    which its identity slot finds.  So a node takes one slot, or two when it
    heads its name, and a table of N entries never holds more than 2N.

    Keys hash the filter name unit by unit after the platform's single-unit
    upper-case mapping (RtlUpcaseUnicodeChar), the mapping under which
    RtlCompareUnicodeString compares, so names that compare equal without
    regard to case always have one key.  A key is only a place to look: a
    slot found by its key is taken only after the node's name has been
    compared as the walk compares it (RtlCompareUnicodeString, RtlEqualSid),
    so names that collide in the hash cost probes, never a wrong answer.

    Sizing: the block grows (doubling) before a link would fill more than
    three quarters of it, in IndexReserve, which the add calls before it
    changes anything, so a failed allocation fails the add and leaves the
    index and the list as they were.  It shrinks (halving) when a removal
    leaves less than a quarter of it in use, in IndexCompact, which the
    remove calls once its change stands; a shrink that cannot get its block
    keeps the larger one.  The empty table holds no block.  The create path
    never allocates: it only probes.

    A lookup for a path hashes the path's units as it reads them, without a
    copy and without changing it, up to the longest filter name in the
    table, and probes each prefix that ends at a component boundary: before
    a backslash or at the end of the path.  The longest stored name is kept
    as a bound that a removal does not lower; a resize, which visits every
    slot, makes it exact again.

Environment:

    Kernel mode.  Changes under TableLock exclusive, lookups under shared.

--*/

#include "gorvane.h"

//
// The slots.  IndexNodes and IndexKeys are the two halves of one block of
// IndexCapacity slots (a power of two, 0 while no block is held).
//
static PRPNode *IndexNodes = NULL;
static ULONG *IndexKeys = NULL;
static ULONG IndexCapacity = 0;
static ULONG IndexSlotsUsed = 0;

static PRPNode IndexTail = NULL;         // the last node of the list; NULL when empty
static ULONG IndexEntries = 0;           // nodes in the list
static ULONG IndexPerUserEntries = 0;    // of them with RPF_PER_USER
static ULONG IndexGeneralSidEntries = 0; // general entries that carry a SID
static ULONG IndexLongestName = 0;       // at least the longest filter name, in units

//
// The bits of a key that the hash gives.  All of them, but a test may keep
// fewer to make every name collide with others.
//
ULONG IndexKeyMask = 0xFFFFFFFFu;

//
// The two low bits of a key tell its kind; neither kind is 0, so no key is an
// empty slot's.
//
#define INDEX_KIND_MASK 3u
#define INDEX_KIND_IDENTITY 1u
#define INDEX_KIND_HEAD 3u

#define INDEX_MIN_CAPACITY 4u

//
// The largest block: 2^28 slots, whose size (8 or 12 bytes a slot) fits a
// 32-bit SIZE_T on its platform; beyond it an add finds no memory.
//
#define INDEX_MAX_CAPACITY 0x10000000u
#define INDEX_HASH_START 0x811C9DC5u
#define INDEX_HASH_PRIME 0x01000193u
#define INDEX_HEAD_SALT 0x9E3779B9u

//
// The slots one link may take: the node's identity and a head.
//
#define INDEX_SLOTS_PER_LINK 2u

static inline WCHAR
IndexUpcase(_In_ WCHAR wc)
{
    if (wc < 0x80) {
        return (wc >= GV_TEXT('a') && wc <= GV_TEXT('z')) ? (WCHAR)(wc - 0x20) : wc;
    }
    return RtlUpcaseUnicodeChar(wc);
}

static inline ULONG
IndexHashStep(_In_ ULONG ulState, _In_ WCHAR wc)
{
    return (ulState ^ IndexUpcase(wc)) * INDEX_HASH_PRIME;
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

static ULONG
IndexNameHashUnits(_In_ ULONG State, _In_reads_(Count) const WCHAR *Units, _In_ ULONG Count)
{
    ULONG i;

    for (i = 0; i < Count; i++) {
        State = IndexHashStep(State, Units[i]);
    }
    return State;
}

//
// A SID's hash, a 32-bit word at a time (a SID is 8 + 4n bytes long; any
// other bytes at the end are taken one by one).  The words are copied out,
// since a node's SID follows its names and need not be aligned.
//
static ULONG
IndexSidHash(_In_ PSID Sid, _In_ ULONG SidLength)
{
    const UCHAR *pBytes = (const UCHAR *)Sid;
    ULONG ulState = INDEX_HASH_START;
    ULONG ulWord;
    ULONG i;

    for (i = 0; i + sizeof(ULONG) <= SidLength; i += sizeof(ULONG)) {
        RtlCopyMemory(&ulWord, pBytes + i, sizeof(ULONG));
        ulState = (ulState ^ ulWord) * INDEX_HASH_PRIME;
    }
    for (; i < SidLength; i++) {
        ulState = (ulState ^ pBytes[i]) * INDEX_HASH_PRIME;
    }
    return IndexMix(ulState) | 1u;
}

//
// The identity key of a name (its hash state) with a SID (its IndexSidHash,
// 0 for none), and the head key of a name.
//
static inline ULONG
IndexIdentityKeyOf(_In_ ULONG ulNameState, _In_ ULONG ulSidHash)
{
    return (IndexMix(ulNameState ^ ulSidHash) & IndexKeyMask & ~INDEX_KIND_MASK) | INDEX_KIND_IDENTITY;
}

static inline ULONG
IndexHeadKey(_In_ ULONG ulNameState)
{
    return (IndexMix(ulNameState ^ INDEX_HEAD_SALT) & IndexKeyMask & ~INDEX_KIND_MASK) | INDEX_KIND_HEAD;
}

static inline ULONG
IndexHome(_In_ ULONG ulKey, _In_ ULONG ulCapacity)
{
    return (ulKey >> 2) & (ulCapacity - 1);
}

static ULONG
IndexNodeNameState(_In_ const RPNode *Node)
{
    return IndexNameHashUnits(INDEX_HASH_START, Node->FilterName.Buffer, Node->FilterName.Length / sizeof(WCHAR));
}

static ULONG
IndexNodeIdentityKey(_In_ const RPNode *Node, _In_ ULONG ulNameState)
{
    return IndexIdentityKeyOf(ulNameState, Node->SidLength != 0 ? IndexSidHash(Node->Sid, Node->SidLength) : 0);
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

/*++

Routine Description:

    Walks the slots that hold Key, from the key's home slot to the first empty
    one.  Start with *Slot = MAXULONG; each call gives the next node with that
    key, or NULL when there is none.

--*/
static inline PRPNode
IndexNext(_In_ ULONG ulKey, _Inout_ PULONG pulSlot)
{
    ULONG ulMask;
    ULONG i;

    if (IndexCapacity == 0) {
        return NULL;
    }
    ulMask = IndexCapacity - 1;
    i = *pulSlot == MAXULONG ? IndexHome(ulKey, IndexCapacity) : ((*pulSlot + 1) & ulMask);
    for (; IndexKeys[i] != 0; i = (i + 1) & ulMask) {
        if (IndexKeys[i] == ulKey) {
            *pulSlot = i;
            return IndexNodes[i];
        }
    }
    *pulSlot = i;
    return NULL;
}

//
// The slot that holds Key for Node, or MAXULONG.
//
static ULONG
IndexFindSlot(_In_ ULONG ulKey, _In_ const RPNode *Node)
{
    ULONG ulSlot = MAXULONG;
    PRPNode pRPNode;

    while ((pRPNode = IndexNext(ulKey, &ulSlot)) != NULL) {
        if (pRPNode == Node) {
            return ulSlot;
        }
    }
    return MAXULONG;
}

//
// The head slot of a name, or MAXULONG.
//
static ULONG
IndexFindHead(_In_ ULONG ulNameState, _In_ PCUNICODE_STRING Name)
{
    ULONG ulKey = IndexHeadKey(ulNameState);
    ULONG ulSlot = MAXULONG;
    PRPNode pRPNode;

    while ((pRPNode = IndexNext(ulKey, &ulSlot)) != NULL) {
        if (IndexSameName(Name, pRPNode)) {
            return ulSlot;
        }
    }
    return MAXULONG;
}

//
// Puts a key into a block with room for it.
//
static VOID
IndexPut(_Inout_ PRPNode *Nodes, _Inout_ PULONG Keys, _In_ ULONG ulCapacity, _In_ ULONG ulKey, _In_ PRPNode Node)
{
    ULONG ulMask = ulCapacity - 1;
    ULONG i;

    for (i = IndexHome(ulKey, ulCapacity); Keys[i] != 0; i = (i + 1) & ulMask) {
    }
    Keys[i] = ulKey;
    Nodes[i] = Node;
}

static VOID
IndexInsertKey(_In_ ULONG ulKey, _In_ PRPNode Node)
{
    ASSERT(IndexSlotsUsed < IndexCapacity);
    IndexPut(IndexNodes, IndexKeys, IndexCapacity, ulKey, Node);
    IndexSlotsUsed++;
}

/*++

Routine Description:

    Empties a slot.  The keys after it in its run move back into the hole
    when their home slot allows, so that every key stays reachable from its
    home without a gap (no tombstones).

--*/
static VOID
IndexDeleteSlot(_In_ ULONG ulSlot)
{
    ULONG ulMask = IndexCapacity - 1;
    ULONG ulHole = ulSlot;
    ULONG j = ulSlot;
    ULONG ulHome;

    for (;;) {
        j = (j + 1) & ulMask;
        if (IndexKeys[j] == 0) {
            break;
        }
        ulHome = IndexHome(IndexKeys[j], IndexCapacity);
        //
        // The key at j stays when its home lies cyclically in (hole, j].
        //
        if (ulHole <= j ? (ulHole < ulHome && ulHome <= j) : (ulHole < ulHome || ulHome <= j)) {
            continue;
        }
        IndexKeys[ulHole] = IndexKeys[j];
        IndexNodes[ulHole] = IndexNodes[j];
        ulHole = j;
    }
    IndexKeys[ulHole] = 0;
    IndexNodes[ulHole] = NULL;
    IndexSlotsUsed--;
}

//
// The smallest capacity that holds Slots at most three quarters full, or 0
// when it would exceed INDEX_MAX_CAPACITY.
//
static ULONG
IndexCapacityFor(_In_ ULONG ulSlots)
{
    ULONG ulCapacity = INDEX_MIN_CAPACITY;

    while ((ULONGLONG)ulSlots * 4 > (ULONGLONG)ulCapacity * 3) {
        if (ulCapacity >= INDEX_MAX_CAPACITY) {
            return 0;
        }
        ulCapacity *= 2;
    }
    return ulCapacity;
}

/*++

Routine Description:

    Moves every slot into a block of another capacity, or frees the block
    when the capacity is 0.  A smaller block recomputes the longest name on
    the way (a removal does not lower it); a growth needs not read a node.

Return Value:

    STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES with the index as it
    was.

--*/
static NTSTATUS
IndexResize(_In_ ULONG ulCapacity)
{
    PUCHAR pBlock = NULL;
    PRPNode *pNodes = NULL;
    PULONG pKeys = NULL;
    SIZE_T cbBlock;
    ULONG ulLongest = 0;
    BOOLEAN bShrinking = ulCapacity < IndexCapacity;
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

    for (i = 0; i < IndexCapacity; i++) {
        if (IndexKeys[i] != 0) {
            ASSERT(pBlock != NULL);
            IndexPut(pNodes, pKeys, ulCapacity, IndexKeys[i], IndexNodes[i]);
            if (bShrinking && IndexNodes[i]->FilterName.Length / sizeof(WCHAR) > ulLongest) {
                ulLongest = IndexNodes[i]->FilterName.Length / sizeof(WCHAR);
            }
        }
    }

    if (IndexNodes != NULL) {
        ExFreePoolWithTag(IndexNodes, 0);
    }
    IndexNodes = pNodes;
    IndexKeys = pKeys;
    IndexCapacity = ulCapacity;
    if (bShrinking) {
        IndexLongestName = ulLongest;
    }

    return STATUS_SUCCESS;
}

/*++

Routine Description:

    Makes room for one more link, so that IndexLinkNode cannot fail.  Called
    by an add before it changes anything.

Return Value:

    STATUS_SUCCESS, or STATUS_INSUFFICIENT_RESOURCES when the index cannot
    grow (the index and the list are as they were).

--*/
NTSTATUS
IndexReserve(VOID)
{
    ULONG ulNeeded = IndexSlotsUsed + INDEX_SLOTS_PER_LINK;
    ULONG ulCapacity;

    if ((ULONGLONG)ulNeeded * 4 <= (ULONGLONG)IndexCapacity * 3) {
        return STATUS_SUCCESS;
    }
    ulCapacity = IndexCapacityFor(ulNeeded);
    if (ulCapacity == 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return IndexResize(ulCapacity);
}

/*++

Routine Description:

    Gives the block back when the table is empty, or a smaller one when less
    than a quarter of it is in use.  Called once a removal stands.  A smaller
    block that cannot be had leaves the larger one.

--*/
VOID
IndexCompact(VOID)
{
    ULONG ulCapacity;

    if (IndexEntries == 0) {
        (VOID) IndexResize(0);
        return;
    }
    if ((ULONGLONG)IndexSlotsUsed * 4 >= IndexCapacity || IndexCapacity <= INDEX_MIN_CAPACITY) {
        return;
    }
    ulCapacity = IndexCapacityFor(IndexSlotsUsed + INDEX_SLOTS_PER_LINK);
    if (ulCapacity != 0 && ulCapacity < IndexCapacity) {
        (VOID) IndexResize(ulCapacity);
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

//
// The general entry with a name and no SID, or NULL.
//
static PRPNode
IndexFindGeneralWithoutSid(_In_ ULONG ulNameState, _In_ PCUNICODE_STRING Name)
{
    ULONG ulKey = IndexIdentityKeyOf(ulNameState, 0);
    ULONG ulSlot = MAXULONG;
    PRPNode pRPNode;

    while ((pRPNode = IndexNext(ulKey, &ulSlot)) != NULL) {
        if (pRPNode->SidLength == 0 && IndexSameName(Name, pRPNode)) {
            return pRPNode;
        }
    }
    return NULL;
}

/*++

Routine Description:

    Takes a node that has just been linked into the list into the index.
    IndexReserve has made room for it.  A node linked at the tail (the add)
    costs a few probes; one linked anywhere else walks the list to learn
    whether it now heads its name.

--*/
VOID
IndexLinkNode(_In_ PRPNode Node)
{
    ULONG ulNameState = IndexNodeNameState(Node);
    ULONG ulHead;
    PRPNode pOther;
    BOOLEAN bAtTail = Node->Next == NULL;

    IndexInsertKey(IndexNodeIdentityKey(Node, ulNameState), Node);

    IndexEntries++;
    if (!IndexIsGeneral(Node)) {
        IndexPerUserEntries++;
    } else if (Node->SidLength != 0) {
        IndexGeneralSidEntries++;
    }
    if (Node->FilterName.Length / sizeof(WCHAR) > IndexLongestName) {
        IndexLongestName = Node->FilterName.Length / sizeof(WCHAR);
    }
    if (bAtTail) {
        IndexTail = Node;
    }

    if (!IndexIsGeneral(Node)) {
        return;
    }

    ulHead = IndexFindHead(ulNameState, &Node->FilterName);
    if (ulHead != MAXULONG) {
        if (!bAtTail && IndexComesBefore(Node, IndexNodes[ulHead])) {
            IndexNodes[ulHead] = Node;
        }
    } else if (Node->SidLength != 0) {
        //
        // The name's first general entry with a SID: the head is the earlier
        // of it and the name's general entry without a SID, if there is one.
        //
        pOther = IndexFindGeneralWithoutSid(ulNameState, &Node->FilterName);
        IndexInsertKey(IndexHeadKey(ulNameState),
                       (pOther != NULL && (bAtTail || IndexComesBefore(pOther, Node))) ? pOther : Node);
    }
}

/*++

Routine Description:

    Lets go of a node that has just been unlinked from the list; Previous is
    the node before it (NULL when it was the first), and the node's own Next
    still names the node that followed it.  A node that headed its name
    hands the head to the next general entry of that name, found by walking
    the rest of the list.

--*/
VOID
IndexUnlinkNode(_In_opt_ PRPNode Previous, _In_ PRPNode Node)
{
    ULONG ulNameState = IndexNodeNameState(Node);
    ULONG ulSlot;
    PRPNode pRPNode;

    ulSlot = IndexFindSlot(IndexNodeIdentityKey(Node, ulNameState), Node);
    ASSERT(ulSlot != MAXULONG);
    if (ulSlot != MAXULONG) {
        IndexDeleteSlot(ulSlot);
    }

    IndexEntries--;
    if (!IndexIsGeneral(Node)) {
        IndexPerUserEntries--;
    } else if (Node->SidLength != 0) {
        IndexGeneralSidEntries--;
    }
    if (IndexTail == Node) {
        IndexTail = Previous;
    }

    if (!IndexIsGeneral(Node)) {
        return;
    }

    ulSlot = IndexFindSlot(IndexHeadKey(ulNameState), Node);
    if (ulSlot == MAXULONG) {
        return;
    }
    for (pRPNode = Node->Next; pRPNode != NULL; pRPNode = pRPNode->Next) {
        if (IndexIsGeneral(pRPNode) && IndexSameName(&Node->FilterName, pRPNode)) {
            break;
        }
    }
    if (pRPNode != NULL) {
        IndexNodes[ulSlot] = pRPNode;
    } else {
        IndexDeleteSlot(ulSlot);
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
    if (IndexNodes != NULL) {
        ExFreePoolWithTag(IndexNodes, 0);
    }
    IndexNodes = NULL;
    IndexKeys = NULL;
    IndexCapacity = 0;
    IndexSlotsUsed = 0;
    IndexTail = NULL;
    IndexEntries = 0;
    IndexPerUserEntries = 0;
    IndexGeneralSidEntries = 0;
    IndexLongestName = 0;
}

PRPNode
IndexLastNode(VOID)
{
    return IndexTail;
}

/*++

Routine Description:

    The node that shares an identity with Node (its filter name without
    regard to case, its SID length and SID), other than Node itself; NULL
    when there is none.

--*/
PRPNode
IndexFindNodeLike(_In_ const RPNode *Node)
{
    ULONG ulKey = IndexNodeIdentityKey(Node, IndexNodeNameState(Node));
    ULONG ulSlot = MAXULONG;
    PRPNode pRPNode;

    while ((pRPNode = IndexNext(ulKey, &ulSlot)) != NULL) {
        if (pRPNode != Node && pRPNode->SidLength == Node->SidLength &&
            (Node->SidLength == 0 || RtlEqualSid(pRPNode->Sid, Node->Sid)) &&
            IndexSameName(&Node->FilterName, pRPNode)) {
            return pRPNode;
        }
    }
    return NULL;
}

//
// What a lookup for one path and caller carries through its probes.
//
typedef struct {
    PCUNICODE_STRING Path;
    ULONG Limit;        // units hashed at most: the path's, or the longest name
    PSID OwnerSid;      // NULL when per-user entries are not looked for
    ULONG SidLength;
    ULONG SidHash;
    BOOLEAN Heads;      // some name has a head
} INDEX_QUERY;

//
// The last few prefix lengths (and their hash states) at which a probe found
// a node that may match, newest at Count - 1, as a ring.
//
#define INDEX_CANDIDATES 4

typedef struct {
    ULONG Count; // every candidate noted, also those the ring has let go
    ULONG Length[INDEX_CANDIDATES];
    ULONG State[INDEX_CANDIDATES];
} INDEX_CANDIDATE_RING;

/*++

Routine Description:

    Probes one prefix of the path, of Units units whose hash state is State,
    for the caller's per-user entry (User) or for the general entry that
    the walk would take among those of that name.  Without Verify, a slot
    under the prefix's key is enough and no node is read (the cheap first
    pass; a long path along many long names would otherwise read every one
    of them); with Verify, the node's kind, length, SID and name are
    compared as the walk compares them.

--*/
static PRPNode
IndexProbe(_In_ const INDEX_QUERY *Query, _In_ BOOLEAN User, _In_ ULONG State, _In_ ULONG Units, _In_ BOOLEAN Verify)
{
    UNICODE_STRING usPrefix;
    ULONG ulKey;
    ULONG ulSlot;
    PRPNode pRPNode;

    usPrefix.Length = usPrefix.MaximumLength = (USHORT)(Units * sizeof(WCHAR));
    usPrefix.Buffer = Query->Path->Buffer;

    if (User) {
        ulKey = IndexIdentityKeyOf(State, Query->SidHash);
        ulSlot = MAXULONG;
        while ((pRPNode = IndexNext(ulKey, &ulSlot)) != NULL) {
            if (!Verify || (!IndexIsGeneral(pRPNode) && pRPNode->SidLength == Query->SidLength &&
                            RtlEqualSid(Query->OwnerSid, pRPNode->Sid) && IndexSameName(&usPrefix, pRPNode))) {
                return pRPNode;
            }
        }
        return NULL;
    }

    //
    // A name with a head has it found first: the head is the earliest of the
    // name's general entries, the one without a SID among them.
    //
    if (Query->Heads) {
        ulKey = IndexHeadKey(State);
        ulSlot = MAXULONG;
        while ((pRPNode = IndexNext(ulKey, &ulSlot)) != NULL) {
            if (!Verify || IndexSameName(&usPrefix, pRPNode)) {
                return pRPNode;
            }
        }
    }
    ulKey = IndexIdentityKeyOf(State, 0);
    ulSlot = MAXULONG;
    while ((pRPNode = IndexNext(ulKey, &ulSlot)) != NULL) {
        if (!Verify || (IndexIsGeneral(pRPNode) && pRPNode->SidLength == 0 && IndexSameName(&usPrefix, pRPNode))) {
            return pRPNode;
        }
    }
    return NULL;
}

/*++

Routine Description:

    Reads the path up to the query's limit, hashing its units as it goes,
    and probes every prefix that ends at a component boundary: before a
    backslash, or at the end of the path.  Without Verify it notes the
    prefixes where a node may match in the rings (per-user and general);
    with Verify it compares every candidate in full, for one kind (User),
    and returns the longest that matches.

--*/
static PRPNode
IndexScan(_In_ const INDEX_QUERY *Query, _In_ BOOLEAN Verify, _In_ BOOLEAN User,
          _Inout_opt_ INDEX_CANDIDATE_RING *UserRing, _Inout_opt_ INDEX_CANDIDATE_RING *GeneralRing)
{
    const WCHAR *pPath = Query->Path->Buffer;
    ULONG ulPathChars = Query->Path->Length / sizeof(WCHAR);
    ULONG ulState = INDEX_HASH_START;
    PRPNode pFound = NULL;
    PRPNode pRPNode;
    ULONG m;

    for (m = 0;; m++) {

        if (m == ulPathChars || pPath[m] == GV_TEXT('\\')) {
            if (Verify) {
                pRPNode = IndexProbe(Query, User, ulState, m, TRUE);
                if (pRPNode != NULL) {
                    pFound = pRPNode;
                }
            } else {
                if (Query->OwnerSid != NULL && IndexProbe(Query, TRUE, ulState, m, FALSE) != NULL) {
                    UserRing->Length[UserRing->Count % INDEX_CANDIDATES] = m;
                    UserRing->State[UserRing->Count % INDEX_CANDIDATES] = ulState;
                    UserRing->Count++;
                }
                if (IndexProbe(Query, FALSE, ulState, m, FALSE) != NULL) {
                    GeneralRing->Length[GeneralRing->Count % INDEX_CANDIDATES] = m;
                    GeneralRing->State[GeneralRing->Count % INDEX_CANDIDATES] = ulState;
                    GeneralRing->Count++;
                }
            }
        }

        if (m == Query->Limit) {
            break;
        }
        ulState = IndexHashStep(ulState, pPath[m]);
    }

    return pFound;
}

/*++

Routine Description:

    The longest prefix of one kind that really matches: the candidates of
    the ring are compared in full from the longest down, and the first that
    matches is the answer.  Only when none of them does and the ring has let
    candidates go (names whose keys collide with the path's prefixes) is the
    path scanned again with every candidate compared.

--*/
static PRPNode
IndexPick(_In_ const INDEX_QUERY *Query, _In_ BOOLEAN User, _In_ const INDEX_CANDIDATE_RING *Ring)
{
    ULONG ulKept = Ring->Count < INDEX_CANDIDATES ? Ring->Count : INDEX_CANDIDATES;
    ULONG ulAt;
    ULONG i;
    PRPNode pRPNode;

    for (i = 0; i < ulKept; i++) {
        ulAt = (Ring->Count - 1 - i) % INDEX_CANDIDATES;
        pRPNode = IndexProbe(Query, User, Ring->State[ulAt], Ring->Length[ulAt], TRUE);
        if (pRPNode != NULL) {
            return pRPNode;
        }
    }
    if (Ring->Count > INDEX_CANDIDATES) {
        return IndexScan(Query, TRUE, User, NULL, NULL);
    }
    return NULL;
}

/*++

Routine Description:

    The entry the list walk (SelectReparseEntryByWalk) chooses for a path
    and a caller:

    - a per-user entry of the caller: the entry whose identity is a prefix
      of the path and the caller's owner SID, if it has RPF_PER_USER, the
      longest such prefix;
    - else a general entry: for the longest prefix that has one, the
      prefix's head when it has one, else its general entry without a SID.

    Between equally long matches there is nothing to choose: entries of one
    length that match one path share their name, so the head (the earliest
    of them) or the only one without a SID is the walk's choice.

    A first pass hashes the path and notes the prefixes whose keys are in
    the index; the nodes of the longest of them alone are then compared, so a path of many components along
    many names costs one comparison, not one per component.  The path is
    only read, and no further than the longest filter name and the unit
    after it.  Runs under the shared lock; allocates nothing.

--*/
PRPNode
IndexSelectEntry(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid)
{
    INDEX_QUERY Query;
    INDEX_CANDIDATE_RING UserRing;
    INDEX_CANDIDATE_RING GeneralRing;
    PRPNode pRPNode = NULL;
    ULONG ulPathChars = RequestedPath->Length / sizeof(WCHAR);

    if (IndexEntries == 0) {
        return NULL;
    }

    Query.Path = RequestedPath;
    Query.Limit = ulPathChars < IndexLongestName ? ulPathChars : IndexLongestName;
    Query.OwnerSid = NULL;
    Query.SidLength = 0;
    Query.SidHash = 0;
    Query.Heads = IndexGeneralSidEntries != 0;
    if (OwnerSid != NULL && IndexPerUserEntries != 0) {
        Query.OwnerSid = OwnerSid;
        Query.SidLength = RtlLengthSid(OwnerSid);
        Query.SidHash = IndexSidHash(OwnerSid, Query.SidLength);
    }
    UserRing.Count = 0;
    GeneralRing.Count = 0;

    (VOID) IndexScan(&Query, FALSE, FALSE, &UserRing, &GeneralRing);

    if (UserRing.Count != 0) {
        pRPNode = IndexPick(&Query, TRUE, &UserRing);
    }
    if (pRPNode == NULL && GeneralRing.Count != 0) {
        pRPNode = IndexPick(&Query, FALSE, &GeneralRing);
    }
    return pRPNode;
}
