/*++

Module Name:

    standin/port.h

Abstract:

    Controls of the stand-in communication ports for tests and the machine:
    the status mapping that a client sees, an in-process client, the socket
    transport that serves every server port to user-mode clients of other
    processes, observations of what is open, and fault injection.

--*/

#pragma once

#include <fltKernel.h>
#include <standin/pool.h>

STANDIN_BEGIN_C

//
// The status mapping.  A driver's NTSTATUS reaches a client as the HRESULT of
// the Win32 error it maps to (HRESULT_FROM_WIN32, 0 for STATUS_SUCCESS).  A
// success status maps to 0 unless the table names it; an error or warning the
// table does not name maps to ERROR_MR_MID_NOT_FOUND (317).
//
ULONG StandinNtStatusToWin32Error(_In_ NTSTATUS Status);
HRESULT StandinHResultFromWin32(_In_ ULONG Win32Error);
HRESULT StandinNtStatusToHResult(_In_ NTSTATUS Status);

//
// The in-process client: what a user-mode client does, without a socket.
// Connect finds the server port by name (without regard to case), hands the
// driver a private copy of the context and returns 0 or the HRESULT of the
// refusal: 0x80070002 for a port that does not exist (or is closed, or whose
// filter is going away), 0x800704D6 beyond MaxConnections, the mapped status
// of the driver's PortConnectNotify otherwise.
//
// SendMessage returns the mapped status of the driver's PortMessageNotify and
// the bytes it returned (0 for an error status); 0x800700E9 once the
// connection is gone (the driver closed its client port, or the filter was
// unregistered).  Several threads may send on one client at once.  While the
// driver handles a message, the buffers it was handed are the client memory
// that its ProbeForRead and ProbeForWrite accept (fltKernel.h).
//
// Disconnect ends the connection (the driver's PortDisconnectNotify runs
// before it returns, unless the filter is being unregistered, whose
// disconnect runs it) and frees the client; no send may be under way on it.
//
typedef struct _STANDIN_PORT_CLIENT *PSTANDIN_PORT_CLIENT;

HRESULT StandinPortConnect(_In_ PCWSTR PortName, _In_reads_bytes_opt_(SizeOfContext) PCVOID Context,
                           _In_ USHORT SizeOfContext, _Outptr_ PSTANDIN_PORT_CLIENT *Client);
HRESULT StandinPortSendMessage(_In_ PSTANDIN_PORT_CLIENT Client, _In_reads_bytes_opt_(InBufferSize) PCVOID InBuffer,
                               _In_ ULONG InBufferSize, _Out_writes_bytes_opt_(OutBufferSize) PVOID OutBuffer,
                               _In_ ULONG OutBufferSize, _Out_ PULONG BytesReturned);
VOID StandinPortDisconnect(_In_ PSTANDIN_PORT_CLIENT Client);

//
// The hostile client.  SendMessageLive sends like SendMessage, but as the
// platform does: the driver is handed the client's own buffers, not copies.
// The request stays the client's memory while the driver handles it, so
// another thread, or OnPlatformCall, may rewrite it at any moment; the reply
// is written straight into OutBuffer.  For an exact check of the driver's
// reads and writes, give blocks of exactly the sizes sent.
//
// OnPlatformCall, when not NULL, runs on the delivering thread at the entry of
// every platform routine that the driver calls while it handles this message
// (those of StandinSetPlatformCallHook in standin/verify.h), before the
// routine does anything, with Context, the routine's name and the call's
// number (1 for the first).  Platform calls the hook itself makes are not
// counted.  Other threads' calls are not seen.
//
typedef VOID (*STANDIN_PORT_LIVE_HOOK)(_In_opt_ PVOID Context, _In_ PCSTR Routine, _In_ ULONG CallNumber);

HRESULT StandinPortSendMessageLive(_In_ PSTANDIN_PORT_CLIENT Client, _Inout_updates_bytes_(InBufferSize) PVOID InBuffer,
                                   _In_ ULONG InBufferSize, _Out_writes_bytes_opt_(OutBufferSize) PVOID OutBuffer,
                                   _In_ ULONG OutBufferSize, _Out_ PULONG BytesReturned,
                                   _In_opt_ STANDIN_PORT_LIVE_HOOK OnPlatformCall, _In_opt_ PVOID Context);

//
// The socket transport.  StandinPortServeSockets creates StateDirectory/ports
// (mode 0755) when it is missing, removes the sockets a killed machine left
// there, and gives every server port that exists, or is created later, a
// socket there (standin/wire.h), which goes away when the port is closed or
// its filter unregisters.  Connections are admitted only for the user running
// the process and root, judged when the socket is accepted; a socket costs no
// thread while it waits for a packet, and what an unadmitted or idle socket
// can hold is bounded (portsocket.cpp says how).
// STATUS_OBJECT_NAME_COLLISION when the transport is serving already,
// STATUS_OBJECT_PATH_NOT_FOUND when StateDirectory does not exist,
// STATUS_INSUFFICIENT_RESOURCES when its threads cannot be started.
//
// StandinPortStopSockets disconnects every client (PortDisconnectNotify runs
// for each), removes the sockets and returns when no thread of the transport
// is left.  It does nothing when the transport is not serving.  It also
// clears the two controls below.
//
// StandinPortSetConnectTimeout: how long an admitted socket may wait before
// it sends its connect packet (0: the default, ten seconds); for sockets
// accepted from now on.
//
// StandinPortFailTransportThread: fault injection, the Nth thread the
// transport starts from now on (1 is the next) fails to start, as at the
// host's thread limit; N 0 clears it.
//
NTSTATUS StandinPortServeSockets(_In_ PCSTR StateDirectory);
VOID StandinPortStopSockets(VOID);
BOOLEAN StandinPortSocketsServing(VOID);
VOID StandinPortSetConnectTimeout(_In_ ULONG Milliseconds);
VOID StandinPortFailTransportThread(_In_ ULONG N);

//
// What is open: server ports not closed, client ports the driver has not
// closed with FltCloseClientPort, connections not yet disconnected, and
// security descriptors not freed (these are pool blocks too).  Open ports and
// connections are reported as leaks after each test.
//
ULONG StandinPortServerPortCount(VOID);
ULONG StandinPortConnectionCount(VOID);
ULONG StandinPortClientPortCount(VOID);

//
// Fault injection: the Nth call from now on (1 is the next) fails with
// Status; N 0 clears it.  StandinResetAll clears them.
// FltBuildDefaultSecurityDescriptor fails through the pool as well.
//
VOID StandinPortFailCreate(_In_ ULONG N, _In_ NTSTATUS Status);
VOID StandinPortFailBuildSecurityDescriptor(_In_ ULONG N, _In_ NTSTATUS Status);

//
// The pool tag of the blocks that FltBuildDefaultSecurityDescriptor returns.
//
#define STANDIN_PORT_SD_TAG STANDIN_TAG('F', 'M', 's', 'd')

STANDIN_END_C
