/*++

Module Name:

    statedir.h

Abstract:

    The machine's state directory: where it is, its default layout (registry
    database, volumes, sockets), and the lock that keeps a second machine off a
    directory that a running machine holds.

--*/

#pragma once

#include <string>

namespace machine
{

//
// Fixed names inside the state directory.
//
inline constexpr const char *RegistryFileName = "registry.db";
inline constexpr const char *RegistryHeldName = "registry.held"; // made once the machine first held a registry
inline constexpr const char *ControlSocketName = "control";
inline constexpr const char *LockFileName = "lock";
inline constexpr const char *LogFileName = "standin.log";
inline constexpr const char *VolumesDirName = "volumes";

//
// The state directory: Override when not empty, else the rule every part of
// the stand-in shares (STANDIN_STATE, $XDG_RUNTIME_DIR/standin,
// /tmp/standin-<uid>).  Empty when no path can be formed.
//
std::string ResolveStateDirectory(const std::string &Override);

//
// Creates the directory (mode 0700) when it does not exist yet, judges it,
// takes its lock for this process (and the children it forks, which inherit
// the lock), and then lays out the default volumes on first start and the
// folders a machine needs in any case.  Returns the lock's descriptor, or -1
// with a message in Error; a directory that another machine holds, starting
// or running, says so with that machine's process id, and is left as it was
// (*Held then TRUE, when given: a refusal rather than a fault of the
// directory).
//
int PrepareStateDirectory(const std::string &State, std::string &Error, bool *Held = nullptr);

//
// Records the process id that now holds the lock.
//
void RecordLockHolder(int LockFd);

//
// TRUE while some process holds the state directory's lock.
//
bool StateDirectoryIsLocked(const std::string &State);

//
// Waits until no process holds the lock, at most TimeoutMs milliseconds.
//
bool WaitForStateDirectoryUnlocked(const std::string &State, int TimeoutMs);

//
// A path inside the state directory.
//
std::string StatePath(const std::string &State, const char *Name);

} // namespace machine
