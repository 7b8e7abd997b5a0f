/*++

Module Name:

    kernel32.cpp

Abstract:

    The base functions of the stand-in's user mode: the thread's last error,
    CloseHandle, local and heap memory, and MultiByteToWideChar with the ANSI
    code page taken as UTF-8.

    Local and heap blocks carry a small header naming the allocator, so that
    a block handed to the wrong free routine, a block freed twice or a pointer
    that never came from here is reported as a violation.  A block that is
    not asked for zeroed (LMEM_ZEROINIT, HEAP_ZERO_MEMORY) comes filled with
    0xCD, as the kernel pool's new blocks do, so that a program that sends or
    shows a byte it never wrote is seen, not saved by fresh memory that
    happens to be zero.

Environment:

    Stand-in platform, user mode (libstandin_user).

--*/

#include "user_internal.h"

#include <standin/fltlib.h>

#include <stdint.h>
#include <stdlib.h>

namespace
{

thread_local DWORD LastError = ERROR_SUCCESS;

//
// The header in front of every local or heap block.
//
constexpr uint32_t LocalBlockMagic = 0x4C4F4341u; // "LOCA"
constexpr uint32_t HeapBlockMagic = 0x48454150u;  // "HEAP"
constexpr uint32_t FreedBlockMagic = 0x46524545u; // "FREE"

struct alignas(16) BlockHeader {
    uint32_t Magic;
    uint32_t Reserved;
    SIZE_T Size;
};

static_assert(sizeof(BlockHeader) % alignof(max_align_t) == 0, "blocks keep the host's alignment");

//
// The one heap of the process; its handle only has to be recognisable.
//
char ProcessHeapToken;

constexpr unsigned char NewBlockFill = 0xCD;

PVOID AllocateBlock(uint32_t Magic, SIZE_T Size, bool Zero)
{
    BlockHeader *pHeader;

    if (Size > SIZE_MAX - sizeof(BlockHeader)) {
        return NULL;
    }
    pHeader = (BlockHeader *)malloc(sizeof(BlockHeader) + Size);
    if (pHeader == NULL) {
        return NULL;
    }
    pHeader->Magic = Magic;
    pHeader->Reserved = 0;
    pHeader->Size = Size;
    memset(pHeader + 1, Zero ? 0 : NewBlockFill, Size);
    return pHeader + 1;
}

//
// Frees a block that Routine's allocator handed out; anything else is a
// violation.
//
void FreeBlock(uint32_t Magic, PCSTR Routine, PVOID Block)
{
    BlockHeader *pHeader = (BlockHeader *)Block - 1;

    if (((uintptr_t)Block % alignof(BlockHeader)) != 0) {
        StandinUserViolation("kernel32", "%s: %p is not a block of this allocator", Routine, Block);
    }
    if (pHeader->Magic == FreedBlockMagic) {
        StandinUserViolation("kernel32", "%s: block %p freed twice", Routine, Block);
    }
    if (pHeader->Magic != Magic) {
        StandinUserViolation("kernel32", "%s: %p is not a block of this allocator", Routine, Block);
    }
    pHeader->Magic = FreedBlockMagic;
    free(pHeader);
}

//
// Decodes one UTF-8 sequence at pText (Remaining bytes left).  Answers the
// bytes consumed and the code point, or, for a malformed sequence, the length
// of its maximal valid prefix (at least 1) with *pValid false.
//
int DecodeUtf8(const unsigned char *pText, size_t Remaining, uint32_t *pCodePoint, bool *pValid)
{
    unsigned char lead = pText[0];
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    int needed;
    uint32_t codePoint;

    *pValid = false;
    if (lead < 0x80) {
        *pCodePoint = lead;
        *pValid = true;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        codePoint = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90; // no overlong forms
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        return 1;
    }
    for (int i = 1; i <= needed; i++) {
        if ((size_t)i >= Remaining || pText[i] < low || pText[i] > high) {
            return i;
        }
        codePoint = (codePoint << 6) | (pText[i] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    *pCodePoint = codePoint;
    *pValid = true;
    return needed + 1;
}

} // namespace

extern "C" DWORD WINAPI GetLastError(VOID)
{
    return LastError;
}

extern "C" VOID WINAPI SetLastError(DWORD dwErrCode)
{
    LastError = dwErrCode;
}

//
// Closes a port connection that fltlib handed out.  The stand-in has no other
// handles in user mode, so anything else is not a handle of this process.
//
extern "C" BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (hObject != NULL && hObject != INVALID_HANDLE_VALUE && StandinFltlibClosePortHandle(hObject)) {
        return TRUE;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    DWORD dwError;
    PVOID pBlock;

    if (StandinUserInjectFault("LocalAlloc", &dwError)) {
        SetLastError(dwError);
        return NULL;
    }
    if ((uFlags & ~(UINT)LMEM_ZEROINIT) != 0) {
        // Moveable and discardable blocks are not part of this stand-in.
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    pBlock = AllocateBlock(LocalBlockMagic, uBytes, (uFlags & LMEM_ZEROINIT) != 0);
    if (pBlock == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return pBlock;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    if (hMem != NULL) {
        FreeBlock(LocalBlockMagic, "LocalFree", hMem);
    }
    return NULL;
}

extern "C" HANDLE WINAPI GetProcessHeap(VOID)
{
    return &ProcessHeapToken;
}

extern "C" LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    DWORD dwError;
    PVOID pBlock;

    if (hHeap != &ProcessHeapToken) {
        StandinUserViolation("kernel32", "HeapAlloc: %p is not a heap of this process", hHeap);
    }
    if (StandinUserInjectFault("HeapAlloc", &dwError)) {
        SetLastError(dwError);
        return NULL;
    }
    pBlock = AllocateBlock(HeapBlockMagic, dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
    if (pBlock == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return pBlock;
}

extern "C" BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    UNREFERENCED_PARAMETER(dwFlags);

    if (hHeap != &ProcessHeapToken) {
        StandinUserViolation("kernel32", "HeapFree: %p is not a heap of this process", hHeap);
    }
    if (lpMem != NULL) {
        FreeBlock(HeapBlockMagic, "HeapFree", lpMem);
    }
    return TRUE;
}

//
// Converts narrow text in the ANSI, OEM or UTF-8 code page (all UTF-8 here)
// to UTF-16.  cbMultiByte -1 takes the text up to and with its terminator.
// cchWideChar 0 asks for the units needed; otherwise the answer is the units
// written, or 0 with ERROR_INSUFFICIENT_BUFFER when they do not fit (nothing
// is written beyond cchWideChar units).  A malformed sequence becomes U+FFFD,
// or fails the call with ERROR_NO_UNICODE_TRANSLATION under
// MB_ERR_INVALID_CHARS.  The composition flags other than MB_PRECOMPOSED, the
// default form, are not supported here.
//
extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                          LPWSTR lpWideCharStr, int cchWideChar)
{
    const unsigned char *pText = (const unsigned char *)lpMultiByteStr;
    DWORD dwError;
    size_t cbText;
    size_t offset = 0;
    size_t cchNeeded = 0;
    bool bStrict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;

    if (StandinUserInjectFault("MultiByteToWideChar", &dwError)) {
        SetLastError(dwError);
        return 0;
    }
    if (CodePage != CP_ACP && CodePage != CP_OEMCP && CodePage != CP_UTF8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((dwFlags & ~(DWORD)(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0 ||
        (CodePage == CP_UTF8 && (dwFlags & MB_PRECOMPOSED) != 0)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (lpMultiByteStr == NULL || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == NULL)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    cbText = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte;

    while (offset < cbText) {
        uint32_t codePoint = 0xFFFD;
        bool bValid;
        int cbSequence = DecodeUtf8(pText + offset, cbText - offset, &codePoint, &bValid);
        WCHAR wchUnits[2];
        size_t cchUnits;

        if (!bValid) {
            if (bStrict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            codePoint = 0xFFFD;
        }
        if (codePoint >= 0x10000) {
            wchUnits[0] = (WCHAR)(0xD800 + ((codePoint - 0x10000) >> 10));
            wchUnits[1] = (WCHAR)(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
            cchUnits = 2;
        } else {
            wchUnits[0] = (WCHAR)codePoint;
            cchUnits = 1;
        }
        if (cchWideChar != 0) {
            if (cchNeeded + cchUnits > (size_t)cchWideChar) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            memcpy(lpWideCharStr + cchNeeded, wchUnits, cchUnits * sizeof(WCHAR));
        }
        cchNeeded += cchUnits;
        if (cchNeeded > 0x7FFFFFFF) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        offset += (size_t)cbSequence;
    }
    return (int)cchNeeded;
}
