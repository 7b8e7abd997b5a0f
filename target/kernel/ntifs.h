/*++

Module Name:

    ntifs.h

Abstract:

    The kernel's declarations for Gorvane's guarded build: clang in MSVC
    mode for 32-bit x86 (i686-pc-windows-msvc, -fms-extensions), where
    __try and __except register a frame handler.  Written from the
    kernel's documented interface, for what the driver uses and little
    more; the layouts are those of the 32-bit kernel.

    This header serves no other compiler.  The platform's own kit brings
    its own ntifs.h, and the cross-check build takes mingw-w64's; the
    constants check holds all of them to the stand-in's values.

Environment:

    Kernel mode, 32-bit x86.

--*/

#pragma once

#if !defined(_MSC_VER) || !defined(_M_IX86)
#error "target/kernel/ntifs.h declares the 32-bit x86 kernel for an MSVC-mode compiler only"
#endif

#include <stddef.h>

//
// Calling conventions and linkage.  Every routine of the kernel and the HAL
// is __stdcall unless its declaration says FASTCALL, and is reached through
// the import address table.
//
#define NTAPI __stdcall
// The first two 32-bit arguments travel in ECX and EDX, so a declaration that left this word out
// would still compile, yet the caller and the routine would disagree on where the arguments are.
#define FASTCALL __fastcall

//
// The kit headers' switch for placing code with alloc_text, which this
// compiler takes.
//
#define ALLOC_PRAGMA 1
#define NTSYSAPI __declspec(dllimport)
#define NTKERNELAPI __declspec(dllimport)
#define NTHALAPI __declspec(dllimport)
// Lets a routine be defined in this header and included by several sources without duplicate
// definitions at link time.
#define FORCEINLINE __forceinline
#define DECLSPEC_NOINLINE __declspec(noinline)

#ifdef __cplusplus
// The import libraries know the routines by their C names; with C++ linkage the mangled names
// would not resolve at link time.
#define EXTERN_C extern "C"
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END }
#else
#define EXTERN_C extern
#define EXTERN_C_START
#define EXTERN_C_END
#endif

//
// Annotation words: the sources carry them for the kit's code analysis;
// they mean nothing to this compiler.
//
#define IN
#define OUT
#define OPTIONAL
#define _In_
#define _In_opt_
#define _In_z_
#define _In_opt_z_
// Words with parameters drop their arguments unexpanded, so an argument may name a later
// parameter, as `*ResultLength` does in ZwQueryInformationToken, without ever being evaluated.
#define _In_reads_(x)
#define _In_reads_opt_(x)
#define _In_reads_bytes_(x)
#define _In_reads_bytes_opt_(x)
#define _In_range_(x, y)
#define _Out_
#define _Out_opt_
#define _Out_writes_(x)
#define _Out_writes_opt_(x)
#define _Out_writes_bytes_(x)
#define _Out_writes_bytes_opt_(x)
#define _Out_writes_bytes_all_(x)
#define _Out_writes_bytes_all_opt_(x)
#define _Out_writes_bytes_to_(x, y)
#define _Out_writes_bytes_to_opt_(x, y)
#define _Out_writes_to_(x, y)
#define _Out_writes_to_opt_(x, y)
#define _Inout_
#define _Inout_opt_
#define _Inout_updates_(x)
#define _Inout_updates_bytes_(x)
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Outptr_result_buffer_(x)
#define _Outptr_result_bytebuffer_(x)
#define _When_(a, b)
#define _At_(a, b)
#define _Success_(x)
#define _Must_inspect_result_
#define _Check_return_
#define _Ret_maybenull_
#define _Post_writable_byte_size_(x)
#define _Field_size_bytes_(x)
#define _Field_size_bytes_part_(x, y)
#define _Function_class_(x)
#define _Use_decl_annotations_
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _Requires_lock_held_(x)
#define _Frees_ptr_
#define _Frees_ptr_opt_
#define _Reserved_
#define _Printf_format_string_
#define _Interlocked_operand_

EXTERN_C_START

//
// Base types.  long is 32 bits on this target, as ULONG and LONG must be.
//
typedef void VOID, *PVOID;
typedef char CHAR, *PCHAR, *PSTR;
typedef const char *PCSTR;
typedef char CCHAR;
// BOOLEAN is one byte wide, so a flag test stored in it is cut to its low eight bits: 0x100
// becomes 0, which reads as FALSE. Compare with zero before storing a wider mask.
typedef unsigned char UCHAR, *PUCHAR, BOOLEAN, *PBOOLEAN;
typedef short SHORT, CSHORT, *PSHORT;
typedef unsigned short USHORT, *PUSHORT;
typedef long LONG, *PLONG;
typedef unsigned long ULONG, *PULONG;
typedef __int64 LONGLONG;
typedef unsigned __int64 ULONGLONG;
typedef long LONG_PTR;
// SIZE_T is unsigned long, while the compiler's size_t is unsigned int here. Both have 32 bits,
// but they are distinct types to C++, so pointers to them do not convert. Sums of sizes wrap at 4
// GB.
typedef unsigned long ULONG_PTR, *PULONG_PTR, SIZE_T, *PSIZE_T, KSPIN_LOCK;
typedef ULONG ACCESS_MASK, *PACCESS_MASK;
typedef ULONG DEVICE_TYPE;
typedef wchar_t WCHAR, *PWCHAR, *PWCH, *PWSTR;
typedef const wchar_t *PCWCH, *PCWSTR;
typedef LONG NTSTATUS, *PNTSTATUS;
typedef void *HANDLE, **PHANDLE;
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;

// The halves overlay QuadPart with the low one first, and only the high half carries the sign:
// 0x100000002 reads as LowPart 2 and HighPart 1, and -1 as LowPart 0xFFFFFFFF and HighPart -1. The
// 64-bit member also gives the union 8-byte alignment, which affects the layout of structures
// holding it.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// The structure layouts below rest on these widths; a compiler with another data model stops here
// instead of producing wrong offsets.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(PVOID) == 4, "32-bit target");
static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 code unit");

#define TRUE 1
#define FALSE 0
#ifndef NULL
// A plain 0 converts to any pointer type in C++, which a `void *` constant would not. The guard
// keeps the definition that stddef.h may already have made.
#define NULL 0
#endif
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffff

// Tests the sign bit, so the cast to the signed type matters: an unsigned value would always pass.
// STATUS_REPARSE (0x00000104) counts as success, while the warning STATUS_BUFFER_OVERFLOW
// (0x80000005) counts as failure, although it can come with partial data.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define UNREFERENCED_PARAMETER(P) ((void)(P))
// The result is signed. For a structure ending in a one-element array, this offset and not sizeof
// is the size of the header: for Data in KEY_VALUE_PARTIAL_INFORMATION it is 12, whereas sizeof
// gives 16.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define C_ASSERT(e) static_assert(e, #e)

//
// Status values.
//
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_REPARSE ((NTSTATUS)0x00000104L)
// Differs from STATUS_BUFFER_TOO_SMALL in that the fixed part of the answer did fit; a registry
// value query then returns the header and as much data as there was room for.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_FILES ((NTSTATUS)0x80000006L)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_DATATYPE_MISALIGNMENT ((NTSTATUS)0x80000002L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_BAD_NETWORK_PATH ((NTSTATUS)0xC00000BEL)
#define STATUS_INVALID_USER_BUFFER ((NTSTATUS)0xC00000E8L)
// An instance setup callback returns this to decline a volume; the filter stays registered and can
// still attach to others.
#define STATUS_FLT_DO_NOT_ATTACH ((NTSTATUS)0xC01C000FL)

//
// Structured exception handling: the filter's answers and the code of the
// exception being handled.
//
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
// The compiler treats this as an intrinsic that is valid only in the filter expression or the
// handler block of an `__except`, not in a routine called from there.
#define GetExceptionCode _exception_code
unsigned long __cdecl _exception_code(void);

//
// Memory.  The kernel exports the C library's block routines.
//
void *__cdecl memcpy(void *Destination, const void *Source, size_t Length);
void *__cdecl memmove(void *Destination, const void *Source, size_t Length);
void *__cdecl memset(void *Destination, int Fill, size_t Length);
// Source and destination must not overlap; RtlMoveMemory is the one for overlapping blocks.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The length comes before the fill byte, the reverse of memset's order, and the macro swaps them.
// Both are integers, so mixing them up compiles silently.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))

//
// Assertions, checked builds only (DBG).
//
NTSYSAPI VOID NTAPI RtlAssert(_In_ PVOID VoidFailedAssertion, _In_ PVOID VoidFileName, _In_ ULONG LineNumber,
                              _In_opt_ PSTR MutableMessage);
#if DBG
// Both arms yield a BOOLEAN-like int, so the macro can stand inside an expression. The failed
// condition is passed on as text, with its constness cast away to suit RtlAssert.
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
#else
// The condition is discarded without being evaluated, so it must have no side effects that the
// code relies on.
#define ASSERT(exp) ((void)0)
#endif
#define NT_ASSERT(exp) ASSERT(exp)

//
// Interrupt request levels.  A checked build's PAGED_CODE asserts that the
// routine runs no higher than APC_LEVEL.
//
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
NTHALAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
#if DBG
// At DISPATCH_LEVEL and above a page fault cannot be serviced, so pageable code would fail only
// when its page happens to be out; the assertion catches the mistake on every call.
#define PAGED_CODE() ASSERT(KeGetCurrentIrql() <= APC_LEVEL)
#else
#define PAGED_CODE() ((void)0)
#endif

//
// One aligned 32-bit access of a shared word, neither torn nor reordered by
// the compiler; the kit's headers have the same routines.
//
FORCEINLINE VOID
WriteULongNoFence(_Out_ ULONG volatile *Destination, _In_ ULONG Value)
{
    *Destination = Value;
}

FORCEINLINE ULONG
ReadULongNoFence(_In_ ULONG const volatile *Source)
{
    // Volatile makes this exactly one load, so a value copied to a local cannot change between a
    // check and its use. It promises no ordering against other memory; data guarded by the word
    // needs a lock or a barrier.
    return *Source;
}

//
// Pool.
//
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    // This is 0x200, not the next number in sequence: nonpaged memory that is not executable.
    NonPagedPoolNx = 512,
} POOL_TYPE;

// Returns NULL when the pool is exhausted, so each result needs a check. The block is not zeroed.
// Free it with ExFreePoolWithTag and the same tag.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(_In_ POOL_TYPE PoolType, _In_ SIZE_T NumberOfBytes, _In_ ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(_In_ PVOID P, _In_ ULONG Tag);

//
// Executive resources and critical regions.
//
typedef struct _OWNER_ENTRY {
    ULONG_PTR OwnerThread;
    union {
        LONG OwnerCount;
        ULONG TableSize;
    };
} OWNER_ENTRY, *POWNER_ENTRY;

// The kernel's routines own every field; a driver only supplies the storage, which must be
// nonpaged and must not be moved or copied once initialized, since SystemResourcesList links it
// into a system-wide list.
typedef struct _ERESOURCE {
    LIST_ENTRY SystemResourcesList;
    POWNER_ENTRY OwnerTable;
    SHORT ActiveCount;
    USHORT Flag;
    PVOID SharedWaiters;
    PVOID ExclusiveWaiters;
    OWNER_ENTRY OwnerEntry;
    ULONG ActiveEntries;
    ULONG ContentionCount;
    ULONG NumberOfSharedWaiters;
    ULONG NumberOfExclusiveWaiters;
    PVOID Address;
    KSPIN_LOCK SpinLock;
} ERESOURCE, *PERESOURCE;

// Must come before the first acquisition, and ExDeleteResourceLite must come before the storage is
// freed or reused; otherwise the system's list keeps pointing at dead memory.
NTKERNELAPI NTSTATUS NTAPI ExInitializeResourceLite(_Out_ PERESOURCE Resource);
NTKERNELAPI NTSTATUS NTAPI ExDeleteResourceLite(_Inout_ PERESOURCE Resource);
// With Wait FALSE it returns FALSE at once if the resource is not available; with TRUE it blocks.
// Normal kernel APCs must be disabled while the resource is held, so the order is
// KeEnterCriticalRegion, acquire, release, KeLeaveCriticalRegion.
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceExclusiveLite(_Inout_ PERESOURCE Resource, _In_ BOOLEAN Wait);
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceSharedLite(_Inout_ PERESOURCE Resource, _In_ BOOLEAN Wait);
NTKERNELAPI VOID FASTCALL ExReleaseResourceLite(_Inout_ PERESOURCE Resource);
NTKERNELAPI BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(_In_ PERESOURCE Resource);
NTKERNELAPI VOID NTAPI KeEnterCriticalRegion(VOID);
NTKERNELAPI VOID NTAPI KeLeaveCriticalRegion(VOID);

//
// Client memory.
//
#define KernelMode 0
#define UserMode 1
NTKERNELAPI KPROCESSOR_MODE NTAPI ExGetPreviousMode(VOID);
// Reports failure by raising an exception, not by a status, so it belongs inside `__try`. With
// Alignment 4, address 0x1002 raises STATUS_DATATYPE_MISALIGNMENT. A Length of 0 checks nothing.
// The client can unmap or change the memory after the probe, so later accesses need the handler
// too, and values should be captured once.
NTKERNELAPI VOID NTAPI ProbeForRead(_In_ const volatile VOID *Address, _In_ SIZE_T Length, _In_ ULONG Alignment);
NTKERNELAPI VOID NTAPI ProbeForWrite(_Inout_ volatile VOID *Address, _In_ SIZE_T Length, _In_ ULONG Alignment);

//
// Counted strings and SIDs.
//
typedef struct _UNICODE_STRING {
    // Both lengths count bytes, not characters, and Length leaves out any terminator: L"ab" gives
    // Length 4 and MaximumLength 6. Buffer need not be terminated, so code must stop at Length /
    // sizeof(WCHAR).
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

typedef struct _SID_IDENTIFIER_AUTHORITY {
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// Variable in length: 8 bytes of header plus 4 for each subauthority, so one with five takes 28
// bytes. sizeof(SID) is 12 and covers just one; copies must use RtlLengthSid.
typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[1];
} SID, *PISID;
typedef PVOID PSID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
// Works out to 12 - 4 + 15 * 4 = 68 bytes, enough for a buffer that must hold any valid SID.
#define SECURITY_MAX_SID_SIZE (sizeof(SID) - sizeof(ULONG) + (SID_MAX_SUB_AUTHORITIES * sizeof(ULONG)))

typedef PVOID PSECURITY_DESCRIPTOR;

// Copies nothing: Buffer points at the source, which must outlive the string. A NULL source gives
// zero lengths and a NULL Buffer.
NTSYSAPI VOID NTAPI RtlInitUnicodeString(_Out_ PUNICODE_STRING DestinationString, _In_opt_ PCWSTR SourceString);
NTSYSAPI NTSTATUS NTAPI RtlUpcaseUnicodeString(_Inout_ PUNICODE_STRING DestinationString,
                                               _In_ PCUNICODE_STRING SourceString,
                                               _In_ BOOLEAN AllocateDestinationString);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(_In_ WCHAR SourceCharacter);
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(_In_ PCUNICODE_STRING String1, _In_ PCUNICODE_STRING String2,
                                            _In_ BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualSid(_In_ PSID Sid1, _In_ PSID Sid2);
// Checks the revision and the subauthority count. RtlLengthSid and RtlEqualSid trust those fields,
// so a SID from an outside source goes through this first, after its bytes are known to be
// readable.
NTSYSAPI BOOLEAN NTAPI RtlValidSid(_In_ PSID Sid);
NTSYSAPI ULONG NTAPI RtlLengthSid(_In_ PSID Sid);

//
// Objects and handles.
//
#define OBJ_CASE_INSENSITIVE 0x00000040L
// Puts the handle out of reach of user mode code; without it, a handle opened in a client's
// context lands in that process's table.
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// Evaluates `p` six times, so it must have no side effects. Only the pointers are stored: the name
// and the security descriptor must stay valid until the call that uses the attributes returns. The
// loop form makes the macro one statement, usable in an unbraced if.
#define InitializeObjectAttributes(p, n, a, r, s)                                                                     \
    do {                                                                                                               \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                                       \
        (p)->RootDirectory = (r);                                                                                      \
        (p)->Attributes = (a);                                                                                         \
        (p)->ObjectName = (n);                                                                                         \
        (p)->SecurityDescriptor = (s);                                                                                 \
        (p)->SecurityQualityOfService = NULL;                                                                          \
    } while (0)

NTSYSAPI NTSTATUS NTAPI ZwClose(_In_ HANDLE Handle);

//
// Registry.
//
#define STANDARD_RIGHTS_ALL 0x001F0000L

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002

#define REG_OPTION_NON_VOLATILE 0x00000000L

#define REG_NONE 0
#define REG_BINARY 3
#define REG_DWORD 4

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

// The value's bytes follow the 12-byte header, so a REG_DWORD needs a 16-byte buffer. DataLength
// counts only the data; check it together with Type before reading Data.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

NTSYSAPI NTSTATUS NTAPI ZwCreateKey(_Out_ PHANDLE KeyHandle, _In_ ACCESS_MASK DesiredAccess,
                                    _In_ POBJECT_ATTRIBUTES ObjectAttributes, _In_ ULONG TitleIndex,
                                    _In_opt_ PUNICODE_STRING Class, _In_ ULONG CreateOptions,
                                    _Out_opt_ PULONG Disposition);
NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName,
                                        _In_ KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        _Out_writes_bytes_opt_(Length) PVOID KeyValueInformation, _In_ ULONG Length,
                                        _Out_ PULONG ResultLength);
NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName, _In_opt_ ULONG TitleIndex,
                                      _In_ ULONG Type, _In_reads_bytes_opt_(DataSize) PVOID Data, _In_ ULONG DataSize);
NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(_In_ HANDLE KeyHandle, _In_ PUNICODE_STRING ValueName);
// Forces the key's changes to disk instead of leaving them to the lazy write, which makes it
// costly; it matters where a value must survive a crash.
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(_In_ HANDLE KeyHandle);

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_OPTIONAL 0x80000000

#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
// The expected type sits in the top byte of DefaultType: REG_DWORD << 24 gives 0x04000000. With
// the type check flag set, a value of another type fails the query rather than being written over
// the caller's variable.
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

typedef NTSTATUS(NTAPI *PRTL_QUERY_REGISTRY_ROUTINE)(_In_ PWSTR ValueName, _In_ ULONG ValueType, _In_ PVOID ValueData,
                                                    _In_ ULONG ValueLength, _In_opt_ PVOID Context,
                                                    _In_opt_ PVOID EntryContext);

// The table is an array ended by an entry whose QueryRoutine and Name are both NULL, so it needs
// one zeroed entry more than it has values. With RTL_QUERY_REGISTRY_DIRECT, QueryRoutine stays
// NULL and the value is stored where EntryContext points.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(_In_ ULONG RelativeTo, _In_ PCWSTR Path,
                                               _Inout_ PRTL_QUERY_REGISTRY_TABLE QueryTable, _In_opt_ PVOID Context,
                                               _In_opt_ PVOID Environment);

//
// Tokens.
//
#define TOKEN_QUERY 0x0008

typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups = 2,
    TokenPrivileges = 3,
    TokenOwner = 4,
} TOKEN_INFORMATION_CLASS;

// Owner points into the same buffer that the query filled, behind this structure. The buffer must
// therefore outlive every use of the SID, and 4 + 68 = 72 bytes hold the largest answer.
typedef struct _TOKEN_OWNER {
    PSID Owner;
} TOKEN_OWNER, *PTOKEN_OWNER;

// A pseudo handle, -1, for the process of the current thread; it needs no ZwClose.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()

NTSYSAPI NTSTATUS NTAPI ZwOpenProcessTokenEx(_In_ HANDLE ProcessHandle, _In_ ACCESS_MASK DesiredAccess,
                                             _In_ ULONG HandleAttributes, _Out_ PHANDLE TokenHandle);
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationToken(_In_ HANDLE TokenHandle,
                                                _In_ TOKEN_INFORMATION_CLASS TokenInformationClass,
                                                _Out_writes_bytes_to_opt_(Length, *ResultLength) PVOID TokenInformation,
                                                _In_ ULONG Length, _Out_ PULONG ResultLength);

//
// I/O manager objects, as far as a filter reaches into them.
//
#define FILE_DEVICE_CD_ROM_FILE_SYSTEM 0x00000003
#define FILE_DEVICE_DISK_FILE_SYSTEM 0x00000008
#define FILE_DEVICE_NETWORK_FILE_SYSTEM 0x00000014

// Goes into IoStatus.Information together with STATUS_REPARSE when a create is to be restarted
// with the file object's new name.
#define IO_REPARSE 0x0

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_DEVICE_CONTROL 0x0e

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// Incomplete types: the driver can pass these pointers on, but any attempt to reach into the
// objects fails to compile.
typedef struct _DEVICE_OBJECT *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT *PDRIVER_OBJECT;
typedef struct _VPB *PVPB;
typedef struct _SECTION_OBJECT_POINTERS *PSECTION_OBJECT_POINTERS;
typedef struct _IO_COMPLETION_CONTEXT *PIO_COMPLETION_CONTEXT;
typedef struct _ETHREAD *PETHREAD;
typedef struct _EPROCESS *PEPROCESS;

typedef struct _DISPATCHER_HEADER {
    LONG Lock;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVPB Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PSECTION_OBJECT_POINTERS SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT *RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    // Falls at offset 0x38, a multiple of 8, so its alignment adds no padding; a field inserted
    // above could shift it and all that follows.
    LARGE_INTEGER CurrentByteOffset;
    ULONG volatile Waiters;
    ULONG volatile Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PIO_COMPLETION_CONTEXT volatile CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID volatile FileObjectExtension;
} FILE_OBJECT, *PFILE_OBJECT;

// A function type, not a pointer, so it can declare an entry routine directly; the pointer type
// derived from it lets the compiler check a definition's signature and calling convention.
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;

// FileName at 0x30 verifies the fields before it, and the total of 0x80 the rest, though two
// swapped fields of equal size would still pass.
static_assert(offsetof(FILE_OBJECT, FileName) == 0x30 && sizeof(FILE_OBJECT) == 0x80, "32-bit FILE_OBJECT");
static_assert(sizeof(ERESOURCE) == 0x38, "32-bit ERESOURCE");

EXTERN_C_END
