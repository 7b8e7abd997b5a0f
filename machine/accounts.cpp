/*++

Module Name:

    accounts.cpp

Abstract:

    The machine's account table and its file.

    Default accounts and their relative identifiers: Administrator 500, the
    owner's login name 1000, alice 1001, bob 1002, the group Engineering 1003;
    accounts added later take the next RID above the highest in use.

--*/

#include "accounts.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>

#include <standin/security.h>

namespace machine
{

namespace
{

// Keeps a list of named users and groups with their SIDs in memory and mirrors it in a
// tab-separated text file. LoadOrCreate has to run first, since it sets the file path and the
// domain that Add and Save work with; it reads the file or, finding no accounts, makes up a domain
// and a default list. Add and AddWithSid append one account, rewrite the whole file through Save
// and take the account off again when the write fails. Save takes no lock itself and relies on its
// callers holding Lock. Find and List hand out copies.
const char *KindText(bool Group)
{
    return Group ? "group" : "user";
}

std::string AccountLine(const ACCOUNT &Account)
{
    return Account.Name + "\t" + KindText(Account.Group) + "\t" + Account.SidText + "\n";
}

//
// The RID of a SID of Domain, or 0 when the SID is not in the domain.
//
unsigned long DomainRid(const std::string &Domain, const std::string &SidText)
{
    // The dash after the prefix is tested so that a domain ending in -12 does not claim a SID that
    // goes on with -123. The length test makes sure that at least one character follows that dash.
    if (Domain.empty() || SidText.size() <= Domain.size() + 1 || SidText.compare(0, Domain.size(), Domain) != 0 ||
        SidText[Domain.size()] != '-') {
        return 0;
    }
    return strtoul(SidText.c_str() + Domain.size() + 1, nullptr, 10);
}

//
// The domain part of a S-1-5-21-a-b-c-RID SID, or empty.
//
std::string DomainOf(const std::string &SidText)
{
    if (SidText.compare(0, 9, "S-1-5-21-") != 0) {
        return std::string();
    }
    size_t Last = SidText.rfind('-');
    std::string Domain = SidText.substr(0, Last);
    // With the RID and its dash cut off, S-1-5-21-a-b-c holds six dashes; a SID with more or fewer
    // numbers yields no domain.
    if (std::count(Domain.begin(), Domain.end(), '-') != 6) {
        return std::string();
    }
    return Domain;
}

} // namespace

//
// Learned once and kept: the owner does not change while the machine runs,
// and the host's lookup reads its account database, which a machine short of
// descriptors cannot open, and that must not make the owner an unknown
// account.  A host error is not kept, so the next call asks again; a user
// the host does not know is "user<uid>", and that is kept.
//
std::string OwnerLoginName()
{
    static std::mutex Lock;
    static std::string Known;
    // Held across the host lookup too, so that threads asking at the same time wait for one answer
    // instead of writing Known together.
    std::lock_guard<std::mutex> Guard(Lock);
    if (!Known.empty()) {
        return Known;
    }
    struct passwd Entry;
    struct passwd *pResult = nullptr;
    char chBuffer[4096];
    int Error = getpwuid_r(getuid(), &Entry, chBuffer, sizeof(chBuffer), &pResult);
    std::string Name = "user" + std::to_string((unsigned)getuid());
    if (Error == 0 && pResult != nullptr && pResult->pw_name[0] != '\0') {
        // The entry's strings lie in chBuffer, so the name is copied out before the function
        // returns.
        Name = pResult->pw_name;
    }
    if (Error == 0) {
        Known = Name;
    }
    return Name;
}

bool AccountTable::ValidName(const std::string &Name)
{
    // The size counts bytes, so a UTF-8 name with characters outside ASCII reaches 256 with fewer
    // characters.
    if (Name.empty() || Name.size() > 256) {
        return false;
    }
    // The bytes are taken as unsigned so that those of UTF-8 sequences, 0x80 and up, do not
    // compare as negative and fall under the control characters. Tab and line end are refused here
    // because they separate the fields and lines of the file.
    for (unsigned char ch : Name) {
        if (ch < 0x20 || ch == 0x7f || strchr("\"/\\[]:;|=,+*?<>@", ch) != nullptr) {
            return false;
        }
    }
    return Name.find_first_not_of(' ') != std::string::npos;
}

bool AccountTable::MakeAccount(const std::string &Name, bool Group, const std::string &SidText, ACCOUNT &Account)
{
    unsigned char Sid[SECURITY_MAX_SID_SIZE];
    if (!StandinSidFromString(SidText.c_str(), Sid, sizeof(Sid))) {
        return false;
    }
    Account.Name = Name;
    Account.Group = Group;
    Account.SidText = SidText;
    // A binary SID is 8 bytes of revision, count and authority, then 4 bytes for each
    // sub-authority, with the count in byte 1. S-1-5-21-a-b-c-1000 has five of them and takes 28
    // bytes. The unused rest of the buffer is cut off because AddWithSid compares these vectors
    // whole.
    Account.Sid.assign(Sid, Sid + 8 + 4 * Sid[1]);
    return true;
}

bool AccountTable::LoadOrCreate(const std::string &Path, std::string &Error)
{
    std::lock_guard<std::mutex> Guard(Lock);
    FilePath = Path;
    Accounts.clear();
    Domain.clear();

    FILE *pFile = fopen(Path.c_str(), "r");
    // A missing file means a first start. Other errors stop here, since going on would replace an
    // existing file with a new domain and the default accounts.
    if (pFile == nullptr && errno != ENOENT) {
        Error = Path + ": " + strerror(errno);
        return false;
    }
    if (pFile != nullptr) {
        char chLine[1024];
        unsigned LineNumber = 0;
        while (fgets(chLine, sizeof(chLine), pFile) != nullptr) {
            ++LineNumber;
            std::string Line(chLine);
            while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) {
                Line.pop_back();
            }
            if (Line.empty()) {
                continue;
            }
            size_t Tab1 = Line.find('\t');
            size_t Tab2 = Tab1 == std::string::npos ? Tab1 : Line.find('\t', Tab1 + 1);
            ACCOUNT Account;
            std::string Kind = Tab2 == std::string::npos ? "" : Line.substr(Tab1 + 1, Tab2 - Tab1 - 1);
            // The test for a missing tab comes first, so the substr calls in MakeAccount's
            // arguments run with valid positions.
            if (Tab2 == std::string::npos || (Kind != "user" && Kind != "group") ||
                !MakeAccount(Line.substr(0, Tab1), Kind == "group", Line.substr(Tab2 + 1), Account)) {
                fclose(pFile);
                Error = Path + ":" + std::to_string(LineNumber) + ": not a NAME<TAB>KIND<TAB>SID line";
                return false;
            }
            // The first account with a S-1-5-21 SID decides the machine's domain, so the order of
            // lines matters once accounts of other domains have been added through AddWithSid.
            if (Domain.empty()) {
                Domain = DomainOf(Account.SidText);
            }
            Accounts.push_back(std::move(Account));
        }
        fclose(pFile);
        // A file that exists but holds no account lines falls through to the first-start path
        // below.
        if (!Accounts.empty()) {
            if (Domain.empty()) {
                Error = Path + ": no account of the machine's domain";
                return false;
            }
            return true;
        }
    }

    //
    // First start: a new domain and the default accounts.
    //
    std::random_device Random;
    // The upper bound stays below 2^32, because each number becomes a 32-bit sub-authority of the
    // SID.
    std::uniform_int_distribution<unsigned long> Pick(1000000u, 4000000000u);
    Domain = "S-1-5-21-" + std::to_string(Pick(Random)) + "-" + std::to_string(Pick(Random)) + "-" +
             std::to_string(Pick(Random));

    struct DEFAULT_ACCOUNT {
        std::string Name;
        bool Group;
        std::string SidText;
    };
    // The owner comes first and therefore wins a clash of names: for a login name of alice, alice
    // gets RID 1000 and the later row with 1001 is skipped.
    std::vector<DEFAULT_ACCOUNT> Defaults = {
        {OwnerLoginName(), false, Domain + "-1000"}, {"Administrator", false, Domain + "-500"},
        {"alice", false, Domain + "-1001"},          {"bob", false, Domain + "-1002"},
        {"Engineering", true, Domain + "-1003"},     {"SYSTEM", false, "S-1-5-18"},
        {"Administrators", true, "S-1-5-32-544"},
    };
    for (const DEFAULT_ACCOUNT &Default : Defaults) {
        bool bTaken = false;
        for (const ACCOUNT &Existing : Accounts) {
            bTaken = bTaken || strcasecmp(Existing.Name.c_str(), Default.Name.c_str()) == 0;
        }
        ACCOUNT Account;
        if (bTaken) {
            continue; // the owner's login name is one of the defaults
        }
        if (!MakeAccount(Default.Name, Default.Group, Default.SidText, Account)) {
            Error = "cannot form the SID " + Default.SidText;
            return false;
        }
        Accounts.push_back(std::move(Account));
    }
    return Save(Error);
}

bool AccountTable::Save(std::string &Error) const
{
    // The new content goes to a scratch file that is flushed and synced before rename puts it in
    // place, so a write that breaks off leaves the old accounts file as it was.
    std::string Scratch = FilePath + ".new";
    FILE *pFile = fopen(Scratch.c_str(), "w");
    if (pFile == nullptr) {
        Error = Scratch + ": " + strerror(errno);
        return false;
    }
    bool bOk = true;
    for (const ACCOUNT &Account : Accounts) {
        std::string Line = AccountLine(Account);
        bOk = bOk && fwrite(Line.data(), 1, Line.size(), pFile) == Line.size();
    }
    // Each call stands before && bOk so that it still runs after an earlier failure; the other way
    // round, a failed write would skip fclose and leak the descriptor.
    bOk = fflush(pFile) == 0 && bOk;
    bOk = fsync(fileno(pFile)) == 0 && bOk;
    bOk = fclose(pFile) == 0 && bOk;
    if (!bOk || rename(Scratch.c_str(), FilePath.c_str()) != 0) {
        Error = FilePath + ": cannot write the accounts";
        unlink(Scratch.c_str());
        return false;
    }
    return true;
}

bool AccountTable::Find(const std::string &Name, ACCOUNT &Account) const
{
    std::lock_guard<std::mutex> Guard(Lock);
    for (const ACCOUNT &Existing : Accounts) {
        if (strcasecmp(Existing.Name.c_str(), Name.c_str()) == 0) {
            Account = Existing;
            return true;
        }
    }
    return false;
}

bool AccountTable::Add(const std::string &Name, bool Group, ACCOUNT &Account, std::string &Error)
{
    if (!ValidName(Name)) {
        Error = "'" + Name + "' is not a valid account name";
        return false;
    }
    std::lock_guard<std::mutex> Guard(Lock);
    unsigned long NextRid = 1000;
    for (const ACCOUNT &Existing : Accounts) {
        if (strcasecmp(Existing.Name.c_str(), Name.c_str()) == 0) {
            Error = "account " + Existing.Name + " exists";
            return false;
        }
        // DomainRid gives 0 for well-known SIDs and for those of other domains, so they do not
        // move the counter. With the defaults 500 and 1000 to 1003 in use, the next account gets
        // 1004; gaps below the highest RID are not filled.
        unsigned long Rid = DomainRid(Domain, Existing.SidText);
        if (Rid >= NextRid) {
            NextRid = Rid + 1;
        }
    }
    if (!MakeAccount(Name, Group, Domain + "-" + std::to_string(NextRid), Account)) {
        Error = "cannot form a SID for " + Name;
        return false;
    }
    Accounts.push_back(Account);
    // Save writes the list as it stands, so the account must be in it beforehand and comes off
    // again on failure. Account stays filled in either case; the return value tells whether it was
    // added.
    if (!Save(Error)) {
        Accounts.pop_back();
        return false;
    }
    return true;
}

std::string AccountTable::CanonicalSid(const std::string &SidText)
{
    unsigned char Sid[SECURITY_MAX_SID_SIZE];
    char chText[256];
    // Parsing the text and printing it again brings different spellings of one SID to the same
    // text.
    if (!StandinSidFromString(SidText.c_str(), Sid, sizeof(Sid)) || !StandinSidToString(Sid, chText, sizeof(chText))) {
        return std::string();
    }
    return chText;
}

bool AccountTable::AddWithSid(const std::string &Name, bool Group, const std::string &SidText, ACCOUNT &Account,
                              std::string &Error)
{
    if (!ValidName(Name)) {
        Error = "'" + Name + "' is not a valid account name";
        return false;
    }
    std::string Canonical = CanonicalSid(SidText);
    if (Canonical.empty() || !MakeAccount(Name, Group, Canonical, Account)) {
        Error = "'" + SidText + "' is not a SID (S-1-5-21-...)";
        return false;
    }
    std::lock_guard<std::mutex> Guard(Lock);
    for (const ACCOUNT &Existing : Accounts) {
        if (strcasecmp(Existing.Name.c_str(), Name.c_str()) == 0) {
            Error = "account " + Existing.Name + " exists";
            return false;
        }
        // Compared in binary form, so the uniqueness of a SID does not hang on how its text was
        // written.
        if (Existing.Sid == Account.Sid) {
            Error = "the SID " + Canonical + " is " + Existing.Name + "'s";
            return false;
        }
    }
    Accounts.push_back(Account);
    if (!Save(Error)) {
        Accounts.pop_back();
        return false;
    }
    return true;
}

std::vector<ACCOUNT> AccountTable::List() const
{
    std::lock_guard<std::mutex> Guard(Lock);
    return Accounts;
}

} // namespace machine
