/*++

Module Name:

    platform.h

Abstract:

    What the machine asks of the stand-in platform: its volumes, the driver
    service, opens in a process of an account, network servers, and the port
    sockets.  Kept apart so the daemon speaks in the machine's terms.

--*/

#pragma once

#include <string>
#include <vector>

#include <fltKernel.h>

namespace machine
{

//
// The driver's service key.
//
inline constexpr const char16_t *ServiceKeyPath = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";

//
// \Device\Mup over <Volumes>/mup, \Device\HarddiskVolume1 over <Volumes>/c,
// and the links \??\UNC and \??\C:.
//
NTSTATUS CreateVolumes(const std::string &Volumes);
void RemoveVolumes();

//
// The driver as the service Gorvane.  Load returns DriverEntry's status (or
// the loader's when the module cannot be opened).
//
NTSTATUS LoadDriver(const std::string &Module);
NTSTATUS UnloadDriver();
bool DriverLoaded();

//
// Serves the communication ports over sockets in <State>/ports.
//
NTSTATUS ServePorts(const std::string &State);
void StopServingPorts();

struct OPEN_RESULT {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG Reparses = 0;
    std::u16string LastName;
};

//
// Opens Name on this thread in a new process whose token has UserSid as its
// user, OwnerSid as its default owner and Groups as its groups.
//
OPEN_RESULT OpenAs(const std::u16string &Name, const std::vector<unsigned char> &UserSid,
                   const std::vector<unsigned char> &OwnerSid, const std::vector<std::vector<unsigned char>> &Groups);

void SetServerReachable(const std::u16string &Server, bool Reachable);

//
// The loaded driver's own views of itself (driver/lab/gorvanediagnose.h); each
// FALSE when no driver is loaded or the module has no such view.  The
// caller keeps the driver from being unloaded meanwhile.
//
struct DRIVER_STATE {
    ULONG NetworkState = 0;
    ULONG FilterMode = 0;
    ULONG EntryCount = 0;
    ULONG PersistentCount = 0;
    ULONG StoredValueUnread = 0;  // the driver could not read Velformation at its start, nor since
    ULONG StoredValueAhead = 0;   // the registry's copy holds a change whose flush and undo were refused
    ULONG KeptValuePending = 0;   // a value not loaded whole waits to be kept by the next stored change
};
bool QueryDriverState(DRIVER_STATE &State);

//
// The record of the entry that the driver's selection picks for Path (the
// path within the network volume) and OwnerSid (empty: none); Record empty
// when it picks none.
//
bool QueryDriverSelection(const std::u16string &Path, const std::vector<unsigned char> &OwnerSid,
                          std::vector<unsigned char> &Record);

//
// The table, or its persistent entries only, as a chain of records.
//
bool QueryDriverEntries(bool PersistentOnly, std::vector<unsigned char> &Chain);

//
// The volumes that the driver's filter is attached to, of those the machine
// has.
//
std::vector<std::u16string> DriverVolumes();

//
// Sets the driver's network state as a port client does (CMD_SET_NETWORK_STATE
// through the control port); returns the HRESULT that the client sees.  The
// port admits one client at a time: a busy port is tried again for at most
// about a second.
//
ULONG SetDriverNetworkState(ULONG State);

//
// Pool blocks and handles outstanding, and their description.
//
unsigned long LeakCount();
std::string DescribeLeaks();

} // namespace machine
