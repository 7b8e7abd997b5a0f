// What a client is told, what the table holds and what is stored agree, and
// no client waits a create: through the port, with the driver started as the
// service and restarted as a machine restarts it.
//
// - A change that reaches the stored value and whose save fails is refused
//   with the save's status and undone; a restart loads what is stored.
// - A load that could not take the whole value keeps it, unchanged, under
//   VelformationUnloaded at the first save, once, never over another value.
// - An acknowledged change has been flushed, after TableLock was released.
// - While the driver reads or writes a client's memory (held here as a slow
//   page-in would hold it), creates and other requests go on.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>
#include <standin/verify.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace gvtest;

namespace {

constexpr HRESULT kInsufficientResources = (HRESULT)0x800705AA;
constexpr HRESULT kAccessDenied = (HRESULT)0x80070005;
constexpr HRESULT kAlreadyExists = (HRESULT)0x800700B7;
const std::u16string kUnloadedName = u"VelformationUnloaded";

// How long a create or a request beside a held one may take before it is
// taken as waiting for it.  Far above what either needs; a create that waits
// for the held request never finishes before the hold ends.
constexpr std::chrono::seconds kBound{5};

// A value under the Parameters key, by name: its bytes, whether it is there
// and its type.
Bytes ParametersValue(const std::u16string &name, bool *found, ULONG *type = nullptr)
{
    ULONG needed = 0, valueType = 0;
    NTSTATUS status =
        StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)name.c_str(), &valueType, nullptr, 0, &needed);
    *found = status == STATUS_BUFFER_TOO_SMALL || status == STATUS_SUCCESS;
    Bytes data(needed);
    if (needed != 0) {
        EXPECT_EQ(STATUS_SUCCESS, StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)name.c_str(),
                                                            &valueType, data.data(), needed, &needed));
    }
    if (type != nullptr) *type = valueType;
    return data;
}

Bytes Unloaded(bool *found) { return ParametersValue(kUnloadedName, found); }

// Work on a thread of its own, whose end can be awaited for a bounded time;
// the thread is joined when the object goes, which must be after whatever
// the work may wait for has been let go.
class Beside {
public:
    explicit Beside(std::function<void()> work)
        : thread_([this, work] {
              work();
              std::lock_guard<std::mutex> guard(lock_);
              done_ = true;
              changed_.notify_all();
          })
    {
    }
    ~Beside() { thread_.join(); }
    bool FinishesWithinBound()
    {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, kBound, [this] { return done_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

// Holds the delivering thread at the nth call of one routine (a platform
// routine, or the driver's announced access to the client's memory) and runs
// WhileHeld there.
struct Hold {
    const char *Routine;
    ULONG Nth;
    std::function<void()> WhileHeld;
    ULONG Seen = 0;
    bool Reached = false;
};

void HoldAt(PVOID context, PCSTR routine, ULONG)
{
    Hold *h = (Hold *)context;
    if (h->Reached || std::strcmp(routine, h->Routine) != 0 || ++h->Seen != h->Nth) return;
    h->Reached = true;
    h->WhileHeld();
}

class DurabilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        Start();
    }

    void TearDown() override { Stop(); }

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

    HRESULT Send(const Bytes &message)
    {
        ULONG bytes = 0;
        return StandinPortSendMessage(client_, message.data(), (ULONG)message.size(), nullptr, 0, &bytes);
    }

    HRESULT Set(const std::u16string &filter, const std::u16string &reparse, USHORT flags)
    {
        return Send(Request(CMD_SET_FILTER, MakeRecord(filter, reparse, flags)));
    }

    HRESULT Unset(const std::u16string &filter) { return Send(Request(CMD_REMOVE_FILTER, MakeRecord(filter, u"", 0, {}, true))); }

    // The whole listing through the port, one 4096-byte page at a time.
    std::vector<Entry> List() { return ListThroughPort(client_); }

    // \\srv\a, \\srv\b (also redirected at once) and \\srv\c, all persistent.
    void SetThreePersistentEntries()
    {
        ASSERT_EQ(S_OK, Set(u"\\srv\\a", u"\\??\\C:\\a", RPF_PERSISTENT));
        ASSERT_EQ(S_OK, Set(u"\\srv\\b", u"\\??\\C:\\b", RPF_PERSISTENT | RPF_ALWAYS_REPARSE));
        ASSERT_EQ(S_OK, Set(u"\\srv\\c", u"\\??\\C:\\c", RPF_PERSISTENT));
    }

    // A create of \\srv\docs\a.txt, as the Filter Manager hands it over.
    void CreateOnce() { CreateThroughFilter(StandinDriverFilter(driver_), u"\\srv\\docs\\a.txt"); }

    // Sends the request from its own block, holding at the moment; what is
    // started beside it there is joined once the send has returned.
    HRESULT SendHeld(const Bytes &message, Hold &hold, Bytes *reply = nullptr)
    {
        std::unique_ptr<UCHAR[]> block(new UCHAR[message.size()]);
        std::memcpy(block.get(), message.data(), message.size());
        ULONG bytes = 0;
        return StandinPortSendMessageLive(client_, block.get(), (ULONG)message.size(), reply ? reply->data() : nullptr,
                                          reply ? (ULONG)reply->size() : 0, &bytes, HoldAt, &hold);
    }

    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

TEST_F(DurabilityTest, AChangeWhoseSaveFailsIsRefusedUndoneAndNotThereAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(SetThreePersistentEntries());
    const auto table = List();
    const Bytes stored = StoredValue();

    struct Case {
        const char *what;
        std::function<HRESULT()> change;
    } const cases[] = {
        {"a persistent add", [&] { return Set(u"\\srv\\new", u"\\??\\C:\\n", RPF_PERSISTENT); }},
        {"an update that drops persistence", [&] { return Set(u"\\srv\\b", u"", RPF_ALWAYS_REPARSE); }},
        {"an update of the flags", [&] { return Set(u"\\srv\\a", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE); }},
        {"the removal of the middle entry", [&] { return Unset(u"\\srv\\b"); }},
    };
    struct Fault {
        NTSTATUS status;
        HRESULT seen;
    } const faults[] = {{STATUS_INSUFFICIENT_RESOURCES, kInsufficientResources}, {STATUS_ACCESS_DENIED, kAccessDenied}};
    for (const Fault &fault : faults) {
        for (const Case &c : cases) {
            StandinRegistryFailCall(StandinRegSetValueKey, 1, fault.status);
            EXPECT_EQ(fault.seen, c.change()) << c.what;
            StandinRegistryFailCall(StandinRegSetValueKey, 0, 0);
            EXPECT_EQ(table, List()) << c.what << ": the table is as it was, in its order";
            EXPECT_EQ(stored, StoredValue()) << c.what;
        }
    }

    // A restart loads exactly what the acknowledged requests left.
    Restart();
    EXPECT_EQ(table, List());

    // The same changes go through once the registry takes the writes.
    for (const Case &c : cases) EXPECT_EQ(S_OK, c.change()) << c.what;
    const auto changed = List();
    Restart();
    std::vector<Entry> persistent;
    for (const Entry &e : changed) {
        if (e.Flags & RPF_PERSISTENT) persistent.push_back(e);
    }
    EXPECT_EQ(persistent, List());
}

// A change whose flush fails (a full disk, a registry that cannot write
// back) is refused and taken back: the table and the registry's value are
// as they were, so neither a later write-back nor a later save can make it
// durable, and a restart loads what the acknowledged requests left.  When
// the value cannot be rewritten after the undo either, the change is made
// again, and the table and the value agree on it.
TEST_F(DurabilityTest, AChangeWhoseFlushFailsIsTakenBackAndNotThereAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(SetThreePersistentEntries());
    const auto table = List();
    const Bytes stored = StoredValue();

    struct Case {
        const char *what;
        std::function<HRESULT()> change;
        std::function<HRESULT()> back;
    } const cases[] = {
        {"a persistent add", [&] { return Set(u"\\srv\\new", u"\\??\\C:\\n", RPF_PERSISTENT); },
         [&] { return Unset(u"\\srv\\new"); }},
        {"an update that drops persistence", [&] { return Set(u"\\srv\\b", u"", RPF_ALWAYS_REPARSE); },
         [&] { return Set(u"\\srv\\b", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE); }},
        {"an update of the flags", [&] { return Set(u"\\srv\\a", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE); },
         [&] { return Set(u"\\srv\\a", u"", RPF_PERSISTENT); }},
        {"the removal of the middle entry", [&] { return Unset(u"\\srv\\b"); }, nullptr},
        {"the removal of the first entry", [&] { return Unset(u"\\srv\\a"); }, nullptr},
    };
    for (const Case &c : cases) {
        StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
        EXPECT_EQ(HRESULT(0x800703F8), c.change()) << c.what;
        StandinRegistryFailCall(StandinRegFlushKey, 0, 0);
        EXPECT_EQ(table, List()) << c.what << ": the table is as it was, in its order";
        EXPECT_EQ(stored, StoredValue()) << c.what << ": the registry holds the change";
    }

    // A later save, flushed, writes the table that was acknowledged.
    ASSERT_EQ(S_OK, Set(u"\\srv\\a", u"", RPF_PERSISTENT));
    EXPECT_EQ(stored, StoredValue());
    Restart();
    EXPECT_EQ(table, List());

    // The undo's own rewrite refused too: the client is told the change
    // failed and the table does not hold it, but the registry's copy of the
    // value does, and its write-back may make it durable.  The next request
    // that commits, whatever it changes, writes the table's chain again and
    // flushes it; a restart then loads what was acknowledged.
    for (const Case &c : cases) {
        StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_REGISTRY_IO_FAILED);
        StandinRegistryFailCall(StandinRegSetValueKey, 2, STATUS_REGISTRY_IO_FAILED);
        StandinRegistryFailCall(StandinRegDeleteValueKey, 1, STATUS_REGISTRY_IO_FAILED);
        EXPECT_EQ(HRESULT(0x800703F8), c.change()) << c.what;
        StandinRegistryFailCall(StandinRegFlushKey, 0, 0);
        StandinRegistryFailCall(StandinRegSetValueKey, 0, 0);
        StandinRegistryFailCall(StandinRegDeleteValueKey, 0, 0);
        EXPECT_EQ(table, List()) << c.what << ": a refused change is never in the table";
        EXPECT_NE(stored, StoredValue()) << c.what << ": the registry's copy holds the refused change";
        ULONG flushes = StandinRegistryCallCount(StandinRegFlushKey);
        EXPECT_EQ(S_OK, Set(u"\\srv\\temporary", u"\\??\\C:\\t", 0)) << c.what;
        EXPECT_EQ(1u, StandinRegistryCallCount(StandinRegFlushKey) - flushes) << c.what;
        EXPECT_EQ(stored, StoredValue()) << c.what << ": the next commit wrote the table's chain";
        EXPECT_EQ(S_OK, Unset(u"\\srv\\temporary")) << c.what;
        EXPECT_EQ(table, List()) << c.what;
    }
    Restart();
    EXPECT_EQ(table, List());
}

// An administrator's chain whose second record is per-user without a SID
// loads one entry.  The first save keeps the whole value under
// VelformationUnloaded and writes Velformation as the chain of the table's
// persistent entries; later saves and restarts leave VelformationUnloaded
// as it was.
TEST_F(DurabilityTest, RecordsALoadCouldNotTakeAreKeptUnderVelformationUnloaded)
{
    const Bytes imported = MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                                      MakeRecord(u"\\SRV\\B", u"\\??\\C:\\B", RPF_PERSISTENT | RPF_PER_USER),
                                      MakeRecord(u"\\SRV\\C", u"\\??\\C:\\C", RPF_PERSISTENT)});
    StoreValue(imported);
    Restart();
    ASSERT_EQ(std::vector<Entry>{E(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT)}, List());
    bool found = true;
    Unloaded(&found);
    EXPECT_FALSE(found) << "a load writes nothing";
    EXPECT_EQ(imported, StoredValue());

    ASSERT_EQ(S_OK, Set(u"\\srv\\new", u"\\??\\C:\\n", RPF_PERSISTENT));
    EXPECT_EQ(imported, Unloaded(&found));
    EXPECT_TRUE(found);
    const Bytes written = MakeChain(
        {MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT), MakeRecord(u"\\SRV\\NEW", u"\\??\\C:\\N", RPF_PERSISTENT)});
    EXPECT_EQ(written, StoredValue());

    // Whole loads and their saves never touch it again.
    Restart();
    ASSERT_EQ(S_OK, Unset(u"\\srv\\new"));
    EXPECT_EQ(imported, Unloaded(&found));

    // A value of another type is kept as it is, too, beside the value kept
    // already, never over it; a change of an entry that is not stored never
    // touches the registry, and only a change of the stored value keeps it.
    ULONG dword = 7;
    ASSERT_EQ(STATUS_SUCCESS,
              StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"Velformation", REG_DWORD, &dword, 4));
    Restart();
    EXPECT_TRUE(List().empty());
    ULONG writes = StandinRegistryCallCount(StandinRegSetValueKey);
    EXPECT_EQ(S_OK, Set(u"\\srv\\x", u"\\??\\C:\\x", 0));
    EXPECT_EQ(writes, StandinRegistryCallCount(StandinRegSetValueKey)) << "an entry that is not stored";
    ULONG type = 0;
    ParametersValue(u"VelformationUnloaded2", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(S_OK, Set(u"\\srv\\y", u"\\??\\C:\\y", RPF_PERSISTENT));
    EXPECT_EQ(imported, Unloaded(&found)) << "the value kept first is never overwritten";
    EXPECT_EQ((Bytes{7, 0, 0, 0}), ParametersValue(u"VelformationUnloaded2", &found, &type));
    EXPECT_TRUE(found);
    EXPECT_EQ((ULONG)REG_DWORD, type);
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\Y", u"\\??\\C:\\Y", RPF_PERSISTENT)}), StoredValue());

    // The same short value loaded again finds itself kept: nothing is
    // written again, the saves go on.
    StoreValue(imported);
    Restart();
    EXPECT_EQ(S_OK, Set(u"\\srv\\z", u"\\??\\C:\\z", RPF_PERSISTENT));
    EXPECT_EQ(imported, Unloaded(&found));
    ParametersValue(u"VelformationUnloaded3", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\Z", u"\\??\\C:\\Z", RPF_PERSISTENT)}),
              StoredValue());
}

// When VelformationUnloaded cannot be written, the save must not go on to
// rewrite Velformation: the change fails and is undone, and the next one
// tries again.
TEST_F(DurabilityTest, AnUnloadedValueThatCannotBeKeptFailsTheChange)
{
    const Bytes imported = MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT), Bytes{1, 2, 3}});
    StoreValue(imported);
    Restart();
    const auto table = List();
    ASSERT_EQ(1u, table.size());

    StandinRegistryFailCall(StandinRegSetValueKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(kInsufficientResources, Set(u"\\srv\\other", u"\\??\\C:\\o", RPF_PERSISTENT));
    StandinRegistryFailCall(StandinRegSetValueKey, 0, 0);
    EXPECT_EQ(table, List());
    EXPECT_EQ(imported, StoredValue());
    bool found = true;
    Unloaded(&found);
    EXPECT_FALSE(found);

    EXPECT_EQ(S_OK, Set(u"\\srv\\other", u"\\??\\C:\\o", RPF_PERSISTENT));
    EXPECT_EQ(imported, Unloaded(&found));
    EXPECT_EQ(MakeChain({MakeRecord(u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT),
                         MakeRecord(u"\\SRV\\OTHER", u"\\??\\C:\\O", RPF_PERSISTENT)}),
              StoredValue());
}

// Every acknowledged change of the stored value has flushed the Parameters
// key before the reply, outside TableLock (a create and a listing go on
// while the flush is held), and enters the table only after its flush: the
// listing during the flush shows the table without it.  A flush that fails
// is the request's status.
TEST_F(DurabilityTest, AnAcknowledgedChangeHasBeenFlushedBeforeItEntersTheTable)
{
    ASSERT_EQ(S_OK, Set(u"\\srv\\docs", u"\\??\\C:\\cache", RPF_ALWAYS_REPARSE));

    const Entry docs = E(u"\\SRV\\DOCS", u"\\??\\C:\\CACHE", 1);
    struct Case {
        const char *what;
        Bytes message;
        std::vector<Entry> during;
        std::vector<Entry> after;
    } const cases[] = {
        {"an add", Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\p", u"\\??\\C:\\p", RPF_PERSISTENT)), {docs},
         {docs, E(u"\\SRV\\P", u"\\??\\C:\\P", RPF_PERSISTENT)}},
        {"an update", Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\p", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE)),
         {docs, E(u"\\SRV\\P", u"\\??\\C:\\P", RPF_PERSISTENT)},
         {docs, E(u"\\SRV\\P", u"\\??\\C:\\P", RPF_PERSISTENT | RPF_ALWAYS_REPARSE)}},
        {"a removal", Request(CMD_REMOVE_FILTER, MakeRecord(u"\\srv\\p", u"", 0, {}, true)),
         {docs, E(u"\\SRV\\P", u"\\??\\C:\\P", RPF_PERSISTENT | RPF_ALWAYS_REPARSE)}, {docs}},
    };
    for (const Case &c : cases) {
        ULONG flushes = StandinRegistryCallCount(StandinRegFlushKey);
        std::optional<Beside> create, listing;
        bool createWent = false, listingWent = false;
        std::vector<Entry> listed;
        Hold hold{"ZwFlushKey", 1, [&] {
                      create.emplace([&] { CreateOnce(); });
                      listing.emplace([&] { listed = List(); });
                      createWent = create->FinishesWithinBound();
                      listingWent = listing->FinishesWithinBound();
                  }};
        EXPECT_EQ(S_OK, SendHeld(c.message, hold)) << c.what;
        create.reset();
        listing.reset();
        ASSERT_TRUE(hold.Reached) << c.what << ": no flush";
        EXPECT_TRUE(createWent) << c.what << ": a create waited for the flush";
        EXPECT_TRUE(listingWent) << c.what << ": a listing waited for the flush";
        EXPECT_EQ(c.during, listed) << c.what << ": the change was in the table before its flush";
        EXPECT_EQ(c.after, List()) << c.what;
        EXPECT_EQ(1u, StandinRegistryCallCount(StandinRegFlushKey) - flushes) << c.what;
    }

    // A failed flush: the change is not known to be on disk, the client is
    // told so and the change never enters the table; repeating it saves and
    // flushes again.
    StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(kInsufficientResources, Set(u"\\srv\\q", u"\\??\\C:\\q", RPF_PERSISTENT));
    StandinRegistryFailCall(StandinRegFlushKey, 0, 0);
    EXPECT_EQ(1u, List().size());
    ULONG flushes = StandinRegistryCallCount(StandinRegFlushKey);
    EXPECT_EQ(S_OK, Set(u"\\srv\\q", u"\\??\\C:\\q", RPF_PERSISTENT));
    EXPECT_EQ(1u, StandinRegistryCallCount(StandinRegFlushKey) - flushes);
    EXPECT_EQ(2u, List().size());
}

// The driver's every access to the client's memory, held in turn at its
// probe as a page-in from a slow file would hold it: an add's capture and a
// listing's copy into the reply.  Meanwhile a create, and an add from
// another thread of the client, go on: no access to a client's memory
// happens while TableLock is held.  Each request makes exactly the accesses
// it needs: the headers and the names, and for a listing the page and the
// zeros after it.
TEST_F(DurabilityTest, ACreateGoesOnWhileAClientCopyIsHeld)
{
    ASSERT_EQ(S_OK, Set(u"\\srv\\docs", u"\\??\\C:\\cache", RPF_ALWAYS_REPARSE));
    ASSERT_EQ(S_OK, Set(u"\\srv\\other", u"\\??\\C:\\other", 0));

    struct Case {
        const char *what;
        Bytes message;
        ULONG replySize;
        const char *routine;
        ULONG accesses;
    } const cases[] = {
        {"an add's capture", Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\held", u"\\??\\C:\\held", 0)), 0,
         "ProbeForRead", 2},
        {"a removal's capture", Request(CMD_REMOVE_FILTER, MakeRecord(u"\\srv\\other", u"", 0, {}, true)), 0,
         "ProbeForRead", 2},
        {"a listing's key capture", Request(CMD_QUERY_FILTERS, MakeRecord(u"\\srv\\docs", u"\\??\\C:\\cache", 1)),
         4096, "ProbeForRead", 2},
        {"a listing's page copy and zero fill", Request(CMD_QUERY_FILTERS, Bytes(10, 0)), 4096, "ProbeForWrite", 2},
    };
    for (const Case &c : cases) {
        ULONG nth = 1;
        for (;; nth++) {
            std::optional<Beside> create, add;
            bool createWent = false, addWent = false;
            HRESULT besideAdd = (HRESULT)0x80004005;
            Hold hold{c.routine, nth, [&] {
                          create.emplace([&] { CreateOnce(); });
                          add.emplace([&] { besideAdd = Set(u"\\srv\\beside", u"\\??\\C:\\b", 0); });
                          createWent = create->FinishesWithinBound();
                          addWent = add->FinishesWithinBound();
                      }};
            Bytes reply(c.replySize);
            HRESULT hr = SendHeld(c.message, hold, c.replySize ? &reply : nullptr);
            create.reset();
            add.reset();
            if (!hold.Reached) break;
            EXPECT_EQ(S_OK, hr) << c.what << ", access " << nth;
            EXPECT_TRUE(createWent) << c.what << ", access " << nth << ": a create waited for the client";
            EXPECT_TRUE(addWent) << c.what << ", access " << nth << ": an add waited for the client";
            EXPECT_EQ(S_OK, besideAdd) << c.what << ", access " << nth;
            ASSERT_EQ(S_OK, Unset(u"\\srv\\beside"));
            if (c.message[0] == CMD_SET_FILTER) ASSERT_EQ(S_OK, Unset(u"\\srv\\held"));
            if (c.message[0] == CMD_REMOVE_FILTER) ASSERT_EQ(S_OK, Set(u"\\srv\\other", u"\\??\\C:\\other", 0));
        }
        EXPECT_EQ(c.accesses, nth - 1) << c.what << ": accesses to the client's memory";
    }
}

}  // namespace
