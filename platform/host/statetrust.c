/*++

Module Name:

    statetrust.c

Abstract:

    The rules by which a state directory and the sockets in it are trusted
    (standin/statetrust.h).  The directory is opened once without following
    a symbolic link and judged by fstat of that descriptor; its sockets are
    then reached through /proc/self/fd/<descriptor>/..., which names the
    directory that was judged whatever happens to its path afterwards.

Environment:

    Host (Linux), user mode.

--*/

#define _GNU_SOURCE

#include <standin/statetrust.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static STANDIN_STATE_TRUST OpenDirectory(const char *Path, int OwnOnly, int *DirectoryFd, uid_t *OwnerUid)
{
    struct stat info;
    uid_t self = geteuid();
    char trimmed[PATH_MAX];
    size_t length;
    int fd;

    *DirectoryFd = -1;
    if (Path == NULL || Path[0] == '\0') {
        return StandinStateMissing;
    }
    //
    // A trailing slash would make the open follow a link in the last
    // component: judge the name without it.
    //
    length = strlen(Path);
    while (length > 1 && Path[length - 1] == '/') {
        length--;
    }
    if (length >= sizeof trimmed) {
        return StandinStateUnreachable;
    }
    memcpy(trimmed, Path, length);
    trimmed[length] = '\0';
    Path = trimmed;

    fd = open(Path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        //
        // O_NOFOLLOW with O_DIRECTORY gives ENOTDIR for a link as for a
        // file: tell them apart without following anything.
        //
        if ((error == ELOOP || error == ENOTDIR) && lstat(Path, &info) == 0) {
            return S_ISLNK(info.st_mode) ? StandinStateSymbolicLink : StandinStateNotDirectory;
        }
        if (error == EMFILE || error == ENFILE || error == ENOMEM) {
            return StandinStateNoResources;
        }
        return error == ENOENT ? StandinStateMissing : StandinStateUnreachable;
    }
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        return error == ENOMEM ? StandinStateNoResources : StandinStateUnreachable;
    }
    if (!S_ISDIR(info.st_mode)) {
        close(fd);
        return StandinStateNotDirectory;
    }
    if (info.st_uid != self && (OwnOnly || info.st_uid != 0)) {
        close(fd);
        return StandinStateForeignOwner;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return StandinStateOpenToOthers;
    }
    *DirectoryFd = fd;
    if (OwnerUid != NULL) {
        *OwnerUid = info.st_uid;
    }
    return StandinStateTrusted;
}

STANDIN_STATE_TRUST StandinStateDirOpenTrusted(const char *Path, int *DirectoryFd, uid_t *OwnerUid)
{
    return OpenDirectory(Path, 0, DirectoryFd, OwnerUid);
}

STANDIN_STATE_TRUST StandinStateDirOpenOwn(const char *Path, int *DirectoryFd)
{
    return OpenDirectory(Path, 1, DirectoryFd, NULL);
}

//
// TRUE for a relative path none of whose components is empty, "." or "..".
//
static int IsRelativeName(const char *Name)
{
    const char *component = Name;

    if (Name == NULL || Name[0] == '\0' || Name[0] == '/') {
        return 0;
    }
    for (;;) {
        size_t length = strcspn(component, "/");
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.')) {
            return 0;
        }
        if (component[length] == '\0') {
            return 1;
        }
        component += length + 1;
    }
}

int StandinStateDirConnect(int Socket, int DirectoryFd, const char *Name)
{
    struct sockaddr_un address;
    int length;
    int result;

    if (!IsRelativeName(Name)) {
        errno = ENOENT;
        return -1;
    }
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    length = snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", DirectoryFd, Name);
    if (length < 0 || (size_t)length >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    do {
        result = connect(Socket, (struct sockaddr *)&address, sizeof address);
    } while (result != 0 && errno == EINTR);
    return result;
}

STANDIN_STATE_TRUST StandinSocketPeerTrusted(int Socket, uid_t OwnerUid)
{
    struct ucred credentials;
    socklen_t size = sizeof credentials;

    if (getsockopt(Socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return StandinStateForeignPeer;
    }
    return credentials.uid == OwnerUid || credentials.uid == 0 ? StandinStateTrusted : StandinStateForeignPeer;
}

const char *StandinStateTrustText(STANDIN_STATE_TRUST Trust)
{
    switch (Trust) {
    case StandinStateTrusted:
        return "is trusted";
    case StandinStateMissing:
        return "does not exist";
    case StandinStateSymbolicLink:
        return "is a symbolic link";
    case StandinStateNotDirectory:
        return "is not a directory";
    case StandinStateForeignOwner:
        return "belongs to another user";
    case StandinStateOpenToOthers:
        return "is writable by others";
    case StandinStateUnreachable:
        return "cannot be examined";
    case StandinStateForeignPeer:
        return "is served by a process of another user";
    case StandinStateNoResources:
        return "cannot be examined: no descriptor or memory is left";
    }
    return "is not trusted";
}
