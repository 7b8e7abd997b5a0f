/*++

Module Name:

    iomgr.cpp

Abstract:

    The stand-in I/O manager: the object namespace with its volumes and
    symbolic links, file objects, creates through the filter stack with the
    reparse loop, and device-control requests.

    A volume is held by shared pointer for as long as an operation uses it, so
    removing a volume (which tears its instances down at once) never frees
    what an open in flight still reaches.

Environment:

    Stand-in platform, kernel side.

--*/

#include "io_internal.h"

#include "fltmgr/fltmgr_stack.h"

#include <standin/pool.h>
#include <standin/verify.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

// Keeps an object namespace of volumes and symbolic links and runs opens and device controls
// against it. An open parses the name to a volume, wraps the rest of the path in a file object,
// and sends a create through the filter stack down to a file-system callback; a reparse status
// restarts this with a new name. Successful opens may be tracked as file handles, which later
// device controls and the leak hook consult. All state sits in one process-wide namespace object.
// Filter mounts, dismounts and operations run with none of its locks held.
#define IO_TYPE_DEVICE 3
#define IO_TYPE_FILE 5
#define FILE_OPENED 0x00000001

namespace
{

const ULONG FileNameTag = STANDIN_TAG('S', 'n', 'F', 'n');
const char Subsystem[] = "io";

//
// How often a parse may substitute a symbolic link before the name is taken
// as a loop.
//
const int MaximumLinkSubstitutions = 32;

// One mounted file system on a host directory. Name keeps the spelling given at creation, while
// the namespace map is keyed by its upper-cased form. The volume stays alive as long as the map,
// an open file or a running operation holds a shared pointer to it.
struct Volume {
    std::u16string Name;
    DEVICE_TYPE DeviceType;
    FLT_FILESYSTEM_TYPE FilesystemType;
    STANDIN_FS_KIND Kind;
    std::string HostRoot;
    // Null from creation until the mount call has returned. It is written and read under the
    // namespace Lock, not under RecordLock.
    PFLT_VOLUME FltVolume = nullptr;
    // File objects point straight at this member, so whoever holds a file object must also keep
    // the volume alive.
    DEVICE_OBJECT Device{};
    // Guards Record alone, so noting a request does not contend with name lookups.
    std::mutex RecordLock;
    STANDIN_DEVICE_CONTROL_RECORD Record{};

    // Runs when the last shared pointer goes, which can be long after the volume was removed from
    // the namespace. Removal only dismounts the filter volume; its release waits until here.
    ~Volume()
    {
        if (FltVolume != nullptr) {
            StandinFltFreeVolume(FltVolume);
        }
    }
};

// Lock guards the three name tables and each volume's FltVolume; parses share it and changes take
// it exclusively. FilesLock guards Files alone. No function here holds both at once, so there is
// no lock order to respect; keep it that way.
struct Namespace {
    std::shared_mutex Lock;
    std::map<std::u16string, std::shared_ptr<Volume>> Volumes; // by upper-cased name
    std::map<std::u16string, std::u16string> Links;            // upper-cased link to target
    std::set<std::u16string> Unreachable;                      // upper-cased server names
    std::mutex FilesLock;
    std::set<PSTANDIN_FILE> Files;
};

Namespace &Objects()
{
    // Allocated once and never deleted, so no destructor runs at process exit while other code
    // might still use the namespace.
    static Namespace *TheNamespace = new Namespace;
    return *TheNamespace;
}

//
// A name of the namespace: a backslash, then components without empty ones.
//
bool IsObjectName(const std::u16string &Name)
{
    // The shortest valid name is a backslash and one character, and a trailing backslash is
    // refused because it would leave an empty last component.
    if (Name.size() < 2 || Name[0] != u'\\' || Name.back() == u'\\') {
        return false;
    }
    if (Name.find(u"\\\\") != std::u16string::npos || Name.find(u'\0') != std::u16string::npos) {
        return false;
    }
    // The length must fit a USHORT byte count and stay even: at most 65534 bytes, which is 32767
    // UTF-16 units.
    return Name.size() * sizeof(WCHAR) <= MAXUSHORT - 1;
}

//
// TRUE when Upcase names a directory of the namespace: some volume or link
// lies below it.
//
bool IsDirectoryLocked(Namespace &N, const std::u16string &Upcase)
{
    // The added backslash makes the match end on a component boundary: \DEVICE covers \DEVICE\MUP
    // but not \DEVICES\X. Names in both maps are upper-cased, so Upcase must be too, and the
    // caller must hold N.Lock.
    std::u16string Prefix = Upcase + u'\\';
    auto Below = [&Prefix](const std::u16string &Name) { return Name.compare(0, Prefix.size(), Prefix) == 0; };
    for (const auto &Entry : N.Volumes) {
        if (Below(Entry.first)) {
            return true;
        }
    }
    for (const auto &Entry : N.Links) {
        if (Below(Entry.first)) {
            return true;
        }
    }
    return false;
}

// Target and Rest are meaningful only when Status is a success. Rest is empty when the name was
// that of the volume itself, else it begins with a backslash and keeps the caller's case.
struct Parsed {
    NTSTATUS Status = STATUS_SUCCESS;
    std::shared_ptr<Volume> Target;
    std::u16string Rest; // the path within the volume
};

//
// Parses a full object name from the root: components are matched without
// regard to case, a symbolic link is replaced by its target and the parse
// starts again, a volume ends the parse with the rest of the name.
//
Parsed Parse(const std::u16string &ObjectName)
{
    Parsed Result;
    if (ObjectName.empty()) {
        Result.Status = STATUS_OBJECT_NAME_INVALID;
        return Result;
    }
    if (ObjectName[0] != u'\\') {
        Result.Status = STATUS_OBJECT_PATH_SYNTAX_BAD;
        return Result;
    }
    Namespace &N = Objects();
    // Held shared for the whole parse, so every lookup sees the same set of volumes and links.
    // Copying the shared pointer into the result is what keeps the volume usable after the lock is
    // dropped.
    std::shared_lock<std::shared_mutex> Guard(N.Lock);
    std::u16string Name = ObjectName;
    int Substitutions = 0;
    size_t Start = 1;
    for (;;) {
        size_t End = Name.find(u'\\', Start);
        if (End == std::u16string::npos) {
            End = Name.size();
        }
        if (End == Start) {
            Result.Status = STATUS_OBJECT_NAME_INVALID; // an empty component
            return Result;
        }
        std::u16string Upcase = StandinUpcase(Name.substr(0, End));
        auto Link = N.Links.find(Upcase);
        if (Link != N.Links.end()) {
            // Exactly MaximumLinkSubstitutions replacements are allowed and the next one fails, so
            // links that lead back to each other end in an error instead of an endless loop under
            // the lock.
            if (++Substitutions > MaximumLinkSubstitutions) {
                Result.Status = STATUS_OBJECT_NAME_INVALID;
                return Result;
            }
            // The target replaces the whole matched prefix, not just the last component. Start
            // goes back to 1 because the target may itself pass through further links.
            Name = Link->second + Name.substr(End);
            Start = 1;
            continue;
        }
        auto Found = N.Volumes.find(Upcase);
        if (Found != N.Volumes.end()) {
            Result.Target = Found->second;
            Result.Rest = Name.substr(End);
            return Result;
        }
        if (!IsDirectoryLocked(N, Upcase)) {
            // A missing last component means the name was not found; a missing earlier one means
            // the path to it was not.
            Result.Status = End == Name.size() ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
            return Result;
        }
        if (End == Name.size()) {
            Result.Status = STATUS_OBJECT_TYPE_MISMATCH; // a directory of the namespace is no file
            return Result;
        }
        Start = End + 1;
    }
}

// Gives the caller the name being tried. LastNameLength is always the full length in bytes, while
// LastName.Length is what was copied, so a caller can tell that the text was cut.
void CopyLastName(PSTANDIN_OPEN_RESULT Result, const std::u16string &Name)
{
    if (Result == nullptr) {
        return;
    }
    Result->LastNameLength = (ULONG)(Name.size() * sizeof(WCHAR));
    USHORT Room = Result->LastName.Buffer == nullptr ? 0 : Result->LastName.MaximumLength;
    // Clearing the low bit of Room keeps a UTF-16 unit from being split. A 20-byte name with room
    // for 15 bytes copies 14, or seven units. No terminator is added.
    size_t Bytes = std::min<size_t>(Result->LastNameLength, Room & ~1u);
    if (Bytes != 0) {
        memcpy(Result->LastName.Buffer, Name.data(), Bytes);
    }
    Result->LastName.Length = (USHORT)Bytes;
}

struct CreateContext {
    Volume *Target;
};

// The bottom of the filter stack for a create. The path is read from the file object at this
// point, not from the parse result, so it is the name as the filters left it. The host directory
// still comes from the volume that was parsed. A null name buffer opens the volume itself.
void FileSystemCreate(void *Context, StandinCallbackData *Data)
{
    auto *Create = static_cast<CreateContext *>(Context);
    PFILE_OBJECT FileObject = Data->Iopb.TargetFileObject;
    std::u16string Path;
    if (FileObject->FileName.Buffer != nullptr) {
        Path.assign(FileObject->FileName.Buffer, FileObject->FileName.Length / sizeof(WCHAR));
    }
    NTSTATUS Status = StandinFsOpen(Create->Target->Kind, Create->Target->HostRoot, Path);
    Data->Data.IoStatus.Status = Status;
    Data->Data.IoStatus.Information = NT_SUCCESS(Status) ? FILE_OPENED : 0;
}

// Holds the caller's original buffers and lengths beside the request, so the callback can work
// from them even after a filter has changed the parameters.
struct DeviceControlContext {
    Volume *Target;
    PVOID InputBuffer;
    ULONG InputBufferLength;
    PVOID OutputBuffer;
    ULONG OutputBufferLength;
};

//
// The file system's side of a device control: it records what arrived and
// echoes the caller's input.  Only the caller's own buffers are touched, and
// only within the lengths the caller gave, whatever a filter left in the
// parameters.
//
void FileSystemDeviceControl(void *Context, StandinCallbackData *Data)
{
    auto *Request = static_cast<DeviceControlContext *>(Context);
    const auto &Parameters = Data->Iopb.Parameters.DeviceIoControl;
    {
        std::lock_guard<std::mutex> Guard(Request->Target->RecordLock);
        STANDIN_DEVICE_CONTROL_RECORD &Record = Request->Target->Record;
        Record.Count++;
        // The code and lengths are recorded as they arrive after the filters, so a test can see
        // what a filter changed.
        Record.IoControlCode = Parameters.IoControlCode;
        Record.InputBufferLength = Parameters.InputBufferLength;
        Record.OutputBufferLength = Parameters.OutputBufferLength;
        // Clears the bytes of the previous request, which would otherwise show behind a shorter
        // input.
        memset(Record.Input, 0, sizeof(Record.Input));
        // Input bytes are kept only while the parameter still points at the caller's buffer. A
        // buffer swapped in by a filter leaves the recorded input zeroed. The count is the
        // smallest of the filter's length, the caller's length and the record's capacity.
        if (Parameters.InputBuffer == Request->InputBuffer && Request->InputBuffer != nullptr) {
            size_t Kept =
                std::min<size_t>({Parameters.InputBufferLength, Request->InputBufferLength, sizeof(Record.Input)});
            memcpy(Record.Input, Request->InputBuffer, Kept);
        }
    }
    ULONG Echoed = 0;
    if (Request->InputBuffer != nullptr && Request->OutputBuffer != nullptr) {
        // With 16 bytes of input and room for 10, ten bytes are echoed and reported as
        // Information. The move tolerates overlap, since a caller may pass one buffer for both
        // directions.
        Echoed = std::min(Request->InputBufferLength, Request->OutputBufferLength);
        memmove(Request->OutputBuffer, Request->InputBuffer, Echoed);
    }
    Data->Data.IoStatus.Status = STATUS_SUCCESS;
    Data->Data.IoStatus.Information = Echoed;
}

} // namespace

// What a caller holds after a successful open. It owns FileObject, and its shared pointer keeps
// the volume, and the device the file object points to, alive even after the volume has been
// removed.
struct _STANDIN_FILE {
    std::shared_ptr<Volume> Target;
    PFILE_OBJECT FileObject;
    std::u16string Name; // the full name that was opened
};

namespace
{

//
// The leak hook: files opened and never closed.
//
ULONG DescribeOpenFiles(PCHAR Buffer, SIZE_T Size)
{
    Namespace &N = Objects();
    std::string Text;
    ULONG Count = 0;
    {
        // The lock keeps files from being closed, and their names freed, while the list is walked.
        std::lock_guard<std::mutex> Guard(N.FilesLock);
        for (PSTANDIN_FILE File : N.Files) {
            std::string Name;
            for (char16_t Unit : File->Name) {
                // The report is plain text, so every UTF-16 unit outside printable ASCII becomes a
                // question mark.
                Name += Unit >= 0x20 && Unit < 0x7F ? (char)Unit : '?';
            }
            Text += "io: file " + Name + " still open\n";
            Count++;
        }
    }
    // The text is cut to Size - 1 characters plus a terminator, but the returned count still
    // covers all open files. A null Buffer or zero Size asks for the count alone.
    if (Buffer != nullptr && Size != 0) {
        size_t Bytes = std::min(Text.size(), (size_t)Size - 1);
        memcpy(Buffer, Text.data(), Bytes);
        Buffer[Bytes] = '\0';
    }
    return Count;
}

// Registers the leak hook once per process. The open path calls it because that is the only place
// where files enter the set.
void EnsureInitialised()
{
    static std::once_flag Once;
    std::call_once(Once, [] { StandinRegisterLeakHook(DescribeOpenFiles); });
}

} // namespace

//
// File objects.
//

PFILE_OBJECT StandinIoAllocateFileObject(PDEVICE_OBJECT DeviceObject, const std::u16string &Name)
{
    // Returns null for a name over 65534 bytes or when the pool is exhausted. An empty name takes
    // no pool block and leaves a null Buffer. The result must be released with
    // StandinIoFreeFileObject.
    if (Name.size() * sizeof(WCHAR) > MAXUSHORT - 1) {
        return nullptr;
    }
    PWCH Buffer = nullptr;
    USHORT Bytes = (USHORT)(Name.size() * sizeof(WCHAR));
    if (Bytes != 0) {
        Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(NonPagedPool, Bytes, FileNameTag));
        if (Buffer == nullptr) {
            return nullptr;
        }
        memcpy(Buffer, Name.data(), Bytes);
    }
    auto *FileObject = new FILE_OBJECT;
    memset(FileObject, 0, sizeof(*FileObject));
    FileObject->Type = IO_TYPE_FILE;
    FileObject->Size = sizeof(FILE_OBJECT);
    FileObject->DeviceObject = DeviceObject;
    FileObject->FileName.Buffer = Buffer;
    FileObject->FileName.Length = Bytes;
    FileObject->FileName.MaximumLength = Bytes;
    return FileObject;
}

// Takes back a file object after filters have had their hands on it. The name buffer may no longer
// be the one allocated with it, so the block is looked up in the pool first. A buffer that is no
// outstanding block is reported and left alone; the file object is deleted in either case.
void StandinIoFreeFileObject(PFILE_OBJECT FileObject)
{
    PWCH Buffer = FileObject->FileName.Buffer;
    if (Buffer != nullptr) {
        ULONG Tag = 0;
        SIZE_T Size = 0;
        if (!StandinPoolQueryBlock(Buffer, nullptr, &Tag, &Size)) {
            StandinReportViolation(Subsystem,
                                   "the file object's FileName buffer %p is not an outstanding pool block "
                                   "(freed already, or not from the pool)",
                                   (void *)Buffer);
        } else {
            // A FileName is consistent when Length fits MaximumLength and MaximumLength fits the
            // block. Claiming 24 bytes in a block of 20 is reported, and the block is freed all
            // the same.
            if (FileObject->FileName.MaximumLength > Size ||
                FileObject->FileName.Length > FileObject->FileName.MaximumLength) {
                StandinReportViolation(
                    Subsystem, "the file object's FileName claims %u of %u bytes in a block of %zu bytes",
                    (unsigned)FileObject->FileName.Length, (unsigned)FileObject->FileName.MaximumLength, (size_t)Size);
            }
            // Freed with the tag read from the block itself, because a replacement buffer may
            // carry a tag other than FileNameTag.
            ExFreePoolWithTag(Buffer, Tag);
        }
    }
    delete FileObject;
}

//
// Volumes and links.
//

NTSTATUS StandinIoCreateVolume(PCWSTR DeviceName, DEVICE_TYPE DeviceType, FLT_FILESYSTEM_TYPE FilesystemType,
                               STANDIN_FS_KIND Kind, PCSTR HostRoot)
{
    if (DeviceName == nullptr || HostRoot == nullptr || !IsObjectName(DeviceName)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    struct stat Status;
    if (stat(HostRoot, &Status) != 0 || !S_ISDIR(Status.st_mode)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    auto Created = std::make_shared<Volume>();
    Created->Name = DeviceName;
    Created->DeviceType = DeviceType;
    Created->FilesystemType = FilesystemType;
    Created->Kind = Kind;
    Created->HostRoot = HostRoot;
    Created->Device.Type = IO_TYPE_DEVICE;
    Created->Device.Size = sizeof(DEVICE_OBJECT);
    Created->Device.DeviceType = DeviceType;

    Namespace &N = Objects();
    std::u16string Upcase = StandinUpcase(Created->Name);
    {
        std::unique_lock<std::shared_mutex> Guard(N.Lock);
        // A name that is already a directory is refused as well: the parse stops at a volume, so
        // everything below that name would become unreachable.
        if (N.Volumes.count(Upcase) != 0 || N.Links.count(Upcase) != 0 || IsDirectoryLocked(N, Upcase)) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        // Entered before the mount, so an open made by a filter's setup callback already finds the
        // volume. Such an open sees a null FltVolume.
        N.Volumes[Upcase] = Created;
    }
    // Offered to the filters outside the namespace lock: their setup callbacks may open files.
    PFLT_VOLUME FltVolume = StandinFltMountVolume(Created->Name, DeviceType, FilesystemType);
    std::unique_lock<std::shared_mutex> Guard(N.Lock);
    Created->FltVolume = FltVolume;
    return STATUS_SUCCESS;
}

NTSTATUS StandinIoRemoveVolume(PCWSTR DeviceName)
{
    if (DeviceName == nullptr) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    Namespace &N = Objects();
    std::shared_ptr<Volume> Removed;
    {
        std::unique_lock<std::shared_mutex> Guard(N.Lock);
        auto Found = N.Volumes.find(StandinUpcase(DeviceName));
        if (Found == N.Volumes.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        Removed = Found->second;
        // Erasing first means that no new parse can reach the volume while it is being dismounted.
        // Removed keeps it alive until this function returns.
        N.Volumes.erase(Found);
    }
    PFLT_VOLUME FltVolume;
    {
        // FltVolume is written under this lock at the end of volume creation, so it is read under
        // it too.
        std::shared_lock<std::shared_mutex> Guard(N.Lock);
        FltVolume = Removed->FltVolume;
    }
    if (FltVolume != nullptr) {
        StandinFltDismountVolume(FltVolume);
    }
    return STATUS_SUCCESS;
}

// The target is checked only for its form, not looked up, so a link may be made before its target
// exists. A missing target or a loop shows up when a name is parsed.
NTSTATUS StandinIoCreateSymbolicLink(PCWSTR LinkName, PCWSTR TargetName)
{
    if (LinkName == nullptr || TargetName == nullptr || !IsObjectName(LinkName) || !IsObjectName(TargetName)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    Namespace &N = Objects();
    std::u16string Upcase = StandinUpcase(LinkName);
    std::unique_lock<std::shared_mutex> Guard(N.Lock);
    if (N.Volumes.count(Upcase) != 0 || N.Links.count(Upcase) != 0 || IsDirectoryLocked(N, Upcase)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    N.Links[Upcase] = TargetName;
    return STATUS_SUCCESS;
}

NTSTATUS StandinIoDeleteSymbolicLink(PCWSTR LinkName)
{
    if (LinkName == nullptr) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    Namespace &N = Objects();
    std::unique_lock<std::shared_mutex> Guard(N.Lock);
    return N.Links.erase(StandinUpcase(LinkName)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS StandinIoCreateDefaultLayout(PCSTR MupRoot, PCSTR DiskRoot)
{
    NTSTATUS Status = StandinIoCreateVolume(u"\\Device\\Mup", FILE_DEVICE_NETWORK_FILE_SYSTEM, FLT_FSTYPE_MUP,
                                            StandinFsNetwork, MupRoot);
    if (NT_SUCCESS(Status)) {
        Status = StandinIoCreateVolume(u"\\Device\\HarddiskVolume1", FILE_DEVICE_DISK_FILE_SYSTEM, FLT_FSTYPE_NTFS,
                                       StandinFsDisk, DiskRoot);
    }
    if (NT_SUCCESS(Status)) {
        Status = StandinIoCreateSymbolicLink(u"\\??\\UNC", u"\\Device\\Mup");
    }
    if (NT_SUCCESS(Status)) {
        Status = StandinIoCreateSymbolicLink(u"\\??\\C:", u"\\Device\\HarddiskVolume1");
    }
    return Status;
}

VOID StandinIoSetServerReachable(PCWSTR ServerName, BOOLEAN Reachable)
{
    if (ServerName == nullptr) {
        return;
    }
    Namespace &N = Objects();
    std::unique_lock<std::shared_mutex> Guard(N.Lock);
    // Only unreachable servers are stored, so a server never mentioned counts as reachable, and
    // repeating a call changes nothing.
    if (Reachable) {
        N.Unreachable.erase(StandinUpcase(ServerName));
    } else {
        N.Unreachable.insert(StandinUpcase(ServerName));
    }
}

BOOLEAN StandinIoIsServerReachable(PCWSTR ServerName)
{
    if (ServerName == nullptr) {
        return FALSE;
    }
    Namespace &N = Objects();
    std::shared_lock<std::shared_mutex> Guard(N.Lock);
    return N.Unreachable.count(StandinUpcase(ServerName)) == 0 ? TRUE : FALSE;
}

//
// Opens.
//

NTSTATUS StandinIoOpenFile(PCWSTR ObjectName, PSTANDIN_FILE *File, PSTANDIN_OPEN_RESULT Result)
{
    // Each round of the loop below parses the name, builds a file object, sends the create through
    // the filters and judges the status. Only a reparse starts another round. A null File means
    // the caller wants just the status, and nothing stays open.
    EnsureInitialised();
    if (File != nullptr) {
        *File = nullptr;
    }
    if (Result != nullptr) {
        // Set up front so that the early return for a null ObjectName leaves a complete result.
        Result->Status = STATUS_OBJECT_NAME_INVALID;
        Result->Reparses = 0;
        Result->LastName.Length = 0;
        Result->LastNameLength = 0;
    }
    if (ObjectName == nullptr) {
        return STATUS_OBJECT_NAME_INVALID;
    }

    std::u16string Name = ObjectName;
    ULONG Reparses = 0;
    NTSTATUS Status;
    for (;;) {
        // Done before the parse, so LastName shows the name that failed even when it could not be
        // parsed.
        CopyLastName(Result, Name);
        Parsed Target = Parse(Name);
        if (!NT_SUCCESS(Target.Status)) {
            Status = Target.Status;
            break;
        }
        PFILE_OBJECT FileObject = StandinIoAllocateFileObject(&Target.Target->Device, Target.Rest);
        if (FileObject == nullptr) {
            // The allocator returns null for two reasons; repeating its length test tells an
            // overlong name from an exhausted pool.
            Status = Target.Rest.size() * sizeof(WCHAR) > MAXUSHORT - 1 ? STATUS_OBJECT_NAME_INVALID
                                                                        : STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        PFLT_VOLUME FltVolume;
        {
            std::shared_lock<std::shared_mutex> Guard(Objects().Lock);
            FltVolume = Target.Target->FltVolume;
        }
        StandinCallbackData *Data =
            StandinFltAllocateCallbackData(IRP_MJ_CREATE, FileObject, FltVolume, Target.Target->Name);
        CreateContext Context{Target.Target.get()};
        StandinFltPerformOperation(FltVolume, Data, FileSystemCreate, &Context);
        Status = Data->Data.IoStatus.Status;
        ULONG_PTR Information = Data->Data.IoStatus.Information;
        StandinFltFreeCallbackData(Data);

        // Must be tested before the success branch, because NT_SUCCESS accepts STATUS_REPARSE too.
        if (Status == STATUS_REPARSE) {
            std::u16string Next;
            if (FileObject->FileName.Buffer != nullptr) {
                // On a reparse the file object's FileName holds the complete new object name,
                // which is parsed from the root again. It is copied out here because freeing the
                // file object frees its buffer.
                Next.assign(FileObject->FileName.Buffer, FileObject->FileName.Length / sizeof(WCHAR));
            }
            StandinIoFreeFileObject(FileObject);
            if (Information != IO_REPARSE) {
                // Reparse tags of file-system reparse points are not modelled.
                Status = STATUS_REPARSE_POINT_NOT_RESOLVED;
                break;
            }
            // STANDIN_MAX_REPARSES restarts are allowed; the next request for one fails. LastName
            // then still shows the last name tried, not the refused replacement.
            if (Reparses == STANDIN_MAX_REPARSES) {
                Status = STATUS_REPARSE_POINT_NOT_RESOLVED;
                break;
            }
            Reparses++;
            Name = Next;
            continue;
        }
        if (NT_SUCCESS(Status) && File != nullptr) {
            // Ownership of the file object and a reference to the volume pass to the new file.
            // Name is the name after all reparses, not necessarily the one the caller gave.
            auto *Opened = new _STANDIN_FILE{Target.Target, FileObject, Name};
            std::lock_guard<std::mutex> Guard(Objects().FilesLock);
            Objects().Files.insert(Opened);
            *File = Opened;
        } else {
            StandinIoFreeFileObject(FileObject);
        }
        break;
    }
    if (Result != nullptr) {
        Result->Status = Status;
        Result->Reparses = Reparses;
    }
    return Status;
}

NTSTATUS StandinIoOpen(PCWSTR ObjectName, PSTANDIN_OPEN_RESULT Result)
{
    return StandinIoOpenFile(ObjectName, nullptr, Result);
}

VOID StandinIoCloseFile(PSTANDIN_FILE File)
{
    Namespace &N = Objects();
    {
        std::lock_guard<std::mutex> Guard(N.FilesLock);
        // The pointer is only looked up in the set here, not followed, so a stale one is reported
        // instead of read. Erasing under the lock lets just one of two competing closes go on to
        // free the file.
        if (File == nullptr || N.Files.erase(File) == 0) {
            StandinReportViolation(Subsystem, "close of a file %p that is not open", (void *)File);
            return;
        }
    }
    StandinIoFreeFileObject(File->FileObject);
    delete File;
}

ULONG StandinIoOpenFileCount(VOID)
{
    Namespace &N = Objects();
    std::lock_guard<std::mutex> Guard(N.FilesLock);
    return (ULONG)N.Files.size();
}

//
// Device control.
//

namespace
{

// Shared by the calls on a file and on a volume. The caller must keep Target and FileObject alive
// until it returns.
NTSTATUS DeviceControl(const std::shared_ptr<Volume> &Target, PFILE_OBJECT FileObject, ULONG IoControlCode,
                       PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                       PULONG BytesReturned)
{
    if (BytesReturned != nullptr) {
        *BytesReturned = 0;
    }
    // A null buffer is accepted only with a zero length.
    if ((InputBuffer == nullptr && InputBufferLength != 0) || (OutputBuffer == nullptr && OutputBufferLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    PFLT_VOLUME FltVolume;
    {
        std::shared_lock<std::shared_mutex> Guard(Objects().Lock);
        FltVolume = Target->FltVolume;
    }
    StandinCallbackData *Data =
        StandinFltAllocateCallbackData(IRP_MJ_DEVICE_CONTROL, FileObject, FltVolume, Target->Name);
    auto &Parameters = Data->Iopb.Parameters.DeviceIoControl;
    Parameters.IoControlCode = IoControlCode;
    Parameters.InputBuffer = InputBuffer;
    Parameters.InputBufferLength = InputBufferLength;
    Parameters.OutputBuffer = OutputBuffer;
    Parameters.OutputBufferLength = OutputBufferLength;
    DeviceControlContext Context{Target.get(), InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength};
    StandinFltPerformOperation(FltVolume, Data, FileSystemDeviceControl, &Context);
    NTSTATUS Status = Data->Data.IoStatus.Status;
    ULONG_PTR Information = Data->Data.IoStatus.Information;
    StandinFltFreeCallbackData(Data);
    // Information may come from a filter, so it is capped at the caller's buffer: 100 reported for
    // a 64-byte buffer returns 64. On failure the count stays zero.
    if (BytesReturned != nullptr && NT_SUCCESS(Status)) {
        *BytesReturned = (ULONG)std::min<ULONG_PTR>(Information, OutputBufferLength);
    }
    return Status;
}

std::shared_ptr<Volume> FindVolume(PCWSTR VolumeName)
{
    if (VolumeName == nullptr) {
        return nullptr;
    }
    Parsed Target = Parse(VolumeName);
    if (!NT_SUCCESS(Target.Status) || !Target.Rest.empty()) {
        return nullptr;
    }
    return Target.Target;
}

} // namespace

NTSTATUS StandinIoDeviceControl(PSTANDIN_FILE File, ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                                PVOID OutputBuffer, ULONG OutputBufferLength, PULONG BytesReturned)
{
    {
        std::lock_guard<std::mutex> Guard(Objects().FilesLock);
        if (File == nullptr || Objects().Files.count(File) == 0) {
            StandinReportViolation(Subsystem, "device control on a file %p that is not open", (void *)File);
            return STATUS_INVALID_HANDLE;
        }
    }
    return DeviceControl(File->Target, File->FileObject, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                         OutputBufferLength, BytesReturned);
}

NTSTATUS StandinIoDeviceControlVolume(PCWSTR VolumeName, ULONG IoControlCode, PVOID InputBuffer,
                                      ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                      PULONG BytesReturned)
{
    std::shared_ptr<Volume> Target = FindVolume(VolumeName);
    if (Target == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // A temporary file object with an empty name stands for the volume itself. The empty name
    // needs no pool block and cannot be too long, so the result is not null here.
    PFILE_OBJECT FileObject = StandinIoAllocateFileObject(&Target->Device, u"");
    NTSTATUS Status = DeviceControl(Target, FileObject, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
                                    OutputBufferLength, BytesReturned);
    StandinIoFreeFileObject(FileObject);
    return Status;
}

// Copies out the record of the latest request that got through the filters to the file system. A
// request that a filter completed itself leaves no trace, and a volume with no requests yet gives
// an all-zero record. A null Record also returns the not-found status.
NTSTATUS StandinIoLastDeviceControl(PCWSTR VolumeName, PSTANDIN_DEVICE_CONTROL_RECORD Record)
{
    std::shared_ptr<Volume> Target = FindVolume(VolumeName);
    if (Target == nullptr || Record == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::lock_guard<std::mutex> Guard(Target->RecordLock);
    *Record = Target->Record;
    return STATUS_SUCCESS;
}

void StandinIoReset()
{
    Namespace &N = Objects();
    // The set is swapped out under the lock and emptied outside it. Handles from before the reset
    // are invalid afterwards.
    std::set<PSTANDIN_FILE> Files;
    {
        std::lock_guard<std::mutex> Guard(N.FilesLock);
        Files.swap(N.Files);
    }
    // The kernel resets the pool after this, so the name buffers can still be freed.
    for (PSTANDIN_FILE File : Files) {
        StandinIoFreeFileObject(File->FileObject);
        delete File;
    }
    // Declared outside the locked block so that the volumes are destroyed on return, after the
    // lock is released. Their destructors call into the filter manager. The open files have
    // already dropped their references by then.
    std::map<std::u16string, std::shared_ptr<Volume>> Volumes;
    {
        std::unique_lock<std::shared_mutex> Guard(N.Lock);
        Volumes.swap(N.Volumes);
        N.Links.clear();
        N.Unreachable.clear();
    }
}
