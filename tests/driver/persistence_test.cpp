// FilterMode and the persistent entries: what the driver reads at start and
// writes after every change, checked in the registry itself.
#include "driver_test_util.h"

#include <standin/verify.h>

#include <cstring>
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

    Bytes unpadded = ok;
    unpadded.resize(2 * recordSize + c.size());   // the data ends where the last record does

    Bytes behindPadding = ok;
    behindPadding.push_back(0);   // one byte behind the last record's padding

    // A record of a header alone (no names), the last one, unpadded: it
    // fills the data exactly.
    Bytes bare = MakeChain({a, MakeRecord(u"", u"", RPF_PERSISTENT)});
    bare.resize(recordSize + REPARSE_RECORD_HEADER_SIZE);

    // A load that stops where the chain is broken returns
    // STATUS_INVALID_PARAMETER; one that stops at a chain's end returns
    // STATUS_SUCCESS.  The value is taken whole only when the walk ends at
    // its end (an offset of 0 in a record that, padded, reaches the data's
    // end, or an offset to the data's end); otherwise the first save keeps
    // it under VelformationUnloaded.
    struct Case {
        const char *what;
        Bytes value;
        ULONG type;
        std::vector<Entry> loaded;
        NTSTATUS status;
        bool kept;
    } cases[] = {
        {"a whole chain", ok, REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2), E(u"\\C", u"\\3", 2)},
         STATUS_SUCCESS, false},
        {"the last record unpadded", unpadded, REG_BINARY,
         {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2), E(u"\\C", u"\\3", 2)}, STATUS_SUCCESS, false},
        {"the last NextEntryOffset pointing at the data's end", setNext(ok, 2 * recordSize, (USHORT)recordSize),
         REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2), E(u"\\C", u"\\3", 2)}, STATUS_SUCCESS, false},
        {"a last record of a header alone", bare, REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"", u"", 2)}, STATUS_SUCCESS,
         false},
        {"a byte behind the last record's padding", behindPadding, REG_BINARY,
         {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2), E(u"\\C", u"\\3", 2)}, STATUS_SUCCESS, true},
        {"second NextEntryOffset beyond the data", setNext(ok, recordSize, 0xFFF8), REG_BINARY,
         {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2)}, STATUS_SUCCESS, true},
        {"the last NextEntryOffset one byte beyond the data", setNext(ok, 2 * recordSize, (USHORT)(recordSize + 1)),
         REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2), E(u"\\C", u"\\3", 2)}, STATUS_SUCCESS, true},
        {"NextEntryOffset into the middle of the next record", setNext(ok, 0, (USHORT)(recordSize + 2)), REG_BINARY,
         {E(u"\\A", u"\\1", 2)}, STATUS_INVALID_PARAMETER, true},
        {"the last record cut short", truncated, REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2)},
         STATUS_INVALID_PARAMETER, true},
        {"the last header cut short", headerOnly, REG_BINARY, {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2)},
         STATUS_INVALID_PARAMETER, true},
        {"a per-user record without SID", MakeChain({a, perUserNoSid, c}), REG_BINARY, {E(u"\\A", u"\\1", 2)},
         STATUS_INVALID_PARAMETER, true},
        {"a record without the persistent flag", MakeChain({notPersistent, a}), REG_BINARY,
         {E(u"\\N", u"\\N", 1), E(u"\\A", u"\\1", 2)}, STATUS_SUCCESS, false},
        {"an identity twice, the second time with other flags and another reparse name",
         MakeChain({a, MakeRecord(u"\\a", u"\\9", RPF_PERSISTENT | RPF_ALWAYS_REPARSE), b}), REG_BINARY,
         {E(u"\\A", u"\\1", 3), E(u"\\B", u"\\2", 2)}, STATUS_SUCCESS, true},
        {"a REG_DWORD value", {1, 0, 0, 0}, REG_DWORD, {}, STATUS_SUCCESS, true},
        {"an empty REG_BINARY value", {}, REG_BINARY, {}, STATUS_SUCCESS, false},
    };
    const std::u16string unloadedName = u"VelformationUnloaded";
    for (const Case &c : cases) {
        FreeReparseEntries();
        StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str());
        StoreValue(c.value, c.type);
        EXPECT_EQ(c.status, LoadPersistentEntries()) << c.what;
        EXPECT_EQ(c.loaded, ListTable()) << c.what;
        EXPECT_EQ(c.value, StoredValue()) << c.what << ": the value is never repaired";

        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\K", u"\\k", RPF_PERSISTENT)) << c.what;
        ULONG type = 0, size = 0;
        Bytes kept(c.value.size() + 8);
        NTSTATUS status = StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str(),
                                                    &type, kept.data(), (ULONG)kept.size(), &size);
        kept.resize(size);
        if (c.kept) {
            EXPECT_EQ(STATUS_SUCCESS, status) << c.what << ": kept by the first save";
            EXPECT_EQ(c.value, kept) << c.what;
            EXPECT_EQ(c.type, type) << c.what;
        } else {
            EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, status) << c.what << ": taken whole, nothing kept";
        }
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

    // Nor is one deleted from outside meanwhile: the removal of the last
    // persistent entry, and an update that takes its persistence away,
    // succeed and leave no value.
    for (bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "a removal" : "an update");
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\d", u"\\4", RPF_PERSISTENT));
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), u"Velformation"));
        EXPECT_EQ(STATUS_SUCCESS, removal ? Remove(u"\\d") : Add(u"\\d", u"", 0));
        std::vector<Entry> left = {E(u"\\C", u"\\3", 0)};
        if (!removal) left.push_back(E(u"\\D", u"\\4", 0));
        EXPECT_EQ(left, ListTable());
        StoredValue(&found);
        EXPECT_FALSE(found);
        Remove(u"\\d");
    }
}

// Fills the stack below the caller with a pattern, so that a routine called
// next that reads a local it never set finds the pattern rather than what an
// earlier call happened to leave there.
[[gnu::noinline]] void PaintStack()
{
    volatile UCHAR area[16384];
    for (size_t i = 0; i < sizeof(area); i++) area[i] = 0xA5;
}

// A save apart from a request never writes over a stored value that the load
// could not read: it is refused, the value stays as stored and nothing is
// left behind; once the value has been read, the save writes the table.
TEST_F(PersistenceTest, ASaveNeverWritesOverAValueTheLoadCouldNotRead)
{
    const Bytes stored = MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT)});
    StoreValue(stored);
    StandinRegistryFailCall(StandinRegQueryValueKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(STATUS_ACCESS_DENIED, LoadPersistentEntries());
    StandinRegistryFailCall(StandinRegQueryValueKey, 0, 0);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\t", u"\\t", 0));   // not stored: the value stays unread

    const ULONG blocks = StandinPoolOutstandingCount();
    const ULONG calls = StandinRegistryCallCount(StandinRegCreateKey) + StandinRegistryCallCount(StandinRegSetValueKey);
    AcquireTableLockExclusive(&TableLock, TRUE);
    PaintStack();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, SavePersistentEntries());
    ReleaseTableLock(&TableLock);
    EXPECT_EQ(calls, StandinRegistryCallCount(StandinRegCreateKey) + StandinRegistryCallCount(StandinRegSetValueKey))
        << "the registry is not touched";
    EXPECT_EQ(stored, StoredValue());
    EXPECT_EQ(blocks, StandinPoolOutstandingCount());

    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\b", u"\\2", RPF_PERSISTENT));   // reads the value first
    AcquireTableLockExclusive(&TableLock, TRUE);
    EXPECT_EQ(STATUS_SUCCESS, SavePersistentEntries());
    ReleaseTableLock(&TableLock);
    EXPECT_EQ(MakeChain({MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT), MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT)}),
              StoredValue());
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

// The change that the platform-call hook makes to the stored value at the
// load's second query of it (the read after the size), and the queries seen.
std::function<void()> gAtSecondQuery;
int gQueries = 0;

void SecondQueryHook(PCSTR routine)
{
    if (std::strcmp(routine, "ZwQueryValueKey") == 0 && ++gQueries == 2 && gAtSecondQuery) gAtSecondQuery();
}

// A stored value changed by someone else between the load's query of its
// size and its read is taken as the read finds it: deleted, it is a value
// that is not there (nothing loaded, nothing kept, and the first save writes
// the table's chain); grown beyond the buffer, it is a value that could not
// be read, read again by the first change that reaches it; shrunk or
// rewritten at its size, it is loaded as it then is.
TEST_F(PersistenceTest, AValueChangedBetweenTheLoadsQueriesIsTakenAsTheReadFindsIt)
{
    const Bytes a = MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT);
    const Bytes b = MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT);
    const Bytes c = MakeRecord(u"\\C", u"\\3", RPF_PERSISTENT);
    const Bytes before = MakeChain({a, b});
    const std::u16string unloadedName = u"VelformationUnloaded";
    struct Case {
        const char *what;
        std::function<void()> change;
        NTSTATUS status;
        BOOLEAN unread;
        std::vector<Entry> loaded;
        std::vector<Entry> afterSave;
    } const cases[] = {
        {"deleted", [] { StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), u"Velformation"); },
         STATUS_OBJECT_NAME_NOT_FOUND, FALSE, {}, {E(u"\\K", u"\\K", 2)}},
        {"grown", [&] { StoreValue(MakeChain({a, b, c})); }, STATUS_BUFFER_OVERFLOW, TRUE, {},
         {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2), E(u"\\C", u"\\3", 2), E(u"\\K", u"\\K", 2)}},
        {"shrunk", [&] { StoreValue(MakeChain({a})); }, STATUS_SUCCESS, FALSE, {E(u"\\A", u"\\1", 2)},
         {E(u"\\A", u"\\1", 2), E(u"\\K", u"\\K", 2)}},
        {"rewritten at its size", [&] { StoreValue(MakeChain({a, c})); }, STATUS_SUCCESS, FALSE,
         {E(u"\\A", u"\\1", 2), E(u"\\C", u"\\3", 2)}, {E(u"\\A", u"\\1", 2), E(u"\\C", u"\\3", 2), E(u"\\K", u"\\K", 2)}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FreeReparseEntries();
        StandinRegistryDeleteValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str());
        StoreValue(before);
        gQueries = 0;
        gAtSecondQuery = k.change;
        StandinSetPlatformCallHook(SecondQueryHook);
        NTSTATUS status = LoadPersistentEntries();
        StandinSetPlatformCallHook(nullptr);
        gAtSecondQuery = nullptr;
        EXPECT_EQ(2, gQueries);
        EXPECT_EQ(k.status, status);
        EXPECT_EQ(k.loaded, ListTable());
        BOOLEAN unread = !k.unread, ahead = TRUE, pending = TRUE;
        QueryStoredValueState(&unread, &ahead, &pending);
        EXPECT_EQ(k.unread, unread);
        EXPECT_FALSE(pending) << "nothing waits to be kept";

        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\K", u"\\k", RPF_PERSISTENT));
        EXPECT_EQ(k.afterSave, ListTable());
        Bytes value = StoredValue();
        EXPECT_EQ(k.afterSave, ReadChain(value.data(), (ULONG)value.size()));
        EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND,
                  StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), (PCWSTR)unloadedName.c_str(), nullptr,
                                            nullptr, 0, nullptr))
            << "nothing kept";
    }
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
