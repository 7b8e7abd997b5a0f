/*++

Module Name:

    standin/hoststatus.h

Abstract:

    The one mapping from a host error (errno) to the status the platform
    gives for the same cause, used by every stand-in routine that reaches the
    host for a file, a directory or an account:

        no descriptors or no memory (EMFILE, ENFILE, ENOMEM, ENOBUFS)
                                        STATUS_INSUFFICIENT_RESOURCES
        a name that is not there (ENOENT, ENOTDIR)
                                        the caller's "not there" status
        access refused (EACCES, EPERM)  STATUS_ACCESS_DENIED
        a name that cannot be followed (ELOOP, ENAMETOOLONG)
                                        STATUS_OBJECT_NAME_INVALID
        a failed device (EIO)           STATUS_UNEXPECTED_IO_ERROR
        anything else                   STATUS_UNSUCCESSFUL

    A server that is down is never a host error: only the volume's own
    record of unreachable servers, or a server folder that is not there,
    gives STATUS_BAD_NETWORK_PATH.  So a machine short of descriptors says
    so, and the driver's fallback, which waits for that status, does not
    take a live server for a dead one.

Environment:

    Stand-in platform, kernel and user side alike; plain C.

--*/

#pragma once

#include <errno.h>

#include <standin/basetypes.h>
#include <standin/ntstatus.h>

static inline NTSTATUS StandinStatusFromHostError(int Error, NTSTATUS NotThere)
{
    switch (Error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
        return STATUS_INSUFFICIENT_RESOURCES;
    case ENOENT:
    case ENOTDIR:
        return NotThere;
    case EACCES:
    case EPERM:
        return STATUS_ACCESS_DENIED;
    case ELOOP:
    case ENAMETOOLONG:
        return STATUS_OBJECT_NAME_INVALID;
    case EIO:
        return STATUS_UNEXPECTED_IO_ERROR;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}
