/*++

Module Name:

    random.cpp

Abstract:

    BCryptGenRandom with the system's preferred generator: the host's
    random bytes (getrandom(2)), or a fixed stream that a test asked for
    (splitmix64 from its seed), and failures on request
    (standin/random.h).

Environment:

    Stand-in platform, kernel side.

--*/

#include <bcrypt.h>
#include <fltKernel.h>
#include <standin/random.h>
#include <standin/verify.h>

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "kernel_internal.h"

namespace
{

// Serves random bytes from one process-wide state, which the Standin controls change and the reset
// hook clears, all under its lock. A request that passes the argument checks is counted, then
// meets an injected failure, the fixed stream or the host's generator, in that order. The lock is
// held until the buffer is filled, so concurrent callers each take an unbroken run of the fixed
// stream.
struct RandomState {
    std::mutex Lock;
    bool Fixed = false;
    ULONGLONG Stream = 0;
    ULONG FailCount = 0;
    NTSTATUS FailStatus = 0;
    ULONG Calls = 0;
};

RandomState &TheRandom()
{
    static RandomState state;
    return state;
}

ULONGLONG SplitMix(ULONGLONG &stream)
{
    // Advances the caller's stream by reference; unsigned overflow wraps.
    ULONGLONG z = (stream += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void ResetRandom()
{
    RandomState &state = TheRandom();
    std::lock_guard guard(state.Lock);
    state.Fixed = false;
    state.Stream = 0;
    state.FailCount = 0;
    state.FailStatus = 0;
    state.Calls = 0;
}

// Registered with the other subsystems' resets when the library loads.
const bool RandomResetRegistered = [] {
    StandinRegisterResetHook(ResetRandom);
    return true;
}();

}  // namespace

NTSTATUS NTAPI BCryptGenRandom(BCRYPT_ALG_HANDLE Algorithm, PUCHAR Buffer, ULONG Length, ULONG Flags)
{
    STANDIN_PLATFORM_CALL();
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        StandinReportViolation("random", "BCryptGenRandom with the preferred generator above PASSIVE_LEVEL");
    }
    if (Algorithm != NULL || Flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG) {
        return STATUS_INVALID_HANDLE;
    }
    if (Buffer == NULL && Length != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    RandomState &state = TheRandom();
    std::lock_guard guard(state.Lock);
    // Calls rejected above are neither counted nor use up an injected failure, while a call that
    // fails by injection does count.
    state.Calls++;
    if (state.FailCount != 0) {
        state.FailCount--;
        return state.FailStatus;
    }
    if (state.Fixed) {
        // Every started group of 8 bytes takes a whole word, low byte first, and drops what is
        // left over: Length 12 takes two words, so requests of 4 and then 8 bytes give other bytes
        // than one of 12.
        for (ULONG i = 0; i < Length; i += 8) {
            ULONGLONG word = SplitMix(state.Stream);
            for (ULONG j = 0; j < 8 && i + j < Length; j++) {
                Buffer[i + j] = (UCHAR)(word >> (8 * j));
            }
        }
        return STATUS_SUCCESS;
    }
    for (ULONG done = 0; done < Length;) {
        // getrandom may return fewer bytes than asked, so the loop continues from done.
        ssize_t got = getrandom(Buffer + done, Length - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return STATUS_UNSUCCESSFUL;
        }
        done += (ULONG)got;
    }
    return STATUS_SUCCESS;
}

VOID StandinRandomFix(ULONGLONG Seed)
{
    RandomState &state = TheRandom();
    std::lock_guard guard(state.Lock);
    state.Fixed = true;
    state.Stream = Seed;
}

VOID StandinRandomUnfix(VOID)
{
    RandomState &state = TheRandom();
    std::lock_guard guard(state.Lock);
    state.Fixed = false;
}

VOID StandinRandomFailCalls(ULONG Count, NTSTATUS Status)
{
    RandomState &state = TheRandom();
    std::lock_guard guard(state.Lock);
    // Replaces what is left of an earlier request; a Count of zero cancels it.
    state.FailCount = Count;
    state.FailStatus = Status;
}

ULONG StandinRandomCallCount(VOID)
{
    RandomState &state = TheRandom();
    std::lock_guard guard(state.Lock);
    return state.Calls;
}
