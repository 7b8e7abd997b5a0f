/*++

Module Name:

    daemon.h

Abstract:

    The machine itself: boot, the control loop, the commands it carries out,
    and the stop that checks nothing was left behind.

--*/

#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>

#include <pthread.h>

#include "accounts.h"
#include "commands.h"
#include "control.h"
#include "explain.h"
#include "platform.h"

namespace machine
{

struct REG_FILE; // regfile.h

//
// How a run of try ended, as its held connection tells (lab.cpp).
//
enum TRY_END {
    TryEndedInOrder, // the client said "end" after its last row
    TryInterrupted,  // the client said so from its handler of SIGINT or SIGTERM
    TryGone,         // the connection ended without a word: the client was killed
    TryMachineStops, // the machine stops under the run
};

struct MACHINE_OPTIONS {
    std::string State;        // the state directory, prepared and locked
    std::string DriverModule; // empty with NoDriver
    bool NoDriver = false;
    bool NewRegistry = false; // an empty registry may begin where one was
    bool RestoredRegistry = false; // a database that is not the one the directory held is meant
    bool IgnoreFlush = false; // a test switch: ZwFlushKey writes nothing
    int LockFd = -1;
};


//
// A reader/writer lock that lets no new reader in while a writer waits: a
// driver stop or start waits only for the opens and status requests already
// under way, not for every one that keeps arriving (the host's
// std::shared_mutex lets readers in past a waiting writer).  A thread that
// holds it shared must not take it shared again.
//
class WriterFirstMutex
{
public:
    WriterFirstMutex()
    {
        pthread_rwlockattr_t Attributes;
        pthread_rwlockattr_init(&Attributes);
        pthread_rwlockattr_setkind_np(&Attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&Lock, &Attributes);
        pthread_rwlockattr_destroy(&Attributes);
    }
    ~WriterFirstMutex() { pthread_rwlock_destroy(&Lock); }
    WriterFirstMutex(const WriterFirstMutex &) = delete;
    WriterFirstMutex &operator=(const WriterFirstMutex &) = delete;

    void lock() { pthread_rwlock_wrlock(&Lock); }
    bool try_lock() { return pthread_rwlock_trywrlock(&Lock) == 0; }
    void unlock() { pthread_rwlock_unlock(&Lock); }
    void lock_shared() { pthread_rwlock_rdlock(&Lock); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&Lock) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&Lock); }

private:
    pthread_rwlock_t Lock;
};

class Machine
{
public:
    explicit Machine(const MACHINE_OPTIONS &Options) : Options(Options) {}

    //
    // Opens the registry, makes the service key on first start, reads the
    // accounts, creates the volumes and serves the ports.  Progress and
    // problems go to Log.  FALSE when the machine cannot run.
    //
    bool Boot(ReplySink &Log);

    //
    // Loads the driver as the boot does, unless the machine runs without
    // one; the control loop serves its clients meanwhile.
    //
    void StartDriverAtBoot(ReplySink &Log);

    //
    // Unloads the driver, stops the ports, removes the volumes, closes the
    // registry and checks for leaks.  Returns the exit status: 0 when nothing
    // leaked, 1 otherwise (with the report written to Log).
    //
    int Shutdown(ReplySink &Log);

    //
    // Carries out one command of a client (any but start and stop) and
    // returns its exit status.
    //
    int Execute(const COMMAND &Command, ReplySink &Reply);

    //
    // Sets the network state back to State at the end of a run of try
    // (lab.cpp), says so on Reply, and for a client that went without a
    // word also in the log and in status.  Returns the exit status.
    //
    int EndTry(ULONG State, TRY_END How, pid_t Pid, ReplySink &Reply);

private:
    int DriverStart(ReplySink &Reply);
    int DriverStop(ReplySink &Reply);
    int DriverStartLocked(ReplySink &Reply);
    int DriverStopLocked(ReplySink &Reply);
    int Open(const COMMAND &Command, ReplySink &Reply);
    //
    // One open as `standin open` makes it; FALSE with Error (and nothing
    // opened) for an unknown account, a group or a bad path.
    //
    bool OpenOne(const std::string &AsName, const std::string &OwnerName, const std::string &Path, OPEN_RESULT &Result,
                 std::string &Error);
    int Server(const COMMAND &Command, ReplySink &Reply);
    int RegQuery(const COMMAND &Command, ReplySink &Reply);
    int RegSet(const COMMAND &Command, ReplySink &Reply);
    int RegDelete(const COMMAND &Command, ReplySink &Reply);
    int AccountList(ReplySink &Reply);
    int AccountAdd(const COMMAND &Command, ReplySink &Reply);
    int Status(const COMMAND &Command, ReplySink &Reply);
    int RegImport(const COMMAND &Command, ReplySink &Reply);                        // lab.cpp
    int ApplyImport(const COMMAND &Command, REG_FILE &File, ReplySink &Reply);     // lab.cpp
    int RegExport(const COMMAND &Command, ReplySink &Reply);                        // lab.cpp
    int AfterImport(bool TouchesService, const COMMAND &Command, ReplySink &Reply); // lab.cpp
    int Try(const COMMAND &Command, ReplySink &Reply);                              // lab.cpp
    int TryRestore(const COMMAND &Command, ReplySink &Reply);                       // lab.cpp
    //
    // The entry and decision of an open before it is made, and what the open
    // and the network state after it tell (explain.cpp).
    //
    void ExplainBefore(const std::string &ObjectName, const std::vector<unsigned char> &OwnerSid,
                       TRY_EXPLANATION &Explanation);
    void ExplainAfter(const OPEN_RESULT &Result, TRY_EXPLANATION &Explanation);
    bool EnsureServiceKey(ReplySink &Log);
    bool OpenRegistry(ReplySink &Log);

    MACHINE_OPTIONS Options;
    AccountTable Accounts;

    //
    // Opens run under the shared lock, driver starts and stops under the
    // exclusive one, so a stop never lands in the middle of an open that a
    // client is waiting for.
    //
    WriterFirstMutex DriverLock;

    //
    // What the driver is doing, for the status, which must answer while a
    // start (which holds DriverLock) is loading the stored entries.
    //
    enum DRIVER_PHASE { DriverNotLoaded, DriverStarting, DriverRunning };
    std::atomic<int> DriverState{DriverNotLoaded};
    bool DatabaseOpen = false;
    bool RegistryIsNew = false; // the database held no keys when it was opened: the service key is written
    bool VolumesCreated = false;
    bool PortsServed = false;
    unsigned long LeaksBeforeDriver = 0; // under DriverLock

    //
    // What the machine did for the last run of try whose client went
    // without a word, for status; empty when none did.
    //
    //
    // Imports being made: the registry's lock is theirs meanwhile, and
    // status answers without reading the stored values rather than wait.
    //
    std::atomic<int> ImportsUnderWay{0};

    std::mutex TryNoteLock;
    std::string TryNote; // under TryNoteLock
};

//
// Runs a booted machine's control loop until a stop request or SIGTERM or
// SIGINT, then shuts it down.  Ready is called once the control socket
// exists.  Returns the daemon's exit status.
//
int RunMachine(const MACHINE_OPTIONS &Options, ReplySink &Log,
               void (*Ready)(void *Context, bool Ok, const std::string &Error), void *Context);

} // namespace machine
