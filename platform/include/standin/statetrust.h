/*++

Module Name:

    standin/statetrust.h

Abstract:

    Whom a state directory of the stand-in machine, and the sockets in it,
    may be trusted by: the one set of rules that the machine, fltlib and the
    standin command apply before they use a state directory.  Plain C with
    nothing but the host's headers, so that any client of the machine can
    take it.

    A client (fltlib, the standin command) trusts a state directory only
    when it is reached without a symbolic link in its last component, is a
    directory, belongs to the client's own user (effective uid) or to root,
    and neither its group nor others may write to it.  It then reaches the
    sockets in it through the descriptor it checked (so a directory swapped
    after the check cannot redirect it), and trusts a socket only when the
    process serving it (its peer's credentials after the connect) is the
    directory's owner or root.  Only then does it send anything.

    The machine applies the same rules to the directory it runs on, except
    that the directory must be its own user's (root's is not enough: the
    machine writes there).

Environment:

    Host (Linux), user mode; the machine, fltlib and the standin command.

--*/

#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _STANDIN_STATE_TRUST {
    StandinStateTrusted = 0,
    StandinStateMissing,      // the directory (or the socket) does not exist
    StandinStateSymbolicLink, // the last component is a symbolic link
    StandinStateNotDirectory, // something other than a directory
    StandinStateForeignOwner, // owned by neither this user nor root
    StandinStateOpenToOthers, // its group or others may write to it
    StandinStateUnreachable,  // cannot be opened or examined (permissions, length)
    StandinStateForeignPeer,  // the socket is served by neither the owner nor root
    StandinStateNoResources   // the host has no descriptor or memory left to examine it
} STANDIN_STATE_TRUST;

//
// Opens Path (O_DIRECTORY | O_NOFOLLOW) and applies the client's rules to
// the open descriptor.  On StandinStateTrusted, *DirectoryFd is the open
// directory (close-on-exec; the caller closes it) and *OwnerUid its owner;
// otherwise *DirectoryFd is -1.
//
STANDIN_STATE_TRUST StandinStateDirOpenTrusted(const char *Path, int *DirectoryFd, uid_t *OwnerUid);

//
// The machine's form: the same, but the directory must belong to this
// process's effective user.
//
STANDIN_STATE_TRUST StandinStateDirOpenOwn(const char *Path, int *DirectoryFd);

//
// Connects Socket to the socket file Name (a relative path without "..",
// such as "control" or "ports/Gorvane") below the open directory
// DirectoryFd, through that descriptor.  0, or -1 with errno (ENOENT when
// no such socket, ENAMETOOLONG when the address cannot be formed).
//
int StandinStateDirConnect(int Socket, int DirectoryFd, const char *Name);

//
// StandinStateTrusted when the process serving the connected Socket is
// OwnerUid or root, StandinStateForeignPeer otherwise (also when the
// credentials cannot be read).
//
STANDIN_STATE_TRUST StandinSocketPeerTrusted(int Socket, uid_t OwnerUid);

//
// Words for a refusal, to follow the directory's path in a message:
// "is a symbolic link", "belongs to another user", ...
//
const char *StandinStateTrustText(STANDIN_STATE_TRUST Trust);

#ifdef __cplusplus
}
#endif
