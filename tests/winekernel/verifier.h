/*++

Module Name:

    verifier.h

Abstract:

    The verifier of the test Filter Manager (tests/winekernel/verifier.cpp):
    what the Filter Manager calls of it.  Test only, never shipped.

--*/

#pragma once

//
// The module is loaded as the driver's import, before its DriverEntry runs,
// and unloaded with it: Attach and Detach come from the module's TLS
// callback.
//
VOID VfAttach(VOID);
VOID VfDetach(VOID);

//
// Around every call the Filter Manager makes into the driver: what the
// driver holds at its return must be what it held when it was called.
//
struct VF_CALL {
    const char *Callback;
    ULONG RegionDepth;
    ULONG ResourcesHeld;
    UCHAR Irql;
};
VOID VfEnterCallback(VF_CALL *Call, const char *Callback);
VOID VfLeaveCallback(VF_CALL *Call);

//
// At the end of the unload: every block and handle accounted for, and the
// load's figures written.
//
VOID VfUnload(VOID);

//
// A block the driver made and handed over (a file object's new name): TRUE
// when the verifier's pool held it and has freed it.
//
BOOLEAN VfFreeHandedOver(PVOID Block);

//
// The test's hand on the low-resources simulation: paused while the test
// reads the state, resumed for the requests it judges.
//
VOID VfPause(BOOLEAN Paused);

//
// A new request reaches the driver (a request of the control device, the
// unload): it may meet one failure of its own.  The start is one request.
//
VOID VfNewRequest(VOID);

//
// The client memory of the message being delivered (set before
// MessageNotify, cleared after it with NULLs and zeros): the only ranges the
// driver's ProbeForRead (the request or the reply buffer) and ProbeForWrite
// (the reply buffer) may name.
//
VOID VfSetClientBuffers(PVOID Request, ULONG RequestLength, PVOID Reply, ULONG ReplyLength);
