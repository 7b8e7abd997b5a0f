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

#include <map>

#include <standin/fltmgr.h>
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
};

//
// What the driver made of one copy.
//
struct LOAD_RESULT {
    std::vector<unsigned char> Table; // the whole table as a chain
    ULONG FilterMode = 0;             // in effect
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
    for (const REG_ITEM &Item : Items) {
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
// Loads the driver module on a copy holding Velformation as given (the
// other values as the target has them) and reads back its table.
//
bool LoadOnCopy(const std::string &Module, const PARAMETERS &Parameters, const STORED_VALUE &Velformation,
                LOAD_RESULT &Result, std::string &Error)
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
    }
    Status = StandinUnloadDriver(Driver);
    if (!bOk) {
        Error = "the driver module " + Module + " has no view of its table";
        return false;
    }
    if (!NT_SUCCESS(Status)) {
        Error = "the driver module refused to unload: " + StatusWords(Status);
        return false;
    }
    return true;
}

bool SameIdentity(const DECODED_RECORD &Left, const DECODED_RECORD &Right)
{
    return Left.Whole && Right.Whole && SameNameWithoutCase(Left.FilterName, Right.FilterName) && Left.Sid == Right.Sid;
}

const DECODED_RECORD *FindIdentity(const std::vector<DECODED_RECORD> &Table, const DECODED_RECORD &Record)
{
    for (const DECODED_RECORD &Entry : Table) {
        if (SameIdentity(Entry, Record)) {
            return &Entry;
        }
    }
    return nullptr;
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
    LOAD_RESULT Full;
    std::vector<DECODED_RECORD> Table;
    std::vector<std::string> UnknownAccounts;
    bool AccountsKnown = false;
};

bool Judge(const std::string &Module, const PARAMETERS &Parameters, const std::map<std::string, std::string> &Accounts,
           JUDGEMENT &J, std::string &Error)
{
    const STORED_VALUE &Value = Parameters.Velformation;
    if (!LoadOnCopy(Module, Parameters, Value, J.Full, Error)) {
        return false;
    }
    CHAIN_END TableEnd;
    J.Table = DecodeChain(J.Full.Table.data(), J.Full.Table.size(), TableEnd);
    J.AccountsKnown = !Accounts.empty();
    if (!Value.Present) {
        J.NoChainWhy = "no Velformation: the driver starts with an empty table";
    } else if (Value.Type != REG_BINARY) {
        J.NoChainWhy = "Velformation is " + RegistryTypeName(Value.Type) + ", not REG_BINARY: the driver loads nothing";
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
    std::vector<DECODED_RECORD> Records = DecodeChain(Value.Data.data(), Value.Data.size(), J.End);

    bool bStopped = false;
    for (size_t i = 0; i < Records.size(); ++i) {
        JUDGED_RECORD Judged;
        Judged.Record = Records[i];
        const DECODED_RECORD &Record = Judged.Record;
        if (Record.SidLength != 0 && Record.Whole) {
            std::string Sid = SidText(Record.Sid);
            auto Found = Accounts.find(Sid);
            Judged.Account = Found != Accounts.end() ? Found->second : std::string();
        }
        if (bStopped) {
            J.Records.push_back(Judged);
            continue;
        }
        size_t First = i;
        for (size_t j = 0; j < i; ++j) {
            if (SameIdentity(Records[j], Record)) {
                First = j;
                break;
            }
        }
        if (!Record.Whole) {
            Judged.Verdict = VerdictBroken;
        } else if (First == i) {
            Judged.Verdict = FindIdentity(J.Table, Record) != nullptr ? VerdictLoads : VerdictRefused;
        } else {
            //
            // A repeat: the driver alone decides whether it takes the record
            // (a copy of just that record) and whether its flags land (the
            // chain cut after it).
            //
            STORED_VALUE Alone = Value;
            Alone.Data.assign(Value.Data.begin() + (long)Record.Offset,
                              Value.Data.begin() +
                                  (long)(Record.Offset + REPARSE_RECORD_HEADER_SIZE + Record.FilterNameLength +
                                         Record.ReparseNameLength + Record.SidLength));
            Alone.Data[0] = Alone.Data[1] = 0;
            STORED_VALUE Cut = Value;
            Cut.Data[Record.Offset] = Cut.Data[Record.Offset + 1] = 0;
            LOAD_RESULT AloneResult, CutResult;
            if (!LoadOnCopy(Module, Parameters, Alone, AloneResult, Error) ||
                !LoadOnCopy(Module, Parameters, Cut, CutResult, Error)) {
                return false;
            }
            CHAIN_END End;
            std::vector<DECODED_RECORD> AloneTable =
                DecodeChain(AloneResult.Table.data(), AloneResult.Table.size(), End);
            std::vector<DECODED_RECORD> CutTable = DecodeChain(CutResult.Table.data(), CutResult.Table.size(), End);
            const DECODED_RECORD *pCut = FindIdentity(CutTable, Record);
            bool bTaken = AloneTable.size() == 1 && pCut != nullptr &&
                          (pCut->Flags & RPF_VALID_FLAGS) == (Record.Flags & RPF_VALID_FLAGS);
            Judged.Verdict = bTaken ? VerdictRepeats : VerdictRefused;
            Judged.Repeats = First;
        }
        if (Judged.Verdict == VerdictRefused) {
            Judged.Hint = RefusalHint(Record);
        }
        if (Judged.Verdict == VerdictLoads || Judged.Verdict == VerdictRepeats) {
            ++J.Loaded;
            if ((Record.Flags & RPF_PER_USER) != 0 && J.AccountsKnown && Judged.Account.empty()) {
                J.UnknownAccounts.push_back(SidText(Record.Sid));
            }
        } else {
            bStopped = true;
            std::string Where = "record " + std::to_string(i + 1) + " (offset " + std::to_string(Record.Offset) + ")";
            J.StopWhy = Judged.Verdict == VerdictBroken
                            ? "loading stops at " + Where + ": it runs past the end of the value (a broken chain)"
                            : "loading stops at " + Where + ": the driver refused it" +
                                  (Judged.Hint.empty() ? std::string() : " (" + Judged.Hint + ")");
        }
        J.Records.push_back(Judged);
    }
    if (!bStopped && J.End == ChainLinkPastEnd) {
        const DECODED_RECORD &Last = J.Records.back().Record;
        J.StopWhy = "loading stops after record " + std::to_string(J.Records.size()) + ": its NextEntryOffset " +
                    std::to_string(Last.NextEntryOffset) + " points past the end of the value, whose last " +
                    std::to_string(Value.Data.size() - Last.Offset - REPARSE_RECORD_HEADER_SIZE -
                                   Last.FilterNameLength - Last.ReparseNameLength - Last.SidLength) +
                    " bytes are not read";
    }
    J.Complete = !bStopped && J.End != ChainLinkPastEnd;

    //
    // The table must be exactly the records found to load.
    //
    size_t cNew = 0;
    for (const JUDGED_RECORD &Judged : J.Records) {
        if (Judged.Verdict == VerdictLoads) {
            ++cNew;
        }
    }
    if (cNew != J.Table.size()) {
        Error = "the check cannot account for the driver's table (" + std::to_string(J.Table.size()) + " entries, " +
                std::to_string(cNew) + " records found to load)";
        return false;
    }
    return true;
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
    std::string Text = Parameters.Origin + "\n";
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
                Text += "  filter name " + Utf16ToUtf8(R.FilterName) + "\n";
                Text += "  reparse name " + Utf16ToUtf8(R.ReparseName) + "\n";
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
                    (R.Whole ? Utf16ToUtf8(R.FilterName) + " -> " + Utf16ToUtf8(R.ReparseName) + " flags " +
                                   Hex16(R.Flags) + " " + FlagWords(R.Flags)
                             : std::string("runs past the end of the value")) +
                    "\n";
        }
    }
    Text += FilterModeWords(Parameters, J.Full.FilterMode) + "\n";
    if (J.HasChain) {
        Text += "result: " + std::to_string(J.Loaded) + " of " + std::to_string(J.Records.size()) + " records load";
        Text += J.Complete ? "\n" : "; " + J.StopWhy + "\n";
    } else {
        Text += J.Complete ? "result: nothing to load\n" : "result: nothing loads\n";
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
            ",\"stop\":" + (J.StopWhy.empty() ? std::string("null") : JsonText(J.StopWhy));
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
    return J.Complete && bClean ? 0 : 1;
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
        return Utf16ToUtf8(R.FilterName) + (Sid.empty() ? std::string() : " " + Sid);
    };
    auto Entry = [](const DECODED_RECORD &R) {
        return Utf16ToUtf8(R.ReparseName) + " flags " + Hex16(R.Flags) + " " + FlagWords(R.Flags);
    };
    std::string Text;
    for (const DECODED_RECORD &Left : A) {
        const DECODED_RECORD *pRight = FindIdentity(B, Left);
        if (pRight == nullptr) {
            Text += "- " + Describe(Left) + " -> " + Entry(Left) + "\n";
        } else if (Left.ReparseName != pRight->ReparseName || Left.Flags != pRight->Flags) {
            Text += "~ " + Describe(Left) + ": " + Entry(Left) + " => " + Entry(*pRight) + "\n";
        }
    }
    for (const DECODED_RECORD &Right : B) {
        if (FindIdentity(A, Right) == nullptr) {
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
