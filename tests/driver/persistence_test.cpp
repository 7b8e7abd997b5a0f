// FilterMode and the persistent entries: what the driver reads at start and
// writes after every change, checked in the registry itself.
#include "driver_test_util.h"

#include <functional>

using namespace gvtest;

namespace {

class PersistenceTest : public DriverTableTest {};

const std::u16string kFilter20 = u"\\srv\\docs1";
const std::u16string kReparse30 = u"\\??\\C:\\cache12\\";

TEST_F(PersistenceTest, FilterModeKeepsBitZeroOfADword)
{
    struct Case {
        const char *what;
        bool present;
        ULONG type;
        Bytes data;
        ULONG before;
        ULONG expected;
    } cases[] = {
        {"absent", false, REG_NONE, {}, 1, 0},
        {"1", true, REG_DWORD, {1, 0, 0, 0}, 0, 1},
        {"3", true, REG_DWORD, {3, 0, 0, 0}, 0, 1},
        {"2", true, REG_DWORD, {2, 0, 0, 0}, 1, 0},
        {"0", true, REG_DWORD, {0, 0, 0, 0}, 1, 0},
        {"0xFFFFFFFF", true, REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, 0, 1},
        // Refused reads leave FilterMode as it was.
        {"REG_BINARY holding 1", true, REG_BINARY, {1, 0, 0, 0}, 0, 0},
        {"REG_SZ", true, REG_SZ, {'1', 0, 0, 0}, 0, 0},
        {"REG_BINARY of 64 bytes", true, REG_BINARY, Bytes(64, 1), 0, 0},
        {"REG_BINARY, FilterMode was 1", true, REG_BINARY, {0, 0, 0, 0}, 1, 1},
        {"REG_DWORD of 8 bytes", true, REG_DWORD, {1, 0, 0, 0, 1, 0, 0, 0}, 0, 0},
        {"REG_DWORD of 8 bytes, FilterMode was 1", true, REG_DWORD, {0, 0, 0, 0, 0, 0, 0, 0}, 1, 1},
    };
    for (const Case &c : cases) {
        StandinRegistryDeleteKey((PCWSTR)kParametersKey.c_str());
        if (c.present) {
            ASSERT_EQ(STATUS_SUCCESS, StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"FilterMode", c.type,
                                                              c.data.data(), (ULONG)c.data.size()));
        }
        FilterMode = c.before;
        EXPECT_EQ(STATUS_SUCCESS, ReadFilterMode()) << c.what;
        EXPECT_EQ(c.expected, FilterMode) << c.what;
    }
}

TEST_F(PersistenceTest, FilterModeWithoutParametersKeyIsZero)
{
    ASSERT_FALSE(StandinRegistryKeyExists((PCWSTR)kParametersKey.c_str()));
    FilterMode = 1;
    EXPECT_EQ(STATUS_SUCCESS, ReadFilterMode());
    EXPECT_EQ(0u, FilterMode);
}

TEST_F(PersistenceTest, FilterModeFailsOnlyWithoutMemoryForItsPath)
{
    StandinPoolFailTag(kTagKeyPath, TRUE);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, ReadFilterMode());
    StandinPoolFailTag(kTagKeyPath, FALSE);

    StandinRegistryFailCall(StandinRegQueryRegistryValues, 1, STATUS_INSUFFICIENT_RESOURCES);
    FilterMode = 1;
    EXPECT_EQ(STATUS_SUCCESS, ReadFilterMode());
    EXPECT_EQ(1u, FilterMode);   // a failed query leaves it alone
}

TEST_F(PersistenceTest, OnePersistentEntryIsA64ByteValue)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(kFilter20, kReparse30, RPF_PERSISTENT));
    ULONG type = 0;
    bool found = false;
    Bytes value = StoredValue(&found, &type);
    ASSERT_TRUE(found);
    EXPECT_EQ((ULONG)REG_BINARY, type);
    ASSERT_EQ(64u, value.size());

    Bytes expected = MakeChain({MakeRecord(u"\\SRV\\DOCS1", u"\\??\\C:\\CACHE12\\", RPF_PERSISTENT)});
    EXPECT_EQ(expected, value);
}

TEST_F(PersistenceTest, ValueHoldsThePersistentEntriesInTableOrder)
{
    Bytes sid = UserSid(1001);
    ASSERT_EQ(STATUS_SUCCESS, Add(kFilter20, kReparse30, RPF_PERSISTENT));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\not\\kept", u"\\x", RPF_ALWAYS_REPARSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs2", kReparse30, RPF_PERSISTENT | RPF_PER_USER, sid));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\not\\kept\\either", u"\\y", 0));

    Bytes value = StoredValue();
    ASSERT_EQ(160u, value.size());
    auto chain = ReadChain(value.data(), (ULONG)value.size());
    ASSERT_EQ(2u, chain.size());
    EXPECT_EQ(64, chain[0].NextEntryOffset);
    EXPECT_EQ(0, chain[1].NextEntryOffset);
    EXPECT_EQ(E(u"\\SRV\\DOCS2", u"\\??\\C:\\CACHE12\\", RPF_PERSISTENT | RPF_PER_USER, sid), chain[1]);
}

TEST_F(PersistenceTest, EveryChangeRewritesTheValue)
{
    bool found = true;

    // A non-persistent entry while none is persistent: the value is deleted,
    // which is no error although it does not exist.
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\a", u"\\1", 0));
    StoredValue(&found);
    EXPECT_FALSE(found);

    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\b", u"\\2", RPF_PERSISTENT));
    EXPECT_EQ(1u, ReadChain(StoredValue().data(), (ULONG)StoredValue().size()).size());

    // The entry gains the flag through an update...
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\a", u"\\ignored", RPF_PERSISTENT));
    Bytes value = StoredValue();
    EXPECT_EQ(std::vector<Entry>({E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2)}),
              ReadChain(value.data(), (ULONG)value.size()));

    // ...and loses it the same way.
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\b", u"\\2", RPF_ALWAYS_REPARSE));
    value = StoredValue();
    EXPECT_EQ(std::vector<Entry>({E(u"\\A", u"\\1", 2)}), ReadChain(value.data(), (ULONG)value.size()));

    // Removing the last persistent entry deletes the value.
    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\a"));
    StoredValue(&found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(StandinRegistryKeyExists((PCWSTR)kParametersKey.c_str()));
}

TEST_F(PersistenceTest, LoadingPutsTheEntriesBackWithoutWriting)
{
    Bytes alice = UserSid(1001);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\??\\C:\\cache\\docs", RPF_PERSISTENT));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\gone", u"\\g", 0));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\??\\C:\\home", RPF_PERSISTENT | RPF_PER_USER | 1, alice));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\??\\C:\\all", RPF_PERSISTENT, UserSid(1002)));
    auto persistent = ListTable();
    persistent.erase(persistent.begin() + 1);
    Bytes stored = StoredValue();

    FreeReparseEntries();
    ULONG setsBefore = StandinRegistryCallCount(StandinRegSetValueKey);
    ULONG deletesBefore = StandinRegistryCallCount(StandinRegDeleteValueKey);

    EXPECT_EQ(STATUS_SUCCESS, LoadPersistentEntries());
    EXPECT_EQ(persistent, ListTable());
    EXPECT_EQ(setsBefore, StandinRegistryCallCount(StandinRegSetValueKey));
    EXPECT_EQ(deletesBefore, StandinRegistryCallCount(StandinRegDeleteValueKey));
    EXPECT_EQ(stored, StoredValue());
}

TEST_F(PersistenceTest, FirstLoadCreatesTheEmptyKey)
{
    ASSERT_FALSE(StandinRegistryKeyExists((PCWSTR)kParametersKey.c_str()));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, LoadPersistentEntries());
    EXPECT_TRUE(StandinRegistryKeyExists((PCWSTR)kParametersKey.c_str()));
    EXPECT_TRUE(ListTable().empty());
}

TEST_F(PersistenceTest, BrokenValuesLoadWhatLiesBeforeTheBreak)
{
    Bytes a = MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT);
    Bytes b = MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT);
    Bytes c = MakeRecord(u"\\C", u"\\3", RPF_PERSISTENT);
    Bytes perUserNoSid = MakeRecord(u"\\P", u"\\p", RPF_PERSISTENT | RPF_PER_USER);
    Bytes notPersistent = MakeRecord(u"\\N", u"\\n", RPF_ALWAYS_REPARSE);
    Bytes ok = MakeChain({a, b, c});
    auto setNext = [](Bytes chain, size_t offset, USHORT next) {
        std::memcpy(chain.data() + offset, &next, 2);
        return chain;
    };
    ULONG recordSize = REPARSE_RECORD_PADDED_SIZE(a.size() - 10);

    Bytes truncated = ok;
    truncated.resize(2 * recordSize + 12);   // the third record's names reach past the data

    Bytes headerOnly = ok;
    headerOnly.resize(2 * recordSize + 6);   // not even the third header fits

    struct Case {
        const char *what;
        Bytes value;
        ULONG type;
        std::vector<Entry> loaded;
    } cases[] = {
        {"a whole chain", ok, REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2), E(u"\\C", u"\\3", 2)}},
        {"second NextEntryOffset beyond the data", setNext(ok, recordSize, 0xFFF8), REG_BINARY,
         {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2)}},
        {"NextEntryOffset into the middle of the next record", setNext(ok, 0, (USHORT)(recordSize + 2)), REG_BINARY,
         {E(u"\\A", u"\\1", 2)}},
        {"the last record cut short", truncated, REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2)}},
        {"the last header cut short", headerOnly, REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2)}},
        {"a per-user record without SID", MakeChain({a, perUserNoSid, c}), REG_BINARY, {E(u"\\A", u"\\1", 2)}},
        {"a record without the persistent flag", MakeChain({notPersistent, a}), REG_BINARY,
         {E(u"\\N", u"\\N", 1), E(u"\\A", u"\\1", 2)}},
        {"a REG_DWORD value", {1, 0, 0, 0}, REG_DWORD, {}},
        {"an empty REG_BINARY value", {}, REG_BINARY, {}},
    };
    for (const Case &c : cases) {
        FreeReparseEntries();
        StoreValue(c.value, c.type);
        LoadPersistentEntries();
        EXPECT_EQ(c.loaded, ListTable()) << c.what;
        EXPECT_EQ(c.value, StoredValue()) << c.what << ": the value is never repaired";
    }

    // The record without the persistent flag is missing after the next save
    // (a change of a persistent entry; one of an entry without the flag
    // leaves the stored value alone).
    FreeReparseEntries();
    StoreValue(MakeChain({notPersistent, a}));
    LoadPersistentEntries();
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\Y", u"\\y", 0));
    EXPECT_EQ(MakeChain({notPersistent, a}), StoredValue());
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\Z", u"\\z", RPF_PERSISTENT));
    Bytes value = StoredValue();
    EXPECT_EQ(std::vector<Entry>({E(u"\\A", u"\\1", 2), E(u"\\Z", u"\\Z", 2)}),
              ReadChain(value.data(), (ULONG)value.size()));
}

// A change that reaches the stored value and whose save fails is undone and
// fails with the save's status: the table and the stored value stay as they
// were, a removed entry back in its place.  A change that leaves the stored
// value as it was succeeds whatever the save does.
TEST_F(PersistenceTest, ASaveThatFailsUndoesTheChangeAndSaysSo)
{
    constexpr NTSTATUS kIoFailed = (NTSTATUS)0xC000014DL;  // STATUS_REGISTRY_IO_FAILED
    struct Failure {
        const char *what;
        STANDIN_REGISTRY_CALL call;  // or a pool tag that runs out
        ULONG tag;
        NTSTATUS status;
    } const failures[] = {
        {"the key cannot be opened", StandinRegCreateKey, 0, kIoFailed},
        {"the value cannot be written", StandinRegSetValueKey, 0, kIoFailed},
        {"no memory for the key path", StandinRegCallKinds, kTagKeyPath, STATUS_INSUFFICIENT_RESOURCES},
        {"no memory for the value", StandinRegCallKinds, kTagGeneral, STATUS_INSUFFICIENT_RESOURCES},
    };
    struct Change {
        const char *what;
        std::function<NTSTATUS()> run;
        bool reachesValue;
    } const changes[] = {
        {"a persistent add", [] { return Add(u"\\new", u"\\n", RPF_PERSISTENT); }, true},
        {"an update that drops persistence", [] { return Add(u"\\a", u"", 0); }, true},
        {"an update that gains persistence", [] { return Add(u"\\c", u"", RPF_PERSISTENT); }, true},
        {"an update of a persistent entry's flags", [] { return Add(u"\\a", u"", RPF_PERSISTENT | 1); }, true},
        {"the removal of a persistent entry in the middle", [] { return Remove(u"\\b"); }, true},
        {"an add that is not persistent", [] { return Add(u"\\new", u"\\n", 0); }, false},
        {"the removal of an entry that is not persistent", [] { return Remove(u"\\c"); }, false},
        {"an update that changes nothing stored", [] { return Add(u"\\c", u"", 1); }, false},
    };
    for (const Failure &f : failures) {
        for (const Change &c : changes) {
            FreeReparseEntries();
            StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), u"Velformation");
            ASSERT_EQ(STATUS_SUCCESS, Add(u"\\a", u"\\1", RPF_PERSISTENT));
            ASSERT_EQ(STATUS_SUCCESS, Add(u"\\b", u"\\2", RPF_PERSISTENT | RPF_ALWAYS_REPARSE));
            ASSERT_EQ(STATUS_SUCCESS, Add(u"\\c", u"\\3", 0));
            ASSERT_EQ(STATUS_SUCCESS, Add(u"\\d", u"\\4", RPF_PERSISTENT));
            const auto table = ListTable();
            const Bytes stored = StoredValue();

            if (f.call != StandinRegCallKinds) StandinRegistryFailCall(f.call, 1, f.status);
            else StandinPoolFailTag(f.tag, TRUE);
            NTSTATUS status = c.run();
            StandinRegistryFailCall(f.call == StandinRegCallKinds ? StandinRegCreateKey : f.call, 0, 0);
            StandinPoolClearFaults();

            if (c.reachesValue) {
                EXPECT_EQ(f.status, status) << c.what << ", " << f.what;
                EXPECT_EQ(table, ListTable()) << c.what << ", " << f.what << ": the change is undone";
            } else {
                EXPECT_EQ(STATUS_SUCCESS, status) << c.what << ", " << f.what;
                EXPECT_NE(table, ListTable()) << c.what << ", " << f.what << ": the change stands";
            }
            EXPECT_EQ(stored, StoredValue()) << c.what << ", " << f.what;
            EXPECT_EQ(ListTable().size() + 1, StandinPoolOutstandingCount())
                << c.what << ", " << f.what << ": only the nodes and the index stay";
            EXPECT_EQ(0u, StandinRegistryOpenHandleCount()) << c.what << ", " << f.what;
        }
    }
}

// Removing the last persistent entry deletes the value; a delete that fails
// (other than for a value that is not there) fails the removal, which is
// undone.
TEST_F(PersistenceTest, ADeleteThatFailsUndoesTheRemoval)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\a", u"\\1", 0));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\b", u"\\2", RPF_PERSISTENT));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\c", u"\\3", 0));
    const auto table = ListTable();
    const Bytes stored = StoredValue();
    StandinRegistryFailCall(StandinRegDeleteValueKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(STATUS_ACCESS_DENIED, Remove(u"\\b"));
    StandinRegistryFailCall(StandinRegDeleteValueKey, 0, 0);
    EXPECT_EQ(table, ListTable());
    EXPECT_EQ(stored, StoredValue());

    ASSERT_EQ(STATUS_SUCCESS, Remove(u"\\b"));
    bool found = true;
    StoredValue(&found);
    EXPECT_FALSE(found);
    // No value to delete is no failure.
    EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\a"));
}

// A load that could not read the stored value at all loaded nothing of it.
// The first change that reaches the stored value reads and loads it before
// it writes, so the stored entries come back into the table and nothing of
// the value is overwritten unread; while it still cannot be read, such a
// change is refused with the read's status, and changes that never reach
// the stored value go on.
TEST_F(PersistenceTest, AValueTheLoadCouldNotReadIsLoadedByTheFirstChangeThatReachesIt)
{
    const std::u16string unloadedName = u"VelformationUnloaded";
    const Bytes stored = MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT), MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT)});
    struct Case {
        const char *what;
        std::function<void()> fail;
        NTSTATUS seen;
    } const cases[] = {
        {"no memory for the value", [] { StandinPoolFailTag(kTagGeneral, TRUE); }, STATUS_INSUFFICIENT_RESOURCES},
        {"the value cannot be read", [] { StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED); },
         STATUS_ACCESS_DENIED},
        {"the key cannot be opened", [] { StandinRegistryFailCall(StandinRegCreateKey, 1, STATUS_ACCESS_DENIED); },
         STATUS_ACCESS_DENIED},
    };
    auto clear = [] {
        StandinPoolClearFaults();
        StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
        StandinRegistryFailCall(StandinRegCreateKey, 0, 0);
    };
    for (const Case &c : cases) {
        FreeReparseEntries();
        StoreValue(stored);
        StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str());
        c.fail();
        EXPECT_FALSE(NT_SUCCESS(LoadPersistentEntries())) << c.what;
        clear();
        ASSERT_TRUE(ListTable().empty()) << c.what;

        // Still unreadable: a persistent add and a removal are refused with
        // the read's status; an entry that is not stored goes in.
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\temp", u"\\t", 0)) << c.what;
        c.fail();
        EXPECT_EQ(c.seen, Add(u"\\new", u"\\n", RPF_PERSISTENT)) << c.what;
        clear();
        c.fail();
        EXPECT_EQ(c.seen, Remove(u"\\A")) << c.what;
        clear();
        EXPECT_EQ(std::vector<Entry>{E(u"\\TEMP", u"\\T", 0)}, ListTable()) << c.what;
        EXPECT_EQ(stored, StoredValue()) << c.what;

        // Readable again: the stored entries come back, then the change.
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\new", u"\\n", RPF_PERSISTENT)) << c.what;
        EXPECT_EQ((std::vector<Entry>{E(u"\\TEMP", u"\\T", 0), E(u"\\A", u"\\1", RPF_PERSISTENT),
                                      E(u"\\B", u"\\2", RPF_PERSISTENT), E(u"\\NEW", u"\\N", RPF_PERSISTENT)}),
                  ListTable())
            << c.what;
        EXPECT_EQ(MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT), MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT),
                             MakeRecord(u"\\NEW", u"\\N", RPF_PERSISTENT)}),
                  StoredValue())
            << c.what;
        EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
                  StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str(), nullptr,
                                            nullptr, 0, nullptr))
            << c.what << ": the value was loaded whole, nothing to keep";
        EXPECT_EQ(5u, StandinPoolOutstandingCount()) << c.what << ": the four nodes and the index alone";
    }

    // A removal of a stored entry while the value was unread removes it from
    // both once the value can be read.
    FreeReparseEntries();
    StoreValue(stored);
    StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
    LoadPersistentEntries();
    StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
    EXPECT_EQ(STATUS_SUCCESS, Remove(u"\\A"));
    EXPECT_EQ(std::vector<Entry>{E(u"\\B", u"\\2", RPF_PERSISTENT)}, ListTable());
    EXPECT_EQ(MakeChain({MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT)}), StoredValue());

    // No value at the load: nothing to read again, nothing to keep.
    FreeReparseEntries();
    StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), u"Velformation");
    StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str());
    StandinPoolFailTag(kTagGeneral, TRUE);
    LoadPersistentEntries();
    StandinPoolClearFaults();
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\new", u"\\n", RPF_PERSISTENT));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
              StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str(), nullptr, nullptr,
                                        0, nullptr));
}

TEST_F(PersistenceTest, LoadFailuresLeaveNothingBehind)
{
    StoreValue(MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT), MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT)}));

    StandinRegistryFailCall(StandinRegCreateKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(STATUS_ACCESS_DENIED, LoadPersistentEntries());
    EXPECT_TRUE(ListTable().empty());

    StandinRegistryFailCall(StandinRegQueryValueKey, 2, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, LoadPersistentEntries());
    EXPECT_TRUE(ListTable().empty());

    // Every allocation of the load, failed in turn.
    for (ULONG n = 1; n < 8; n++) {
        FreeReparseEntries();
        StandinPoolFailNth(n);
        LoadPersistentEntries();
        StandinPoolClearFaults();
        size_t loaded = ListTable().size();
        // No memory, for a node too, leaves the value unread: all or none
        // of it in the table, nothing kept.
        EXPECT_TRUE(loaded == 0 || loaded == 2) << n;
        ULONG kept = StandinPoolOutstandingByTag(kTagGeneral);
        EXPECT_EQ(0u, kept) << n;
        EXPECT_EQ(loaded != 0 ? 1u : 0u, StandinPoolOutstandingByTag(kTagIndex)) << n;
        EXPECT_EQ(loaded + kept + (loaded != 0 ? 1 : 0), StandinPoolOutstandingCount())
            << n << ": only the nodes, the index and the kept value stay";
        EXPECT_EQ(0u, StandinRegistryOpenHandleCount());
    }
}

}  // namespace
