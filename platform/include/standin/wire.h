/*++

Module Name:

    standin/wire.h

Abstract:

    How a user-mode client reaches a communication port of the stand-in
    machine.  Each server port is a Unix socket (SOCK_SEQPACKET) in the machine's
    state directory, under ports/, named after the port without its leading
    backslash ("\Gorvane" is ports/Gorvane).  The machine admits only its owner
    and root (peer credentials).

    Connect: the client connects and sends one packet: a ULONG context size,
    then the context bytes.  The machine answers with one packet: an HRESULT
    (0 when connected; HRESULT_FROM_WIN32 of the Win32 error otherwise, such as
    0x80070005 for a client it does not admit, 0x800704D6 beyond MaxConnections).
    After a refusal the machine closes the socket.

    Message: the client sends one packet: a ULONG reply buffer size, then the
    request bytes.  The machine answers with one packet: the HRESULT, a ULONG
    byte count returned, then exactly that many reply bytes.  The driver reads
    a copy of the request that is exactly as long as the request that was
    sent, and writes into a reply buffer of exactly the size the client asked
    for, so neither can be reached beyond its length.

    Disconnect: the client closes the socket; a client that dies does the same.

    The state directory is STANDIN_STATE when set, else $XDG_RUNTIME_DIR/standin,
    else /tmp/standin-<uid>.

--*/

#pragma once

#define STANDIN_STATE_ENV "STANDIN_STATE"
#define STANDIN_PORTS_DIR "ports"
#define STANDIN_ACCOUNTS_FILE "accounts"
#define STANDIN_WIRE_MAX_PACKET (256u * 1024u)
