// Every failure point of every driver operation, one at a time: the 1st,
// 2nd, ... pool allocation, the 1st, 2nd, ... registry call of each kind and
// (for creates) the token calls are made to fail in turn, until the operation
// no longer reaches the next one.  After each run the operation's status is
// the one its failure gives, the table and the stored value are as the
// failure leaves them (a change whose save fails is undone, so both stay as
// they were; a change whose flush fails stands, and says so), and no pool
// block, registry or token handle is left.  Each test prints how many
// failure points it covered.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>

#include <cstdlib>
#include <functional>
#include <iostream>

using namespace gvtest;

namespace {

constexpr NTSTATUS kRegistryFault = (NTSTATUS)0xC000014DL;   // STATUS_REGISTRY_IO_FAILED
constexpr NTSTATUS kTokenFault = STATUS_ACCESS_DENIED;   // for the token calls of a create

// One failure point as it was injected, and whether the operation reached it.
struct Fault {
    enum Kind { Pool, Registry } Where;
    ULONG N = 0;
    STANDIN_REGISTRY_CALL Call = StandinRegCallKinds;
    ULONG Tag = 0;       // the failed allocation's tag (Pool)
    bool Fired = false;
    bool operator==(Kind k) const { return Fired && Where == k; }
};

std::ostream &operator<<(std::ostream &os, const Fault &f)
{
    if (f.Where == Fault::Registry) {
        os << "registry call " << f.N << " of kind " << (int)f.Call;
    } else {
        os << "allocation " << f.N << " tag '";
        for (int i = 0; i < 4; i++) os << (char)((f.Tag >> (8 * i)) & 0xFF);
        os << "'";
    }
    return os << (f.Fired ? "" : " (not reached)");
}

struct Operation {
    std::function<void()> Setup;            // the state before, made afresh for each run
    std::function<NTSTATUS()> Run;          // the operation
    std::function<void(NTSTATUS, const Fault &)> Check;
    std::function<void()> Cleanup;          // undo Setup: afterwards the state is as before Setup
};

// Runs the operation once per failure point and returns how many it reached.
// Whatever is outstanding when the sweep starts must be so after each
// cleanup: a block or key handle more is one the operation left behind.
int Sweep(const char *what, Operation op)
{
    int points = 0;
    ULONG blocks = StandinPoolOutstandingCount();
    ULONG keys = StandinRegistryOpenHandleCount();
    ULONG tokens = StandinTokenOpenHandleCount();
    auto once = [&](Fault fault) {
        op.Setup();
        ULONG before = 0;
        if (fault.Where == Fault::Pool) {
            StandinPoolFailNth(fault.N);
        } else {
            before = StandinRegistryCallCount(fault.Call);
            StandinRegistryFailCall(fault.Call, fault.N, kRegistryFault);
        }
        NTSTATUS status = op.Run();
        if (fault.Where == Fault::Pool) {
            fault.Fired = StandinPoolFailedNth(&fault.Tag);
            StandinPoolFailNth(0);
        } else {
            fault.Fired = StandinRegistryCallCount(fault.Call) - before >= fault.N;
            StandinRegistryFailCall(fault.Call, 0, 0);
        }
        op.Check(status, fault);
        op.Cleanup();
        EXPECT_EQ(blocks, StandinPoolOutstandingCount()) << what << ", " << fault << ": a block is left";
        EXPECT_EQ(keys, StandinRegistryOpenHandleCount()) << what << ", " << fault << ": a key handle is left";
        EXPECT_EQ(tokens, StandinTokenOpenHandleCount()) << what << ", " << fault << ": a token handle is left";
        if (fault.Fired) points++;
        return fault.Fired;
    };

    for (ULONG n = 1; n < 1000; n++) {
        if (!once(Fault{Fault::Pool, n})) break;
    }
    for (int call = 0; call < StandinRegCallKinds; call++) {
        for (ULONG n = 1; n < 1000; n++) {
            if (!once(Fault{Fault::Registry, n, (STANDIN_REGISTRY_CALL)call})) break;
        }
    }
    std::cout << "[ sweep    ] " << what << ": " << points << " failure points" << std::endl;
    return points;
}

class FaultSweepTest : public DriverTableTest {
protected:
    void SetUp() override
    {
        DriverTableTest::SetUp();
        Bytes value = MakeChain({MakeRecord(u"\\OLD", u"\\O", RPF_PERSISTENT)});
        oldValue_ = value;
    }

    // A table of three entries, the first two persistent, stored as such.
    void StartTable()
    {
        FreeReparseEntries();
        StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), u"Velformation");
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\alt\\docs", RPF_PERSISTENT | RPF_ALWAYS_REPARSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\home", RPF_PERSISTENT | RPF_PER_USER, UserSid(1001)));
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\other", u"\\elsewhere", 0));
        table_ = ListTable();
        value_ = StoredValue();
    }

    void ExpectTableAndValue(const std::vector<Entry> &table, const Bytes &value, const char *what, const Fault &f)
    {
        EXPECT_EQ(table, ListTable()) << what << ", " << f;
        EXPECT_EQ(value, StoredValue()) << what << ", " << f;
    }

    // A change of a persistent entry through AddReparseEntry or
    // RemoveReparseEntry: any failure before the save, or in it, fails the
    // request with its status and leaves the table and the stored value as
    // they were (room the index cannot get fails an add so); a failed flush,
    // after the release, fails the request too, since the change is not
    // known to be on disk, and the change is taken back: the table as it
    // was, the value rewritten from it (undoneValue, when that is not the
    // value before the change).  A removal that stands may find no smaller
    // block for the index: it keeps the larger one.
    void CheckChange(const char *what, NTSTATUS status, const Fault &f, const std::vector<Entry> &changed,
                     const Bytes &changedValue, bool removal = false, const Bytes *undoneValue = nullptr)
    {
        if (!f.Fired || (removal && f == Fault::Pool && f.Tag == kTagIndex)) {
            EXPECT_EQ(STATUS_SUCCESS, status) << what << ", " << f;
            ExpectTableAndValue(changed, changedValue, what, f);
        } else if (f == Fault::Registry && f.Call == StandinRegFlushKey) {
            EXPECT_EQ(kRegistryFault, status) << what << ", " << f;
            ExpectTableAndValue(table_, undoneValue != nullptr ? *undoneValue : value_, what, f);
        } else {
            EXPECT_EQ(f == Fault::Registry ? kRegistryFault : STATUS_INSUFFICIENT_RESOURCES, status) << what << ", " << f;
            ExpectTableAndValue(table_, value_, what, f);
        }
    }

    std::vector<Entry> table_;
    Bytes value_;
    Bytes oldValue_;
};

TEST_F(FaultSweepTest, Add)
{
    StartTable();
    std::vector<Entry> changed = table_;
    changed.push_back(E(u"\\NEW", u"\\N", RPF_PERSISTENT));
    Bytes r = MakeRecord(u"\\new", u"\\n", RPF_PERSISTENT);
    ASSERT_EQ(STATUS_SUCCESS, AddReparseEntry(AsRecord(r), TRUE));
    Bytes changedValue = StoredValue();
    FreeReparseEntries();

    int points = Sweep("add", {
        [&] { StartTable(); },
        [&] { return AddReparseEntry(AsRecord(r), TRUE); },
        [&](NTSTATUS s, const Fault &f) { CheckChange("add", s, f, changed, changedValue); },
        [&] { FreeReparseEntries(); },
    });
    EXPECT_GE(points, 6);   // node, key path, chain buffer; create key, set value, flush
}

TEST_F(FaultSweepTest, UpdateAndUpdateToNotPersistent)
{
    StartTable();
    for (USHORT flags : {(USHORT)(RPF_PERSISTENT), (USHORT)0}) {
        std::vector<Entry> changed = table_;
        changed[0].Flags = flags;
        Bytes r = MakeRecord(u"\\SRV\\docs", u"\\ignored", flags);
        ASSERT_EQ(STATUS_SUCCESS, AddReparseEntry(AsRecord(r), TRUE));
        Bytes changedValue = StoredValue();
        FreeReparseEntries();
        int points = Sweep(flags ? "update" : "update to not persistent", {
            [&] { StartTable(); },
            [&] { return AddReparseEntry(AsRecord(r), TRUE); },
            [&](NTSTATUS s, const Fault &f) { CheckChange("update", s, f, changed, changedValue); },
            [&] { FreeReparseEntries(); },
        });
        EXPECT_GE(points, 6);   // the record's capture, key path, chain buffer; create key, set value, flush
        StartTable();
    }
}

TEST_F(FaultSweepTest, Remove)
{
    // Removing a persistent entry rewrites the value; removing the last
    // persistent entry deletes it.
    struct Case {
        const char *what;
        std::vector<std::u16string> removed;
    } cases[] = {{"remove", {u"\\srv\\docs"}}, {"remove the last persistent entry", {u"\\srv\\docs", u"\\srv"}}};
    for (const Case &c : cases) {
        StartTable();
        Bytes sid = UserSid(1001);
        for (size_t i = 0; i + 1 < c.removed.size(); i++) ASSERT_EQ(STATUS_SUCCESS, Remove(c.removed[i]));
        const std::u16string &last = c.removed.back();
        Bytes lastSid = last == u"\\srv" ? sid : Bytes();
        ASSERT_EQ(STATUS_SUCCESS, Remove(last, 0, lastSid));
        std::vector<Entry> changed = ListTable();
        Bytes changedValue = StoredValue();

        auto setup = [&] {
            StartTable();
            for (size_t i = 0; i + 1 < c.removed.size(); i++) Remove(c.removed[i]);
            table_ = ListTable();
            value_ = StoredValue();
        };
        FreeReparseEntries();
        int points = Sweep(c.what, {
            setup,
            [&] { return Remove(last, 0, lastSid); },
            [&](NTSTATUS s, const Fault &f) { CheckChange(c.what, s, f, changed, changedValue, true); },
            [&] { FreeReparseEntries(); },
        });
        EXPECT_GE(points, 5);   // the record's capture, key path (and chain buffer); create key, set or delete value, flush
    }
}

TEST_F(FaultSweepTest, Query)
{
    StartTable();
    Bytes key(sizeof(REPARSE_RECORD), 0);
    Bytes reply(4096);
    ULONG returned = 0;
    FreeReparseEntries();
    int points = Sweep("query", {
        [&] { StartTable(); },
        [&] { return QueryReparseEntries(AsRecord(key), reply.data(), 4096, &returned); },
        [&](NTSTATUS s, const Fault &f) {
            if (f.Fired) {
                // The page, built in driver memory before it is copied out.
                EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, s) << "query, " << f;
                EXPECT_EQ(0u, returned) << "query, " << f;
            } else {
                EXPECT_EQ(STATUS_SUCCESS, s) << "query, " << f;
                EXPECT_EQ(table_, ReadChain(reply.data(), returned)) << "query, " << f;
            }
            ExpectTableAndValue(table_, value_, "query", f);
        },
        [&] { FreeReparseEntries(); },
    });
    EXPECT_EQ(1, points) << "a listing allocates its page and calls no registry routine";
}

TEST_F(FaultSweepTest, Load)
{
    StartTable();
    Bytes stored = StoredValue();
    ASSERT_FALSE(stored.empty());
    std::vector<Entry> persistent(table_.begin(), table_.begin() + 2);
    FreeReparseEntries();
    int points = Sweep("load", {
        [&] {
            FreeReparseEntries();
            StoreValue(stored);
        },
        [&] { return LoadPersistentEntries(); },
        [&](NTSTATUS s, const Fault &f) {
            std::vector<Entry> loaded = ListTable();
            if (!f.Fired) {
                EXPECT_EQ(STATUS_SUCCESS, s);
                EXPECT_EQ(persistent, loaded);
            } else if (f == Fault::Pool && (f.Tag == kTagNode || f.Tag == kTagIndex)) {
                // No node, or no room in the index, for one record: the
                // value is not read, the records before it are taken out
                // again and nothing is kept.
                EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, s) << f;
                EXPECT_EQ(std::vector<Entry>{}, loaded) << f;
                EXPECT_EQ(1u, ReadULongNoFence(&StoredValueUnread)) << f;
                EXPECT_EQ(nullptr, UnloadedValue) << f;
            } else {
                EXPECT_FALSE(NT_SUCCESS(s)) << f;
                EXPECT_EQ(std::vector<Entry>{}, loaded) << f;
                if (f == Fault::Registry) EXPECT_EQ(kRegistryFault, s) << f;
                // No memory for the key path or for the value's buffer.
                if (f == Fault::Pool) EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, s) << f;
            }
            EXPECT_EQ(stored, StoredValue()) << "loading never writes, " << f;
        },
        [&] { FreeReparseEntries(); },
    });
    EXPECT_GE(points, 6);   // key path, value buffer, two nodes; create key, two queries
}

TEST_F(FaultSweepTest, Save)
{
    StartTable();
    Bytes saved = StoredValue();
    int points = Sweep("save", {
        [&] { StoreValue(oldValue_); },
        [&] {
            AcquireTableLockExclusive(&TableLock, TRUE);
            NTSTATUS s = SavePersistentEntries();
            ReleaseTableLock(&TableLock);
            return s;
        },
        [&](NTSTATUS s, const Fault &f) {
            EXPECT_EQ(f.Fired ? oldValue_ : saved, StoredValue()) << "save, " << f;
            if (!f.Fired) EXPECT_EQ(STATUS_SUCCESS, s);
            if (f == Fault::Pool && f.Tag == kTagKeyPath) EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, s) << f;
            if (f == Fault::Pool && f.Tag == kTagGeneral) EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, s) << f;
            if (f == Fault::Registry) EXPECT_EQ(kRegistryFault, s) << f;
            EXPECT_EQ(table_, ListTable()) << "save, " << f;
        },
        [] {},
    });
    EXPECT_GE(points, 4);
}

// The first save after a load that could not take the whole value keeps
// that value under VelformationUnloaded, then rewrites Velformation.  Any
// failure on the way fails the add, which is undone: Velformation stays the
// value that was loaded short, and VelformationUnloaded is either not there
// or exactly that value; the kept copy is freed with the table either way.
TEST_F(FaultSweepTest, FirstSaveAfterALoadThatStoppedShort)
{
    const UCHAR kUnloadedName[] = "VelformationUnloaded";
    std::u16string unloadedName(kUnloadedName, kUnloadedName + sizeof(kUnloadedName) - 1);
    auto unloaded = [&](bool *found) {
        ULONG needed = 0, type = 0;
        NTSTATUS status = StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str(), &type,
                                                    nullptr, 0, &needed);
        *found = status == STATUS_BUFFER_TOO_SMALL || status == STATUS_SUCCESS;
        Bytes data(needed);
        if (needed != 0) {
            StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str(), &type, data.data(),
                                      needed, &needed);
        }
        return data;
    };
    // The second record is per-user without a SID: the load stops there.
    const Bytes stored = MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT),
                                    MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT | RPF_PER_USER),
                                    MakeRecord(u"\\C", u"\\3", RPF_PERSISTENT)});
    const std::vector<Entry> loaded = {E(u"\\A", u"\\1", RPF_PERSISTENT)};
    std::vector<Entry> changed = loaded;
    changed.push_back(E(u"\\NEW", u"\\N", RPF_PERSISTENT));
    Bytes r = MakeRecord(u"\\new", u"\\n", RPF_PERSISTENT);
    const Bytes changedValue = MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT), MakeRecord(u"\\NEW", u"\\N", RPF_PERSISTENT)});
    const Bytes loadedValue = MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT)});

    int points = Sweep("first save after a short load", {
        [&] {
            FreeReparseEntries();
            StoreValue(stored);
            EXPECT_EQ(STATUS_INVALID_PARAMETER, LoadPersistentEntries());
            table_ = ListTable();
            value_ = StoredValue();
            ASSERT_EQ(loaded, table_);
        },
        [&] { return AddReparseEntry(AsRecord(r), TRUE); },
        [&](NTSTATUS s, const Fault &f) {
            bool found = false;
            Bytes kept = unloaded(&found);
            if (!f.Fired || (f == Fault::Registry && f.Call == StandinRegFlushKey)) {
                EXPECT_TRUE(found) << f;
                EXPECT_EQ(stored, kept) << f;
            } else if (found) {
                EXPECT_EQ(stored, kept) << "written once, whole, " << f;
            }
            // A failed flush is taken back after the loaded value was kept:
            // Velformation is then the chain of the table that was loaded.
            CheckChange("first save after a short load", s, f, changed, changedValue, false, &loadedValue);
        },
        [&] {
            FreeReparseEntries();
            StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str());
        },
    });
    EXPECT_GE(points, 8);   // node, key path, chain; create key, query, two set values, flush
}

// One create built by hand, as the Filter Manager hands it to the callbacks.
struct HandCreate {
    PSTANDIN_CREATE Create = nullptr;
    PVOID Context = nullptr;
    explicit HandCreate(const char16_t *name)
    {
        STANDIN_CREATE_PARAMETERS p = {};
        p.FileName = (PCWSTR)name;
        EXPECT_EQ(STATUS_SUCCESS, StandinBuildCreate(&p, &Create));
    }
    ~HandCreate() { StandinFreeCreate(Create); }
    std::u16string Name() const
    {
        const UNICODE_STRING &n = Create->FileObject->FileName;
        return std::u16string((const char16_t *)n.Buffer, n.Length / 2);
    }
};

TEST_F(FaultSweepTest, PreCreate)
{
    StartTable();
    Bytes alice = UserSid(1001);
    PSTANDIN_PROCESS process = StandinCreateProcess((PSID)alice.data(), nullptr, 0, nullptr);
    PSTANDIN_PROCESS previous = StandinAttachProcess(process);
    std::unique_ptr<HandCreate> create;
    WriteULongNoFence(&NetworkState, 0);   // every match redirects at once

    // Alice's create of \srv\x is hers (\HOME\x) while her owner SID can be
    // read; without it the general entries apply and \srv\x passes.
    auto sweep = [&](const char *what, const char16_t *path, const char16_t *redirected,
                     const char16_t *withoutOwner) {
        int points = Sweep(what, {
            [&] { create = std::make_unique<HandCreate>(path); },
            [&] { return (NTSTATUS)PreCreateCallback(create->Create->Data, create->Create->FltObjects, &create->Context); },
            [&](NTSTATUS s, const Fault &f) {
                if (f == Fault::Pool && f.Tag == kTagName) {
                    EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, (FLT_PREOP_CALLBACK_STATUS)s) << what << ", " << f;
                    EXPECT_EQ(std::u16string(path), create->Name()) << what << ", " << f;
                } else {
                    // Any other failure (the name query's block) leaves the
                    // redirection as it is: the file object's name is used.
                    EXPECT_EQ(FLT_PREOP_COMPLETE, (FLT_PREOP_CALLBACK_STATUS)s) << what << ", " << f;
                    EXPECT_EQ(std::u16string(redirected), create->Name()) << what << ", " << f;
                }
                ExpectTableAndValue(table_, value_, what, f);
            },
            [&] { create.reset(); },
        });
        EXPECT_GE(points, 2) << what;   // the name information, the redirected name

        // The token: when it cannot be opened or read, there is no owner SID.
        ULONG blocks = StandinPoolOutstandingCount();
        for (int query = 0; query < 2; query++) {
            create = std::make_unique<HandCreate>(path);
            if (query) StandinTokenFailQuery(1, kTokenFault);
            else StandinTokenFailOpen(1, kTokenFault);
            FLT_PREOP_CALLBACK_STATUS s = PreCreateCallback(create->Create->Data, create->Create->FltObjects, &create->Context);
            StandinTokenFailOpen(0, 0);
            StandinTokenFailQuery(0, 0);
            EXPECT_EQ(withoutOwner ? FLT_PREOP_COMPLETE : FLT_PREOP_SUCCESS_NO_CALLBACK, s) << what;
            EXPECT_EQ(std::u16string(withoutOwner ? withoutOwner : path), create->Name()) << what;
            EXPECT_EQ(0u, StandinTokenOpenHandleCount());
            create.reset();
            EXPECT_EQ(blocks, StandinPoolOutstandingCount()) << what;
        }
        std::cout << "[ sweep    ] " << what << ": 2 token failure points" << std::endl;
    };
    sweep("pre-create of a per-user entry", u"\\srv\\x", u"\\HOME\\x", nullptr);
    sweep("pre-create of a general entry", u"\\srv\\docs\\x", u"\\HOME\\docs\\x", u"\\ALT\\DOCS\\x");

    StandinAttachProcess(previous);
    StandinDestroyProcess(process);
    FreeReparseEntries();
}

TEST_F(FaultSweepTest, PostCreate)
{
    FreeReparseEntries();
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\alt\\docs", 0));
    table_ = ListTable();
    value_ = StoredValue();
    std::unique_ptr<HandCreate> create;
    for (NTSTATUS outcome : {STATUS_BAD_NETWORK_PATH, STATUS_SUCCESS}) {
        FilterMode = 1;
        int points = Sweep(outcome == STATUS_SUCCESS ? "post-create" : "post-create with the fallback", {
            [&] {
                WriteULongNoFence(&NetworkState, 1);
                create = std::make_unique<HandCreate>(u"\\srv\\docs\\x");
                ASSERT_EQ(FLT_PREOP_SUCCESS_WITH_CALLBACK,
                          PreCreateCallback(create->Create->Data, create->Create->FltObjects, &create->Context));
                create->Create->Data->IoStatus.Status = outcome;
            },
            [&] {
                return (NTSTATUS)PostCreateCallback(create->Create->Data, create->Create->FltObjects, create->Context, 0);
            },
            [&](NTSTATUS s, const Fault &f) {
                EXPECT_EQ(FLT_POSTOP_FINISHED_PROCESSING, (FLT_POSTOP_CALLBACK_STATUS)s) << f;
                bool fellBack = outcome == STATUS_BAD_NETWORK_PATH;
                EXPECT_EQ(fellBack ? u"\\ALT\\DOCS\\x" : u"\\srv\\docs\\x", create->Name()) << f;
                EXPECT_EQ(fellBack ? STATUS_REPARSE : STATUS_SUCCESS, create->Create->Data->IoStatus.Status) << f;
                ExpectTableAndValue(table_, value_, "post-create", f);
            },
            [&] { create.reset(); },
        });
        EXPECT_EQ(0, points) << "the post-create allocates nothing and calls no registry routine";
    }
    FilterMode = 0;
    FreeReparseEntries();
}

std::string ModulePath()
{
    const char *bin = std::getenv("GORVANE_BIN");
    return std::string(bin ? bin : ".") + "/Gorvane.so";
}

NTSTATUS StartModule(PSTANDIN_DRIVER *driver)
{
    return StandinLoadDriverModule(ModulePath().c_str(), (PCWSTR)kServiceKey.c_str(), driver);
}

// DriverEntry and the connection, with the driver module loaded by the
// stand-in's loader as the service is (fresh globals at every load): whatever fails, either the start succeeds with
// all the stored entries or none of them (the value left unread, as when no
// memory for one entry's node) or it fails and nothing of the driver is left.
class LoadedFaultSweepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kParametersKey.c_str()));
        ULONG mode = 1;
        ASSERT_EQ(STATUS_SUCCESS,
                  StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"FilterMode", REG_DWORD, &mode, 4));
        stored_ = MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT), MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT),
                             MakeRecord(u"\\C", u"\\3", RPF_PERSISTENT)});
        StoreValue(stored_);
    }

    // The entries through the port, page by page.
    static std::vector<Entry> ListThroughPort()
    {
        PSTANDIN_PORT_CLIENT client = nullptr;
        EXPECT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client));
        if (client == nullptr) return {};
        Bytes request = Request(CMD_QUERY_FILTERS, Bytes(10, 0));
        Bytes reply(4096);
        ULONG returned = 0;
        std::vector<Entry> all;
        if (StandinPortSendMessage(client, request.data(), (ULONG)request.size(), reply.data(), 4096, &returned) ==
            S_OK) {
            all = ReadChain(reply.data(), returned);
        }
        StandinPortDisconnect(client);
        return all;
    }

    Bytes stored_;
    PSTANDIN_DRIVER driver_ = nullptr;
};

TEST_F(LoadedFaultSweepTest, DriverEntry)
{
    std::vector<Entry> all = {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2), E(u"\\C", u"\\3", 2)};
    int points = Sweep("DriverEntry", {
        [&] { driver_ = nullptr; },
        [&] { return StartModule(&driver_); },
        [&](NTSTATUS s, const Fault &f) {
            EXPECT_EQ(stored_, StoredValue()) << "a start never writes, " << f;
            if (!NT_SUCCESS(s)) {
                EXPECT_TRUE(f.Fired) << f;
                EXPECT_EQ(nullptr, driver_) << f;
                // Only the path copy, the FilterMode key path and the port's
                // security descriptor end a start.
                EXPECT_TRUE(f == Fault::Pool) << f;
                PSTANDIN_PORT_CLIENT client = nullptr;
                EXPECT_NE(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client)) << "no port is left, " << f;
                return;
            }
            ASSERT_NE(nullptr, driver_) << f;
            std::vector<Entry> loaded = ListThroughPort();
            if (!loaded.empty()) EXPECT_EQ(all, loaded) << f;
            if (!f.Fired) EXPECT_EQ(all, loaded);
            if (f == Fault::Pool && (f.Tag == kTagNode || f.Tag == kTagIndex)) {
                EXPECT_EQ(std::vector<Entry>{}, loaded) << f;
            }
        },
        [&] {
            if (driver_ != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
            driver_ = nullptr;
        },
    });
    EXPECT_GE(points, 10);
}

TEST_F(LoadedFaultSweepTest, Connect)
{
    ASSERT_EQ(STATUS_SUCCESS, StartModule(&driver_));
    PSTANDIN_PORT_CLIENT client = nullptr;
    int points = Sweep("connect", {
        [&] { client = nullptr; },
        [&] { return (NTSTATUS)StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client); },
        [&](NTSTATUS s, const Fault &f) {
            if (f == Fault::Pool && f.Tag == kTagGeneral) {
                EXPECT_EQ((NTSTATUS)0x800705AA, s) << "the cookie, " << f;
                EXPECT_EQ(nullptr, client) << f;
            } else {
                EXPECT_EQ(S_OK, s) << f;
            }
            // Whatever happened, the next client connects and is served.
            if (client != nullptr) StandinPortDisconnect(client);
            client = nullptr;
            EXPECT_EQ(3u, ListThroughPort().size()) << f;
        },
        [] {},
    });
    EXPECT_GE(points, 1);
    EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
    driver_ = nullptr;
}

}  // namespace
