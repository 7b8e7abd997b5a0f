/*++

Module Name:

    loader_test.cpp

Abstract:

    Tests of the stand-in's driver loader with a tiny driver module and with
    entry routines linked into this test: DriverEntry's arguments and process,
    failed starts, the service stop and its refusals, and fresh globals at
    every load.

--*/

#include "test_filter.h"

#include "fltmgr_internal.h"

#include <gtest/gtest.h>

#include <standin/security.h>

using namespace standin_test;

namespace
{

// The trailing backslash matters, because the tests append the service name directly: adding
// u"Plain" gives a key that ends in \Services\Plain.
const std::u16string ServicesKey = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// The caller chooses the function type and nothing checks it against the module, so it must match
// the exported routine exactly. A missing name records a failure but still returns null, since
// EXPECT_NE does not stop the test.
template <typename Routine> Routine Symbol(PSTANDIN_DRIVER Driver, const char *Name)
{
    PVOID Address = StandinDriverSymbol(Driver, Name);
    EXPECT_NE(Address, nullptr) << Name;
    return reinterpret_cast<Routine>(Address);
}

// A missing routine yields 0 rather than a crash. A test that expects 0 still fails in that case,
// because Symbol has already recorded the missing name.
ULONG Call(PSTANDIN_DRIVER Driver, const char *Name)
{
    auto Routine = Symbol<ULONG (*)()>(Driver, Name);
    return Routine == nullptr ? 0 : Routine();
}

// Every call loads the same module, so the service name at the end of the key is the only input
// that differs between tests. The handle must be null exactly when the expected status is a
// failure. These checks do not stop the test, so callers that go on to use the handle assert it
// first.
PSTANDIN_DRIVER Load(const char16_t *Service, NTSTATUS Expected = STATUS_SUCCESS)
{
    PSTANDIN_DRIVER Driver = nullptr;
    std::u16string Key = ServicesKey + Service;
    EXPECT_EQ(StandinLoadDriverModule(TEST_DRIVER_MODULE, Key.c_str(), &Driver), Expected) << Ascii(Key);
    EXPECT_EQ(Driver == nullptr, !NT_SUCCESS(Expected));
    return Driver;
}

TEST(Loader, ModuleStartsWithItsServiceKeyInTheSystemProcess)
{
    Layout Volumes;
    BYTE SidBuffer[SECURITY_MAX_SID_SIZE];
    ASSERT_TRUE(StandinSidFromString("S-1-5-21-1-2-3-1001", SidBuffer, sizeof(SidBuffer)));
    PSTANDIN_PROCESS User = StandinCreateProcess(SidBuffer, nullptr, 0, nullptr);
    // The load is made from a user's process; otherwise the later check that the driver ran in the
    // system process would prove little.
    PSTANDIN_PROCESS Previous = StandinAttachProcess(User);

    PSTANDIN_DRIVER Driver = Load(u"Plain");
    ASSERT_NE(Driver, nullptr);
    // Attaching returns the process that was current until then, so one call both checks that the
    // load restored User and puts Previous back. It has to come before User is destroyed.
    EXPECT_EQ(StandinAttachProcess(Previous), User) << "the caller's process is given back";
    StandinDestroyProcess(User);

    EXPECT_TRUE(Symbol<BOOLEAN (*)()>(Driver, "TestDriverRanInSystemProcess")());
    WCHAR Seen[256];
    // Both the buffer size and the result are in bytes, hence the division: a result of 10 would
    // mean 5 characters.
    USHORT Bytes = Symbol<USHORT (*)(PWCHAR, USHORT)>(Driver, "TestDriverRegistryPath")(Seen, sizeof(Seen));
    EXPECT_EQ(std::u16string(Seen, Bytes / sizeof(WCHAR)), ServicesKey + u"Plain");
    PDRIVER_OBJECT Object = StandinDriverObject(Driver);
    EXPECT_EQ(Wide(Object->DriverName), u"\\Driver\\Plain");
    ASSERT_NE(StandinDriverFilter(Driver), nullptr);
    EXPECT_EQ(StandinFltFilterOfDriver(Object), StandinDriverFilter(Driver));

    // Filtering started: the module sees creates on the volume it attached to.
    EXPECT_EQ(Open(u"\\Device\\Mup\\srv\\docs\\a.txt").Status, STATUS_SUCCESS);
    EXPECT_EQ(Call(Driver, "TestDriverCreates"), 1u);

    EXPECT_EQ(StandinUnloadDriver(Driver), STATUS_SUCCESS);
}

TEST(Loader, EveryLoadStartsWithFreshGlobals)
{
    // A single load could not show stale globals. The counter must read 1 in all three rounds,
    // with a full unload between them.
    for (int Round = 0; Round < 3; Round++) {
        PSTANDIN_DRIVER Driver = Load(u"Plain");
        ASSERT_NE(Driver, nullptr);
        EXPECT_EQ(Call(Driver, "TestDriverGeneration"), 1u) << "round " << Round;
        ASSERT_EQ(StandinUnloadDriver(Driver), STATUS_SUCCESS);
    }
}

TEST(Loader, ServiceStopCallsTheUnloadCallbackWithoutMandatory)
{
    PSTANDIN_DRIVER Driver = Load(u"RefuseOnce");
    ASSERT_NE(Driver, nullptr);
    // Kept from before the stop, so that the refused stop can be shown to leave the same filter in
    // place.
    PFLT_FILTER Filter = StandinDriverFilter(Driver);

    EXPECT_EQ(StandinUnloadDriver(Driver), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Call(Driver, "TestDriverUnloads"), 1u);
    // The mask tests just the mandatory bit, so other flags may be set without failing the test.
    EXPECT_EQ(Call(Driver, "TestDriverUnloadFlags") & FLTFL_FILTER_UNLOAD_MANDATORY, 0u);
    EXPECT_EQ(StandinDriverFilter(Driver), Filter) << "a refused stop leaves the driver running";

    EXPECT_EQ(StandinUnloadDriver(Driver), STATUS_SUCCESS);
    EXPECT_EQ(StandinFltFilterOfDriver(nullptr), nullptr);
}

TEST(Loader, DriverThatDoesNotSupportStopStaysLoaded)
{
    PSTANDIN_DRIVER Driver = Load(u"NoStop");
    ASSERT_NE(Driver, nullptr);
    EXPECT_EQ(StandinUnloadDriver(Driver), STATUS_NOT_SUPPORTED);
    // A count of zero shows that the stop was refused without calling the unload callback.
    EXPECT_EQ(Call(Driver, "TestDriverUnloads"), 0u);
    // Stopped the hard way, so the test leaves nothing behind.
    FltUnregisterFilter(StandinDriverFilter(Driver));
    // The refused stop left the handle usable, and with the filter already unregistered the same
    // call now succeeds.
    EXPECT_EQ(StandinUnloadDriver(Driver), STATUS_SUCCESS);
}

TEST(Loader, UnloadThatLeavesTheFilterRegisteredIsReported)
{
    ViolationRecorder Recorder;
    PSTANDIN_DRIVER Driver = Load(u"NoUnregister");
    ASSERT_NE(Driver, nullptr);
    // Fetched while the driver is loaded, because the handle is not used again after a successful
    // unload.
    PFLT_FILTER Filter = StandinDriverFilter(Driver);
    EXPECT_EQ(StandinUnloadDriver(Driver), STATUS_SUCCESS);
    EXPECT_TRUE(Recorder.Contains("still registered after its unload callback returned"));
    EXPECT_FALSE(StandinFltIsRegistered(Filter)) << "taken down on the driver's behalf before the module closed";
}

// Violation says whether the failing entry routine is expected to be reported for leaving its
// filter registered.
struct FailedStartCase {
    const char16_t *Service;
    NTSTATUS Expected;
    bool Violation;
};

class FailedStartTest : public ::testing::TestWithParam<FailedStartCase>
{
};

TEST_P(FailedStartTest, UnloadsTheModuleAtOnce)
{
    ViolationRecorder Recorder;
    Load(GetParam().Service, GetParam().Expected);
    // Comparing for equality checks both directions: FailRegistered must be reported, and
    // FailClean must not be.
    EXPECT_EQ(Recorder.Contains("left its filter registered"), GetParam().Violation);
    PSTANDIN_DRIVER Next = Load(u"Plain");
    ASSERT_NE(Next, nullptr);
    EXPECT_EQ(Call(Next, "TestDriverGeneration"), 1u) << "a module closed after its failed start begins afresh";
    EXPECT_EQ(StandinUnloadDriver(Next), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStartTest,
                         ::testing::Values(FailedStartCase{u"FailClean", STATUS_INSUFFICIENT_RESOURCES, false},
                                           FailedStartCase{u"FailRegistered", STATUS_UNSUCCESSFUL, true}));

TEST(Loader, InjectedRegistrationAndStartFailuresReachDriverEntry)
{
    // Each injected failure affects one load. The second load gets past registration to fail at
    // the start of filtering, and the third succeeds with nothing reset.
    StandinFltFailRegister(1, STATUS_INSUFFICIENT_RESOURCES);
    Load(u"Plain", STATUS_INSUFFICIENT_RESOURCES);
    StandinFltFailStartFiltering(1, STATUS_FLT_NOT_INITIALIZED);
    Load(u"Plain", STATUS_FLT_NOT_INITIALIZED);
    PSTANDIN_DRIVER Driver = Load(u"Plain");
    ASSERT_NE(Driver, nullptr);
    EXPECT_EQ(StandinUnloadDriver(Driver), STATUS_SUCCESS);
}

TEST(Loader, RefusesWhatItCannotLoad)
{
    // Starts as a non-null dummy, so finding null after the first refusal proves that the loader
    // wrote to it.
    PSTANDIN_DRIVER Driver = reinterpret_cast<PSTANDIN_DRIVER>(1);
    std::u16string Key = ServicesKey + u"Plain";
    EXPECT_EQ(StandinLoadDriverModule("/nonexistent/module.so", Key.c_str(), &Driver), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Driver, nullptr);
    EXPECT_EQ(StandinLoadDriverModule(TEST_DRIVER_MODULE, u"", &Driver), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StandinLoadDriverEntry(nullptr, Key.c_str(), &Driver), STATUS_INVALID_PARAMETER);
}

//
// Entry routines linked into this binary.
//

PDRIVER_OBJECT SeenObject;
// Copied while the entry routine runs, so the test need not read the driver object after a failed
// start.
CSHORT SeenSize;
std::u16string SeenPath;
// Set by the test before each load; LinkedEntry returns it unchanged, which lets one routine play
// both a successful and a failed start.
NTSTATUS EntryResult;

NTSTATUS NTAPI LinkedEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    SeenObject = DriverObject;
    SeenSize = DriverObject->Size;
    SeenPath = Wide(*RegistryPath);
    return EntryResult;
}

TEST(Loader, LinkedEntryRoutineGetsAFreshDriverObject)
{
    const NTSTATUS Results[] = {STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE};
    for (NTSTATUS Result : Results) {
        EntryResult = Result;
        // Cleared each round, so the pointer from the successful start cannot satisfy the check in
        // the failing one.
        SeenObject = nullptr;
        PSTANDIN_DRIVER Driver = nullptr;
        std::u16string Key = ServicesKey + u"Linked";
        EXPECT_EQ(StandinLoadDriverEntry(LinkedEntry, Key.c_str(), &Driver), Result);
        EXPECT_EQ(SeenPath, Key);
        ASSERT_NE(SeenObject, nullptr);
        EXPECT_EQ(SeenSize, (CSHORT)sizeof(DRIVER_OBJECT));
        if (NT_SUCCESS(Result)) {
            EXPECT_EQ(StandinDriverObject(Driver), SeenObject);
            // LinkedEntry registers no filter, so there is none to find even though the start
            // succeeded.
            EXPECT_EQ(StandinDriverFilter(Driver), nullptr);
            EXPECT_EQ(StandinDriverSymbol(Driver, "DriverEntry"), nullptr) << "no module behind it";
            EXPECT_EQ(StandinUnloadDriver(Driver), STATUS_SUCCESS);
        } else {
            // A failed start hands back no driver, so this branch has nothing to unload.
            EXPECT_EQ(Driver, nullptr);
        }
    }
}

} // namespace
