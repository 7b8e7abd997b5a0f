// The control port through the stand-in's in-process client, which hands the
// driver private copies of exactly the sizes sent: a read beyond a request is
// caught by the address sanitizer.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>

#include <atomic>
#include <thread>

using namespace gvtest;

namespace {

// These follow the Win32 HRESULT pattern: 0x8007 in the high half, the Win32 error code in the low
// half. 0x80070057 carries 0x57 = 87, ERROR_INVALID_PARAMETER, and 0x80070012 carries 18,
// ERROR_NO_MORE_FILES.
constexpr HRESULT kInvalidParameter = (HRESULT)0x80070057;
constexpr HRESULT kNoMoreFiles = (HRESULT)0x80070012;
constexpr HRESULT kInsufficientResources = (HRESULT)0x800705AA;
constexpr HRESULT kTooManyConnections = (HRESULT)0x800704D6;
constexpr HRESULT kPortMissing = (HRESULT)0x80070002;


// Command 4 carries its value in the field at offset 4, where the record commands keep their
// Length. The last four bytes stay zero and bring the message to 12 bytes; SizeRulesAtTheirEdges
// expects 11 to be refused.
Bytes StateRequest(ULONG state)
{
    Bytes message(12, 0);
    ULONG command = CMD_SET_NETWORK_STATE;
    std::memcpy(message.data(), &command, 4);
    std::memcpy(message.data() + 4, &state, 4);
    return message;
}

// Overwrites Length alone and leaves the vector's size as it is, so a test can make the two
// disagree. The message must hold at least 8 bytes.
void SetLength(Bytes &message, ULONG length) { std::memcpy(message.data() + 4, &length, 4); }

// The driver started with DriverEntry (linked into this test) as the service,
// and one client connected to its port.
class PortTest : public ::testing::Test {
protected:
    // The service key must exist before DriverEntry gets its path, and the driver must be loaded
    // before there is a port to connect to. A failed assertion skips the test body, but googletest
    // still runs TearDown, which therefore checks both pointers.
    void SetUp() override
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey.c_str(), &driver_));
        ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_));
    }

    // A null pointer means there is nothing left to release. Tests that disconnect or unload by
    // themselves reset the member, otherwise the same object would be released twice here.
    void TearDown() override
    {
        if (client_ != nullptr) StandinPortDisconnect(client_);
        if (driver_ != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
    }

    // The size of the reply vector is the capacity offered to the driver, so callers size it
    // beforehand. An empty message goes out as a null pointer with length 0.
    HRESULT Send(const Bytes &message, Bytes *reply = nullptr, ULONG *returned = nullptr)
    {
        // A recognisable start value: a count the call never wrote shows up as 0xDEADBEEF and
        // cannot pass for 0.
        ULONG bytes = 0xDEADBEEF;
        HRESULT hr = StandinPortSendMessage(client_, message.empty() ? nullptr : message.data(), (ULONG)message.size(),
                                            reply ? reply->data() : nullptr, reply ? (ULONG)reply->size() : 0, &bytes);
        if (returned) *returned = bytes;
        return hr;
    }

    HRESULT Set(const std::u16string &filter, const std::u16string &reparse, USHORT flags, const Bytes &sid = {})
    {
        return Send(Request(CMD_SET_FILTER, MakeRecord(filter, reparse, flags, sid)));
    }

    // The listing as the tool carries it out: 4096-byte pages, each keyed by
    // the last record of the page before.
    std::vector<Entry> List(int *pages = nullptr, HRESULT *end = nullptr)
    {
        std::vector<Entry> all;
        Bytes request(4096, 0);
        // The first request is 8 bytes of command and Length, a 12-byte record header with no
        // strings behind it, and 4 spare bytes: 24 in all.
        ULONG command = CMD_QUERY_FILTERS, length = 12, size = 24;
        std::memcpy(request.data(), &command, 4);
        std::memcpy(request.data() + 4, &length, 4);
        Bytes reply(4096);
        for (int page = 0; page < 1000; page++) {
            ULONG returned = 0;
            // Sends exactly size bytes and not the whole 4096-byte buffer, so that a read past the
            // key leaves the driver's private copy.
            Bytes message(request.begin(), request.begin() + size);
            HRESULT hr = Send(message, &reply, &returned);
            // The normal end of a listing is also a failure code, so a caller that must tell it
            // from an error looks at end. The index of the failing page equals the number of pages
            // read before it.
            if (hr != S_OK) {
                if (pages) *pages = page;
                if (end) *end = hr;
                return all;
            }
            auto entries = ReadChain(reply.data(), returned);
            if (entries.empty()) return all;
            all.insert(all.end(), entries.begin(), entries.end());
            const Entry &last = entries.back();
            // The last record becomes the next key: header plus both names in bytes plus the SID.
            // With two names of 2 characters and no SID that is 12 + 4 + 4 = 20, and the message
            // is 32 bytes long.
            length = 12 + (ULONG)(last.Filter.size() * 2 + last.Reparse.size() * 2 + last.Sid.size());
            std::memcpy(request.data() + 4, &length, 4);
            // Has to happen before the next Send, which reuses reply and overwrites the record.
            std::memcpy(request.data() + 8, reply.data() + last.Offset, length);
            size = length + 12;
        }
        // Reached after 1000 pages without an end, as when a key does not advance and the same
        // page keeps coming back.
        ADD_FAILURE() << "listing does not end";
        return all;
    }

    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

TEST_F(PortTest, SizeRulesAtTheirEdges)
{
    Bytes add = Request(CMD_SET_FILTER, MakeRecord(u"\\a", u"\\b", 0));
    ULONG size = (ULONG)add.size();
    Bytes state = StateRequest(1);

    // The last two rows pin the limit for record commands: Length may be at most the message size
    // less 11. For a 32-byte message 21 would pass and 22 fail.
    struct Case {
        const char *what;
        Bytes message;
        HRESULT hr;
    } cases[] = {
        {"no request", {}, kInvalidParameter},
        {"11 bytes of command 4", Bytes(state.begin(), state.begin() + 11), kInvalidParameter},
        {"11 bytes of command 1", Bytes(add.begin(), add.begin() + 11), kInvalidParameter},
        {"12 bytes, command 4, Length 1", StateRequest(1), S_OK},
        {"12 bytes, command 4, Length 0", StateRequest(0), S_OK},
        {"command 4, Length 2", StateRequest(2), kInvalidParameter},
        {"command 4, Length 0xFFFFFFFF", StateRequest(0xFFFFFFFF), kInvalidParameter},
        {"command 0", [&] { Bytes m = StateRequest(0); m[0] = 0; return m; }(), kInvalidParameter},
        {"command 5", [&] { Bytes m = StateRequest(0); m[0] = 5; return m; }(), kInvalidParameter},
        {"command 1 of 12 bytes, no record header", [&] { Bytes m(add.begin(), add.begin() + 12); SetLength(m, 1); return m; }(),
         kInvalidParameter},
        {"Length = size - 10", [&] { Bytes m = add; SetLength(m, size - 10); return m; }(), kInvalidParameter},
        {"Length = size - 11", [&] { Bytes m = add; SetLength(m, size - 11); return m; }(), S_OK},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.hr, Send(c.message)) << c.what;
    }
    // These eleven values wrap around when 11 is added in 32 bits: 0xFFFFFFF5 + 11 gives 0, which
    // would pass a naive comparison with the size. The loop itself ends when length wraps from
    // 0xFFFFFFFF to 0.
    for (ULONG length = 0xFFFFFFF5; length != 0; length++) {
        Bytes m = add;
        SetLength(m, length);
        EXPECT_EQ(kInvalidParameter, Send(m)) << std::hex << length;
        Bytes s = StateRequest(length);
        EXPECT_EQ(kInvalidParameter, Send(s)) << std::hex << length;
    }
    EXPECT_EQ(1u, List().size());   // only the one well-sized add
}

TEST_F(PortTest, NetworkStateFollowsCommandFour)
{
    // The rows depend on their order, since each starts from the state the previous one left. A
    // refused value must keep it: 2 leaves the 0 before it, 0xFFFFFFFF leaves the 1.
    struct Case {
        ULONG state;
        HRESULT hr;
        ULONG after;
    } cases[] = {{0, S_OK, 0}, {2, kInvalidParameter, 0}, {1, S_OK, 1}, {0xFFFFFFFF, kInvalidParameter, 1}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.hr, Send(StateRequest(c.state))) << c.state;
        // The driver is linked into the test, so its variable is read directly and not through the
        // port.
        EXPECT_EQ(c.after, ReadULongNoFence(&NetworkState)) << c.state;
    }
}

TEST_F(PortTest, ARecordReachingPastTheRequestIsRefused)
{
    Bytes record = MakeRecord(u"\\srv\\docs", u"\\alt", 0, UserSid(9));
    for (ULONG command : {CMD_SET_FILTER, CMD_QUERY_FILTERS, CMD_REMOVE_FILTER}) {
        Bytes message = Request(command, record);
        // The header announces two bytes more SID than the request holds
        // (the six trailing bytes are cut away, and Length fits the rest).
        message.resize(message.size() - 6);
        PREPARSE_RECORD header = (PREPARSE_RECORD)(message.data() + 8);
        header->SidLength += 2;
        // Size less 11 is the largest Length the size rule accepts, so the refusal must come from
        // the lengths inside the record.
        SetLength(message, (ULONG)message.size() - 11);
        Bytes reply(256);
        EXPECT_EQ(kInvalidParameter, Send(message, &reply)) << command;
    }
    EXPECT_TRUE(List().empty());
}

TEST_F(PortTest, EveryRequestTheToolBuildsIsTaken)
{
    Bytes alice = UserSid(1001);
    // Set with a SID (24 + L bytes), remove with the SID behind the filter name.
    EXPECT_EQ(S_OK, Set(u"\\srv\\docs", u"\\??\\C:\\cache", RPF_PER_USER | RPF_PERSISTENT, alice));
    EXPECT_EQ(S_OK, Set(u"\\srv\\other", u"\\??\\C:\\other", RPF_ALWAYS_REPARSE));
    EXPECT_EQ(2u, List().size());
    EXPECT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(u"\\srv\\docs", u"", 12, alice, true))));
    // The entry for this name was removed by the line before, so a removal that finds nothing is
    // an error and not a silent success.
    EXPECT_EQ(kInvalidParameter, Send(Request(CMD_REMOVE_FILTER, MakeRecord(u"\\srv\\docs", u"", 0, {}, true))));
    EXPECT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(u"\\srv\\other", u"", 0, {}, true))));
    HRESULT end = S_OK;
    EXPECT_TRUE(List(nullptr, &end).empty());
    EXPECT_EQ(kNoMoreFiles, end);
    EXPECT_EQ(S_OK, Send(StateRequest(1)));
}

TEST_F(PortTest, AListingLargerThanOneReplyComesInPages)
{
    std::vector<Entry> expected;
    // The names stay distinct because the run of x grows every 26 entries: i = 1 ends in Bx, i =
    // 27 in Bxx. Headers and names alone come to 60 * 12 + 6744 = 7464 bytes, more than one
    // 4096-byte reply can hold.
    for (int i = 0; i < 60; i++) {
        std::u16string filter = u"\\srv\\share" + std::u16string(1, (char16_t)(u'A' + i % 26)) + std::u16string(i / 26 + 1, u'x');
        std::u16string reparse = u"\\??\\C:\\cache\\" + std::u16string(i + 1, u'r');
        USHORT flags = (USHORT)(i % 8);
        Bytes sid = (flags & RPF_PER_USER) ? UserSid(1000 + i) : Bytes{};
        ASSERT_EQ(S_OK, Set(filter, reparse, flags, sid));
        // The driver lists names in upper case, so the expectation is folded the same way.
        // Subtracting 32 covers ASCII letters, which is enough for the names built here.
        std::u16string upper;
        for (char16_t ch : filter) upper += (ch >= u'a' && ch <= u'z') ? (char16_t)(ch - 32) : ch;
        std::u16string upperReparse;
        for (char16_t ch : reparse) upperReparse += (ch >= u'a' && ch <= u'z') ? (char16_t)(ch - 32) : ch;
        expected.push_back(E(upper, upperReparse, flags, sid));
    }
    // Updates change flags in place, keeping the order.
    ASSERT_EQ(S_OK, Set(u"\\srv\\shareAx", u"\\ignored", 3));
    // Reparse keeps its first value here: the target sent with the update must not appear in the
    // listing.
    expected[0].Flags = 3;

    int pages = 0;
    HRESULT end = S_OK;
    // Comparing the vectors checks the order as well as the contents, so an entry lost, doubled or
    // moved at a page boundary fails here.
    EXPECT_EQ(expected, List(&pages, &end));
    EXPECT_GT(pages, 1);
    EXPECT_EQ(kNoMoreFiles, end);

    // A reply buffer too small for the first record.
    Bytes key = Request(CMD_QUERY_FILTERS, Bytes(10, 0));
    Bytes small(16);
    ULONG returned = 99;
    EXPECT_EQ(kInsufficientResources, Send(key, &small, &returned));
    // Send begins with its own marker and overwrites the 99, so a 0 here was written by the call.
    EXPECT_EQ(0u, returned);
}

TEST_F(PortTest, OneClientAtATime)
{
    PSTANDIN_PORT_CLIENT second = nullptr;
    EXPECT_EQ(kTooManyConnections, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &second));
    StandinPortDisconnect(client_);
    // Keeps TearDown from disconnecting the same client again. The second client is unknown to
    // TearDown and is released at the end of the test.
    client_ = nullptr;
    EXPECT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &second));
    StandinPortDisconnect(second);
}

TEST_F(PortTest, TheConnectionCookieIsFreedOnEveryPath)
{
    // One GVGA block for the path copy, one for the connected client's cookie,
    // which holds the client's port handle alone: 4 bytes with the target's
    // pointers, 8 on a 64-bit host.
    constexpr SIZE_T kCookieBytes = sizeof(void *) == 4 ? 4 : 8;
    EXPECT_EQ(2u, StandinPoolOutstandingByTag(kTagGeneral));
    // Taken while connected and compared after the disconnect: the path copy is in both totals and
    // cancels out, leaving the size of the cookie.
    SIZE_T connectedBytes = StandinPoolOutstandingBytesByTag(kTagGeneral);
    StandinPortDisconnect(client_);
    client_ = nullptr;
    EXPECT_EQ(1u, StandinPoolOutstandingByTag(kTagGeneral));
    EXPECT_EQ(kCookieBytes, connectedBytes - StandinPoolOutstandingBytesByTag(kTagGeneral));

    // Without memory for the cookie the connection is refused.
    StandinPoolFailTag(kTagGeneral, TRUE);
    PSTANDIN_PORT_CLIENT refused = nullptr;
    EXPECT_EQ(kInsufficientResources, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &refused));
    // Must be switched back before the connection below, which needs its cookie again. The counts
    // that follow show that the refused attempt left neither a block nor a connection behind.
    StandinPoolFailTag(kTagGeneral, FALSE);
    EXPECT_EQ(1u, StandinPoolOutstandingByTag(kTagGeneral));
    EXPECT_EQ(0u, StandinPortConnectionCount());

    // Connected when the driver unloads: the unload disconnects and frees it.
    ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_));
    EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
    driver_ = nullptr;
    EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagGeneral));
    Bytes state = StateRequest(1);
    EXPECT_NE(S_OK, Send(state));
    // Unloading ended the connection, but the client object still belongs to the test and is
    // released separately.
    StandinPortDisconnect(client_);
    client_ = nullptr;
    PSTANDIN_PORT_CLIENT late = nullptr;
    EXPECT_EQ(kPortMissing, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &late));
}

// Several client threads send at once while creates read the table: every
// request's answer, every listing's entries and every create's outcome is one
// that some state of the table allows.
TEST_F(PortTest, ConcurrentRequestsAndCreates)
{
    std::atomic<bool> done{false};
    std::atomic<int> badListings{0}, badCreates{0}, creates{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            std::u16string filter = u"\\srv\\t" + std::u16string(1, (char16_t)(u'0' + t));
            std::u16string stored = u"\\SRV\\T" + std::u16string(1, (char16_t)(u'0' + t));
            for (int i = 0; i < 150; i++) {
                USHORT flags = (USHORT)(i % 4);
                EXPECT_EQ(S_OK, Set(filter, u"\\??\\C:\\x", flags));
                // Its own entry once, with the flags just set, and only known
                // entries, whole (another thread's entry, removed and set again
                // behind the page's key, may come twice).
                HRESULT end = S_OK;
                std::vector<Entry> listed = List(nullptr, &end);
                int own = 0;
                for (const Entry &e : listed) {
                    bool known = e.Filter.size() == 7 && e.Filter.compare(0, 6, u"\\SRV\\T") == 0 &&
                                 e.Filter[6] >= u'0' && e.Filter[6] <= u'2' && e.Reparse == u"\\??\\C:\\X" &&
                                 e.Flags < 4 && e.Sid.empty();
                    if (!known) badListings++;
                    // A matching entry adds 1 and one with stale flags 100, so the sum is 1
                    // exactly when the entry came once and up to date. Missing gives 0, doubled 2,
                    // stale 100 or more.
                    if (e.Filter == stored) own += e.Flags == flags ? 1 : 100;
                }
                if (own != 1 || end != kNoMoreFiles) badListings++;
                EXPECT_EQ(S_OK, Send(StateRequest((ULONG)(i % 2))));
                EXPECT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(filter, u"", 0, {}, true))));
            }
        });
    }
    threads.emplace_back([&] {
        PFLT_FILTER filter = StandinDriverFilter(driver_);
        while (!done) {
            // Left alone, or redirected whole to the entry's target.
            STANDIN_CREATE_PARAMETERS p = {};
            p.FileName = (PCWSTR)u"\\srv\\t1\\file";
            p.Filter = filter;
            PSTANDIN_CREATE create = nullptr;
            ASSERT_EQ(STATUS_SUCCESS, StandinBuildCreate(&p, &create));
            PVOID context = nullptr;
            FLT_PREOP_CALLBACK_STATUS result = PreCreateCallback(create->Data, create->FltObjects, &context);
            // The post-operation callback is due just for this result, and it gets the context the
            // pre-operation callback handed out.
            if (result == FLT_PREOP_SUCCESS_WITH_CALLBACK) {
                create->Data->IoStatus.Status = STATUS_SUCCESS;
                PostCreateCallback(create->Data, create->FltObjects, context, 0);
            }
            PFILE_OBJECT file = create->FileObject;
            // FileName.Length counts bytes, hence the division by 2. The explicit length is needed
            // because a UNICODE_STRING need not be null-terminated.
            std::u16string name(file->FileName.Buffer, file->FileName.Length / 2);
            if (result == FLT_PREOP_COMPLETE ? name != u"\\??\\C:\\X\\file" : name != u"\\srv\\t1\\file") {
                badCreates++;
            }
            creates++;
            StandinFreeCreate(create);
        }
    });
    // The writers are joined before done is set, so creates keep running against the table for as
    // long as it changes.
    for (int t = 0; t < 3; t++) threads[t].join();
    done = true;
    threads.back().join();
    EXPECT_EQ(0, badListings.load());
    EXPECT_EQ(0, badCreates.load()) << "of " << creates.load() << " creates";
    EXPECT_GT(creates.load(), 0);
    // Each writer ends every round by removing its own entry, so nothing may remain.
    EXPECT_TRUE(List().empty());
}

}  // namespace
