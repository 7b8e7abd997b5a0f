/*++

Module Name:

    standin/random.h

Abstract:

    Test controls of the stand-in's random number generator (BCryptGenRandom,
    <bcrypt.h>).  By default it gives the host's random bytes (getrandom(2)),
    as the platform gives its own; a test may fix it to a stream drawn from a
    seed, so that whatever a driver derives from it (a hash key) is known to
    the test, or make its next calls fail.  StandinResetAll gives back the
    host's bytes and clears the failures.

Environment:

    Stand-in platform, host.

--*/

#pragma once

#include <standin/basetypes.h>

STANDIN_BEGIN_C

//
// From now on, the bytes of a fixed stream drawn from Seed (the same seed
// gives the same bytes, call after call, from the first byte on).
//
VOID StandinRandomFix(_In_ ULONGLONG Seed);

//
// The host's random bytes again.
//
VOID StandinRandomUnfix(VOID);

//
// The next Count calls fail with Status and write nothing; Count 0 clears.
//
VOID StandinRandomFailCalls(_In_ ULONG Count, _In_ NTSTATUS Status);

//
// Calls made so far since the last reset.
//
ULONG StandinRandomCallCount(VOID);

STANDIN_END_C
