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
    After a refusal the machine closes the socket.  The machine judges the
    client when it accepts the socket, and one it holds too many sockets of
    already it answers at once (0x800704D6) and closes, without waiting for
    the connect packet: a client reads that answer even when its send finds
    the socket closed or its receive first reports the reset.  A socket that
    sends no connect packet within ten seconds is closed unanswered.

    Message: the client sends one packet: a ULONG reply buffer size, then the
    request bytes.  The machine answers with one packet: the HRESULT, a ULONG
    byte count returned, then exactly that many reply bytes.  The driver reads
    a copy of the request that is exactly as long as the request that was
    sent, and writes into a reply buffer of exactly the size the client asked
    for, so neither can be reached beyond its length.  A client may send its
    next message before the answer to the last one has come: the machine
    hands each message to the driver as soon as it has read it, so the driver
    handles several of one connection at once (as the platform does with
    concurrent sends on one port handle), at most
    STANDIN_WIRE_MAX_MESSAGES_IN_FLIGHT of them; it reads no further message
    of that connection until one of those is answered.  Answers come in the
    order of the messages, whatever order the driver finishes them in, so the
    Nth answer on a connection is that of its Nth message.

    Disconnect: the client shuts its end down for writing and waits until the
    machine closes the socket, which it does once the driver has been told of
    the disconnect; so when a close returns, the port admits the next client.
    A client that dies (its socket closed by the host) is disconnected as soon
    as the machine notices, and at the latest when another client asks for the
    same port.

    All numbers are little-endian, as on the host and the target.  A packet
    that breaks these rules ends the connection.

    The state directory is STANDIN_STATE when set, else $XDG_RUNTIME_DIR/standin,
    else /tmp/standin-<uid> (standin/statedir.h).

--*/

#pragma once

#include <standin/basetypes.h>

#define STANDIN_STATE_ENV "STANDIN_STATE"
#define STANDIN_PORTS_DIR "ports"
#define STANDIN_ACCOUNTS_FILE "accounts"
#define STANDIN_WIRE_MAX_PACKET (256u * 1024u)

//
// Sizes of the fixed parts of the packets.
//
#define STANDIN_WIRE_CONNECT_HEADER 4u // ULONG context size
#define STANDIN_WIRE_CONNECT_REPLY 4u  // HRESULT
#define STANDIN_WIRE_MESSAGE_HEADER 4u // ULONG reply buffer size
#define STANDIN_WIRE_REPLY_HEADER 8u   // HRESULT, ULONG bytes returned

//
// How many messages of one connection the machine holds at once: in the
// driver, or answered and waiting for an earlier answer to be sent.
//
#define STANDIN_WIRE_MAX_MESSAGES_IN_FLIGHT 4u

//
// The largest request and the largest reply buffer one packet carries.
//
#define STANDIN_WIRE_MAX_REQUEST (STANDIN_WIRE_MAX_PACKET - STANDIN_WIRE_MESSAGE_HEADER)
#define STANDIN_WIRE_MAX_REPLY (STANDIN_WIRE_MAX_PACKET - STANDIN_WIRE_REPLY_HEADER)

//
// The longest port file name, in bytes, without its terminator.
//
#define STANDIN_WIRE_MAX_PORT_FILE_NAME 255u

//
// One UTF-16 unit in upper case, the way port names are compared: ASCII,
// Latin-1, Greek and Cyrillic letters; every other unit is its own upper case
// (U+00DF, U+00FF and U+03C2 among them, which have no single-unit upper case
// here).
//
static inline WCHAR StandinWireUpcaseUnit(WCHAR wch)
{
    if (wch >= u'a' && wch <= u'z') {
        return (WCHAR)(wch - 0x20);
    }
    if ((wch >= 0x00E0 && wch <= 0x00FE && wch != 0x00F7) || (wch >= 0x03B1 && wch <= 0x03CB && wch != 0x03C2) ||
        (wch >= 0x0430 && wch <= 0x044F)) {
        return (WCHAR)(wch - 0x20);
    }
    if (wch >= 0x0450 && wch <= 0x045F) {
        return (WCHAR)(wch - 0x50);
    }
    return wch;
}

//
// The file name under ports/ of the port named by the Count UTF-16 units at
// Name: the name without its one leading backslash, in UTF-8, NUL-terminated.
// FALSE (and Buffer an empty string) when the name cannot be a port's file
// name: no leading backslash, nothing after it, "." or "..", a slash, a second
// backslash, a NUL or other control character, a lone surrogate, or longer
// than STANDIN_WIRE_MAX_PORT_FILE_NAME bytes or than Size - 1.
//
static inline BOOLEAN StandinWirePortFileName(_In_reads_(Count) PCWCH Name, _In_ SIZE_T Count,
                                              _Out_writes_(Size) PCHAR Buffer, _In_ SIZE_T Size)
{
    SIZE_T iUnit;
    SIZE_T cbOut = 0;

    if (Buffer == NULL || Size == 0) {
        return FALSE;
    }
    Buffer[0] = '\0';
    if (Name == NULL || Count < 2 || Name[0] != u'\\') {
        return FALSE;
    }
    if ((Count == 2 && Name[1] == u'.') || (Count == 3 && Name[1] == u'.' && Name[2] == u'.')) {
        return FALSE;
    }
    for (iUnit = 1; iUnit < Count; iUnit++) {
        ULONG ulCode = Name[iUnit];
        UCHAR rgbCode[4];
        SIZE_T cbCode;
        SIZE_T iByte;

        if (ulCode < 0x20 || ulCode == 0x7F || ulCode == u'/' || ulCode == u'\\') {
            Buffer[0] = '\0';
            return FALSE;
        }
        if (ulCode >= 0xD800 && ulCode <= 0xDBFF) {
            if (iUnit + 1 >= Count || Name[iUnit + 1] < 0xDC00 || Name[iUnit + 1] > 0xDFFF) {
                Buffer[0] = '\0';
                return FALSE;
            }
            ulCode = 0x10000 + ((ulCode - 0xD800) << 10) + (ULONG)(Name[iUnit + 1] - 0xDC00);
            iUnit++;
        } else if (ulCode >= 0xDC00 && ulCode <= 0xDFFF) {
            Buffer[0] = '\0';
            return FALSE;
        }
        if (ulCode < 0x80) {
            rgbCode[0] = (UCHAR)ulCode;
            cbCode = 1;
        } else if (ulCode < 0x800) {
            rgbCode[0] = (UCHAR)(0xC0 | (ulCode >> 6));
            rgbCode[1] = (UCHAR)(0x80 | (ulCode & 0x3F));
            cbCode = 2;
        } else if (ulCode < 0x10000) {
            rgbCode[0] = (UCHAR)(0xE0 | (ulCode >> 12));
            rgbCode[1] = (UCHAR)(0x80 | ((ulCode >> 6) & 0x3F));
            rgbCode[2] = (UCHAR)(0x80 | (ulCode & 0x3F));
            cbCode = 3;
        } else {
            rgbCode[0] = (UCHAR)(0xF0 | (ulCode >> 18));
            rgbCode[1] = (UCHAR)(0x80 | ((ulCode >> 12) & 0x3F));
            rgbCode[2] = (UCHAR)(0x80 | ((ulCode >> 6) & 0x3F));
            rgbCode[3] = (UCHAR)(0x80 | (ulCode & 0x3F));
            cbCode = 4;
        }
        if (cbOut + cbCode > STANDIN_WIRE_MAX_PORT_FILE_NAME || cbOut + cbCode >= Size) {
            Buffer[0] = '\0';
            return FALSE;
        }
        for (iByte = 0; iByte < cbCode; iByte++) {
            Buffer[cbOut++] = (CHAR)rgbCode[iByte];
        }
    }
    Buffer[cbOut] = '\0';
    return TRUE;
}

//
// Both ends of the wire: ULONGs in packets are little-endian and unaligned,
// and a packet is sent or received whole, retried when a signal interrupts
// it.  A received packet's whole length is returned, also when it was longer
// than the buffer (MSG_TRUNC), so the caller can tell.
//
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

static inline VOID StandinWirePutUlong(_Out_writes_bytes_(4) UCHAR *Out, _In_ ULONG Value)
{
    memcpy(Out, &Value, sizeof(Value));
}

static inline ULONG StandinWireGetUlong(_In_reads_bytes_(4) const UCHAR *In)
{
    ULONG ulValue;
    memcpy(&ulValue, In, sizeof(ulValue));
    return ulValue;
}

static inline BOOLEAN StandinWireSend(_In_ int Fd, _In_reads_bytes_(Size) const VOID *Data, _In_ SIZE_T Size)
{
    ssize_t sent;
    do {
        sent = send(Fd, Data, Size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == (ssize_t)Size;
}

static inline ssize_t StandinWireReceive(_In_ int Fd, _Out_writes_bytes_(Size) VOID *Buffer, _In_ SIZE_T Size)
{
    ssize_t received;
    do {
        received = recv(Fd, Buffer, Size, MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    return received;
}
