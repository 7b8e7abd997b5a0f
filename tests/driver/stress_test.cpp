// Everything at once, for a bounded time: opens through the filter on
// several threads, clients taking turns on the port to add, update, remove
// and list entries and to switch the network state, the server going down and
// up, and the driver stopped and started while the opens run.  Every open
// must end with a status and a name that some state of the table allows, and
// every listing must show entries that some state of the table holds.  Run
// under TSan (scripts/test.sh tsan) it also shows the driver free of races.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/io.h>
#include <standin/port.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace gvtest;
namespace fs = std::filesystem;

namespace {

constexpr HRESULT kPortBusy = (HRESULT)0x800704D6;
constexpr HRESULT kNoMoreFiles = (HRESULT)0x80070012;
constexpr auto kDuration = std::chrono::milliseconds(2500);

std::string ModulePath()
{
    const char *bin = std::getenv("GORVANE_BIN");
    return std::string(bin ? bin : ".") + "/Gorvane.so";
}

struct Outcome {
    NTSTATUS Status;
    ULONG Reparses;
    std::u16string LastName;
    bool operator<(const Outcome &o) const
    {
        return std::tie(Status, Reparses, LastName) < std::tie(o.Status, o.Reparses, o.LastName);
    }
};

std::string Describe(const Outcome &o)
{
    char status[16];
    snprintf(status, sizeof(status), "%08X", (unsigned)o.Status);
    return std::string(status) + " " + std::to_string(o.Reparses) + " " +
           std::string(o.LastName.begin(), o.LastName.end());
}

Outcome Open(const std::u16string &name)
{
    WCHAR buffer[512];
    STANDIN_OPEN_RESULT result = {};
    result.LastName.Buffer = buffer;
    result.LastName.MaximumLength = sizeof(buffer);
    StandinIoOpen((PCWSTR)name.c_str(), &result);
    return {result.Status, result.Reparses, std::u16string(buffer, result.LastName.Length / 2)};
}

// The two entries the clients set and remove, each with any flags but
// RPF_PER_USER: \srv\docs to the C: cache, and \srv to the backup server.
struct Known {
    const char16_t *Filter;
    const char16_t *Reparse;
} const kEntries[] = {
    {u"\\srv\\docs", u"\\??\\C:\\cache\\docs"},
    {u"\\srv", u"\\Device\\Mup\\backup"},
};

class StressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("gorvane-stress-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const char *dir : {"mup/srv/docs", "mup/backup/docs", "c/cache/docs"}) fs::create_directories(root_ / dir);
        for (const char *file : {"mup/srv/docs/a.txt", "mup/backup/docs/a.txt", "c/cache/docs/a.txt"}) {
            std::ofstream(root_ / file) << "x";
        }
        ASSERT_EQ(STATUS_SUCCESS, StandinIoCreateDefaultLayout((root_ / "mup").c_str(), (root_ / "c").c_str()));
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kParametersKey.c_str()));
        ULONG mode = 1;
        ASSERT_EQ(STATUS_SUCCESS,
                  StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"FilterMode", REG_DWORD, &mode, 4));
    }

    void TearDown() override
    {
        StandinIoRemoveVolume(u"\\Device\\Mup");
        StandinIoRemoveVolume(u"\\Device\\HarddiskVolume1");
        StandinIoDeleteSymbolicLink(u"\\??\\UNC");
        StandinIoDeleteSymbolicLink(u"\\??\\C:");
        fs::remove_all(root_);
    }

    fs::path root_;
};

// One client's turn on the port: connect (the port may be busy with another
// client, or gone while the driver is stopped), one request, disconnect.
struct Client {
    std::mt19937 Random;
    std::atomic<int> *Listings;
    std::atomic<int> *Changes;
    std::atomic<int> *Refusals;

    void Turn()
    {
        PSTANDIN_PORT_CLIENT client = nullptr;
        HRESULT hr = StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client);
        if (hr != S_OK) {
            EXPECT_TRUE(hr == kPortBusy || hr == (HRESULT)0x80070002) << std::hex << hr;
            std::this_thread::yield();
            return;
        }
        const Known &e = kEntries[Random() % 2];
        switch (Random() % 4) {
        case 0: {
            Bytes m = Request(CMD_SET_FILTER, MakeRecord(e.Filter, e.Reparse, (USHORT)(Random() % 4)));
            Send(client, m, nullptr);
            break;
        }
        case 1: {
            Bytes m = Request(CMD_REMOVE_FILTER, MakeRecord(e.Filter, u"", 0, {}, true));
            Send(client, m, nullptr);
            break;
        }
        case 2: {
            Bytes m(12, 0);
            ULONG command = CMD_SET_NETWORK_STATE, state = Random() % 2;
            std::memcpy(m.data(), &command, 4);
            std::memcpy(m.data() + 4, &state, 4);
            Send(client, m, nullptr);
            break;
        }
        default:
            List(client);
            break;
        }
        StandinPortDisconnect(client);
    }

    // A request that the driver may refuse (removing an entry that is not
    // there) or that may meet a driver being stopped.
    void Send(PSTANDIN_PORT_CLIENT client, const Bytes &m, ULONG *returned)
    {
        ULONG count = 0;
        HRESULT hr = StandinPortSendMessage(client, (PVOID)m.data(), (ULONG)m.size(), nullptr, 0,
                                            returned ? returned : &count);
        (hr == S_OK ? *Changes : *Refusals)++;
    }

    // A listing holds at most the two entries, each once, with their names.
    void List(PSTANDIN_PORT_CLIENT client)
    {
        Bytes request = Request(CMD_QUERY_FILTERS, Bytes(10, 0));
        Bytes reply(4096);
        ULONG returned = 0;
        HRESULT hr = StandinPortSendMessage(client, request.data(), (ULONG)request.size(), reply.data(), 4096,
                                            &returned);
        if (hr == kNoMoreFiles) {
            (*Listings)++;
            return;
        }
        if (hr != S_OK) {
            (*Refusals)++;   // the driver was stopped under the request
            return;
        }
        std::set<std::u16string> seen;
        for (const Entry &entry : ReadChain(reply.data(), returned)) {
            bool known = false;
            for (const Known &k : kEntries) {
                std::u16string filter = k.Filter, reparse = k.Reparse;
                for (char16_t &c : filter) c = (char16_t)towupper(c);
                for (char16_t &c : reparse) c = (char16_t)towupper(c);
                known = known || (entry.Filter == filter && entry.Reparse == reparse);
            }
            EXPECT_TRUE(known) << "an entry no state of the table holds";
            EXPECT_TRUE(seen.insert(entry.Filter).second) << "an entry listed twice";
            EXPECT_LE(entry.Flags, 3) << "flags no request set";
            EXPECT_TRUE(entry.Sid.empty());
        }
        (*Listings)++;
    }
};

TEST_F(StressTest, OpensClientsNetworkAndRestartsTogether)
{
    // Whatever the table, the network state and the server's state, an open
    // of \\srv\docs\a.txt ends in one of these.
    const std::set<Outcome> allowed = {
        {STATUS_SUCCESS, 0, u"\\Device\\Mup\\srv\\docs\\a.txt"},            // no redirection
        {STATUS_BAD_NETWORK_PATH, 0, u"\\Device\\Mup\\srv\\docs\\a.txt"},   // no redirection, server down
        {STATUS_SUCCESS, 1, u"\\??\\C:\\CACHE\\DOCS\\a.txt"},                // by \srv\docs
        {STATUS_SUCCESS, 1, u"\\DEVICE\\MUP\\BACKUP\\docs\\a.txt"},          // by \srv
    };

    PSTANDIN_DRIVER driver = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverModule(ModulePath().c_str(), (PCWSTR)kServiceKey.c_str(), &driver));

    std::atomic<bool> stop{false};
    std::atomic<int> opens{0}, redirected{0}, listings{0}, changes{0}, refusals{0}, restarts{0}, switches{0};
    std::mutex unexpectedLock;
    std::set<Outcome> unexpected;
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            while (!stop) {
                Outcome o = Open(u"\\Device\\Mup\\srv\\docs\\a.txt");
                opens++;
                if (o.Reparses != 0) redirected++;
                if (allowed.count(o) == 0) {
                    std::lock_guard guard(unexpectedLock);
                    unexpected.insert(o);
                }
            }
        });
    }
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            Client client{std::mt19937((unsigned)t + 1), &listings, &changes, &refusals};
            while (!stop) client.Turn();
        });
    }
    threads.emplace_back([&] {
        for (bool up = false; !stop; up = !up) {
            StandinIoSetServerReachable(u"srv", up);
            switches++;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        StandinIoSetServerReachable(u"srv", TRUE);
    });

    // The driver is stopped and started again while all of that runs.
    auto deadline = std::chrono::steady_clock::now() + kDuration;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        NTSTATUS status = StandinUnloadDriver(driver);
        EXPECT_EQ(STATUS_SUCCESS, status) << "stop";
        if (status != STATUS_SUCCESS) break;
        driver = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = StandinLoadDriverModule(ModulePath().c_str(), (PCWSTR)kServiceKey.c_str(), &driver);
        EXPECT_EQ(STATUS_SUCCESS, status) << "start";
        if (status != STATUS_SUCCESS) break;
        restarts++;
    }
    stop = true;
    for (auto &t : threads) t.join();

    for (const Outcome &o : unexpected) ADD_FAILURE() << "an open no state of the table allows: " << Describe(o);
    std::cout << "[ stress   ] " << opens << " opens (" << redirected << " redirected), " << listings << " listings, "
              << changes << " changes, " << refusals << " refused or cut requests, " << switches
              << " server switches, " << restarts << " driver restarts" << std::endl;
    EXPECT_GT(restarts.load(), 3);
    EXPECT_GT(redirected.load(), 0);
    EXPECT_GT(opens.load() - redirected.load(), 0);
    EXPECT_GT(listings.load(), 0);
    EXPECT_GT(changes.load(), 0);

    if (driver != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver));
    EXPECT_EQ(0u, StandinPoolOutstandingCount());
    EXPECT_EQ(0u, StandinPortConnectionCount());
}

}  // namespace
