// A start that runs out of memory while it loads the stored value has not
// read it: through the port, with the driver started as the service and the
// stand-in's pool failing one allocation of that start.
//
// - No memory for a stored entry's node (the first, one in the middle, the
//   last) or for its room in the index leaves the table empty and the value
//   unread, as a start whose buffer could not be had does; nothing of the
//   load is left in the pool.
// - The first change that reaches the stored value (an add, a removal, an
//   update) reads the value whole before it writes: every stored entry is
//   active again, Velformation is the chain of them all with the change, and
//   nothing is kept under VelformationUnloaded.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/pool.h>
#include <standin/port.h>

#include <functional>

#include "gorvanediagnose.h"

using namespace gvtest;

namespace {

const std::u16string kUnloadedName = u"VelformationUnloaded";

// The stored records, with the names as the table holds them (upper-cased),
// so that a rewritten chain compares byte for byte.
struct StoredRecord {
    std::u16string Filter;
    std::u16string Reparse;
    USHORT Flags;
    Bytes Sid;
    Bytes Record() const { return MakeRecord(Filter, Reparse, Flags, Sid); }
    Entry AsEntry() const { return E(Filter, Reparse, Flags, Sid); }
};

class BootLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kParametersKey.c_str()));
        records_ = {
            {u"\\SRV\\A", u"\\??\\C:\\A", RPF_PERSISTENT, {}},
            {u"\\SRV\\B", u"\\??\\C:\\B", RPF_PERSISTENT | RPF_ALWAYS_REPARSE, {}},
            {u"\\SRV\\HOME", u"\\??\\C:\\HOME\\ALICE", RPF_PERSISTENT | RPF_PER_USER, UserSid(1001)},
            {u"\\SRV\\D", u"\\??\\C:\\D", RPF_PERSISTENT, {}},
            {u"\\SRV\\E", u"\\??\\C:\\E", RPF_PERSISTENT | RPF_ALWAYS_REPARSE, {}},
        };
        stored_ = Chain(records_);
        StoreValue(stored_);
    }

    void TearDown() override { Stop(); }

    static Bytes Chain(const std::vector<StoredRecord> &records)
    {
        std::vector<Bytes> chain;
        for (const StoredRecord &r : records) chain.push_back(r.Record());
        return MakeChain(chain);
    }

    static std::vector<Entry> Entries(const std::vector<StoredRecord> &records)
    {
        std::vector<Entry> entries;
        for (const StoredRecord &r : records) entries.push_back(r.AsEntry());
        return entries;
    }

    // Starts the driver with the nth pool allocation from now on failing;
    // tells whether that allocation was reached, and its tag.
    NTSTATUS StartFailing(ULONG n, bool *reached, ULONG *tag)
    {
        StandinPoolFailNth(n);
        NTSTATUS status = StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey.c_str(), &driver_);
        *tag = 0;
        *reached = StandinPoolFailedNth(tag);
        StandinPoolClearFaults();
        if (!NT_SUCCESS(status)) driver_ = nullptr;
        return status;
    }

    void Connect() { ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_)); }

    void Stop() { StopLoadedDriver(client_, driver_); }

    HRESULT Send(const Bytes &message)
    {
        ULONG bytes = 0;
        return StandinPortSendMessage(client_, message.data(), (ULONG)message.size(), nullptr, 0, &bytes);
    }

    GORVANE_DIAGNOSTIC_STATE State()
    {
        GORVANE_DIAGNOSTIC_STATE state = {};
        EXPECT_EQ(STATUS_SUCCESS, DiagnoseState(&state));
        return state;
    }

    static bool UnloadedFound()
    {
        ULONG needed = 0, type = 0;
        NTSTATUS status = StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)kUnloadedName.c_str(),
                                                    &type, nullptr, 0, &needed);
        return status == STATUS_BUFFER_TOO_SMALL || status == STATUS_SUCCESS;
    }

    std::vector<StoredRecord> records_;
    Bytes stored_;
    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

// Every allocation of the start failed in turn; each that is a stored
// entry's node or its room in the index is followed by each first change.
TEST_F(BootLoadTest, NoMemoryForAStoredEntryAtStartLeavesTheValueUnreadAndTheFirstChangeReadsItWhole)
{
    const StoredRecord added = {u"\\SRV\\NEW", u"\\??\\C:\\NEW", RPF_PERSISTENT, {}};
    const StoredRecord updated = {u"\\SRV\\D", u"\\??\\C:\\D", RPF_PERSISTENT | RPF_ALWAYS_REPARSE, {}};
    struct Change {
        const char *what;
        Bytes request;
        std::vector<StoredRecord> after;   // the table's entries, all persistent, once it stands
    };
    std::vector<StoredRecord> withAdd = records_;
    withAdd.push_back(added);
    std::vector<StoredRecord> withoutMiddle = records_;
    withoutMiddle.erase(withoutMiddle.begin() + 2);
    std::vector<StoredRecord> withUpdate = records_;
    withUpdate[3] = updated;
    const Change changes[] = {
        {"a persistent add", Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\new", u"\\??\\C:\\new", RPF_PERSISTENT)),
         withAdd},
        {"the removal of the stored per-user entry",
         Request(CMD_REMOVE_FILTER, MakeRecord(u"\\srv\\home", u"", 0, UserSid(1001), true)), withoutMiddle},
        {"an update of a stored entry's flags",
         Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\d", u"", RPF_PERSISTENT | RPF_ALWAYS_REPARSE)), withUpdate},
    };

    const ULONG blocks = StandinPoolOutstandingCount();
    int nodeFailures = 0;
    int indexFailures = 0;
    bool ended = false;
    for (ULONG n = 1; n < 200 && !ended; n++) {
        for (const Change &change : changes) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " of the start, then " << change.what);
            bool reached = false;
            ULONG tag = 0;
            NTSTATUS status = StartFailing(n, &reached, &tag);
            if (!reached) {
                // The whole start: every stored entry loaded, nothing unread.
                ASSERT_EQ(STATUS_SUCCESS, status);
                ASSERT_NO_FATAL_FAILURE(Connect());
                EXPECT_EQ(Entries(records_), ListThroughPort(client_));
                EXPECT_EQ(0u, State().StoredValueUnread);
                Stop();
                ended = true;
                break;
            }
            if (tag != kTagNode && tag != kTagIndex) {
                // Not the load's node or index: other tests judge these.
                Stop();
                EXPECT_EQ(blocks, StandinPoolOutstandingCount()) << "a block of the start is left";
                break;
            }
            if (&change == &changes[0]) {
                (tag == kTagNode ? nodeFailures : indexFailures)++;
            }

            // The start goes on with nothing of the value in the table.
            ASSERT_EQ(STATUS_SUCCESS, status);
            ASSERT_NO_FATAL_FAILURE(Connect());
            EXPECT_TRUE(ListThroughPort(client_).empty()) << "no stored entry active before the value is read";
            GORVANE_DIAGNOSTIC_STATE state = State();
            EXPECT_EQ(1u, state.StoredValueUnread);
            EXPECT_EQ(0u, state.KeptValuePending) << "nothing to keep of a value not read";
            EXPECT_EQ(0u, state.EntryCount);
            EXPECT_EQ(stored_, StoredValue()) << "a start never writes";

            // The first change reads the whole value before it writes.
            EXPECT_EQ(S_OK, Send(change.request));
            EXPECT_EQ(Entries(change.after), ListThroughPort(client_));
            EXPECT_EQ(Chain(change.after), StoredValue());
            EXPECT_FALSE(UnloadedFound()) << "the value was read whole: nothing kept";
            state = State();
            EXPECT_EQ(0u, state.StoredValueUnread);
            EXPECT_EQ(0u, state.KeptValuePending);
            EXPECT_EQ((ULONG)change.after.size(), state.PersistentCount);

            Stop();
            EXPECT_EQ(blocks, StandinPoolOutstandingCount()) << "a block of the start or the read is left";
            StoreValue(stored_);
        }
    }
    EXPECT_TRUE(ended) << "the start still fails an allocation after 200";
    EXPECT_EQ((int)records_.size(), nodeFailures) << "each stored entry's node failed once, first to last";
    EXPECT_GE(indexFailures, 1) << "the index's first block";
}

// A start that ran out of memory for a node, then a change that never
// reaches the stored value: it goes on without reading the value, and the
// next change that reaches it still reads it whole.
TEST_F(BootLoadTest, AChangeOutsideTheStoredValueLeavesItUnreadForTheNextOne)
{
    // The allocation of the third stored entry's node: the third start
    // whose failed allocation is a node's.
    ULONG failing = 0;
    int nodes = 0;
    for (ULONG n = 1; n < 200 && failing == 0; n++) {
        bool reached = false;
        ULONG tag = 0;
        StartFailing(n, &reached, &tag);
        ASSERT_TRUE(reached) << "no third node in the start";
        if (tag == kTagNode && ++nodes == 3) failing = n;
        Stop();
    }
    StoreValue(stored_);

    bool reached = false;
    ULONG tag = 0;
    ASSERT_EQ(STATUS_SUCCESS, StartFailing(failing, &reached, &tag));
    ASSERT_TRUE(reached);
    ASSERT_EQ(kTagNode, tag);
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_TRUE(ListThroughPort(client_).empty());

    const Bytes temporary = MakeRecord(u"\\srv\\temp", u"\\??\\C:\\temp", 0);
    EXPECT_EQ(S_OK, Send(Request(CMD_SET_FILTER, temporary)));
    EXPECT_EQ(std::vector<Entry>{E(u"\\SRV\\TEMP", u"\\??\\C:\\TEMP", 0)}, ListThroughPort(client_));
    EXPECT_EQ(1u, State().StoredValueUnread) << "a change outside the stored value does not read it";
    EXPECT_EQ(stored_, StoredValue());

    EXPECT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\new", u"\\??\\C:\\new", RPF_PERSISTENT))));
    std::vector<StoredRecord> withAdd = records_;
    withAdd.push_back({u"\\SRV\\NEW", u"\\??\\C:\\NEW", RPF_PERSISTENT, {}});
    std::vector<Entry> expected = {E(u"\\SRV\\TEMP", u"\\??\\C:\\TEMP", 0)};
    for (const Entry &e : Entries(withAdd)) expected.push_back(e);
    EXPECT_EQ(expected, ListThroughPort(client_));
    EXPECT_EQ(Chain(withAdd), StoredValue());
    EXPECT_FALSE(UnloadedFound());
    EXPECT_EQ(0u, State().StoredValueUnread);

    // The next start loads them all.
    Stop();
    ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey.c_str(), &driver_));
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(Entries(withAdd), ListThroughPort(client_));
}

}  // namespace
