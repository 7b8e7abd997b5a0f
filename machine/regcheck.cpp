/*++

Module Name:

    regcheck.cpp

Abstract:

    What the driver will load from a .reg file or a key (regcheck.h).

    The judge is the driver's own code.  The client boots nothing of the
    machine: its process has a platform of its own, whose registry is held
    in memory only, so the machine's registry and its running driver are
    never touched.  There it writes the Parameters to judge under the
    service key, loads the driver module (its DriverEntry reads FilterMode
    and runs the loader), reads the table back through the module's
    read-only view and unloads it.  The decoding of the records here only
    describes them; whether a record loads is what the table says:

    - a record whose filter name and SID are new loads when the table holds
      its entry;
    - a record that repeats an earlier one's filter name and SID loads when
      the driver takes it alone (a copy holding only that record) and, with
      the chain cut after it (its NextEntryOffset 0 in a copy), the table
      shows its flags;
    - the first record that does not load is where the load stopped, and
      the records after it are behind the stop.

    The table must then hold exactly the records found to load; a check
    that cannot account for it says so and fails rather than guess.  A load
    that leaves anything behind in the platform is reported too.

--*/

#include "regcheck.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include <standin/fltmgr.h>
#include <standin/port.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include "control.h"
#include "gorvanediagnose.h"
#include "gorvaneshared.h"
#include "lab.h"
#include "platform.h"
#include "records.h"
#include "regfile.h"
#include "text.h"

namespace machine
{

namespace
{

const char *const ParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

struct STORED_VALUE {
    bool Present = false;
    ULONG Type = 0;
    std::vector<unsigned char> Data;
};

//
// The values of one Parameters key, from a file or from the machine.
//
struct PARAMETERS {
    std::string Origin; // the file or key, for messages
    STORED_VALUE Velformation;
    STORED_VALUE FilterMode;
    STORED_VALUE Unloaded; // VelformationUnloaded

    // A file only: what importing it does to the service key.
    bool FromFile = false;
    bool TouchesService = false;      // any key or value at or below the service key, or a key above it deleted
    bool DeletesService = false;      // the service key, or a key above it, is deleted
    bool DeletesParameters = false;   // the Parameters key is deleted
    bool TouchesVelformation = false; // Velformation is set or deleted (with its key or alone)
};

//
// Whether Path is Key or lies below it, without regard to case.
//
bool AtOrBelow(const std::u16string &Path, const std::u16string &Key)
{
    return (Path.size() == Key.size() || (Path.size() > Key.size() && Path[Key.size()] == u'\\')) &&
           SameNameWithoutCase(Path.substr(0, Key.size()), Key);
}

//
// What the driver made of one copy.
//
struct LOAD_RESULT {
    std::vector<unsigned char> Table; // the whole table as a chain
    ULONG FilterMode = 0;             // in effect
    bool Kept = false;                // with a probe: the driver kept the value for its first save
};

bool EndsWithNoCase(const std::string &Text, const char *pEnd)
{
    size_t cch = strlen(pEnd);
    return Text.size() >= cch && strcasecmp(Text.c_str() + Text.size() - cch, pEnd) == 0;
}

//
// A FILE is a name that exists as a file, holds a / or ends in .reg; a KEY
// is anything else.
//
bool IsFileTarget(const std::string &Target)
{
    struct stat st;
    return stat(Target.c_str(), &st) == 0 || Target.find('/') != std::string::npos || EndsWithNoCase(Target, ".reg");
}

//
// The values that the items leave in KeyPath, in their order: a deleted key
// or value is gone, a value set later replaces one set before.
//
void CollectParameters(const std::vector<REG_ITEM> &Items, const std::u16string &KeyPath, PARAMETERS &Parameters)
{
    struct NAMED {
        const char16_t *Name;
        STORED_VALUE *Value;
    };
    NAMED Named[] = {{u"Velformation", &Parameters.Velformation},
                     {u"FilterMode", &Parameters.FilterMode},
                     {u"VelformationUnloaded", &Parameters.Unloaded}};
    std::u16string Service = KeyPath.substr(0, KeyPath.rfind(u'\\'));
    for (const REG_ITEM &Item : Items) {
        if (AtOrBelow(Item.KeyPath, Service)) {
            Parameters.TouchesService = true;
        }
        if (Item.Kind == RegItemDeleteKey && AtOrBelow(Service, Item.KeyPath)) {
            Parameters.TouchesService = Parameters.DeletesService = true;
        }
        if (Item.Kind == RegItemDeleteKey && SameNameWithoutCase(Item.KeyPath, KeyPath)) {
            Parameters.DeletesParameters = true;
        }
        if (AtOrBelow(KeyPath, Item.KeyPath) &&
            (Item.Kind == RegItemDeleteKey ||
             (SameNameWithoutCase(Item.KeyPath, KeyPath) && SameNameWithoutCase(Item.Name, u"Velformation") &&
              (Item.Kind == RegItemSetValue || Item.Kind == RegItemDeleteValue)))) {
            Parameters.TouchesVelformation = true;
        }
        bool bThisKey = SameNameWithoutCase(Item.KeyPath, KeyPath);
        bool bAbove = Item.KeyPath.size() < KeyPath.size() && KeyPath[Item.KeyPath.size()] == u'\\' &&
                      SameNameWithoutCase(KeyPath.substr(0, Item.KeyPath.size()), Item.KeyPath);
        if (Item.Kind == RegItemDeleteKey && (bThisKey || bAbove)) {
            for (NAMED &One : Named) {
                *One.Value = STORED_VALUE();
            }
            continue;
        }
        if (!bThisKey || (Item.Kind != RegItemSetValue && Item.Kind != RegItemDeleteValue)) {
            continue;
        }
        for (NAMED &One : Named) {
            if (SameNameWithoutCase(Item.Name, One.Name)) {
                *One.Value = STORED_VALUE();
                if (Item.Kind == RegItemSetValue) {
                    One.Value->Present = true;
                    One.Value->Type = Item.Type;
                    One.Value->Data = Item.Data;
                }
            }
        }
    }
}

//
// The Parameters of a target: a .reg file's values for the driver's
// Parameters key, or a key of the running machine (exported by it).
// Returns 0, or the exit status of the failure (its message written).
//
int ReadParameters(const std::string &State, const std::string &Target, PARAMETERS &Parameters)
{
    std::string Bytes;
    std::string Error;
    std::u16string KeyPath;
    Parameters.Origin = Target;
    if (IsFileTarget(Target)) {
        if (!ReadWholeFile(Target, RegFileMaxBytes, Bytes, Error)) {
            fprintf(stderr, "standin: %s\n", Error.c_str());
            return 1;
        }
        KeyPath = Wide(RegistryKeyPath(ParametersKey));
        Parameters.FromFile = true;
    } else {
        KeyPath = Wide(RegistryKeyPath(Target));
        bool bNotRunning = false;
        uid_t Owner = 0;
        int StateFd = ControlOpenState(State, Owner, Error, bNotRunning);
        int Status = -1;
        if (StateFd >= 0) {
            Status =
                ControlCall(State, StateFd, Owner, {"reg", "export", "--", Target, "-"}, Error, bNotRunning, &Bytes);
            close(StateFd);
        }
        if (Status < 0) {
            fprintf(stderr, "standin: %s\n", Error.c_str());
            return 2;
        }
        if (Status != 0) {
            return Status; // the machine said why
        }
        Parameters.Origin = "HKLM" + RegistryKeyPath(Target).substr(strlen("\\REGISTRY\\MACHINE"));
    }
    std::vector<REG_ITEM> Items;
    if (!ParseRegFile(Bytes, Items, Error)) {
        fprintf(stderr, "standin: %s: %s\n", Target.c_str(), Error.c_str());
        return 1;
    }
    CollectParameters(Items, KeyPath, Parameters);
    return 0;
}

//
// The machine's accounts by SID text; empty when no machine answers.
//
std::map<std::string, std::string> ReadAccounts(const std::string &State)
{
    std::map<std::string, std::string> Accounts;
    std::string Error;
    std::string Text;
    bool bNotRunning = false;
    uid_t Owner = 0;
    int StateFd = ControlOpenState(State, Owner, Error, bNotRunning);
    if (StateFd < 0) {
        return Accounts;
    }
    int Status = ControlCall(State, StateFd, Owner, {"account", "list"}, Error, bNotRunning, &Text);
    close(StateFd);
    if (Status != 0) {
        return Accounts;
    }
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        std::string Line = Text.substr(Start, End == std::string::npos ? End : End - Start);
        Start = End == std::string::npos ? Text.size() : End + 1;
        size_t First = Line.find(' ');
        size_t Last = Line.rfind(' ');
        if (First != std::string::npos && Last != First) {
            Accounts[Line.substr(Last + 1)] = Line.substr(0, First);
        }
    }
    return Accounts;
}

//
// The identity of a record as the table knows it: its filter name without
// regard to case and its SID.  The key's first unit is the name's length, so
// that no name and SID can run into another's.
//
std::u16string IdentityKey(const DECODED_RECORD &Record)
{
    std::u16string Key;
    Key.reserve(1 + Record.FilterName.size() + Record.Sid.size());
    Key.push_back((char16_t)Record.FilterName.size());
    for (char16_t ch : Record.FilterName) {
        Key.push_back((char16_t)RtlUpcaseUnicodeChar(ch));
    }
    for (unsigned char b : Record.Sid) {
        Key.push_back((char16_t)b);
    }
    return Key;
}

//
// A record in the chain layout: header, filter name, reparse name, no SID.
//
std::vector<unsigned char> PlainRecord(const std::u16string &FilterName, const std::u16string &ReparseName,
                                       USHORT Flags)
{
    REPARSE_RECORD Header = {};
    Header.Flags = Flags;
    Header.FilterNameLength = (USHORT)(FilterName.size() * 2);
    Header.ReparseNameLength = (USHORT)(ReparseName.size() * 2);
    std::vector<unsigned char> Bytes(REPARSE_RECORD_HEADER_SIZE);
    memcpy(Bytes.data(), &Header, REPARSE_RECORD_HEADER_SIZE);
    for (const std::u16string *pName : {&FilterName, &ReparseName}) {
        for (char16_t ch : *pName) {
            Bytes.push_back((unsigned char)ch);
            Bytes.push_back((unsigned char)(ch >> 8));
        }
    }
    return Bytes;
}

//
// Whether the driver, after its load, keeps the value for its first save
// (VelformationUnloaded): it does when the load did not take the whole value.
// The copy holds no VelformationUnloaded before; one save is made by adding
// the probe's persistent entry through the driver's own port, as Velfo /s
// does, and the copy's key is then looked at.
//
bool ProbeKeptValue(const std::u16string &Key, const std::u16string &ProbeName, bool &Kept, std::string &Error)
{
    std::vector<unsigned char> Record = PlainRecord(ProbeName, u"\\", RPF_PERSISTENT);
    ULONG cbData = (ULONG)Record.size() - REPARSE_RECORD_HEADER_SIZE;
    std::vector<unsigned char> Request(CONTROL_MESSAGE_HEADER_SIZE);
    ULONG Command = CMD_SET_FILTER;
    ULONG Length = REPARSE_RECORD_NOMINAL_SIZE(cbData);
    memcpy(Request.data(), &Command, sizeof(Command));
    memcpy(Request.data() + 4, &Length, sizeof(Length));
    Request.insert(Request.end(), Record.begin(), Record.end());
    Request.resize(Request.size() + 6, 0); // the rest of the nominal size and the tail that Velfo sends
    PSTANDIN_PORT_CLIENT Client = nullptr;
    HRESULT Result = StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &Client);
    if (Result == 0) {
        ULONG cbReturned = 0;
        Result = StandinPortSendMessage(Client, Request.data(), (ULONG)Request.size(), nullptr, 0, &cbReturned);
        StandinPortDisconnect(Client);
    }
    if (Result != 0) {
        Error = "the driver on the copy did not save its table: " + HResultWords((ULONG)Result);
        return false;
    }
    ULONG cbKept = 0;
    NTSTATUS Status = StandinRegistryQueryValue(Key.c_str(), u"VelformationUnloaded", nullptr, nullptr, 0, &cbKept);
    Kept = Status != STATUS_OBJECT_NAME_NOT_FOUND;
    return true;
}

//
// Loads the driver module on a copy holding Velformation as given (the
// other values as the target has them) and reads back its table.  With a
// ProbeName, also whether the driver kept the value (ProbeKeptValue).
//
bool LoadOnCopy(const std::string &Module, const PARAMETERS &Parameters, const STORED_VALUE &Velformation,
                LOAD_RESULT &Result, std::string &Error, const std::u16string &ProbeName = std::u16string())
{
    std::u16string Service = ServiceKeyPath;
    std::u16string Key = Service + u"\\Parameters";
    (void)StandinRegistryDeleteKey(Service.c_str());
    NTSTATUS Status = StandinRegistryCreateKey(Key.c_str());
    const std::pair<const char16_t *, const STORED_VALUE *> Values[] = {{u"Velformation", &Velformation},
                                                                        {u"FilterMode", &Parameters.FilterMode}};
    for (const auto &Value : Values) {
        if (NT_SUCCESS(Status) && Value.second->Present) {
            Status = StandinRegistrySetValue(Key.c_str(), Value.first, Value.second->Type,
                                             Value.second->Data.empty() ? nullptr : Value.second->Data.data(),
                                             (ULONG)Value.second->Data.size());
        }
    }
    if (!NT_SUCCESS(Status)) {
        Error = "cannot write the copy: " + StatusWords(Status);
        return false;
    }
    PSTANDIN_DRIVER Driver = nullptr;
    Status = StandinLoadDriverModule(Module.c_str(), Service.c_str(), &Driver);
    if (!NT_SUCCESS(Status)) {
        Error = "the driver module " + Module + " did not load: " + StatusWords(Status);
        return false;
    }
    typedef NTSTATUS (*DIAGNOSE_STATE)(PGORVANE_DIAGNOSTIC_STATE);
    typedef NTSTATUS (*DIAGNOSE_ENTRIES)(BOOLEAN, PVOID, ULONG, PULONG);
    DIAGNOSE_STATE pState = (DIAGNOSE_STATE)StandinDriverSymbol(Driver, "DiagnoseState");
    DIAGNOSE_ENTRIES pEntries = (DIAGNOSE_ENTRIES)StandinDriverSymbol(Driver, "DiagnoseEntries");
    bool bOk = pState != nullptr && pEntries != nullptr;
    bool bProbed = true;
    if (bOk) {
        GORVANE_DIAGNOSTIC_STATE DriverState = {};
        ULONG cbNeeded = 0;
        bOk = NT_SUCCESS(pState(&DriverState));
        Result.FilterMode = DriverState.FilterMode;
        Status = pEntries(FALSE, nullptr, 0, &cbNeeded);
        Result.Table.assign(cbNeeded, 0);
        if (Status == STATUS_BUFFER_TOO_SMALL) {
            Status = pEntries(FALSE, Result.Table.data(), (ULONG)Result.Table.size(), &cbNeeded);
        }
        bOk = bOk && NT_SUCCESS(Status);
        if (bOk && !ProbeName.empty()) {
            bProbed = ProbeKeptValue(Key, ProbeName, Result.Kept, Error);
        }
    }
    Status = StandinUnloadDriver(Driver);
    if (!bOk) {
        Error = "the driver module " + Module + " has no view of its table";
        return false;
    }
    if (!bProbed) {
        return false;
    }
    if (!NT_SUCCESS(Status)) {
        Error = "the driver module refused to unload: " + StatusWords(Status);
        return false;
    }
    return true;
}

//
// A filter name that no record of Records carries, for the probe entries.
//
std::u16string ProbeNameFor(const std::vector<DECODED_RECORD> &Records)
{
    for (unsigned Attempt = 0;; ++Attempt) {
        std::u16string Name = Wide("\\standin reg check probe " + std::to_string(Attempt));
        bool bTaken = false;
        for (const DECODED_RECORD &Record : Records) {
            if (Record.Whole && SameNameWithoutCase(Record.FilterName, Name)) {
                bTaken = true;
                break;
            }
        }
        if (!bTaken) {
            return Name;
        }
    }
}

//
// What the decoding sees in a record that the driver refused, for the
// administrator; the verdict itself is the driver's.
//
std::string RefusalHint(const DECODED_RECORD &Record)
{
    if ((Record.FilterNameLength & 1) != 0 || (Record.ReparseNameLength & 1) != 0) {
        return "a name of an odd number of bytes";
    }
    if (Record.FilterNameLength + Record.ReparseNameLength + Record.SidLength > REPARSE_RECORD_MAX_DATA_LENGTH) {
        return "more data than a record can carry";
    }
    if (Record.SidLength != 0 && SidText(Record.Sid).empty()) {
        return "its SID is not a valid SID of its length";
    }
    if ((Record.Flags & RPF_PER_USER) != 0 && Record.SidLength == 0) {
        return "a per-user entry without a SID";
    }
    if ((Record.Flags & RPF_VALID_FLAGS) == 0 && Record.FilterNameLength == 0 && Record.ReparseNameLength == 0 &&
        Record.SidLength == 0) {
        return "an empty record without flags";
    }
    return std::string();
}

enum VERDICT {
    VerdictLoads,
    VerdictRepeats, // loads; an earlier record's entry takes its flags
    VerdictRefused, // the driver refused it: the load stops here
    VerdictBroken,  // it runs past the end of the value: the load stops here
    VerdictBehind,  // after the stop
};

struct JUDGED_RECORD {
    DECODED_RECORD Record;
    VERDICT Verdict = VerdictBehind;
    size_t Repeats = 0; // with VerdictRepeats: the index of the first record of its name and SID
    std::string Account;
    std::string Hint;
};

struct JUDGEMENT {
    bool HasChain = false;  // a REG_BINARY Velformation with data
    std::string NoChainWhy; // otherwise
    std::vector<JUDGED_RECORD> Records;
    CHAIN_END End = ChainEmpty;
    size_t Loaded = 0;
    bool Complete = false; // every record loads
    std::string StopWhy;   // otherwise
    bool TakenWhole = true;  // the driver took the whole value (it keeps nothing for its first save)
    std::string NotWholeWhy; // otherwise, what the decoding sees
    LOAD_RESULT Full;
    std::vector<DECODED_RECORD> Table;
    std::vector<std::string> UnknownAccounts;
    std::vector<std::string> Warnings; // besides the unknown accounts
    bool AccountsKnown = false;
};

//
// The copy of Value that holds its records up to and including record i as
// they lie, with a probe entry linked behind record i: the driver's load got
// through record i exactly when its table holds the probe.  False when the
// copy cannot be made without changing an earlier record's bytes (record i
// starts inside one).
//
bool LoadGetsThrough(const std::string &Module, const PARAMETERS &Parameters, const STORED_VALUE &Value,
                     const DECODED_RECORD &Record, const std::u16string &ProbeName, bool &GetsThrough,
                     std::string &Error)
{
    STORED_VALUE Copy = Value;
    Copy.Data.assign(Value.Data.begin(), Value.Data.begin() + (long)(Record.Offset + Record.PaddedSize));
    Copy.Data.resize(Record.Offset + Record.PaddedSize, 0);
    USHORT Next = (USHORT)Record.PaddedSize;
    memcpy(Copy.Data.data() + Record.Offset, &Next, sizeof(Next));
    std::vector<unsigned char> Probe = PlainRecord(ProbeName, u"\\", 0);
    Copy.Data.insert(Copy.Data.end(), Probe.begin(), Probe.end());
    LOAD_RESULT Result;
    if (!LoadOnCopy(Module, Parameters, Copy, Result, Error)) {
        return false;
    }
    CHAIN_END End;
    std::vector<DECODED_RECORD> Table = DecodeChain(Result.Table.data(), Result.Table.size(), End);
    GetsThrough = !Table.empty() && Table.back().Whole && Table.back().SidLength == 0 &&
                  SameNameWithoutCase(Table.back().FilterName, ProbeName);
    return true;
}

//
// The verdicts come from the driver's loads: one of the whole value (its
// table, and whether it kept the value), and, only where the table cannot
// tell whether the load got through a run of repeated records, a few more
// on copies cut there (a binary search).  So the check costs a few loads of
// the value, not one per record.
//
bool Judge(const std::string &Module, const PARAMETERS &Parameters, const std::map<std::string, std::string> &Accounts,
           JUDGEMENT &J, std::string &Error)
{
    const STORED_VALUE &Value = Parameters.Velformation;
    std::vector<DECODED_RECORD> Records;
    if (Value.Present && Value.Type == REG_BINARY && !Value.Data.empty()) {
        Records = DecodeChain(Value.Data.data(), Value.Data.size(), J.End);
    }
    std::u16string ProbeName = ProbeNameFor(Records);
    if (!LoadOnCopy(Module, Parameters, Value, J.Full, Error, ProbeName)) {
        return false;
    }
    J.TakenWhole = !J.Full.Kept;
    CHAIN_END TableEnd;
    J.Table = DecodeChain(J.Full.Table.data(), J.Full.Table.size(), TableEnd);
    J.AccountsKnown = !Accounts.empty();
    if (Parameters.FromFile && !Parameters.TouchesVelformation) {
        J.NoChainWhy = "the file does not set Velformation: importing it leaves the stored value as it is";
    } else if (!Value.Present) {
        J.NoChainWhy = "no Velformation: the driver starts with an empty table";
    } else if (Value.Type != REG_BINARY) {
        J.NoChainWhy = "Velformation is " + RegistryTypeName(Value.Type) + ", not REG_BINARY: the driver loads nothing";
        J.NotWholeWhy = "not REG_BINARY";
    } else if (Value.Data.empty()) {
        J.NoChainWhy = "Velformation is empty: the driver starts with an empty table";
    }
    if (!J.NoChainWhy.empty()) {
        J.Complete = Value.Present ? Value.Type == REG_BINARY : true;
        if (!J.Table.empty()) {
            Error = "the driver's table holds entries that the value does not account for";
            return false;
        }
        return true;
    }
    J.HasChain = true;

    std::unordered_map<std::u16string, ULONG> TableFlags;
    for (const DECODED_RECORD &Entry : J.Table) {
        TableFlags[IdentityKey(Entry)] = Entry.Flags & RPF_VALID_FLAGS;
    }

    //
    // The load took every new identity up to the first that the table lacks
    // (or the first record that is not whole): that one, or a repeat before
    // it and after the last identity the table holds, is where it stopped.
    //
    const size_t None = (size_t)-1;
    std::vector<std::u16string> Keys(Records.size());
    std::vector<size_t> FirstOf(Records.size(), None);
    std::unordered_map<std::u16string, size_t> Seen;
    size_t LastTaken = None;
    size_t FirstMissing = Records.size();
    for (size_t i = 0; i < Records.size(); ++i) {
        if (!Records[i].Whole) {
            FirstMissing = i;
            break;
        }
        Keys[i] = IdentityKey(Records[i]);
        auto Inserted = Seen.emplace(Keys[i], i);
        FirstOf[i] = Inserted.first->second;
        if (Inserted.second) {
            if (TableFlags.count(Keys[i]) == 0) {
                FirstMissing = i;
                break;
            }
            LastTaken = i;
        }
    }
    size_t Low = LastTaken == None ? 0 : LastTaken + 1;
    size_t High = FirstMissing; // the stop lies in [Low, High]; High = the chain's end when all load
    //
    // A driver that took the whole value got through every record.
    //
    if (J.TakenWhole && FirstMissing == Records.size() && J.End != ChainLinkPastEnd) {
        Low = High;
    }
    size_t EarliestEnd = 0; // the end of the records before Low
    for (size_t i = 0; i < Low; ++i) {
        EarliestEnd =
            std::max(EarliestEnd, Records[i].Offset + REPARSE_RECORD_HEADER_SIZE + Records[i].FilterNameLength +
                                      Records[i].ReparseNameLength + Records[i].SidLength);
    }
    for (size_t i = Low; i < High; ++i) {
        if (Records[i].Offset < EarliestEnd) {
            Error = "the check cannot judge record " + std::to_string(i + 1) +
                    ": it starts inside the record before it, so no copy can be cut there";
            return false;
        }
        EarliestEnd =
            std::max(EarliestEnd, Records[i].Offset + REPARSE_RECORD_HEADER_SIZE + Records[i].FilterNameLength +
                                      Records[i].ReparseNameLength + Records[i].SidLength);
    }
    while (Low < High) {
        size_t Middle = Low + (High - Low) / 2;
        bool bThrough = false;
        if (!LoadGetsThrough(Module, Parameters, Value, Records[Middle], ProbeName, bThrough, Error)) {
            return false;
        }
        if (bThrough) {
            Low = Middle + 1;
        } else {
            High = Middle;
        }
    }
    size_t Stop = Low; // Records.size(): no record stopped the load

    std::unordered_map<std::u16string, ULONG> LastFlags;
    size_t cNew = 0;
    for (size_t i = 0; i < Records.size(); ++i) {
        JUDGED_RECORD Judged;
        Judged.Record = Records[i];
        const DECODED_RECORD &Record = Judged.Record;
        if (Record.SidLength != 0 && Record.Whole) {
            auto Found = Accounts.find(SidText(Record.Sid));
            Judged.Account = Found != Accounts.end() ? Found->second : std::string();
        }
        if (i < Stop) {
            LastFlags[Keys[i]] = Record.Flags & RPF_VALID_FLAGS;
            if (FirstOf[i] == i) {
                Judged.Verdict = VerdictLoads;
                ++cNew;
                for (const std::string &Lint : LintWords(Record.FilterName, Record.ReparseName)) {
                    J.Warnings.push_back("record " + std::to_string(i + 1) + ": " + Lint);
                }
            } else {
                Judged.Verdict = VerdictRepeats;
                Judged.Repeats = FirstOf[i];
                const DECODED_RECORD &First = Records[FirstOf[i]];
                if (Record.ReparseName != First.ReparseName) {
                    J.Warnings.push_back("record " + std::to_string(i + 1) + " repeats record " +
                                         std::to_string(FirstOf[i] + 1) + ": its reparse name " +
                                         ShownText(Utf16ToUtf8(Record.ReparseName)) + " is ignored (the entry keeps " +
                                         ShownText(Utf16ToUtf8(First.ReparseName)) + ")");
                }
            }
            ++J.Loaded;
            if ((Record.Flags & RPF_PER_USER) != 0 && J.AccountsKnown && Judged.Account.empty()) {
                J.UnknownAccounts.push_back(SidText(Record.Sid));
            }
        } else if (i == Stop) {
            std::string Where = "record " + std::to_string(i + 1) + " (offset " + std::to_string(Record.Offset) + ")";
            if (!Record.Whole) {
                Judged.Verdict = VerdictBroken;
                J.StopWhy = "loading stops at " + Where + ": it runs past the end of the value (a broken chain)";
            } else {
                Judged.Verdict = VerdictRefused;
                Judged.Hint = RefusalHint(Record);
                J.StopWhy = "loading stops at " + Where + ": the driver refused it" +
                            (Judged.Hint.empty() ? std::string() : " (" + Judged.Hint + ")");
            }
        }
        J.Records.push_back(Judged);
    }
    bool bStopped = Stop < Records.size();
    if (!bStopped && J.End == ChainLinkPastEnd) {
        const DECODED_RECORD &Last = J.Records.back().Record;
        J.StopWhy = "loading stops after record " + std::to_string(J.Records.size()) + ": its NextEntryOffset " +
                    std::to_string(Last.NextEntryOffset) + " points past the end of the value, whose last " +
                    std::to_string(Value.Data.size() - Last.Offset - REPARSE_RECORD_HEADER_SIZE -
                                   Last.FilterNameLength - Last.ReparseNameLength - Last.SidLength) +
                    " bytes are not read";
    }
    J.Complete = !bStopped && J.End != ChainLinkPastEnd;
    if (!J.TakenWhole) {
        if (!J.Complete) {
            J.NotWholeWhy = "the load stopped before the chain's end";
        } else if (J.End == ChainEndsAtZero && !J.Records.empty()) {
            const DECODED_RECORD &Last = J.Records.back().Record;
            size_t End = Last.Offset + Last.PaddedSize;
            if (End < Value.Data.size()) {
                J.NotWholeWhy = std::to_string(Value.Data.size() - End) + " bytes lie behind the last record";
            }
        }
        bool bRepeats = false;
        for (const JUDGED_RECORD &Judged : J.Records) {
            bRepeats = bRepeats || Judged.Verdict == VerdictRepeats;
        }
        if (J.NotWholeWhy.empty() && bRepeats) {
            J.NotWholeWhy = "it keeps the records that repeat a filter name and SID";
        }
    }

    //
    // The table must be exactly the records found to load, each entry with
    // the flags of its identity's last record.
    //
    if (cNew != J.Table.size()) {
        Error = "the check cannot account for the driver's table (" + std::to_string(J.Table.size()) + " entries, " +
                std::to_string(cNew) + " records found to load)";
        return false;
    }
    for (const auto &Entry : LastFlags) {
        auto Found = TableFlags.find(Entry.first);
        if (Found == TableFlags.end() || Found->second != Entry.second) {
            Error = "the check cannot account for the driver's table (an entry's flags are not its last record's)";
            return false;
        }
    }
    return true;
}

//
// What importing a file does to Gorvane, as a word for JSON and a sentence;
// Warns when the administrator should hear it before the import.
//
struct IMPORT_EFFECT {
    const char *Word = nullptr; // null for a key of the machine
    std::string Words;
    bool Warns = false;
};

IMPORT_EFFECT ImportEffect(const PARAMETERS &Parameters)
{
    IMPORT_EFFECT Effect;
    if (!Parameters.FromFile) {
        return Effect;
    }
    if (Parameters.DeletesService) {
        Effect = {"deletes_service", "importing it deletes the service key Gorvane: the driver will not load", true};
    } else if (!Parameters.TouchesService) {
        Effect = {"nothing", "importing it changes nothing of Gorvane: the file does not touch its service key", true};
    } else if (Parameters.DeletesParameters && !Parameters.Velformation.Present) {
        Effect = {"deletes_parameters",
                  "importing it deletes Gorvane's Parameters key: the driver starts with an empty table", true};
    } else if (Parameters.TouchesVelformation && !Parameters.Velformation.Present) {
        Effect = {"deletes_velformation", "importing it deletes Velformation: the driver starts with an empty table",
                  true};
    } else if (Parameters.TouchesVelformation) {
        Effect = {"sets_entries", "importing it sets Velformation: the driver loads it at its next start", false};
    } else {
        Effect = {"leaves_entries", "importing it leaves Velformation as it is stored", false};
    }
    return Effect;
}

std::string Hex16(ULONG Value)
{
    char chText[16];
    snprintf(chText, sizeof(chText), "0x%X", (unsigned)Value);
    return chText;
}

std::string FilterModeWords(const PARAMETERS &Parameters, ULONG InEffect)
{
    std::string Stored;
    const STORED_VALUE &Mode = Parameters.FilterMode;
    if (!Mode.Present) {
        Stored = "not set";
    } else if (Mode.Type == REG_DWORD && Mode.Data.size() == 4) {
        Stored = RegistryDataText(Mode.Type, Mode.Data.data(), Mode.Data.size());
    } else {
        Stored = "a " + RegistryTypeName(Mode.Type) + " of " + std::to_string(Mode.Data.size()) + " bytes";
    }
    return "FilterMode " + Stored + ": the driver takes " + std::to_string(InEffect) + " (bit 0 only): " +
           ((InEffect & 1) != 0 ? "bit 0 set: a deferred entry falls back to its reparse name when the requested "
                                  "path's server cannot be reached"
                                : "bit 0 clear: a deferred entry never falls back; its opens go to the requested path");
}

std::string AccountWords(const JUDGED_RECORD &Judged, bool AccountsKnown)
{
    if (!AccountsKnown) {
        return "accounts not looked up: no machine answers";
    }
    return Judged.Account.empty() ? "unknown account" : Judged.Account;
}

void PrintText(const PARAMETERS &Parameters, const JUDGEMENT &J)
{
    std::string Text = ShownText(Parameters.Origin) + "\n";
    IMPORT_EFFECT Effect = ImportEffect(Parameters);
    if (Effect.Word != nullptr) {
        Text += "import: " + Effect.Words + "\n";
    }
    if (!J.HasChain) {
        Text += J.NoChainWhy + "\n";
    } else {
        Text += "Velformation: " + std::to_string(Parameters.Velformation.Data.size()) + " bytes, " +
                std::to_string(J.Records.size()) + (J.Records.size() == 1 ? " record\n" : " records\n");
    }
    for (size_t i = 0; i < J.Records.size(); ++i) {
        const JUDGED_RECORD &Judged = J.Records[i];
        const DECODED_RECORD &R = Judged.Record;
        Text += "record " + std::to_string(i + 1) + " at offset " + std::to_string(R.Offset);
        if (!R.Whole && R.PaddedSize == 0) {
            Text += ": only " + std::to_string(Parameters.Velformation.Data.size() - R.Offset) +
                    " bytes left, less than a header\n";
        } else {
            Text +=
                ": size " +
                std::to_string(REPARSE_RECORD_HEADER_SIZE + R.FilterNameLength + R.ReparseNameLength + R.SidLength) +
                ", padded " + std::to_string(R.PaddedSize) + ", next " + std::to_string(R.NextEntryOffset) + "\n";
            if (R.Whole) {
                Text += "  filter name " + ShownText(Utf16ToUtf8(R.FilterName)) + "\n";
                Text += "  reparse name " + ShownText(Utf16ToUtf8(R.ReparseName)) + "\n";
            }
            Text += "  flags " + Hex16(R.Flags) + " " + FlagWords(R.Flags) + "\n";
            if (R.Whole) {
                std::string Sid = SidText(R.Sid);
                Text += R.SidLength == 0 ? std::string("  SID none\n")
                        : Sid.empty()    ? "  SID not valid (" + std::to_string(R.SidLength) + " bytes)\n"
                                         : "  SID " + Sid + " (" + AccountWords(Judged, J.AccountsKnown) + ")\n";
            }
        }
        switch (Judged.Verdict) {
        case VerdictLoads:
            Text += "  loads";
            if ((R.Flags & RPF_PER_USER) != 0 && J.AccountsKnown && Judged.Account.empty()) {
                Text += ", but its account is unknown here: it applies to nobody on this machine";
            }
            Text += "\n";
            break;
        case VerdictRepeats:
            Text += "  repeats record " + std::to_string(Judged.Repeats + 1) +
                    " (the same filter name and SID): its flags replace that entry's, its reparse name is ignored\n";
            break;
        case VerdictRefused:
            Text += "  does not load: the driver refused it" +
                    (Judged.Hint.empty() ? std::string() : " (" + Judged.Hint + ")") + "; loading stops here\n";
            break;
        case VerdictBroken:
            Text += "  does not load: it runs past the end of the value; loading stops here\n";
            break;
        case VerdictBehind:
            Text += "  behind the stop: not loaded\n";
            break;
        }
    }
    if (Parameters.Unloaded.Present) {
        CHAIN_END End;
        std::vector<DECODED_RECORD> Kept =
            DecodeChain(Parameters.Unloaded.Data.data(), Parameters.Unloaded.Data.size(), End);
        Text += "VelformationUnloaded: " + std::to_string(Parameters.Unloaded.Data.size()) + " bytes, " +
                std::to_string(Kept.size()) +
                " records, kept by the driver when a load did not take all of "
                "Velformation\n";
        for (size_t i = 0; i < Kept.size(); ++i) {
            const DECODED_RECORD &R = Kept[i];
            Text += "  record " + std::to_string(i + 1) + " at offset " + std::to_string(R.Offset) + ": " +
                    (R.Whole ? ShownText(Utf16ToUtf8(R.FilterName)) + " -> " + ShownText(Utf16ToUtf8(R.ReparseName)) +
                                   " flags " + Hex16(R.Flags) + " " + FlagWords(R.Flags)
                             : std::string("runs past the end of the value")) +
                    "\n";
        }
    }
    Text += FilterModeWords(Parameters, J.Full.FilterMode) + "\n";
    if (J.HasChain) {
        Text += "result: " + std::to_string(J.Loaded) + " of " + std::to_string(J.Records.size()) + " records load";
        Text += J.Complete ? "" : "; " + J.StopWhy;
    } else {
        Text += J.Complete ? "result: nothing to load" : "result: nothing loads";
    }
    if (!J.TakenWhole && J.Complete) {
        Text += "; but the driver does not take the whole value" +
                (J.NotWholeWhy.empty() ? std::string() : " (" + J.NotWholeWhy + ")");
    }
    Text += "\n";
    if (!J.TakenWhole) {
        Text += "kept: the driver's first save keeps this value, unchanged, under VelformationUnloaded\n";
    }
    if (Effect.Warns) {
        Text += "warning: " + Effect.Words + "\n";
    }
    for (const std::string &Warning : J.Warnings) {
        Text += "warning: " + Warning + "\n";
    }
    for (const std::string &Sid : J.UnknownAccounts) {
        Text += "warning: per-user entry of " + Sid + ", an unknown account here\n";
    }
    fputs(Text.c_str(), stdout);
}

const char *VerdictName(VERDICT Verdict)
{
    switch (Verdict) {
    case VerdictLoads:
        return "loads";
    case VerdictRepeats:
        return "repeats";
    case VerdictRefused:
        return "refused";
    case VerdictBroken:
        return "broken";
    case VerdictBehind:
        break;
    }
    return "behind";
}

void PrintJson(const PARAMETERS &Parameters, const JUDGEMENT &J)
{
    std::string Text = "{\"origin\":" + JsonText(Parameters.Origin);
    IMPORT_EFFECT Effect = ImportEffect(Parameters);
    Text += ",\"import\":" + (Effect.Word == nullptr ? std::string("null") : JsonText(Effect.Word));
    Text +=
        ",\"velformation\":" + (J.HasChain ? std::to_string(Parameters.Velformation.Data.size()) : std::string("null"));
    Text += ",\"note\":" + (J.HasChain ? std::string("null") : JsonText(J.NoChainWhy));
    Text += ",\"records\":[";
    for (size_t i = 0; i < J.Records.size(); ++i) {
        const JUDGED_RECORD &Judged = J.Records[i];
        const DECODED_RECORD &R = Judged.Record;
        std::string Sid = SidText(R.Sid);
        Text += i == 0 ? "{" : ",{";
        Text += "\"index\":" + std::to_string(i + 1) + ",\"offset\":" + std::to_string(R.Offset) + ",\"size\":" +
                std::to_string(REPARSE_RECORD_HEADER_SIZE + R.FilterNameLength + R.ReparseNameLength + R.SidLength) +
                ",\"padded_size\":" + std::to_string(R.PaddedSize) +
                ",\"next_entry_offset\":" + std::to_string(R.NextEntryOffset) +
                ",\"flags\":" + std::to_string(R.Flags) + ",\"flag_names\":" + JsonText(FlagWords(R.Flags));
        if (R.Whole) {
            Text += ",\"filter_name\":" + JsonText(Utf16ToUtf8(R.FilterName)) +
                    ",\"reparse_name\":" + JsonText(Utf16ToUtf8(R.ReparseName)) +
                    ",\"sid\":" + (Sid.empty() ? std::string("null") : JsonText(Sid)) +
                    ",\"account\":" + (Judged.Account.empty() ? std::string("null") : JsonText(Judged.Account));
        }
        Text += ",\"verdict\":" + JsonText(VerdictName(Judged.Verdict));
        if (Judged.Verdict == VerdictRepeats) {
            Text += ",\"repeats\":" + std::to_string(Judged.Repeats + 1);
        }
        if (!Judged.Hint.empty()) {
            Text += ",\"hint\":" + JsonText(Judged.Hint);
        }
        Text += "}";
    }
    Text += "],\"loaded\":" + std::to_string(J.Loaded) + ",\"complete\":" + (J.Complete ? "true" : "false") +
            ",\"stop\":" + (J.StopWhy.empty() ? std::string("null") : JsonText(J.StopWhy)) +
            ",\"taken_whole\":" + (J.TakenWhole ? "true" : "false");
    Text += ",\"warnings\":[";
    std::vector<std::string> Warnings = J.Warnings;
    if (Effect.Warns) {
        Warnings.insert(Warnings.begin(), Effect.Words);
    }
    for (size_t i = 0; i < Warnings.size(); ++i) {
        Text += i == 0 ? "" : ",";
        Text += JsonText(Warnings[i]);
    }
    Text += "]";
    Text += ",\"filter_mode_in_effect\":" + std::to_string(J.Full.FilterMode);
    Text += ",\"unknown_accounts\":[";
    for (size_t i = 0; i < J.UnknownAccounts.size(); ++i) {
        Text += i == 0 ? "" : ",";
        Text += JsonText(J.UnknownAccounts[i]);
    }
    Text += "],\"velformation_unloaded\":";
    Text += Parameters.Unloaded.Present ? std::to_string(Parameters.Unloaded.Data.size()) : std::string("null");
    Text += "}\n";
    fputs(Text.c_str(), stdout);
}

//
// Anything the loads left in the client's platform is a fault of the
// driver's, reported as the machine reports it at a driver stop.
//
bool NothingLeftOver()
{
    if (LeakCount() == 0) {
        return true;
    }
    fprintf(stderr, "standin: left over after the driver's loads on the copy:\n%s", DescribeLeaks().c_str());
    return false;
}

} // namespace

int RegCheckClient(const std::string &State, const COMMAND &Command, const std::string &Module)
{
    PARAMETERS Parameters;
    int Status = ReadParameters(State, Command.Targets[0], Parameters);
    if (Status != 0) {
        return Status;
    }
    std::map<std::string, std::string> Accounts = ReadAccounts(State);
    JUDGEMENT J;
    std::string Error;
    bool bJudged = Judge(Module, Parameters, Accounts, J, Error);
    bool bClean = NothingLeftOver();
    if (!bJudged) {
        fprintf(stderr, "standin: %s\n", Error.c_str());
        return 1;
    }
    if (Command.Format == "json") {
        PrintJson(Parameters, J);
    } else {
        PrintText(Parameters, J);
    }
    //
    // 0 only when the driver takes the whole value and nothing warns.
    //
    bool bWarns = ImportEffect(Parameters).Warns || !J.Warnings.empty() || !J.UnknownAccounts.empty();
    return J.Complete && J.TakenWhole && !bWarns && bClean ? 0 : 1;
}

int RegDiffClient(const std::string &State, const COMMAND &Command, const std::string &Module)
{
    PARAMETERS Sides[2];
    LOAD_RESULT Loads[2];
    for (int i = 0; i < 2; ++i) {
        int Status = ReadParameters(State, Command.Targets[i], Sides[i]);
        if (Status != 0) {
            return 2;
        }
        std::string Error;
        if (!LoadOnCopy(Module, Sides[i], Sides[i].Velformation, Loads[i], Error)) {
            fprintf(stderr, "standin: %s\n", Error.c_str());
            NothingLeftOver();
            return 2;
        }
    }
    if (!NothingLeftOver()) {
        return 2;
    }
    CHAIN_END End;
    std::vector<DECODED_RECORD> A = DecodeChain(Loads[0].Table.data(), Loads[0].Table.size(), End);
    std::vector<DECODED_RECORD> B = DecodeChain(Loads[1].Table.data(), Loads[1].Table.size(), End);
    auto Describe = [](const DECODED_RECORD &R) {
        std::string Sid = SidText(R.Sid);
        return ShownText(Utf16ToUtf8(R.FilterName)) + (Sid.empty() ? std::string() : " " + Sid);
    };
    auto Entry = [](const DECODED_RECORD &R) {
        return ShownText(Utf16ToUtf8(R.ReparseName)) + " flags " + Hex16(R.Flags) + " " + FlagWords(R.Flags);
    };
    std::unordered_map<std::u16string, const DECODED_RECORD *> InA, InB;
    for (const DECODED_RECORD &Left : A) {
        InA.emplace(IdentityKey(Left), &Left);
    }
    for (const DECODED_RECORD &Right : B) {
        InB.emplace(IdentityKey(Right), &Right);
    }
    std::string Text;
    for (const DECODED_RECORD &Left : A) {
        auto Found = InB.find(IdentityKey(Left));
        if (Found == InB.end()) {
            Text += "- " + Describe(Left) + " -> " + Entry(Left) + "\n";
        } else if (Left.ReparseName != Found->second->ReparseName || Left.Flags != Found->second->Flags) {
            Text += "~ " + Describe(Left) + ": " + Entry(Left) + " => " + Entry(*Found->second) + "\n";
        }
    }
    for (const DECODED_RECORD &Right : B) {
        if (InA.count(IdentityKey(Right)) == 0) {
            Text += "+ " + Describe(Right) + " -> " + Entry(Right) + "\n";
        }
    }
    if (Loads[0].FilterMode != Loads[1].FilterMode) {
        Text += "~ FilterMode in effect " + std::to_string(Loads[0].FilterMode) + " => " +
                std::to_string(Loads[1].FilterMode) + "\n";
    }
    fputs(Text.c_str(), stdout);
    return Text.empty() ? 0 : 1;
}

} // namespace machine
