/*++

Module Name:

    wkcontrol.h

Abstract:

    The control device of the test Filter Manager for Wine's kernel-driver
    host (tests/winekernel/fltmgr.cpp): the device's name and the layouts of
    its requests, shared by that Filter Manager, the test fltlib.dll and the
    wkctl.exe test program.  All requests are METHOD_BUFFERED device-control
    requests on a handle of the device; each one completes with
    STATUS_SUCCESS and carries its own result in its reply, so that a
    warning or error of the driver reaches the caller with its data.

    A handle of the device becomes a port client's handle with
    WK_IOCTL_CONNECT; closing it disconnects the client.

Environment:

    Test only, never shipped: kernel mode in winedevice.exe and user mode in
    the Wine prefix, 32-bit x86.

--*/

#pragma once

#define WK_DEVICE_NAME L"\\Device\\GorvaneTestFltMgr"
#define WK_LINK_NAME L"\\??\\GorvaneTestFltMgr"
#define WK_USER_NAME L"\\\\.\\GorvaneTestFltMgr"
#define WK_DRIVER_NAME L"\\Driver\\GorvaneTestFltMgr"

#define WK_CODE(n) ((0x22u << 16) | ((0x800u + (n)) << 2)) // FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, FILE_ANY_ACCESS
#define WK_IOCTL_CONNECT WK_CODE(0)
#define WK_IOCTL_SEND WK_CODE(1)
#define WK_IOCTL_CREATE WK_CODE(2)
#define WK_IOCTL_STATE WK_CODE(3)
#define WK_IOCTL_VERIFIER WK_CODE(4) // a ULONG: the verifier's low-resources simulation paused or resumed

#define WK_VERIFIER_PAUSE 0
#define WK_VERIFIER_RESUME 1

//
// The result header of every reply.
//
typedef struct _WK_RESULT {
    LONG Status;       // the NTSTATUS of the operation
    ULONG Information; // bytes of reply data that follow, or the create's Information
} WK_RESULT;

//
// WK_IOCTL_CONNECT: the port's name, then the connection context.
//
typedef struct _WK_CONNECT {
    ULONG NameLength;    // bytes of the name, no terminator
    ULONG ContextLength; // bytes of context after the name
    // WCHAR Name[]; UCHAR Context[];
} WK_CONNECT;

//
// WK_IOCTL_SEND: the message follows the header; the reply buffer is the
// request's output buffer after its WK_RESULT.  Mode chooses how the driver
// is handed the buffers.
//
#define WK_SEND_NO_INPUT 0x1   // the client passed no input buffer
#define WK_SEND_NO_OUTPUT 0x2  // the client passed no output buffer

#define WK_MODE_COPY 0         // private copies exactly as long as the caller said
#define WK_MODE_UNREADABLE 1   // the input pointer is a no-access page
#define WK_MODE_HALF_OUTPUT 2  // the output faults half-way
#define WK_MODE_TIGHT 3        // input and output each end at a no-access page
#define WK_MODE_REWRITE 4      // tight, and a thread rewrites the input while the driver runs

typedef struct _WK_SEND {
    ULONG Flags;
    ULONG Mode;
    ULONG OutputLength; // the reply buffer the driver is told of
    // UCHAR Input[];
} WK_SEND;

//
// WK_IOCTL_CREATE: a create of Path on a volume, with the status the file
// system would answer; the reply holds the final status, Information, what
// the callbacks did, and the file object's final name.
//
#define WK_VOLUME_NETWORK 0 // \Device\Mup
#define WK_VOLUME_LOCAL 1   // \Device\HarddiskVolume1

#define WK_CREATE_NAME_FAILS 0x1 // the name query fails for this create

typedef struct _WK_CREATE {
    ULONG Volume;
    LONG FileSystemStatus;
    ULONG Flags;
    ULONG PathLength; // bytes
    // WCHAR Path[];
} WK_CREATE;

typedef struct _WK_CREATE_RESULT {
    LONG Status;
    ULONG Information;
    ULONG PreResult;  // FLT_PREOP_CALLBACK_STATUS, or 0xFFFFFFFF when no instance saw the create
    ULONG PostCalled; // 1 when the post-create callback ran
    ULONG NameLength; // bytes of the final name that follow
    // WCHAR Name[];
} WK_CREATE_RESULT;

//
// WK_IOCTL_STATE: what the Filter Manager can see.
//
typedef struct _WK_STATE {
    ULONG Registered;      // a filter is registered
    ULONG Instances;       // bit 0 network volume, bit 1 local volume
    ULONG ServerPorts;     // open server ports
    ULONG Connections;     // connected clients
    ULONG ClientPorts;     // client ports not yet closed by the driver
    ULONG NameInformation; // name information blocks not released
    ULONG PoolBlocks;      // the driver's pool blocks outstanding
    ULONG PoolBytes;
    ULONG Untracked;       // allocations the table had no room for
    ULONG Violations;      // broken rules seen so far
} WK_STATE;
