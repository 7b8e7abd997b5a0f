/*++

Module Name:

    io_test.cpp

Abstract:

    Tests of the stand-in I/O manager through its public calls: the object
    namespace and its links, creates through the filter stack with each
    pre-operation result, the order of several filters, the reparse loop and
    its limit, open files, and device control passed through the filters.

--*/

#include "test_filter.h"

#include <gtest/gtest.h>

#include <standin/pool.h>

#include <atomic>
#include <thread>

using namespace standin_test;

namespace
{

//
// The namespace.
//

struct NamespaceCase {
    const char16_t *Name;
    NTSTATUS Expected;
};

class NamespaceTest : public ::testing::TestWithParam<NamespaceCase>
{
};

// Each case builds its own Layout and opens one name. The Layout must stay alive across the open,
// because the expected results count on its volumes and links.
TEST_P(NamespaceTest, ParsesFromTheRoot)
{
    Layout Volumes;
    EXPECT_EQ(Open(GetParam().Name).Status, GetParam().Expected) << Ascii(GetParam().Name);
}

// The position of the missing part decides the error. In \Device\Nothing it is the last component,
// so the name is not found; in \Device\Nothing\x more name follows it, so the path is not found.
// \Device alone names a directory, which cannot be opened as a file. The cases that differ only in
// letter case hold the lookup to ignoring case.
INSTANTIATE_TEST_SUITE_P(Cases, NamespaceTest,
                         ::testing::Values(NamespaceCase{u"\\Device\\Mup\\srv\\docs\\a.txt", STATUS_SUCCESS},
                                           NamespaceCase{u"\\DEVICE\\mup\\srv\\docs\\a.txt", STATUS_SUCCESS},
                                           NamespaceCase{u"\\??\\UNC\\srv\\docs\\a.txt", STATUS_SUCCESS},
                                           NamespaceCase{u"\\??\\unc\\SRV\\DOCS\\A.TXT", STATUS_SUCCESS},
                                           NamespaceCase{u"\\??\\C:\\cache\\docs\\a.txt", STATUS_SUCCESS},
                                           NamespaceCase{u"\\??\\c:\\CACHE", STATUS_SUCCESS},
                                           NamespaceCase{u"\\Device\\HarddiskVolume1\\cache\\docs", STATUS_SUCCESS},
                                           NamespaceCase{u"\\Device\\Mup", STATUS_SUCCESS},
                                           NamespaceCase{u"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND},
                                           NamespaceCase{u"\\Device\\Nothing\\x", STATUS_OBJECT_PATH_NOT_FOUND},
                                           NamespaceCase{u"\\Nowhere\\Mup", STATUS_OBJECT_PATH_NOT_FOUND},
                                           NamespaceCase{u"\\??\\D:\\x", STATUS_OBJECT_PATH_NOT_FOUND},
                                           NamespaceCase{u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},
                                           NamespaceCase{u"\\", STATUS_OBJECT_NAME_INVALID},
                                           NamespaceCase{u"\\\\Device\\Mup", STATUS_OBJECT_NAME_INVALID},
                                           NamespaceCase{u"Device\\Mup", STATUS_OBJECT_PATH_SYNTAX_BAD},
                                           NamespaceCase{u"", STATUS_OBJECT_NAME_INVALID}));

// The steps build on each other: links and volumes added or removed by one check are what the next
// one opens, so their order matters.
TEST(Namespace, LinksAndVolumesComeAndGo)
{
    Layout Volumes;
    EXPECT_EQ(StandinIoCreateSymbolicLink(u"\\??\\unc", u"\\Device\\Mup"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(StandinIoCreateSymbolicLink(u"\\??\\Z:", u"\\Device\\Mup\\srv\\docs"), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\??\\z:\\a.txt").Status, STATUS_SUCCESS) << "a link into a volume keeps the rest";
    EXPECT_EQ(StandinIoDeleteSymbolicLink(u"\\??\\Z:"), STATUS_SUCCESS);
    EXPECT_EQ(StandinIoDeleteSymbolicLink(u"\\??\\Z:"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(u"\\??\\Z:\\a.txt").Status, STATUS_OBJECT_PATH_NOT_FOUND);

    // Links that lead to each other never end a parse.
    EXPECT_EQ(StandinIoCreateSymbolicLink(u"\\??\\Loop1", u"\\??\\Loop2"), STATUS_SUCCESS);
    // Loop1 was accepted while Loop2 did not exist yet, so creating a link does not resolve its
    // target. The cycle shows only when a name is parsed through it.
    EXPECT_EQ(StandinIoCreateSymbolicLink(u"\\??\\Loop2", u"\\??\\Loop1"), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\??\\Loop1\\x").Status, STATUS_OBJECT_NAME_INVALID);

    // A second host directory, so the refusals below come from the object name or the missing path
    // and not from a directory already in use.
    HostTree Other;
    EXPECT_EQ(StandinIoCreateVolume(u"\\Device\\mup", FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_MUP, StandinFsNetwork,
                                    Other.Path().c_str()),
              STATUS_OBJECT_NAME_COLLISION);
    // The object name is free here; what is missing is the host directory that would back the
    // volume.
    EXPECT_EQ(StandinIoCreateVolume(u"\\Device\\Missing", FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS, StandinFsDisk,
                                    (Other.Path() + "/absent").c_str()),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // A volume name without the leading backslash gives STATUS_OBJECT_NAME_INVALID, unlike an open
    // of such a name, which gives STATUS_OBJECT_PATH_SYNTAX_BAD.
    EXPECT_EQ(StandinIoCreateVolume(u"Device\\Bad", FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS, StandinFsDisk,
                                    Other.Path().c_str()),
              STATUS_OBJECT_NAME_INVALID);

    ASSERT_EQ(StandinIoRemoveVolume(u"\\Device\\HarddiskVolume1"), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\??\\C:\\cache").Status, STATUS_OBJECT_PATH_NOT_FOUND) << "the link now leads nowhere";
}

//
// The create path with each pre-operation result.
//

struct PreResultCase {
    // Becomes the last part of the gtest name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char *What;
    const char16_t *Name;
    FLT_PREOP_CALLBACK_STATUS Result;
    NTSTATUS CompleteWith; // with FLT_PREOP_COMPLETE
    NTSTATUS Expected;
    std::vector<std::string> Events;
};

class PreResultTest : public ::testing::TestWithParam<PreResultCase>
{
};

// The filter's pre-create returns the result under test and its post-create stores the context it
// was handed. The outcome of the open, the event log and that context together show which
// callbacks ran and whose status won.
TEST_P(PreResultTest, IsHonoured)
{
    const PreResultCase &Case = GetParam();
    Layout Volumes;
    TestFilter Filter;
    // Only the address matters, as a context value that nothing else could produce. Being static,
    // it can be used in the lambda without a capture.
    static int Marker;
    PVOID SeenContext = nullptr;
    // The checks in this callback are EXPECT and not ASSERT, because a fatal assertion returns
    // without a value and the lambda has to return a status.
    Filter.PreCreate = [&Case](PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, PVOID *CompletionContext) {
        EXPECT_EQ(FltObjects->Size, sizeof(FLT_RELATED_OBJECTS));
        EXPECT_NE(FltObjects->Volume, nullptr);
        EXPECT_NE(FltObjects->Instance, nullptr);
        EXPECT_EQ(FltObjects->FileObject, Data->Iopb->TargetFileObject);
        EXPECT_EQ(Data->Iopb->MajorFunction, IRP_MJ_CREATE);
        // The context is set only when a post-create call is requested, as no one would receive it
        // otherwise.
        if (Case.Result == FLT_PREOP_SUCCESS_WITH_CALLBACK) {
            *CompletionContext = &Marker;
        }
        if (Case.Result == FLT_PREOP_COMPLETE) {
            // A filter that completes the create has to supply the final status itself, since
            // nothing below it runs to set one.
            Data->IoStatus.Status = Case.CompleteWith;
            Data->IoStatus.Information = 0;
        }
        return Case.Result;
    };
    Filter.PostCreate = [&SeenContext](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID CompletionContext) {
        // SeenContext stays null if this never runs, so the final check also catches a post-create
        // call that was not asked for.
        SeenContext = CompletionContext;
        return FLT_POSTOP_FINISHED_PROCESSING;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    // Starting the filter logs its instance setups. Dropping them leaves only the events of the
    // create to compare.
    Filter.ClearEvents();

    OpenOutcome Outcome = Open(Case.Name);
    EXPECT_EQ(Outcome.Status, Case.Expected);
    EXPECT_EQ(Outcome.Reparses, 0u);
    EXPECT_EQ(Outcome.LastName, Case.Name);
    EXPECT_EQ(Filter.Events(), Case.Events);
    EXPECT_EQ(SeenContext, Case.Result == FLT_PREOP_SUCCESS_WITH_CALLBACK ? &Marker : nullptr);
}

// With a callback requested, the post-create call comes for a failed create too, and sees its
// status: 0xC0000034 is STATUS_OBJECT_NAME_NOT_FOUND. CompleteWith is not read in the cases that
// do not complete, so its 0 there has no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreResultTest,
    ::testing::Values(PreResultCase{"no_callback",
                                    u"\\Device\\Mup\\srv\\docs\\a.txt",
                                    FLT_PREOP_SUCCESS_NO_CALLBACK,
                                    0,
                                    STATUS_SUCCESS,
                                    {"pre-create \\srv\\docs\\a.txt"}},
                      PreResultCase{"with_callback",
                                    u"\\Device\\Mup\\srv\\docs\\a.txt",
                                    FLT_PREOP_SUCCESS_WITH_CALLBACK,
                                    0,
                                    STATUS_SUCCESS,
                                    {"pre-create \\srv\\docs\\a.txt", "post-create 0x0 \\srv\\docs\\a.txt"}},
                      PreResultCase{
                          "with_callback_on_failure",
                          u"\\??\\UNC\\srv\\docs\\missing.txt",
                          FLT_PREOP_SUCCESS_WITH_CALLBACK,
                          0,
                          STATUS_OBJECT_NAME_NOT_FOUND,
                          {"pre-create \\srv\\docs\\missing.txt", "post-create 0xC0000034 \\srv\\docs\\missing.txt"}},
                      // Completing skips the file system: the file exists, yet the filter's status stands.
                      PreResultCase{"complete",
                                    u"\\Device\\Mup\\srv\\docs\\a.txt",
                                    FLT_PREOP_COMPLETE,
                                    STATUS_ACCESS_DENIED,
                                    STATUS_ACCESS_DENIED,
                                    {"pre-create \\srv\\docs\\a.txt"}},
                      PreResultCase{"complete_with_success",
                                    u"\\Device\\Mup\\nosuch\\share\\x",
                                    FLT_PREOP_COMPLETE,
                                    STATUS_SUCCESS,
                                    STATUS_SUCCESS,
                                    {"pre-create \\nosuch\\share\\x"}}),
    [](const auto &Info) { return std::string(Info.param.What); });

TEST(CreatePath, VolumesWithoutInstancesAreNotFiltered)
{
    Layout Volumes;
    TestFilter Filter; // network volumes only
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    // Without this, the instance setups logged by Start would make the log non-empty and fail the
    // check below.
    Filter.ClearEvents();
    EXPECT_EQ(Open(u"\\??\\C:\\cache\\docs\\a.txt").Status, STATUS_SUCCESS);
    EXPECT_TRUE(Filter.Events().empty());
}

// Two filters on the same volumes write to one shared list, so the list shows how their calls
// interleave. The altitudes, 100 and 300, are what must decide the order.
TEST(CreatePath, InstancesAreCalledInAltitudeOrder)
{
    Layout Volumes;
    TestFilter Low("low");
    TestFilter High("high");
    Low.Altitude = 100;
    High.Altitude = 300;
    std::vector<std::string> Order;
    std::mutex OrderLock;
    // Both filters append through this one helper, and the lock keeps the list intact whichever
    // thread a callback runs on. It captures by reference, so no create may run once Order is
    // gone.
    auto Track = [&](const char *Line) {
        std::lock_guard<std::mutex> Guard(OrderLock);
        Order.push_back(Line);
    };
    Low.PreCreate = [&](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID *) {
        Track("low pre");
        return FLT_PREOP_SUCCESS_WITH_CALLBACK;
    };
    Low.PostCreate = [&](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID) {
        Track("low post");
        return FLT_POSTOP_FINISHED_PROCESSING;
    };
    High.PreCreate = [&](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID *) {
        Track("high pre");
        return FLT_PREOP_SUCCESS_WITH_CALLBACK;
    };
    High.PostCreate = [&](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID) {
        Track("high post");
        return FLT_POSTOP_FINISHED_PROCESSING;
    };
    // Registered low first, so the order cannot come from registration.
    ASSERT_EQ(Low.Register(), STATUS_SUCCESS);
    ASSERT_EQ(High.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Low.Start(), STATUS_SUCCESS);
    ASSERT_EQ(High.Start(), STATUS_SUCCESS);

    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_SUCCESS);
    // Pre-create calls go down from altitude 300 to 100 and post-create calls come back up, so the
    // highest filter is first in and last out.
    EXPECT_EQ(Order, (std::vector<std::string>{"high pre", "low pre", "low post", "high post"}));

    // A higher filter that completes hides the create from the lower one, and
    // gets no post call of its own, as it did not ask for one.
    Order.clear();
    // The callback is replaced while the filter is running and applies from the next create. The
    // old PostCreate of High stays set, so its absence from the list is a real result.
    High.PreCreate = [&](PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS, PVOID *) {
        Track("high pre");
        Data->IoStatus.Status = STATUS_ACCESS_DENIED;
        return FLT_PREOP_COMPLETE;
    };
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Order, (std::vector<std::string>{"high pre"}));
}

//
// The reparse loop.
//

//
// A filter that redirects every create to Target (a full object name) the
// first Times creates it sees.
//
void Redirect(TestFilter &Filter, std::u16string Target, ULONG Times, std::atomic<ULONG> &Seen)
{
    // Target and Times are copied because the lambda outlives this call. Seen is held by
    // reference, so the caller's counter must last as long as creates can reach the filter.
    Filter.PreCreate = [Target, Times, &Seen](PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, PVOID *) {
        // The comparison uses the count before the increment. With Times 1, the first create reads
        // 0 and is redirected; the second reads 1 and passes. Creates that pass are counted as
        // well.
        if (Seen++ >= Times) {
            return FLT_PREOP_SUCCESS_NO_CALLBACK;
        }
        PFILE_OBJECT FileObject = FltObjects->FileObject;
        // Counted strings hold their length in bytes in a USHORT, so Target may be at most 32767
        // characters. No terminator is copied.
        USHORT Bytes = (USHORT)(Target.size() * sizeof(WCHAR));
        auto *Name = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, Bytes, STANDIN_TAG('T', 'r', 'p', 'n')));
        EXPECT_NE(Name, nullptr);
        if (Name == nullptr) {
            // The failed EXPECT has already marked the test; letting the create through unchanged
            // avoids copying into a null buffer.
            return FLT_PREOP_SUCCESS_NO_CALLBACK;
        }
        memcpy(Name, Target.data(), Bytes);
        // The old name is released only once the new buffer exists, so a failed allocation leaves
        // the file object with its name intact. Tag 0 frees the block whatever tag it was
        // allocated with.
        if (FileObject->FileName.Buffer != nullptr) {
            ExFreePoolWithTag(FileObject->FileName.Buffer, 0);
        }
        // The buffer now belongs to the file object, and this callback keeps no pointer to it. All
        // three fields change together, as the old lengths do not describe the new buffer.
        FileObject->FileName.Buffer = Name;
        FileObject->FileName.Length = Bytes;
        FileObject->FileName.MaximumLength = Bytes;
        // This status, together with FLT_PREOP_COMPLETE, ends the current create and makes the I/O
        // manager parse the new name from the root.
        Data->IoStatus.Status = STATUS_REPARSE;
        Data->IoStatus.Information = IO_REPARSE;
        FltSetCallbackDataDirty(Data);
        return FLT_PREOP_COMPLETE;
    };
}

struct ReparseCase {
    const char *What;
    const char16_t *Target;
    // How many creates are redirected before the filter lets them pass. With 0 the first create
    // already passes and Target goes unused.
    ULONG Times;
    NTSTATUS Expected;
    // Reparses that were followed. One refused at the limit is not counted, so 64 creates can go
    // with 63 reparses.
    ULONG Reparses;
    const char16_t *LastName; // NULL: the target
    ULONG Creates;            // pre-create calls seen
};

class ReparseTest : public ::testing::TestWithParam<ReparseCase>
{
};

// Every case opens the same starting name, and only the redirect differs. The filter's own count
// of creates is compared with the reparse count the open reports, so a create that is lost or
// repeated shows up.
TEST_P(ReparseTest, FollowsTheNewNameFromTheRoot)
{
    const ReparseCase &Case = GetParam();
    Layout Volumes;
    TestFilter Filter;
    Filter.NoSetupCallback = true; // on every volume, so a reparse to C: is seen too
    std::atomic<ULONG> Seen{0};
    Redirect(Filter, Case.Target, Case.Times, Seen);
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);

    OpenOutcome Outcome = Open(u"\\??\\UNC\\srv\\docs\\a.txt");
    EXPECT_EQ(Outcome.Status, Case.Expected);
    EXPECT_EQ(Outcome.Reparses, Case.Reparses);
    // After a redirect the reported name is the target as the filter wrote it, links unresolved.
    // Only the case without a redirect has to spell out the original name.
    EXPECT_EQ(Outcome.LastName, Case.LastName != nullptr ? Case.LastName : Case.Target);
    EXPECT_EQ(Seen.load(), Case.Creates);
}

// The first create plus 63 reparses makes 64 creates. With Times 63 the 64th create passes and the
// open succeeds; with Times 64 that create asks for one more reparse and the open fails. With
// Times 1000 the numbers are the same, because the limit ends the loop and not the filter.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReparseTest,
    ::testing::Values(
        ReparseCase{"none", u"\\??\\C:\\cache\\docs\\a.txt", 0, STATUS_SUCCESS, 0, u"\\??\\UNC\\srv\\docs\\a.txt", 1},
        ReparseCase{"to_disk", u"\\??\\C:\\cache\\docs\\a.txt", 1, STATUS_SUCCESS, 1, nullptr, 2},
        ReparseCase{"to_network", u"\\Device\\Mup\\backup\\docs\\a.txt", 1, STATUS_SUCCESS, 1, nullptr, 2},
        ReparseCase{"to_missing", u"\\Device\\Mup\\backup\\docs\\b.txt", 1, STATUS_OBJECT_NAME_NOT_FOUND, 1, nullptr,
                    2},
        // A name that leads to no volume fails in the parse, before any filter.
        ReparseCase{"to_nowhere", u"\\??\\Q:\\x", 1, STATUS_OBJECT_PATH_NOT_FOUND, 1, nullptr, 1},
        ReparseCase{"at_the_limit", u"\\Device\\Mup\\srv\\docs\\a.txt", 63, STATUS_SUCCESS, 63, nullptr, 64},
        ReparseCase{"beyond_the_limit", u"\\Device\\Mup\\srv\\docs\\a.txt", 64, STATUS_REPARSE_POINT_NOT_RESOLVED, 63,
                    nullptr, 64},
        ReparseCase{"forever", u"\\Device\\Mup\\srv\\docs\\a.txt", 1000, STATUS_REPARSE_POINT_NOT_RESOLVED, 63, nullptr,
                    64}),
    [](const auto &Info) { return std::string(Info.param.What); });

TEST(Reparse, LastNameIsCutToTheCallersBuffer)
{
    Layout Volumes;
    WCHAR Small[8];
    STANDIN_OPEN_RESULT Result{};
    Result.LastName.Buffer = Small;
    // MaximumLength is in bytes: eight characters make 16.
    Result.LastName.MaximumLength = sizeof(Small);
    EXPECT_EQ(StandinIoOpen(u"\\Device\\Mup\\srv\\docs\\a.txt", &Result), STATUS_SUCCESS);
    // The cut name fills the whole buffer, with no room kept for a terminator, which is why the
    // string below is built with an explicit count.
    EXPECT_EQ(Result.LastName.Length, sizeof(Small));
    // The full length is reported despite the cut, in bytes and without the terminator: 26
    // characters, so 52. A caller can size a second buffer from it.
    EXPECT_EQ(Result.LastNameLength, sizeof(u"\\Device\\Mup\\srv\\docs\\a.txt") - sizeof(WCHAR));
    EXPECT_EQ(std::u16string(Small, 8), u"\\Device\\");
    // The result is optional; a caller that wants only the status passes null.
    EXPECT_EQ(StandinIoOpen(u"\\Device\\Mup\\srv\\docs\\a.txt", nullptr), STATUS_SUCCESS);
}

//
// Opens from several threads at once, with a filter attached.
//

TEST(CreatePath, ConcurrentOpensAreIndependent)
{
    Layout Volumes;
    TestFilter Filter;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    std::vector<std::thread> Threads;
    std::atomic<int> Failures{0};
    for (int Index = 0; Index < 8; Index++) {
        Threads.emplace_back([Index, &Failures] {
            for (int Round = 0; Round < 25; Round++) {
                // Neighbouring threads are out of step: in any round four threads open the
                // existing file and four the missing one.
                bool Exists = (Index + Round) % 2 == 0;
                NTSTATUS Status =
                    StandinIoOpen(Exists ? u"\\??\\UNC\\srv\\docs\\a.txt" : u"\\??\\UNC\\srv\\docs\\b", nullptr);
                if (Status != (Exists ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND)) {
                    Failures++;
                }
            }
        });
    }
    for (auto &Thread : Threads) {
        // The joins must come before the counts are read, and before Failures and the filter go
        // out of scope.
        Thread.join();
    }
    EXPECT_EQ(Failures.load(), 0);
    // The log was not cleared, so the setups count too: 2 + 400 = 402. Failed opens also log both
    // calls.
    EXPECT_EQ(Filter.Events().size(), 2u + 8u * 25u * 2u); // two setups, then a pre and a post per open
}

//
// Open files and device control.
//

TEST(OpenFiles, StayOpenUntilClosedAndAreReportedWhenLeft)
{
    Layout Volumes;
    PSTANDIN_FILE File = nullptr;
    ASSERT_EQ(StandinIoOpenFile(u"\\??\\UNC\\srv\\docs\\a.txt", &File, nullptr), STATUS_SUCCESS);
    ASSERT_NE(File, nullptr);
    EXPECT_EQ(StandinIoOpenFileCount(), 1u);
    // Only more than zero is required, so the check does not depend on how many objects one open
    // file holds.
    ASSERT_GT(StandinLeakCount(), 0u);
    // The call with no buffer returns the length without the terminator, hence the extra byte.
    std::string Text(StandinDescribeLeaks(nullptr, 0) + 1, '\0');
    StandinDescribeLeaks(Text.data(), Text.size());
    EXPECT_NE(Text.find("\\??\\UNC\\srv\\docs\\a.txt still open"), std::string::npos) << Text;
    StandinIoCloseFile(File);
    EXPECT_EQ(StandinIoOpenFileCount(), 0u);

    // A non-null start value proves that the failing open itself sets the handle to null.
    PSTANDIN_FILE Failed = reinterpret_cast<PSTANDIN_FILE>(1);
    EXPECT_EQ(StandinIoOpenFile(u"\\??\\UNC\\srv\\docs\\b.txt", &Failed, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Failed, nullptr);

    ViolationRecorder Recorder;
    // File still holds the closed handle, so this second close must be reported. The recorder has
    // to exist first in order to catch the report.
    StandinIoCloseFile(File);
    EXPECT_TRUE(Recorder.Contains("not open"));
}

TEST(OpenFiles, NoMemoryForTheNameFailsTheOpen)
{
    Layout Volumes;
    // The fault lasts until it is cleared, so it is removed before the test ends. The open must
    // reach an allocation with this tag for the status below to appear.
    StandinPoolFailTag(STANDIN_TAG('S', 'n', 'F', 'n'), TRUE);
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_INSUFFICIENT_RESOURCES);
    StandinPoolClearFaults();
}

struct DeviceControlCase {
    const char *What;
    // True sends the request on an opened file, false names the volume and opens nothing in the
    // test.
    bool ThroughFile;
    FLT_PREOP_CALLBACK_STATUS Result;
    // Whether the request gets past the filter to the volume, judged by the volume's own record.
    bool Reaches;
};

class DeviceControlTest : public ::testing::TestWithParam<DeviceControlCase>
{
};

// The request is observed at three points: in the filter's callback, in the record kept by the
// volume, and in what the caller gets back. All three must agree, and a completing filter must
// keep the record empty.
TEST_P(DeviceControlTest, PassesThroughTheFiltersUnchanged)
{
    const DeviceControlCase &Case = GetParam();
    Layout Volumes;
    TestFilter Filter;
    ULONG SeenCode = 0;
    ULONG SeenIn = 0;
    ULONG SeenOut = 0;
    bool SawFileObject = false;
    Filter.PreDeviceControl = [&](PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, PVOID *) {
        // The values are copied out because the callback data is valid only during the callback.
        const auto &Parameters = Data->Iopb->Parameters.DeviceIoControl;
        SeenCode = Parameters.IoControlCode;
        SeenIn = Parameters.InputBufferLength;
        SeenOut = Parameters.OutputBufferLength;
        SawFileObject = FltObjects->FileObject != nullptr;
        EXPECT_EQ(Data->Iopb->MajorFunction, IRP_MJ_DEVICE_CONTROL);
        if (Case.Result == FLT_PREOP_COMPLETE) {
            Data->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            Data->IoStatus.Information = 0;
        }
        return Case.Result;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);

    // Must be at least STANDIN_DEVICE_CONTROL_KEPT bytes, because the comparison with the record
    // reads that many bytes from it.
    UCHAR Input[300];
    for (size_t Index = 0; Index < sizeof(Input); Index++) {
        // Since 7 is odd, the values 3, 10, 17 and so on repeat only after 256 bytes, so data
        // copied from a wrong offset does not match.
        Input[Index] = (UCHAR)(Index * 7 + 3);
    }
    UCHAR Output[16] = {};
    // Neither expected result, 0 or 16, equals this start value, so the call must have written the
    // count.
    ULONG Returned = 0xFFFF;
    const ULONG Code = 0x00140193;
    NTSTATUS Status;
    PSTANDIN_FILE File = nullptr;
    if (Case.ThroughFile) {
        ASSERT_EQ(StandinIoOpenFile(u"\\??\\UNC\\srv\\docs", &File, nullptr), STATUS_SUCCESS);
        Status = StandinIoDeviceControl(File, Code, Input, sizeof(Input), Output, sizeof(Output), &Returned);
        // Closed before any check on the result, so a fatal assertion further down cannot leave
        // the file open.
        StandinIoCloseFile(File);
    } else {
        Status =
            StandinIoDeviceControlVolume(u"\\??\\UNC", Code, Input, sizeof(Input), Output, sizeof(Output), &Returned);
    }
    EXPECT_EQ(SeenCode, Code);
    EXPECT_EQ(SeenIn, sizeof(Input));
    EXPECT_EQ(SeenOut, sizeof(Output));
    // Holds for the request by volume name too: the filter is given a file object there as well.
    EXPECT_TRUE(SawFileObject);

    STANDIN_DEVICE_CONTROL_RECORD Record;
    ASSERT_EQ(StandinIoLastDeviceControl(u"\\Device\\Mup", &Record), STATUS_SUCCESS);
    if (!Case.Reaches) {
        EXPECT_EQ(Status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(Record.Count, 0u);
        EXPECT_EQ(Returned, 0u);
        return;
    }
    EXPECT_EQ(Status, STATUS_SUCCESS);
    EXPECT_EQ(Record.Count, 1u);
    EXPECT_EQ(Record.IoControlCode, Code);
    EXPECT_EQ(Record.InputBufferLength, sizeof(Input));
    EXPECT_EQ(Record.OutputBufferLength, sizeof(Output));
    // The record keeps only the beginning of the input, while InputBufferLength still gives all
    // 300 bytes.
    EXPECT_EQ(memcmp(Record.Input, Input, STANDIN_DEVICE_CONTROL_KEPT), 0);
    EXPECT_EQ(Returned, sizeof(Output));
    // The volume answers by echoing the input, cut to the output buffer: 16 of the 300 bytes.
    EXPECT_EQ(memcmp(Output, Input, sizeof(Output)), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceControlTest,
                         ::testing::Values(DeviceControlCase{"file_pass", true, FLT_PREOP_SUCCESS_NO_CALLBACK, true},
                                           DeviceControlCase{"volume_pass", false, FLT_PREOP_SUCCESS_NO_CALLBACK, true},
                                           DeviceControlCase{"volume_completed", false, FLT_PREOP_COMPLETE, false}),
                         [](const auto &Info) { return std::string(Info.param.What); });

TEST(DeviceControl, RefusesBadBuffersAndUnknownVolumes)
{
    Layout Volumes;
    UCHAR Buffer[4] = {};
    // A null input buffer with a length of 4 is refused, whereas a null output buffer with length
    // 0 is accepted further down.
    EXPECT_EQ(StandinIoDeviceControlVolume(u"\\Device\\Mup", 1, nullptr, 4, Buffer, 4, nullptr),
              STATUS_INVALID_PARAMETER);
    // The name must end at the volume itself; anything left over after it counts as not found.
    EXPECT_EQ(StandinIoDeviceControlVolume(u"\\Device\\Mup\\srv", 1, Buffer, 4, nullptr, 0, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(StandinIoDeviceControlVolume(u"\\Device\\Gone", 1, Buffer, 4, nullptr, 0, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG Returned = 9;
    EXPECT_EQ(StandinIoDeviceControlVolume(u"\\Device\\Mup", 7, Buffer, 4, nullptr, 0, &Returned), STATUS_SUCCESS);
    // With no output buffer nothing is returned, and the count is still written: 9 becomes 0.
    EXPECT_EQ(Returned, 0u);
}

} // namespace
