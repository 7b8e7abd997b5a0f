// The control port with a hostile client.  The request stays the client's own
// memory while the driver handles it, as on the platform, and the test
// rewrites it at each platform call that the driver makes for the message in
// turn (the k-th call, for k = 1, 2, ... until the message makes no k-th
// call), the probe right before each access to the client's memory
// included, or from a racing thread.  Whatever is rewritten and whenever, the
// request is refused cleanly or taken as the driver first read it; nothing is
// read or written past any block (the request and the reply are heap blocks
// of exactly the sizes sent, so the address sanitizer sees a stray byte, and
// every node is checked against its pool block); the table and the stored
// value stay whole.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

using namespace gvtest;

namespace {

// Offsets in a request: the message header, then the record header, then the
// record's data.
constexpr ULONG kCommand = 0;
constexpr ULONG kLength = 4;
constexpr ULONG kNextEntryOffset = 8;
constexpr ULONG kFlags = 10;
constexpr ULONG kFilterNameLength = 12;
constexpr ULONG kReparseNameLength = 14;
constexpr ULONG kSidLength = 16;
constexpr ULONG kData = 18;

// A request of exactly its size in a heap block of its own, which the client
// keeps (and may change) while the driver reads it.
class LiveBlock {
public:
    explicit LiveBlock(const Bytes &bytes) : size_(bytes.size()), bytes_(new UCHAR[bytes.size()])
    {
        Reset(bytes);
    }
    void Reset(const Bytes &bytes) { std::memcpy(bytes_.get(), bytes.data(), size_); }
    UCHAR *data() { return bytes_.get(); }
    ULONG size() const { return (ULONG)size_; }

private:
    size_t size_;
    std::unique_ptr<UCHAR[]> bytes_;
};

// One rewrite of a request: Width bytes at Offset become Value.
struct Rewrite {
    const char *what;
    ULONG offset;
    ULONG width;
    ULONG value;
};

void Apply(UCHAR *request, const Rewrite &r) { std::memcpy(request + r.offset, &r.value, r.width); }

// Where the live send stops to rewrite: at the k-th platform call, or at the
// nth call of one routine.
struct Moment {
    ULONG call = 0;
    const char *routine = nullptr;
    ULONG nth = 1;
};

struct HookState {
    UCHAR *request;
    const Rewrite *rewrite;
    Moment at;
    bool reached = false;
    std::string routine;
    ULONG calls = 0;
    ULONG routineCalls = 0;
    // The driver's accesses to the client's memory: the probes it makes.
    ULONG reads = 0;
    ULONG writes = 0;
};

// Every platform call is a moment, the probe of each access to the request
// too, except the probe before the request's first read: a rewrite there is
// only another request sent.
void RewriteAtMoment(PVOID context, PCSTR routine, ULONG)
{
    HookState *h = (HookState *)context;
    bool read = std::strcmp(routine, "ProbeForRead") == 0;
    if (read) h->reads++;
    if (std::strcmp(routine, "ProbeForWrite") == 0) h->writes++;
    if (h->reached) return;
    bool now;
    if (h->at.routine != nullptr) {
        now = std::strcmp(routine, h->at.routine) == 0 && ++h->routineCalls == h->at.nth;
    } else {
        if (read && h->reads == 1) return;
        now = ++h->calls == h->at.call;
    }
    if (now) {
        Apply(h->request, *h->rewrite);
        h->reached = true;
        h->routine = routine;
    }
}

constexpr HRESULT kInvalidParameter = (HRESULT)0x80070057;

// The driver started as the service, one client connected, and a few entries
// that every request meets on its walk: one with the same filter name length
// and SID length as the test's entry but another SID, one without a SID.
class HostilePortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey.c_str(), &driver_));
        ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_));
        ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\SRV", u"\\??\\C:\\OLD", kFlagsOfTheEntry,
                                                               UserSid(1002)))));
        ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\OTHER\\SHARE", u"\\??\\C:\\O", RPF_PERSISTENT))));
    }

    void TearDown() override
    {
        if (client_ != nullptr) StandinPortDisconnect(client_);
        if (driver_ != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
    }

    // A plain send: the driver gets a private copy.
    HRESULT Send(const Bytes &message)
    {
        ULONG returned = 0;
        return StandinPortSendMessage(client_, message.data(), (ULONG)message.size(), nullptr, 0, &returned);
    }

    // A live send that applies the rewrite at the moment; tells whether the
    // message reached that moment.
    HRESULT SendLive(LiveBlock &request, const Rewrite &rewrite, Moment at, bool *reached, LiveBlock *reply = nullptr,
                     ULONG *returned = nullptr, std::string *routine = nullptr, HookState *seen = nullptr)
    {
        HookState hook{request.data(), &rewrite, at};
        ULONG bytes = 0;
        HRESULT hr = StandinPortSendMessageLive(client_, request.data(), request.size(),
                                                reply ? reply->data() : nullptr, reply ? reply->size() : 0, &bytes,
                                                RewriteAtMoment, &hook);
        *reached = hook.reached;
        if (returned) *returned = bytes;
        if (routine) *routine = hook.routine;
        if (seen) *seen = hook;
        return hr;
    }

    // Every node as the table promises it: one GVRB block of exactly the
    // fixed fields plus both names and the SID, names and SID inside it in
    // that order, counted strings whose Length is their MaximumLength, a
    // valid SID of exactly SidLength bytes; no two nodes with one identity;
    // and the stored value the chain of the persistent entries.
    static void ExpectTableWhole(const char *what, ULONG k)
    {
        std::set<std::pair<std::u16string, Bytes>> identities;
        std::vector<Bytes> persistent;
        for (PRPNode node = RPListHead; node != nullptr; node = node->Next) {
            POOL_TYPE type;
            ULONG tag = 0;
            SIZE_T size = 0;
            ASSERT_TRUE(StandinPoolQueryBlock(node, &type, &tag, &size)) << what << " at call " << k;
            EXPECT_EQ(kTagNode, tag) << what << " at call " << k;
            ASSERT_EQ(node->FilterName.Length, node->FilterName.MaximumLength) << what << " at call " << k;
            ASSERT_EQ(node->ReparseName.Length, node->ReparseName.MaximumLength) << what << " at call " << k;
            ASSERT_EQ(sizeof(RPNode) + node->FilterName.Length + node->ReparseName.Length + node->SidLength, size)
                << what << " at call " << k;
            PUCHAR data = (PUCHAR)(node + 1);
            ASSERT_EQ((PVOID)data, (PVOID)node->FilterName.Buffer) << what << " at call " << k;
            ASSERT_EQ((PVOID)(data + node->FilterName.Length), (PVOID)node->ReparseName.Buffer)
                << what << " at call " << k;
            Bytes sid;
            if (node->SidLength == 0) {
                ASSERT_EQ(nullptr, node->Sid) << what << " at call " << k;
            } else {
                ASSERT_EQ((PVOID)(data + node->FilterName.Length + node->ReparseName.Length), node->Sid)
                    << what << " at call " << k;
                ASSERT_TRUE(RtlValidSid(node->Sid)) << what << " at call " << k;
                ASSERT_EQ(node->SidLength, RtlLengthSid(node->Sid)) << what << " at call " << k;
                sid.assign((PUCHAR)node->Sid, (PUCHAR)node->Sid + node->SidLength);
            }
            std::u16string filter(node->FilterName.Buffer, node->FilterName.Length / 2);
            std::u16string reparse(node->ReparseName.Buffer, node->ReparseName.Length / 2);
            EXPECT_TRUE(identities.insert({filter, sid}).second)
                << what << " at call " << k << ": two entries with one identity";
            if (node->Flags & RPF_PERSISTENT) {
                persistent.push_back(MakeRecord(filter, reparse, (USHORT)node->Flags, sid));
            }
        }
        bool found = false;
        Bytes stored = StoredValue(&found);
        if (persistent.empty()) {
            EXPECT_FALSE(found) << what << " at call " << k;
        } else {
            EXPECT_EQ(MakeChain(persistent), stored) << what << " at call " << k;
        }
    }

    // The table without `entry`, for comparing listings.
    static std::vector<Entry> Without(std::vector<Entry> table, const Entry &entry)
    {
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (*it == entry) {
                table.erase(it);
                break;
            }
        }
        return table;
    }

    static constexpr USHORT kFlagsOfTheEntry = RPF_PER_USER | RPF_PERSISTENT;

    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

// The entry of the add and remove cases: an 8-byte filter name, a 20-byte
// reparse name and a 28-byte SID of five sub-authorities.
const std::u16string kFilter = u"\\SRV";
const std::u16string kReparse = u"\\??\\C:\\ALT";
const Bytes kSid = UserSid(1001);

// Rewrites of an add request's header, lengths and SID, each to a value that
// would make the record reach past the request, move its parts, or change
// what it asks for.
const Rewrite kAddRewrites[] = {
    {"FilterNameLength 8 -> 200", kFilterNameLength, 2, 200},
    {"FilterNameLength 8 -> 0", kFilterNameLength, 2, 0},
    {"FilterNameLength 8 -> 7", kFilterNameLength, 2, 7},
    {"FilterNameLength 8 -> 0xFFFF", kFilterNameLength, 2, 0xFFFF},
    {"ReparseNameLength 20 -> 22", kReparseNameLength, 2, 22},
    {"ReparseNameLength 20 -> 0xFFFE", kReparseNameLength, 2, 0xFFFE},
    {"SidLength 28 -> 284", kSidLength, 2, 284},
    {"SidLength 28 -> 0", kSidLength, 2, 0},
    {"SidLength 28 -> 68", kSidLength, 2, 68},
    {"sub-authority count 5 -> 15", kData + 8 + 20 + 1, 1, 15},
    {"sub-authority count 5 -> 1", kData + 8 + 20 + 1, 1, 1},
    {"Flags -> general", kFlags, 2, RPF_PERSISTENT},
    {"NextEntryOffset -> 0xFFFF", kNextEntryOffset, 2, 0xFFFF},
    {"Command 1 -> 3", kCommand, 4, CMD_REMOVE_FILTER},
    {"Command 1 -> 4", kCommand, 4, CMD_SET_NETWORK_STATE},
    {"Length -> 0xFFFFFFFF", kLength, 4, 0xFFFFFFFF},
};

// The overwrite that a second client thread could cause: a length grown
// right when the node's block is allocated, after the driver sized it.
TEST_F(HostilePortTest, ALengthGrownAtTheNodesAllocationIsNotTaken)
{
    const Bytes message = Request(CMD_SET_FILTER, MakeRecord(kFilter, kReparse, kFlagsOfTheEntry, kSid));
    const Rewrite grown[] = {{"FilterNameLength 8 -> 200", kFilterNameLength, 2, 200},
                             {"SidLength 28 -> 284", kSidLength, 2, 284}};
    for (const Rewrite &rewrite : grown) {
        auto before = ListTable();
        LiveBlock request(message);
        bool reached = false;
        HRESULT hr = SendLive(request, rewrite, Moment{0, "ExAllocatePoolWithTag"}, &reached);
        ASSERT_TRUE(reached) << rewrite.what;
        ExpectTableWhole(rewrite.what, 0);
        if (hr == S_OK) {
            auto now = ListTable();
            ASSERT_EQ(before.size() + 1, now.size()) << rewrite.what;
            EXPECT_EQ(E(kFilter, kReparse, kFlagsOfTheEntry, kSid), now.back()) << rewrite.what;
            ASSERT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(kFilter, u"", 0, kSid, true))));
        } else {
            EXPECT_EQ(kInvalidParameter, hr) << rewrite.what;
            EXPECT_EQ(before, ListTable()) << rewrite.what;
        }
    }
}

TEST_F(HostilePortTest, AnAddRewrittenAtAnyPlatformCallIsRefusedOrTakenAsFirstRead)
{
    const Bytes message = Request(CMD_SET_FILTER, MakeRecord(kFilter, kReparse, kFlagsOfTheEntry, kSid));
    const Entry entry = E(kFilter, kReparse, kFlagsOfTheEntry, kSid);
    for (const Rewrite &rewrite : kAddRewrites) {
        ULONG k = 1;
        for (;; k++) {
            auto before = ListTable();
            Bytes storedBefore = StoredValue();
            LiveBlock request(message);
            bool reached = false;
            HRESULT hr = SendLive(request, rewrite, Moment{k}, &reached);
            ExpectTableWhole(rewrite.what, k);
            auto now = ListTable();
            if (hr == S_OK) {
                ASSERT_EQ(before.size() + 1, now.size()) << rewrite.what << " at call " << k;
                EXPECT_EQ(entry, now.back()) << rewrite.what << " at call " << k;
                ASSERT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(kFilter, u"", 0, kSid, true))));
            } else {
                EXPECT_EQ(before, now) << rewrite.what << " at call " << k;
                EXPECT_EQ(storedBefore, StoredValue()) << rewrite.what << " at call " << k;
            }
            // The last round reached no k-th call: the add ran untouched.
            if (!reached) {
                EXPECT_EQ(S_OK, hr) << rewrite.what;
                break;
            }
        }
        // An add that appends and saves makes calls to the pool, the lock,
        // the string and SID routines and the registry.
        EXPECT_GT(k, 10u) << rewrite.what;
    }
}

// The filter name's characters changed under the add into those of an entry
// that exists: the add updates that entry, appends the entry it first read,
// or is refused, but never makes a second entry with an existing identity.
TEST_F(HostilePortTest, ANameRewrittenIntoAnExistingOneNeverDuplicatesIt)
{
    ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\XYZ", u"\\??\\C:\\X", kFlagsOfTheEntry, kSid))));
    const Bytes message = Request(CMD_SET_FILTER, MakeRecord(kFilter, kReparse, kFlagsOfTheEntry, kSid));
    // The request is sent as "\XYV", which exists nowhere; its last
    // character rewritten makes it "\XYZ".
    ULONG xy;
    std::memcpy(&xy, u"XY", 4);
    const Rewrite sentAs = {"name \\SRV -> \\XYV", kData + 2, 4, xy};
    const Rewrite rewrite = {"name \\XYV -> \\XYZ", kData + 6, 2, u'Z'};
    for (ULONG k = 1;; k++) {
        auto before = ListTable();
        LiveBlock request(message);
        Apply(request.data(), sentAs);
        bool reached = false;
        HRESULT hr = SendLive(request, rewrite, Moment{k}, &reached);
        ExpectTableWhole("name rewritten", k);
        auto now = ListTable();
        if (hr == S_OK && now.size() != before.size()) {
            ASSERT_EQ(before.size() + 1, now.size()) << k;
            EXPECT_EQ(E(u"\\XYV", kReparse, kFlagsOfTheEntry, kSid), now.back()) << k;
            ASSERT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(u"\\XYV", u"", 0, kSid, true))));
        } else {
            EXPECT_EQ(before, now) << k;
        }
        if (!reached) {
            EXPECT_EQ(S_OK, hr);
            break;
        }
    }
}

TEST_F(HostilePortTest, ARemoveRewrittenAtAnyPlatformCallRemovesTheEntryFirstReadOrNothing)
{
    const Bytes message = Request(CMD_REMOVE_FILTER, MakeRecord(kFilter, u"", 0, kSid, true));
    const Entry entry = E(kFilter, kReparse, kFlagsOfTheEntry, kSid);
    const Rewrite rewrites[] = {
        {"FilterNameLength 8 -> 200", kFilterNameLength, 2, 200},
        {"FilterNameLength 8 -> 0", kFilterNameLength, 2, 0},
        {"ReparseNameLength 0 -> 0xFFFE", kReparseNameLength, 2, 0xFFFE},
        {"ReparseNameLength 0 -> 8", kReparseNameLength, 2, 8},
        {"SidLength 28 -> 284", kSidLength, 2, 284},
        {"SidLength 28 -> 0", kSidLength, 2, 0},
        {"sub-authority count 5 -> 15", kData + 8 + 1, 1, 15},
        {"Command 3 -> 1", kCommand, 4, CMD_SET_FILTER},
        {"Length -> 0xFFFFFFFF", kLength, 4, 0xFFFFFFFF},
    };
    for (const Rewrite &rewrite : rewrites) {
        ULONG k = 1;
        for (;; k++) {
            ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(kFilter, kReparse, kFlagsOfTheEntry, kSid))));
            auto before = ListTable();
            Bytes storedBefore = StoredValue();
            LiveBlock request(message);
            bool reached = false;
            HRESULT hr = SendLive(request, rewrite, Moment{k}, &reached);
            ExpectTableWhole(rewrite.what, k);
            auto now = ListTable();
            if (hr == S_OK) {
                EXPECT_EQ(Without(before, entry), now) << rewrite.what << " at call " << k;
            } else {
                EXPECT_EQ(before, now) << rewrite.what << " at call " << k;
                EXPECT_EQ(storedBefore, StoredValue()) << rewrite.what << " at call " << k;
                ASSERT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(kFilter, u"", 0, kSid, true))));
            }
            if (!reached) break;
        }
        EXPECT_GT(k, 5u) << rewrite.what;
    }
}

// A resume key rewritten while the page is written: the page is the one the
// key first read asked for, or none at all; the reply, an exact block, is
// written only within its size and holds a whole chain.
TEST_F(HostilePortTest, AResumeKeyRewrittenAtAnyPlatformCallGivesItsPageOrNone)
{
    ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\LAST", u"\\??\\C:\\L", 0))));
    // The key is the record of the first entry, which carries a SID, as the
    // tool copies it from a reply: its nominal size, the SID after both names.
    const Bytes key = MakeRecord(u"\\SRV", u"\\??\\C:\\OLD", kFlagsOfTheEntry, UserSid(1002));
    const Bytes message = Request(CMD_QUERY_FILTERS, key);
    const auto table = ListTable();
    ASSERT_EQ(3u, table.size());
    const std::vector<Entry> expected(table.begin() + 1, table.end());

    const ULONG sidCount = kData + 8 + 20 + 1;
    const Rewrite rewrites[] = {
        {"FilterNameLength 8 -> 200", kFilterNameLength, 2, 200},
        {"FilterNameLength 8 -> 0", kFilterNameLength, 2, 0},
        {"ReparseNameLength 20 -> 22", kReparseNameLength, 2, 22},
        {"ReparseNameLength 20 -> 0xFFFE", kReparseNameLength, 2, 0xFFFE},
        {"SidLength 28 -> 284", kSidLength, 2, 284},
        {"SidLength 28 -> 0", kSidLength, 2, 0},
        {"sub-authority count 5 -> 15", sidCount, 1, 15},
        {"Flags -> 0", kFlags, 2, 0},
        {"Command 2 -> 1", kCommand, 4, CMD_SET_FILTER},
    };
    for (const Rewrite &rewrite : rewrites) {
        ULONG k = 1;
        for (;; k++) {
            LiveBlock request(message);
            LiveBlock reply(Bytes(256, 0xEE));
            bool reached = false;
            ULONG returned = 0;
            HRESULT hr = SendLive(request, rewrite, Moment{k}, &reached, &reply, &returned);
            if (!reached) break;
            if (hr == S_OK) {
                ASSERT_LE(returned, reply.size());
                EXPECT_EQ(expected, ReadChain(reply.data(), returned)) << rewrite.what << " at call " << k;
            } else {
                EXPECT_EQ(0u, returned) << rewrite.what << " at call " << k;
            }
            EXPECT_EQ(table, ListTable()) << rewrite.what << " at call " << k;
        }
        EXPECT_GT(k, 3u) << rewrite.what;
    }
}

// Each access of the driver to the client's memory is announced by its probe,
// right before the bytes are read or written: an add reads the request three
// times (the message and record headers, the SID, the names) and writes
// nothing; a removal reads it three times too; a listing reads its key three
// times, or only the headers for the first page, and writes the reply twice
// (the page, then zeros to its end).  The stand-in checks each probed range
// against the request and the reply buffer, and would stop the test at one
// that is not inside them.  A rewrite at an access is what that access
// reads; bytes read before it stay as they were read.
TEST_F(HostilePortTest, EveryAccessToTheClientsMemoryIsProbedRightBeforeIt)
{
    const Bytes message = Request(CMD_SET_FILTER, MakeRecord(kFilter, kReparse, kFlagsOfTheEntry, kSid));
    const ULONG sidRid = kData + 8 + 20 + 8 + 4 * 4;
    const Rewrite name = {"name \\SRV -> \\XRV", kData + 2, 2, u'X'};
    const Rewrite rid = {"SID's last sub-authority 1001 -> 1003", sidRid, 4, 1003};
    struct Case {
        const Rewrite *rewrite;
        ULONG read;
        Entry taken;
    } const cases[] = {
        {&name, 1, E(u"\\XRV", kReparse, kFlagsOfTheEntry, kSid)},
        {&name, 3, E(u"\\XRV", kReparse, kFlagsOfTheEntry, kSid)},
        {&rid, 2, E(kFilter, kReparse, kFlagsOfTheEntry, UserSid(1003))},
        {&rid, 3, E(kFilter, kReparse, kFlagsOfTheEntry, kSid)},
    };
    for (const Case &c : cases) {
        auto before = ListTable();
        LiveBlock request(message);
        bool reached = false;
        HookState seen{};
        ASSERT_EQ(S_OK, SendLive(request, *c.rewrite, Moment{0, "ProbeForRead", c.read}, &reached, nullptr, nullptr,
                                 nullptr, &seen))
            << c.rewrite->what << " at read " << c.read;
        ASSERT_TRUE(reached) << c.rewrite->what << " at read " << c.read;
        EXPECT_EQ(3u, seen.reads) << c.rewrite->what << " at read " << c.read;
        EXPECT_EQ(0u, seen.writes) << c.rewrite->what << " at read " << c.read;
        auto now = ListTable();
        ASSERT_EQ(before.size() + 1, now.size()) << c.rewrite->what << " at read " << c.read;
        EXPECT_EQ(c.taken, now.back()) << c.rewrite->what << " at read " << c.read;
        ExpectTableWhole(c.rewrite->what, c.read);

        // Its removal, untouched: the header, the SID, the name.
        LiveBlock removal(Request(CMD_REMOVE_FILTER, MakeRecord(c.taken.Filter, u"", 0, c.taken.Sid, true)));
        const Rewrite none = {"nothing", 0, 0, 0};
        ASSERT_EQ(S_OK, SendLive(removal, none, Moment{}, &reached, nullptr, nullptr, nullptr, &seen));
        EXPECT_EQ(3u, seen.reads);
        EXPECT_EQ(0u, seen.writes);
        EXPECT_EQ(before, ListTable());
    }

    // Listings: a key with a SID, and the first page's key of zeros.
    const Rewrite none = {"nothing", 0, 0, 0};
    struct Listing {
        const char *what;
        Bytes key;
        ULONG reads;
    } const listings[] = {
        {"a page after a key", MakeRecord(u"\\SRV", u"\\??\\C:\\OLD", kFlagsOfTheEntry, UserSid(1002)), 3},
        {"the first page", Bytes(10, 0), 1},
    };
    for (const Listing &l : listings) {
        LiveBlock request(Request(CMD_QUERY_FILTERS, l.key));
        LiveBlock reply(Bytes(256, 0xEE));
        bool reached = false;
        ULONG returned = 0;
        HookState seen{};
        ASSERT_EQ(S_OK, SendLive(request, none, Moment{}, &reached, &reply, &returned, nullptr, &seen)) << l.what;
        ASSERT_GT(returned, 0u) << l.what;
        ASSERT_LT(returned, reply.size()) << l.what;
        EXPECT_EQ(l.reads, seen.reads) << l.what;
        EXPECT_EQ(2u, seen.writes) << l.what;
    }
}

// A second client thread flips the lengths and the SID's count of an add, a
// remove and a listing request back and forth while the first sends them.
// Each request is taken whole or refused; the table and the stored value
// stay whole throughout, and a listing page is the one its key asked for.
TEST_F(HostilePortTest, ARacingThreadRewritingLengthsNeverTearsTheTable)
{
    LiveBlock add(Request(CMD_SET_FILTER, MakeRecord(kFilter, kReparse, kFlagsOfTheEntry, kSid)));
    LiveBlock remove(Request(CMD_REMOVE_FILTER, MakeRecord(kFilter, u"", 0, kSid, true)));
    // Keyed by the first entry, whose record has the same layout as the add's.
    LiveBlock query(Request(CMD_QUERY_FILTERS, MakeRecord(u"\\SRV", u"\\??\\C:\\OLD", kFlagsOfTheEntry, UserSid(1002))));
    LiveBlock reply(Bytes(256, 0));
    const auto baseline = ListTable();
    const std::vector<Entry> page(baseline.begin() + 1, baseline.end());
    const Entry entry = E(kFilter, kReparse, kFlagsOfTheEntry, kSid);

    struct Flip {
        UCHAR *at;
        UCHAR a;
        UCHAR b;
    };
    // The low byte of each length (8 <-> 200, 28 <-> 284 is the high byte)
    // and the SID's sub-authority count.
    const Flip flips[] = {
        {add.data() + kFilterNameLength, 8, 200},  {add.data() + kSidLength + 1, 0, 1},
        {add.data() + kData + 8 + 20 + 1, 5, 15},  {add.data() + kReparseNameLength, 20, 22},
        {remove.data() + kFilterNameLength, 8, 200}, {remove.data() + kSidLength + 1, 0, 1},
        {remove.data() + kData + 8 + 1, 5, 15},
        {query.data() + kFilterNameLength, 8, 200}, {query.data() + kSidLength + 1, 0, 1},
        {query.data() + kData + 8 + 20 + 1, 5, 15}, {query.data() + kReparseNameLength, 20, 22},
    };
    // The racer stops and is joined however the loop below ends.
    struct Racer {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Racer()
        {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } racer;
    racer.thread = std::thread([&] {
        for (unsigned n = 0; !racer.stop.load(std::memory_order_relaxed); n++) {
            const Flip &f = flips[n % (sizeof(flips) / sizeof(flips[0]))];
            volatile UCHAR *p = f.at;
            *p = (*p == f.a) ? f.b : f.a;
        }
    });

    int added = 0, removed = 0, pages = 0;
    for (int i = 0; i < 1500; i++) {
        ULONG returned = 0;
        HRESULT hr = StandinPortSendMessageLive(client_, add.data(), add.size(), nullptr, 0, &returned, nullptr,
                                                nullptr);
        auto now = ListTable();
        if (hr == S_OK) {
            added++;
            ASSERT_EQ(baseline.size() + 1, now.size()) << i;
            ASSERT_EQ(entry, now.back()) << i;
        } else {
            ASSERT_EQ(kInvalidParameter, hr) << i;
        }
        hr = StandinPortSendMessageLive(client_, remove.data(), remove.size(), nullptr, 0, &returned, nullptr, nullptr);
        if (hr == S_OK) removed++;
        now = ListTable();
        if (now.size() != baseline.size()) {
            ASSERT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(kFilter, u"", 0, kSid, true)))) << i;
            now = ListTable();
        }
        ASSERT_EQ(baseline, now) << i;
        ExpectTableWhole("racing thread", (ULONG)i);

        hr = StandinPortSendMessageLive(client_, query.data(), query.size(), reply.data(), reply.size(), &returned,
                                        nullptr, nullptr);
        if (hr == S_OK) {
            pages++;
            ASSERT_LE(returned, reply.size()) << i;
            ASSERT_EQ(page, ReadChain(reply.data(), returned)) << i;
        } else {
            ASSERT_EQ(kInvalidParameter, hr) << i;
            ASSERT_EQ(0u, returned) << i;
        }
    }
    racer.stop = true;
    racer.thread.join();
    RecordProperty("added", added);
    RecordProperty("removed", removed);
    RecordProperty("pages", pages);
}

}  // namespace
