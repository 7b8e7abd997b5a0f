/*++

Module Name:

    windows.h

Abstract:

    The user-mode interface of the stand-in platform, as far as Velfo and the
    stand-in's own user-mode libraries use it: base types, Win32 error codes
    and HRESULTs, the base functions (last error, handles, local and heap
    memory, code-page conversion), the account and SID functions, and a printf
    with the platform's meaning of its length and conversion letters.

    Written from what the tool expects of the platform.  The types come from
    standin/basetypes.h, so DWORD, LONG and ULONG are 32 bits and WCHAR is one
    UTF-16 unit, as on the 32-bit target.

Environment:

    Stand-in platform, user mode (libstandin_user on the host).

--*/

#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <standin/basetypes.h>

//
// Annotation words that only the user-mode interface uses.
//
#ifndef _Out_writes_opt_
#define _Out_writes_opt_(x)
#endif

STANDIN_BEGIN_C

//
// Pointer and handle types of the user-mode interface.
//
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef HANDLE HLOCAL;
typedef HANDLE HMODULE;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

//
// Win32 error codes (GetLastError).
//
#define ERROR_SUCCESS 0
#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_DATA 13
#define ERROR_OUTOFMEMORY 14
#define ERROR_NO_MORE_FILES 18
#define ERROR_GEN_FAILURE 31
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_ALREADY_EXISTS 183
#define ERROR_PIPE_NOT_CONNECTED 233
#define ERROR_MORE_DATA 234
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_INVALID_FLAGS 1004
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_CONNECTION_COUNT_LIMIT 1238
#define ERROR_NO_SUCH_USER 1317
#define ERROR_NONE_MAPPED 1332
#define ERROR_INVALID_SID 1337
#define ERROR_NO_SYSTEM_RESOURCES 1450
#define RPC_S_SERVER_UNAVAILABLE 1722

//
// HRESULTs.  A Win32 error travels as HRESULT_FROM_WIN32: severity bit set,
// facility 7, the code in the low 16 bits; 0 stays 0.
//
#define FACILITY_WIN32 7
#define E_FAIL ((HRESULT)0x80004005)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_HANDLE ((HRESULT)0x80070006)

static inline HRESULT HRESULT_FROM_WIN32(DWORD x)
{
    return (HRESULT)x <= 0 ? (HRESULT)x : (HRESULT)((x & 0x0000FFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

//
// Base functions: the calling thread's last error, handles, memory.
//
DWORD WINAPI GetLastError(VOID);
VOID WINAPI SetLastError(_In_ DWORD dwErrCode);

//
// Closes a handle of this process (a communication port connection among
// them); FALSE with ERROR_INVALID_HANDLE for anything that is not one.
//
BOOL WINAPI CloseHandle(_In_ HANDLE hObject);

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL WINAPI LocalAlloc(_In_ UINT uFlags, _In_ SIZE_T uBytes);
HLOCAL WINAPI LocalFree(_In_opt_ HLOCAL hMem);

#define HEAP_ZERO_MEMORY 0x00000008

HANDLE WINAPI GetProcessHeap(VOID);
LPVOID WINAPI HeapAlloc(_In_ HANDLE hHeap, _In_ DWORD dwFlags, _In_ SIZE_T dwBytes);
BOOL WINAPI HeapFree(_In_ HANDLE hHeap, _In_ DWORD dwFlags, _In_opt_ LPVOID lpMem);

//
// Code-page conversion.  The ANSI and OEM code pages of this host are UTF-8.
//
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008

int WINAPI MultiByteToWideChar(_In_ UINT CodePage, _In_ DWORD dwFlags, _In_ LPCSTR lpMultiByteStr, _In_ int cbMultiByte,
                               _Out_writes_opt_(cchWideChar) LPWSTR lpWideCharStr, _In_ int cchWideChar);

//
// Accounts and SIDs (advapi32).
//
typedef enum _SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel
} SID_NAME_USE,
    *PSID_NAME_USE;

//
// The login name of the user running the process.  *pcbBuffer is the
// capacity in characters, terminator included; on return the characters
// copied, terminator included, or the capacity needed (with
// ERROR_INSUFFICIENT_BUFFER).
//
BOOL WINAPI GetUserNameA(_Out_writes_opt_(*pcbBuffer) LPSTR lpBuffer, _Inout_ LPDWORD pcbBuffer);

//
// The SID, domain and kind of an account of the local machine.
//
BOOL WINAPI LookupAccountNameA(_In_opt_ LPCSTR lpSystemName, _In_ LPCSTR lpAccountName,
                               _Out_writes_bytes_opt_(*cbSid) PSID Sid, _Inout_ LPDWORD cbSid,
                               _Out_writes_opt_(*cchReferencedDomainName) LPSTR ReferencedDomainName,
                               _Inout_ LPDWORD cchReferencedDomainName, _Out_ PSID_NAME_USE peUse);

DWORD WINAPI GetLengthSid(_In_ PSID pSid);
BOOL WINAPI IsValidSid(_In_ PSID pSid);

//
// Console output with the platform's printf: the length letter l means 32
// bits (as long does on the target), %S and %ls take a UTF-16 string and %C
// and %lc one UTF-16 unit, written to standard output in UTF-8.  %hs and %hc
// are narrow.  The tool's printf calls land here.
//
int StandinPrintf(_In_ PCSTR Format, ...);
int StandinVprintf(_In_ PCSTR Format, va_list Arguments);
int StandinSnprintf(_Out_writes_opt_(Size) PCHAR Buffer, _In_ SIZE_T Size, _In_ PCSTR Format, ...);
int StandinVsnprintf(_Out_writes_opt_(Size) PCHAR Buffer, _In_ SIZE_T Size, _In_ PCSTR Format, va_list Arguments);

STANDIN_END_C

#define printf StandinPrintf
#define vprintf StandinVprintf
