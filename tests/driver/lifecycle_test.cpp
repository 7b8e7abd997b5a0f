// The driver as the platform runs it: the module loaded as a service (fresh
// globals at every load), opens through the stand-in I/O manager on volumes
// backed by temporary directories, and requests through the port.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/io.h>
#include <standin/port.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace gvtest;
namespace fs = std::filesystem;

namespace {

// The one failure that List() accepts as the end of the entries; another result is reported as a
// test failure.
constexpr HRESULT kNoMoreFiles = (HRESULT)0x80070012;

// Without GORVANE_BIN the module is looked for in the current directory, as ./Gorvane.so.
std::string ModulePath()
{
    const char *bin = std::getenv("GORVANE_BIN");
    return std::string(bin ? bin : ".") + "/Gorvane.so";
}


// What one open came to: its final status, how often it was reparsed, and the name it was last
// tried under, held as a copy that outlives Open()'s buffer.
struct Opened {
    NTSTATUS Status;
    ULONG Reparses;
    std::u16string LastName;
};

Opened Open(const std::u16string &name)
{
    WCHAR buffer[512];
    STANDIN_OPEN_RESULT result = {};
    result.LastName.Buffer = buffer;
    result.LastName.MaximumLength = sizeof(buffer);
    StandinIoOpen((PCWSTR)name.c_str(), &result);
    // UNICODE_STRING lengths count bytes, so Length is halved to get characters; likewise
    // MaximumLength above is 1024 for 512 characters.
    return {result.Status, result.Reparses, std::u16string(buffer, result.LastName.Length / 2)};
}

// SetUp prepares only the volumes and the service key. Each test calls Start() itself, so it can
// first put values in the registry, and calls Connect() before Send(), Set(), SetState() or
// List().
class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart, and the removal clears
        // what an earlier run with the same id left there.
        root_ = fs::temp_directory_path() / ("gorvane-lifecycle-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const char *dir : {"mup/srv/docs/Plans", "mup/backup/docs", "c/cache/docs/Plans", "c/x"}) {
            fs::create_directories(root_ / dir);
        }
        for (const char *file : {"mup/srv/docs/a.txt", "mup/srv/docs/Plans/a.txt", "mup/backup/docs/a.txt",
                                 "c/cache/docs/a.txt", "c/cache/docs/Plans/a.txt", "c/x/a.txt"}) {
            std::ofstream(root_ / file) << "x";
        }
        ASSERT_EQ(STATUS_SUCCESS,
                  StandinIoCreateDefaultLayout((root_ / "mup").c_str(), (root_ / "c").c_str()));
        // Only the service key is made here: FirstStartCreatesTheParametersKey needs the
        // Parameters key to be absent until the driver starts.
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
    }

    void TearDown() override
    {
        // The client goes first, then the driver, then the volumes it was attached to. The unload
        // is checked with EXPECT, so a failure there still lets the volumes, links and directories
        // be removed.
        Disconnect();
        if (driver_ != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
        driver_ = nullptr;
        StandinIoRemoveVolume(u"\\Device\\Mup");
        StandinIoRemoveVolume(u"\\Device\\HarddiskVolume1");
        StandinIoDeleteSymbolicLink(u"\\??\\UNC");
        StandinIoDeleteSymbolicLink(u"\\??\\C:");
        fs::remove_all(root_);
    }

    NTSTATUS Start() { return StandinLoadDriverModule(ModulePath().c_str(), (PCWSTR)kServiceKey.c_str(), &driver_); }

    // If the unload fails, the ASSERT returns from this helper with driver_ still set, and
    // TearDown tries the unload again.
    void Stop()
    {
        Disconnect();
        ASSERT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
        driver_ = nullptr;
    }

    void Connect() { ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_)); }
    void Disconnect()
    {
        // A null client is skipped, so Stop() and TearDown() can both call this, as can a test
        // that has disconnected already.
        if (client_ != nullptr) StandinPortDisconnect(client_);
        client_ = nullptr;
    }

    HRESULT Send(const Bytes &message)
    {
        ULONG returned = 0;
        return StandinPortSendMessage(client_, message.data(), (ULONG)message.size(), nullptr, 0, &returned);
    }

    HRESULT Set(const std::u16string &filter, const std::u16string &reparse, USHORT flags)
    {
        return Send(Request(CMD_SET_FILTER, MakeRecord(filter, reparse, flags)));
    }

    HRESULT SetState(ULONG state)
    {
        // The command is at offset 0 and the state at offset 4; the last four of the twelve bytes
        // stay zero.
        Bytes m(12, 0);
        ULONG command = CMD_SET_NETWORK_STATE;
        std::memcpy(m.data(), &command, 4);
        std::memcpy(m.data() + 4, &state, 4);
        return Send(m);
    }

    // Reads the table page by page. The first request carries ten zero bytes as its record; each
    // later one carries the last record of the page before, and the reply goes on from there. An
    // empty page or a status other than S_OK ends the loop, so an unexpected error cannot make it
    // run forever.
    std::vector<Entry> List()
    {
        std::vector<Entry> all;
        Bytes key = Request(CMD_QUERY_FILTERS, Bytes(10, 0));
        Bytes reply(4096);
        for (;;) {
            ULONG returned = 0;
            HRESULT hr = StandinPortSendMessage(client_, key.data(), (ULONG)key.size(), reply.data(), 4096, &returned);
            if (hr != S_OK) {
                EXPECT_EQ(kNoMoreFiles, hr);
                return all;
            }
            auto page = ReadChain(reply.data(), returned);
            if (page.empty()) return all;
            all.insert(all.end(), page.begin(), page.end());
            const Entry &last = page.back();
            Bytes record(reply.begin() + last.Offset,
                         reply.begin() + last.Offset + 10 + last.Filter.size() * 2 + last.Reparse.size() * 2 + last.Sid.size());
            key = Request(CMD_QUERY_FILTERS, record);
        }
    }

    void SetFilterMode(ULONG mode)
    {
        ASSERT_EQ(STATUS_SUCCESS,
                  StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"FilterMode", REG_DWORD, &mode, 4));
    }

    fs::path root_;
    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

TEST_F(LifecycleTest, FirstStartCreatesTheParametersKey)
{
    // Checked before the start, so that the key found afterwards can only come from the start.
    ASSERT_FALSE(StandinRegistryKeyExists((PCWSTR)kParametersKey.c_str()));
    ASSERT_EQ(STATUS_SUCCESS, Start());
    EXPECT_TRUE(StandinRegistryKeyExists((PCWSTR)kParametersKey.c_str()));
    Connect();
    EXPECT_TRUE(List().empty());
}

TEST_F(LifecycleTest, OpensOnTheNetworkAreRedirectedAndDisksAreNotSeen)
{
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Connect();
    ASSERT_EQ(S_OK, Set(u"\\srv\\docs", u"\\??\\C:\\cache\\docs", RPF_ALWAYS_REPARSE));
    // This filter matches the path of the C: open below once the volume is taken off. Zero
    // reparses there therefore means the volume is not filtered, not that no entry matched.
    ASSERT_EQ(S_OK, Set(u"\\x", u"\\??\\C:\\cache\\docs", RPF_ALWAYS_REPARSE));

    Opened o = Open(u"\\??\\UNC\\srv\\docs\\Plans\\a.txt");
    EXPECT_EQ(STATUS_SUCCESS, o.Status);
    EXPECT_EQ(1u, o.Reparses);
    // The matched \srv\docs is replaced by the entry's target, which is held in upper case; the
    // rest, \Plans\a.txt, keeps the case the caller used.
    EXPECT_EQ(u"\\??\\C:\\CACHE\\DOCS\\Plans\\a.txt", o.LastName);

    // C: is no network volume: no instance, so a matching name is never looked at.
    o = Open(u"\\??\\C:\\x\\a.txt");
    EXPECT_EQ(STATUS_SUCCESS, o.Status);
    EXPECT_EQ(0u, o.Reparses);

    PFLT_FILTER filter = StandinDriverFilter(driver_);
    EXPECT_TRUE(StandinFltIsAttached(filter, u"\\Device\\Mup"));
    EXPECT_FALSE(StandinFltIsAttached(filter, u"\\Device\\HarddiskVolume1"));
    EXPECT_EQ(STATUS_FLT_DO_NOT_ATTACH, StandinFltAttachVolume(filter, u"\\Device\\HarddiskVolume1"));
}

TEST_F(LifecycleTest, ADeferredEntryFallsBackAndTheStateReturnsAtTheNextStart)
{
    // Set before Start(), so that the driver finds the mode when it loads.
    SetFilterMode(1);
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Connect();
    // Without RPF_ALWAYS_REPARSE the share itself is tried first. The target is on the same
    // network volume but under another server, which stays reachable when srv does not.
    ASSERT_EQ(S_OK, Set(u"\\srv\\docs", u"\\Device\\Mup\\backup\\docs", RPF_PERSISTENT));

    // Reachable: the open goes to the share.
    EXPECT_EQ(0u, Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Reparses);

    // Unreachable: it falls back, and the network is down from then on.
    StandinIoSetServerReachable(u"srv", FALSE);
    Opened o = Open(u"\\Device\\Mup\\srv\\docs\\a.txt");
    EXPECT_EQ(STATUS_SUCCESS, o.Status);
    EXPECT_EQ(1u, o.Reparses);
    EXPECT_EQ(u"\\DEVICE\\MUP\\BACKUP\\DOCS\\a.txt", o.LastName);
    StandinIoSetServerReachable(u"srv", TRUE);
    // The server answers again, yet the open is still redirected: the state left by the failed
    // open decides, not the server.
    EXPECT_EQ(1u, Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Reparses);

    // A stop and a start: the entry is back, the state is 1 again.
    Stop();
    ASSERT_EQ(STATUS_SUCCESS, Start());
    EXPECT_EQ(0u, Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Reparses);
    Connect();
    EXPECT_EQ(1u, List().size());
    // Here srv is reachable and no open has failed since the start, so the redirection that
    // follows comes from the state sent by the client alone.
    ASSERT_EQ(S_OK, SetState(0));
    EXPECT_EQ(1u, Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Reparses);
}

TEST_F(LifecycleTest, WithoutFilterModeADeferredEntryDoesNothing)
{
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Connect();
    ASSERT_EQ(S_OK, Set(u"\\srv\\docs", u"\\Device\\Mup\\backup\\docs", 0));
    StandinIoSetServerReachable(u"srv", FALSE);
    Opened o = Open(u"\\Device\\Mup\\srv\\docs\\a.txt");
    // With no fallback, the caller gets the share's own error.
    EXPECT_EQ(STATUS_BAD_NETWORK_PATH, o.Status);
    EXPECT_EQ(0u, o.Reparses);
    // A missing share on a reachable server gives a different status, which ties the one above to
    // srv being unreachable.
    EXPECT_EQ(STATUS_BAD_NETWORK_NAME, Open(u"\\Device\\Mup\\backup\\nosuchshare\\a.txt").Status);
}

TEST_F(LifecycleTest, AnUnloadWithEntriesAndAClientLeavesTheStoredValue)
{
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Connect();
    ASSERT_EQ(S_OK, Set(u"\\srv\\docs", u"\\??\\C:\\cache\\docs", RPF_PERSISTENT | RPF_ALWAYS_REPARSE));
    ASSERT_EQ(S_OK, Set(u"\\srv\\temp", u"\\??\\C:\\x", RPF_ALWAYS_REPARSE));
    Bytes stored = StoredValue();

    // Unloaded directly and not through Stop(), which would disconnect the client first.
    ASSERT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));   // the client is still connected
    driver_ = nullptr;
    EXPECT_EQ(0u, StandinPortConnectionCount());
    EXPECT_EQ(0u, StandinPoolOutstandingCount());
    EXPECT_EQ(stored, StoredValue());
    // The client handle outlives the connection: a send on it must fail, and it still has to be
    // released by Disconnect().
    EXPECT_NE(S_OK, SetState(1));
    Disconnect();

    ASSERT_EQ(STATUS_SUCCESS, Start());
    Connect();
    // Only the persistent entry returns, with both of its flags (3); \srv\temp was never in the
    // stored value.
    EXPECT_EQ(std::vector<Entry>({E(u"\\SRV\\DOCS", u"\\??\\C:\\CACHE\\DOCS", 3)}), List());
}

TEST_F(LifecycleTest, AStartWhoseLoadFailsPartWaySucceeds)
{
    Bytes good = MakeRecord(u"\\srv\\docs", u"\\??\\C:\\cache\\docs", RPF_PERSISTENT | RPF_ALWAYS_REPARSE);
    Bytes refused = MakeRecord(u"\\p", u"\\q", RPF_PERSISTENT | RPF_PER_USER);
    StoreValue(MakeChain({good, refused, good}));
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Connect();
    // The refused record does not fail the start, and the entry loaded before it stays in the
    // table and redirects opens.
    EXPECT_EQ(1u, List().size());
    EXPECT_EQ(1u, Open(u"\\??\\UNC\\srv\\docs\\a.txt").Reparses);
}

// Each step of a start failing in turn: the start fails with that step's
// status and leaves nothing behind (the test's leak check sees every pool
// block, handle, port and instance).
TEST_F(LifecycleTest, EveryFailingStepUndoesTheStart)
{
    StoreValue(MakeChain({MakeRecord(u"\\srv\\docs", u"\\??\\C:\\cache\\docs", RPF_PERSISTENT)}));
    Bytes stored = StoredValue();
    // Each inject arms one fault just before a start. The lambdas capture nothing, which lets them
    // convert to plain function pointers.
    struct Case {
        const char *what;
        void (*inject)();
        NTSTATUS status;
    } cases[] = {
        {"no memory for the path copy", [] { StandinPoolFailTag(GORVANE_TAG_GENERAL, TRUE); }, STATUS_INSUFFICIENT_RESOURCES},
        {"no memory for FilterMode's key path", [] { StandinPoolFailTag(GORVANE_TAG_KEY_PATH, TRUE); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"registration refused", [] { StandinFltFailRegister(1, STATUS_FLT_INSTANCE_ALTITUDE_COLLISION); },
         STATUS_FLT_INSTANCE_ALTITUDE_COLLISION},
        {"no security descriptor", [] { StandinPortFailBuildSecurityDescriptor(1, STATUS_INSUFFICIENT_RESOURCES); },
         STATUS_INSUFFICIENT_RESOURCES},
        {"port creation refused", [] { StandinPortFailCreate(1, STATUS_OBJECT_NAME_COLLISION); },
         STATUS_OBJECT_NAME_COLLISION},
        {"filtering does not start", [] { StandinFltFailStartFiltering(1, STATUS_INSUFFICIENT_RESOURCES); },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case &c : cases) {
        c.inject();
        EXPECT_EQ(c.status, Start()) << c.what;
        // The tag faults are switched on, not counted, so they must be cleared here or they would
        // also fail the next case's start.
        StandinPoolClearFaults();
        EXPECT_EQ(nullptr, driver_) << c.what;
        EXPECT_EQ(0u, StandinPoolOutstandingCount()) << c.what;
        EXPECT_EQ(0u, StandinRegistryOpenHandleCount()) << c.what;
        EXPECT_EQ(0u, StandinPortServerPortCount()) << c.what;
        EXPECT_EQ(stored, StoredValue()) << c.what;
        // Reset even if the check above failed, so that the next case and TearDown do not work
        // with a stale pointer.
        driver_ = nullptr;
    }
    // And then a start that works.
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Connect();
    EXPECT_EQ(1u, List().size());
}

TEST_F(LifecycleTest, DeviceControlReachesTheVolumeUnchanged)
{
    ASSERT_EQ(STATUS_SUCCESS, Start());
    UCHAR input[5] = {1, 2, 3, 4, 5};
    UCHAR output[8] = {};
    ULONG returned = 0;
    // The input and output lengths differ (5 and 8), so a swap of the two on the way down would
    // show in the record.
    EXPECT_EQ(STATUS_SUCCESS, StandinIoDeviceControlVolume(u"\\Device\\Mup", 0x00140193, input, sizeof(input), output,
                                                           sizeof(output), &returned));
    STANDIN_DEVICE_CONTROL_RECORD record = {};
    ASSERT_EQ(STATUS_SUCCESS, StandinIoLastDeviceControl(u"\\Device\\Mup", &record));
    EXPECT_EQ(1u, record.Count);
    EXPECT_EQ(0x00140193u, record.IoControlCode);
    EXPECT_EQ(5u, record.InputBufferLength);
    EXPECT_EQ(8u, record.OutputBufferLength);
    EXPECT_EQ(0, std::memcmp(input, record.Input, 5));
    EXPECT_EQ(5u, returned);
}

TEST_F(LifecycleTest, ARedirectionIntoItselfEndsAtTheReparseLimit)
{
    ASSERT_EQ(STATUS_SUCCESS, Start());
    Connect();
    // The target names the filter's own path, so each redirected name matches the entry again, and
    // only the limit on reparses ends the open.
    ASSERT_EQ(S_OK, Set(u"\\srv\\docs", u"\\Device\\Mup\\srv\\docs", RPF_ALWAYS_REPARSE));
    Opened o = Open(u"\\Device\\Mup\\srv\\docs\\a.txt");
    EXPECT_EQ(STATUS_REPARSE_POINT_NOT_RESOLVED, o.Status);
    EXPECT_EQ((ULONG)STANDIN_MAX_REPARSES, o.Reparses);
}

}  // namespace
