/*++

Module Name:

    handlers.cpp

Abstract:

    The commands that the daemon carries out for its clients: the driver
    service, opens, servers, the registry and the accounts.

    Exit statuses: 0 done; 1 the thing asked for failed or is missing (an
    open that failed, a missing registry key or value, a driver that did not
    start); 2 a usage or machine error (an unknown account, a bad path).

--*/

#include <dirent.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <standin/registry.h>

#include "daemon.h"
#include "gorvaneshared.h"
#include "platform.h"
#include "records.h"
#include "statedir.h"
#include "text.h"

namespace machine
{

namespace
{

// Each command is turned into calls on the driver, the registry, the account table or the network
// volume's folder, with text going to a ReplySink and the exit status coming back as the return
// value. Execute picks the method. DriverLock orders the work: start and stop hold it exclusively,
// OpenOne holds it shared, and Status only tries for it. A start records the leak count that the
// later stop compares with. The registry commands turn the key into a path and then into UTF-16
// before they call the registry. Status decodes the driver's table and the stored value into
// records and compares those, not raw bytes.
void PutDword(std::vector<unsigned char> &Data, ULONG Value)
{
    for (int i = 0; i < 4; ++i) {
        Data.push_back((unsigned char)(Value >> (8 * i)));
    }
}

// Puts the strings one after another as UTF-16, low byte first, each followed by its own
// terminator. Nothing is added after the last one, so a single string comes out as plain REG_SZ
// data.
std::vector<unsigned char> MultiString(std::initializer_list<const char16_t *> Strings)
{
    std::vector<unsigned char> Data;
    auto Put = [&Data](char16_t ch) {
        Data.push_back((unsigned char)ch);
        Data.push_back((unsigned char)(ch >> 8));
    };
    for (const char16_t *pString : Strings) {
        for (; *pString != u'\0'; ++pString) {
            Put(*pString);
        }
        Put(u'\0');
    }
    return Data;
}

// The value is laid out by PutDword byte by byte, so the stored form does not depend on the host's
// byte order: 258 becomes 02 01 00 00.
NTSTATUS SetDword(const std::u16string &Key, const char16_t *Name, ULONG Value)
{
    std::vector<unsigned char> Data;
    PutDword(Data, Value);
    return StandinRegistrySetValue(Key.c_str(), Name, REG_DWORD, Data.data(), (ULONG)Data.size());
}

// Going through MultiString with one string makes the terminator part of the stored size:
// "Gorvane" has 7 characters and is written as 8 units, 16 bytes. Type is the caller's, so REG_SZ
// and REG_EXPAND_SZ share this path.
NTSTATUS SetString(const std::u16string &Key, const char16_t *Name, ULONG Type, const char16_t *Text)
{
    std::vector<unsigned char> Data = MultiString({Text});
    return StandinRegistrySetValue(Key.c_str(), Name, Type, Data.data(), (ULONG)Data.size());
}

// Collects the lines that AppendValueLine makes. The enumeration hands its callback one untyped
// pointer, and this is what it points to.
struct VALUE_LINES {
    std::string Text;
};

// Has the signature of the enumeration callback, but RegQuery also calls it directly for a single
// value, so that both forms of the query print alike. Context must point to a VALUE_LINES.
VOID AppendValueLine(PVOID Context, PCWSTR ValueName, ULONG Type, const VOID *Data, ULONG Size)
{
    VALUE_LINES *pLines = (VALUE_LINES *)Context;
    std::string Name = Utf16ToUtf8(ValueName);
    std::string DataText = RegistryDataText(Type, (const unsigned char *)Data, Size);
    // The default value has an empty name and would otherwise leave a line that starts with a
    // blank.
    pLines->Text += (Name.empty() ? std::string("(default)") : Name) + " " + RegistryTypeName(Type);
    // A value without data ends after its type name, with no trailing space.
    if (!DataText.empty()) {
        pLines->Text += " " + DataText;
    }
    pLines->Text += "\n";
}

//
// The name of a value as it is stored, found without regard to case (the
// name asked for when the value went away meanwhile).
//
struct NAME_SEARCH {
    std::u16string Wanted;
    std::u16string Found;
};

// Enumeration callback that looks at names only. It does not stop at a match, and leaves Found
// alone when nothing matches.
VOID MatchValueName(PVOID Context, PCWSTR ValueName, ULONG, const VOID *, ULONG)
{
    NAME_SEARCH *pSearch = (NAME_SEARCH *)Context;
    if (SameNameWithoutCase(ValueName, pSearch->Wanted)) {
        pSearch->Found = ValueName;
    }
}

// Enumerates the whole key and lets MatchValueName pick the stored spelling. It serves display
// only; the reads and writes use the name as asked.
std::u16string StoredValueName(const std::u16string &Key, const std::u16string &Value)
{
    NAME_SEARCH Search;
    Search.Wanted = Value;
    // Set before the enumeration, whose status is ignored: if it fails or finds nothing, the
    // caller still gets a usable name.
    Search.Found = Value;
    (void)StandinRegistryEnumerateValues(Key.c_str(), MatchValueName, &Search);
    return Search.Found;
}

// Shortens a full path for messages: \REGISTRY\MACHINE\SYSTEM becomes HKLM\SYSTEM. The prefix is
// cut by its length without being compared, so KeyPath must begin with it; substr throws on a path
// shorter than those 17 characters.
std::string HklmName(const std::string &KeyPath)
{
    static const std::string Machine = "\\REGISTRY\\MACHINE";
    return "HKLM" + KeyPath.substr(Machine.size());
}

//
// A value of a key as its type and bytes.  The value may change between
// the call that sizes it and the one that reads it; it is asked again until
// it fits.
//
NTSTATUS QueryValueBytes(const std::u16string &Key, const char16_t *pName, ULONG &Type,
                         std::vector<unsigned char> &Data)
{
    ULONG cbData = 0;
    // Asks for the size with no buffer. A value with no data needs no second call if this one
    // succeeds, and Data then stays empty.
    NTSTATUS Status = StandinRegistryQueryValue(Key.c_str(), pName, &Type, nullptr, 0, &cbData);
    Data.clear();
    // Each round takes the size that the last call reported, so a value that grew in between costs
    // one more round. Any other status ends the loop, a value deleted meanwhile included.
    while (Status == STATUS_BUFFER_TOO_SMALL) {
        Data.resize(cbData);
        Status = StandinRegistryQueryValue(Key.c_str(), pName, &Type, Data.data(), (ULONG)Data.size(), &cbData);
    }
    if (NT_SUCCESS(Status)) {
        // The value may have shrunk since it was sized: with 40 bytes reserved and 24 read, the 16
        // behind them are cut off. After a failure Data may still hold filler bytes, so callers
        // must look at the status first.
        Data.resize(std::min<size_t>(Data.size(), cbData));
    }
    return Status;
}

} // namespace

//
// The service key as driver/gorvane.inf installs it: a file-system driver
// (Type 2) started by the system at boot (Start 1) in the load-order group of
// virtualization filters, which needs the Filter Manager, with one instance
// at the INF's altitude.  Written only into a registry that held no keys (a
// first start, or --new-registry), so that changes an administrator makes
// stay, a deleted service key included: the driver then does not start, as
// on the platform.  The driver makes its Parameters subkey itself.
//
bool Machine::EnsureServiceKey(ReplySink &Log)
{
    std::u16string Key = ServiceKeyPath;
    // Both cases count as success: an older registry is left as it is, and a key that exists is
    // not written over.
    if (!RegistryIsNew || StandinRegistryKeyExists(Key.c_str())) {
        return true;
    }
    std::u16string Instances = Key + u"\\Instances";
    std::u16string Instance = Instances + u"\\Gorvane Instance";
    std::vector<unsigned char> DependOn = MultiString({u"FltMgr", u""});
    DependOn.resize(DependOn.size() - 2); // one terminator for the list
    NTSTATUS Statuses[] = {
        SetDword(Key, u"Type", 2),
        SetDword(Key, u"Start", 1),
        SetDword(Key, u"ErrorControl", 1),
        SetString(Key, u"ImagePath", REG_EXPAND_SZ, u"system32\\drivers\\gorvane.sys"),
        SetString(Key, u"DisplayName", REG_SZ, u"Gorvane"),
        SetString(Key, u"Description", REG_SZ, u"Gorvane network open redirection filter"),
        SetString(Key, u"Group", REG_SZ, u"FSFilter Virtualization"),
        StandinRegistrySetValue(Key.c_str(), u"DependOnService", REG_MULTI_SZ, DependOn.data(), (ULONG)DependOn.size()),
        SetDword(Key, u"SupportedFeatures", 3),
        SetString(Instances, u"DefaultInstance", REG_SZ, u"Gorvane Instance"),
        SetString(Instance, u"Altitude", REG_SZ, u"137500"),
        SetDword(Instance, u"Flags", 0),
    };
    // All the writes have been tried by now, since the array's initializers run in order and do
    // not stop at a failure. Only the first failure is reported, and values already written stay.
    for (NTSTATUS Status : Statuses) {
        if (!NT_SUCCESS(Status)) {
            Log.Err("standin: cannot write the service key: " + StatusWords(Status) + "\n");
            return false;
        }
    }
    return true;
}

//
// A stored chain with each repeat of a filter name and SID folded into its
// first record (whose flags it takes), as the driver's load makes it.
//
std::vector<unsigned char> FoldRepeats(const std::vector<unsigned char> &Chain)
{
    // How the chain ended is not looked at here; whatever records could be decoded are folded.
    CHAIN_END End;
    std::vector<DECODED_RECORD> Records = DecodeChain(Chain.data(), Chain.size(), End);
    std::unordered_map<std::u16string, size_t> First;
    std::vector<DECODED_RECORD> Folded;
    for (const DECODED_RECORD &Record : Records) {
        // The name's length goes first so that the name and the SID behind it cannot run into each
        // other: without it, a longer name with a shorter SID could give the same key.
        // Upper-casing makes names that differ in case only count as repeats.
        std::u16string Key(1, (char16_t)Record.FilterName.size());
        for (char16_t ch : Record.FilterName) {
            Key.push_back((char16_t)RtlUpcaseUnicodeChar(ch));
        }
        Key.append(Record.Sid.begin(), Record.Sid.end());
        // The index is stored only if the key is new; for a repeat, emplace leaves the map alone
        // and returns the first record's entry.
        auto Found = First.emplace(Key, Folded.size());
        if (Found.second) {
            Folded.push_back(Record);
        } else {
            // Only the flags move. The first record keeps its place, its spelling and its reparse
            // name, and with three repeats the flags of the third are the ones that stay.
            Folded[Found.first->second].Flags = Record.Flags;
        }
    }
    //
    // Written back as a chain of the same records (header and data), so that
    // SameEntries compares it as it compares any other.
    //
    std::vector<unsigned char> Out;
    for (size_t i = 0; i < Folded.size(); ++i) {
        const DECODED_RECORD &R = Folded[i];
        size_t Start = Out.size();
        // Five 16-bit words: the distance to the next record, the flags, then the lengths of the
        // two names and the SID in bytes. A filter name of 5 characters is entered as 10. The
        // first word starts as 0 because the padded length is not known until the data is written.
        USHORT Header[5] = {0, (USHORT)R.Flags, (USHORT)(R.FilterName.size() * 2), (USHORT)(R.ReparseName.size() * 2),
                            (USHORT)R.Sid.size()};
        for (USHORT Word : Header) {
            Out.push_back((unsigned char)Word);
            Out.push_back((unsigned char)(Word >> 8));
        }
        for (const std::u16string *pName : {&R.FilterName, &R.ReparseName}) {
            for (char16_t ch : *pName) {
                Out.push_back((unsigned char)ch);
                Out.push_back((unsigned char)(ch >> 8));
            }
        }
        Out.insert(Out.end(), R.Sid.begin(), R.Sid.end());
        // Only a record with a successor is padded and has its first word filled in, low byte
        // first. The last one keeps its 0, which marks the end of the chain.
        if (i + 1 < Folded.size()) {
            size_t Padded = (Out.size() - Start + 9) & ~(size_t)7;
            Out.resize(Start + Padded, 0);
            Out[Start] = (unsigned char)Padded;
            Out[Start + 1] = (unsigned char)(Padded >> 8);
        }
    }
    return Out;
}

//
// The bytes of a stored chain that lie behind its last record and its
// padding, which the driver's load does not take (0 for none).
//
size_t BytesBehindChain(const std::vector<unsigned char> &Chain)
{
    CHAIN_END End;
    std::vector<DECODED_RECORD> Records = DecodeChain(Chain.data(), Chain.size(), End);
    // The end of the last record can be told only if the chain closed with a zero link and that
    // record is complete. In the other cases 0 means that nothing can be said, not that the whole
    // value was used.
    if (Records.empty() || End != ChainEndsAtZero || !Records.back().Whole) {
        return 0;
    }
    size_t cbTaken = Records.back().Offset + Records.back().PaddedSize;
    // With the last record at offset 40 and a padded size of 32, a value of 80 bytes has 8 left
    // over. A value may also stop short of the padding, at 70 bytes say; the comparison keeps the
    // unsigned subtraction from wrapping then.
    return cbTaken < Chain.size() ? Chain.size() - cbTaken : 0;
}

// The returned number is the command's exit status. The methods called take the locks they need,
// so none is held here.
int Machine::Execute(const COMMAND &Command, ReplySink &Reply)
{
    switch (Command.Kind) {
    case CommandDriverStart:
        return DriverStart(Reply);
    case CommandDriverStop:
        return DriverStop(Reply);
    case CommandOpen:
        return Open(Command, Reply);
    case CommandServer:
        return Server(Command, Reply);
    case CommandRegQuery:
        return RegQuery(Command, Reply);
    case CommandRegSet:
        return RegSet(Command, Reply);
    case CommandRegDelete:
        return RegDelete(Command, Reply);
    case CommandAccountList:
        return AccountList(Reply);
    case CommandAccountAdd:
        return AccountAdd(Command, Reply);
    case CommandStatus:
        return Status(Command, Reply);
    case CommandRegImport:
        return RegImport(Command, Reply);
    case CommandRegExport:
        return RegExport(Command, Reply);
    case CommandTry:
        return Try(Command, Reply);
    // These are named although they do nothing here; they leave the switch and get the refusal
    // below, with status 2.
    case CommandStart:
    case CommandStop:
    case CommandRegCheck: // the client's own work (regcheck.cpp)
    case CommandRegDiff:
        break;
    }
    Reply.Err("standin: the machine does not take that command\n");
    return 2;
}

// Waits for the opens in progress to finish, as they hold the lock shared. The work is in
// DriverStartLocked, which takes no lock itself and so can be called by code that already holds
// this one exclusively.
int Machine::DriverStart(ReplySink &Reply)
{
    std::unique_lock<WriterFirstMutex> Guard(DriverLock);
    return DriverStartLocked(Reply);
}

// The exclusive lock ensures that no open made through OpenOne is still inside the driver while it
// is unloaded.
int Machine::DriverStop(ReplySink &Reply)
{
    std::unique_lock<WriterFirstMutex> Guard(DriverLock);
    return DriverStopLocked(Reply);
}

// The caller must hold DriverLock exclusively. The checks come first, so a refused start changes
// neither DriverState nor the leak count.
int Machine::DriverStartLocked(ReplySink &Reply)
{
    // A second start has to end here: further down it would replace the leak count taken before
    // the first one with a count that includes what the running driver holds.
    if (DriverLoaded()) {
        Reply.Err("standin: the driver Gorvane is loaded already\n");
        return 1;
    }
    if (Options.DriverModule.empty()) {
        Reply.Err("standin: the machine runs without a driver module (--no-driver)\n");
        return 1;
    }
    struct stat st;
    if (stat(Options.DriverModule.c_str(), &st) != 0) {
        Reply.Err("standin: driver module " + Options.DriverModule + " not found\n");
        return 1;
    }
    //
    // The Filter Manager loads a filter by its service key; without it the
    // platform would not load the driver at all.
    //
    if (!StandinRegistryKeyExists(ServiceKeyPath)) {
        Reply.Err("standin: the driver Gorvane did not start: its service key "
                  "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Gorvane is gone, and the platform loads no "
                  "filter without it (import the key again)\n");
        return 1;
    }
    // Has to be taken before LoadDriver, or whatever the load leaves behind would be part of the
    // baseline. It is kept in the machine because DriverStopLocked measures against the same
    // number.
    LeaksBeforeDriver = LeakCount();
    // Set before the load so that Status can report a start in progress without waiting for
    // DriverLock.
    DriverState = DriverStarting;
    NTSTATUS Status = LoadDriver(Options.DriverModule);
    // Both outcomes replace DriverStarting; if it stayed, Status would go on answering that the
    // driver is starting.
    DriverState = NT_SUCCESS(Status) ? DriverRunning : DriverNotLoaded;
    if (!NT_SUCCESS(Status)) {
        Reply.Err("standin: the driver Gorvane did not start: " + StatusWords(Status) + "\n");
        //
        // A failed start must undo itself completely.
        //
        if (LeakCount() > LeaksBeforeDriver) {
            Reply.Err("standin: left over after the failed start:\n" + DescribeLeaks());
        }
        return 1;
    }
    return 0;
}

// The caller must hold DriverLock exclusively. Needs the leak count that DriverStartLocked took
// for this load.
int Machine::DriverStopLocked(ReplySink &Reply)
{
    if (!DriverLoaded()) {
        Reply.Err("standin: the driver Gorvane is not loaded\n");
        return 1;
    }
    NTSTATUS Status = UnloadDriver();
    // A driver that refuses to unload is still there, so DriverState changes only on success.
    if (NT_SUCCESS(Status)) {
        DriverState = DriverNotLoaded;
    }
    if (!NT_SUCCESS(Status)) {
        Reply.Err("standin: the driver Gorvane refused to stop: " + StatusWords(Status) + "\n");
        return 1;
    }
    // The driver is stopped at this point even though the command returns 1; the status tells of
    // the objects left over, and another stop would find no driver loaded.
    if (LeakCount() > LeaksBeforeDriver) {
        Reply.Err("standin: left over after the driver stopped:\n" + DescribeLeaks());
        return 1;
    }
    return 0;
}

// False means that the request itself was bad: Error is set and no open was made. True means only
// that the open was carried out; whether it succeeded is in Result.Status.
bool Machine::OpenOne(const std::string &AsName, const std::string &OwnerName, const std::string &Path,
                      OPEN_RESULT &Result, std::string &Error)
{
    ACCOUNT As;
    if (!Accounts.Find(AsName, As)) {
        Error = "unknown account '" + AsName + "'";
        return false;
    }
    if (As.Group) {
        Error = As.Name + " is a group; a process runs as a user";
        return false;
    }
    // Without an owner name the user who opens is also the owner. An owner that is named may be a
    // group, unlike the account that opens.
    ACCOUNT Owner = As;
    if (!OwnerName.empty() && !Accounts.Find(OwnerName, Owner)) {
        Error = "unknown account '" + OwnerName + "'";
        return false;
    }

    std::string ObjectName = ObjectNameOfPath(Path);
    std::u16string Name;
    // Kernel strings count their length in bytes in 16 bits, so the limit is 65534 bytes: 32767
    // characters pass, 32768 do not. An empty object name means that the path had no form that
    // could be converted.
    if (ObjectName.empty() || !Utf8ToUtf16(ObjectName, Name) || Name.size() * sizeof(WCHAR) > MAXUSHORT - 1) {
        Error = "bad path '" + Path +
                "': give an object name (\\Device\\Mup\\srv\\docs\\a.txt, \\??\\C:\\x) or a UNC path "
                "(\\\\srv\\docs\\a.txt)";
        return false;
    }

    //
    // The administrator's processes carry the Administrators group.
    //
    std::vector<std::vector<unsigned char>> Groups;
    ACCOUNT Administrators;
    // Compares the name found in the account table, not the text the client typed. If there is no
    // Administrators account, the open goes ahead without the group.
    if (strcasecmp(As.Name.c_str(), "Administrator") == 0 && Accounts.Find("Administrators", Administrators)) {
        Groups.push_back(Administrators.Sid);
    }

    // Taken only now, so that lookups and bad requests do not wait for a driver start. Shared mode
    // lets opens run side by side while keeping the driver from being loaded or unloaded under
    // them.
    std::shared_lock<WriterFirstMutex> Guard(DriverLock);
    Result = OpenAs(Name, As.Sid, Owner.Sid, Groups);
    return true;
}

// Keeps the two kinds of failure apart: a request that OpenOne rejects gives 2 and an error text,
// a failed open gives 1 and still prints its result line.
int Machine::Open(const COMMAND &Command, ReplySink &Reply)
{
    OPEN_RESULT Result;
    std::string Error;
    // A client that names no user opens as the account that OwnerLoginName gives.
    if (!OpenOne(Command.As.empty() ? OwnerLoginName() : Command.As, Command.Owner, Command.Path, Result, Error)) {
        Reply.Err("standin: " + Error + "\n");
        return 2;
    }
    // One line: the status, the number of reparses and the last name the open reached, in that
    // order.
    Reply.Out(StatusWords(Result.Status) + " " + std::to_string(Result.Reparses) + " " + Utf16ToUtf8(Result.LastName) +
              "\n");
    return NT_SUCCESS(Result.Status) ? 0 : 1;
}

int Machine::Server(const COMMAND &Command, ReplySink &Reply)
{
    // readdir returns "." and ".." like other entries, so without this check both would be found
    // as servers. A name with a separator could not be a single folder.
    if (Command.Name.find_first_of("\\/") != std::string::npos || Command.Name == "." || Command.Name == "..") {
        Reply.Err("standin: bad server name '" + Command.Name + "'\n");
        return 2;
    }
    //
    // A server is a folder of the network volume, found without regard to
    // case.
    //
    std::string Mup = StatePath(Options.State, VolumesDirName) + "/mup";
    bool bFound = false;
    // A folder that cannot be opened is treated like an empty one: the server is then reported as
    // missing.
    if (DIR *pDir = opendir(Mup.c_str())) {
        while (struct dirent *pEntry = readdir(pDir)) {
            std::u16string Left = Wide(pEntry->d_name);
            // Wide gives an empty string for text it cannot convert. Skipping those entries keeps
            // an unreadable folder name from matching a server name that is unreadable too.
            bFound = bFound || (!Left.empty() && SameNameWithoutCase(Left, Wide(Command.Name)));
        }
        closedir(pDir);
    }
    if (!bFound) {
        Reply.Err("standin: no server '" + Command.Name + "' on \\Device\\Mup\n");
        return 1;
    }
    SetServerReachable(Wide(Command.Name), Command.Up);
    return 0;
}

// Without a value name it lists the whole key, otherwise it prints one value. Anything missing or
// unreadable gives 1.
int Machine::RegQuery(const COMMAND &Command, ReplySink &Reply)
{
    std::string KeyPath = RegistryKeyPath(Command.Key);
    std::u16string Key = Wide(KeyPath);
    std::u16string Value = Wide(Command.Value);
    if (Key.empty() || !StandinRegistryKeyExists(Key.c_str())) {
        Reply.Err("standin: no registry key " + HklmName(KeyPath) + "\n");
        return 1;
    }
    VALUE_LINES Lines;
    // HasValue is asked rather than whether the name is empty, because an empty name is a valid
    // request for the key's default value.
    if (!Command.HasValue) {
        NTSTATUS Status = StandinRegistryEnumerateValues(Key.c_str(), AppendValueLine, &Lines);
        if (!NT_SUCCESS(Status)) {
            Reply.Err("standin: cannot read " + HklmName(KeyPath) + ": " + StatusWords(Status) + "\n");
            return 1;
        }
        //
        // The key first, as the platform's reg query names it, and a line
        // that says so when it holds no value.
        //
        static const std::string Machine = "\\REGISTRY\\MACHINE";
        Reply.Out("HKEY_LOCAL_MACHINE" + KeyPath.substr(Machine.size()) + "\n" +
                  (Lines.Text.empty() ? std::string("(no values)\n") : Lines.Text));
        return 0;
    }
    ULONG Type = 0;
    std::vector<unsigned char> Data;
    NTSTATUS Status = QueryValueBytes(Key, Value.c_str(), Type, Data);
    // A missing value gets its own message; the exit status is the same as for other read
    // failures.
    if (Status == STATUS_OBJECT_NAME_NOT_FOUND) {
        Reply.Err("standin: no value '" + Command.Value + "' in " + HklmName(KeyPath) + "\n");
        return 1;
    }
    if (!NT_SUCCESS(Status)) {
        Reply.Err("standin: cannot read " + HklmName(KeyPath) + ": " + StatusWords(Status) + "\n");
        return 1;
    }
    // Shows the name as stored, not as typed. The lookup is a separate call after the read, so if
    // the value goes away in between, the typed name is shown with the data already read.
    AppendValueLine(&Lines, StoredValueName(Key, Value).c_str(), Type, Data.data(), (ULONG)Data.size());
    Reply.Out(Lines.Text);
    return 0;
}

// Unlike RegQuery and RegDelete, it does not ask first whether the key exists; that is left to the
// registry call and its status.
int Machine::RegSet(const COMMAND &Command, ReplySink &Reply)
{
    std::string KeyPath = RegistryKeyPath(Command.Key);
    std::u16string Key = Wide(KeyPath);
    std::u16string Value = Wide(Command.Value);
    // An empty value name is allowed, as it stands for the default value. Only a name that had
    // text and lost it in the conversion is rejected, so that it is not mistaken for the default
    // one.
    if (Key.empty() || (Value.empty() && !Command.Value.empty())) {
        Reply.Err("standin: the key or value name is not valid UTF-8\n");
        return 2;
    }
    // Empty data is passed as a null pointer with size 0, since what data() returns for an empty
    // vector is not specified.
    NTSTATUS Status =
        StandinRegistrySetValue(Key.c_str(), Value.c_str(), Command.Type,
                                Command.Data.empty() ? nullptr : Command.Data.data(), (ULONG)Command.Data.size());
    if (!NT_SUCCESS(Status)) {
        Reply.Err("standin: cannot set '" + Command.Value + "' in " + HklmName(KeyPath) + ": " + StatusWords(Status) +
                  "\n");
        return 1;
    }
    return 0;
}

// Removes one value and leaves the key in place, even when that was its last value.
int Machine::RegDelete(const COMMAND &Command, ReplySink &Reply)
{
    std::string KeyPath = RegistryKeyPath(Command.Key);
    std::u16string Key = Wide(KeyPath);
    std::u16string Value = Wide(Command.Value);
    if (Key.empty() || !StandinRegistryKeyExists(Key.c_str())) {
        Reply.Err("standin: no registry key " + HklmName(KeyPath) + "\n");
        return 1;
    }
    NTSTATUS Status = StandinRegistryDeleteValue(Key.c_str(), Value.c_str());
    if (Status == STATUS_OBJECT_NAME_NOT_FOUND) {
        Reply.Err("standin: no value '" + Command.Value + "' in " + HklmName(KeyPath) + "\n");
        return 1;
    }
    if (!NT_SUCCESS(Status)) {
        Reply.Err("standin: cannot delete '" + Command.Value + "' in " + HklmName(KeyPath) + ": " +
                  StatusWords(Status) + "\n");
        return 1;
    }
    return 0;
}

// The lines have the same form as the one AccountAdd prints: name, kind, SID.
int Machine::AccountList(ReplySink &Reply)
{
    std::string Text;
    for (const ACCOUNT &Account : Accounts.List()) {
        Text += Account.Name + " " + (Account.Group ? "group" : "user") + " " + Account.SidText + "\n";
    }
    Reply.Out(Text);
    return 0;
}

// What is wrong with the request's form is found before the table is touched and gives 2; a
// refusal by the table itself gives 1 with the table's own text.
int Machine::AccountAdd(const COMMAND &Command, ReplySink &Reply)
{
    if (!AccountTable::ValidName(Command.Name)) {
        Reply.Err("standin: '" + Command.Name + "' is not a valid account name\n");
        return 2;
    }
    ACCOUNT Account;
    std::string Error;
    // The canonical form is used only as a test here; the text as given goes on to AddWithSid.
    if (!Command.SidText.empty() && AccountTable::CanonicalSid(Command.SidText).empty()) {
        Reply.Err("standin: '" + Command.SidText + "' is not a SID (S-1-5-21-...)\n");
        return 2;
    }
    bool bAdded = Command.SidText.empty()
                      ? Accounts.Add(Command.Name, Command.Group, Account, Error)
                      : Accounts.AddWithSid(Command.Name, Command.Group, Command.SidText, Account, Error);
    if (!bAdded) {
        Reply.Err("standin: " + Error + "\n");
        return 1;
    }
    // Printed from the filled-in account, so a client that gave no SID learns which one was
    // assigned.
    Reply.Out(Account.Name + " " + (Account.Group ? "group" : "user") + " " + Account.SidText + "\n");
    return 0;
}

namespace
{

//
// Whether two chains hold the same entries in the same order: names without
// regard to case (the table keeps them upper-cased, a stored value need not),
// the three flags, the SID.
//
bool SameEntries(const std::vector<unsigned char> &Left, const std::vector<unsigned char> &Right)
{
    // The ends are not compared, so bytes behind the last record make no difference here; Status
    // asks BytesBehindChain about those. Two empty chains are equal, which makes an empty table
    // match a stored value that is missing.
    CHAIN_END LeftEnd, RightEnd;
    std::vector<DECODED_RECORD> A = DecodeChain(Left.data(), Left.size(), LeftEnd);
    std::vector<DECODED_RECORD> B = DecodeChain(Right.data(), Right.size(), RightEnd);
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t i = 0; i < A.size(); ++i) {
        // An incomplete record equals nothing, not even an identical incomplete one. Flag bits
        // outside RPF_VALID_FLAGS are ignored, while SIDs must agree byte for byte.
        if (!A[i].Whole || !B[i].Whole || !SameNameWithoutCase(A[i].FilterName, B[i].FilterName) ||
            !SameNameWithoutCase(A[i].ReparseName, B[i].ReparseName) ||
            (A[i].Flags & RPF_VALID_FLAGS) != (B[i].Flags & RPF_VALID_FLAGS) || A[i].Sid != B[i].Sid) {
            return false;
        }
    }
    return true;
}

} // namespace

//
// The machine and its driver as an administrator asks of a filter and a
// service.  The altitude is the service's default instance's, as the INF
// installs it; the drift compares the table's persistent entries with the
// stored Velformation, record for record.
//
int Machine::Status(const COMMAND &Command, ReplySink &Reply)
{
    // Any format other than "json" gives the text form.
    bool bJson = Command.Format == "json";
    std::u16string Parameters = std::u16string(ServiceKeyPath) + u"\\Parameters";
    std::u16string Instance = std::u16string(ServiceKeyPath) + u"\\Instances\\Gorvane Instance";

    std::string Pid = std::to_string((int)getpid());

    //
    // A start holds DriverLock for as long as it loads; status answers at
    // once meanwhile, saying that the driver is starting.
    //
    std::shared_lock<WriterFirstMutex> Guard(DriverLock, std::defer_lock);
    // try_lock returns at once instead of queueing behind a start. Once taken, the shared lock is
    // held until the method returns, so the driver cannot be unloaded between the queries below
    // and they describe the same load.
    if (DriverState == DriverStarting || !Guard.try_lock()) {
        if (bJson) {
            Reply.Out("{\"running\":true,\"pid\":" + Pid + ",\"state\":" + JsonText(Options.State) +
                      ",\"driver\":\"starting\"}\n");
        } else {
            Reply.Out("running pid " + Pid + " state " + Options.State + "\n" + "driver Gorvane starting\n");
        }
        return 0;
    }
    bool bLoaded = DriverLoaded();
    // Its fields count only when bState is true; without a loaded driver nothing is queried.
    DRIVER_STATE State;
    bool bState = bLoaded && QueryDriverState(State);
    std::vector<std::u16string> Volumes = bLoaded ? DriverVolumes() : std::vector<std::u16string>();
    std::vector<unsigned char> Table;
    // True asks for the persistent entries only, which are the ones comparable with the stored
    // value. The warnings further down ask again with false for the whole table.
    bool bTable = bLoaded && QueryDriverEntries(true, Table);

    //
    // An import holds the registry while it is made: status answers at once
    // with what the driver says, and reads the stored values next time.
    //
    bool bImporting = ImportsUnderWay > 0;
    ULONG Type = 0;
    std::vector<unsigned char> Data;
    std::string Altitude;
    // bImporting is tested first so that the registry is not touched during an import. A value of
    // another type is treated like a missing one.
    if (!bImporting && NT_SUCCESS(QueryValueBytes(Instance, u"Altitude", Type, Data)) &&
        (Type == REG_SZ || Type == REG_EXPAND_SZ)) {
        Altitude = RegistryDataText(Type, Data.data(), Data.size());
    }
    // The value -1 stands for not stored, not readable or of the wrong type or size, which keeps
    // it apart from a stored 0.
    long StoredMode = -1;
    if (!bImporting && NT_SUCCESS(QueryValueBytes(Parameters, u"FilterMode", Type, Data)) && Type == REG_DWORD &&
        Data.size() == 4) {
        // Put together low byte first, the reverse of PutDword: 02 01 00 00 gives 2 + 256 = 258.
        StoredMode = (long)((ULONG)Data[0] | (ULONG)Data[1] << 8 | (ULONG)Data[2] << 16 | (ULONG)Data[3] << 24);
    }
    std::vector<unsigned char> Stored;
    bool bStored =
        !bImporting && NT_SUCCESS(QueryValueBytes(Parameters, u"Velformation", Type, Stored)) && Type == REG_BINARY;
    // A value of the wrong type or a failed read can leave bytes in the buffer. Emptied, it
    // compares as a chain without records, so a table with persistent entries then differs from it
    // and an empty table does not.
    if (!bStored) {
        Stored.clear();
    }
    size_t cbBehind = bStored ? BytesBehindChain(Stored) : 0;
    // Bytes behind the chain count as a difference even when all records agree, because they are
    // in the stored value and not in the table.
    bool bDrift = bTable && (!SameEntries(Table, Stored) || cbBehind != 0);
    //
    // A stored value that repeats an entry's filter name and SID is what the
    // table holds once the repeats are folded as the load folds them.
    //
    bool bRepeats = bDrift && cbBehind == 0 && SameEntries(Table, FoldRepeats(Stored));
    if (bImporting) {
        bTable = false; // nothing to compare the table with
    }

    std::string Driver = bLoaded ? "loaded" : "not loaded";
    std::string Note;
    {
        // TryNote has a lock of its own, held just for the copy, so the text can be put together
        // later without it.
        std::lock_guard<std::mutex> NoteGuard(TryNoteLock);
        Note = TryNote;
    }
    //
    // Entries the driver took that can never match or never open.
    //
    std::vector<std::string> Warnings;
    std::vector<unsigned char> Whole;
    if (bLoaded && QueryDriverEntries(false, Whole)) {
        CHAIN_END End;
        for (const DECODED_RECORD &Entry : DecodeChain(Whole.data(), Whole.size(), End)) {
            std::string Sid = SidText(Entry.Sid);
            for (const std::string &Lint : LintWords(Entry.FilterName, Entry.ReparseName)) {
                // The SID is put in only if the entry has one, which tells apart entries that
                // share a filter name. An entry with several findings gives several warnings.
                Warnings.push_back("entry " + ShownText(Utf16ToUtf8(Entry.FilterName)) +
                                   (Sid.empty() ? std::string() : " " + Sid) + ": " + Lint);
            }
        }
    }
    if (bJson) {
        // Prints null for a number that is not known, so that a reader of the JSON can tell it
        // from a real 0.
        auto Number = [](bool bHave, long Value) { return bHave ? std::to_string(Value) : std::string("null"); };
        std::string Text = "{\"running\":true,\"pid\":" + Pid + ",\"state\":" + JsonText(Options.State) +
                           ",\"driver\":" + JsonText(Driver) +
                           ",\"altitude\":" + (Altitude.empty() ? std::string("null") : JsonText(Altitude)) +
                           ",\"volumes\":[";
        for (size_t i = 0; i < Volumes.size(); ++i) {
            Text += i == 0 ? "" : ",";
            Text += JsonText(Utf16ToUtf8(Volumes[i]));
        }
        // The comparison is null rather than false when there was nothing to compare: no driver, a
        // table that could not be read, or an import under way. The last field of the object names
        // the import.
        Text += "],\"filter_mode_in_effect\":" + Number(bState, (long)State.FilterMode) +
                ",\"filter_mode_stored\":" + Number(StoredMode >= 0, StoredMode) +
                ",\"network_state\":" + Number(bState, (long)State.NetworkState) +
                ",\"entries\":" + Number(bState, (long)State.EntryCount) +
                ",\"persistent_entries\":" + Number(bState, (long)State.PersistentCount) +
                ",\"velformation_stored\":" + (bStored ? "true" : "false") +
                ",\"table_differs_from_stored\":" + (bTable ? (bDrift ? "true" : "false") : "null") +
                ",\"stored_value_unread\":" + (bState ? (State.StoredValueUnread ? "true" : "false") : "null") +
                ",\"kept_value_pending\":" + (bState ? (State.KeptValuePending ? "true" : "false") : "null") +
                ",\"stored_value_ahead\":" + (bState ? (State.StoredValueAhead ? "true" : "false") : "null") +
                ",\"try_ended_without_a_word\":" + (Note.empty() ? std::string("null") : JsonText(Note)) +
                ",\"warnings\":[";
        for (size_t i = 0; i < Warnings.size(); ++i) {
            Text += i == 0 ? "" : ",";
            Text += JsonText(Warnings[i]);
        }
        Text += "],\"import_under_way\":" + std::string(bImporting ? "true" : "false") + "}\n";
        Reply.Out(Text);
        return 0;
    }
    std::string Text = "running pid " + Pid + " state " + Options.State + "\n" + "driver Gorvane " + Driver + "\n";
    if (bImporting) {
        Text += "stored values not read: an import is under way\n";
    }
    // "not read" and "none" are kept apart: the first says that an import kept the value from
    // being looked at, the second that no usable one was found.
    Text += "altitude " +
            (bImporting         ? std::string("not read")
             : Altitude.empty() ? std::string("none")
                                : Altitude) +
            "\n";
    Text += "volumes";
    for (const std::u16string &Volume : Volumes) {
        Text += " " + Utf16ToUtf8(Volume);
    }
    Text += Volumes.empty() ? " none\n" : "\n";
    std::string Stored_ = bImporting        ? std::string("not read")
                          : StoredMode >= 0 ? std::to_string(StoredMode)
                                            : std::string("none");
    Text += "FilterMode in effect " + (bState ? std::to_string(State.FilterMode) : std::string("none")) + " stored " +
            Stored_;
    //
    // The driver reads FilterMode (bit 0) at its start only.
    //
    if (bState && !bImporting && (ULONG)(StoredMode >= 0 ? (StoredMode & 1) : 0) != State.FilterMode) {
        // Only bit 0 is compared, and a missing value counts as 0. With 0 in effect, a stored 2
        // adds nothing, while a stored 3 has bit 0 set and adds this note with "fall back".
        Text += ": the stored one takes effect at the driver's next start (bit 0: " +
                std::string(StoredMode > 0 && (StoredMode & 1) != 0 ? "fall back" : "no fallback") +
                " for deferred entries)";
    }
    Text += "\n";
    // These lines come from the driver's answer and are left out without one, the note on the last
    // try included; the JSON form gives that note in either case.
    if (bState) {
        Text += "network state " + std::to_string(State.NetworkState) + "\n";
        if (!Note.empty()) {
            Text += "last try: " + Note + "\n";
        }
        Text += "entries " + std::to_string(State.EntryCount) + " persistent " + std::to_string(State.PersistentCount) +
                "\n";
    }
    if (bState && State.StoredValueUnread) {
        // Comes before the comparison because the driver never loaded this value: whether it
        // equals the table says nothing about what was taken from it.
        Text += "stored Velformation unread: the driver could not read it at its start; the first change of a "
                "persistent entry reads and loads it before it writes, and is refused while it cannot\n";
    } else if (bTable) {
        // The most specific cause is tried first. Two equal records followed by 6 extra bytes are
        // reported as 6 bytes not loaded; if the records differ as well, the general sentence at
        // the end is used.
        Text += !bDrift    ? "stored Velformation matches the table's persistent entries\n"
                : bRepeats ? "stored Velformation differs from the table's persistent entries: it repeats a filter "
                             "name and SID, which the table holds once (the driver's next save keeps the value "
                             "under VelformationUnloaded)\n"
                : cbBehind != 0 && SameEntries(Table, Stored)
                    ? "stored Velformation differs from the table's persistent entries: " + std::to_string(cbBehind) +
                          " bytes behind its last record were not loaded (the driver's next save keeps the value "
                          "under VelformationUnloaded)\n"
                    : "stored Velformation differs from the table's persistent entries (the driver loads it at its "
                      "next start; a change of a persistent entry before then replaces it)\n";
    }
    for (const std::string &Warning : Warnings) {
        Text += "warning: " + Warning + "\n";
    }
    // This and the next condition stand apart from the comparison above and from each other, so
    // both lines can follow any of its results.
    if (bState && State.KeptValuePending) {
        Text += "stored Velformation was not loaded whole; the next change of a persistent entry keeps it, "
                "unchanged, beside VelformationUnloaded\n";
    }
    if (bState && State.StoredValueAhead) {
        Text += "stored Velformation holds a change that was refused (the registry refused its flush and its "
                "undo); the next change rewrites it from the table\n";
    }
    // The status is 0 whatever was found: differences and warnings are part of the report, not
    // failures of the command.
    Reply.Out(Text);
    return 0;
}

} // namespace machine
