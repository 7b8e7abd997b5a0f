/*++

Module Name:

    lab.cpp

Abstract:

    The configuration lab: registry files in and out (`standin reg import`,
    `standin reg export`) and `standin try`, which opens a list of paths as
    a list of users and tells where each open went.

    An import reads the whole file, parses it whole and then makes all of
    its changes in one registry transaction, so a file with any fault
    changes nothing.  What it writes under the driver's Parameters key is
    read by the driver at its next start, as any stored value is.

--*/

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>
#include <string_view>

#include <standin/registry.h>

#include "control.h"
#include "daemon.h"
#include "explain.h"
#include "lab.h"
#include "records.h"
#include "regfile.h"
#include "text.h"

namespace machine
{

//
// Reads a whole file of at most Max bytes for the client; "-" is standard
// input.  The client reads what its user names, a pipe or a device too, as
// any tool does; the machine reads no file by a client's name.
//
bool ReadWholeFile(const std::string &Path, size_t Max, std::string &Bytes, std::string &Error)
{
    int Fd = Path == "-" ? 0 : open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) {
        Error = Path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(Fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        Error = Path + ": is a directory";
        if (Fd != 0) {
            close(Fd);
        }
        return false;
    }
    Bytes.clear();
    char chBuffer[65536];
    bool bOk = true;
    for (;;) {
        ssize_t cbRead = read(Fd, chBuffer, sizeof(chBuffer));
        if (cbRead < 0 && errno == EINTR) {
            continue;
        }
        if (cbRead < 0) {
            Error = Path + ": " + strerror(errno);
            bOk = false;
            break;
        }
        if (cbRead == 0) {
            break;
        }
        if (Bytes.size() + (size_t)cbRead > Max) {
            Error = Path + ": larger than " + std::to_string(Max) + " bytes";
            bOk = false;
            break;
        }
        Bytes.append(chBuffer, (size_t)cbRead);
    }
    if (Fd != 0) {
        close(Fd);
    }
    return bOk;
}

namespace
{

//
// Writes all of Bytes to Fd; FALSE with errno when the host takes no more.
//
bool WriteAll(int Fd, const std::string &Bytes)
{
    size_t Offset = 0;
    while (Offset < Bytes.size()) {
        ssize_t cbWritten = write(Fd, Bytes.data() + Offset, Bytes.size() - Offset);
        if (cbWritten < 0 && errno == EINTR) {
            continue;
        }
        if (cbWritten == 0) {
            errno = ENOSPC;
        }
        if (cbWritten <= 0) {
            return false;
        }
        Offset += (size_t)cbWritten;
    }
    return true;
}

//
// The seals that make a memory file the client hands over immutable: what
// the machine parses is what it checked, however the client goes on.
//
constexpr int ImportSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

//
// The client's copy of a file for an import: a sealed memory file holding
// its bytes, at most RegFileMaxBytes of them; -1 with Error otherwise.
//
int SealedCopyOfFile(const std::string &Path, std::string &Error)
{
    std::string Bytes;
    if (!ReadWholeFile(Path, RegFileMaxBytes, Bytes, Error)) {
        return -1;
    }
    int MemFd = memfd_create("standin-import", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (MemFd < 0) {
        Error = std::string("cannot make a copy of ") + Path + " for the machine: " + strerror(errno);
        return -1;
    }
    if (!WriteAll(MemFd, Bytes) || fcntl(MemFd, F_ADD_SEALS, ImportSeals | F_SEAL_SEAL) != 0) {
        Error = std::string("cannot make a copy of ") + Path + " for the machine: " + strerror(errno);
        close(MemFd);
        return -1;
    }
    return MemFd;
}

//
// Writes the bytes of an export to Path for the client.  A new file unless
// Force; never through a symbolic link at the last component; never in the
// machine's state directory (StateFd), whose files are the machine's own
// (its registry database and journal, accounts, lock, log and sockets).
// Prints what went wrong and returns FALSE.
//
bool CheckExportTarget(const std::string &Path, bool Force, int StateFd, int &DirFd, std::string &Base,
                       std::string &Error)
{
    size_t Slash = Path.rfind('/');
    std::string Directory = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
    Base = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
    if (Base.empty() || Base == "." || Base == "..") {
        Error = Path + ": not a file name";
        return false;
    }
    DirFd = open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DirFd < 0) {
        Error = Directory + ": " + strerror(errno);
        return false;
    }
    struct stat stDirectory;
    struct stat stState;
    if (fstat(DirFd, &stDirectory) != 0 || fstat(StateFd, &stState) != 0) {
        Error = Directory + ": " + strerror(errno);
        return false;
    }
    if (stDirectory.st_dev == stState.st_dev && stDirectory.st_ino == stState.st_ino) {
        Error = Path + ": lies in the machine's state directory, whose files are the machine's own";
        return false;
    }
    struct stat st;
    if (fstatat(DirFd, Base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            Error = Path + ": is a symbolic link";
            return false;
        }
        if (!Force) {
            Error = Path + ": exists (give --force to replace it)";
            return false;
        }
    }
    return true;
}

bool WriteExport(int DirFd, const std::string &Base, const std::string &Path, bool Force, const std::string &Bytes,
                 std::string &Error)
{
    int Fd = openat(DirFd, Base.c_str(),
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (Force ? 0 : O_EXCL), 0666);
    if (Fd < 0) {
        int Err = errno;
        Error = Err == EEXIST  ? Path + ": exists (give --force to replace it)"
                : Err == ELOOP ? Path + ": is a symbolic link"
                               : Path + ": " + strerror(Err);
        return false;
    }
    struct stat st;
    if (fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(Fd, 0) != 0) {
        Error = Path + ": not a regular file that can be written";
        close(Fd);
        return false;
    }
    if (!WriteAll(Fd, Bytes)) {
        Error = Path + ": " + strerror(errno);
        close(Fd);
        return false;
    }
    if (close(Fd) != 0) {
        Error = Path + ": " + strerror(errno);
        return false;
    }
    return true;
}

VOID CollectValue(PVOID Context, PCWSTR ValueName, ULONG Type, const VOID *Data, ULONG Size)
{
    REG_EXPORT_VALUE Value;
    Value.Name = ValueName;
    Value.Type = Type;
    Value.Data.assign((const unsigned char *)Data, (const unsigned char *)Data + Size);
    ((std::vector<REG_EXPORT_VALUE> *)Context)->push_back(std::move(Value));
}

VOID CollectSubkey(PVOID Context, PCWSTR Name)
{
    ((std::vector<std::u16string> *)Context)->push_back(Name);
}

//
// The key path as the registry stores its names; KeyPath (found without
// regard to case) when a key goes away meanwhile.
//
struct SUBKEY_SEARCH {
    std::u16string Wanted;
    std::u16string Found;
};

VOID MatchSubkey(PVOID Context, PCWSTR Name)
{
    SUBKEY_SEARCH *pSearch = (SUBKEY_SEARCH *)Context;
    if (SameNameWithoutCase(Name, pSearch->Wanted)) {
        pSearch->Found = Name;
    }
}

std::u16string StoredKeyPath(const std::u16string &Root, const std::u16string &KeyPath)
{
    std::u16string Stored = Root;
    size_t Start = Root.size() + 1;
    while (Start < KeyPath.size() + 1 && KeyPath.size() > Root.size()) {
        size_t End = KeyPath.find(u'\\', Start);
        SUBKEY_SEARCH Search;
        Search.Wanted = KeyPath.substr(Start, End == std::u16string::npos ? End : End - Start);
        Search.Found = Search.Wanted;
        (void)StandinRegistryEnumerateSubkeys(Stored.c_str(), MatchSubkey, &Search);
        Stored += u"\\" + Search.Found;
        if (End == std::u16string::npos) {
            break;
        }
        Start = End + 1;
    }
    return Stored;
}

//
// A field of a TSV row: the row's own separators cannot appear in it.
//
std::string TsvField(const std::string &Text)
{
    return ShownText(Text);
}

struct TRY_ROW {
    std::string User;
    std::string Path;
    bool Ran = false;
    OPEN_RESULT Result;
    std::string Error;
    TRY_EXPLANATION Explanation;
};

std::string StateField(int State)
{
    return State < 0 ? std::string() : std::to_string(State);
}

std::string FlagsField(unsigned Flags)
{
    char chFlags[16];
    snprintf(chFlags, sizeof(chFlags), "0x%X", Flags);
    return chFlags;
}

//
// A row as one sentence for a reader: what the open gave and, explained,
// which entry decided (its reparse name, its flags, the account of its SID)
// and which it passed over, or why none did.
//
std::string RowSentence(const TRY_ROW &Row, bool Explain)
{
    const TRY_EXPLANATION &Why = Row.Explanation;
    std::string Who = ShownText(Row.User) + " opens " + ShownText(Row.Path);
    if (!Row.Ran) {
        return Who + ": not run (" + ShownText(Row.Error) + ").\n";
    }
    std::string Name = StatusName(Row.Result.Status);
    std::string Text = Who + ": " + StatusText(Row.Result.Status) + " " + (Name.empty() ? UnnamedCode : Name) + " at " +
                       ShownText(Utf16ToUtf8(Row.Result.LastName)) + " after " + std::to_string(Row.Result.Reparses) +
                       (Row.Result.Reparses == 1 ? " reparse" : " reparses");
    if (Explain) {
        if (Why.HasEntry) {
            Text += "; decided by ";
            if (!Why.Sid.empty()) {
                Text += "the per-user entry of " + (Why.Account.empty() ? "an unknown account" : Why.Account) + " (" +
                        Why.Sid + ") ";
            } else {
                Text += "the entry ";
            }
            Text += ShownText(Why.FilterName) + " -> " + ShownText(Why.ReparseName) + " (" + FlagsField(Why.Flags) +
                    " " + FlagWords(Why.Flags) + "): " + Why.Decision;
            if (!Why.PassedOver.empty()) {
                Text += ", over " + ShownText(Why.PassedOver);
            }
        } else {
            std::string Decision = Why.Decision.compare(0, 6, "none: ") == 0 ? Why.Decision.substr(6) : Why.Decision;
            Text += "; no entry decided: " + ShownText(Decision);
        }
        if (Why.StateBefore >= 0) {
            Text += "; network state " + StateField(Why.StateBefore) +
                    (Why.StateAfter != Why.StateBefore ? " then " + StateField(Why.StateAfter) : std::string());
        }
    }
    return Text + ".\n";
}

std::string RowText(const TRY_ROW &Row, const std::string &Format, bool Explain)
{
    const TRY_EXPLANATION &Why = Row.Explanation;
    if (Format == "text") {
        return RowSentence(Row, Explain);
    }
    bool Json = Format == "json";
    if (Json) {
        std::string Text = "{\"user\":" + JsonText(Row.User) + ",\"path\":" + JsonText(Row.Path);
        if (Row.Ran) {
            std::string Name = StatusName(Row.Result.Status);
            Text += ",\"status\":\"" + StatusText(Row.Result.Status) +
                    "\",\"status_name\":" + (Name.empty() ? std::string("null") : JsonText(Name)) +
                    ",\"reparses\":" + std::to_string(Row.Result.Reparses) +
                    ",\"name\":" + JsonText(Utf16ToUtf8(Row.Result.LastName));
        } else {
            Text += ",\"error\":" + JsonText(Row.Error);
        }
        if (Explain && Row.Ran) {
            Text += ",\"entry\":";
            if (Why.HasEntry) {
                Text += "{\"filter_name\":" + JsonText(Why.FilterName) +
                        ",\"reparse_name\":" + JsonText(Why.ReparseName) + ",\"flags\":" + std::to_string(Why.Flags) +
                        ",\"sid\":" + (Why.Sid.empty() ? std::string("null") : JsonText(Why.Sid)) +
                        ",\"account\":" + (Why.Account.empty() ? std::string("null") : JsonText(Why.Account)) + "}";
            } else {
                Text += "null";
            }
            Text +=
                ",\"decision\":" + JsonText(Why.Decision) + ",\"network_state_before\":" +
                (Why.StateBefore < 0 ? std::string("null") : StateField(Why.StateBefore)) +
                ",\"network_state_after\":" + (Why.StateAfter < 0 ? std::string("null") : StateField(Why.StateAfter)) +
                ",\"passed_over\":" + (Why.PassedOver.empty() ? std::string("null") : JsonText(Why.PassedOver));
        }
        return Text + "}\n";
    }
    std::string Text = TsvField(Row.User) + "\t" + TsvField(Row.Path) + "\t";
    if (Row.Ran) {
        std::string Name = StatusName(Row.Result.Status);
        Text += StatusText(Row.Result.Status) + "\t" + (Name.empty() ? std::string(UnnamedCode) : Name) + "\t" +
                std::to_string(Row.Result.Reparses) + "\t" + TsvField(Utf16ToUtf8(Row.Result.LastName));
    } else {
        Text += "\t\t\t\t" + TsvField(Row.Error);
    }
    if (Explain) {
        //
        // After the error field, empty for a row that ran.
        //
        if (Row.Ran) {
            Text += "\t";
        }
        Text += "\t" + TsvField(Why.FilterName) + "\t" + (Why.HasEntry ? FlagsField(Why.Flags) : std::string()) + "\t" +
                TsvField(Why.Sid) + "\t" + TsvField(Why.Decision) + "\t" + StateField(Why.StateBefore) + "\t" +
                StateField(Why.StateAfter);
    }
    return Text + "\n";
}

//
// Whether an import changed anything under the driver's service key.
//
bool ImportTouchesService(const REG_FILE &File)
{
    std::u16string Service = ServiceKeyPath;
    for (const std::u16string &KeyPath : File.Keys) {
        size_t cch = std::min(KeyPath.size(), Service.size());
        bool bBelow = KeyPath.size() == Service.size() ||
                      (KeyPath.size() > Service.size() ? KeyPath[cch] == u'\\' : Service[cch] == u'\\');
        if (bBelow && SameNameWithoutCase(KeyPath.substr(0, cch), Service.substr(0, cch))) {
            return true;
        }
    }
    return false;
}

} // namespace

//
// The machine reads the file of an import from the descriptor its client
// handed over with the request: a sealed memory file (the client's copy),
// mapped and parsed where it lies.  It opens nothing by a client's name.
//
int Machine::RegImport(const COMMAND &Command, ReplySink &Reply)
{
    if (!Command.Attached || Command.FileFd < 0) {
        Reply.Err("standin: the machine takes the file of reg import from its client only\n");
        return 2;
    }
    struct stat st;
    int Seals = fcntl(Command.FileFd, F_GET_SEALS);
    if (fstat(Command.FileFd, &st) != 0 || !S_ISREG(st.st_mode) || Seals < 0 ||
        (Seals & ImportSeals) != ImportSeals) {
        Reply.Err("standin: " + Command.File + ": the client handed over no sealed copy of the file\n");
        return 2;
    }
    if ((unsigned long long)st.st_size > RegFileMaxBytes) {
        Reply.Err("standin: " + Command.File + ": larger than " + std::to_string(RegFileMaxBytes) + " bytes\n");
        return 1;
    }
    size_t cbFile = (size_t)st.st_size;
    void *pView = nullptr;
    if (cbFile != 0) {
        pView = mmap(nullptr, cbFile, PROT_READ, MAP_PRIVATE, Command.FileFd, 0);
        if (pView == MAP_FAILED) {
            Reply.Err("standin: " + Command.File + ": cannot read the client's copy: " + strerror(errno) +
                      "; nothing was imported\n");
            return 1;
        }
    }
    //
    // The parsed file holds all it needs of the bytes, which go before the
    // registry is changed.
    //
    int ExitStatus = 1;
    try {
        REG_FILE File;
        std::string Error;
        bool bParsed = ParseRegFile(std::string_view((const char *)pView, cbFile), File, Error);
        if (pView != nullptr) {
            munmap(pView, cbFile);
            pView = nullptr;
        }
        if (!bParsed) {
            Reply.Err("standin: " + Command.File + ": " + Error + "; nothing was imported\n");
        } else {
            ExitStatus = ApplyImport(Command, File, Reply);
        }
    } catch (const std::bad_alloc &) {
        Reply.Err("standin: " + Command.File + ": the machine has not the memory to import it; nothing was imported\n");
        ExitStatus = 1;
    }
    if (pView != nullptr) {
        munmap(pView, cbFile);
    }
    return ExitStatus;
}

//
// The changes of a parsed file, made as one.  The file's records give way to
// the list of changes and the line of each, so that the two are not held at
// once while the registry grows.
//
int Machine::ApplyImport(const COMMAND &Command, REG_FILE &File, ReplySink &Reply)
{
    bool bTouchesService = ImportTouchesService(File);
    std::vector<STANDIN_REGISTRY_CHANGE> Changes;
    std::vector<unsigned> ChangeLines;
    Changes.reserve(File.Items.size());
    ChangeLines.reserve(File.Items.size());
    for (const REG_FILE_ITEM &Item : File.Items) {
        STANDIN_REGISTRY_CHANGE Change = {};
        switch (Item.Kind) {
        case RegItemCreateKey:
            Change.Kind = StandinRegChangeCreateKey;
            break;
        case RegItemDeleteKey:
            Change.Kind = StandinRegChangeDeleteKey;
            break;
        case RegItemSetValue:
            Change.Kind = StandinRegChangeSetValue;
            break;
        case RegItemDeleteValue:
            Change.Kind = StandinRegChangeDeleteValue;
            break;
        }
        Change.KeyPath = File.KeyPath(Item);
        Change.ValueName = Item.Kind == RegItemSetValue || Item.Kind == RegItemDeleteValue ? File.Name(Item) : u"";
        Change.Type = Item.Type;
        Change.Data = File.DataOf(Item);
        Change.Size = (ULONG)Item.Size;
        Changes.push_back(Change);
        ChangeLines.push_back(Item.Line);
    }
    std::vector<REG_FILE_ITEM>().swap(File.Items);
    ULONG Failed = 0;
    ImportsUnderWay++;
    NTSTATUS Status = StandinRegistryApplyChanges(Changes.data(), (ULONG)Changes.size(), &Failed);
    ImportsUnderWay--;
    if (!NT_SUCCESS(Status)) {
        unsigned Line = Failed < ChangeLines.size() ? ChangeLines[Failed] : 0;
        Reply.Err("standin: " + Command.File + ": line " + std::to_string(Line) + ": the registry refused the change (" +
                  StatusWords(Status) + "); nothing was imported\n");
        return 1;
    }
    return AfterImport(bTouchesService, Command, Reply);
}

//
// The driver reads its Parameters at its start only, and rewrites
// Velformation from its table at every change: an import under its service
// key while it runs waits for its next start, and a change before then
// replaces what was imported.  --restart-driver starts it again at once.
//
int Machine::AfterImport(bool TouchesService, const COMMAND &Command, ReplySink &Reply)
{
    if (!TouchesService) {
        return 0;
    }
    std::unique_lock<WriterFirstMutex> Guard(DriverLock);
    if (!DriverLoaded()) {
        if (Command.RestartDriver) {
            Reply.Err("standin: the driver Gorvane is not loaded: nothing to restart; it reads the imported "
                      "Parameters when it starts\n");
        }
        return 0;
    }
    if (!Command.RestartDriver) {
        Reply.Err("standin: the driver Gorvane runs: the imported Parameters take effect at its next start, and "
                  "any change made before then (Velfo /s, /r) replaces them; --restart-driver restarts it now\n");
        return 0;
    }
    int Status = DriverStopLocked(Reply);
    return Status != 0 ? Status : DriverStartLocked(Reply);
}

int Machine::RegExport(const COMMAND &Command, ReplySink &Reply)
{
    static const std::u16string Machine = u"\\REGISTRY\\MACHINE";
    if (Command.File != "-") {
        Reply.Err("standin: the machine writes reg export to its client only\n");
        return 2;
    }
    std::string KeyPath = RegistryKeyPath(Command.Key);
    std::u16string Top = Wide(KeyPath);
    if (Top.empty() || !StandinRegistryKeyExists(Top.c_str())) {
        Reply.Err("standin: no registry key HKLM" + KeyPath.substr(Machine.size()) + "\n");
        return 1;
    }

    //
    // The key, then each subkey with its own subkeys, in name order.  A key
    // that goes away meanwhile is left out.
    //
    std::vector<REG_EXPORT_KEY> Keys;
    std::vector<std::u16string> Pending = {StoredKeyPath(Machine, Top)};
    while (!Pending.empty()) {
        std::u16string Path = Pending.back();
        Pending.pop_back();
        REG_EXPORT_KEY Key;
        Key.Path = Path.size() > Machine.size() ? Path.substr(Machine.size() + 1) : std::u16string();
        std::vector<std::u16string> Subkeys;
        if (!NT_SUCCESS(StandinRegistryEnumerateValues(Path.c_str(), CollectValue, &Key.Values)) ||
            !NT_SUCCESS(StandinRegistryEnumerateSubkeys(Path.c_str(), CollectSubkey, &Subkeys))) {
            continue;
        }
        Keys.push_back(std::move(Key));
        for (auto It = Subkeys.rbegin(); It != Subkeys.rend(); ++It) {
            Pending.push_back(Path + u"\\" + *It);
        }
    }
    Reply.Out(WriteRegFile(Keys));
    return 0;
}

int Machine::Try(const COMMAND &Command, ReplySink &Reply)
{
    if (Command.Restore) {
        return TryRestore(Command, Reply);
    }
    if (!Command.TryLines) {
        Reply.Err("standin: the machine takes the lines of try from its client only\n");
        return 2;
    }
    bool bAllRan = true;
    //
    // Row by row, so that what the machine holds stays one row however many
    // lines come and however long the names they reach.
    //
    for (const std::string &Line : Command.Lines) {
        TRY_ROW Row;
        size_t Digits = Line.find_first_not_of("0123456789");
        std::string Number = Line.substr(0, Digits);
        if (Number.empty() || Digits == std::string::npos || (Line[Digits] != '\t' && Line[Digits] != '!')) {
            Row.Error = "a malformed request line";
        } else if (Line[Digits] == '!') {
            Row.Error = "line " + Number + ": " + Line.substr(Digits + 1);
        } else {
            std::string Rest = Line.substr(Digits + 1);
            size_t Tab = Rest.find('\t');
            if (Tab == std::string::npos) {
                Row.Error = "line " + Number + ": no TAB between the user and the path";
            } else {
                Row.User = Rest.substr(0, Tab);
                Row.Path = Rest.substr(Tab + 1);
                if (Row.User.empty()) {
                    Row.User = OwnerLoginName();
                }
                std::string Error;
                ACCOUNT As;
                bool bExplain = Command.Explain && Accounts.Find(Row.User, As) && !As.Group;
                if (bExplain) {
                    ExplainBefore(ObjectNameOfPath(Row.Path), As.Sid, Row.Explanation);
                }
                Row.Ran = OpenOne(Row.User, std::string(), Row.Path, Row.Result, Error);
                if (!Row.Ran) {
                    Row.Error = "line " + Number + ": " + Error;
                    Row.Explanation = TRY_EXPLANATION();
                } else if (bExplain) {
                    ExplainAfter(Row.Result, Row.Explanation);
                }
            }
        }
        bAllRan = bAllRan && Row.Ran;
        Reply.Out(RowText(Row, Command.Format, Command.Explain));
        //
        // A client gone under a held run: the rows stop, and the state is
        // set back here too, since this row may have changed it after the
        // held connection's end set it back.
        //
        if (Reply.Gone()) {
            if (Command.Guarded) {
                (void)EndTry(Command.RestoreState, TryGone, Command.PeerPid, Reply);
            }
            return 1;
        }
    }
    return bAllRan ? 0 : 1;
}

//
// The end of a run that leaves the machine as it found it: the network state
// set back, through the driver's port as a client sets it, when the run
// changed it.
//
int Machine::TryRestore(const COMMAND &Command, ReplySink &Reply)
{
    std::shared_lock<WriterFirstMutex> Guard(DriverLock);
    DRIVER_STATE State;
    if (!QueryDriverState(State)) {
        Reply.Err("standin: the driver is not loaded: the network state was not set back\n");
        return 1;
    }
    if (State.NetworkState == Command.RestoreState) {
        return 0;
    }
    ULONG Result = SetDriverNetworkState(Command.RestoreState);
    if (Result != 0) {
        Reply.Err("standin: cannot set the network state back to " + std::to_string(Command.RestoreState) + ": " +
                  HResultWords(Result) + "\n");
        return 1;
    }
    Reply.Err("standin: the run changed the network state to " + std::to_string(State.NetworkState) + "; set back to " +
              std::to_string(Command.RestoreState) + " (--keep-state keeps it)\n");
    return 0;
}

int Machine::EndTry(ULONG RestoreState, TRY_END How, pid_t Pid, ReplySink &Reply)
{
    std::string Who = "a run of try (pid " + std::to_string((int)Pid) + ")";
    auto Note = [this, How](const std::string &Text) {
        if (How == TryGone) {
            fprintf(stderr, "standin: %s\n", Text.c_str());
            fflush(stderr);
            std::lock_guard<std::mutex> Guard(TryNoteLock);
            TryNote = Text;
        }
    };
    std::shared_lock<WriterFirstMutex> Guard(DriverLock);
    DRIVER_STATE State;
    if (!QueryDriverState(State)) {
        if (How == TryEndedInOrder || How == TryInterrupted) {
            Reply.Err("standin: the driver is not loaded: the network state was not set back\n");
            return 1;
        }
        return 0;
    }
    if (State.NetworkState == RestoreState) {
        return 0;
    }
    ULONG Result = SetDriverNetworkState(RestoreState);
    std::string Back = std::to_string(RestoreState);
    std::string Changed = std::to_string(State.NetworkState);
    if (Result != 0) {
        std::string Text = "cannot set the network state back to " + Back + ": " + HResultWords(Result);
        Reply.Err("standin: " + Text + "\n");
        Note(Who + " ended without a word; " + Text);
        return 1;
    }
    switch (How) {
    case TryEndedInOrder:
        Reply.Err("standin: the run changed the network state to " + Changed + "; set back to " + Back +
                  " (--keep-state keeps it)\n");
        break;
    case TryInterrupted:
        Reply.Err("standin: the run was interrupted; the network state it changed to " + Changed + " is set back to " +
                  Back + "\n");
        break;
    case TryMachineStops:
        Reply.Err("standin: the machine stops under the run; the network state it changed to " + Changed +
                  " is set back to " + Back + "\n");
        break;
    case TryGone:
        Note(Who + " ended without a word; the machine set the network state it changed to " + Changed + " back to " +
             Back);
        break;
    }
    return 0;
}

//
// The number after "NAME": in a flat JSON object, or -1 when it is not there
// (or is null).
//
static int JsonNumberField(const std::string &Json, const char *pName)
{
    std::string Key = std::string("\"") + pName + "\":";
    size_t At = Json.find(Key);
    if (At == std::string::npos) {
        return -1;
    }
    At += Key.size();
    size_t End = Json.find_first_not_of("0123456789", At);
    if (End == At || End == std::string::npos || End - At > 9) {
        return -1;
    }
    return atoi(Json.substr(At, End - At).c_str());
}

//
// The held connection of a run (try --guard), for the handler of SIGINT and
// SIGTERM: it tells the machine, copies the machine's answer to standard
// error and ends the client as the signal would.  Only calls that are safe
// in a handler; the answer is awaited for at most GuardAnswerSeconds.
//
volatile sig_atomic_t TryGuardFd = -1;
constexpr int GuardAnswerSeconds = 5;

extern "C" void OnTrySignal(int Signal)
{
    int Fd = TryGuardFd;
    if (Fd >= 0) {
        static const char Interrupted[] = "interrupted";
        (void)send(Fd, Interrupted, sizeof(Interrupted), MSG_NOSIGNAL);
        static char Packet[4096];
        for (;;) {
            ssize_t cbRead = recv(Fd, Packet, sizeof(Packet), 0);
            if (cbRead <= 0 || Packet[0] == 'X') {
                break;
            }
            if (Packet[0] == 'E' || Packet[0] == 'O') {
                (void)!write(2, Packet + 1, (size_t)cbRead - 1);
            }
        }
    }
    signal(Signal, SIG_DFL);
    raise(Signal);
}

//
// Holds the network state for a run: the machine sets it back to StateBefore
// whenever the returned connection ends.  -1 (the reason written) when the
// machine does not hold it.
//
int HoldNetworkState(const std::string &State, int StateFd, uid_t Owner, int StateBefore)
{
    std::string Error;
    bool bNotRunning = false;
    int Fd =
        ControlSend(State, StateFd, Owner, {"try", "--guard", std::to_string(StateBefore)}, -1, Error, bNotRunning);
    if (Fd < 0) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return -1;
    }
    struct timeval Timeout = {GuardAnswerSeconds, 0};
    (void)setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof(Timeout));
    char Packet[64] = {};
    ssize_t cbRead = recv(Fd, Packet, sizeof(Packet) - 1, MSG_PEEK);
    if (cbRead == 6 && memcmp(Packet, "Oheld\n", 6) == 0) {
        (void)recv(Fd, Packet, sizeof(Packet), 0);
        return Fd;
    }
    //
    // Anything else is the machine's refusal, read as any answer.
    //
    if (ControlAnswer(Fd, nullptr, Error) < 0) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
    }
    return -1;
}

int TryClient(const std::string &State, const COMMAND &Command)
{
    std::string Input;
    std::string Error;
    if (!ReadWholeFile(Command.File, TryMaxInputBytes, Input, Error)) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return 2;
    }

    //
    // The lines, each checked for what the machine could not take: a line
    // that cannot run still gets its row, with the reason.
    //
    std::vector<std::string> Lines;
    size_t Start = 0;
    unsigned Number = 0;
    while (Start < Input.size()) {
        size_t End = Input.find('\n', Start);
        std::string Line = Input.substr(Start, End == std::string::npos ? End : End - Start);
        Start = End == std::string::npos ? Input.size() : End + 1;
        ++Number;
        if (!Line.empty() && Line.back() == '\r') {
            Line.pop_back();
        }
        if (Line.empty() || Line[0] == '#') {
            continue;
        }
        std::string Prefix = std::to_string(Number);
        std::u16string Wide;
        size_t Tabs = 0;
        bool bControl = false;
        for (unsigned char ch : Line) {
            Tabs += ch == '\t';
            bControl = bControl || (ch < 0x20 && ch != '\t') || ch == 0x7F;
        }
        if (Line.size() > TryMaxLineBytes) {
            Lines.push_back(Prefix + "!longer than " + std::to_string(TryMaxLineBytes) + " bytes");
        } else if (bControl) {
            Lines.push_back(Prefix + "!a control character in the line");
        } else if (!Utf8ToUtf16(Line, Wide)) {
            Lines.push_back(Prefix + "!not valid UTF-8 text");
        } else if (Tabs == 0) {
            Lines.push_back(Prefix + "!no TAB between the user and the path");
        } else if (Tabs > 1) {
            Lines.push_back(Prefix + "!more than one TAB (a path holds none)");
        } else {
            Lines.push_back(Prefix + "\t" + Line);
        }
    }

    //
    // As many requests as the lines need; at least one, so that a machine
    // that is not running is reported for an empty input too.
    //
    std::vector<std::string> Base = {"try", "--format", Command.Format, "--lines"};
    if (Command.Explain) {
        Base.push_back("--explain");
    }
    Base.push_back("--");
    size_t cbBase = 0;
    for (const std::string &Arg : Base) {
        cbBase += Arg.size() + 1;
    }
    bool bNotRunning = false;
    uid_t Owner = 0;
    int StateFd = ControlOpenState(State, Owner, Error, bNotRunning);
    if (StateFd < 0) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return 2;
    }
    //
    // A dry run notes the network state first (none without a driver) and
    // sets it back at the end.
    //
    int StateBefore = -1;
    if (!Command.KeepState) {
        std::string Status;
        if (ControlCall(State, StateFd, Owner, {"status", "--format", "json"}, Error, bNotRunning, &Status) < 0) {
            fprintf(stderr, "standin: %s\n", Error.c_str());
            close(StateFd);
            return 2;
        }
        StateBefore = JsonNumberField(Status, "network_state");
    }
    //
    // Whatever ends the run, the state is set back: the machine holds a
    // connection of the run's and sets it back when that ends, and SIGINT and
    // SIGTERM here say so to it first.
    //
    int GuardFd = -1;
    if (StateBefore >= 0) {
        GuardFd = HoldNetworkState(State, StateFd, Owner, StateBefore);
        if (GuardFd < 0) {
            close(StateFd);
            return 2;
        }
        Base.insert(Base.end() - 1, {"--guarded", std::to_string(StateBefore)});
        cbBase += strlen("--guarded") + 1 + std::to_string(StateBefore).size() + 1;
        TryGuardFd = GuardFd;
        struct sigaction Action = {};
        Action.sa_handler = OnTrySignal;
        sigemptyset(&Action.sa_mask);
        sigaddset(&Action.sa_mask, SIGINT);
        sigaddset(&Action.sa_mask, SIGTERM);
        sigaction(SIGINT, &Action, nullptr);
        sigaction(SIGTERM, &Action, nullptr);
    }
    //
    // The explained TSV's thirteen columns are named first, unless a script
    // asks for the rows alone.
    //
    if (Command.Format == "tsv" && Command.Explain && !Command.NoHeader) {
        fputs("user\tpath\tstatus\tstatus_name\treparses\tname\terror\tfilter_name\tflags\tsid\tdecision\t"
              "network_state_before\tnetwork_state_after\n",
              stdout);
        fflush(stdout);
    }
    bool bProgress = Lines.size() > TryProgressLines && isatty(2);
    int ExitStatus = 0;
    size_t Next = 0;
    do {
        std::vector<std::string> Request = Base;
        size_t cbRequest = cbBase;
        while (Next < Lines.size() && cbRequest + Lines[Next].size() + 1 <= ControlMaxPacket) {
            cbRequest += Lines[Next].size() + 1;
            Request.push_back(Lines[Next++]);
        }
        int Status = ControlCall(State, StateFd, Owner, Request, Error, bNotRunning);
        if (Status < 0) {
            fprintf(stderr, "standin: %s\n", Error.c_str());
            ExitStatus = 2;
            break;
        }
        if (Status > 1) {
            ExitStatus = Status;
            break;
        }
        ExitStatus = Status > ExitStatus ? Status : ExitStatus;
        if (bProgress) {
            fprintf(stderr, "\rstandin: try: %zu of %zu lines", Next, Lines.size());
            if (Next == Lines.size()) {
                fputc('\n', stderr);
            }
        }
    } while (Next < Lines.size());
    if (GuardFd >= 0) {
        //
        // The end in order: the machine sets the state back and says so.
        //
        sigset_t Signals, Old;
        sigemptyset(&Signals);
        sigaddset(&Signals, SIGINT);
        sigaddset(&Signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &Signals, &Old);
        TryGuardFd = -1;
        pthread_sigmask(SIG_SETMASK, &Old, nullptr);
        static const char End[] = "end";
        int Status = -1;
        if (send(GuardFd, End, sizeof(End), MSG_NOSIGNAL) == (ssize_t)sizeof(End)) {
            Status = ControlAnswer(GuardFd, nullptr, Error);
        } else {
            Error = std::string("cannot end the run: ") + strerror(errno);
            close(GuardFd);
        }
        if (Status < 0) {
            fprintf(stderr, "standin: %s\n", Error.c_str());
        }
        if (Status != 0) {
            ExitStatus = 2;
        }
    }
    close(StateFd);
    return ExitStatus;
}

int ImportClient(const std::string &State, const COMMAND &Command)
{
    std::string Error;
    int MemFd = SealedCopyOfFile(Command.File, Error);
    if (MemFd < 0) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return 1;
    }
    bool bNotRunning = false;
    uid_t Owner = 0;
    int ExitStatus = -1;
    int StateFd = ControlOpenState(State, Owner, Error, bNotRunning);
    if (StateFd >= 0) {
        std::vector<std::string> Request = {"reg", "import", "--attached"};
        if (Command.RestartDriver) {
            Request.push_back("--restart-driver");
        }
        Request.insert(Request.end(), {"--", Command.File});
        ExitStatus = ControlCallWith(State, StateFd, Owner, Request, MemFd, nullptr, Error, bNotRunning);
        close(StateFd);
    }
    close(MemFd);
    if (ExitStatus < 0) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return 2;
    }
    return ExitStatus;
}

int ExportClient(const std::string &State, const COMMAND &Command)
{
    std::string Error;
    bool bNotRunning = false;
    uid_t Owner = 0;
    int StateFd = ControlOpenState(State, Owner, Error, bNotRunning);
    if (StateFd < 0) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return 2;
    }
    const std::vector<std::string> Request = {"reg", "export", "--", Command.Key, "-"};
    if (Command.File == "-") {
        int ExitStatus = ControlCall(State, StateFd, Owner, Request, Error, bNotRunning);
        close(StateFd);
        if (ExitStatus < 0) {
            fprintf(stderr, "standin: %s\n", Error.c_str());
            return 2;
        }
        return ExitStatus;
    }
    //
    // The target is judged before the machine is asked, and again when it
    // is created, so that nothing is written where it may not be.
    //
    int DirFd = -1;
    std::string Base;
    int ExitStatus = 1;
    std::string Bytes;
    if (!CheckExportTarget(Command.File, Command.Force, StateFd, DirFd, Base, Error)) {
        fprintf(stderr, "standin: %s; nothing was written\n", Error.c_str());
    } else if ((ExitStatus = ControlCallWith(State, StateFd, Owner, Request, -1, &Bytes, Error, bNotRunning)) < 0) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        ExitStatus = 2;
    } else if (ExitStatus == 0 && !WriteExport(DirFd, Base, Command.File, Command.Force, Bytes, Error)) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        ExitStatus = 1;
    }
    if (DirFd >= 0) {
        close(DirFd);
    }
    close(StateFd);
    return ExitStatus;
}

} // namespace machine
