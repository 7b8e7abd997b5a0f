/*++

Module Name:

    fltmgr_test.cpp

Abstract:

    Tests of the stand-in Filter Manager through its public calls: the
    registration and its checks, instance setup on the volumes present and
    arriving, manual attachment, teardown, the unregister guarantees, name
    information and its references, the dirty rule, and creates built by hand.

--*/

#include "test_filter.h"

#include "fltmgr_internal.h"

#include <gtest/gtest.h>

#include <standin/pool.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace standin_test;

namespace
{

// Exercises the Filter Manager through a test filter that records its callbacks as lines of text,
// which the tests compare with the lines they expect. The usual path sets up the volumes,
// registers, starts filtering and then opens a file, which runs the pre-create and post-create
// callbacks. Tests of name queries mostly build a create by hand and need no filter. A
// ViolationRecorder collects reports of broken rules while it exists, so where it is declared
// decides what it sees. Fault injection and the counts of outstanding blocks are shared by the
// whole process.
const char *const SetupAutomaticNetwork = "setup 0x14 0x1";
// A setup event holds the volume's device type, then the setup flags: 0x8 is a disk file system
// and 0x14 a network one. The flag is 0x1 for a volume offered at start, 0x2 for attachment by
// hand and 0x4 for a newly mounted volume.
const char *const SetupAutomaticDisk = "setup 0x8 0x1";

//
// Registration.
//

struct RegistrationCase {
    const char *What;
    // Added to the true size of the structure, so the cases stay right if FLT_REGISTRATION
    // changes.
    int SizeDelta;
    USHORT Version;
    NTSTATUS Expected;
};

class RegistrationTest : public ::testing::TestWithParam<RegistrationCase>
{
};

TEST_P(RegistrationTest, ChecksSizeAndVersion)
{
    const RegistrationCase &Case = GetParam();
    TestFilter Filter;
    // A negative delta becomes a huge unsigned number in the sum, which wraps back to the size
    // less 4 before the cast narrows it.
    EXPECT_EQ(Filter.Register((USHORT)(sizeof(FLT_REGISTRATION) + Case.SizeDelta), Case.Version), Case.Expected);
    // A refused registration must leave no filter behind on the driver, so the lookup has to agree
    // with the status.
    EXPECT_EQ(StandinFltFilterOfDriver(Filter.Driver()) != nullptr, NT_SUCCESS(Case.Expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrationTest,
                         ::testing::Values(RegistrationCase{"exact", 0, 0x0200, STATUS_SUCCESS},
                                           RegistrationCase{"short", -4, 0x0200, STATUS_INVALID_PARAMETER},
                                           RegistrationCase{"long", 4, 0x0200, STATUS_INVALID_PARAMETER},
                                           RegistrationCase{"old version", 0, 0x0100, STATUS_INVALID_PARAMETER},
                                           RegistrationCase{"newer version", 0, 0x0203, STATUS_INVALID_PARAMETER}),
                         [](const auto &Info) {
                             // A gtest parameter name may hold letters, digits and underscores, so
                             // "old version" becomes "old_version". The cast is needed because
                             // isalnum is undefined for a negative char.
                             std::string Name = Info.param.What;
                             for (char &C : Name) {
                                 C = isalnum((unsigned char)C) ? C : '_';
                             }
                             return Name;
                         });

TEST(Registration, RefusesOperationTablesItCannotTrust)
{
    DRIVER_OBJECT Driver{};
    FLT_REGISTRATION Registration{};
    Registration.Size = sizeof(Registration);
    Registration.Version = FLT_REGISTRATION_VERSION;
    PFLT_FILTER Filter = nullptr;

    // Two entries for the same major function would leave it open which callbacks apply.
    const FLT_OPERATION_REGISTRATION Twice[] = {{IRP_MJ_CREATE, 0, nullptr, nullptr, nullptr},
                                                {IRP_MJ_CREATE, 0, nullptr, nullptr, nullptr},
                                                {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};
    // One past the highest major function number.
    const FLT_OPERATION_REGISTRATION BadMajor[] = {{IRP_MJ_MAXIMUM_FUNCTION + 1, 0, nullptr, nullptr, nullptr},
                                                   {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};
    for (const FLT_OPERATION_REGISTRATION *Table : {Twice, BadMajor}) {
        Registration.OperationRegistration = Table;
        EXPECT_EQ(FltRegisterFilter(&Driver, &Registration, &Filter), STATUS_INVALID_PARAMETER);
        // The handle starts as null and must still be null after the refusal, for both tables.
        EXPECT_EQ(Filter, nullptr);
    }
}

TEST(Registration, OneFilterPerDriverAtATime)
{
    TestFilter First;
    ASSERT_EQ(First.Register(), STATUS_SUCCESS);
    // Registered by direct call rather than through a second TestFilter, because it has to use the
    // first one's driver object.
    FLT_REGISTRATION Registration{};
    Registration.Size = sizeof(Registration);
    Registration.Version = FLT_REGISTRATION_VERSION;
    PFLT_FILTER Second = nullptr;
    EXPECT_EQ(FltRegisterFilter(First.Driver(), &Registration, &Second), STATUS_OBJECT_NAME_COLLISION);
    First.Unregister();
    // The same driver and the same structure are accepted once the first filter is gone, so the
    // collision came from the live registration. No TestFilter owns this handle, which is why it
    // is unregistered by hand.
    ASSERT_EQ(FltRegisterFilter(First.Driver(), &Registration, &Second), STATUS_SUCCESS);
    FltUnregisterFilter(Second);
}

//
// Fault injection of registration and start: the Nth call fails, the others
// do not; "always" fails every call until cleared.
//
struct FaultCase {
    // Counts from the next call on: 1 fails the very next one, and STANDIN_FAULT_ALWAYS fails them
    // all.
    ULONG N;
    std::vector<bool> Fails; // for the calls from now on
};

class RegisterFaultTest : public ::testing::TestWithParam<FaultCase>
{
};

TEST_P(RegisterFaultTest, FailsExactlyTheCallsAskedFor)
{
    // Armed once, outside the loop, so the count runs on across filters; each call below registers
    // a new one.
    StandinFltFailRegister(GetParam().N, STATUS_INSUFFICIENT_RESOURCES);
    for (size_t Call = 0; Call < GetParam().Fails.size(); Call++) {
        TestFilter Filter;
        NTSTATUS Expected = GetParam().Fails[Call] ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
        EXPECT_EQ(Filter.Register(), Expected) << "call " << Call + 1;
    }
    // Clears the fault, which matters for the "always" case: without this the registration below,
    // and those of later tests, would fail too.
    StandinFltFailRegister(0, STATUS_SUCCESS);
    TestFilter After;
    EXPECT_EQ(After.Register(), STATUS_SUCCESS);
}

// With N = 3 the first two calls succeed, the third fails and the fourth succeeds again, so a
// counted fault fires once and is then spent.
INSTANTIATE_TEST_SUITE_P(Cases, RegisterFaultTest,
                         ::testing::Values(FaultCase{1, {true, false}}, FaultCase{3, {false, false, true, false}},
                                           FaultCase{STANDIN_FAULT_ALWAYS, {true, true, true}}));

TEST(StartFiltering, InjectedFailureOffersNoVolume)
{
    Layout Volumes;
    TestFilter Filter;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    StandinFltFailStartFiltering(1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Filter.Start(), STATUS_INSUFFICIENT_RESOURCES);
    // The failure has to come before any volume is offered; a setup call would have left an event
    // here.
    EXPECT_TRUE(Filter.Events().empty());
    EXPECT_EQ(StandinFltInstanceCount(Filter.Handle()), 0u);

    // The injected failure is spent, and the failed start left the filter registered but not
    // started, so the same filter can start now. The third call is refused because the second one
    // worked.
    EXPECT_EQ(Filter.Start(), STATUS_SUCCESS);
    EXPECT_TRUE(StandinFltIsAttached(Filter.Handle(), u"\\Device\\Mup"));
    EXPECT_EQ(Filter.Start(), STATUS_INVALID_PARAMETER) << "filtering starts once";
}

//
// Instances.
//

TEST(Instances, StartOffersEveryVolumeAndAttachesWhereSetupAgrees)
{
    Layout Volumes;
    TestFilter Filter;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    // The volumes exist already, yet registration alone must not lead to a setup call.
    EXPECT_TRUE(Filter.Events().empty()) << "no volume is offered before filtering starts";
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);

    auto Events = Filter.Events();
    ASSERT_EQ(Events.size(), 2u);
    // Looks for both lines in any order, as the order in which present volumes are offered is not
    // part of what is tested.
    EXPECT_NE(std::find(Events.begin(), Events.end(), SetupAutomaticNetwork), Events.end());
    EXPECT_NE(std::find(Events.begin(), Events.end(), SetupAutomaticDisk), Events.end());
    EXPECT_TRUE(StandinFltIsAttached(Filter.Handle(), u"\\Device\\Mup"));
    EXPECT_TRUE(StandinFltIsAttached(Filter.Handle(), u"\\DEVICE\\MUP")) << "volume names ignore case";
    EXPECT_FALSE(StandinFltIsAttached(Filter.Handle(), u"\\Device\\HarddiskVolume1"));
    // Two volumes were offered and one instance remains: the test filter's own setup accepts the
    // network volume and declines the disk.
    EXPECT_EQ(StandinFltInstanceCount(Filter.Handle()), 1u);
}

TEST(Instances, SetupSeesTheVolumesTypes)
{
    Layout Volumes;
    TestFilter Filter;
    std::vector<std::pair<DEVICE_TYPE, FLT_FILESYSTEM_TYPE>> Seen;
    // Replaces the test filter's own answer. The related objects must already name an instance
    // while setup is still deciding, even though this one refuses and no instance is left
    // afterwards.
    Filter.Setup = [&Seen](PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE DeviceType,
                           FLT_FILESYSTEM_TYPE FilesystemType) {
        EXPECT_EQ(FltObjects->Size, sizeof(FLT_RELATED_OBJECTS));
        EXPECT_NE(FltObjects->Filter, nullptr);
        EXPECT_NE(FltObjects->Volume, nullptr);
        EXPECT_NE(FltObjects->Instance, nullptr);
        Seen.emplace_back(DeviceType, FilesystemType);
        return STATUS_FLT_DO_NOT_ATTACH;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    // Sorting makes the order of the offers irrelevant; the disk type 0x8 comes before the network
    // type 0x14.
    std::sort(Seen.begin(), Seen.end());
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0], std::make_pair((DEVICE_TYPE)FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS));
    EXPECT_EQ(Seen[1], std::make_pair((DEVICE_TYPE)FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_MUP));
    EXPECT_EQ(StandinFltInstanceCount(Filter.Handle()), 0u);
}

TEST(Instances, NoSetupCallbackAttachesEverywhere)
{
    Layout Volumes;
    TestFilter Filter;
    // With no callback to refuse, the disk volume is attached as well, which the test filter's own
    // setup would have declined.
    Filter.NoSetupCallback = true;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    EXPECT_TRUE(StandinFltIsAttached(Filter.Handle(), u"\\Device\\Mup"));
    EXPECT_TRUE(StandinFltIsAttached(Filter.Handle(), u"\\Device\\HarddiskVolume1"));
}

TEST(Instances, VolumeArrivingLaterIsOfferedAsNewlyMounted)
{
    // Host directories for the two volumes. No Layout is used here, so no volume is present when
    // filtering starts.
    HostTree Net;
    HostTree Disk;
    TestFilter Filter;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    EXPECT_TRUE(Filter.Events().empty());

    ASSERT_EQ(StandinIoCreateVolume(u"\\Device\\Mup", FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_MUP, StandinFsNetwork,
                                    Net.Path().c_str()),
              STATUS_SUCCESS);
    ASSERT_EQ(StandinIoCreateVolume(u"\\Device\\HarddiskVolume2", FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS,
                                    StandinFsDisk, Disk.Path().c_str()),
              STATUS_SUCCESS);
    // The whole list can be compared because each volume is offered while it is being created, so
    // the events follow the order of the two calls above.
    EXPECT_EQ(Filter.Events(), (std::vector<std::string>{"setup 0x14 0x4", "setup 0x8 0x4"}));
    EXPECT_TRUE(StandinFltIsAttached(Filter.Handle(), u"\\Device\\Mup"));
    EXPECT_FALSE(StandinFltIsAttached(Filter.Handle(), u"\\Device\\HarddiskVolume2"));
}

TEST(Instances, ManualAttachmentObeysTheSameCallback)
{
    Layout Volumes;
    TestFilter Filter;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    // Attachment by hand needs filtering to have started, even though the volume is there and
    // setup would agree.
    EXPECT_EQ(StandinFltAttachVolume(Filter.Handle(), u"\\Device\\Mup"), STATUS_FLT_NOT_INITIALIZED);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    Filter.ClearEvents();

    struct {
        const char16_t *Volume;
        NTSTATUS Expected;
        // Tells a refusal by the callback from one made before it is asked. The disk volume
        // reaches setup, which declines; a volume that is already attached or does not exist must
        // fail without a setup call.
        const char *Event; // the setup call, or NULL when none is made
    } Cases[] = {
        {u"\\Device\\HarddiskVolume1", STATUS_FLT_DO_NOT_ATTACH, "setup 0x8 0x2"},
        {u"\\Device\\Mup", STATUS_OBJECT_NAME_COLLISION, nullptr},
        {u"\\Device\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
    };
    for (const auto &Case : Cases) {
        Filter.ClearEvents();
        EXPECT_EQ(StandinFltAttachVolume(Filter.Handle(), Case.Volume), Case.Expected) << Ascii(Case.Volume);
        EXPECT_EQ(Filter.Events(), Case.Event ? std::vector<std::string>{Case.Event} : std::vector<std::string>{});
    }

    // Detached by hand, the network volume can be attached by hand again.
    Filter.ClearEvents();
    // The first detach runs both teardown callbacks with flag 0x1, for a detach by hand. The
    // second finds no instance and must add no event, which the full list below confirms.
    EXPECT_EQ(StandinFltDetachVolume(Filter.Handle(), u"\\Device\\Mup"), STATUS_SUCCESS);
    EXPECT_EQ(StandinFltDetachVolume(Filter.Handle(), u"\\Device\\Mup"), STATUS_NOT_FOUND);
    EXPECT_FALSE(StandinFltIsAttached(Filter.Handle(), u"\\Device\\Mup"));
    EXPECT_EQ(StandinFltAttachVolume(Filter.Handle(), u"\\Device\\Mup"), STATUS_SUCCESS);
    EXPECT_EQ(Filter.Events(), (std::vector<std::string>{"teardown-start volume 0x1", "teardown-complete volume 0x1",
                                                         "setup 0x14 0x2"}));
}

TEST(Instances, RemovingAVolumeTearsItsInstancesDown)
{
    Layout Volumes;
    TestFilter Filter;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    Filter.ClearEvents();

    // The lower-case name also shows that removal ignores case. The filter had declined this
    // volume, so there is nothing to tear down.
    ASSERT_EQ(StandinIoRemoveVolume(u"\\device\\harddiskvolume1"), STATUS_SUCCESS);
    EXPECT_TRUE(Filter.Events().empty()) << "no instance there";
    ASSERT_EQ(StandinIoRemoveVolume(u"\\Device\\Mup"), STATUS_SUCCESS);
    // Flag 0x8 says that the volume went away, as opposed to 0x1 for a detach by hand and 0x2 for
    // an unload.
    EXPECT_EQ(Filter.Events(), (std::vector<std::string>{"teardown-start volume 0x8", "teardown-complete volume 0x8"}));
    EXPECT_EQ(StandinFltInstanceCount(Filter.Handle()), 0u);
    EXPECT_EQ(StandinIoRemoveVolume(u"\\Device\\Mup"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Instances, RemovalWaitsForTheOperationsOnAnInstance)
{
    Layout Volumes;
    TestFilter Filter;
    // Entered tells the test that the create is inside the callback, and Release lets it go on.
    // Between the two the create is held in flight, so the removal is sure to meet it.
    std::promise<void> Entered;
    std::promise<void> Release;
    std::shared_future<void> Released = Release.get_future().share();
    Filter.PreCreate = [&](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID *) {
        // A promise can be set once, so this callback serves a single open; a second would throw
        // here.
        Entered.set_value();
        Released.wait();
        for (int Round = 0; Round < 1000; Round++) {
            std::this_thread::yield(); // room for a removal that did not wait to finish first
        }
        // Goes into the same list as the callbacks' own events, so the list shows whether the
        // teardown completed before or after the callback ended.
        TestFilter::Of(Filter.Handle())->Record("pre-create done");
        // Asks for the post-create, so the removal has to wait for that as well and not just for
        // the pre-create.
        return FLT_PREOP_SUCCESS_WITH_CALLBACK;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    Filter.ClearEvents();

    NTSTATUS OpenStatus = STATUS_UNSUCCESSFUL;
    // OpenStatus is a plain variable: the thread writes it, and the test reads it only after the
    // join.
    std::thread Opener([&OpenStatus] { OpenStatus = Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status; });
    // The remover must not start before this, or the volume could be gone before the open reaches
    // it.
    Entered.get_future().wait();
    std::thread Remover([] { EXPECT_EQ(StandinIoRemoveVolume(u"\\Device\\Mup"), STATUS_SUCCESS); });
    // The teardown starts while the create is under way, and completes only after it.
    for (;;) {
        // Waits for the teardown to begin before the create is released. If the create were let go
        // first, it could finish before the removal started, and the order checked below would no
        // longer be fixed.
        auto Events = Filter.Events();
        if (std::find(Events.begin(), Events.end(), "teardown-start volume 0x8") != Events.end()) {
            break;
        }
        std::this_thread::yield();
    }
    Release.set_value();
    Remover.join();
    Opener.join();

    EXPECT_EQ(OpenStatus, STATUS_SUCCESS) << "the open in flight finishes on the volume it started on";
    // The post-create still runs after the teardown has started, and the completion comes last. An
    // instance must therefore stay usable between its two teardown callbacks.
    EXPECT_EQ(Filter.Events(),
              (std::vector<std::string>{"pre-create \\srv\\docs\\a.txt", "teardown-start volume 0x8", "pre-create done",
                                        "post-create 0x0 \\srv\\docs\\a.txt", "teardown-complete volume 0x8"}));
}

//
// Unregistering.
//

TEST(Unregister, TearsDownEveryInstanceForTheUnload)
{
    Layout Volumes;
    TestFilter Filter;
    // Attaches to both volumes, so the counts below can show that the teardown reaches more than
    // one instance.
    Filter.NoSetupCallback = true;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    // Kept because the checks after Unregister still need the handle.
    PFLT_FILTER Handle = Filter.Handle();
    Filter.Unregister();

    auto Events = Filter.Events();
    // Counted rather than compared as a list, since the order of the two volumes does not matter.
    // Flag 0x2 marks a teardown for the unload.
    EXPECT_EQ(std::count(Events.begin(), Events.end(), "teardown-start volume 0x2"), 2);
    EXPECT_EQ(std::count(Events.begin(), Events.end(), "teardown-complete volume 0x2"), 2);
    EXPECT_EQ(StandinFltInstanceCount(Handle), 0u);
    EXPECT_EQ(StandinFltFilterOfDriver(Filter.Driver()), nullptr);
}

TEST(Unregister, NoCallbackRunsAfterItReturned)
{
    Layout Volumes;
    TestFilter Filter;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_SUCCESS);
    // Shows first that an open does reach the filter; without this the empty event list at the end
    // would prove nothing.
    ASSERT_EQ(Filter.Events().back(), "post-create 0x0 \\srv\\docs\\a.txt");
    PFLT_FILTER Handle = Filter.Handle();
    Filter.Unregister();
    // Unregistering records teardown events of its own. They are dropped here so that anything
    // found later came after the return.
    Filter.ClearEvents();

    // The volume goes on working without the filter, and the new volume below must not be offered
    // to it either.
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_SUCCESS);
    HostTree Later;
    ASSERT_EQ(StandinIoCreateVolume(u"\\Device\\Later", FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_MUP,
                                    StandinFsNetwork, Later.Path().c_str()),
              STATUS_SUCCESS);
    EXPECT_TRUE(Filter.Events().empty());

    // A stale call into the filter is a broken rule, reported.
    ViolationRecorder Recorder;
    // The handle is stale by now. Acquiring must fail and also leave a report, which the recorder
    // declared just above picks up.
    EXPECT_FALSE(StandinFltAcquireRundown(Handle));
    EXPECT_TRUE(Recorder.Contains("after FltUnregisterFilter returned"));
}

TEST(Unregister, WaitsForACallbackUnderWay)
{
    Layout Volumes;
    TestFilter Filter;
    std::promise<void> Entered;
    std::promise<void> Release;
    std::shared_future<void> Released = Release.get_future().share();
    // Returned is set once Unregister has come back. ReturnedWhileInside keeps what the callback
    // saw of it just before leaving, which is the moment that counts: looking later could not tell
    // a proper wait from a missing one.
    std::atomic<bool> Returned{false};
    std::atomic<bool> ReturnedWhileInside{false};
    Filter.PreCreate = [&](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID *) {
        Entered.set_value();
        Released.wait();
        // Give an unregister that did not wait every chance to finish first.
        for (int Round = 0; Round < 1000 && !Returned; Round++) {
            std::this_thread::yield();
        }
        ReturnedWhileInside = Returned.load();
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    // Copied before the threads start, so the loop below does not read the filter object while
    // another thread is unregistering it.
    PFLT_FILTER Handle = Filter.Handle();

    std::thread Opener([] { EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_SUCCESS); });
    // Unregistering may begin only once the callback is inside; otherwise the open could pass with
    // no filter and Entered would never be set.
    Entered.get_future().wait();
    std::thread Unregisterer([&] {
        Filter.Unregister();
        Returned = true;
    });
    // Once unregistering has begun, no callback may start.
    while (StandinFltAcquireRundown(Handle)) {
        // A successful acquire counts as work under way and would hold up the unregister, so it is
        // given back before the next try. The loop ends at the first refusal, which shows that
        // unregistering has begun.
        StandinFltReleaseRundown(Handle);
        std::this_thread::yield();
    }
    // The callback is still held at this point, so Unregister cannot have returned.
    EXPECT_FALSE(Returned.load());
    Release.set_value();
    // The release comes before the joins, because both threads are waiting on the callback in
    // their own way.
    Unregisterer.join();
    Opener.join();
    EXPECT_FALSE(ReturnedWhileInside.load());
    EXPECT_TRUE(Returned.load());
    EXPECT_FALSE(StandinFltIsRegistered(Handle));
}

TEST(Unregister, BrokenCallsAreReported)
{
    ViolationRecorder Recorder;
    TestFilter Filter;
    // Unregistering waits for callbacks to finish, so a call from inside one would wait for
    // itself. It has to be refused and reported instead, and the open must still go through.
    Filter.PreCreate = [&Filter](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID *) {
        FltUnregisterFilter(Filter.Handle());
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    };
    Layout Volumes;
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_SUCCESS);
    EXPECT_TRUE(Recorder.Contains("called from one of its own callbacks"));
    EXPECT_TRUE(StandinFltIsRegistered(Filter.Handle())) << "the refused unregister left the filter as it was";

    PFLT_FILTER Handle = Filter.Handle();
    // The filter is still registered, so a proper unregister works and adds no report. The direct
    // call with the saved handle is then the second one, and is the one reported.
    Filter.Unregister();
    EXPECT_FALSE(Recorder.Contains("unregistered twice"));
    FltUnregisterFilter(Handle);
    EXPECT_TRUE(Recorder.Contains("unregistered twice"));
}

//
// Name information.
//

TEST(NameInformation, CreateInFlightGetsItsNormalizedName)
{
    Layout Volumes;
    TestFilter Filter;
    std::u16string Name;
    std::u16string Volume;
    // True when the volume name is no copy but the front part of the full name, in the same
    // buffer.
    bool SameBuffer = false;
    NTSTATUS QueryStatus = STATUS_UNSUCCESSFUL;
    Filter.PreCreate = [&](PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS, PVOID *) {
        PFLT_FILE_NAME_INFORMATION Information = nullptr;
        QueryStatus =
            FltGetFileNameInformation(Data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &Information);
        if (NT_SUCCESS(QueryStatus)) {
            // Both names are copied before the release, since their buffers belong to the name
            // information.
            Name = Wide(Information->Name);
            Volume = Wide(Information->Volume);
            SameBuffer = Information->Name.Buffer == Information->Volume.Buffer;
            FltReleaseFileNameInformation(Information);
        }
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);

    struct {
        const char16_t *Opened;
        const char16_t *Normalized;
    } Cases[] = {
        {u"\\Device\\Mup\\srv\\docs\\a.txt", u"\\Device\\Mup\\srv\\docs\\a.txt"},
        {u"\\??\\UNC\\srv\\docs\\a.txt", u"\\Device\\Mup\\srv\\docs\\a.txt"},
        {u"\\DEVICE\\MUP\\Srv\\Docs\\missing.txt", u"\\Device\\Mup\\Srv\\Docs\\missing.txt"},
        {u"\\??\\unc\\srv", u"\\Device\\Mup\\srv"},
    };
    for (const auto &Case : Cases) {
        // Without this, a callback that did not run could pass on the name of the case before. The
        // result of the open itself is ignored, as some of these paths cannot be opened.
        Name.clear();
        Open(Case.Opened);
        EXPECT_EQ(QueryStatus, STATUS_SUCCESS) << Ascii(Case.Opened);
        EXPECT_EQ(Name, Case.Normalized) << Ascii(Case.Opened);
        EXPECT_EQ(Volume, u"\\Device\\Mup") << Ascii(Case.Opened);
        EXPECT_TRUE(SameBuffer);
    }
    EXPECT_EQ(StandinFltNameInformationOutstanding(), 0u);
}

TEST(NameInformation, ReferencesAreCountedAndCheckedOnRelease)
{
    STANDIN_CREATE_PARAMETERS Parameters{};
    // Everything else stays zero, and the create then belongs to \Device\Mup, as the name in the
    // leak text below shows.
    Parameters.FileName = u"\\srv\\docs\\x";
    PSTANDIN_CREATE Create = nullptr;
    ASSERT_EQ(StandinBuildCreate(&Parameters, &Create), STATUS_SUCCESS);

    PFLT_FILE_NAME_INFORMATION First = nullptr;
    PFLT_FILE_NAME_INFORMATION Second = nullptr;
    ASSERT_EQ(FltGetFileNameInformation(Create->Data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &First),
              STATUS_SUCCESS);
    ASSERT_EQ(FltGetFileNameInformation(Create->Data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT, &Second),
              STATUS_SUCCESS);
    // Two queries for the same create count as two references, and each needs a release of its
    // own.
    EXPECT_EQ(StandinFltNameInformationOutstanding(), 2u);

    // One reference left over is a leak, named in the leftovers.
    FltReleaseFileNameInformation(First);
    EXPECT_EQ(StandinFltNameInformationOutstanding(), 1u);
    ASSERT_GT(StandinLeakCount(), 0u);
    // The first call has no buffer and gives the length; the extra byte is for the terminating NUL
    // that the second call writes.
    std::string Text(StandinDescribeLeaks(nullptr, 0) + 1, '\0');
    StandinDescribeLeaks(Text.data(), Text.size());
    EXPECT_NE(Text.find("\\Device\\Mup\\srv\\docs\\x"), std::string::npos) << Text;

    FltReleaseFileNameInformation(Second);
    EXPECT_EQ(StandinFltNameInformationOutstanding(), 0u);

    // Declared only now, so it holds what the release below reports and nothing from the balanced
    // ones before.
    ViolationRecorder Recorder;
    FltReleaseFileNameInformation(Second);
    EXPECT_TRUE(Recorder.Contains("holds no reference"));
    StandinFreeCreate(Create);
}

// Creates in flight on many threads at once: each thread's name queries,
// releases and dirty marks reach its own create, and every reference and
// block is accounted for afterwards.
TEST(NameInformation, CreatesOnManyThreadsKeepTheirOwnNames)
{
    constexpr int Threads = 8;
    constexpr int Rounds = 200;
    // The workers add to one counter instead of asserting, and the test checks the sum once they
    // are done.
    std::atomic<int> Wrong{0};
    std::vector<std::thread> Workers;
    for (int T = 0; T < Threads; T++) {
        // T is captured by value because the loop goes on changing it while the threads run. It
        // gives each thread its own path, from "ta" for 0 to "th" for 7, so a name from another
        // thread's create shows up as wrong.
        Workers.emplace_back([T, &Wrong] {
            std::u16string Path = u"\\srv\\docs\\t" + std::u16string(1, (char16_t)(u'a' + T));
            std::u16string Expected = u"\\Device\\Mup" + Path;
            STANDIN_CREATE_PARAMETERS Parameters{};
            // Points into Path, which lives until the worker ends and so outlasts the create.
            Parameters.FileName = (PCWSTR)Path.c_str();
            PSTANDIN_CREATE Create = nullptr;
            if (StandinBuildCreate(&Parameters, &Create) != STATUS_SUCCESS) {
                Wrong++;
                return;
            }
            for (int Round = 0; Round < Rounds; Round++) {
                PFLT_FILE_NAME_INFORMATION Information = nullptr;
                // The status is tested first, so the name is not read after a failed query. Length
                // is in bytes, hence the division by 2 to get characters.
                if (FltGetFileNameInformation(Create->Data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT,
                                              &Information) != STATUS_SUCCESS ||
                    std::u16string((const char16_t *)Information->Name.Buffer, Information->Name.Length / 2) !=
                        Expected) {
                    Wrong++;
                }
                if (Information != nullptr) {
                    FltReleaseFileNameInformation(Information);
                }
                FltSetCallbackDataDirty(Create->Data);
            }
            if (!StandinCreateIsDirty(Create)) {
                Wrong++;
            }
            StandinFreeCreate(Create);
        });
    }
    for (auto &Worker : Workers) {
        // The totals below mean something only once all the workers have freed their creates.
        Worker.join();
    }
    EXPECT_EQ(Wrong.load(), 0);
    EXPECT_EQ(StandinFltNameInformationOutstanding(), 0u);
    EXPECT_EQ(StandinPoolOutstandingCount(), 0u);
}

TEST(NameInformation, QueryOfForeignCallbackDataIsReported)
{
    ViolationRecorder Recorder;
    FLT_CALLBACK_DATA Foreign{};
    // Deliberately not null, so that finding null afterwards proves that a failed query clears the
    // caller's pointer.
    PFLT_FILE_NAME_INFORMATION Information = reinterpret_cast<PFLT_FILE_NAME_INFORMATION>(&Foreign);
    EXPECT_EQ(FltGetFileNameInformation(&Foreign, FLT_FILE_NAME_NORMALIZED, &Information), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Information, nullptr);
    FltSetCallbackDataDirty(&Foreign);
    // One report for the query and one for the dirty mark; both functions must recognize callback
    // data that belongs to no create.
    EXPECT_EQ(Recorder.Reports().size(), 2u);
}

struct NameFaultCase {
    ULONG N;
    std::vector<bool> Fails;
};

class NameFaultTest : public ::testing::TestWithParam<NameFaultCase>
{
};

TEST_P(NameFaultTest, FailsExactlyTheQueriesAskedFor)
{
    STANDIN_CREATE_PARAMETERS Parameters{};
    Parameters.FileName = u"\\srv\\docs\\x";
    PSTANDIN_CREATE Create = nullptr;
    ASSERT_EQ(StandinBuildCreate(&Parameters, &Create), STATUS_SUCCESS);
    // Armed after the create is built, so the count begins with the first query below.
    StandinFltFailNameQuery(GetParam().N, STATUS_OBJECT_PATH_NOT_FOUND);
    for (size_t Query = 0; Query < GetParam().Fails.size(); Query++) {
        PFLT_FILE_NAME_INFORMATION Information = nullptr;
        NTSTATUS Status = FltGetFileNameInformation(Create->Data, FLT_FILE_NAME_NORMALIZED, &Information);
        if (GetParam().Fails[Query]) {
            EXPECT_EQ(Status, STATUS_OBJECT_PATH_NOT_FOUND) << "query " << Query + 1;
            EXPECT_EQ(Information, nullptr);
        } else {
            // Fatal, because the next line releases what the query returned.
            ASSERT_EQ(Status, STATUS_SUCCESS) << "query " << Query + 1;
            FltReleaseFileNameInformation(Information);
        }
    }
    StandinFreeCreate(Create);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameFaultTest,
                         ::testing::Values(NameFaultCase{1, {true, false}}, NameFaultCase{2, {false, true, false}},
                                           NameFaultCase{STANDIN_FAULT_ALWAYS, {true, true, true}}));

TEST(NameInformation, NameBlocksComeFromThePool)
{
    STANDIN_CREATE_PARAMETERS Parameters{};
    Parameters.FileName = u"\\srv\\docs\\x";
    PSTANDIN_CREATE Create = nullptr;
    ASSERT_EQ(StandinBuildCreate(&Parameters, &Create), STATUS_SUCCESS);
    // Makes pool allocations with this tag fail. The query must pass the shortage on as a status
    // and hand out no pointer.
    StandinPoolFailTag(STANDIN_TAG('S', 'n', 'N', 'i'), TRUE);
    PFLT_FILE_NAME_INFORMATION Information = nullptr;
    EXPECT_EQ(FltGetFileNameInformation(Create->Data, FLT_FILE_NAME_NORMALIZED, &Information),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Information, nullptr);
    StandinPoolClearFaults();
    StandinFreeCreate(Create);
}

//
// Creates built by hand, as the driver's own tests use them.
//

TEST(BuiltCreate, AnswersTheGivenNames)
{
    // In turn: the default volume; a volume and a normalized name given outright, where the answer
    // differs from the name opened; a query set to fail; and a create without a file object, whose
    // name is just that of its volume.
    struct {
        STANDIN_CREATE_PARAMETERS Parameters;
        NTSTATUS Query;
        const char16_t *Name;
        const char16_t *Volume;
    } Cases[] = {
        {{u"\\srv\\docs\\x", nullptr, nullptr, STATUS_SUCCESS, FALSE, nullptr},
         STATUS_SUCCESS,
         u"\\Device\\Mup\\srv\\docs\\x",
         u"\\Device\\Mup"},
        {{u"\\a", u"\\Device\\HarddiskVolume1", u"\\Device\\HarddiskVolume1\\Long\\a", STATUS_SUCCESS, FALSE, nullptr},
         STATUS_SUCCESS,
         u"\\Device\\HarddiskVolume1\\Long\\a",
         u"\\Device\\HarddiskVolume1"},
        {{u"\\srv\\docs\\x", nullptr, nullptr, STATUS_OBJECT_NAME_NOT_FOUND, FALSE, nullptr},
         STATUS_OBJECT_NAME_NOT_FOUND,
         nullptr,
         nullptr},
        {{nullptr, nullptr, nullptr, STATUS_SUCCESS, TRUE, nullptr},
         STATUS_SUCCESS,
         u"\\Device\\Mup",
         u"\\Device\\Mup"},
    };
    for (const auto &Case : Cases) {
        PSTANDIN_CREATE Create = nullptr;
        ASSERT_EQ(StandinBuildCreate(&Case.Parameters, &Create), STATUS_SUCCESS);
        EXPECT_EQ(Create->FltObjects->FileObject, Create->FileObject);
        EXPECT_EQ(Create->Data->Iopb->TargetFileObject, Create->FileObject);
        EXPECT_EQ(Create->Data->Iopb->MajorFunction, IRP_MJ_CREATE);
        // The flag and the missing file object must go together, in both directions.
        EXPECT_EQ(Create->FileObject == nullptr, (bool)Case.Parameters.NoFileObject);
        PFLT_FILE_NAME_INFORMATION Information = nullptr;
        EXPECT_EQ(FltGetFileNameInformation(Create->Data, FLT_FILE_NAME_NORMALIZED | FLT_FILE_NAME_QUERY_DEFAULT,
                                            &Information),
                  Case.Query);
        // Also keeps the failing case, whose expected names are null, out of the comparisons.
        if (Information != nullptr) {
            EXPECT_EQ(Wide(Information->Name), Case.Name);
            EXPECT_EQ(Wide(Information->Volume), Case.Volume);
            FltReleaseFileNameInformation(Information);
        }
        StandinFreeCreate(Create);
    }
}

TEST(BuiltCreate, FreeingTheFileObjectFreesTheNameItHoldsThen)
{
    STANDIN_CREATE_PARAMETERS Parameters{};
    Parameters.FileName = u"\\srv\\docs\\x";
    PSTANDIN_CREATE Create = nullptr;
    ASSERT_EQ(StandinBuildCreate(&Parameters, &Create), STATUS_SUCCESS);
    EXPECT_EQ(Wide(Create->FileObject->FileName), u"\\srv\\docs\\x");
    // The name sits in a real pool block, so a filter may free it as it would a name from the
    // system.
    EXPECT_TRUE(StandinPoolQueryBlock(Create->FileObject->FileName.Buffer, nullptr, nullptr, nullptr));
    EXPECT_FALSE(StandinCreateIsDirty(Create));

    // A filter replaces the name: it frees the old buffer and hands its own to the file object.
    const ULONG Tag = STANDIN_TAG('T', 'e', 's', 't');
    auto *Replacement = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, 8, Tag));
    ASSERT_NE(Replacement, nullptr);
    // Copies three characters, 6 bytes: the backslash, the y and a NUL. The name's Length below is
    // 4, as it leaves out the NUL, and MaximumLength is the whole block of 8.
    memcpy(Replacement, u"\\y\0", 6);
    ExFreePoolWithTag(Create->FileObject->FileName.Buffer, 0);
    Create->FileObject->FileName.Buffer = Replacement;
    Create->FileObject->FileName.Length = 4;
    Create->FileObject->FileName.MaximumLength = 8;
    FltSetCallbackDataDirty(Create->Data);
    EXPECT_TRUE(StandinCreateIsDirty(Create));
    StandinFreeCreate(Create);
    // Zero shows that freeing the create released the buffer the file object held at that moment,
    // not the one it was built with.
    EXPECT_EQ(StandinPoolOutstandingByTag(Tag), 0u);
}

TEST(BuiltCreate, ANameBufferFreedByTheFilterIsReportedNotFreedAgain)
{
    STANDIN_CREATE_PARAMETERS Parameters{};
    Parameters.FileName = u"\\srv\\docs\\x";
    PSTANDIN_CREATE Create = nullptr;
    ASSERT_EQ(StandinBuildCreate(&Parameters, &Create), STATUS_SUCCESS);
    // Leaves the file object pointing at a block that is gone, as a filter would that frees the
    // name and forgets to replace it.
    ExFreePoolWithTag(Create->FileObject->FileName.Buffer, 0);
    ViolationRecorder Recorder;
    // Has to notice that the block is no longer outstanding and report it, rather than free it a
    // second time.
    StandinFreeCreate(Create);
    EXPECT_TRUE(Recorder.Contains("not an outstanding pool block"));
}

//
// The dirty rule.
//

struct DirtyCase {
    const char *What;
    bool RenameInPre;
    bool ChangeStatusInPost;
    bool CallsDirty;
    // Expected to be true exactly where something is changed and CallsDirty is false.
    bool Violation;
};

class DirtyRuleTest : public ::testing::TestWithParam<DirtyCase>
{
};

TEST_P(DirtyRuleTest, ChangesWithoutDirtyAreReported)
{
    const DirtyCase &Case = GetParam();
    Layout Volumes;
    TestFilter Filter;
    Filter.PreCreate = [&Case](PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects, PVOID *) {
        if (Case.RenameInPre) {
            // A different, shorter name of the same file: same buffer, new length.
            FltObjects->FileObject->FileName.Length -= 2 * sizeof(WCHAR); // "\srv\docs\a.txt" -> "\srv\docs\a.t"
            if (Case.CallsDirty) {
                FltSetCallbackDataDirty(Data);
            }
        }
        // Asks for the post-create in all cases, since some of them make their change there.
        return FLT_PREOP_SUCCESS_WITH_CALLBACK;
    };
    Filter.PostCreate = [&Case](PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS, PVOID) {
        if (Case.ChangeStatusInPost) {
            // Overrides the result of an open that had succeeded; the caller must see it with or
            // without the dirty mark.
            Data->IoStatus.Status = STATUS_ACCESS_DENIED;
            if (Case.CallsDirty) {
                FltSetCallbackDataDirty(Data);
            }
        }
        return FLT_POSTOP_FINISHED_PROCESSING;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    ViolationRecorder Recorder;
    OpenOutcome Outcome = Open(u"\\Device\\Mup\\srv\\docs\\a.txt");
    EXPECT_EQ(Recorder.Contains("without FltSetCallbackDataDirty"), Case.Violation);
    if (Case.ChangeStatusInPost) {
        EXPECT_EQ(Outcome.Status, STATUS_ACCESS_DENIED) << "the post-create changes the outcome";
    }
    if (Case.RenameInPre) {
        // Cutting two characters, 4 bytes, turns the 15 characters of the name into 13. No file is
        // called "a.t", so the open fails, which proves that the changed name reached the file
        // system.
        EXPECT_EQ(Outcome.Status, STATUS_OBJECT_NAME_NOT_FOUND) << "the file system opens the changed name";
    }
}

// Each kind of change appears once with the dirty call and once without. The last case changes
// nothing and must give no report, so the check does not fire on every create.
INSTANTIATE_TEST_SUITE_P(Cases, DirtyRuleTest,
                         ::testing::Values(DirtyCase{"rename_dirty", true, false, true, false},
                                           DirtyCase{"rename_silent", true, false, false, true},
                                           DirtyCase{"status_dirty", false, true, true, false},
                                           DirtyCase{"status_silent", false, true, false, true},
                                           DirtyCase{"nothing_changed", false, false, false, false}),
                         [](const auto &Info) { return std::string(Info.param.What); });

TEST(CompletionContext, LostContextsAreReported)
{
    Layout Volumes;
    TestFilter Filter;
    // Static, so the lambda can take its address without a capture.
    static int Context;
    Filter.PreCreate = [](PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID *CompletionContext) {
        *CompletionContext = &Context;
        // Says that no post-create is wanted, so the context set above would reach nobody. The
        // open still succeeds, and the loss shows up as a report.
        return FLT_PREOP_SUCCESS_NO_CALLBACK;
    };
    ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
    ASSERT_EQ(Filter.Start(), STATUS_SUCCESS);
    ViolationRecorder Recorder;
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_SUCCESS);
    EXPECT_TRUE(Recorder.Contains("completion context"));
}

} // namespace
