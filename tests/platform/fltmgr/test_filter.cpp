/*++

Module Name:

    test_filter.cpp

Abstract:

    The tests' own filter, host trees and violation recorder.

--*/

#include "test_filter.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace standin_test
{

namespace
{

// Turns the C callbacks of the Filter Manager into calls on TestFilter objects, and builds the
// host directories and volumes that opens run against. Registration enters the filter's handle in
// a global map; each thunk looks its object up there, logs an event line, and then runs the test's
// function if one is set or returns a default. Violation reports take a similar path through a
// global list that a living ViolationRecorder owns. FiltersLock guards the map, ReportsLock the
// list, and each filter's own Lock its event log.
std::mutex FiltersLock;
std::map<PFLT_FILTER, TestFilter *> Filters;

// The longest result, "0xFFFFFFFF", takes 11 bytes with its terminator, so 16 are enough. There is
// no zero padding: 20 becomes "0x14".
std::string Hex(ULONG Value)
{
    char Text[16];
    snprintf(Text, sizeof(Text), "0x%X", (unsigned)Value);
    return Text;
}

std::string FileNameOf(PCFLT_RELATED_OBJECTS FltObjects)
{
    if (FltObjects->FileObject == nullptr) {
        return "(none)";
    }
    return Ascii(FltObjects->FileObject->FileName);
}

// Records only whether a volume was passed, so event lines do not depend on pointer values.
std::string VolumeOf(PCFLT_RELATED_OBJECTS FltObjects)
{
    return FltObjects->Volume != nullptr ? "volume" : "(no volume)";
}

NTSTATUS FLTAPI SetupThunk(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_SETUP_FLAGS Flags, DEVICE_TYPE DeviceType,
                           FLT_FILESYSTEM_TYPE FilesystemType)
{
    TestFilter *Filter = TestFilter::Of(FltObjects->Filter);
    // Logged before the test's Setup runs, so the event is there even when that function declines
    // the volume.
    Filter->Record("setup " + Hex(DeviceType) + " " + Hex(Flags));
    if (Filter->Setup) {
        return Filter->Setup(FltObjects, Flags, DeviceType, FilesystemType);
    }
    return DeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM ? STATUS_SUCCESS : STATUS_FLT_DO_NOT_ATTACH;
}

VOID FLTAPI TeardownStartThunk(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Reason)
{
    TestFilter::Of(FltObjects->Filter)->Record("teardown-start " + VolumeOf(FltObjects) + " " + Hex(Reason));
}

VOID FLTAPI TeardownCompleteThunk(PCFLT_RELATED_OBJECTS FltObjects, FLT_INSTANCE_TEARDOWN_FLAGS Reason)
{
    TestFilter::Of(FltObjects->Filter)->Record("teardown-complete " + VolumeOf(FltObjects) + " " + Hex(Reason));
}

FLT_PREOP_CALLBACK_STATUS FLTAPI PreCreateThunk(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                PVOID *CompletionContext)
{
    TestFilter *Filter = TestFilter::Of(FltObjects->Filter);
    // The name is logged before the test's function runs, so the line shows the name as it arrived
    // even if that function then replaces it.
    Filter->Record("pre-create " + FileNameOf(FltObjects));
    if (Filter->PreCreate) {
        return Filter->PreCreate(Data, FltObjects, CompletionContext);
    }
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

FLT_POSTOP_CALLBACK_STATUS FLTAPI PostCreateThunk(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                  PVOID CompletionContext, FLT_POST_OPERATION_FLAGS)
{
    TestFilter *Filter = TestFilter::Of(FltObjects->Filter);
    Filter->Record("post-create " + Hex((ULONG)Data->IoStatus.Status) + " " + FileNameOf(FltObjects));
    if (Filter->PostCreate) {
        return Filter->PostCreate(Data, FltObjects, CompletionContext);
    }
    return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS FLTAPI PreDeviceControlThunk(PFLT_CALLBACK_DATA Data, PCFLT_RELATED_OBJECTS FltObjects,
                                                       PVOID *CompletionContext)
{
    TestFilter *Filter = TestFilter::Of(FltObjects->Filter);
    Filter->Record("pre-ioctl " + Hex(Data->Iopb->Parameters.DeviceIoControl.IoControlCode));
    if (Filter->PreDeviceControl) {
        return Filter->PreDeviceControl(Data, FltObjects, CompletionContext);
    }
    return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

// IRP_MJ_OPERATION_END ends the table; the Filter Manager reads entries until it meets it.
const FLT_OPERATION_REGISTRATION Operations[] = {
    {IRP_MJ_CREATE, 0, PreCreateThunk, PostCreateThunk, nullptr},
    {IRP_MJ_DEVICE_CONTROL, 0, PreDeviceControlThunk, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr},
};

std::mutex ReportsLock;
// Null while no recorder lives, in which case RecordViolation drops the report. There is one list
// for the whole process, so only one recorder may live at a time.
std::vector<std::string> *CurrentReports = nullptr;

VOID RecordViolation(PCSTR SubsystemName, PCSTR Message)
{
    std::lock_guard<std::mutex> Guard(ReportsLock);
    if (CurrentReports != nullptr) {
        CurrentReports->push_back(std::string(SubsystemName) + ": " + Message);
    }
}

} // namespace

// Works unit by unit: a character outside the basic plane is a surrogate pair and gives two
// question marks, and an embedded NUL gives one.
std::string Ascii(const std::u16string &Text)
{
    std::string Result;
    for (char16_t Unit : Text) {
        Result += Unit >= 0x20 && Unit < 0x7F ? (char)Unit : '?';
    }
    return Result;
}

std::u16string Wide(const UNICODE_STRING &Text)
{
    if (Text.Buffer == nullptr) {
        return std::u16string();
    }
    // Length counts bytes, so a Length of 10 gives 5 units. The text need not be terminated, and
    // embedded NULs are kept.
    return std::u16string(Text.Buffer, Text.Length / sizeof(WCHAR));
}

std::string Ascii(const UNICODE_STRING &Text)
{
    return Ascii(Wide(Text));
}

TestFilter::TestFilter(std::string FilterName) : Name(std::move(FilterName))
{
    DriverObject.Size = sizeof(DRIVER_OBJECT);
}

// A test that leaves early through a failed ASSERT is still unregistered here, before the map
// entry could point to a dead object.
TestFilter::~TestFilter()
{
    if (Registered) {
        Unregister();
    }
}

// Size and Version go into the registration unchecked, so a test can pass values that do not fit
// the structure and look at the status.
NTSTATUS TestFilter::Register(USHORT Size, USHORT Version)
{
    FLT_REGISTRATION Registration{};
    Registration.Size = Size;
    Registration.Version = Version;
    Registration.OperationRegistration = Operations;
    Registration.InstanceSetupCallback = NoSetupCallback ? nullptr : SetupThunk;
    Registration.InstanceTeardownStartCallback = TeardownStartThunk;
    Registration.InstanceTeardownCompleteCallback = TeardownCompleteThunk;
    StandinFltSetDriverAltitude(&DriverObject, Altitude);
    // Held across the registration and the map insert, so a callback on another thread waits in Of
    // until its entry exists.
    std::lock_guard<std::mutex> Guard(FiltersLock);
    NTSTATUS Status = FltRegisterFilter(&DriverObject, &Registration, &Filter);
    if (NT_SUCCESS(Status)) {
        Registered = true;
        Filters[Filter] = this;
    }
    return Status;
}

void TestFilter::Unregister()
{
    // Called without FiltersLock and before the entry is erased: teardown callbacks look their
    // filter up through Of, which takes the lock and needs the entry.
    FltUnregisterFilter(Filter);
    Registered = false;
    std::lock_guard<std::mutex> Guard(FiltersLock);
    Filters.erase(Filter);
}

// Takes FiltersLock, which is not recursive, so the caller must not hold it. An unknown handle
// fails the test and gives null.
TestFilter *TestFilter::Of(PFLT_FILTER Filter)
{
    std::lock_guard<std::mutex> Guard(FiltersLock);
    auto Found = Filters.find(Filter);
    EXPECT_NE(Found, Filters.end()) << "a callback for a filter that is not registered";
    return Found == Filters.end() ? nullptr : Found->second;
}

std::vector<std::string> TestFilter::Events()
{
    std::lock_guard<std::mutex> Guard(Lock);
    return Log;
}

void TestFilter::ClearEvents()
{
    std::lock_guard<std::mutex> Guard(Lock);
    Log.clear();
}

void TestFilter::Record(const std::string &Line)
{
    std::lock_guard<std::mutex> Guard(Lock);
    Log.push_back(Name.empty() ? Line : Name + " " + Line);
}

HostTree::HostTree()
{
    const char *Base = getenv("TMPDIR");
    std::string Template = std::string(Base != nullptr && *Base != 0 ? Base : "/tmp") + "/standin-io-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so Template holds the real directory name
    // afterwards.
    char *Made = mkdtemp(Template.data());
    if (Made == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory";
    }
    Root = Template;
}

HostTree::~HostTree()
{
    std::error_code Ignored;
    // Symbolic links are removed as links, so their targets outside the tree stay. The error code
    // overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(Root, Ignored);
}

void HostTree::Add(const std::string &Relative)
{
    std::filesystem::path Full = Path(Relative);
    if (!Relative.empty() && Relative.back() == '/') {
        std::filesystem::create_directories(Full);
        return;
    }
    std::filesystem::create_directories(Full.parent_path());
    // Each file holds its own relative path and a newline, so files in different places differ in
    // content.
    std::ofstream(Full) << Relative << "\n";
}

void HostTree::Symlink(const std::string &Relative, const std::string &Target)
{
    std::filesystem::path Full = Path(Relative);
    std::filesystem::create_directories(Full.parent_path());
    // Target is stored as given and need not exist; a relative one counts from the directory that
    // holds the link.
    std::filesystem::create_symlink(Target, Full);
}

std::string HostTree::Path(const std::string &Relative) const
{
    return Relative.empty() ? Root : Root + "/" + Relative;
}

Layout::Layout()
{
    for (const char *Path : {"srv/docs/a.txt", "srv/docs/Plans/a.txt", "srv/home/", "backup/docs/a.txt"}) {
        Mup.Add(Path);
    }
    Disk.Add("cache/docs/a.txt");
    // The trees are filled before the volumes are created on them. EXPECT is used because ASSERT
    // returns from the function, which a constructor does not allow.
    EXPECT_EQ(StandinIoCreateDefaultLayout(Mup.Path().c_str(), Disk.Path().c_str()), STATUS_SUCCESS);
}

ViolationRecorder::ViolationRecorder()
{
    std::lock_guard<std::mutex> Guard(ReportsLock);
    CurrentReports = new std::vector<std::string>;
    Previous = StandinSetViolationHandler(RecordViolation);
}

ViolationRecorder::~ViolationRecorder()
{
    // The old handler goes back first, then the list is deleted under the lock; a report still on
    // its way finds either the list or null.
    StandinSetViolationHandler(Previous);
    std::lock_guard<std::mutex> Guard(ReportsLock);
    delete CurrentReports;
    CurrentReports = nullptr;
}

std::vector<std::string> ViolationRecorder::Reports()
{
    std::lock_guard<std::mutex> Guard(ReportsLock);
    return *CurrentReports;
}

bool ViolationRecorder::Contains(const std::string &Text)
{
    // Searches a copy, because Reports takes ReportsLock itself and the lock cannot be taken twice
    // by one thread.
    for (const auto &Report : Reports()) {
        if (Report.find(Text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

OpenOutcome Open(const std::u16string &Name)
{
    std::vector<WCHAR> Buffer(32768);
    STANDIN_OPEN_RESULT Result{};
    Result.LastName.Buffer = Buffer.data();
    // The buffer is 65536 bytes, which would become 0 in a USHORT. Leaving out one unit gives
    // 65534, which fits.
    Result.LastName.MaximumLength = (USHORT)(Buffer.size() * sizeof(WCHAR) - sizeof(WCHAR));
    NTSTATUS Status = StandinIoOpen(Name.c_str(), &Result);
    EXPECT_EQ(Status, Result.Status);
    // Wide copies the name out of Buffer, which is freed on return.
    return OpenOutcome{Result.Status, Result.Reparses, Wide(Result.LastName)};
}

} // namespace standin_test
