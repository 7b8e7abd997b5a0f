// The listing (/q) against a stand-in port that plays the driver's replies,
// page by page, including replies that the driver would never send: records
// that do not fit the bytes returned, SIDs whose own length differs from
// SidLength, names longer than the tool's print buffers.
#include "velfo_harness.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>

namespace velfotest
{
namespace
{

// Feeds scripted pages to the tool's /q listing and checks both the text it prints and the bytes
// of the requests it sends. List installs the pages as the port's handler, runs the tool and
// checks what is common to the runs; Sent then returns what the port recorded. Line builds the
// expected text, FirstRequest and KeyRequest the expected requests. Pages are chosen by a
// request's index since the port was made, so a test that lists again has to call RestartPort
// first.
constexpr int32_t kNoMoreFiles = (int32_t)0x80070012;
// List demands this reply size of each request, and the tests of full pages build replies of
// exactly this length.
constexpr uint32_t kReplySize = 4096;

// Result and Data are sent independently, so a page can carry records together with a result that
// is not success.
struct Page {
    int32_t Result;
    Bytes Data;
};

// Chains records as the driver does: each NextEntryOffset its padded size,
// the last one 0.
Bytes Chain(std::vector<Bytes> records)
{
    Bytes out;
    for (size_t i = 0; i < records.size(); i++) {
        // Patches the function's own copy, not the caller's record. A test that expects a key from
        // the middle of a page must therefore take the bytes from the page, where the offset is
        // filled in.
        Bytes &record = records[i];
        // Two records of 32 bytes get the offsets 32 and 0. The size has to fit in 16 bits.
        uint16_t next = i + 1 < records.size() ? (uint16_t)record.size() : 0;
        record[0] = (uint8_t)next;
        record[1] = (uint8_t)(next >> 8);
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

Page Ok(Bytes data)
{
    return Page{0, std::move(data)};
}
Page End()
{
    return Page{kNoMoreFiles, {}};
}

// The same layout as KeyRequest for a record of zeros: the words 2 and 12, twelve zero bytes of
// key and four more zeros, 24 bytes in all.
Bytes FirstRequest()
{
    Bytes out;
    PutU32(out, 2);
    PutU32(out, 12);
    out.resize(24, 0);
    return out;
}

// The request that continues after `record` (as it stood in the reply).
Bytes KeyRequest(const Bytes &record)
{
    // The nominal size leaves out the padding: names of 4 and 4 bytes without a SID give 20, and
    // the request has 8 + 20 + 4 = 32 bytes. The record must hold that many bytes; the padding of
    // ReplyRecord sees to it, although the header itself fills only 10 of the 12.
    uint32_t nominal = 12 + GetU16(record, 4) + GetU16(record, 6) + GetU16(record, 8);
    Bytes out;
    PutU32(out, 2);
    PutU32(out, nominal);
    out.insert(out.end(), record.begin(), record.begin() + nominal);
    out.resize(out.size() + 4, 0);
    return out;
}

std::string Line(const std::u16string &filter, const std::u16string &reparse, uint32_t flags, const std::string &sid)
{
    char hex[16];
    // Eight digits with leading zeros, so flags 5 are expected as 00000005.
    snprintf(hex, sizeof(hex), "%08X", flags);
    return "Reparse Information: Reparse from " + Utf8(filter) + " to " + Utf8(reparse) + " Flags: " + hex +
           " SID: " + sid + "\n";
}

// The count is the whole length, prefix included: Units(40, 'L') is the five units of the prefix
// and 35 times L. A count below the prefix's length would cut the prefix.
std::u16string Units(size_t count, char16_t fill, const std::u16string &prefix = u"\\SRV\\")
{
    std::u16string text = prefix;
    text.resize(count, fill);
    return text;
}

const char kAliceSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

class VelfoListingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        state_.WriteDefaultAccounts();
        port_ = std::make_unique<FakePort>(state_.Path());
    }

    // Runs /q with the pages given; requests beyond them get the end.
    VelfoResult List(std::vector<Page> pages, const std::vector<std::string> &env = {})
    {
        // The pages are captured by value because the handler stays in the port after List has
        // returned, and it runs on the port's thread.
        port_->SetHandler([pages](const FakePort::Request &, size_t index) {
            FakePort::Reply reply;
            if (index < pages.size()) {
                reply.Result = pages[index].Result;
                reply.Data = pages[index].Data;
            } else {
                reply.Result = kNoMoreFiles;
            }
            return reply;
        });
        VelfoResult result = RunVelfo({"/q"}, state_.Path(), env);
        // These checks hold for failing listings too: the tool reports failures on standard
        // output, writes nothing to standard error and still exits with 0.
        EXPECT_EQ(0, result.ExitStatus);
        EXPECT_EQ("", result.Err);
        // Waits for the port's thread to see the client go, so a connection that the tool leaves
        // open is caught here.
        EXPECT_TRUE(port_->AllDisconnected());
        for (const FakePort::Request &request : port_->Requests()) {
            EXPECT_EQ(kReplySize, request.ReplySize);
        }
        return result;
    }

    // A fresh port, with no requests recorded.  The old one goes first: it
    // removes its socket file.
    void RestartPort()
    {
        // Assigning the new port directly would construct it while the old socket file still
        // exists, and its bind would fail.
        port_.reset();
        port_ = std::make_unique<FakePort>(state_.Path());
    }

    std::vector<Bytes> Sent() const
    {
        std::vector<Bytes> sent;
        for (const FakePort::Request &request : port_->Requests())
            sent.push_back(request.Data);
        return sent;
    }

    // Declared before port_, so it is destroyed after it: the port closes and removes its socket
    // before the directory goes.
    TempStateDir state_;
    std::unique_ptr<FakePort> port_;
};

TEST_F(VelfoListingTest, EmptyTableEndsAtOnce)
{
    EXPECT_EQ("Completed filter query\n", List({End()}).Out);
    // Exactly one request: the end code is final and the tool does not ask again.
    EXPECT_EQ(std::vector<Bytes>{FirstRequest()}, Sent());
}

TEST_F(VelfoListingTest, OneEntryIsPrintedAndBecomesTheNextKey)
{
    // 20 bytes of filter name, 30 of reparse name: the key is 62 bytes, the
    // request 74.
    Bytes record = ReplyRecord(u"\\SRV\\DOCS\\", u"\\??\\C:\\CACHE\\DO", 3);
    VelfoResult result = List({Ok(Chain({record})), End()});
    EXPECT_EQ(Line(u"\\SRV\\DOCS\\", u"\\??\\C:\\CACHE\\DO", 3, "No SID") + "Completed filter query\n", result.Out);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(FirstRequest(), sent[0]);
    EXPECT_EQ(KeyRequest(Chain({record})), sent[1]);
    EXPECT_EQ(74u, sent[1].size());
    // The word at offset 4 counts the key alone. The other 12 bytes of the 74 are the two leading
    // words and the four zeros at the end.
    EXPECT_EQ(62u, GetU32(sent[1], 4));
}

TEST_F(VelfoListingTest, RecordsOfAPageArePrintedInOrderAndTheLastIsTheKey)
{
    Bytes perUser = ReplyRecord(u"\\SRV\\HOME", u"\\??\\C:\\HOME\\ALICE", 5, SidFromText(kAliceSid));
    Bytes general = ReplyRecord(u"\\SRV\\DOCS", u"\\??\\C:\\DOCS", 7);
    Bytes last = ReplyRecord(u"\\BACKUP\\DOCS", u"\\??\\UNC\\SRV\\DOCS", 0, SidFromText("S-1-5-32-544"));
    Bytes page = Chain({perUser, general, last});
    VelfoResult result = List({Ok(page), End()});
    EXPECT_EQ(Line(u"\\SRV\\HOME", u"\\??\\C:\\HOME\\ALICE", 5, kAliceSid) +
                  Line(u"\\SRV\\DOCS", u"\\??\\C:\\DOCS", 7, "No SID") +
                  Line(u"\\BACKUP\\DOCS", u"\\??\\UNC\\SRV\\DOCS", 0, "S-1-5-32-544") + "Completed filter query\n",
              result.Out);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    // Padding belongs to the record, so going back its full size from the page's end lands on its
    // header. Here the nominal size is 12 + 24 + 32 + 16 = 84 and the record has 88 bytes.
    Bytes lastInPage(page.end() - (long)last.size(), page.end());
    EXPECT_EQ(KeyRequest(lastInPage), sent[1]) << "the key carries the SID after both names";
}

TEST_F(VelfoListingTest, PagesFollowEachOtherUntilTheEnd)
{
    Bytes a = ReplyRecord(u"\\A", u"\\??\\C:\\A", 1);
    Bytes b = ReplyRecord(u"\\B", u"\\??\\C:\\B", 2);
    Bytes c = ReplyRecord(u"\\C", u"\\??\\C:\\C", 3);
    Bytes d = ReplyRecord(u"\\D", u"\\??\\C:\\D", 4);
    Bytes page1 = Chain({a, b});
    VelfoResult result = List({Ok(page1), Ok(Chain({c})), Ok(Chain({d})), End()});
    EXPECT_EQ(Line(u"\\A", u"\\??\\C:\\A", 1, "No SID") + Line(u"\\B", u"\\??\\C:\\B", 2, "No SID") +
                  Line(u"\\C", u"\\??\\C:\\C", 3, "No SID") + Line(u"\\D", u"\\??\\C:\\D", 4, "No SID") +
                  "Completed filter query\n",
              result.Out);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(4u, sent.size());
    // The key is b, the second record of the page, which starts where the 32 bytes of a end.
    EXPECT_EQ(KeyRequest(Bytes(page1.begin() + (long)a.size(), page1.end())), sent[1]);
    EXPECT_EQ(KeyRequest(Chain({c})), sent[2]);
    EXPECT_EQ(KeyRequest(Chain({d})), sent[3]);
}

TEST_F(VelfoListingTest, ShorterKeyAfterALongerOneSendsNothingOfTheOldKey)
{
    // The nominal sizes are 12 + 80 + 80 = 172 and then 12 + 4 + 4 = 20. A tool that reuses its
    // request buffer must shorten the message and clear the four bytes behind the key, or the last
    // comparison fails.
    Bytes longer = ReplyRecord(Units(40, u'L'), Units(40, u'M', u"\\??\\C:\\"), 0);
    Bytes shorter = ReplyRecord(u"\\S", u"\\T", 0);
    List({Ok(Chain({longer})), Ok(Chain({shorter})), End()});
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(KeyRequest(Chain({shorter})), sent[2]);
}

TEST_F(VelfoListingTest, PageFilledToItsLastByte)
{
    // Two records of 2048 bytes each: 1000 + 1030 bytes of names.
    Bytes first = ReplyRecord(Units(500, u'F'), Units(515, u'R', u"\\??\\C:\\"), 1);
    Bytes second = ReplyRecord(Units(500, u'G'), Units(515, u'S', u"\\??\\C:\\"), 2);
    // The nominal size is 12 + 1000 + 1030 = 2042, padded to 2048, so two records leave no byte of
    // the 4096 unused.
    ASSERT_EQ(2048u, first.size());
    Bytes page = Chain({first, second});
    ASSERT_EQ(kReplySize, page.size());
    VelfoResult result = List({Ok(page), End()});
    EXPECT_EQ(Line(Units(500, u'F'), Units(515, u'R', u"\\??\\C:\\"), 1, "No SID") +
                  Line(Units(500, u'G'), Units(515, u'S', u"\\??\\C:\\"), 2, "No SID") + "Completed filter query\n",
              result.Out);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(KeyRequest(Bytes(page.begin() + 2048, page.end())), sent[1]);
}

TEST_F(VelfoListingTest, KeyOfTheLargestRecordIsSentWhole)
{
    // 2000 + 2084 bytes of names: nominal size 4096, more than 4084.
    std::u16string filter = Units(1000, u'K');
    std::u16string reparse = Units(1042, u'V', u"\\??\\C:\\");
    Bytes record = ReplyRecord(filter, reparse, 6);
    ASSERT_EQ(kReplySize, record.size());
    VelfoResult result = List({Ok(Chain({record})), End()});
    // Only the filter name is cut for display; the reparse name is shown with all its 1042 units.
    EXPECT_EQ(Line(filter.substr(0, 511), reparse, 6, "No SID") + "Completed filter query\n", result.Out);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    // 8 bytes in front, the 4096 of the key and 4 zeros behind it: the request is larger than the
    // reply buffer that the key came from.
    EXPECT_EQ(4108u, sent[1].size());
    EXPECT_EQ(KeyRequest(Chain({record})), sent[1]);
}

// Record is sent as a page of its own and Line is the single line expected for it; What names the
// case in a failure message.
struct ShownCase {
    const char *What;
    Bytes Record;
    std::string Line;
};

// Builds the record by hand because ReplyRecord takes SidLength from the SID itself, while these
// cases need the two to differ.
Bytes WithSid(const Bytes &sid, uint16_t sidLength)
{
    Bytes out;
    PutU16(out, 0);
    PutU16(out, 0);
    PutU16(out, 4);
    PutU16(out, 4);
    PutU16(out, sidLength);
    PutText(out, u"\\A");
    PutText(out, u"\\B");
    out.insert(out.end(), sid.begin(), sid.end());
    // Ten header bytes, eight of names, then exactly sidLength bytes. A 28-byte SID with sidLength
    // 12 is cut to 12 bytes; with sidLength 32 it gets four zeros behind it.
    out.resize(10 + 8 + sidLength, 0);
    // The 2 makes up for the nominal header of 12 bytes, and the 7 rounds up to a multiple of 8:
    // 30 bytes become 32, 50 become 56.
    out.resize((out.size() + 2 + 7) & ~(size_t)7, 0);
    return out;
}

// Fifteen sub-authorities, the most a SID may have, each at its largest value. The text has 5 + 15
// * 11 = 170 characters, well past the 99 that are shown.
Bytes LongSid()
{
    Bytes sid(8 + 4 * 15, 0xFF);
    sid[0] = 1;
    sid[1] = 15;
    // Clears the upper five authority bytes; with the 5 in the last one, the authority reads as 5.
    for (int i = 2; i < 7; i++)
        sid[i] = 0;
    sid[7] = 5;
    return sid;
}

// Checks the printed line and the next key for each case. Cutting a name or rejecting a SID
// changes only what is shown: the key still carries the record's bytes as they came.
TEST_F(VelfoListingTest, WhatEachRecordShows)
{
    Bytes badRevision = SidFromText(kAliceSid);
    badRevision[0] = 2;
    // All 72 bytes that sixteen sub-authorities need are there, so the record is rejected for the
    // count alone and not for a short SidLength.
    Bytes tooManySubAuthorities(8 + 4 * 16, 0);
    tooManySubAuthorities[0] = 1;
    tooManySubAuthorities[1] = 16;
    Bytes claimsMore = SidFromText(kAliceSid); // five sub-authorities, 28 bytes
    std::string longSidText = "S-1-5";
    for (int i = 0; i < 15; i++)
        longSidText += "-4294967295";
    // A SID whose text is 100 characters, one more than the buffer holds
    // with its terminator; 99 of them are shown.
    std::string sidText100 = "S-1-5";
    // 5 + 8 * 11 = 93 characters so far; the seven added below make 100.
    for (int i = 0; i < 8; i++)
        sidText100 += "-4294967295";
    sidText100 += "-123456";
    ASSERT_EQ(100u, sidText100.size());

    // A name with an odd byte length puts everything behind it at an odd
    // offset; a zero unit ends a name early.
    Bytes odd;
    PutU16(odd, 0);
    PutU16(odd, 1);
    // Seven bytes hold three whole units and half of a fourth, which is not shown. The reparse
    // name then starts at offset 10 + 7 = 17.
    PutU16(odd, 7);
    PutU16(odd, 6);
    PutU16(odd, 0);
    PutText(odd, u"\\OD");
    odd.push_back('X');
    PutText(odd, u"\\EV");
    // The nominal size is 12 + 7 + 6 = 25, so the key sent back has an odd length too; 32 is that
    // size padded.
    odd.resize(32, 0);

    // Lengths of 511, 512 and 600 units stand on both sides of the print limit. In the last case
    // the authority bytes 00 01 00 00 00 00 do not fit 32 bits and are shown as twelve hexadecimal
    // digits instead of decimal.
    const std::vector<ShownCase> cases = {
        {"filter name cut to 511 units", ReplyRecord(Units(600, u'N'), u"\\R", 0),
         Line(Units(511, u'N'), u"\\R", 0, "No SID")},
        {"filter name of 512 units, one more than fits", ReplyRecord(Units(512, u'N'), u"\\R", 0),
         Line(Units(511, u'N'), u"\\R", 0, "No SID")},
        {"filter name of 511 units, shown whole", ReplyRecord(Units(511, u'N'), u"\\R", 0),
         Line(Units(511, u'N'), u"\\R", 0, "No SID")},
        {"zero unit inside the names", ReplyRecord(std::u16string(u"\\AB\0CD", 6), std::u16string(u"\\R\0S", 4), 0),
         Line(u"\\AB", u"\\R", 0, "No SID")},
        {"odd name length", odd, Line(u"\\OD", u"\\EV", 1, "No SID")},
        {"SID text cut to 99 characters", ReplyRecord(u"\\A", u"\\B", 4, LongSid()),
         Line(u"\\A", u"\\B", 4, longSidText.substr(0, 99))},
        {"SID text of 100 characters", ReplyRecord(u"\\A", u"\\B", 4, SidFromText(sidText100)),
         Line(u"\\A", u"\\B", 4, sidText100.substr(0, 99))},
        {"SID shorter than its header", WithSid(Bytes{1, 0, 0, 0}, 4), Line(u"\\A", u"\\B", 0, "Invalid SID")},
        {"the shortest SID: its header alone", WithSid(Bytes{1, 0, 0, 0, 0, 0, 0, 5}, 8), Line(u"\\A", u"\\B", 0, "S-1-5")},
        {"SID of another revision", WithSid(badRevision, 28), Line(u"\\A", u"\\B", 0, "Invalid SID")},
        {"sixteen sub-authorities", WithSid(tooManySubAuthorities, 72), Line(u"\\A", u"\\B", 0, "Invalid SID")},
        {"SID longer than SidLength", WithSid(claimsMore, 12), Line(u"\\A", u"\\B", 0, "Invalid SID")},
        {"SidLength beyond the SID's own length", WithSid(SidFromText(kAliceSid), 32),
         Line(u"\\A", u"\\B", 0, kAliceSid)},
        {"an authority above 32 bits", WithSid(Bytes{1, 1, 0, 1, 0, 0, 0, 0, 7, 0, 0, 0}, 12),
         Line(u"\\A", u"\\B", 0, "S-1-0x000100000000-7")},
    };
    for (const ShownCase &c : cases) {
        // Sets the request index back to 0; on the old port, the requests of a later case would
        // get the end code at once.
        RestartPort();
        VelfoResult result = List({Ok(c.Record), End()});
        EXPECT_EQ(c.Line + "Completed filter query\n", result.Out) << c.What;
        std::vector<Bytes> sent = Sent();
        ASSERT_EQ(2u, sent.size()) << c.What;
        EXPECT_EQ(KeyRequest(c.Record), sent[1]) << c.What;
    }
}

TEST_F(VelfoListingTest, ReplyWithoutAReadableFirstRecordEndsTheListing)
{
    Bytes whole = ReplyRecord(u"\\SRV\\DOCS", u"\\??\\C:\\DOCS", 0);
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"no bytes", {}},
        {"part of a header", Bytes(whole.begin(), whole.begin() + 5)},
        {"header without its names", Bytes(whole.begin(), whole.begin() + 20)},
        {"one byte short of the nominal size", Bytes(whole.begin(), whole.begin() + 12 + 18 + 21 - 1)},
    };
    for (const auto &c : cases) {
        RestartPort();
        VelfoResult result = List({Ok(c.second)});
        EXPECT_EQ("Failed to query for filter list Error 8007000D\n", result.Out) << c.first;
        // A second request would have been answered with the end code, so the count shows that the
        // tool stopped by itself.
        EXPECT_EQ(1u, Sent().size()) << c.first << ": the same key is not sent again";
    }
}

TEST_F(VelfoListingTest, WalkStopsBeforeARecordBeyondTheBytesReturned)
{
    Bytes a = ReplyRecord(u"\\A", u"\\??\\C:\\A", 1);
    Bytes b = ReplyRecord(u"\\B", u"\\??\\C:\\B", 2);
    Bytes cutShort = Chain({a, b});
    // The offset in a still points to b at 32, and 44 bytes are enough for the header there. The
    // walk has to check the names against the bytes returned as well, not the header alone.
    cutShort.resize(a.size() + 12); // b's header, not its names
    Bytes pointsAway = Chain({a});
    pointsAway[0] = 0x00;
    pointsAway[1] = 0x10; // NextEntryOffset 4096, past the reply
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"next record cut short", cutShort},
        {"NextEntryOffset beyond the reply", pointsAway},
    };
    for (const auto &c : cases) {
        RestartPort();
        VelfoResult result = List({Ok(c.second), End()});
        EXPECT_EQ(Line(u"\\A", u"\\??\\C:\\A", 1, "No SID") + "Completed filter query\n", result.Out) << c.first;
        std::vector<Bytes> sent = Sent();
        ASSERT_EQ(2u, sent.size()) << c.first;
        // The last record printed becomes the key, with the offset it had in the reply, 32 or
        // 4096. That is why the bytes come from the page and not from a.
        EXPECT_EQ(KeyRequest(Bytes(c.second.begin(), c.second.begin() + (long)a.size())), sent[1]) << c.first;
    }
}

// A platform that hands on whatever byte count its driver claims: the reply
// holds one record, whose NextEntryOffset points near the end of the buffer,
// and the count says far more than the buffer holds.  The listing takes the
// count as the buffer's 4096 bytes: the zero bytes at 4080 read as a record
// of their own (12 of the 16 left), while at 4088 too few bytes are left for
// a header and nothing past byte 4096 is read.
TEST_F(VelfoListingTest, ACountBeyondTheReplyBufferIsReadAsTheBuffer)
{
    const std::vector<std::string> claimsMore = {"STANDIN_USER_FAULTS=FilterSendMessageBytesReturned:1:4294967295"};
    Bytes nearTheEnd = ReplyRecord(u"\\A", u"\\??\\C:\\A", 1, {}, 4080);
    VelfoResult result = List({Ok(nearTheEnd), End()}, claimsMore);
    EXPECT_EQ(Line(u"\\A", u"\\??\\C:\\A", 1, "No SID") + Line(u"", u"", 0, "No SID") + "Completed filter query\n",
              result.Out);
    std::vector<Bytes> sent = Sent();
    ASSERT_EQ(2u, sent.size());
    // A key of zeros has the nominal size 12, which makes the request identical to the first one.
    // The listing ends here because the port answers its second request with the end code.
    EXPECT_EQ(FirstRequest(), sent[1]) << "the all-zero record is the next key";

    RestartPort();
    Bytes atTheEnd = ReplyRecord(u"\\A", u"\\??\\C:\\A", 1, {}, 4088);
    result = List({Ok(atTheEnd), End()}, claimsMore);
    EXPECT_EQ(Line(u"\\A", u"\\??\\C:\\A", 1, "No SID") + "Completed filter query\n", result.Out);
    sent = Sent();
    ASSERT_EQ(2u, sent.size());
    // The key is copied as received, with 4088 still in its NextEntryOffset.
    EXPECT_EQ(KeyRequest(atTheEnd), sent[1]);
}

TEST_F(VelfoListingTest, FailedPagesEndTheListingAfterWhatWasPrinted)
{
    Bytes a = ReplyRecord(u"\\A", u"\\??\\C:\\A", 1);
    // The line of the first page stays printed; the failure line takes the place of the completion
    // line.
    EXPECT_EQ(Line(u"\\A", u"\\??\\C:\\A", 1, "No SID") + "Failed to query for filter list Error 800705AA\n",
              List({Ok(Chain({a})), Page{(int32_t)0x800705AA, {}}}).Out);
    EXPECT_EQ(2u, Sent().size());

    RestartPort();
    EXPECT_EQ("Failed to query for filter list Error 80070057\n", List({Page{(int32_t)0x80070057, {}}}).Out);
    EXPECT_EQ(1u, Sent().size());

    // A success HRESULT other than 0 is no page either.
    RestartPort();
    // The page holds a readable record, so a tool that tested only for failure codes would print
    // it.
    EXPECT_EQ("Failed to query for filter list Error 00000001\n", List({Page{1, Chain({a})}}).Out);
}

TEST_F(VelfoListingTest, FailedAllocations)
{
    Bytes withSid = ReplyRecord(u"\\A", u"\\B", 4, SidFromText(kAliceSid));
    // The first two faults end the run before anything is listed. The third strikes while the SID
    // is turned into text: only that field shows Error, and the listing goes on to its end.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HeapAlloc:1", "Failed to allocate request buffer\n"},
        {"HeapAlloc:2", "Failed to allocate query buffer\n"},
        {"LocalAlloc:1", Line(u"\\A", u"\\B", 4, "Error") + "Completed filter query\n"},
    };
    for (const auto &c : cases) {
        RestartPort();
        VelfoResult result = List({Ok(withSid), End()}, {"STANDIN_USER_FAULTS=" + c.first});
        EXPECT_EQ(c.second, result.Out) << c.first;
        // The port is connected even when a buffer cannot be had, and List has already checked
        // that the connection was ended again.
        EXPECT_EQ(1, port_->Connections()) << c.first;
    }
}

} // namespace
} // namespace velfotest
