// The stored Velformation value as the loader walks it: a record is taken
// wherever the NextEntryOffset before it puts it, within the data, also at an
// offset that is not a multiple of 8 or not even; the walk stops only at the
// stops that the chain has (an offset of 0, or beyond the data) and at a
// record that does not lie wholly within the data.
#include "driver_test_util.h"

using namespace gvtest;

namespace {

class StoredChainTest : public DriverTableTest {};

// Lays records out one after another, each followed by `gaps[i]` bytes of
// filler beyond its own length, with NextEntryOffset pointing at the next.
Bytes ChainWithGaps(const std::vector<Bytes> &records, const std::vector<ULONG> &gaps, UCHAR filler)
{
    Bytes chain;
    for (size_t i = 0; i < records.size(); i++) {
        Bytes r = records[i];
        ULONG size = (ULONG)r.size() + gaps[i];
        r.resize(size, filler);
        USHORT next = (i + 1 == records.size()) ? 0 : (USHORT)size;
        std::memcpy(r.data(), &next, 2);
        Append(chain, r.data(), r.size());
    }
    return chain;
}

TEST_F(StoredChainTest, RecordsAtAnyOffsetWithinTheDataAreLoaded)
{
    Bytes alice = UserSid(1001);
    Bytes a = MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT);
    Bytes b = MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT | RPF_PER_USER, alice);
    Bytes c = MakeRecord(u"\\C", u"\\3", RPF_PERSISTENT, alice);
    std::vector<Entry> all = {E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 6, alice), E(u"\\C", u"\\3", 2, alice)};

    struct Case {
        const char *what;
        std::vector<ULONG> gaps;
    } cases[] = {
        {"records packed without padding", {0, 0, 0}},
        {"the second record at an odd offset", {1, 0, 0}},
        {"the second and third at odd offsets", {3, 2, 0}},
        {"offsets that are even but not multiples of 8", {2, 6, 0}},
        {"a long gap", {1001, 5, 7}},
    };
    for (UCHAR filler : {(UCHAR)0, (UCHAR)0xEE}) {
        for (const Case &k : cases) {
            FreeReparseEntries();
            Bytes value = ChainWithGaps({a, b, c}, k.gaps, filler);
            StoreValue(value);
            EXPECT_EQ(STATUS_SUCCESS, LoadPersistentEntries()) << k.what;
            EXPECT_EQ(all, ListTable()) << k.what;
            EXPECT_EQ(value, StoredValue()) << k.what << ": loading writes nothing";
        }
    }
}

// After a record at an odd offset, the chain's own stops still hold: an
// offset beyond the data, a record reaching past it, a refused record.
TEST_F(StoredChainTest, AMisalignedRecordMeetsTheSameStops)
{
    Bytes a = MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT);
    Bytes b = MakeRecord(u"\\B", u"\\2", RPF_PERSISTENT);
    Bytes perUserNoSid = MakeRecord(u"\\P", u"\\p", RPF_PERSISTENT | RPF_PER_USER);

    Bytes beyond = ChainWithGaps({a, b}, {1, 0}, 0);
    USHORT far = 0x7FF1;
    std::memcpy(beyond.data() + a.size() + 1, &far, 2);   // b's NextEntryOffset points beyond the data
    StoreValue(beyond);
    LoadPersistentEntries();
    EXPECT_EQ(std::vector<Entry>({E(u"\\A", u"\\1", 2), E(u"\\B", u"\\2", 2)}), ListTable());

    FreeReparseEntries();
    Bytes cut = ChainWithGaps({a, b}, {3, 0}, 0);
    cut.resize(cut.size() - 1);   // b's reparse name reaches one byte past the data
    StoreValue(cut);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, LoadPersistentEntries());
    EXPECT_EQ(std::vector<Entry>({E(u"\\A", u"\\1", 2)}), ListTable());

    FreeReparseEntries();
    StoreValue(ChainWithGaps({a, perUserNoSid, b}, {5, 0, 0}, 0));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, LoadPersistentEntries());
    EXPECT_EQ(std::vector<Entry>({E(u"\\A", u"\\1", 2)}), ListTable());
}

// A rest of the value too short for a record's header (1 to 9 bytes: the
// start of a header of a stored entry with empty names) ends the walk with no record taken from it, as the whole value or
// behind a record: the load fails, the table holds what lay before the rest,
// and the value waits to be kept.  Each case is loaded twice, with one pool
// block more taken before the second load, so that the value's block lies
// once before a pool tail that starts with a zero unit and once before one
// that does not: a header read past the end of the value would then find
// the SID length of an empty stored entry there, at least once.
TEST_F(StoredChainTest, ARestTooShortForAHeaderIsNoRecord)
{
    Bytes a = MakeRecord(u"\\A", u"\\1", RPF_PERSISTENT);
    USHORT next = (USHORT)a.size();
    std::memcpy(a.data(), &next, 2);
    for (ULONG rest = 1; rest < sizeof(REPARSE_RECORD); rest++) {
        for (bool behindARecord : {false, true}) {
            for (bool shifted : {false, true}) {
                SCOPED_TRACE(testing::Message() << rest << " bytes" << (behindARecord ? " behind a record" : "")
                                                << (shifted ? ", one block more" : ""));
                FreeReparseEntries();
                Bytes value = behindARecord ? a : Bytes{};
                size_t at = value.size();
                value.resize(at + rest, 0);
                if (rest > 2) value[at + 2] = RPF_PERSISTENT;   // a stored entry's flags, all lengths 0
                StoreValue(value);
                PVOID shift = shifted ? ExAllocatePoolWithTag(PagedPool, 1, 'tfhS') : nullptr;
                EXPECT_EQ(STATUS_INVALID_PARAMETER, LoadPersistentEntries());
                if (shift != nullptr) ExFreePoolWithTag(shift, 'tfhS');
                EXPECT_EQ(behindARecord ? std::vector<Entry>{E(u"\\A", u"\\1", RPF_PERSISTENT)} : std::vector<Entry>{},
                          ListTable());
                BOOLEAN unread = TRUE, ahead = TRUE, pending = FALSE;
                QueryStoredValueState(&unread, &ahead, &pending);
                EXPECT_FALSE(unread);
                EXPECT_TRUE(pending) << "the value waits to be kept";
                EXPECT_EQ(value, StoredValue()) << "loading writes nothing";
            }
        }
    }
}

}  // namespace
