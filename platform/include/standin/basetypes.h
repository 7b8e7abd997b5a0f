/*++

Module Name:

    standin/basetypes.h

Abstract:

    The platform's base types, status codes and annotation words, shared by the
    kernel-mode and user-mode headers of the stand-in platform.  Widths match the
    32-bit target bit for bit wherever the system's records depend on them; pointer
    sized types follow the host.

Environment:

    Stand-in platform, host (Linux, x86-64 or 32-bit x86), kernel and user mode.

--*/

#pragma once

#include <stddef.h>
#include <stdint.h>

#define STANDIN_PLATFORM 1

//
// Annotation words cost nothing here.
//
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
#define _In_reads_(x)
#define _In_reads_bytes_(x)
#define _In_reads_bytes_opt_(x)
#define _Out_writes_(x)
#define _Out_writes_bytes_(x)
#define _Out_writes_bytes_opt_(x)
#define _Out_writes_bytes_to_opt_(x, y)
#define _Out_writes_bytes_to_(x, y)
#define _Out_writes_opt_(x)
#define _Out_writes_to_(x, y)
#define _Out_writes_to_opt_(x, y)
#define _Out_writes_bytes_all_(x)
#define _Out_writes_bytes_all_opt_(x)
#define _In_reads_opt_(x)
#define _In_z_
#define _In_opt_z_
#define _Out_z_cap_(x)
#define _Inout_updates_(x)
#define _Inout_updates_bytes_(x)
#define _Inout_updates_opt_(x)
#define _Deref_out_range_(x, y)
#define _In_range_(x, y)
#define _Printf_format_string_
#define _Frees_ptr_
#define _Frees_ptr_opt_
#define _Post_invalid_
#define _Ret_
#define _Ret_opt_
#define _Ret_z_
#define _Null_terminated_
#define _Field_z_
#define _Outptr_result_buffer_(x)
#define _Outptr_result_bytebuffer_(x)
#define _At_(x, y)
#define _Pre_
#define _Post_
#define _Notnull_
#define _Maybenull_
#define _Reserved_
#define _Outptr_
#define _Outptr_opt_
#define _Outptr_result_maybenull_
#define _Flt_CompletionContext_Outptr_
#define _Flt_ConnectionCookie_Outptr_
#define _When_(a, b)
#define _IRQL_requires_max_(x)
#define _IRQL_requires_(x)
#define _Must_inspect_result_
#define _Success_(x)
#define _Check_return_
#define _Function_class_(x)
#define _Use_decl_annotations_
#define _Ret_maybenull_
#define _Post_writable_byte_size_(x)
#define _Field_size_bytes_(x)
#define _Field_size_bytes_part_(x, y)
#define _Pre_notnull_
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _Requires_lock_held_(x)

#define IN
#define OUT
#define OPTIONAL

//
// Calling conventions.  On 32-bit x86 the kernel's routines and the
// callbacks it calls are __stdcall, here as on the platform, so a 32-bit
// build of the stand-in runs the driver with the target's conventions and a
// callback or DriverEntry declared without its word does not compile.  On
// 64-bit hosts there is one convention and the words are empty.  The builds
// for the real target (scripts/target.sh) check the same.
//
#if defined(__i386__)
#define FLTAPI __attribute__((stdcall))
#define NTAPI __attribute__((stdcall))
#else
#define FLTAPI
#define NTAPI
#endif
#define WINAPI
#define NTSYSAPI
#define NTKERNELAPI
#define FORCEINLINE inline

#ifdef __cplusplus
#define EXTERN_C extern "C"
#define STANDIN_BEGIN_C extern "C" {
#define STANDIN_END_C }
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END }
#else
#define EXTERN_C extern
#define STANDIN_BEGIN_C
#define STANDIN_END_C
#define EXTERN_C_START
#define EXTERN_C_END
#endif

//
// Integral types.  ULONG, LONG and DWORD are 32 bits on the target, so they are
// 32 bits here too (never `long` on this 64-bit host).
//
typedef void VOID, *PVOID, **PPVOID;
typedef const void *PCVOID;
typedef char CHAR, *PCHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR;
typedef unsigned char UCHAR, *PUCHAR, BYTE, *PBYTE, *LPBYTE, BOOLEAN, *PBOOLEAN;
typedef short SHORT, CSHORT, *PSHORT;
typedef unsigned short USHORT, *PUSHORT, WORD, *PWORD;
typedef int32_t LONG, *PLONG, INT, BOOL, *PBOOL, *LPBOOL;
typedef uint32_t ULONG, *PULONG, UINT, DWORD, *PDWORD, *LPDWORD;
typedef int64_t LONGLONG, *PLONGLONG;
typedef uint64_t ULONGLONG, *PULONGLONG;
typedef intptr_t LONG_PTR, INT_PTR;
typedef uintptr_t ULONG_PTR, *PULONG_PTR, UINT_PTR, DWORD_PTR, SIZE_T, *PSIZE_T;
typedef ULONG ACCESS_MASK, *PACCESS_MASK;
typedef ULONG DEVICE_TYPE;

//
// A WCHAR is one UTF-16 code unit.  Host wide literals are 32 bits, so system
// code writes its wide literals through a macro that uses u"" here.
//
typedef char16_t WCHAR, *PWCHAR, *PWCH, *PWSTR, *LPWSTR;
typedef const char16_t *PCWCH, *PCWSTR, *LPCWSTR;

typedef LONG NTSTATUS, *PNTSTATUS;
typedef LONG HRESULT;
typedef void *HANDLE, **PHANDLE;

#define TRUE 1
#define FALSE 0

#ifndef NULL
#ifdef __cplusplus
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffu

#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)

#define UNREFERENCED_PARAMETER(P) ((void)(P))

//
// The answer of an exception filter that handles the exception.  The
// stand-in raises none; the driver names it in its handlers for the target.
//
#define EXCEPTION_EXECUTE_HANDLER 1

#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define ZeroMemory RtlZeroMemory
#define CopyMemory RtlCopyMemory

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))

//
// Counted UTF-16 string: lengths in bytes, no terminator required.
//
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

//
// The binary SID: revision 1, a sub-authority count of at most 15, a 6-byte
// big-endian identifier authority and little-endian 32-bit sub-authorities.
//
#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_MAX_SID_SIZE (8 + 4 * SID_MAX_SUB_AUTHORITIES)

typedef struct _SID_IDENTIFIER_AUTHORITY {
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[1];
} SID, *PISID;
typedef PVOID PSID;

typedef PVOID PSECURITY_DESCRIPTOR;

#include <standin/ntstatus.h>

static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 code unit");
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(DWORD) == 4, "32-bit ULONG");
static_assert(sizeof(USHORT) == 2 && sizeof(UCHAR) == 1 && sizeof(BOOLEAN) == 1, "widths");
static_assert(sizeof(NTSTATUS) == 4 && sizeof(HRESULT) == 4, "32-bit status");
static_assert(offsetof(SID, SubAuthority) == 8, "SID header is 8 bytes");
