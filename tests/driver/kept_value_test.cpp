// The stored value that a load could not take whole, kept by the first save,
// at every allocation and registry failure of the paths the fault sweep does
// not take: a kept value that is already there (compared, then kept as it
// is) and a value the load could not read at all (read by the first save).
// Each failure fails the change, leaves the table and the stored value as
// they were, and leaves no block behind; with no failure the change is made.
// And an empty stored value is taken whole: nothing is kept of it.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>

#include <standin/verify.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

using namespace gvtest;

namespace {

const std::u16string kUnloaded = u"VelformationUnloaded";

class KeptValueTest : public DriverTableTest {
protected:
    static Bytes Unloaded(bool *found)
    {
        ULONG type = 0, size = 0;
        Bytes data(70000);
        NTSTATUS status = StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)kUnloaded.c_str(), &type,
                                                    data.data(), (ULONG)data.size(), &size);
        *found = status == STATUS_SUCCESS;
        data.resize(*found ? size : 0);
        return data;
    }

    // Fails the 1st, 2nd, ... allocation, then the 1st, 2nd, ... registry
    // query, of a persistent add after `setUp`; every failure must leave
    // everything as it was.  Returns the number of failure points reached.
    //
    // With `unread` (the setup's load could not read the stored value), the
    // add reads and loads the value before it saves, and a failure after
    // that read leaves the stored entries in the table, active as they are
    // stored, with the value kept in memory: the table and the pool are then
    // those of a load with no failure (measured first), never anything else,
    // and once one failure point leaves them, every later point does too.
    int Sweep(const std::function<void()> &setUp, const Bytes &stored, const Bytes &keptBefore, bool keptFound,
              bool unread = false)
    {
        std::vector<Entry> loadedTable;
        ULONG loadedBlocks = 0;
        if (unread) {
            FreeReparseEntries();
            setUp();
            const std::vector<Entry> before = ListTable();
            LoadPersistentEntries();
            loadedTable = ListTable();
            loadedBlocks = StandinPoolOutstandingCount();
            EXPECT_NE(before, loadedTable) << "the stored entries are loaded by a read";
        }
        int points = 0;
        for (int kind = 0; kind < 2; kind++) {
            bool readAlready = false;
            for (ULONG n = 1; n < 40; n++) {
                SCOPED_TRACE(testing::Message() << (kind == 0 ? "allocation " : "registry query ") << n);
                FreeReparseEntries();
                setUp();
                const std::vector<Entry> table = ListTable();
                const ULONG blocks = StandinPoolOutstandingCount();
                if (kind == 0) {
                    StandinPoolFailNth(n);
                } else {
                    StandinRegistryFailCall(StandinRegQueryValueKey, n, STATUS_ACCESS_DENIED);
                }
                NTSTATUS status = Add(u"\\srv\\new", u"\\n", RPF_PERSISTENT);
                bool reached = kind == 0 ? StandinPoolFailedNth(nullptr) : !NT_SUCCESS(status);
                StandinPoolClearFaults();
                StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
                if (!reached) {
                    EXPECT_EQ(STATUS_SUCCESS, status);
                    break;
                }
                points++;
                // A failed allocation fails the change with no memory; a
                // failed query with the query's own status.
                EXPECT_EQ(kind == 0 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_ACCESS_DENIED, status);
                const bool read = unread && ListTable() == loadedTable;
                EXPECT_TRUE(read || !readAlready) << "a later failure point undid the read";
                readAlready = readAlready || read;
                EXPECT_EQ(read ? loadedTable : table, ListTable());
                EXPECT_EQ(stored, StoredValue());
                bool found = false;
                EXPECT_EQ(keptBefore, Unloaded(&found));
                EXPECT_EQ(keptFound, found);
                // A value read for the save may stay kept in memory for the
                // next one; everything else is gone, and that goes with the table.
                EXPECT_LE(StandinPoolOutstandingCount(), read ? loadedBlocks : blocks + 1);
                FreeReparseEntries();
                EXPECT_EQ(0u, StandinPoolOutstandingCount()) << "a block left behind";
            }
        }
        return points;
    }
};

TEST_F(KeptValueTest, EveryFailureOfTheFirstSaveLeavesEverythingAsItWas)
{
    // One good record, then three bytes the load cannot take.
    const Bytes stored = MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT), Bytes{1, 2, 3}});

    // Kept already, the same bytes: compared with what the load kept.
    auto keptAlready = [&] {
        StoreValue(stored);
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)kUnloaded.c_str(),
                                                          REG_BINARY, stored.data(), (ULONG)stored.size()));
        LoadPersistentEntries();
    };
    EXPECT_GE(Sweep(keptAlready, stored, stored, true), 2);
    bool found = false;
    EXPECT_EQ(stored, Unloaded(&found)) << "kept as it was";
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT)}),
              StoredValue());

    // Not read at the load (its query failed): read and loaded by the first
    // save, which then keeps it (its last three bytes were not taken) and
    // writes the loaded entry with the new one.  A failure before the read
    // has ended leaves the value unread, a later one leaves it loaded.
    auto unread = [&] {
        StoreValue(stored);
        StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)kUnloaded.c_str());
        StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
        EXPECT_FALSE(NT_SUCCESS(LoadPersistentEntries()));
        StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
    };
    EXPECT_GE(Sweep(unread, stored, {}, false, true), 3);
    EXPECT_EQ(stored, Unloaded(&found));
    EXPECT_TRUE(found);
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT)}),
              StoredValue());

    // Not read at the load, and kept already with the same bytes: read and
    // loaded, then compared with the kept one by its size and bytes, and
    // left as it is.
    auto unreadKeptAlready = [&] {
        unread();
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)kUnloaded.c_str(),
                                                          REG_BINARY, stored.data(), (ULONG)stored.size()));
    };
    EXPECT_GE(Sweep(unreadKeptAlready, stored, stored, true, true), 3);
    EXPECT_EQ(stored, Unloaded(&found));
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT)}),
              StoredValue());

    // Once kept, later saves leave the kept value alone and succeed.
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\later", u"\\l", RPF_PERSISTENT));
    EXPECT_EQ(stored, Unloaded(&found));
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\LATER", u"\\L", RPF_PERSISTENT)}),
              StoredValue());
}

// The name of the i-th kept value: VelformationUnloaded, then
// VelformationUnloaded2 up to VelformationUnloaded64.
std::u16string KeptName(int i)
{
    std::u16string name = kUnloaded;
    if (i > 1) {
        for (char c : std::to_string(i)) name += (char16_t)c;
    }
    return name;
}

// Every value under the Parameters key, by name: its type and bytes.
std::map<std::u16string, std::pair<ULONG, Bytes>> ParametersValues()
{
    std::map<std::u16string, std::pair<ULONG, Bytes>> values;
    EXPECT_EQ(STATUS_SUCCESS,
              StandinRegistryEnumerateValues(
                  (PCWSTR)kParametersKey.c_str(),
                  [](PVOID context, PCWSTR name, ULONG type, const VOID *data, ULONG size) {
                      auto *out = static_cast<std::map<std::u16string, std::pair<ULONG, Bytes>> *>(context);
                      const UCHAR *bytes = static_cast<const UCHAR *>(data);
                      (*out)[std::u16string((const char16_t *)name)] = {type, Bytes(bytes, bytes + size)};
                  },
                  &values));
    return values;
}

// A value the load did not take whole is kept under the first of the 64
// names that is free, whatever holds the names before it: a value of the
// same bytes but another type, of the same size but other bytes (the first
// or the last one changed), one byte shorter or longer.  None of those is
// the value, so none is overwritten, and the value is written once, under
// the first free name, also one between held names.  A name that holds the
// value itself (the same value loaded short again) ends the search with
// nothing written.  With all 64 names held by other values the save is
// refused: the change fails, the table, Velformation and every kept value
// stay as they were, and the value waits in memory for a later save.  A
// name held by a value of another size is passed over by the size alone:
// the save takes no buffer for it (a kept value may be as large as the
// registry allows).
TEST_F(KeptValueTest, TheValueIsKeptUnderTheFirstFreeOfItsSixtyFourNames)
{
    const Bytes a = MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT);
    const Bytes cut = MakeChain({a, Bytes{1, 2, 3}});
    auto other = [&](int i, ULONG *type) {
        Bytes value = cut;
        *type = REG_BINARY;
        switch (i % 5) {
        case 0: *type = REG_SZ; break;
        case 1: value.back() ^= 0x40; break;
        case 2: value.front() ^= 0x40; break;
        case 3: value.pop_back(); break;
        case 4: value.push_back(0); break;
        }
        return value;
    };
    const std::vector<Entry> loaded = {E(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT)};
    const Bytes saved = MakeChain({a, MakeRecord(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT)});

    struct Case {
        std::vector<int> held;   // the names held by other values
        int same;                // the name that holds the value itself, or 0
        int keptAt;              // the name the value is written under, 0 for none
    };
    std::vector<Case> cases;
    for (int held : {0, 1, 2, 8, 9, 10, 11, 19, 20, 63}) {
        Case c{{}, 0, held + 1};
        for (int i = 1; i <= held; i++) c.held.push_back(i);
        cases.push_back(c);
    }
    std::vector<int> all, allBut37;
    for (int i = 1; i <= 64; i++) {
        all.push_back(i);
        if (i != 37) allBut37.push_back(i);
    }
    cases.push_back({allBut37, 0, 37});
    cases.push_back({all, 0, 0});
    cases.push_back({{1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0});
    cases.push_back({std::vector<int>(all.begin(), all.end() - 1), 64, 0});

    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.held.size() << " names held, the value itself under " << c.same
                                        << ", kept under " << c.keptAt);
        FreeReparseEntries();
        for (int i = 1; i <= 64; i++) StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)KeptName(i).c_str());
        StoreValue(cut);
        // The search ends at the first free name or at the value itself.
        const int end = c.keptAt != 0 ? c.keptAt : c.same != 0 ? c.same : 65;
        ULONG sameSize = 0;
        for (int i : c.held) {
            ULONG type = 0;
            const Bytes value = other(i, &type);
            sameSize += i < end && value.size() == cut.size() ? 1 : 0;
            ASSERT_EQ(STATUS_SUCCESS, StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)KeptName(i).c_str(),
                                                              type, value.data(), (ULONG)value.size()));
        }
        if (c.same != 0) {
            ASSERT_EQ(STATUS_SUCCESS, StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(),
                                                              (PCWSTR)KeptName(c.same).c_str(), REG_BINARY, cut.data(),
                                                              (ULONG)cut.size()));
            sameSize++;
        }
        LoadPersistentEntries();
        ASSERT_EQ(loaded, ListTable());
        auto expected = ParametersValues();

        const ULONG buffers = StandinPoolAllocationCountByTag(kTagGeneral);
        const NTSTATUS status = Add(u"\\srv\\new", u"\\n", RPF_PERSISTENT);
        const ULONG taken = StandinPoolAllocationCountByTag(kTagGeneral) - buffers;
        BOOLEAN unread = TRUE, ahead = TRUE, pending = FALSE;
        QueryStoredValueState(&unread, &ahead, &pending);
        if (c.held.size() == 64) {
            EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, status) << "the records would be kept nowhere";
            EXPECT_EQ(loaded, ListTable());
            EXPECT_TRUE(pending) << "the value waits for a later save";
        } else {
            EXPECT_EQ(STATUS_SUCCESS, status);
            EXPECT_EQ(saved, StoredValue());
            EXPECT_FALSE(pending);
            expected[u"Velformation"] = {REG_BINARY, saved};
            if (c.keptAt != 0) expected[KeptName(c.keptAt)] = {REG_BINARY, cut};
        }
        EXPECT_EQ(expected, ParametersValues());
        // The chain, and one buffer for each name up to the end of the
        // search whose value has the size of the one kept.
        EXPECT_EQ(1 + sameSize, taken);
    }
}

// A load whose query failed, of a value that turns out not to be there:
// the first save finds nothing to keep, and no later save keeps the chain
// the first one wrote.
TEST_F(KeptValueTest, AnUnreadValueThatIsNotThereIsNeverKept)
{
    StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), u"Velformation");
    StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(NT_SUCCESS(LoadPersistentEntries()));
    StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\one", u"\\1", RPF_PERSISTENT));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\two", u"\\2", RPF_PERSISTENT));
    bool found = true;
    Unloaded(&found);
    EXPECT_FALSE(found);
}

// What the machine's status shows of the stored value: unread after a load
// whose query failed, until the first change reads it; a value waiting to be
// kept after a load that did not take it whole, until the first save keeps
// it; neither after a load that took it whole.
TEST_F(KeptValueTest, TheStoredValuesStateIsWhatTheLoadLeft)
{
    struct State {
        BOOLEAN unread, ahead, pending;
        bool operator==(const State &o) const
        {
            return unread == o.unread && ahead == o.ahead && pending == o.pending;
        }
    };
    auto Now = [] {
        State state = {TRUE, TRUE, TRUE};
        QueryStoredValueState(&state.unread, &state.ahead, &state.pending);
        return state;
    };
    const Bytes whole = MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT)});
    const Bytes cut = MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT), Bytes{1, 2, 3}});

    StoreValue(whole);
    ASSERT_EQ(STATUS_SUCCESS, LoadPersistentEntries());
    EXPECT_TRUE((State{FALSE, FALSE, FALSE} == Now()));

    FreeReparseEntries();
    StoreValue(cut);
    LoadPersistentEntries();
    EXPECT_TRUE((State{FALSE, FALSE, TRUE} == Now())) << "a value not taken whole waits to be kept";
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\new", u"\\n", RPF_PERSISTENT));
    EXPECT_TRUE((State{FALSE, FALSE, FALSE} == Now())) << "the first save kept it";

    FreeReparseEntries();
    StoreValue(whole);
    StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(NT_SUCCESS(LoadPersistentEntries()));
    StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
    EXPECT_TRUE((State{TRUE, FALSE, FALSE} == Now())) << "a value whose query failed is unread";
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\other", u"\\o", RPF_PERSISTENT));
    EXPECT_TRUE((State{FALSE, FALSE, FALSE} == Now())) << "the first change read it";
}

// Where a change held in its flush and a view of the stored value's state
// beside it have got to, as the platform-call hook sees them.
struct ViewProbe {
    std::mutex Lock;
    std::condition_variable Wake;
    std::thread::id Changer, Viewer;
    bool AtFlush = false, ViewAtAcquire = false, ViewWentOn = false;
};
ViewProbe *gView = nullptr;

void ViewHook(PCSTR routine)
{
    ViewProbe &p = *gView;
    std::unique_lock<std::mutex> guard(p.Lock);
    if (std::this_thread::get_id() == p.Changer && std::strcmp(routine, "ZwFlushKey") == 0 && !p.AtFlush) {
        p.AtFlush = true;
        p.Wake.notify_all();
        // Held until the view has tried to take CommitLock (its first
        // acquire) and has either gone on (it did not wait) or waited a
        // while.
        p.Wake.wait_for(guard, std::chrono::seconds(5), [&] { return p.ViewAtAcquire; });
        p.Wake.wait_for(guard, std::chrono::milliseconds(200), [&] { return p.ViewWentOn; });
    } else if (std::this_thread::get_id() == p.Viewer) {
        if (p.ViewAtAcquire) {
            p.ViewWentOn = true;
        } else if (std::strncmp(routine, "ExAcquireResource", 17) == 0) {
            p.ViewAtAcquire = true;
        }
        p.Wake.notify_all();
    }
}

// The view of the stored value's state reads the kept value under
// CommitLock: while a change holds it (here the first save, which keeps the
// value and is held in its flush), the view waits for the change and then
// shows what the change left, never a state in the middle of it.
TEST_F(KeptValueTest, TheStatesViewWaitsForAChangeInProgress)
{
    StoreValue(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT), Bytes{1, 2, 3}}));
    LoadPersistentEntries();
    BOOLEAN unread = TRUE, ahead = TRUE, pending = FALSE;
    QueryStoredValueState(&unread, &ahead, &pending);
    ASSERT_TRUE(pending);

    ViewProbe probe;
    probe.Viewer = std::this_thread::get_id();
    gView = &probe;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::thread change;
    {
        std::unique_lock<std::mutex> guard(probe.Lock);
        change = std::thread([&] {
            {
                std::lock_guard<std::mutex> inner(probe.Lock);
                probe.Changer = std::this_thread::get_id();
            }
            status = Add(u"\\srv\\new", u"\\n", RPF_PERSISTENT);
        });
        StandinSetPlatformCallHook(ViewHook);
        probe.Wake.wait(guard, [&] { return probe.AtFlush; });
    }
    pending = TRUE;
    QueryStoredValueState(&unread, &ahead, &pending);
    change.join();
    StandinSetPlatformCallHook(nullptr);
    gView = nullptr;
    EXPECT_TRUE(probe.ViewAtAcquire);
    EXPECT_EQ(STATUS_SUCCESS, status);
    EXPECT_FALSE(unread);
    EXPECT_FALSE(ahead);
    EXPECT_FALSE(pending) << "the view shows the value kept by the change it waited for";
}

// The driver as the service, started fresh (its image's own globals) on a
// stored value it takes whole: its saves keep nothing.
TEST(KeptValueStartTest, AFreshStartOnAWholeValueKeepsNothing)
{
    ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
    ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kParametersKey.c_str()));
    StoreValue(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT)}));
    const char *bin = std::getenv("GORVANE_BIN");
    std::string module = std::string(bin ? bin : ".") + "/Gorvane.so";
    PSTANDIN_DRIVER driver = nullptr;
    PSTANDIN_PORT_CLIENT client = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverModule(module.c_str(), (PCWSTR)kServiceKey.c_str(), &driver));
    ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client));
    Bytes add = Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\b", u"\\b", RPF_PERSISTENT));
    ULONG returned = 0;
    EXPECT_EQ(S_OK, StandinPortSendMessage(client, add.data(), (ULONG)add.size(), nullptr, 0, &returned));
    StandinPortDisconnect(client);
    EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver));
    ULONG type = 0, size = 0;
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(),
                                                                      (PCWSTR)kUnloaded.c_str(), &type, nullptr, 0,
                                                                      &size));
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\B", u"\\B", RPF_PERSISTENT)}),
              StoredValue());
}

// A stored value of another type than REG_BINARY holds nothing the table
// takes: nothing is loaded, and the first save keeps it, type and bytes.
TEST_F(KeptValueTest, AValueOfAnotherTypeIsKeptNotLoaded)
{
    const Bytes chain = MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT)});
    StoreValue(chain, REG_SZ);
    LoadPersistentEntries();
    EXPECT_TRUE(ListTable().empty());
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\new", u"\\n", RPF_PERSISTENT));
    ULONG type = 0, size = 0;
    Bytes kept(chain.size() + 8);
    ASSERT_EQ(STATUS_SUCCESS, StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)kUnloaded.c_str(), &type,
                                                        kept.data(), (ULONG)kept.size(), &size));
    kept.resize(size);
    EXPECT_EQ((ULONG)REG_SZ, type);
    EXPECT_EQ(chain, kept);
}

// Changes that do not reach the stored value (entries that are not
// persistent) are not failed by a save or a flush that fails.
TEST_F(KeptValueTest, ChangesOutsideTheStoredValueIgnoreItsFailures)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\kept", u"\\k", RPF_PERSISTENT));
    const Bytes stored = StoredValue();
    for (STANDIN_REGISTRY_CALL call : {StandinRegSetValueKey, StandinRegFlushKey, StandinRegCreateKey}) {
        SCOPED_TRACE(testing::Message() << "failing registry call " << (int)call);
        StandinRegistryFailCall(call, 1, STATUS_ACCESS_DENIED);
        EXPECT_EQ(STATUS_SUCCESS, Add(u"\\srv\\temp", u"\\t", RPF_ALWAYS_REPARSE));
        StandinRegistryFailCall(call, 1, STATUS_ACCESS_DENIED);
        EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\srv\\temp"));
        StandinRegistryFailCall(call, 0, 0);
        EXPECT_EQ(std::vector<Entry>{E(u"\\SRV\\KEPT", u"\\K", RPF_PERSISTENT)}, ListTable());
        EXPECT_EQ(stored, StoredValue());
    }
}

// A value the load could not read, of two good records, read by the first
// change while each of its allocations fails in turn: a failure of the read
// (the value's buffer, either record's node) refuses the change with no
// memory and leaves the value unread, so no failure point moves a stored
// record out of Velformation, and the change that finally succeeds writes
// both records with its own and keeps nothing.  An entry that is not stored,
// added while the value was unread, stays in the table at every point: a
// failed read takes out only the entries it added.
TEST_F(KeptValueTest, NoMemoryDuringAChangesReadNeverMovesAStoredRecordOut)
{
    const Bytes stored = MakeChain({MakeRecord(u"\\SRV\\A", u"\\A", RPF_PERSISTENT),
                                    MakeRecord(u"\\SRV\\B", u"\\B", RPF_PERSISTENT)});
    StoreValue(stored);
    StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)kUnloaded.c_str());
    StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(NT_SUCCESS(LoadPersistentEntries()));
    StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
    const Entry temp = E(u"\\SRV\\TEMP", u"\\T", 0);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\temp", u"\\t", 0));

    bool found = false;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    int failures = 0;
    for (ULONG n = 1; n < 40 && status != STATUS_SUCCESS; n++) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        StandinPoolFailNth(n);
        status = Add(u"\\srv\\new", u"\\n", RPF_PERSISTENT);
        bool reached = StandinPoolFailedNth(nullptr);
        StandinPoolClearFaults();
        if (!reached) {
            EXPECT_EQ(STATUS_SUCCESS, status);
            break;
        }
        failures++;
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
        EXPECT_EQ(stored, StoredValue()) << "a failed change writes nothing";
        const std::vector<Entry> table = ListTable();
        EXPECT_TRUE(!table.empty() && table.front() == temp) << "the entry added before the read stays first";
        Unloaded(&found);
        EXPECT_FALSE(found) << "nothing kept of a value read whole";
    }
    EXPECT_GE(failures, 4);   // the add's node, the key path, the value, a stored record's node
    ASSERT_EQ(STATUS_SUCCESS, status);
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\A", RPF_PERSISTENT), MakeRecord(u"\\SRV\\B", u"\\B", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT)}),
              StoredValue());
    EXPECT_EQ((std::vector<Entry>{temp, E(u"\\SRV\\A", u"\\A", RPF_PERSISTENT), E(u"\\SRV\\B", u"\\B", RPF_PERSISTENT),
                                  E(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT)}),
              ListTable());
    Unloaded(&found);
    EXPECT_FALSE(found);
}

TEST_F(KeptValueTest, AnEmptyStoredValueIsTakenWhole)
{
    StoreValue({});
    EXPECT_EQ(STATUS_SUCCESS, LoadPersistentEntries());
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\new", u"\\n", RPF_PERSISTENT));
    bool found = true;
    Unloaded(&found);
    EXPECT_FALSE(found) << "nothing of an empty value is kept";
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\NEW", u"\\N", RPF_PERSISTENT)}), StoredValue());
}

}  // namespace
