/*++

Module Name:

    fltmgr_internal.h

Abstract:

    What the parts of the stand-in Filter Manager tell each other: the filter
    object's rundown, which keeps any callback of a filter from starting once
    FltUnregisterFilter has begun and lets it wait for those under way, and the
    hook by which unregistering a filter disconnects its client ports.

--*/

#pragma once

#include <fltKernel.h>

STANDIN_BEGIN_C

//
// Every call into a filter (operation, instance and port callbacks) runs
// between a successful StandinFltAcquireRundown and StandinFltReleaseRundown.
// The acquire fails once the filter is being unregistered; unregistering waits
// until every acquired rundown has been released.
//
BOOLEAN StandinFltAcquireRundown(_In_ PFLT_FILTER Filter);
VOID StandinFltReleaseRundown(_In_ PFLT_FILTER Filter);

//
// Called by FltUnregisterFilter after it stopped new callbacks and before it
// waits for the running ones: disconnects every client port of the filter's
// server ports (PortDisconnectNotify runs for each) and refuses new ones.
// Implemented by the communication-port part.
//
VOID StandinPortFilterUnregistering(_In_ PFLT_FILTER Filter);

//
// TRUE while Filter is registered (from FltRegisterFilter until
// FltUnregisterFilter returned).
//
BOOLEAN StandinFltIsRegistered(_In_ PFLT_FILTER Filter);

STANDIN_END_C
