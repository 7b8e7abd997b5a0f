/*++

Module Name:

    bcrypt.h

Abstract:

    The kernel-mode random number generator of the stand-in platform
    (cng.sys on the platform): BCryptGenRandom with the system's preferred
    generator, the only form a driver of this system uses.  Its test
    controls are in standin/random.h.

Environment:

    Stand-in platform, kernel mode.

--*/

#pragma once

#include <standin/basetypes.h>

STANDIN_BEGIN_C

typedef PVOID BCRYPT_ALG_HANDLE;

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

//
// Fills Buffer with Length random bytes.  Algorithm must be NULL and Flags
// BCRYPT_USE_SYSTEM_PREFERRED_RNG (else STATUS_INVALID_HANDLE, as the
// platform answers); the caller must be at PASSIVE_LEVEL (a violation
// otherwise).
//
NTSTATUS NTAPI BCryptGenRandom(_In_opt_ BCRYPT_ALG_HANDLE Algorithm, _Out_writes_bytes_(Length) PUCHAR Buffer,
                               _In_ ULONG Length, _In_ ULONG Flags);

STANDIN_END_C
