/*++

Module Name:

    gorvane.h

Abstract:

    The driver's own header: the entry table, the driver-wide state, the pool
    tags and the routines that the driver's modules share.

Environment:

    Kernel mode.

--*/

#pragma once

#include <fltKernel.h>

#include "gorvaneshared.h"

//
// Pool tags.  A tag's four characters are the bytes of the ULONG in memory
// order, so each constant below is the tag's text read backwards.
//
#define GORVANE_TAG_GENERAL 0x41475647u   // "GVGA": path copy, registry value buffers, connection cookies
#define GORVANE_TAG_NAME 0x424E5647u      // "GVNB": redirected names
#define GORVANE_TAG_NODE 0x42525647u      // "GVRB": entry nodes
#define GORVANE_TAG_KEY_PATH 0x20736649u  // "Ifs ": registry key path buffers
#define GORVANE_TAG_CAPTURE 0x42435647u   // "GVCB": a request's key captured, a listing page built
#define GORVANE_TAG_INDEX 0x58495647u     // "GVIX": the entry table's index

//
// One reparse entry.  The node, both upper-cased names and the SID live in one
// block of non-paged pool: the fixed fields, then the filter name's characters,
// the reparse name's characters and the SID, with nothing between them.
//
typedef struct _RPNode {
    struct _RPNode *Next;           // next entry in insertion order; NULL in the last
    ULONG Flags;                    // RPF_* & RPF_VALID_FLAGS
    UNICODE_STRING FilterName;      // upper case; Length == MaximumLength; points into the block
    UNICODE_STRING ReparseName;     // upper case; Length == MaximumLength; points into the block
    ULONG SidLength;                // 0 when the entry has no SID
    PSID Sid;                       // inside the block; NULL when SidLength is 0
} RPNode, *PRPNode;

//
// The request and the reply of a port message are the client's memory.  Every
// access to them is a call to one of the copy routines below (gorvaneuser),
// made inside a structured exception handler, so that a buffer that turns out
// to be invalid fails the request with STATUS_INVALID_USER_BUFFER and leaves
// the lock released and the table whole.
//
// Only a compiler that implements __try and __except for x86 kernel code
// builds the driver: the platform's kit, and clang in MSVC mode (_MSC_VER
// set), which registers the handler for the calls made inside the block.  The
// stand-in's buffers never fault (its hostile client rewrites them but leaves
// them mapped), so there the handler is a plain block.  Any other compiler is
// refused, because a driver built there would claim a guard it does not have;
// GORVANE_COMPILE_CHECK lets such a build go on for a compile-and-link check
// whose output is not a driver to install.
//
#if defined(_MSC_VER)
#define GV_TRY __try
#define GV_EXCEPT __except (EXCEPTION_EXECUTE_HANDLER)
#elif defined(STANDIN_PLATFORM) || defined(GORVANE_COMPILE_CHECK)
#define GV_TRY if (TRUE)
#define GV_EXCEPT else
#else
#error "this compiler cannot guard client buffers: build with the platform's kit or clang in MSVC mode"
#endif

//
// The routines that touch a port client's memory (gorvaneuser) are never
// inlined: a fault in client memory is caught only inside a call made within
// GV_TRY.
//
#ifndef DECLSPEC_NOINLINE
#if defined(_MSC_VER)
#define DECLSPEC_NOINLINE __declspec(noinline)
#else
#define DECLSPEC_NOINLINE __attribute__((noinline))
#endif
#endif

//
// Pageable code is placed as the kit places it: DriverEntry in INIT, every
// routine that runs only at PASSIVE_LEVEL (the ones that begin with
// PAGED_CODE) in PAGE, each file naming its own routines with alloc_text
// right after its includes.  ALLOC_PRAGMA is the kit headers' switch for it;
// only compilers in MSVC mode take the pragma: the kit's, and clang from its
// version 15 (mingw-w64's gcc, whose headers set the switch too, does not,
// nor does an older clang).  Here, without the kit, it is off.
//
#if defined(ALLOC_PRAGMA) && defined(_MSC_VER) && (!defined(__clang__) || __clang_major__ >= 15)
#define GV_ALLOC_PRAGMA 1
#endif

//
// Driver-wide state.
//
extern ERESOURCE TableLock;                 // guards RPListHead and every node
extern ERESOURCE CommitLock;                // the commit path's: every change, save and flush
extern PRPNode RPListHead;                  // first entry; NULL while the table is empty
extern ULONG volatile NetworkState;         // 1 at start; 0 once the network is taken as down
extern ULONG FilterMode;                    // bit 0: fall back on STATUS_BAD_NETWORK_PATH
extern UNICODE_STRING ServiceRegistryPath;  // copy of the service key path
extern PFLT_FILTER FilterHandle;            // from FltRegisterFilter
extern PFLT_PORT ServerPort;                // the control port; NULL while none exists

EXTERN_C_START

//
// Entry table (gorvanereparsesupport) and the commit path's lock
// (gorvanecommit).
//
BOOLEAN AcquireTableLockExclusive(_Inout_ PERESOURCE Resource, _In_ BOOLEAN Wait);
BOOLEAN AcquireTableLockShared(_Inout_ PERESOURCE Resource, _In_ BOOLEAN Wait);
VOID ReleaseTableLock(_Inout_ PERESOURCE Resource);
VOID AcquireCommitLock(VOID);
VOID ReleaseCommitLock(VOID);

NTSTATUS AddReparseEntry(_In_ PREPARSE_RECORD Record, _In_ BOOLEAN SaveToRegistry);
NTSTATUS RemoveReparseEntry(_In_ PREPARSE_RECORD Record);
NTSTATUS QueryReparseEntries(_In_ PREPARSE_RECORD ResumeKey,
                             _Out_writes_bytes_to_(OutputBufferLength, *ReturnOutputBufferLength) PVOID OutputBuffer,
                             _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength);

//
// The same operations on a record in two parts: Header, a copy of the
// record's header that the caller captured once, and Data, where the
// record's names and SID start, which may be a client's memory and is read
// only by Header's lengths, through CaptureFromClient, once, into driver
// memory, before TableLock is taken.  The caller has checked that Header's
// lengths lie inside the data that carried the record.  RequestorMode is
// UserMode when Data (and a listing's reply buffer) is a port client's
// memory, KernelMode when it is a kernel caller's.
//
NTSTATUS AddCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data,
                                 _In_ KPROCESSOR_MODE RequestorMode, _In_ BOOLEAN SaveToRegistry);
NTSTATUS RemoveCapturedReparseEntry(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data,
                                    _In_ KPROCESSOR_MODE RequestorMode);
NTSTATUS QueryCapturedReparseEntries(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data,
                                     _In_ KPROCESSOR_MODE RequestorMode,
                                     _Out_writes_bytes_to_(OutputBufferLength, *ReturnOutputBufferLength)
                                         PVOID OutputBuffer,
                                     _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength);
VOID FreeReparseEntries(VOID);

//
// A node as a chain record: its padded size, and the record written at Record
// in driver memory, whose padded size the caller has zeroed (returns that
// size, which is also its NextEntryOffset).
//
static inline ULONG
NodePaddedSize(_In_ const RPNode *Node)
{
    return REPARSE_RECORD_PADDED_SIZE((ULONG)Node->FilterName.Length + Node->ReparseName.Length + Node->SidLength);
}

ULONG WriteReparseRecord(_In_ const RPNode *Node, _Out_ PREPARSE_RECORD Record);

//
// Bytes of a record's data that follow the header, for the layout with the SID
// after both names, and where that data starts.
//
static inline ULONG
RecordDataLength(_In_ const REPARSE_RECORD *Record)
{
    return (ULONG)Record->FilterNameLength + Record->ReparseNameLength + Record->SidLength;
}

static inline PUCHAR
RecordData(_In_ PREPARSE_RECORD Record)
{
    return (PUCHAR)Record + REPARSE_RECORD_HEADER_SIZE;
}

//
// Record capture (gorvanerecord): a record's header, and its names and SID
// into a node-shaped block of the driver's own, before any lock is taken.
//
NTSTATUS CaptureRecordNode(_In_ const REPARSE_RECORD *Header, _In_ const UCHAR *Data,
                           _In_ KPROCESSOR_MODE RequestorMode, _In_ BOOLEAN SidAfterFilterName,
                           _In_ BOOLEAN ForNewEntry, _Outptr_ PRPNode *CapturedNode);
NTSTATUS CaptureRecordHeader(_In_ PREPARSE_RECORD Record, _In_ KPROCESSOR_MODE RequestorMode,
                             _Out_ PREPARSE_RECORD Header);

//
// One change of the table, as the commit path takes it: what it does, to
// which node, and where.  Described under CommitLock, against the table as
// it stands then, and applied to the table only by CommitTableChange.
//
typedef enum _TableChangeKind {
    TableChangeAdd,     // Node, not yet in the table, goes in after PreviousNode (the tail)
    TableChangeUpdate,  // Node, in the table, takes NewFlags
    TableChangeRemove   // Node, in the table directly after PreviousNode, leaves it
} TABLE_CHANGE_KIND;

typedef struct _TableChange {
    TABLE_CHANGE_KIND Kind;
    PRPNode Node;
    PRPNode PreviousNode;  // NULL: Node is (or becomes) the first
    ULONG NewFlags;        // Node's flags once the change stands; 0 for a removal
} TABLE_CHANGE, *PTABLE_CHANGE;

//
// The table's own changes (gorvanereparsesupport): the only routines that
// link, unlink or change a node, each under TableLock exclusive, and the
// description of an add.
//
VOID LinkReparseNode(_In_opt_ PRPNode PreviousNode, _Inout_ PRPNode Node);
VOID UnlinkReparseNode(_In_opt_ PRPNode PreviousNode, _Inout_ PRPNode Node);
VOID SetReparseNodeFlags(_Inout_ PRPNode Node, _In_ ULONG Flags);
VOID TakeOutNodesAfter(_In_opt_ PRPNode LastNode);
NTSTATUS DescribeAdd(_In_ PRPNode NewNode, _Out_ PTABLE_CHANGE Change);

//
// The commit path (gorvanecommit), under CommitLock.
//
BOOLEAN ChangeReachesStoredValue(_In_ const TABLE_CHANGE *Change);
NTSTATUS AddNodeCommitted(_Inout_ PRPNode *NewNode, _In_ BOOLEAN SaveToRegistry, _Out_opt_ BOOLEAN *Updated);
NTSTATUS CommitTableChange(_In_ const TABLE_CHANGE *Change, _In_ BOOLEAN SaveToRegistry);

//
// Registry parameters and persistence (gorvaneregistry).
//
NTSTATUS ReadFilterMode(VOID);
NTSTATUS LoadPersistentEntries(VOID);
NTSTATUS SavePersistentEntries(VOID);
VOID QueryStoredValueState(_Out_ BOOLEAN *Unread, _Out_ BOOLEAN *Ahead, _Out_ BOOLEAN *KeptPending);
NTSTATUS BuildParametersKeyPath(_Out_ PUNICODE_STRING KeyPath, _In_ BOOLEAN WithTerminator);
NTSTATUS OpenParametersKey(_In_ PUNICODE_STRING KeyPath, _In_ ACCESS_MASK DesiredAccess, _Out_ PHANDLE KeyHandle);
NTSTATUS WriteStoredChain(_In_ HANDLE KeyHandle, _In_opt_ const TABLE_CHANGE *Change);
NTSTATUS LoadStoredValue(VOID);
extern ULONG volatile StoredValueUnread;    // 1: the start could not read the stored value
extern ULONG volatile StoredValueAhead;     // 1: the registry's copy holds a refused change

//
// The records a load could not take (gorvanekept), under CommitLock.
//
extern PKEY_VALUE_PARTIAL_INFORMATION UnloadedValue;  // the value as read; NULL when nothing waits
extern ULONG UnloadedValueSize;                       // the bytes of UnloadedValue that the query filled
NTSTATUS KeepUnloadedValue(_In_ HANDLE KeyHandle);

//
// Entry selection and name building (gorvaneselect).
//
PRPNode SelectReparseEntry(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid);
FLT_PREOP_CALLBACK_STATUS BuildReparseName(_In_ PCUNICODE_STRING RequestedPath, _Out_ PUNICODE_STRING ReparseName,
                                           _Out_ PVOID *CompletionContext);

//
// The index of the entry table (gorvaneindex), changed under TableLock
// exclusive by the table's link and unlink routines, read under shared.
//
NTSTATUS IndexReserve(VOID);
VOID IndexCompact(VOID);
VOID IndexLinkNode(_In_ PRPNode Node);
VOID IndexUnlinkNode(_In_opt_ PRPNode Previous, _In_ PRPNode Node);
VOID IndexReset(VOID);
PRPNode IndexLastNode(VOID);
PRPNode IndexFindNodeLike(_In_ const RPNode *Node);
PRPNode IndexSelectEntry(_In_ PCUNICODE_STRING RequestedPath, _In_opt_ PSID OwnerSid);

//
// The index's hash under the key it holds (drawn with its first block, so
// only while the table has entries): a name's state in two lanes from the
// start, after Count more units, a SID's state and the undoing of one of
// its words, and the key of a kind
// (1 a name's head, 2 another general entry, 3 a per-user entry; SidState
// unused for 1).  For tests and benchmarks that build names, SIDs and paths
// that collide under a known key; the number of keys in the stash.
//
VOID IndexHashStart(_Out_writes_(2) PULONG State);
VOID IndexHashUnits(_Inout_updates_(2) PULONG State, _In_reads_(Count) const WCHAR *Units, _In_ ULONG Count);
VOID IndexHashSid(_In_reads_bytes_opt_(SidLength) const VOID *Sid, _In_ ULONG SidLength, _Out_writes_(2) PULONG State);
VOID IndexUnhashSidWord(_Inout_updates_(2) PULONG State, _In_ ULONG Word);
ULONG IndexKeyOf(_In_ ULONG Kind, _In_reads_(2) const ULONG *NameState, _In_opt_ const ULONG *SidState);
ULONG IndexStashInUse(VOID);

//
// Create callbacks (gorvanecreate).
//
FLT_PREOP_CALLBACK_STATUS FLTAPI PreCreateCallback(_Inout_ PFLT_CALLBACK_DATA Data,
                                                   _In_ PCFLT_RELATED_OBJECTS FltObjects,
                                                   _Flt_CompletionContext_Outptr_ PVOID *CompletionContext);
FLT_POSTOP_CALLBACK_STATUS FLTAPI PostCreateCallback(_Inout_ PFLT_CALLBACK_DATA Data,
                                                     _In_ PCFLT_RELATED_OBJECTS FltObjects,
                                                     _In_opt_ PVOID CompletionContext,
                                                     _In_ FLT_POST_OPERATION_FLAGS Flags);

//
// A port client's memory (gorvaneuser), reached only through these routines,
// each called inside GV_TRY.  CaptureFromClient reads each byte of the
// client's memory once.  Each copies exactly Length bytes.  RequestorMode is
// UserMode for a client's memory, which each routine probes first, and
// KernelMode for the driver's own.
//
DECLSPEC_NOINLINE VOID CaptureFromClient(_Out_writes_bytes_all_(Length) PVOID Destination,
                                         _In_reads_bytes_(Length) const VOID *Source, _In_ SIZE_T Length,
                                         _In_ KPROCESSOR_MODE RequestorMode);
DECLSPEC_NOINLINE VOID CopyToClient(_Out_writes_bytes_all_(Length) PVOID Destination,
                                    _In_reads_bytes_(Length) const VOID *Source, _In_ SIZE_T Length,
                                    _In_ KPROCESSOR_MODE RequestorMode);
DECLSPEC_NOINLINE VOID ZeroClientMemory(_Out_writes_bytes_all_(Length) PVOID Destination, _In_ SIZE_T Length,
                                        _In_ KPROCESSOR_MODE RequestorMode);

//
// Main module (gorvane).
//
NTSTATUS NTAPI DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);
NTSTATUS FLTAPI FilterUnloadCallback(_In_ FLT_FILTER_UNLOAD_FLAGS Flags);
NTSTATUS FLTAPI InstanceSetupCallback(_In_ PCFLT_RELATED_OBJECTS FltObjects, _In_ FLT_INSTANCE_SETUP_FLAGS Flags,
                                      _In_ DEVICE_TYPE VolumeDeviceType, _In_ FLT_FILESYSTEM_TYPE VolumeFilesystemType);
VOID FLTAPI InstanceTeardownStartCallback(_In_ PCFLT_RELATED_OBJECTS FltObjects,
                                          _In_ FLT_INSTANCE_TEARDOWN_FLAGS Reason);
FLT_PREOP_CALLBACK_STATUS FLTAPI PreDeviceControlCallback(_Inout_ PFLT_CALLBACK_DATA Data,
                                                          _In_ PCFLT_RELATED_OBJECTS FltObjects,
                                                          _Flt_CompletionContext_Outptr_ PVOID *CompletionContext);
NTSTATUS CreateControlPort(VOID);
NTSTATUS FLTAPI PortConnectNotify(_In_ PFLT_PORT ClientPort, _In_opt_ PVOID ServerPortCookie,
                                  _In_reads_bytes_opt_(SizeOfContext) PVOID ConnectionContext, _In_ ULONG SizeOfContext,
                                  _Outptr_result_maybenull_ PVOID *ConnectionPortCookie);
VOID FLTAPI PortDisconnectNotify(_In_opt_ PVOID ConnectionCookie);
NTSTATUS FLTAPI PortMessageNotify(_In_opt_ PVOID PortCookie, _In_reads_bytes_opt_(InputBufferLength) PVOID InputBuffer,
                                  _In_ ULONG InputBufferLength,
                                  _Out_writes_bytes_to_opt_(OutputBufferLength, *ReturnOutputBufferLength)
                                      PVOID OutputBuffer,
                                  _In_ ULONG OutputBufferLength, _Out_ PULONG ReturnOutputBufferLength);

EXTERN_C_END
