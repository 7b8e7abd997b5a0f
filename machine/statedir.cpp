/*++

Module Name:

    statedir.cpp

Abstract:

    The state directory: location, first-start layout and the machine lock.

    The default layout gives the network volume a few servers and shares and
    the local disk a cache that mirrors them, so that redirections have
    somewhere to land:

        volumes/mup/srv/docs/a.txt, Plans/a.txt, Plans/b.txt
        volumes/mup/srv/home/alice/notes.txt, bob/notes.txt
        volumes/mup/backup/docs/a.txt, Plans/a.txt
        volumes/mup/fileserver/public/readme.txt
        volumes/c/cache/docs/a.txt, Plans/a.txt
        volumes/c/cache/home/alice/notes.txt, bob/notes.txt
        volumes/c/x/

--*/

#include "statedir.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <standin/statedir.h>
#include <standin/statetrust.h>
#include <standin/wire.h>

namespace machine
{

namespace
{

bool MakeDirectory(const std::string &Path, std::string &Error)
{
    if (mkdir(Path.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return true;
        }
        Error = Path + ": exists and is not a directory";
        return false;
    }
    Error = Path + ": " + strerror(errno);
    return false;
}

bool MakeDirectories(const std::string &Path, std::string &Error)
{
    for (size_t Pos = 1; Pos <= Path.size(); ++Pos) {
        if (Pos == Path.size() || Path[Pos] == '/') {
            if (!MakeDirectory(Path.substr(0, Pos), Error)) {
                return false;
            }
        }
    }
    return true;
}

bool WriteFile(const std::string &Path, const std::string &Text, std::string &Error)
{
    FILE *pFile = fopen(Path.c_str(), "w");
    if (pFile == nullptr) {
        Error = Path + ": " + strerror(errno);
        return false;
    }
    bool bOk = fwrite(Text.data(), 1, Text.size(), pFile) == Text.size();
    if (fclose(pFile) != 0) {
        bOk = false;
    }
    if (!bOk) {
        Error = Path + ": write failed";
    }
    return bOk;
}

struct DEFAULT_FILE {
    const char *Path; // relative to volumes/
    const char *Text;
};

const DEFAULT_FILE DefaultFiles[] = {
    {"mup/srv/docs/a.txt", "srv docs a.txt\n"},
    {"mup/srv/docs/Plans/a.txt", "srv docs Plans a.txt\n"},
    {"mup/srv/docs/Plans/b.txt", "srv docs Plans b.txt\n"},
    {"mup/srv/home/alice/notes.txt", "srv home alice notes.txt\n"},
    {"mup/srv/home/bob/notes.txt", "srv home bob notes.txt\n"},
    {"mup/backup/docs/a.txt", "backup docs a.txt\n"},
    {"mup/backup/docs/Plans/a.txt", "backup docs Plans a.txt\n"},
    {"mup/fileserver/public/readme.txt", "fileserver public readme.txt\n"},
    {"c/cache/docs/a.txt", "C: cache docs a.txt\n"},
    {"c/cache/docs/Plans/a.txt", "C: cache docs Plans a.txt\n"},
    {"c/cache/home/alice/notes.txt", "C: cache home alice notes.txt\n"},
    {"c/cache/home/bob/notes.txt", "C: cache home bob notes.txt\n"},
};

const char *const DefaultDirectories[] = {
    "c/x",
};

bool CreateDefaultVolumes(const std::string &Volumes, std::string &Error)
{
    for (const DEFAULT_FILE &File : DefaultFiles) {
        std::string Path = Volumes + "/" + File.Path;
        if (!MakeDirectories(Path.substr(0, Path.rfind('/')), Error) || !WriteFile(Path, File.Text, Error)) {
            return false;
        }
    }
    for (const char *pDirectory : DefaultDirectories) {
        if (!MakeDirectories(Volumes + "/" + pDirectory, Error)) {
            return false;
        }
    }
    return true;
}

//
// What the state directory holds that no other user may read.
//
const char *const PrivateFiles[] = {
    RegistryFileName, "registry.db-wal", "registry.db-shm", "registry.db-journal", RegistryHeldName,
    STANDIN_ACCOUNTS_FILE, LockFileName, LogFileName,
};

} // namespace

std::string StatePath(const std::string &State, const char *Name)
{
    return State + "/" + Name;
}

std::string ResolveStateDirectory(const std::string &Override)
{
    if (!Override.empty()) {
        return Override;
    }
    char chPath[4096];
    if (!StandinStateDirectory(chPath, sizeof(chPath))) {
        return std::string();
    }
    return chPath;
}

namespace
{

int RemoveScratchEntry(const char *Path, const struct stat *, int, struct FTW *)
{
    return remove(Path);
}

//
// Takes the lock of the state directory open as StateFd.  The lock file is
// reached through that descriptor and never through a symbolic link.
//
int TakeLock(const std::string &State, int StateFd, std::string &Error, bool *Held)
{
    int LockFd = openat(StateFd, LockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (LockFd < 0) {
        Error = StatePath(State, LockFileName) + ": " + strerror(errno);
        return -1;
    }
    if (flock(LockFd, LOCK_EX | LOCK_NB) != 0) {
        int Err = errno;
        char chPid[32] = {0};
        //
        // The holder writes its pid right after it took the lock: a start
        // that lost the race by a moment waits a little for it.
        //
        ssize_t cbRead = 0;
        for (int Attempt = 0; Attempt < 40 && Err == EWOULDBLOCK; ++Attempt) {
            cbRead = pread(LockFd, chPid, sizeof(chPid) - 1, 0);
            if (cbRead > 0 && chPid[0] != '\n') {
                break;
            }
            usleep(5000);
        }
        close(LockFd);
        if (Err == EWOULDBLOCK && Held != nullptr) {
            *Held = true;
        }
        if (Err == EWOULDBLOCK) {
            std::string Holder = cbRead > 0 && chPid[0] != '\n' ? "pid " + std::string(chPid, strcspn(chPid, "\n"))
                                                                : std::string("its pid not recorded yet");
            Error = "state directory " + State + " is held by a machine that is starting or running (" + Holder + ")";
        } else {
            Error = StatePath(State, LockFileName) + ": " + strerror(Err);
        }
        return -1;
    }
    //
    // Whoever finds the directory taken from now on is told this process,
    // until the daemon records itself.
    //
    RecordLockHolder(LockFd);
    return LockFd;
}

} // namespace

int PrepareStateDirectory(const std::string &State, std::string &Error, bool *Held)
{
    if (Held != nullptr) {
        *Held = false;
    }
    if (!MakeDirectories(State, Error)) {
        return -1;
    }

    //
    // The default state directory lies in a folder every user can write to
    // (/tmp).  One that another user made, or that others may write to, could
    // hold sockets and accounts planted for this machine's clients: refuse it.
    //
    int StateFd = -1;
    STANDIN_STATE_TRUST Trust = StandinStateDirOpenOwn(State.c_str(), &StateFd);
    if (Trust != StandinStateTrusted) {
        Error = State + ": " + StandinStateTrustText(Trust) +
                " (a state directory must be its user's own, not a symbolic link, and not writable by others)";
        return -1;
    }
    //
    // Nothing in the directory is touched before its lock is held: starts
    // that race on one directory leave it to the one that takes the lock.
    //
    int LockFd = TakeLock(State, StateFd, Error, Held);
    if (LockFd < 0) {
        close(StateFd);
        return -1;
    }
    //
    // Files a machine of an earlier build created open to others are closed
    // now; new ones are created closed (the machine runs with umask 077).
    //
    for (const char *pName : PrivateFiles) {
        int Fd = openat(StateFd, pName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat stFile;
        if (Fd >= 0 && fstat(Fd, &stFile) == 0 && S_ISREG(stFile.st_mode) && (stFile.st_mode & 077) != 0) {
            (void)fchmod(Fd, stFile.st_mode & 0700);
        }
        if (Fd >= 0) {
            close(Fd);
        }
    }
    close(StateFd);
    std::string Volumes = StatePath(State, VolumesDirName);
    struct stat st;
    bool bFirstStart = stat(Volumes.c_str(), &st) != 0;
    bool bOk = true;
    if (bFirstStart) {
        //
        // Build the volumes in a scratch folder and move it into place, so a
        // start that fails half-way leaves no half-made layout behind; a
        // scratch folder that a killed start left is that start's, since
        // the lock is held, and goes first.
        //
        std::string Scratch = Volumes + ".new";
        (void)nftw(Scratch.c_str(), RemoveScratchEntry, 16, FTW_DEPTH | FTW_PHYS);
        bOk = MakeDirectory(Scratch, Error) && MakeDirectory(Scratch + "/mup", Error) &&
              MakeDirectory(Scratch + "/c", Error) && CreateDefaultVolumes(Scratch, Error);
        if (bOk && rename(Scratch.c_str(), Volumes.c_str()) != 0) {
            Error = Volumes + ": " + strerror(errno);
            bOk = false;
        }
    }
    //
    // ports/ is the port transport's own: it makes it when it starts serving.
    //
    bOk = bOk && MakeDirectory(Volumes + "/mup", Error) && MakeDirectory(Volumes + "/c", Error);
    if (!bOk) {
        close(LockFd);
        return -1;
    }
    return LockFd;
}

void RecordLockHolder(int LockFd)
{
    char chPid[32];
    int cch = snprintf(chPid, sizeof(chPid), "%d\n", (int)getpid());
    if (ftruncate(LockFd, 0) == 0) {
        (void)!pwrite(LockFd, chPid, (size_t)cch, 0);
    }
}

bool StateDirectoryIsLocked(const std::string &State)
{
    int LockFd = open(StatePath(State, LockFileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (LockFd < 0) {
        return false;
    }
    bool bLocked = flock(LockFd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(LockFd);
    return bLocked;
}

bool WaitForStateDirectoryUnlocked(const std::string &State, int TimeoutMs)
{
    for (int Waited = 0;; Waited += 10) {
        if (!StateDirectoryIsLocked(State)) {
            return true;
        }
        if (Waited >= TimeoutMs) {
            return false;
        }
        struct timespec Pause = {0, 10 * 1000 * 1000};
        nanosleep(&Pause, nullptr);
    }
}

} // namespace machine
