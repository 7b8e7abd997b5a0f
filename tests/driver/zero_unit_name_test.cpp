// One entry gives one outcome whether the create is redirected at once or
// deferred and redirected by the fallback, also when the redirected name
// would hold a zero code unit: a reparse name with one (a raw port client can
// add it, and a stored value can hold it), or a requested path with one.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/io.h>
#include <standin/port.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace gvtest;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    FLT_PREOP_CALLBACK_STATUS Pre;
    std::u16string Name;   // the file object's name afterwards, all of its Length
    NTSTATUS Status;       // the create's status afterwards
    bool operator==(const Outcome &o) const { return Name == o.Name && Status == o.Status; }
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    os << "{status " << std::hex << o.Status << std::dec << ", name ";
    for (char16_t c : o.Name) {
        if (c == 0) os << "<0>";
        else os << (char)c;
    }
    return os << "}";
}

class ZeroUnitNameTest : public DriverTableTest {
protected:
    // One create of `path` (the file object's name; the name query fails, so
    // the name is matched as it stands, zero units included).  A deferred
    // create fails with STATUS_BAD_NETWORK_PATH, so the fallback decides.
    Outcome Create(const std::u16string &path)
    {
        std::u16string placeholder = path;
        for (char16_t &c : placeholder) {
            if (c == 0) c = u'#';
        }
        STANDIN_CREATE_PARAMETERS p = {};
        p.FileName = (PCWSTR)placeholder.c_str();
        p.NameQueryStatus = STATUS_OBJECT_NAME_INVALID;
        PSTANDIN_CREATE create = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, StandinBuildCreate(&p, &create));
        std::memcpy(create->FileObject->FileName.Buffer, path.data(), path.size() * 2);

        Outcome o;
        PVOID context = nullptr;
        create->Data->IoStatus.Status = STATUS_SUCCESS;
        o.Pre = PreCreateCallback(create->Data, create->FltObjects, &context);
        if (o.Pre == FLT_PREOP_SUCCESS_WITH_CALLBACK) {
            create->Data->IoStatus.Status = STATUS_BAD_NETWORK_PATH;
            create->Data->IoStatus.Information = 0;
            PostCreateCallback(create->Data, create->FltObjects, context, 0);
        }
        const UNICODE_STRING &name = create->FileObject->FileName;
        o.Name.assign((const char16_t *)name.Buffer, name.Length / 2);
        o.Status = create->Data->IoStatus.Status;
        StandinFreeCreate(create);
        return o;
    }

    // The same entry and path once with RPF_ALWAYS_REPARSE (at once) and once
    // without (deferred, then the fallback).
    std::pair<Outcome, Outcome> BothPaths(const std::u16string &filter, const std::u16string &reparse,
                                          const std::u16string &path)
    {
        FilterMode = 1;
        FreeReparseEntries();
        EXPECT_EQ(STATUS_SUCCESS, Add(filter, reparse, RPF_ALWAYS_REPARSE));
        WriteULongNoFence(&NetworkState, 1);
        Outcome atOnce = Create(path);
        FreeReparseEntries();
        EXPECT_EQ(STATUS_SUCCESS, Add(filter, reparse, 0));
        WriteULongNoFence(&NetworkState, 1);
        Outcome fallback = Create(path);
        return {atOnce, fallback};
    }
};

TEST_F(ZeroUnitNameTest, OneEntryGivesOneOutcomeOnBothPaths)
{
    const std::u16string z(1, u'\0');
    struct Case {
        const char *what;
        std::u16string filter, reparse, path;
        bool redirected;
        std::u16string name;   // the name the create ends with
    } cases[] = {
        {"a plain name", u"\\srv\\docs", u"\\alt\\docs", u"\\srv\\docs\\f", true, u"\\ALT\\DOCS\\f"},
        {"a zero unit inside the reparse name", u"\\srv\\docs", u"\\alt" + z + u"X", u"\\srv\\docs\\f", false,
         u"\\srv\\docs\\f"},
        {"a zero unit ending the reparse name", u"\\srv\\docs", u"\\alt" + z, u"\\srv\\docs", false, u"\\srv\\docs"},
        {"a zero unit in the rest of the path", u"\\srv", u"\\alt", u"\\srv\\a" + z + u"b", false,
         u"\\srv\\a" + z + u"b"},
        {"a filter name matching a zero unit of the path", u"\\srv" + z, u"\\alt", u"\\srv" + z + u"\\x", true,
         u"\\ALT\\x"},
    };
    for (const Case &c : cases) {
        auto [atOnce, fallback] = BothPaths(c.filter, c.reparse, c.path);
        EXPECT_EQ(atOnce, fallback) << c.what;
        EXPECT_EQ(c.name, atOnce.Name) << c.what;
        EXPECT_EQ(c.redirected ? STATUS_REPARSE : STATUS_SUCCESS, atOnce.Status) << c.what;
        if (!c.redirected) {
            EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, atOnce.Pre) << c.what << ": passes untouched";
            EXPECT_EQ(FLT_PREOP_SUCCESS_NO_CALLBACK, fallback.Pre) << c.what << ": passes untouched";
            EXPECT_EQ(1u, ReadULongNoFence(&NetworkState)) << c.what << ": no fallback happened";
        }
    }
    EXPECT_EQ(0u, StandinPoolOutstandingByTag(kTagName));
}

// Such an entry is kept as it is: listed, stored and loaded again whole.
TEST_F(ZeroUnitNameTest, TheEntryIsKeptAndStoredWhole)
{
    const std::u16string reparse = std::u16string(u"\\alt") + u'\0' + u"X";
    ASSERT_EQ(STATUS_SUCCESS, Add(u"\\srv\\docs", reparse, RPF_PERSISTENT));
    std::vector<Entry> expected = {E(u"\\SRV\\DOCS", std::u16string(u"\\ALT") + u'\0' + u"X", RPF_PERSISTENT)};
    EXPECT_EQ(expected, ListTable());
    FreeReparseEntries();
    LoadPersistentEntries();
    EXPECT_EQ(expected, ListTable());
}

// Through the I/O manager, with the entry added by a raw port client: an
// entry whose redirected name would hold a zero unit acts on neither path,
// so each open ends as it does with no entry at all (before, the open at once
// failed on the name with the zero, and the fallback opened \??\C:\CACHE).
class ZeroUnitOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("gorvane-zero-unit-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const char *dir : {"mup/srv/docs", "c/cache/docs"}) fs::create_directories(root_ / dir);
        for (const char *file : {"mup/srv/docs/a.txt", "c/cache/docs/a.txt"}) std::ofstream(root_ / file) << "x";
        ASSERT_EQ(STATUS_SUCCESS, StandinIoCreateDefaultLayout((root_ / "mup").c_str(), (root_ / "c").c_str()));
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kParametersKey.c_str()));
        ULONG mode = 1;
        ASSERT_EQ(STATUS_SUCCESS,
                  StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"FilterMode", REG_DWORD, &mode, 4));
        const char *bin = std::getenv("GORVANE_BIN");
        std::string module = std::string(bin ? bin : ".") + "/Gorvane.so";
        ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverModule(module.c_str(), (PCWSTR)kServiceKey.c_str(), &driver_));
        ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_));
    }

    void TearDown() override
    {
        if (client_ != nullptr) StandinPortDisconnect(client_);
        if (driver_ != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver_));
        StandinIoSetServerReachable(u"srv", TRUE);
        StandinIoRemoveVolume(u"\\Device\\Mup");
        StandinIoRemoveVolume(u"\\Device\\HarddiskVolume1");
        StandinIoDeleteSymbolicLink(u"\\??\\UNC");
        StandinIoDeleteSymbolicLink(u"\\??\\C:");
        fs::remove_all(root_);
    }

    HRESULT Send(const Bytes &m)
    {
        ULONG returned = 0;
        return StandinPortSendMessage(client_, (PVOID)m.data(), (ULONG)m.size(), nullptr, 0, &returned);
    }

    struct Opened {
        NTSTATUS Status;
        ULONG Reparses;
        std::u16string LastName;
        bool operator==(const Opened &o) const
        {
            return Status == o.Status && Reparses == o.Reparses && LastName == o.LastName;
        }
        friend std::ostream &operator<<(std::ostream &os, const Opened &o)
        {
            os << std::hex << o.Status << std::dec << " " << o.Reparses << " ";
            for (char16_t c : o.LastName) {
                if (c == 0) os << "<0>";
                else os << (char)c;
            }
            return os;
        }
    };

    // An open at once (state 0) with the server up, and a deferred open
    // (state 1) with the server down, so that the fallback would take it.
    std::pair<Opened, Opened> BothPaths()
    {
        auto open = [] {
            WCHAR buffer[512];
            STANDIN_OPEN_RESULT result = {};
            result.LastName.Buffer = buffer;
            result.LastName.MaximumLength = sizeof(buffer);
            StandinIoOpen((PCWSTR)u"\\Device\\Mup\\srv\\docs\\a.txt", &result);
            return Opened{result.Status, result.Reparses, std::u16string(buffer, result.LastName.Length / 2)};
        };
        Bytes state(12, 0);
        ULONG command = CMD_SET_NETWORK_STATE;
        std::memcpy(state.data(), &command, 4);
        EXPECT_EQ(S_OK, Send(state));   // state 0: at once
        Opened atOnce = open();
        state[4] = 1;
        EXPECT_EQ(S_OK, Send(state));   // state 1: deferred
        StandinIoSetServerReachable(u"srv", FALSE);
        Opened fallback = open();
        StandinIoSetServerReachable(u"srv", TRUE);
        return {atOnce, fallback};
    }

    fs::path root_;
    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

TEST_F(ZeroUnitOpenTest, AnEntryWhoseNameWouldHoldAZeroActsOnNeitherPath)
{
    auto [plainAtOnce, plainFallback] = BothPaths();
    EXPECT_EQ(0u, plainAtOnce.Reparses);
    EXPECT_EQ(STATUS_BAD_NETWORK_PATH, plainFallback.Status);

    std::u16string reparse = std::u16string(u"\\??\\C:\\cache") + u'\0' + u"X";
    ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\docs", reparse, 0))));
    auto [atOnce, fallback] = BothPaths();
    EXPECT_EQ(plainAtOnce, atOnce);
    EXPECT_EQ(plainFallback, fallback);

    // The same entry without the zero unit redirects on both paths, to one name.
    ASSERT_EQ(S_OK, Send(Request(CMD_REMOVE_FILTER, MakeRecord(u"\\srv\\docs", u"", 0, {}, true))));
    ASSERT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(u"\\srv\\docs", u"\\??\\C:\\cache\\docs", 0))));
    auto [goodAtOnce, goodFallback] = BothPaths();
    EXPECT_EQ((Opened{STATUS_SUCCESS, 1, u"\\??\\C:\\CACHE\\DOCS\\a.txt"}), goodAtOnce);
    EXPECT_EQ(goodAtOnce, goodFallback);
}

}  // namespace
