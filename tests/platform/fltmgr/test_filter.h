/*++

Module Name:

    test_filter.h

Abstract:

    A small filter of the tests' own, registered straight with the stand-in
    Filter Manager, whose callbacks record what they see and do what the test
    tells them; host directory trees for the volumes; and a recorder of the
    stand-in's violation reports.

--*/

#pragma once

#include <fltKernel.h>

#include <standin/fltmgr.h>
#include <standin/io.h>
#include <standin/verify.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace standin_test
{

//
// UTF-16 to printable ASCII, for messages and event lines.
//
std::string Ascii(const std::u16string &Text);
std::string Ascii(const UNICODE_STRING &Text);
std::u16string Wide(const UNICODE_STRING &Text);

//
// A filter whose callbacks are std::functions.  Every callback appends an
// event line to Events():
//   "setup DT FLAGS"                (device type and setup flags in hex)
//   "teardown-start VOLUME REASON", "teardown-complete VOLUME REASON"
//   "pre-create NAME", "post-create STATUS NAME"   (NAME the file object's name)
//   "pre-ioctl CODE"
// Name is put in front of every line when given.
//
class TestFilter
{
public:
    using SetupRoutine =
        std::function<NTSTATUS(PCFLT_RELATED_OBJECTS, FLT_INSTANCE_SETUP_FLAGS, DEVICE_TYPE, FLT_FILESYSTEM_TYPE)>;
    using PreRoutine = std::function<FLT_PREOP_CALLBACK_STATUS(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID *)>;
    using PostRoutine = std::function<FLT_POSTOP_CALLBACK_STATUS(PFLT_CALLBACK_DATA, PCFLT_RELATED_OBJECTS, PVOID)>;

    explicit TestFilter(std::string Name = "");
    ~TestFilter();
    TestFilter(const TestFilter &) = delete;
    TestFilter &operator=(const TestFilter &) = delete;

    // Behaviour; set before Register.  Without Setup the filter attaches to
    // network file systems only; NoSetupCallback registers none at all.
    SetupRoutine Setup;
    bool NoSetupCallback = false;
    PreRoutine PreCreate;        // default: FLT_PREOP_SUCCESS_WITH_CALLBACK
    PostRoutine PostCreate;      // default: FLT_POSTOP_FINISHED_PROCESSING
    PreRoutine PreDeviceControl; // default: FLT_PREOP_SUCCESS_NO_CALLBACK
    ULONG Altitude = 0;

    NTSTATUS Register(USHORT Size = sizeof(FLT_REGISTRATION), USHORT Version = FLT_REGISTRATION_VERSION);
    NTSTATUS Start() { return FltStartFiltering(Filter); }
    void Unregister();

    PFLT_FILTER Handle() const { return Filter; }
    PDRIVER_OBJECT Driver() { return &DriverObject; }

    std::vector<std::string> Events();
    void ClearEvents();
    void Record(const std::string &Line);

    // The filter a callback belongs to.
    static TestFilter *Of(PFLT_FILTER Filter);

private:
    std::string Name;
    DRIVER_OBJECT DriverObject{};
    PFLT_FILTER Filter = nullptr;
    bool Registered = false;
    std::mutex Lock;
    std::vector<std::string> Log;
};

//
// A directory tree under the host's temporary directory, removed again at the
// end.  Paths are relative, with '/' between components; a path ending in '/'
// is a directory, anything else a file (its directories are made too).
//
class HostTree
{
public:
    HostTree();
    ~HostTree();
    HostTree(const HostTree &) = delete;
    HostTree &operator=(const HostTree &) = delete;

    void Add(const std::string &Path);
    void Symlink(const std::string &Path, const std::string &Target);
    std::string Path(const std::string &Relative = "") const;

private:
    std::string Root;
};

//
// The default layout on two fresh trees: \Device\Mup with servers srv (shares
// docs and home) and backup (share docs), and \Device\HarddiskVolume1 with a
// cache folder, as the machine has them.
//
struct Layout {
    HostTree Mup;
    HostTree Disk;
    Layout();
};

//
// Collects the violation reports made while it lives, instead of aborting.
//
class ViolationRecorder
{
public:
    ViolationRecorder();
    ~ViolationRecorder();
    std::vector<std::string> Reports();
    bool Contains(const std::string &Text);

private:
    STANDIN_VIOLATION_HANDLER Previous;
};

//
// An open through the I/O manager with its whole result.
//
struct OpenOutcome {
    NTSTATUS Status;
    ULONG Reparses;
    std::u16string LastName;
};
OpenOutcome Open(const std::u16string &Name);

} // namespace standin_test
