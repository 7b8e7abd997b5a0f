// The creates of tests/winekernel/creates.tsv through the stand-in's Filter
// Manager, as scripts/winekernel-test.sh runs them through the test Filter
// Manager under Wine: the driver loaded as a module, entries and the network
// state through the port, each create taken through the volume's instances
// to a file system that answers the table's status.  One table for both, so
// that the two Filter Managers cannot come to answer differently unseen.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>

#include "fltmgr/fltmgr_stack.h"

#include <standin/verify.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace gvtest;

namespace {

std::u16string Utf16(const std::string &text)
{
    std::u16string out;
    for (unsigned char c : text) out.push_back(c); // the table is ASCII
    return out;
}

std::string Narrow(const UNICODE_STRING &name)
{
    std::string out;
    for (USHORT i = 0; i < name.Length / 2; i++) out.push_back((char)name.Buffer[i]);
    return out;
}

std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

// What the file system saw of one create.
struct FileSystemView {
    NTSTATUS Answer;
    bool Called = false;
    ULONG NamesBefore = 0;
    ULONG NamesAtFileSystem = 0;
};

// Platform calls made on the creating thread after the file system answered:
// only a post-create runs driver code then (it frees or hands over the
// redirected name), so a count above 0 is the post-create observed.
std::atomic<FileSystemView *> gAnswered{nullptr};
std::atomic<ULONG> gCallsAfterAnswer{0};
thread_local bool tCreating = false;

void CountCallsAfterAnswer(PCSTR)
{
    if (tCreating && gAnswered.load() != nullptr) gCallsAfterAnswer++;
}

void AnswerCreate(void *context, StandinCallbackData *data)
{
    auto *view = static_cast<FileSystemView *>(context);
    view->Called = true;
    view->NamesAtFileSystem = StandinPoolOutstandingByTag(kTagName);
    data->Data.IoStatus.Status = view->Answer;
    data->Data.IoStatus.Information = 0;
    gCallsAfterAnswer = 0;
    gAnswered = view;
}

class SharedCreatesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        volumes_[0] = StandinFltMountVolume(u"\\Device\\Mup", FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_UNKNOWN);
        volumes_[1] = StandinFltMountVolume(u"\\Device\\HarddiskVolume1", FILE_DEVICE_DISK_FILE_SYSTEM,
                                            FLT_FSTYPE_NTFS);
        ASSERT_NE(nullptr, volumes_[0]);
        ASSERT_NE(nullptr, volumes_[1]);
    }

    void TearDown() override
    {
        Stop();
        for (PFLT_VOLUME volume : volumes_) {
            StandinFltDismountVolume(volume);
            StandinFltFreeVolume(volume);
        }
    }

    void Start()
    {
        const char *bin = std::getenv("GORVANE_BIN");
        std::string module = std::string(bin ? bin : ".") + "/Gorvane.so";
        ASSERT_EQ(STATUS_SUCCESS, StandinLoadDriverModule(module.c_str(), (PCWSTR)kServiceKey.c_str(), &driver_));
        ASSERT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client_));
    }

    void Stop() { StopLoadedDriver(client_, driver_); }

    HRESULT Send(const Bytes &message)
    {
        ULONG returned = 0;
        return StandinPortSendMessage(client_, message.data(), (ULONG)message.size(), nullptr, 0, &returned);
    }

    // One create: "STATUS PRE POST NAME" as the Wine run prints it.
    std::string Create(const std::string &volume, NTSTATUS answer, bool nameFails, const std::string &path)
    {
        int v = volume == "net" ? 0 : 1;
        const char16_t *volumeName = v == 0 ? u"\\Device\\Mup" : u"\\Device\\HarddiskVolume1";
        PFILE_OBJECT file = StandinIoAllocateFileObject(nullptr, Utf16(path));
        EXPECT_NE(nullptr, file);
        if (file == nullptr) return "no file object";
        StandinCallbackData *data = StandinFltAllocateCallbackData(IRP_MJ_CREATE, file, volumes_[v], volumeName);
        if (nameFails) data->NameQueryStatus = STATUS_OBJECT_NAME_INVALID;
        FileSystemView view{answer};
        view.NamesBefore = StandinPoolOutstandingByTag(kTagName);
        bool attached = StandinFltIsAttached(StandinDriverFilter(driver_), volumeName);
        gAnswered = nullptr;
        gCallsAfterAnswer = 0;
        tCreating = true;
        StandinSetPlatformCallHook(CountCallsAfterAnswer);
        StandinFltPerformOperation(volumes_[v], data, AnswerCreate, &view);
        StandinSetPlatformCallHook(nullptr);
        tCreating = false;
        int post = gAnswered.load() != nullptr && gCallsAfterAnswer.load() != 0 ? 1 : 0;
        gAnswered = nullptr;

        // The pre-create's result as the file system saw it: no call when it
        // completed the create, and a deferred create holds its redirected
        // name across the file system's answer.  The post-create is observed
        // on its own (above): a pre-create that asks for none while holding
        // a name, or one that asks for it without a name, shows.
        int pre = !attached ? -1 : !view.Called ? 4 : view.NamesAtFileSystem > view.NamesBefore ? 0 : 1;
        char line[64];
        snprintf(line, sizeof line, "0x%08X %d %d ", (unsigned)data->Data.IoStatus.Status, pre, post);
        std::string result = line + Narrow(file->FileName);
        StandinFltFreeCallbackData(data);
        StandinIoFreeFileObject(file);
        return result;
    }

    PFLT_VOLUME volumes_[2] = {nullptr, nullptr};
    PSTANDIN_DRIVER driver_ = nullptr;
    PSTANDIN_PORT_CLIENT client_ = nullptr;
};

TEST_F(SharedCreatesTest, TheTableOfCreates)
{
    std::ifstream table(GORVANE_CREATES_TABLE);
    ASSERT_TRUE(table.good());
    std::string line;
    int lineno = 0, creates = 0;
    while (std::getline(table, line)) {
        lineno++;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = Fields(line);
        SCOPED_TRACE("creates.tsv line " + std::to_string(lineno) + ": " + line);
        if (f[0] == "mode") {
            ULONG mode = std::stoul(f.at(1));
            ASSERT_EQ(STATUS_SUCCESS,
                      StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"FilterMode", REG_DWORD, &mode, 4));
        } else if (f[0] == "start") {
            Start();
        } else if (f[0] == "stop") {
            Stop();
        } else if (f[0] == "entry") {
            USHORT flags = (USHORT)std::stoul(f.at(3));
            EXPECT_EQ(S_OK, Send(Request(CMD_SET_FILTER, MakeRecord(Utf16(f.at(1)), Utf16(f.at(2)), flags))));
        } else if (f[0] == "network") {
            Bytes m(12, 0);
            ULONG command = CMD_SET_NETWORK_STATE, state = std::stoul(f.at(1));
            std::memcpy(m.data(), &command, 4);
            std::memcpy(m.data() + 4, &state, 4);
            EXPECT_EQ(S_OK, Send(m));
        } else if (f[0] == "create") {
            ASSERT_EQ(9u, f.size());
            NTSTATUS answer = (NTSTATUS)std::stoul(f[2], nullptr, 16);
            EXPECT_EQ(f[5] + " " + f[6] + " " + f[7] + " " + f[8], Create(f[1], answer, f[3] == "fails", f[4]));
            creates++;
        } else {
            ADD_FAILURE() << "unknown step " << f[0];
        }
    }
    EXPECT_GT(creates, 10);
    EXPECT_EQ(0u, StandinFltNameInformationOutstanding());
}

} // namespace
