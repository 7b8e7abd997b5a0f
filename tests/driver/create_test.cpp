// The create callbacks, driven the way the Filter Manager drives them: the
// file object's name, the status and information, the callback result and
// the network state after each case, and the driver's own allocations.
#include "driver_test_util.h"

#include <standin/fltmgr.h>

#include "standin_test.h"

#include <atomic>
#include <thread>

using namespace gvtest;

namespace {

ULONG DriverAllocations()
{
    return StandinPoolAllocationCountByTag(kTagName) + StandinPoolAllocationCountByTag(kTagNode) +
           StandinPoolAllocationCountByTag(kTagGeneral) + StandinPoolAllocationCountByTag(kTagKeyPath);
}

std::u16string NameOf(PFILE_OBJECT fileObject)
{
    if (fileObject->FileName.Buffer == nullptr) return u"<none>";
    return std::u16string(fileObject->FileName.Buffer, fileObject->FileName.Length / 2);
}

// What the file system leaves in IoStatus.Information of a create it answers
// (FILE_DOES_NOT_EXIST), which a reparse must replace.
constexpr ULONG_PTR kFileSystemInformation = 5;

// One create built by hand, freed with its file object and name buffer.
class HandCreate {
public:
    explicit HandCreate(const std::u16string &fileName, NTSTATUS nameQueryStatus = STATUS_SUCCESS,
                        const char16_t *normalizedName = nullptr, bool noFileObject = false)
    {
        STANDIN_CREATE_PARAMETERS p = {};
        p.FileName = (PCWSTR)fileName.c_str();
        p.NormalizedName = (PCWSTR)normalizedName;
        p.NameQueryStatus = nameQueryStatus;
        p.NoFileObject = noFileObject;
        EXPECT_EQ(STATUS_SUCCESS, StandinBuildCreate(&p, &create_));
    }
    explicit HandCreate(const STANDIN_CREATE_PARAMETERS &p) { EXPECT_EQ(STATUS_SUCCESS, StandinBuildCreate(&p, &create_)); }
    ~HandCreate() { StandinFreeCreate(create_); }
    HandCreate(const HandCreate &) = delete;
    HandCreate &operator=(const HandCreate &) = delete;

    FLT_PREOP_CALLBACK_STATUS Pre()
    {
        context_ = (PVOID)0x1;   // must stay untouched unless the create is deferred
        return PreCreateCallback(create_->Data, create_->FltObjects, &context_);
    }
    FLT_POSTOP_CALLBACK_STATUS Post(NTSTATUS outcome)
    {
        create_->Data->IoStatus.Status = outcome;
        create_->Data->IoStatus.Information = kFileSystemInformation;
        return PostCreateCallback(create_->Data, create_->FltObjects, context_, 0);
    }
    std::u16string Name() const { return NameOf(create_->FileObject); }
    PFILE_OBJECT File() const { return create_->FileObject; }
    PFLT_CALLBACK_DATA Data() const { return create_->Data; }
    PVOID Context() const { return context_; }
    bool Dirty() const { return StandinCreateIsDirty(create_); }

private:
    PSTANDIN_CREATE create_ = nullptr;
    PVOID context_ = nullptr;
};

// A process whose primary token has the given user and owner, attached to the
// calling thread for the lifetime of the object.
class AsProcess {
public:
    AsProcess(const Bytes &user, const Bytes &owner)
    {
        process_ = StandinCreateProcess((PSID)user.data(), owner.empty() ? nullptr : (PSID)owner.data(), 0, nullptr);
        previous_ = StandinAttachProcess(process_);
    }
    ~AsProcess()
    {
        StandinAttachProcess(previous_);
        StandinDestroyProcess(process_);
    }

private:
    PSTANDIN_PROCESS process_;
    PSTANDIN_PROCESS previous_;
};

class CreateTest : public DriverTableTest {
protected:
    // Redirects \SRV\DOCS to \ALT\DOCS, as stored.
    void AddDocs(USHORT flags = RPF_ALWAYS_REPARSE) { ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\alt\\docs", flags)); }

    // The outcome of one create of `path`: the pre-create result and the name
    // the file object holds afterwards.
    std::pair<FLT_PREOP_CALLBACK_STATUS, std::u16string> Outcome(const std::u16string &path)
    {
        HandCreate c(path);
        FLT_PREOP_CALLBACK_STATUS result = c.Pre();
        if (result == FLT_PREOP_SUCCESS_WITH_CALLBACK) {
            c.Post(STATUS_SUCCESS);
        }
        return {result, c.Name()};
    }
};

TEST_F(CreateTest, RedirectsAtOnceWithAnExactBlock)
{
    AddDocs();
    ULONG before = DriverAllocations();
    HandCreate c(u"\\srv\\docs\\Plans\\a.txt");
    ASSERT_EQ(42u, c.File()->FileName.Length);
    c.Data()->IoStatus.Information = 0x5A5A;   // whatever the create held before

    EXPECT_EQ(FLT_PREOP_COMPLETE, c.Pre());
    EXPECT_EQ(u"\\ALT\\DOCS\\Plans\\a.txt", c.Name());
    EXPECT_EQ(42, c.File()->FileName.Length);
    EXPECT_EQ(46, c.File()->FileName.MaximumLength);
    EXPECT_EQ(STATUS_REPARSE, c.Data()->IoStatus.Status);
    EXPECT_EQ((ULONG_PTR)IO_REPARSE, c.Data()->IoStatus.Information);
    EXPECT_TRUE(c.Dirty());
    EXPECT_EQ((PVOID)0x1, c.Context());

    // The block is exactly the name plus four zero bytes, from non-paged pool.
    POOL_TYPE type;
    ULONG tag = 0;
    SIZE_T size = 0;
    ASSERT_TRUE(StandinPoolQueryBlock(c.File()->FileName.Buffer, &type, &tag, &size));
    EXPECT_EQ(NonPagedPool, type);
    EXPECT_EQ(kTagName, tag);
    EXPECT_EQ(46u, size);
    const UCHAR *bytes = (const UCHAR *)c.File()->FileName.Buffer;
    for (int i = 42; i < 46; i++) EXPECT_EQ(0, bytes[i]) << i;
    EXPECT_EQ(1u, DriverAllocations() - before);
}

TEST_F(CreateTest, TheFilterNameAloneGivesTheReparseName)
{
    AddDocs();
    HandCreate c(u"\\srv\\docs");
    EXPECT_EQ(FLT_PREOP_COMPLETE, c.Pre());
    EXPECT_EQ(u"\\ALT\\DOCS", c.Name());
    EXPECT_EQ(18, c.File()->FileName.Length);
    EXPECT_EQ(22, c.File()->FileName.MaximumLength);
}

TEST_F(CreateTest, FilterNamesMatchWholeComponents)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\alt\\docs", RPF_ALWAYS_REPARSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\tail\\", u"\\t", RPF_ALWAYS_REPARSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\seam", u"\\alt\\", RPF_ALWAYS_REPARSE));

    struct Case {
        std::u16string path;
        FLT_PREOP_CALLBACK_STATUS result;
        std::u16string name;
    } cases[] = {
        {u"\\srv\\docs2\\a.txt", FLT_PREOP_SUCCESS_NO_CALLBACK, u"\\srv\\docs2\\a.txt"},
        {u"\\srv\\doc", FLT_PREOP_SUCCESS_NO_CALLBACK, u"\\srv\\doc"},
        {u"\\srv", FLT_PREOP_SUCCESS_NO_CALLBACK, u"\\srv"},
        {u"\\SRV\\DOCS\\x", FLT_PREOP_COMPLETE, u"\\ALT\\DOCS\\x"},
        {u"\\srv\\docs\\", FLT_PREOP_COMPLETE, u"\\ALT\\DOCS\\"},
        // A filter name ending with a backslash.
        {u"\\tail\\", FLT_PREOP_COMPLETE, u"\\T"},
        {u"\\tail\\\\x", FLT_PREOP_COMPLETE, u"\\T\\x"},
        {u"\\tail\\x", FLT_PREOP_SUCCESS_NO_CALLBACK, u"\\tail\\x"},
        // A reparse name ending with a backslash: nothing is added or removed at the seam.
        {u"\\seam\\x", FLT_PREOP_COMPLETE, u"\\ALT\\\\x"},
    };
    ULONG before = DriverAllocations();
    ULONG expected = 0;
    for (const Case &c : cases) {
        auto [result, name] = Outcome(c.path);
        EXPECT_EQ(c.result, result) << std::string(c.path.begin(), c.path.end());
        EXPECT_EQ(c.name, name) << std::string(c.path.begin(), c.path.end());
        expected += (c.result == FLT_PREOP_COMPLETE);
    }
    // One block per redirection, none for a create that passes.
    EXPECT_EQ(expected, DriverAllocations() - before);
}

// The walk passes over an entry whose last unit differs from the path's unit
// there once that is upper-cased; units outside ASCII, and units that map to
// the same capital, must still match.
TEST_F(CreateTest, TheLastUnitOfAFilterNameMatchesWithoutRegardToCase)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\\u00e4", u"\\a", RPF_ALWAYS_REPARSE));       // stored as \SRV\Ä
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\\u03c3", u"\\sigma", RPF_ALWAYS_REPARSE));   // stored as \SRV\Σ
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\\u00df", u"\\sharp", RPF_ALWAYS_REPARSE));   // ß has no capital here
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\x", u"\\x", RPF_ALWAYS_REPARSE));

    struct Case {
        std::u16string path;
        std::u16string name;
    } cases[] = {
        {u"\\srv\\\u00e4\\f", u"\\A\\f"},
        {u"\\SRV\\\u00c4\\f", u"\\A\\f"},
        {u"\\srv\\\u03c2\\f", u"\\SIGMA\\f"}, // final sigma
        {u"\\srv\\\u03a3", u"\\SIGMA"},
        {u"\\srv\\\u00df\\f", u"\\SHARP\\f"},
        {u"\\srv\\X\\f", u"\\X\\f"},
        {u"\\srv\\y\\f", u"\\srv\\y\\f"},      // same length, another last unit
        {u"\\srv\\\u00e5\\f", u"\\srv\\\u00e5\\f"},
    };
    for (const Case &c : cases) {
        auto [result, name] = Outcome(c.path);
        EXPECT_EQ(c.name, name) << std::string(c.path.begin(), c.path.end());
        EXPECT_EQ(c.name == c.path ? FLT_PREOP_SUCCESS_NO_CALLBACK : FLT_PREOP_COMPLETE, result);
    }
}

TEST_F(CreateTest, TheEmptyFilterNameMatchesEverythingAndLoses)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"", u"\\??\\C:\\all", RPF_ALWAYS_REPARSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\alt\\docs", RPF_ALWAYS_REPARSE));
    EXPECT_EQ(u"\\??\\C:\\ALL\\other\\x", Outcome(u"\\other\\x").second);
    EXPECT_EQ(u"\\ALT\\DOCS\\x", Outcome(u"\\srv\\docs\\x").second);
    EXPECT_EQ(u"\\??\\C:\\ALL", Outcome(u"").second);
}

TEST_F(CreateTest, NothingMatchesNothingIsAllocated)
{
    for (bool withEntries : {false, true}) {
        if (withEntries) AddDocs();
        ULONG before = DriverAllocations();
        HandCreate c(u"\\srv\\other\\a.txt");
        EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, c.Pre());
        EXPECT_EQ(u"\\srv\\other\\a.txt", c.Name());
        EXPECT_FALSE(c.Dirty());
        EXPECT_EQ((PVOID)0x1, c.Context());
        EXPECT_EQ(before, DriverAllocations());
    }
}

TEST_F(CreateTest, LongestMatchWinsWhateverTheOrder)
{
    for (bool shortFirst : {true, false}) {
        FreeReparseEntries();
        if (shortFirst) ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\short", RPF_ALWAYS_REPARSE));
        ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\long", RPF_ALWAYS_REPARSE));
        if (!shortFirst) ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\short", RPF_ALWAYS_REPARSE));
        EXPECT_EQ(u"\\LONG\\x", Outcome(u"\\srv\\docs\\x").second);
        EXPECT_EQ(u"\\SHORT\\other\\x", Outcome(u"\\srv\\other\\x").second);
    }
}

TEST_F(CreateTest, BetweenEqualLengthsTheEarlierEntryWins)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\first", RPF_ALWAYS_REPARSE, UserSid(5)));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\second", RPF_ALWAYS_REPARSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\DOCZ", u"\\third", RPF_ALWAYS_REPARSE));
    EXPECT_EQ(u"\\FIRST\\x", Outcome(u"\\srv\\docs\\x").second);
}

TEST_F(CreateTest, ACallersPerUserEntryBeatsLongerGeneralOnes)
{
    Bytes alice = UserSid(1001), bob = UserSid(1002);
    AddDocs();
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\home", RPF_ALWAYS_REPARSE | RPF_PER_USER, alice));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\solo", u"\\bobs", RPF_ALWAYS_REPARSE | RPF_PER_USER, bob));
    {
        AsProcess as(alice, {});
        EXPECT_EQ(u"\\HOME\\docs\\x", Outcome(u"\\srv\\docs\\x").second);
        // Another user's per-user entry is ignored even when nothing else matches.
        EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, Outcome(u"\\solo\\x").first);
    }
    {
        AsProcess as(bob, {});
        EXPECT_EQ(u"\\ALT\\DOCS\\x", Outcome(u"\\srv\\docs\\x").second);
        EXPECT_EQ(u"\\BOBS\\x", Outcome(u"\\solo\\x").second);
    }
    // The system process has neither SID.
    EXPECT_EQ(u"\\ALT\\DOCS\\x", Outcome(u"\\srv\\docs\\x").second);
}

TEST_F(CreateTest, TheCallerIsItsProcessTokensOwner)
{
    Bytes user = UserSid(1001), group = UserSid(3000), other = UserSid(1002);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\byuser", u"\\u", RPF_ALWAYS_REPARSE | RPF_PER_USER, user));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\bygroup", u"\\g", RPF_ALWAYS_REPARSE | RPF_PER_USER, group));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\byother", u"\\o", RPF_ALWAYS_REPARSE | RPF_PER_USER, other));

    // A token whose default owner is a group: the group's entries apply, the
    // user's own do not.
    AsProcess as(user, group);
    EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, Outcome(u"\\byuser\\x").first);
    EXPECT_EQ(u"\\G\\x", Outcome(u"\\bygroup\\x").second);

    // A thread that impersonates another user is still matched as its process.
    StandinImpersonate((PSID)other.data());
    EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, Outcome(u"\\byother\\x").first);
    EXPECT_EQ(u"\\G\\x", Outcome(u"\\bygroup\\x").second);
    StandinImpersonate(nullptr);
}

TEST_F(CreateTest, AnUnreadableTokenMatchesGeneralEntriesOnly)
{
    Bytes alice = UserSid(1001);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", u"\\home", RPF_ALWAYS_REPARSE | RPF_PER_USER, alice));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", u"\\alt", RPF_ALWAYS_REPARSE));
    AsProcess as(alice, {});
    for (int failure = 0; failure < 2; failure++) {
        if (failure == 0) StandinTokenFailOpen(1, STATUS_ACCESS_DENIED);
        else StandinTokenFailQuery(1, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, Outcome(u"\\srv\\other").first) << failure;
        if (failure == 0) StandinTokenFailOpen(1, STATUS_ACCESS_DENIED);
        else StandinTokenFailQuery(1, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(u"\\ALT\\x", Outcome(u"\\srv\\docs\\x").second) << failure;
        EXPECT_EQ(0u, StandinTokenOpenHandleCount());
    }
    EXPECT_EQ(u"\\HOME\\other", Outcome(u"\\srv\\other").second);
}

TEST_F(CreateTest, WithoutNameInformationTheFileObjectsNameIsUsed)
{
    AddDocs();
    {
        HandCreate c(u"\\srv\\docs\\x", STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(FLT_PREOP_COMPLETE, c.Pre());
        EXPECT_EQ(u"\\ALT\\DOCS\\x", c.Name());
    }
    {
        // A name relative to another open file matches only if it begins with
        // a filter name itself.
        HandCreate c(u"docs\\x", STATUS_OBJECT_PATH_NOT_FOUND);
        EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, c.Pre());
        EXPECT_EQ(u"docs\\x", c.Name());
    }
    {
        STANDIN_CREATE_PARAMETERS p = {};
        p.FileName = nullptr;
        p.NameQueryStatus = STATUS_OBJECT_NAME_INVALID;
        HandCreate c(p);
        EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, c.Pre());
    }
    {
        HandCreate c(u"\\srv\\docs\\x", STATUS_OBJECT_NAME_INVALID, nullptr, true);
        EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, c.Pre());
    }
    EXPECT_EQ(0u, StandinFltNameInformationOutstanding());
}

TEST_F(CreateTest, TheNormalizedNameWithoutItsVolumeIsTheRequestedPath)
{
    AddDocs();
    // The file object's name is not what is matched when the name query works.
    HandCreate c(u"\\unrelated", STATUS_SUCCESS, u"\\Device\\Mup\\SRV\\docs\\Q.txt");
    EXPECT_EQ(FLT_PREOP_COMPLETE, c.Pre());
    EXPECT_EQ(u"\\ALT\\DOCS\\Q.txt", c.Name());
    EXPECT_EQ(0u, StandinFltNameInformationOutstanding());
}

TEST_F(CreateTest, DeferredCreatesFallBackOnlyOnABadNetworkPath)
{
    struct Case {
        ULONG filterMode;
        NTSTATUS outcome;
        bool redirected;
    } cases[] = {
        {1, STATUS_BAD_NETWORK_PATH, true},       {0, STATUS_BAD_NETWORK_PATH, false},
        {1, STATUS_BAD_NETWORK_NAME, false},      {1, STATUS_SUCCESS, false},
        {1, STATUS_OBJECT_NAME_NOT_FOUND, false}, {0, STATUS_SUCCESS, false},
        {3, STATUS_BAD_NETWORK_PATH, true},       {2, STATUS_BAD_NETWORK_PATH, false},
        {0xFFFFFFFE, STATUS_BAD_NETWORK_PATH, false},
    };
    AddDocs(0);
    for (const Case &c : cases) {
        // The value as it stands, other bits included: the post-create looks
        // at bit 0 alone.
        FilterMode = c.filterMode;
        SCOPED_TRACE(testing::Message() << "FilterMode " << c.filterMode << " outcome " << std::hex << c.outcome);
        WriteULongNoFence(&NetworkState, 1);
        HandCreate create(u"\\srv\\docs\\Plans\\a.txt");
        ASSERT_EQ(FLT_PREOP_SUCCESS_WITH_CALLBACK, create.Pre());
        EXPECT_EQ(u"\\srv\\docs\\Plans\\a.txt", create.Name()) << "deferred: the name is untouched";
        ULONG tag = 0;
        ASSERT_TRUE(StandinPoolQueryBlock(create.Context(), nullptr, &tag, nullptr));
        EXPECT_EQ(kTagName, tag);

        EXPECT_EQ(FLT_POSTOP_FINISHED_PROCESSING, create.Post(c.outcome));
        if (c.redirected) {
            EXPECT_EQ(u"\\ALT\\DOCS\\Plans\\a.txt", create.Name());
            EXPECT_EQ(42, create.File()->FileName.Length);
            EXPECT_EQ(44, create.File()->FileName.MaximumLength);
            EXPECT_EQ(STATUS_REPARSE, create.Data()->IoStatus.Status);
            EXPECT_EQ((ULONG_PTR)IO_REPARSE, create.Data()->IoStatus.Information);
            EXPECT_EQ(0u, ReadULongNoFence(&NetworkState));
            EXPECT_TRUE(create.Dirty());
            EXPECT_EQ(1u, StandinPoolOutstandingByTag(kTagName)) << "the file object owns the block";
        } else {
            EXPECT_EQ(u"\\srv\\docs\\Plans\\a.txt", create.Name());
            EXPECT_EQ(c.outcome, create.Data()->IoStatus.Status);
            EXPECT_EQ(kFileSystemInformation, create.Data()->IoStatus.Information) << "the outcome is the create's own";
            EXPECT_EQ(1u, ReadULongNoFence(&NetworkState));
            EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagName)) << "the block was freed";
        }
    }
}

TEST_F(CreateTest, AfterAFallbackEveryMatchingCreateRedirectsAtOnce)
{
    FilterMode = 1;
    AddDocs(0);
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\other", u"\\elsewhere", 0));
    {
        HandCreate c(u"\\srv\\docs\\a");
        ASSERT_EQ(FLT_PREOP_SUCCESS_WITH_CALLBACK, c.Pre());
        c.Post(STATUS_BAD_NETWORK_PATH);
    }
    EXPECT_EQ(0u, ReadULongNoFence(&NetworkState));
    EXPECT_EQ(std::make_pair(FLT_PREOP_COMPLETE, std::u16string(u"\\ELSEWHERE\\b")), Outcome(u"\\other\\b"));

    // The state goes back to 1 only by a request; then entries defer again.
    WriteULongNoFence(&NetworkState, 1);
    EXPECT_EQ(FLT_PREOP_SUCCESS_WITH_CALLBACK, Outcome(u"\\other\\b").first);
}

TEST_F(CreateTest, AlwaysReparseIgnoresTheNetworkState)
{
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\always", u"\\a", RPF_ALWAYS_REPARSE));
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\deferred", u"\\d", 0));
    struct Case {
        ULONG state;
        const char16_t *path;
        FLT_PREOP_CALLBACK_STATUS result;
    } cases[] = {
        {1, u"\\always\\x", FLT_PREOP_COMPLETE},
        {0, u"\\always\\x", FLT_PREOP_COMPLETE},
        {1, u"\\deferred\\x", FLT_PREOP_SUCCESS_WITH_CALLBACK},
        {0, u"\\deferred\\x", FLT_PREOP_COMPLETE},
    };
    for (const Case &c : cases) {
        WriteULongNoFence(&NetworkState, c.state);
        EXPECT_EQ(c.result, Outcome(c.path).first) << c.state;
    }
}

TEST_F(CreateTest, WithoutMemoryTheCreatePassesUntouched)
{
    AddDocs();
    StandinPoolFailTag(kTagName, TRUE);
    HandCreate c(u"\\srv\\docs\\x");
    EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, c.Pre());
    EXPECT_EQ(u"\\srv\\docs\\x", c.Name());
    EXPECT_EQ((PVOID)0x1, c.Context());
    EXPECT_FALSE(c.Dirty());
    StandinPoolFailTag(kTagName, FALSE);

    FreeReparseEntries();
    AddDocs(0);
    StandinPoolFailTag(kTagName, TRUE);
    HandCreate d(u"\\srv\\docs\\x");
    EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, d.Pre());
    EXPECT_EQ((PVOID)0x1, d.Context());
}

TEST_F(CreateTest, ANameThatWouldNotFitItsLengthIsNotBuilt)
{
    // The block is the rest of the path plus the reparse name plus 4 bytes; at
    // 65534 it is built, beyond 65535 it is not.
    std::u16string reparse(32000, u'R');
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv", reparse, RPF_ALWAYS_REPARSE));

    std::u16string fits = u"\\srv\\" + std::u16string(765 - 1, u'x');   // rest: 765 characters
    ASSERT_EQ(65534u, 2 * (fits.size() - 4) + 2 * reparse.size() + 4);
    {
        HandCreate c(fits);
        EXPECT_EQ(FLT_PREOP_COMPLETE, c.Pre());
        EXPECT_EQ(65530, c.File()->FileName.Length);
        EXPECT_EQ(65534, c.File()->FileName.MaximumLength);
    }
    ULONG before = DriverAllocations();
    HandCreate c(fits + u"y");
    EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, c.Pre());
    EXPECT_EQ(fits + u"y", c.Name());
    EXPECT_EQ(before, DriverAllocations());
}

#if DBG
// A post-create without its context cannot happen; a build with assertions
// says so, naming the expression and the create module.
TEST_F(CreateTest, APostCreateWithoutContextIsAsserted)
{
    standin::test::ScopedViolationRecorder recorder;
    HandCreate c(u"\\srv\\docs\\x");
    EXPECT_EQ(FLT_POSTOP_FINISHED_PROCESSING, c.Post(STATUS_SUCCESS));   // never pre-created: no context
    EXPECT_EQ(1u, recorder.Count("assert", "CompletionContext != NULL"));
    EXPECT_EQ(1u, recorder.Count("assert", "gorvanecreate"));
}
#endif

// Creates on several threads while entries are added and removed and the
// network state changes: every create sees a whole table.
TEST_F(CreateTest, CreatesRunBesideTableChanges)
{
    FilterMode = 1;
    AddDocs();
    std::atomic<int> docsRedirected{0}, wrong{0}, changesRefused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; i++) {
                const bool docs = t % 2 != 0;
                HandCreate c(docs ? u"\\srv\\docs\\x" : u"\\srv\\churn\\y");
                FLT_PREOP_CALLBACK_STATUS result = c.Pre();
                bool failed = i % 3 == 0;
                if (result == FLT_PREOP_SUCCESS_WITH_CALLBACK) {
                    c.Post(failed ? STATUS_BAD_NETWORK_PATH : STATUS_SUCCESS);
                }
                // The outcomes some state of the table allows: \srv\docs always
                // redirects at once; \srv\churn redirects at once, or after a
                // failed deferred try, or keeps its name.
                std::u16string name = c.Name();
                if (docs) {
                    if (result == FLT_PREOP_COMPLETE && name == u"\\ALT\\DOCS\\x") {
                        docsRedirected++;
                    } else {
                        wrong++;
                    }
                } else if (result == FLT_PREOP_COMPLETE || (result == FLT_PREOP_SUCCESS_WITH_CALLBACK && failed)) {
                    if (name != u"\\C\\y") wrong++;
                } else if (name != u"\\srv\\churn\\y") {
                    wrong++;
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; i++) {
            if (Add(u"\\srv\\churn", u"\\c", (USHORT)(i % 2 ? RPF_ALWAYS_REPARSE : 0)) != STATUS_SUCCESS) {
                changesRefused++;
            }
            WriteULongNoFence(&NetworkState, (ULONG)(i % 2));
            if (Remove(u"\\srv\\churn") != STATUS_SUCCESS) changesRefused++;
        }
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, changesRefused.load()) << "every add and removal of the churn entry succeeded";
    EXPECT_EQ(0, wrong.load()) << "creates with an outcome that no state of the table allows";
    EXPECT_EQ(600, docsRedirected.load()) << "every \\srv\\docs create redirects";
    EXPECT_EQ((std::vector<Entry>{E(u"\\SRV\\DOCS", u"\\ALT\\DOCS", RPF_ALWAYS_REPARSE)}), ListTable());
}

}  // namespace
