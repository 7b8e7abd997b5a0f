/*++

Module Name:

    filesystem.cpp

Abstract:

    The file systems behind the stand-in's volumes, each on a host directory:
    case-insensitive and case-preserving, like the platform's.  A network file
    system holds one folder per server and in it one per share; a disk file
    system holds its files directly.

    A name is checked as a whole before anything is looked up: "." and ".."
    components, empty components, NUL and the characters that no file name may
    hold are refused.  The walk then goes one component at a time through
    directory descriptors opened with O_NOFOLLOW, and a host symbolic link on
    the way is refused too, so nothing outside the root is ever reached.

Environment:

    Stand-in platform, kernel side.

--*/

#include "io_internal.h"

#include "fltmgr/fltmgr_stack.h"

#include <standin/hoststatus.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace
{

//
// A directory descriptor closed on scope exit.
//
class Descriptor
{
public:
    explicit Descriptor(int Fd = -1) : Fd_(Fd) {}
    ~Descriptor()
    {
        if (Fd_ >= 0) {
            close(Fd_);
        }
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    void Reset(int Fd)
    {
        if (Fd_ >= 0) {
            close(Fd_);
        }
        Fd_ = Fd;
    }
    int Get() const { return Fd_; }

private:
    int Fd_;
};

enum class Kind { Missing, Directory, File, Refused, Failed };

struct Entry {
    Kind Type = Kind::Missing;
    std::string HostName;
    int Error = 0; // with Failed: the host's errno
};

bool IsForbidden(char16_t Unit)
{
    if (Unit < 0x20) {
        return true; // NUL and the other control characters
    }
    switch (Unit) {
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
        return true;
    default:
        return false;
    }
}

//
// Splits Path (beginning with a backslash) into its components.  One
// trailing backslash is allowed and reported through TrailingSeparator.
//
bool Split(const std::u16string &Path, std::vector<std::u16string> *Components, bool *TrailingSeparator)
{
    *TrailingSeparator = false;
    if (Path.empty() || Path[0] != u'\\') {
        return false;
    }
    size_t Start = 1;
    for (;;) {
        size_t End = Path.find(u'\\', Start);
        std::u16string Component = Path.substr(Start, End == std::u16string::npos ? std::u16string::npos : End - Start);
        if (Component.empty()) {
            if (End == std::u16string::npos && !Components->empty()) {
                *TrailingSeparator = true;
                return true;
            }
            return false;
        }
        if (Component == u"." || Component == u"..") {
            return false;
        }
        for (char16_t Unit : Component) {
            if (IsForbidden(Unit)) {
                return false;
            }
        }
        Components->push_back(Component);
        if (End == std::u16string::npos) {
            return true;
        }
        Start = End + 1;
    }
}

//
// Finds Component in the directory Directory without regard to case; an entry
// spelled exactly so wins over another that differs only in case.
//
Entry Lookup(int Directory, const std::u16string &Component)
{
    Entry Found;
    int Listing = dup(Directory);
    if (Listing < 0) {
        Found.Type = Kind::Failed;
        Found.Error = errno;
        return Found;
    }
    DIR *Stream = fdopendir(Listing);
    if (Stream == nullptr) {
        Found.Type = Kind::Failed;
        Found.Error = errno;
        close(Listing);
        return Found;
    }
    rewinddir(Stream);
    const std::u16string Wanted = StandinUpcase(Component);
    bool Exact = false;
    while (!Exact) {
        errno = 0;
        struct dirent *Item = readdir(Stream);
        if (Item == nullptr) {
            if (errno != 0) {
                // A listing cut short says nothing about the name.
                Found.Type = Kind::Failed;
                Found.Error = errno;
                closedir(Stream);
                return Found;
            }
            break;
        }
        std::string Name(Item->d_name);
        if (Name == "." || Name == "..") {
            continue;
        }
        std::u16string Wide;
        if (!StandinUtf8ToUtf16(Name, &Wide) || Wide.size() != Component.size()) {
            continue;
        }
        if (Wide == Component) {
            Found.HostName = Name;
            Exact = true;
        } else if (Found.HostName.empty() && StandinUpcase(Wide) == Wanted) {
            Found.HostName = Name;
        }
    }
    closedir(Stream);
    if (Found.HostName.empty()) {
        return Found;
    }
    struct stat Status;
    if (fstatat(Directory, Found.HostName.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0) {
        Found.Error = errno;
        Found.Type = Found.Error == ENOENT ? Kind::Missing : Kind::Failed;
    } else if (S_ISLNK(Status.st_mode)) {
        Found.Type = Kind::Refused;
    } else if (S_ISDIR(Status.st_mode)) {
        Found.Type = Kind::Directory;
    } else {
        Found.Type = Kind::File;
    }
    return Found;
}

//
// Replaces Directory with its subdirectory HostName, never through a link;
// NotThere when HostName is gone (or no longer a directory) meanwhile.
//
NTSTATUS Descend(Descriptor &Directory, const std::string &HostName, NTSTATUS NotThere)
{
    int Next = openat(Directory.Get(), HostName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Next < 0) {
        int Error = errno;
        //
        // O_NOFOLLOW with O_DIRECTORY gives ENOTDIR for a link as for a
        // file: a link put there meanwhile is refused like any other.
        //
        struct stat Status;
        if ((Error == ENOTDIR || Error == ELOOP) &&
            fstatat(Directory.Get(), HostName.c_str(), &Status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(Status.st_mode)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        return StandinStatusFromHostError(Error, NotThere);
    }
    Directory.Reset(Next);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS StandinFsOpen(STANDIN_FS_KIND FsKind, const std::string &Root, const std::u16string &Path)
{
    if (Path.empty()) {
        return STATUS_SUCCESS; // the volume itself
    }
    std::vector<std::u16string> Components;
    bool TrailingSeparator = false;
    if (!Split(Path, &Components, &TrailingSeparator)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::vector<std::string> HostComponents;
    for (const auto &Component : Components) {
        std::string Narrow;
        if (!StandinUtf16ToUtf8(Component, &Narrow) || Narrow.size() > NAME_MAX) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        HostComponents.push_back(Narrow);
    }

    const NTSTATUS VolumeMissing = FsKind == StandinFsNetwork ? STATUS_BAD_NETWORK_PATH : STATUS_OBJECT_PATH_NOT_FOUND;
    Descriptor Directory(open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Directory.Get() < 0) {
        return StandinStatusFromHostError(errno, VolumeMissing);
    }

    NTSTATUS Status;
    size_t First = 0;
    if (FsKind == StandinFsNetwork) {
        if (!StandinIoIsServerReachable(Components[0].c_str())) {
            return STATUS_BAD_NETWORK_PATH;
        }
        Entry Server = Lookup(Directory.Get(), Components[0]);
        if (Server.Type == Kind::Failed) {
            return StandinStatusFromHostError(Server.Error, STATUS_BAD_NETWORK_PATH);
        }
        if (Server.Type == Kind::Refused) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (Server.Type != Kind::Directory) {
            return STATUS_BAD_NETWORK_PATH;
        }
        Status = Descend(Directory, Server.HostName, STATUS_BAD_NETWORK_PATH);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        if (Components.size() < 2) {
            return STATUS_BAD_NETWORK_NAME; // a server alone is not a share
        }
        Entry Share = Lookup(Directory.Get(), Components[1]);
        if (Share.Type == Kind::Failed) {
            return StandinStatusFromHostError(Share.Error, STATUS_BAD_NETWORK_NAME);
        }
        if (Share.Type == Kind::Refused) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (Share.Type != Kind::Directory) {
            return STATUS_BAD_NETWORK_NAME;
        }
        Status = Descend(Directory, Share.HostName, STATUS_BAD_NETWORK_NAME);
        if (!NT_SUCCESS(Status)) {
            return Status;
        }
        First = 2;
    }

    for (size_t Index = First; Index < Components.size(); Index++) {
        const bool Last = Index + 1 == Components.size();
        Entry Found = Lookup(Directory.Get(), Components[Index]);
        switch (Found.Type) {
        case Kind::Failed:
            return StandinStatusFromHostError(Found.Error,
                                              Last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND);
        case Kind::Refused:
            return STATUS_OBJECT_NAME_INVALID;
        case Kind::Missing:
            return Last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        case Kind::File:
            if (!Last) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            return TrailingSeparator ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
        case Kind::Directory:
            if (!Last) {
                Status = Descend(Directory, Found.HostName, STATUS_OBJECT_PATH_NOT_FOUND);
                if (!NT_SUCCESS(Status)) {
                    return Status;
                }
            }
            break;
        }
    }
    return STATUS_SUCCESS;
}

bool StandinUtf8ToUtf16(const std::string &Text, std::u16string *Result)
{
    Result->clear();
    size_t Index = 0;
    while (Index < Text.size()) {
        unsigned char Lead = (unsigned char)Text[Index];
        char32_t Point;
        size_t Extra;
        if (Lead < 0x80) {
            Point = Lead;
            Extra = 0;
        } else if ((Lead & 0xE0) == 0xC0) {
            Point = Lead & 0x1F;
            Extra = 1;
        } else if ((Lead & 0xF0) == 0xE0) {
            Point = Lead & 0x0F;
            Extra = 2;
        } else if ((Lead & 0xF8) == 0xF0) {
            Point = Lead & 0x07;
            Extra = 3;
        } else {
            return false;
        }
        if (Index + Extra >= Text.size()) {
            return false; // the sequence runs past the end
        }
        for (size_t Next = 1; Next <= Extra; Next++) {
            unsigned char Continuation = (unsigned char)Text[Index + Next];
            if ((Continuation & 0xC0) != 0x80) {
                return false;
            }
            Point = (Point << 6) | (Continuation & 0x3F);
        }
        static const char32_t Smallest[] = {0, 0x80, 0x800, 0x10000};
        if (Point < Smallest[Extra] || Point > 0x10FFFF || (Point >= 0xD800 && Point <= 0xDFFF)) {
            return false;
        }
        if (Point >= 0x10000) {
            Point -= 0x10000;
            *Result += (char16_t)(0xD800 + (Point >> 10));
            *Result += (char16_t)(0xDC00 + (Point & 0x3FF));
        } else {
            *Result += (char16_t)Point;
        }
        Index += Extra + 1;
    }
    return true;
}

bool StandinUtf16ToUtf8(const std::u16string &Text, std::string *Result)
{
    Result->clear();
    for (size_t Index = 0; Index < Text.size(); Index++) {
        char32_t Point = Text[Index];
        if (Point >= 0xD800 && Point <= 0xDBFF) {
            if (Index + 1 >= Text.size() || Text[Index + 1] < 0xDC00 || Text[Index + 1] > 0xDFFF) {
                return false;
            }
            Point = 0x10000 + ((Point - 0xD800) << 10) + (Text[Index + 1] - 0xDC00);
            Index++;
        } else if (Point >= 0xDC00 && Point <= 0xDFFF) {
            return false;
        }
        if (Point < 0x80) {
            *Result += (char)Point;
        } else if (Point < 0x800) {
            *Result += (char)(0xC0 | (Point >> 6));
            *Result += (char)(0x80 | (Point & 0x3F));
        } else if (Point < 0x10000) {
            *Result += (char)(0xE0 | (Point >> 12));
            *Result += (char)(0x80 | ((Point >> 6) & 0x3F));
            *Result += (char)(0x80 | (Point & 0x3F));
        } else {
            *Result += (char)(0xF0 | (Point >> 18));
            *Result += (char)(0x80 | ((Point >> 12) & 0x3F));
            *Result += (char)(0x80 | ((Point >> 6) & 0x3F));
            *Result += (char)(0x80 | (Point & 0x3F));
        }
    }
    return true;
}
