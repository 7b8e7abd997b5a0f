/*++

Module Name:

    userenv.cpp

Abstract:

    The user-mode libraries' own services: reporting a broken rule, and the
    fault injection that STANDIN_USER_FAULTS describes (see user_internal.h).

Environment:

    Stand-in platform, user mode (libstandin_user).

--*/

#include "user_internal.h"

#include <errno.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

namespace
{

//
// One planned failure: the Nth call of a routine fails with an error.
//
struct PlannedFault {
    std::string Routine;
    // Counts from 1; ParsePlan refuses 0, which no call could match.
    unsigned long long Ordinal;
    DWORD Error;
    // Tells an omitted error from an explicit 0, since Error is 0 in both cases.
    BOOL HasError;
};

// Calls seen so far for one routine name. Counting happens only when the plan holds at least one
// fault.
struct RoutineCalls {
    std::string Routine;
    unsigned long long Count;
};

// The process-wide plan and its counters. Lock guards all the other members and is held by
// StandinUserInjectFault, so ParsePlan must not take it again.
struct FaultPlan {
    std::mutex Lock;
    bool Parsed = false;
    std::vector<PlannedFault> Faults;
    std::vector<RoutineCalls> Calls;
};

FaultPlan &Plan()
{
    // A local static is built on first use, so the plan is ready even for a call made while other
    // global objects are still being constructed.
    static FaultPlan plan;
    return plan;
}

//
// Reads the next unsigned decimal from *ppText; FALSE without digits.
//
bool ReadUnsigned(const char **ppText, unsigned long long *pValue)
{
    // Works on a copy, so on failure the caller's position and value stay as they were.
    const char *pText = *ppText;
    unsigned long long value = 0;

    if (*pText < '0' || *pText > '9') {
        return false;
    }
    while (*pText >= '0' && *pText <= '9') {
        value = value * 10 + (unsigned long long)(*pText - '0');
        // Checked after every digit, which keeps the value within 32 bits and the multiplication
        // by 10 far from overflowing 64 bits.
        if (value > 0xFFFFFFFFull) {
            return false;
        }
        pText++;
    }
    *ppText = pText;
    *pValue = value;
    return true;
}

//
// Parses STANDIN_USER_FAULTS.  A malformed list is a mistake of the test that
// set it, reported as a violation rather than silently ignored.
//
void ParsePlan(FaultPlan &plan)
{
    const char *pText = getenv("STANDIN_USER_FAULTS");

    // Set before the variable is looked at, so that an absent one is not searched for again on
    // each call.
    plan.Parsed = true;
    if (pText == NULL) {
        return;
    }
    while (*pText != '\0') {
        PlannedFault fault{};
        const char *pColon = strchr(pText, ':');
        unsigned long long value = 0;

        if (pColon == NULL || pColon == pText) {
            StandinUserViolation("faults", "STANDIN_USER_FAULTS: expected ROUTINE:N[:ERROR] at \"%s\"", pText);
            return;
        }
        fault.Routine.assign(pText, (size_t)(pColon - pText));
        pText = pColon + 1;
        if (!ReadUnsigned(&pText, &fault.Ordinal) || fault.Ordinal == 0) {
            StandinUserViolation("faults", "STANDIN_USER_FAULTS: call number of %s must be 1 or more",
                                 fault.Routine.c_str());
            return;
        }
        if (*pText == ':') {
            pText++;
            if (!ReadUnsigned(&pText, &value)) {
                StandinUserViolation("faults", "STANDIN_USER_FAULTS: error code of %s is not a number",
                                     fault.Routine.c_str());
                return;
            }
            fault.Error = (DWORD)value;
            fault.HasError = TRUE;
        }
        if (*pText == ',') {
            pText++;
        } else if (*pText != '\0') {
            StandinUserViolation("faults", "STANDIN_USER_FAULTS: unexpected \"%s\"", pText);
            return;
        }
        plan.Faults.push_back(fault);
    }
}

} // namespace

extern "C" VOID StandinUserViolation(PCSTR Subsystem, PCSTR Format, ...)
{
    va_list arguments;

    // Pushes out the program's pending output first, so that it is not lost in the abort, which
    // need not flush it.
    fflush(stdout);
    fprintf(stderr, "standin: %s: violation: ", Subsystem);
    va_start(arguments, Format);
    vfprintf(stderr, Format, arguments);
    va_end(arguments);
    fputc('\n', stderr);
    fflush(stderr);
    // Callers rely on this never returning: FreeBlock, for one, would otherwise go on to free a
    // foreign block.
    abort();
}

// Counts this call under the routine's name and looks for a fault planned for that number. With
// HeapAlloc:2:8, the first HeapAlloc passes, the second fails with error 8 and the third passes
// again. *pdwError is written only when the answer is TRUE.
extern "C" BOOL StandinUserInjectFault(PCSTR Routine, PDWORD pdwError)
{
    FaultPlan &plan = Plan();
    // Held across parsing, counting and matching, so two threads cannot be given the same call
    // number.
    std::lock_guard<std::mutex> guard(plan.Lock);
    unsigned long long count = 0;
    bool found = false;

    if (!plan.Parsed) {
        ParsePlan(plan);
    }
    if (plan.Faults.empty()) {
        return FALSE;
    }
    for (RoutineCalls &calls : plan.Calls) {
        if (calls.Routine == Routine) {
            count = ++calls.Count;
            found = true;
            break;
        }
    }
    if (!found) {
        plan.Calls.push_back(RoutineCalls{Routine, 1});
        count = 1;
    }
    // The first matching entry wins if the list names the same routine and number twice.
    for (const PlannedFault &fault : plan.Faults) {
        if (fault.Routine == Routine && fault.Ordinal == count) {
            *pdwError = fault.HasError ? fault.Error : (DWORD)ERROR_NOT_ENOUGH_MEMORY;
            return TRUE;
        }
    }
    return FALSE;
}
