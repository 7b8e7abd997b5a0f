/*++

Module Name:

    port_internal.h

Abstract:

    What the communication ports tell their socket transport: the server port
    and connection objects, the calls that connect, send and disconnect on a
    given server port, and the observer through which the transport learns
    which server ports exist.

Environment:

    Stand-in platform, inside the standin library only.

--*/

#pragma once

#include <fltKernel.h>

#include <functional>
#include <memory>
#include <string>

namespace standin::port
{

struct ServerPort;
struct Connection;

//
// The file name under ports/ of a server port (standin/wire.h); fixed when the
// port is created.
//
const std::string &PortFileName(const ServerPort &Server);

//
// Told of every server port that can take connections (PortOpened) and of
// every one that no longer can, because it was closed or its filter is being
// unregistered (PortGone; at most once per port).  Both are called with the
// ports' lock held, so an observer must not call back into the ports from
// them; they may take a lock of their own that is never held while calling
// the ports.
//
class PortObserver
{
public:
    virtual void PortOpened(const std::shared_ptr<ServerPort> &Server) = 0;
    virtual void PortGone(const std::shared_ptr<ServerPort> &Server) = 0;

protected:
    ~PortObserver() = default;
};

//
// Installs Observer (nullptr removes it) and tells it of every server port
// open now.  One observer at a time.
//
void SetPortObserver(PortObserver *Observer);

//
// Connects to Server with a private copy of the context.  OnBroken, when set,
// is called (without the ports' lock) when the connection ends from the
// server's side: the driver closed its client port, or the filter is being
// unregistered.
//
NTSTATUS ConnectToServer(const std::shared_ptr<ServerPort> &Server, const void *Context, ULONG SizeOfContext,
                         std::function<void()> OnBroken, std::shared_ptr<Connection> *Out);

//
// One message on Connection: the driver reads a private copy of the request
// exactly InSize bytes long and writes a private reply buffer exactly OutSize
// bytes long, of which at most *Returned bytes are copied to Out.
//
NTSTATUS SendOnConnection(const std::shared_ptr<Connection> &Conn, const void *In, ULONG InSize, void *Out,
                          ULONG OutSize, ULONG *Returned);

//
// The client's end of Connection goes away.  Idempotent.
//
void DisconnectConnection(const std::shared_ptr<Connection> &Conn);

//
// Ends every connection without calling any driver and forgets every port:
// the reset between tests, after which the transport may stop without a
// driver being reached.
//
void AbandonAllPorts();

} // namespace standin::port
