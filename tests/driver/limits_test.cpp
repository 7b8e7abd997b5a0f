// The edges of what the port takes, through the port of the driver started
// as the service: the valid side of every upper limit (the longest SID, the
// largest record, the longest names, a page filled to its last byte) next to
// the first value beyond it, and requests whose names, not only their SID,
// run past the request's end, at the last byte that still lies inside and
// the first that does not.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>
#include <standin/verify.h>

using namespace gvtest;

namespace {

constexpr HRESULT kInvalidParameter = (HRESULT)0x80070057;
constexpr HRESULT kNoMoreFiles = (HRESULT)0x80070012;
constexpr HRESULT kInsufficientResources = (HRESULT)0x800705AA;

// The largest SID: 15 sub-authorities, 68 bytes.
Bytes LongestSid()
{
    std::vector<ULONG> subs;
    for (ULONG i = 0; i < 15; i++) subs.push_back(1000 + i);
    return MakeSid(subs);
}

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey.c_str(), &driver_));
        ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_));
    }

    void TearDown() override
    {
        if (client_ != nullptr) StandinPortDisconnect(client_);
        if (driver_ != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
    }

    // The callback called as the Filter Manager would call it, with buffers
    // the port would refuse to hand over; its probes accept just these.
    static NTSTATUS Notify(PVOID input, ULONG inputSize, PVOID output, ULONG outputSize, PULONG returned)
    {
        StandinSetDirectClientBuffers(input, inputSize, output, output != nullptr ? outputSize : 0);
        NTSTATUS status = PortMessageNotify(nullptr, input, inputSize, output, outputSize, returned);
        StandinSetDirectClientBuffers(nullptr, 0, nullptr, 0);
        return status;
    }

    HRESULT Send(const Bytes &message, Bytes *reply = nullptr, ULONG *returned = nullptr)
    {
        ULONG bytes = 0;
        HRESULT hr = StandinPortSendMessage(client_, message.data(), (ULONG)message.size(),
                                            reply ? reply->data() : nullptr, reply ? (ULONG)reply->size() : 0, &bytes);
        if (returned) *returned = bytes;
        return hr;
    }

    // One page after `key` (empty: the first page) into a reply of `size` bytes.
    HRESULT Page(const Bytes &key, ULONG size, std::vector<Entry> *entries)
    {
        Bytes record = key.empty() ? Bytes(sizeof(REPARSE_RECORD), 0) : key;
        Bytes reply(size);
        ULONG returned = 0;
        HRESULT hr = Send(Request(CMD_QUERY_FILTERS, record), &reply, &returned);
        entries->clear();
        if (hr == S_OK) *entries = ReadChain(reply.data(), returned);
        return hr;
    }

    // The whole table, one record a page, each page keyed by the record before.
    std::vector<Entry> ListOneByOne()
    {
        std::vector<Entry> all, page;
        Bytes key;
        for (int i = 0; i < 100 && Page(key, 65528, &page) == S_OK && !page.empty(); i++) {
            all.push_back(page[0]);
            key = MakeRecord(page[0].Filter, page[0].Reparse, page[0].Flags, page[0].Sid);
            if (page.size() > 1) {
                // A page of several: take its last as the next key.
                all.insert(all.end(), page.begin() + 1, page.end());
                key = MakeRecord(page.back().Filter, page.back().Reparse, page.back().Flags, page.back().Sid);
            }
        }
        return all;
    }

    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

std::u16string Upper(std::u16string s)
{
    for (char16_t &c : s)
        if (c >= u'a' && c <= u'z') c = (char16_t)(c - 0x20);
    return s;
}

// Each entry at a limit is added, listed back whole (the listing resumes
// after it, its key carrying the same lengths), and removed by its identity;
// one unit or one sub-authority more is refused and changes nothing.
TEST_F(LimitsTest, EveryLimitIsAcceptedOnItsValidSideAndRefusedBeyondIt)
{
    const Bytes sid68 = LongestSid();
    ASSERT_EQ(68u, sid68.size());
    std::vector<ULONG> sixteen(16, 7);
    const Bytes sid72 = MakeSid(sixteen);
    const Bytes sid8 = MakeSid({});
    // SID lengths beyond any SID's, the longest SID in front: one byte more,
    // and as many as the record can carry beside its names.
    Bytes sid69 = sid68, sidOfTheRecord = sid68;
    sid69.push_back(0);
    sidOfTheRecord.resize(REPARSE_RECORD_MAX_DATA_LENGTH - 20, 0x11);
    // 65516 bytes of data at most: filter name, reparse name and SID.
    const size_t kUnits = REPARSE_RECORD_MAX_DATA_LENGTH / 2;   // 32758
    struct Case {
        const char *what;
        std::u16string filter, reparse;
        USHORT flags;
        Bytes sid;
        bool valid;
    } cases[] = {
        {"the longest SID, per user", u"\\srv\\sid", u"\\x", RPF_PER_USER, sid68, true},
        {"a SID of 16 sub-authorities", u"\\srv\\sid", u"\\x", RPF_PER_USER, sid72, false},
        {"the shortest SID: no sub-authorities", u"\\srv\\sid", u"\\x", RPF_PER_USER, sid8, true},
        {"a SID length one byte beyond the longest SID", u"\\srv\\sid", u"\\x", RPF_PER_USER, sid69, false},
        {"a SID length of all the record's data", u"\\srv\\sid", u"\\x", RPF_PER_USER, sidOfTheRecord, false},
        {"a SID cut short of its authority", u"\\srv\\sid", u"\\x", RPF_PER_USER, Bytes(sid8.begin(), sid8.end() - 1),
         false},
        {"the largest record with the longest SID", u"\\" + std::u16string(16361, u'f'),
         u"\\" + std::u16string(16361, u'r'), RPF_PER_USER | RPF_ALWAYS_REPARSE, sid68, true},
        {"one unit more than the largest record", u"\\" + std::u16string(16362, u'f'),
         u"\\" + std::u16string(16361, u'r'), RPF_PER_USER, sid68, false},
        {"the longest filter name", u"\\" + std::u16string(kUnits - 3, u'n'), u"\\r", RPF_ALWAYS_REPARSE, {}, true},
        {"the longest filter name and one unit", u"\\" + std::u16string(kUnits - 2, u'n'), u"\\r", 0, {}, false},
        {"the longest reparse name", u"\\f", u"\\" + std::u16string(kUnits - 3, u'r'), RPF_PERSISTENT, {}, true},
        {"the longest reparse name and one unit", u"\\f", u"\\" + std::u16string(kUnits - 2, u'r'), 0, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t dataLength = c.filter.size() * 2 + c.reparse.size() * 2 + c.sid.size();
        if (c.filter.size() > 100 || c.reparse.size() > 100) {
            // the record cases lie exactly at the limit, or one unit beyond it
            ASSERT_EQ(REPARSE_RECORD_MAX_DATA_LENGTH + (c.valid ? 0u : 2u), dataLength);
        }
        HRESULT hr = Send(Request(CMD_SET_FILTER, MakeRecord(c.filter, c.reparse, c.flags, c.sid)));
        if (!c.valid) {
            EXPECT_EQ(kInvalidParameter, hr);
            std::vector<Entry> page;
            EXPECT_EQ(kNoMoreFiles, Page({}, 4096, &page));
            continue;
        }
        ASSERT_EQ(S_OK, hr);
        // A second, small entry after it, so that the listing must resume
        // after the entry at the limit.
        ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\next", u"\\n", 0))));
        Entry atLimit = E(Upper(c.filter), Upper(c.reparse), c.flags, c.sid);
        ULONG padded = REPARSE_RECORD_PADDED_SIZE(c.filter.size() * 2 + c.reparse.size() * 2 + c.sid.size());
        std::vector<Entry> page;
        // The fullest page: a reply of exactly the record's padded size takes it;
        // a byte less takes nothing.
        ASSERT_EQ(S_OK, Page({}, padded, &page));
        ASSERT_EQ(1u, page.size());
        EXPECT_EQ(atLimit, page[0]);
        EXPECT_EQ(kInsufficientResources, Page({}, padded - 1, &page));
        // Resumed after its own key, the listing gives the next entry, then ends.
        Bytes key = MakeRecord(c.filter, c.reparse, c.flags, c.sid);
        ASSERT_EQ(S_OK, Page(key, 4096, &page));
        ASSERT_EQ(1u, page.size());
        EXPECT_EQ(E(u"\\NEXT", u"\\N", 0), page[0]);
        // Removed by its identity: the SID right after the filter name.
        EXPECT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(c.filter, u"", c.flags, c.sid, true))));
        EXPECT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(u"\\next", u"", 0, {}, true))));
        EXPECT_EQ(kNoMoreFiles, Page({}, 4096, &page));
    }
}

// A page filled to its last byte: a reply exactly as large as the padded
// records of the whole table takes all of them, one byte less all but the
// last, whatever the records' sizes.
TEST_F(LimitsTest, AReplyOfExactlyTheTablesSizeTakesEveryRecord)
{
    std::vector<Entry> expected;
    ULONG total = 0, lastPadded = 0;
    for (int i = 0; i < 9; i++) {
        std::u16string filter = u"\\srv\\" + std::u16string((size_t)(1 + i * 3), (char16_t)(u'A' + i));
        Bytes sid = i % 3 == 0 ? LongestSid() : Bytes{};
        USHORT flags = sid.empty() ? (USHORT)(i % 4) : (USHORT)RPF_PER_USER;
        ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(filter, u"\\T", flags, sid))));
        expected.push_back(E(Upper(filter), u"\\T", flags, sid));
        lastPadded = REPARSE_RECORD_PADDED_SIZE(filter.size() * 2 + 4 + sid.size());
        total += lastPadded;
    }
    std::vector<Entry> page;
    ASSERT_EQ(S_OK, Page({}, total, &page));
    EXPECT_EQ(expected, page);
    ASSERT_EQ(S_OK, Page({}, total - 1, &page));
    EXPECT_EQ(std::vector<Entry>(expected.begin(), expected.end() - 1), page);
    ASSERT_EQ(S_OK, Page({}, total + 7, &page));
    EXPECT_EQ(expected, page);
    EXPECT_EQ(expected, ListOneByOne());
}

// A request of `size` bytes: the tool's layout for `record`, cut or padded.
Bytes Sized(ULONG command, const Bytes &record, size_t size)
{
    Bytes message = Request(command, record);
    message.resize(size, 0);
    // A Length that the request's size allows (at most size - 11), and no more
    // than 12: the record's lengths alone say where it ends.
    ULONG length = size >= 23 ? 12 : (ULONG)size - 11;
    std::memcpy(message.data() + 4, &length, 4);
    return message;
}

// Requests whose header claims more names or SID than the request holds: the
// record must end within the request (18 bytes of headers, then its data).
// At the last byte inside the request the request is taken; one byte beyond
// it is refused before the driver reads the record, whichever field runs past.
TEST_F(LimitsTest, ARecordMustEndInsideItsRequest)
{
    const Bytes sid = UserSid(1001);
    ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\kept", u"\\k", 0))));
    struct Case {
        const char *what;
        ULONG command;
        Bytes record;
        HRESULT inside;   // the answer with the request ending exactly at the record's end
    } cases[] = {
        {"a listing key's reparse name", CMD_QUERY_FILTERS, MakeRecord(u"\\srv\\kept", u"\\k", 0), kNoMoreFiles},
        {"an add's filter name", CMD_SET_FILTER, MakeRecord(u"\\srv\\filtername", u"", RPF_ALWAYS_REPARSE), S_OK},
        {"an add's reparse name", CMD_SET_FILTER, MakeRecord(u"\\srv\\a", u"\\reparse\\name", 0), S_OK},
        {"an add's SID", CMD_SET_FILTER, MakeRecord(u"\\srv\\b", u"\\r", RPF_PER_USER, sid), S_OK},
        {"a removal's filter name", CMD_REMOVE_FILTER, MakeRecord(u"\\srv\\kept", u"", 0, {}, true), S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t end = 8 + c.record.size();   // Command, Length, then the record
        std::vector<Entry> before;
        for (size_t cut : {1, 2, 7}) {
            ASSERT_EQ(S_OK, Page({}, 65536, &before));
            Bytes reply(4096);
            ULONG returned = 0;
            EXPECT_EQ(kInvalidParameter, Send(Sized(c.command, c.record, end - cut), &reply, &returned)) << cut;
            EXPECT_EQ(0u, returned);
            std::vector<Entry> after;
            ASSERT_EQ(S_OK, Page({}, 65536, &after));
            EXPECT_EQ(before, after) << "a refused request changes nothing";
        }
        Bytes reply(4096);
        ULONG returned = 0;
        EXPECT_EQ(c.inside, Send(Sized(c.command, c.record, end), &reply, &returned));
        if (c.command == CMD_REMOVE_FILTER) {
            // Put back for the cases after it.
            ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\kept", u"\\k", 0))));
        }
    }
    std::vector<Entry> table;
    ASSERT_EQ(S_OK, Page({}, 65536, &table));
    std::vector<Entry> expected = {E(u"\\SRV\\FILTERNAME", u"", RPF_ALWAYS_REPARSE),
                                   E(u"\\SRV\\A", u"\\REPARSE\\NAME", 0), E(u"\\SRV\\B", u"\\R", RPF_PER_USER, sid),
                                   E(u"\\SRV\\KEPT", u"\\K", 0)};
    EXPECT_EQ(expected, table);
}

// A reply buffer that the Filter Manager hands over as NULL counts as length
// 0, whatever length comes with it: a listing then writes nothing.
TEST_F(LimitsTest, ANullReplyBufferHasLengthZero)
{
    ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\a", u"\\b", 0))));
    Bytes query = Request(CMD_QUERY_FILTERS, Bytes(sizeof(REPARSE_RECORD), 0));
    ULONG returned = 0xFFFF;
    EXPECT_EQ(STATUS_SUCCESS, Notify(query.data(), (ULONG)query.size(), nullptr, 4096, &returned));
    EXPECT_EQ(0u, returned);
}

// The smallest requests that carry a record: 18 bytes, a header with no
// data.  An entry with empty names and flags 1 is one a client may set and
// remove by such a request; its header must be read whole.
TEST_F(LimitsTest, AnEighteenByteRequestCarriesItsHeader)
{
    const Bytes empty = MakeRecord(u"", u"", RPF_ALWAYS_REPARSE);
    ASSERT_EQ(10u, empty.size());
    EXPECT_EQ(S_OK, Send(Sized(CMD_SET_FILTER, empty, 18)));
    std::vector<Entry> page;
    ASSERT_EQ(S_OK, Page({}, 4096, &page));
    EXPECT_EQ(std::vector<Entry>{E(u"", u"", RPF_ALWAYS_REPARSE)}, page);
    // Resumed after it by an 18-byte key: nothing follows.
    Bytes reply(4096);
    ULONG returned = 0;
    EXPECT_EQ(kNoMoreFiles, Send(Sized(CMD_QUERY_FILTERS, empty, 18), &reply, &returned));
    EXPECT_EQ(S_OK, Send(Sized(CMD_REMOVE_FILTER, MakeRecord(u"", u"", RPF_ALWAYS_REPARSE, {}, true), 18)));
    EXPECT_EQ(kNoMoreFiles, Page({}, 4096, &page));
    EXPECT_EQ(kInvalidParameter, Send(Sized(CMD_SET_FILTER, empty, 17)));
}

// Refusals as the Filter Manager would see them from the callback itself: a
// missing or short request is refused without reading it, and the byte count
// of the reply is 0 on every path, whatever the caller left there.
TEST_F(LimitsTest, RefusedRequestsReturnNoBytes)
{
    UCHAR four[4] = {4, 0, 0, 0};
    Bytes oddName = Request(CMD_SET_FILTER, MakeRecord(u"\\a", u"\\b", 0));
    oddName[12] = 3;   // FilterNameLength odd
    Bytes reply(64);
    struct Case {
        const char *what;
        PVOID input;
        ULONG size;
        NTSTATUS status;
    } cases[] = {
        {"no request, a length", nullptr, 100, STATUS_INVALID_PARAMETER},
        {"four bytes", four, 4, STATUS_INVALID_PARAMETER},
        {"a record with an odd name length", oddName.data(), (ULONG)oddName.size(), STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        ULONG returned = 0xFFFF;
        EXPECT_EQ(c.status, Notify(c.input, c.size, reply.data(), (ULONG)reply.size(), &returned))
            << c.what;
        EXPECT_EQ(0u, returned) << c.what;
    }
}

// A removal's SID follows its filter name whatever ReparseNameLength says:
// the field is not used by a removal (the request must still hold as many
// bytes as the record's lengths add up to).
TEST_F(LimitsTest, ARemovalIgnoresItsReparseNameLength)
{
    const Bytes sid = UserSid(77);
    ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\mine", u"\\m", RPF_PER_USER, sid))));
    Bytes record = MakeRecord(u"\\srv\\mine", u"", RPF_PER_USER, sid, true);
    const USHORT claimed = 6;
    std::memcpy(record.data() + 6, &claimed, 2);   // ReparseNameLength
    record.resize(record.size() + claimed, 0xEE);
    EXPECT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, record)));
    std::vector<Entry> page;
    EXPECT_EQ(kNoMoreFiles, Page({}, 4096, &page));
}

}  // namespace
