// The commit path through the port: every client is told exactly what the
// table holds and what the registry keeps, also after a power cut.
//
// - Two requests of one client (two threads on one connection, as the
//   platform delivers them) never share a flush: the second waits for the
//   first's commit, so a flush never makes another request's change durable.
// - A stored value that the start could not read is read and loaded by the
//   first change that reaches it, never overwritten unread; while it still
//   cannot be read such a change is refused, and other changes go on.
// - Kept records never block: a change that does not reach the stored value
//   never touches the registry; a value loaded short is kept beside the
//   values kept already; a repeated identity in a stored chain is kept.
// - No registry call at all when nothing stored changes.
// - A change whose flush and undo the registry refused leaves the registry
//   at the next commit, once; a write-back between a save and its failed
//   flush never makes the refused change durable.
// - A stored add that fails leaves no index behind in an empty table, and a
//   change holds the table, whenever it holds it, exclusive.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>
#include <standin/verify.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <stdlib.h>

#include "gorvanediagnose.h"

using namespace gvtest;

namespace {

constexpr HRESULT kRegistryIoFailed = (HRESULT)0x800703F8;
constexpr HRESULT kAccessDenied = (HRESULT)0x80070005;
constexpr HRESULT kInsufficientResources = (HRESULT)0x800705AA;

// A one-shot signal that a thread can wait for, for a bounded time.
class Signal {
public:
    void Raise()
    {
        std::lock_guard<std::mutex> guard(lock_);
        raised_ = true;
        changed_.notify_all();
    }
    bool WaitFor(std::chrono::milliseconds bound)
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [this] { return raised_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// Runs WhileHeld on the delivering thread at the first call of one platform
// routine.
struct Hold {
    const char *Routine;
    std::function<void()> WhileHeld;
    bool Reached = false;
};

void HoldAt(PVOID context, PCSTR routine, ULONG)
{
    Hold *h = (Hold *)context;
    if (h->Reached || std::strcmp(routine, h->Routine) != 0) return;
    h->Reached = true;
    h->WhileHeld();
}

// The driver started as the service over a registry kept in a database, so
// that a power cut (what was not flushed is lost) can be shown.
class CommitPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "gorvane-commit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        database_ = directory_ + "/registry.db";
        StandinRegistrySetLazyFlush(0);
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryOpenDatabase(database_.c_str()));
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        Start();
    }

    void TearDown() override
    {
        Stop();
        StandinRegistryCloseDatabase();
        StandinRegistrySetLazyFlush(5000);
        std::filesystem::remove_all(directory_);
    }

    void Start()
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey.c_str(), &driver_));
        ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_));
    }

    void Stop() { StopLoadedDriver(client_, driver_); }

    void Restart()
    {
        Stop();
        Start();
    }

    // The driver stopped, the power cut (whatever was not flushed is gone),
    // the machine booted again and the driver started.
    void PowerCutAndBoot()
    {
        Stop();
        StandinRegistryCutPower();
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryOpenDatabase(database_.c_str()));
        Start();
    }

    HRESULT Send(const Bytes &message)
    {
        ULONG bytes = 0;
        return StandinPortSendMessage(client_, message.data(), (ULONG)message.size(), nullptr, 0, &bytes);
    }

    HRESULT SendHeld(const Bytes &message, Hold &hold)
    {
        std::unique_ptr<UCHAR[]> block(new UCHAR[message.size()]);
        std::memcpy(block.get(), message.data(), message.size());
        ULONG bytes = 0;
        return StandinPortSendMessageLive(client_, block.get(), (ULONG)message.size(), nullptr, 0, &bytes, HoldAt,
                                          &hold);
    }

    static Bytes SetRequest(const std::u16string &filter, const std::u16string &reparse, USHORT flags)
    {
        return Request(CMD_SET_FILTER, MakeRecord(filter, reparse, flags));
    }

    HRESULT Set(const std::u16string &filter, const std::u16string &reparse, USHORT flags)
    {
        return Send(SetRequest(filter, reparse, flags));
    }

    HRESULT Unset(const std::u16string &filter) { return Send(Request(CMD_REMOVE_FILTER, MakeRecord(filter, u"", 0, {}, true))); }

    std::vector<Entry> List() { return ListThroughPort(client_); }

    static Bytes Value(const std::u16string &name, bool *found, ULONG *type = nullptr)
    {
        ULONG needed = 0, valueType = 0;
        NTSTATUS status = StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)name.c_str(), &valueType,
                                                    nullptr, 0, &needed);
        *found = status == STATUS_BUFFER_TOO_SMALL || status == STATUS_SUCCESS;
        Bytes data(needed);
        if (needed != 0) {
            EXPECT_EQ(STATUS_SUCCESS, StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)name.c_str(),
                                                                &valueType, data.data(), needed, &needed));
        }
        if (type != nullptr) *type = valueType;
        return data;
    }

    static bool Contains(const std::vector<Entry> &entries, const std::u16string &filter)
    {
        for (const Entry &e : entries) {
            if (e.Filter == filter) return true;
        }
        return false;
    }

    // Every registry call the driver can make, counted together.
    static ULONG RegistryCalls()
    {
        return StandinRegistryCallCount(StandinRegCreateKey) + StandinRegistryCallCount(StandinRegQueryValueKey) +
               StandinRegistryCallCount(StandinRegSetValueKey) + StandinRegistryCallCount(StandinRegDeleteValueKey) +
               StandinRegistryCallCount(StandinRegFlushKey);
    }

    std::string directory_;
    std::string database_;
    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

// Request A (a persistent add) is held at its flush; meanwhile request B of
// the same client (another thread on the same connection) adds another
// persistent entry, and B's flush fails after A's has run.  Whatever order
// the driver lets them take, each client is told what the table holds and
// what a power cut leaves on disk: on a tree where B's save could slip in
// between A's save and A's flush, A's flush made B's change durable while B
// was told it failed.
TEST_F(CommitPathTest, TwoRequestsOfOneClientNeverShareAFlush)
{
    ASSERT_EQ(S_OK, Set(u"\\srv\\docs", u"\\??\\C:\\docs", RPF_PERSISTENT));

    Signal bAtFlush, aDone;
    HRESULT hrB = (HRESULT)0x80004005;
    bool bReachedFlushWhileAHeld = false;
    std::optional<std::thread> b;
    Hold holdB{"ZwFlushKey", [&] {
                   bAtFlush.Raise();
                   aDone.WaitFor(std::chrono::seconds(5));
               }};
    Hold holdA{"ZwFlushKey", [&] {
                   // A's flush is the next one, B's the one after it.
                   StandinRegistryFailCall(StandinRegFlushKey, 2, STATUS_REGISTRY_IO_FAILED);
                   b.emplace([&] { hrB = SendHeld(SetRequest(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT), holdB); });
                   bReachedFlushWhileAHeld = bAtFlush.WaitFor(std::chrono::milliseconds(1000));
               }};
    HRESULT hrA = SendHeld(SetRequest(u"\\srv\\a", u"\\??\\C:\\a", RPF_PERSISTENT), holdA);
    aDone.Raise();
    b->join();
    StandinRegistryFailCall(StandinRegFlushKey, 0, 0);

    EXPECT_FALSE(bReachedFlushWhileAHeld) << "B saved and flushed while A's commit was under way";
    EXPECT_EQ(S_OK, hrA);
    EXPECT_EQ(kRegistryIoFailed, hrB) << "B's flush was made to fail";

    const auto table = List();
    PowerCutAndBoot();
    const auto durable = List();
    for (const auto &[filter, hr] : {std::pair{std::u16string(u"\\SRV\\A"), hrA}, std::pair{std::u16string(u"\\SRV\\B"), hrB}}) {
        std::string name(filter.begin(), filter.end());
        EXPECT_EQ(hr == S_OK, Contains(table, filter)) << name << ": the table and what the client was told";
        EXPECT_EQ(hr == S_OK, Contains(durable, filter)) << name << ": the disk after a power cut";
    }
    EXPECT_TRUE(Contains(durable, u"\\SRV\\DOCS"));
}

// Each kind of change whose flush fails, then a power cut at once: the
// client was told it failed, the table never showed it, the disk does not
// hold it.  Each kind that succeeds is in the table and on disk.
TEST_F(CommitPathTest, WhatEachClientIsToldIsWhatAPowerCutLeaves)
{
    ASSERT_EQ(S_OK, Set(u"\\srv\\a", u"\\??\\C:\\a", RPF_PERSISTENT));
    ASSERT_EQ(S_OK, Set(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT));
    const auto before = List();

    struct Case {
        const char *what;
        std::function<HRESULT()> change;
        std::vector<Entry> after;
    } const cases[] = {
        {"an add", [&] { return Set(u"\\srv\\new", u"\\??\\C:\\n", RPF_PERSISTENT); },
         {before[0], before[1], E(u"\\SRV\\NEW", u"\\??\\C:\\N", RPF_PERSISTENT)}},
        {"an update", [&] { return Set(u"\\srv\\a", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE); },
         {E(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT | RPF_ALWAYS_REPARSE), before[1]}},
        {"a removal", [&] { return Unset(u"\\srv\\a"); }, {before[1]}},
    };
    for (const Case &c : cases) {
        StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
        EXPECT_EQ(kRegistryIoFailed, c.change()) << c.what;
        StandinRegistryFailCall(StandinRegFlushKey, 0, 0);
        EXPECT_EQ(before, List()) << c.what;
        PowerCutAndBoot();
        EXPECT_EQ(before, List()) << c.what << ": after a power cut";

        EXPECT_EQ(S_OK, c.change()) << c.what;
        EXPECT_EQ(c.after, List()) << c.what;
        PowerCutAndBoot();
        EXPECT_EQ(c.after, List()) << c.what << ": after a power cut";

        // Back to the table before, for the next case.
        for (const Entry &e : c.after) EXPECT_EQ(S_OK, Unset(e.Filter));
        for (const Entry &e : before) EXPECT_EQ(S_OK, Set(e.Filter, e.Reparse, e.Flags));
        ASSERT_EQ(before, List());
    }
}

// A start that could not read the stored value moves nothing: the first
// change that reaches the stored value reads and loads it first, so the
// stored entries stay active and stored; while the value still cannot be
// read, such a change is refused with the read's status, and changes of
// entries that are not stored go on.  The driver's state view says so.
TEST_F(CommitPathTest, AnUnreadValueIsLoadedBeforeItIsWrittenNeverOverwritten)
{
    ASSERT_EQ(S_OK, Set(u"\\srv\\a", u"\\??\\C:\\a", RPF_PERSISTENT));
    ASSERT_EQ(S_OK, Set(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT));
    const auto stored = List();
    bool found = false;
    const Bytes value = Value(u"Velformation", &found);

    // The boot's read of the value is refused.
    Stop();
    StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
    Start();
    StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
    EXPECT_TRUE(List().empty());
    GORVANE_DIAGNOSTIC_STATE state;
    ASSERT_EQ(STATUS_SUCCESS, DiagnoseState(&state));
    EXPECT_EQ(1u, state.StoredValueUnread);

    // Still unreadable: refused, nothing written.
    EXPECT_EQ(S_OK, Set(u"\\srv\\temp", u"\\??\\C:\\t", 0)) << "an entry that is not stored";
    StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(kAccessDenied, Set(u"\\srv\\new", u"\\??\\C:\\n", RPF_PERSISTENT));
    StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(kAccessDenied, Unset(u"\\srv\\a"));
    StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
    EXPECT_EQ(std::vector<Entry>{E(u"\\SRV\\TEMP", u"\\??\\C:\\T", 0)}, List());
    EXPECT_EQ(value, Value(u"Velformation", &found));

    // Readable again: the stored entries come back before the change.
    EXPECT_EQ(S_OK, Set(u"\\srv\\new", u"\\??\\C:\\n", RPF_PERSISTENT));
    ASSERT_EQ(STATUS_SUCCESS, DiagnoseState(&state));
    EXPECT_EQ(0u, state.StoredValueUnread);
    std::vector<Entry> expected = {E(u"\\SRV\\TEMP", u"\\??\\C:\\T", 0)};
    expected.insert(expected.end(), stored.begin(), stored.end());
    expected.push_back(E(u"\\SRV\\NEW", u"\\??\\C:\\N", RPF_PERSISTENT));
    EXPECT_EQ(expected, List());
    Value(u"VelformationUnloaded", &found);
    EXPECT_FALSE(found) << "the value was loaded whole: nothing to keep";
    PowerCutAndBoot();
    expected.erase(expected.begin());
    EXPECT_EQ(expected, List());
}

// A value kept by an earlier boot never blocks a later one: the later
// boot's short value is kept beside it; changes of entries that are not
// stored never touch the registry.
TEST_F(CommitPathTest, KeptValuesNeverBlockAChange)
{
    const Bytes earlier = {1, 2, 3};
    ASSERT_EQ(STATUS_SUCCESS, StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"VelformationUnloaded",
                                                      REG_BINARY, earlier.data(), (ULONG)earlier.size()));
    const Bytes shortValue = MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                                        MakeRecord(u"\\SRV\\B", u"\\??\\C:\\B", RPF_PERSISTENT | RPF_PER_USER)});
    StoreValue(shortValue);
    Restart();
    ASSERT_EQ(std::vector<Entry>{E(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT)}, List());
    GORVANE_DIAGNOSTIC_STATE state;
    ASSERT_EQ(STATUS_SUCCESS, DiagnoseState(&state));
    EXPECT_EQ(1u, state.KeptValuePending);

    ULONG calls = RegistryCalls();
    EXPECT_EQ(S_OK, Set(u"\\srv\\x", u"\\??\\C:\\x", 0));
    EXPECT_EQ(S_OK, Unset(u"\\srv\\x"));
    EXPECT_EQ(calls, RegistryCalls()) << "an entry that is not stored never reaches the registry";

    EXPECT_EQ(S_OK, Set(u"\\srv\\y", u"\\??\\C:\\y", RPF_PERSISTENT));
    bool found = false;
    EXPECT_EQ(earlier, Value(u"VelformationUnloaded", &found));
    EXPECT_EQ(shortValue, Value(u"VelformationUnloaded2", &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\Y", u"\\??\\C:\\Y", RPF_PERSISTENT)}),
              Value(u"Velformation", &found));
    ASSERT_EQ(STATUS_SUCCESS, DiagnoseState(&state));
    EXPECT_EQ(0u, state.KeptValuePending);
}

// A stored chain that holds one identity twice: the second record replaces
// the first's flags, as a load does, and the whole value is kept, so the
// second record's reparse name is not lost at the first save.
TEST_F(CommitPathTest, ARepeatedIdentityInAStoredChainIsKept)
{
    const Bytes twice = MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\FIRST", RPF_PERSISTENT),
                                   MakeRecord(u"\\SRV\\A", u"\\??\\C:\\SECOND", RPF_PERSISTENT | RPF_ALWAYS_REPARSE)});
    StoreValue(twice);
    Restart();
    EXPECT_EQ(std::vector<Entry>{E(u"\\SRV\\A", u"\\??\\C:\\FIRST", RPF_PERSISTENT | RPF_ALWAYS_REPARSE)}, List());

    EXPECT_EQ(S_OK, Set(u"\\srv\\new", u"\\??\\C:\\n", RPF_PERSISTENT));
    bool found = false;
    EXPECT_EQ(twice, Value(u"VelformationUnloaded", &found));
    EXPECT_TRUE(found);
}

// Nothing stored changes: no registry call, so no flush.  An update that
// gives a persistent entry the flags it has, and any change of an entry
// that is not persistent before or after it.
TEST_F(CommitPathTest, NothingStoredChangedMeansNoRegistryCall)
{
    ASSERT_EQ(S_OK, Set(u"\\srv\\p", u"\\??\\C:\\p", RPF_PERSISTENT));
    struct Case {
        const char *what;
        std::function<HRESULT()> change;
    } const cases[] = {
        {"a persistent entry given its own flags", [&] { return Set(u"\\srv\\p", u"", RPF_PERSISTENT); }},
        {"an add that is not stored", [&] { return Set(u"\\srv\\t", u"\\??\\C:\\t", 0); }},
        {"its update", [&] { return Set(u"\\srv\\t", u"", RPF_ALWAYS_REPARSE); }},
        {"its removal", [&] { return Unset(u"\\srv\\t"); }},
    };
    for (const Case &c : cases) {
        ULONG calls = RegistryCalls();
        EXPECT_EQ(S_OK, c.change()) << c.what;
        EXPECT_EQ(calls, RegistryCalls()) << c.what;
    }
    ULONG flushes = StandinRegistryCallCount(StandinRegFlushKey);
    EXPECT_EQ(S_OK, Set(u"\\srv\\p", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE));
    EXPECT_EQ(1u, StandinRegistryCallCount(StandinRegFlushKey) - flushes) << "a change of the stored value flushes";
}

// At the first flush of a request, another key's change writes every
// pending change back to the disk; then that flush, and with RefuseEvery
// each one after it, is refused.
struct WriteBackBeforeFlush {
    bool RefuseEvery = false;
    int Flushes = 0;
};

void WriteBackAtFlush(PVOID context, PCSTR routine, ULONG)
{
    WriteBackBeforeFlush *w = (WriteBackBeforeFlush *)context;
    if (std::strcmp(routine, "ZwFlushKey") != 0) return;
    if (++w->Flushes == 1) {
        ULONG one = 1;
        EXPECT_EQ(STATUS_SUCCESS, StandinRegistrySetValue((PCWSTR)u"\\REGISTRY\\MACHINE\\SOFTWARE\\Elsewhere",
                                                          u"Setting", REG_DWORD, &one, 4));
    }
    if (w->Flushes == 1 || w->RefuseEvery) StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
}

// The registry's copy refused its undo (the flush failed, then the rewrite
// of the table's chain): the copy holds a change the client was told failed,
// until a commit writes the table's chain and flushes it.  The first commit
// that succeeds in writing it, a stored change or any other, ends that; the
// commits after it write nothing.  A repair that fails is left to the next
// commit, and the change that carried it goes on.  And when the registry
// wrote its hives back between a save and the flush that then failed, the
// undo is flushed at once, or, when that flush is refused, the next commit
// takes the change out: a power cut then leaves what the client was told.
TEST_F(CommitPathTest, ARefusedUndoLeavesTheRegistryAtTheNextCommitOnce)
{
    ASSERT_EQ(S_OK, Set(u"\\srv\\a", u"\\??\\C:\\a", RPF_PERSISTENT));
    bool found = false;
    const Bytes stored = Value(u"Velformation", &found);
    GORVANE_DIAGNOSTIC_STATE state;
    auto ahead = [&] {
        EXPECT_EQ(STATUS_SUCCESS, DiagnoseState(&state));
        return state.StoredValueAhead;
    };
    auto refuseFlush = [] { StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED); };
    auto refuseFlushAndUndo = [] {
        StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
        StandinRegistryFailCall(StandinRegSetValueKey, 2, STATUS_REGISTRY_IO_FAILED);
    };
    auto clearFaults = [] {
        StandinRegistryFailCall(StandinRegFlushKey, 0, 0);
        StandinRegistryFailCall(StandinRegSetValueKey, 0, 0);
    };
    auto noRegistryCall = [&](const char *what) {
        ULONG calls = RegistryCalls();
        EXPECT_EQ(S_OK, Set(u"\\srv\\t", u"\\??\\C:\\t", 0)) << what;
        EXPECT_EQ(S_OK, Unset(u"\\srv\\t")) << what;
        EXPECT_EQ(calls, RegistryCalls()) << what << ": changes of an entry that is not stored";
    };

    // The flush refused, the undo taken: the copy is the table's again.
    refuseFlush();
    EXPECT_EQ(kRegistryIoFailed, Set(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT));
    clearFaults();
    EXPECT_EQ(0u, ahead()) << "the undo was written and flushed";
    EXPECT_EQ(stored, Value(u"Velformation", &found));
    noRegistryCall("after an undo that stood");

    // The undo refused too; a stored change that succeeds writes the table's
    // chain, and nothing is left to repair.
    refuseFlushAndUndo();
    EXPECT_EQ(kRegistryIoFailed, Set(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT));
    clearFaults();
    EXPECT_EQ(1u, ahead());
    EXPECT_NE(stored, Value(u"Velformation", &found)) << "the registry's copy holds the refused add";
    EXPECT_EQ(S_OK, Set(u"\\srv\\a", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE));
    EXPECT_EQ(0u, ahead()) << "a stored change wrote the table's chain";
    const Bytes updated = Value(u"Velformation", &found);
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT | RPF_ALWAYS_REPARSE)}), updated);
    noRegistryCall("after a stored change that ended the repair");

    // The undo refused; the next change, of an entry that is not stored,
    // repairs (one write, one flush), and the one after it writes nothing.
    refuseFlushAndUndo();
    EXPECT_EQ(kRegistryIoFailed, Set(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT));
    clearFaults();
    EXPECT_EQ(1u, ahead());
    ULONG writes = StandinRegistryCallCount(StandinRegSetValueKey);
    ULONG flushes = StandinRegistryCallCount(StandinRegFlushKey);
    EXPECT_EQ(S_OK, Set(u"\\srv\\t", u"\\??\\C:\\t", 0));
    EXPECT_EQ(1u, StandinRegistryCallCount(StandinRegSetValueKey) - writes);
    EXPECT_EQ(1u, StandinRegistryCallCount(StandinRegFlushKey) - flushes);
    EXPECT_EQ(updated, Value(u"Velformation", &found));
    EXPECT_EQ(0u, ahead()) << "the repair stood";
    ULONG calls = RegistryCalls();
    EXPECT_EQ(S_OK, Unset(u"\\srv\\t"));
    EXPECT_EQ(calls, RegistryCalls()) << "a repair that stood is not made again";

    // The undo refused, then the repair's flush: the change that carried the
    // repair succeeds, the copy is still ahead, and the next commit repairs.
    refuseFlushAndUndo();
    EXPECT_EQ(kRegistryIoFailed, Set(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT));
    clearFaults();
    refuseFlush();
    EXPECT_EQ(S_OK, Set(u"\\srv\\t", u"\\??\\C:\\t", 0)) << "a failed repair is not the change's failure";
    clearFaults();
    EXPECT_EQ(1u, ahead()) << "the repair's flush failed";
    EXPECT_EQ(S_OK, Unset(u"\\srv\\t"));
    EXPECT_EQ(0u, ahead());
    EXPECT_EQ(updated, Value(u"Velformation", &found));

    // The registry writes its hives back (here for another key's change)
    // after the save and before the flush, which then fails: the refused
    // add reached the disk, and only the undo's own flush takes it off.
    // When that flush is refused as well, the copy on disk is ahead, and the
    // next commit takes the add out.
    const std::vector<Entry> table = {E(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT | RPF_ALWAYS_REPARSE)};
    for (bool undoFlushRefused : {false, true}) {
        SCOPED_TRACE(undoFlushRefused ? "the undo's flush refused" : "the undo's flush stands");
        WriteBackBeforeFlush hook;
        hook.RefuseEvery = undoFlushRefused;
        Bytes message = SetRequest(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT);
        ULONG bytes = 0;
        EXPECT_EQ(kRegistryIoFailed, StandinPortSendMessageLive(client_, message.data(), (ULONG)message.size(),
                                                                nullptr, 0, &bytes, WriteBackAtFlush, &hook));
        clearFaults();
        EXPECT_EQ(2, hook.Flushes) << "the change's flush and the undo's";
        EXPECT_EQ(table, List());
        EXPECT_EQ(undoFlushRefused ? 1u : 0u, ahead());
        if (undoFlushRefused) {
            ULONG flushes = StandinRegistryCallCount(StandinRegFlushKey);
            EXPECT_EQ(S_OK, Set(u"\\srv\\t", u"\\??\\C:\\t", 0));
            EXPECT_EQ(S_OK, Unset(u"\\srv\\t"));
            EXPECT_EQ(1u, StandinRegistryCallCount(StandinRegFlushKey) - flushes) << "one repair";
            EXPECT_EQ(0u, ahead());
        }
        PowerCutAndBoot();
        EXPECT_EQ(table, List()) << "what a power cut leaves is what the client was told";
    }
}

// A stored add into the empty table makes room in the index (its first
// block) before it writes anything; when the write fails at any step, the
// empty table holds no index again, no node and no key path.
TEST_F(CommitPathTest, AFailedStoredAddLeavesNoIndexInTheEmptyTable)
{
    struct Case {
        const char *what;
        std::function<void()> refuse;
        HRESULT hr;
    } const cases[] = {
        {"no memory for the key path", [] { StandinPoolFailTag(kTagKeyPath, TRUE); }, kInsufficientResources},
        {"the key refused", [] { StandinRegistryFailCall(StandinRegCreateKey, 1, STATUS_ACCESS_DENIED); },
         kAccessDenied},
        {"the save refused", [] { StandinRegistryFailCall(StandinRegSetValueKey, 1, STATUS_REGISTRY_IO_FAILED); },
         kRegistryIoFailed},
        {"the flush refused", [] { StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED); },
         kRegistryIoFailed},
        {"the flush and its undo refused",
         [] {
             StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
             StandinRegistryFailCall(StandinRegDeleteValueKey, 1, STATUS_REGISTRY_IO_FAILED);
         },
         kRegistryIoFailed},
    };
    ASSERT_EQ(0u, StandinPoolOutstandingByTag(kTagIndex));
    for (const Case &c : cases) {
        c.refuse();
        EXPECT_EQ(c.hr, Set(u"\\srv\\a", u"\\??\\C:\\a", RPF_PERSISTENT)) << c.what;
        StandinPoolFailTag(kTagKeyPath, FALSE);
        for (STANDIN_REGISTRY_CALL call : {StandinRegCreateKey, StandinRegSetValueKey, StandinRegDeleteValueKey,
                                           StandinRegFlushKey}) {
            StandinRegistryFailCall(call, 0, 0);
        }
        EXPECT_TRUE(List().empty()) << c.what;
        EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagIndex)) << c.what << ": the empty table holds no index";
        EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagNode)) << c.what;
        EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagKeyPath)) << c.what;
    }
    // The same add, not refused, takes the index's first block.
    EXPECT_EQ(S_OK, Set(u"\\srv\\a", u"\\??\\C:\\a", RPF_PERSISTENT));
    EXPECT_EQ(1u, StandinPoolOutstandingByTag(kTagIndex));
}

// Counts, on the delivering thread, the platform calls a change makes while
// it holds the table, and those at which it holds it only shared.
struct TableHoldWatch {
    int Held = 0;
    int Shared = 0;
};
thread_local bool tWatching = false;

void WatchTableHold(PVOID context, PCSTR, ULONG)
{
    if (tWatching) return;
    tWatching = true;
    TableHoldWatch *w = (TableHoldWatch *)context;
    if (ExIsResourceAcquiredSharedLite(&TableLock) != 0) {
        w->Held++;
        if (!ExIsResourceAcquiredExclusiveLite(&TableLock)) w->Shared++;
    }
    tWatching = false;
}

// Every kind of change holds the table exclusive whenever it holds it: stored
// adds into the empty table (the index's first block) and on while the index
// grows, an update, an add and a removal of an entry that is not stored, a
// stored add whose flush fails and is taken back, and stored removals down to
// the empty table.  No create or listing runs beside them, so any shared hold
// seen is the change's own.
TEST_F(CommitPathTest, AChangeHoldsTheTableOnlyExclusive)
{
    struct Change {
        std::string what;
        Bytes request;
        bool flushRefused;
    };
    auto removal = [](const std::u16string &filter) {
        return Request(CMD_REMOVE_FILTER, MakeRecord(filter, u"", 0, {}, true));
    };
    std::vector<Change> changes;
    for (char16_t c = u'a'; c <= u'f'; c++) {
        changes.push_back({"a stored add of " + std::string(1, (char)c),
                           SetRequest(u"\\srv\\" + std::u16string(1, c), u"\\??\\C:\\x", RPF_PERSISTENT), false});
    }
    changes.push_back({"an update", SetRequest(u"\\srv\\a", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE), false});
    changes.push_back({"an add that is not stored", SetRequest(u"\\srv\\t", u"\\??\\C:\\t", 0), false});
    changes.push_back({"its removal", removal(u"\\srv\\t"), false});
    changes.push_back({"a stored add whose flush fails", SetRequest(u"\\srv\\g", u"\\??\\C:\\g", RPF_PERSISTENT), true});
    for (char16_t c = u'a'; c <= u'f'; c++) {
        changes.push_back({"the stored removal of " + std::string(1, (char)c), removal(u"\\srv\\" + std::u16string(1, c)),
                           false});
    }
    for (Change &c : changes) {
        if (c.flushRefused) StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
        TableHoldWatch watch;
        ULONG bytes = 0;
        HRESULT hr = StandinPortSendMessageLive(client_, c.request.data(), (ULONG)c.request.size(), nullptr, 0, &bytes,
                                                WatchTableHold, &watch);
        StandinRegistryFailCall(StandinRegFlushKey, 0, 0);
        EXPECT_EQ(c.flushRefused ? kRegistryIoFailed : S_OK, hr) << c.what;
        EXPECT_GT(watch.Held, 0) << c.what << ": the change took the table";
        EXPECT_EQ(0, watch.Shared) << c.what << ": calls made under a shared hold";
    }
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagIndex));
}

}  // namespace
