/*++

Module Name:

    bcrypt.h

Abstract:

    The one routine of the kernel-mode cryptography interface that Gorvane
    uses, for its builds for the real target, written from its documented
    interface: BCryptGenRandom with the system's preferred random number
    generator, exported by cng.sys; its import library is made from
    target/cng.def.  The platform's kit has a bcrypt.h of its own, which
    replaces this one when the shipping driver is built with the kit (and
    cng.lib the import library).

Environment:

    Kernel mode, 32-bit x86, PASSIVE_LEVEL.

--*/

#pragma once

#include <ntifs.h>

#ifndef BCRYPT_USE_SYSTEM_PREFERRED_RNG
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
#endif

typedef PVOID BCRYPT_ALG_HANDLE;

extern "C" __declspec(dllimport) NTSTATUS NTAPI BCryptGenRandom(_In_opt_ BCRYPT_ALG_HANDLE hAlgorithm,
                                                                _Out_writes_bytes_(cbBuffer) PUCHAR pbBuffer,
                                                                _In_ ULONG cbBuffer, _In_ ULONG dwFlags);
