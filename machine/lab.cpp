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

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <standin/registry.h>

#include "control.h"
#include "daemon.h"
#include "explain.h"
#include "lab.h"
#include "regfile.h"
#include "text.h"

namespace machine
{

//
// Reads a whole file of at most Max bytes; "-" is standard input.  The
// machine reads only regular files (RegularOnly): a FIFO or a device that a
// client names could keep it waiting for ever, and a stop with it.
//
bool ReadWholeFile(const std::string &Path, size_t Max, bool RegularOnly, std::string &Bytes, std::string &Error)
{
    int Fd =
        Path == "-" && !RegularOnly ? 0 : open(Path.c_str(), O_RDONLY | O_CLOEXEC | (RegularOnly ? O_NONBLOCK : 0));
    if (Fd < 0) {
        Error = Path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    bool bDirectory = fstat(Fd, &st) == 0 && S_ISDIR(st.st_mode);
    if (bDirectory || (RegularOnly && !S_ISREG(st.st_mode))) {
        Error = Path + (bDirectory ? ": is a directory" : ": not a regular file");
        if (Fd != 0) {
            close(Fd);
        }
        return false;
    }
    if (Fd != 0) {
        (void)fcntl(Fd, F_SETFL, fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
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
// Writes a regular file, for the reason above: anything else is refused
// before it is written to.
//
bool WriteWholeFile(const std::string &Path, const std::string &Bytes, std::string &Error)
{
    int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
    if (Fd < 0) {
        Error = Path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(Fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(Fd, 0) != 0) {
        Error = Path + ": not a regular file that can be written";
        close(Fd);
        return false;
    }
    size_t Offset = 0;
    while (Offset < Bytes.size()) {
        ssize_t cbWritten = write(Fd, Bytes.data() + Offset, Bytes.size() - Offset);
        if (cbWritten < 0 && errno == EINTR) {
            continue;
        }
        if (cbWritten <= 0) {
            Error = Path + ": " + strerror(errno);
            close(Fd);
            return false;
        }
        Offset += (size_t)cbWritten;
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
    std::string Field = Text;
    for (char &ch : Field) {
        if ((unsigned char)ch < 0x20 || ch == 0x7F) {
            ch = '?';
        }
    }
    return Field;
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

std::string RowText(const TRY_ROW &Row, bool Json, bool Explain)
{
    const TRY_EXPLANATION &Why = Row.Explanation;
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
                        ",\"sid\":" + (Why.Sid.empty() ? std::string("null") : JsonText(Why.Sid)) + "}";
            } else {
                Text += "null";
            }
            Text +=
                ",\"decision\":" + JsonText(Why.Decision) + ",\"network_state_before\":" +
                (Why.StateBefore < 0 ? std::string("null") : StateField(Why.StateBefore)) +
                ",\"network_state_after\":" + (Why.StateAfter < 0 ? std::string("null") : StateField(Why.StateAfter));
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
bool ImportTouchesService(const std::vector<REG_ITEM> &Items)
{
    std::u16string Service = ServiceKeyPath;
    for (const REG_ITEM &Item : Items) {
        size_t cch = std::min(Item.KeyPath.size(), Service.size());
        bool bBelow = Item.KeyPath.size() == Service.size() ||
                      (Item.KeyPath.size() > Service.size() ? Item.KeyPath[cch] == u'\\' : Service[cch] == u'\\');
        if (bBelow && SameNameWithoutCase(Item.KeyPath.substr(0, cch), Service.substr(0, cch))) {
            return true;
        }
    }
    return false;
}

} // namespace

int Machine::RegImport(const COMMAND &Command, ReplySink &Reply)
{
    std::string Bytes;
    std::string Error;
    if (!ReadWholeFile(Command.File, RegFileMaxBytes, true, Bytes, Error)) {
        Reply.Err("standin: " + Error + "\n");
        return 1;
    }
    std::vector<REG_ITEM> Items;
    if (!ParseRegFile(Bytes, Items, Error)) {
        Reply.Err("standin: " + Command.File + ": " + Error + "; nothing was imported\n");
        return 1;
    }
    std::vector<STANDIN_REGISTRY_CHANGE> Changes;
    for (const REG_ITEM &Item : Items) {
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
        Change.KeyPath = Item.KeyPath.c_str();
        Change.ValueName = Item.Name.c_str();
        Change.Type = Item.Type;
        Change.Data = Item.Data.empty() ? nullptr : Item.Data.data();
        Change.Size = (ULONG)Item.Data.size();
        Changes.push_back(Change);
    }
    ULONG Failed = 0;
    NTSTATUS Status = StandinRegistryApplyChanges(Changes.data(), (ULONG)Changes.size(), &Failed);
    if (!NT_SUCCESS(Status)) {
        unsigned Line = Failed < Items.size() ? Items[Failed].Line : 0;
        Reply.Err("standin: " + Command.File + ": line " + std::to_string(Line) +
                  ": the registry refused the change (" + StatusWords(Status) + "); nothing was imported\n");
        return 1;
    }
    return AfterImport(ImportTouchesService(Items), Command, Reply);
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
    std::unique_lock<std::shared_mutex> Guard(DriverLock);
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
    std::string Bytes = WriteRegFile(Keys);
    if (Command.File == "-") {
        Reply.Out(Bytes);
        return 0;
    }
    std::string Error;
    if (!WriteWholeFile(Command.File, Bytes, Error)) {
        Reply.Err("standin: " + Error + "\n");
        return 1;
    }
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
    bool bJson = Command.Format == "json";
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
        Reply.Out(RowText(Row, bJson, Command.Explain));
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
    std::shared_lock<std::shared_mutex> Guard(DriverLock);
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

int TryClient(const std::string &State, const COMMAND &Command)
{
    std::string Input;
    std::string Error;
    if (!ReadWholeFile(Command.File, TryMaxInputBytes, false, Input, Error)) {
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
    if (StateBefore >= 0 && ExitStatus < 2) {
        int Status =
            ControlCall(State, StateFd, Owner, {"try", "--restore", std::to_string(StateBefore)}, Error, bNotRunning);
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

} // namespace machine
