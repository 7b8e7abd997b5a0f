/*++

Module Name:

    accounts.h

Abstract:

    The machine's accounts: users and groups, each with a SID of the machine's
    domain (S-1-5-21-<three numbers chosen at first start>-<RID>), and the
    well-known SYSTEM and Administrators.  Kept in <state>/accounts as UTF-8
    lines NAME<TAB>KIND<TAB>SID, KIND being "user" or "group"; the user-mode
    libraries read the same file to look names up.

--*/

#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace machine
{

struct ACCOUNT {
    std::string Name;
    bool Group = false;
    std::string SidText;
    std::vector<unsigned char> Sid; // binary layout
};

class AccountTable
{
public:
    //
    // Reads the accounts file; when it does not exist, creates the default
    // accounts (the owner's login name, Administrator, alice, bob, the group
    // Engineering, SYSTEM, Administrators) in a new domain and writes it.
    //
    bool LoadOrCreate(const std::string &Path, std::string &Error);

    //
    // Looks a name up without regard to case.
    //
    bool Find(const std::string &Name, ACCOUNT &Account) const;

    //
    // Adds a user or group with the next free RID of the domain and rewrites
    // the file.  FALSE with a message when the name is taken or not valid.
    //
    bool Add(const std::string &Name, bool Group, ACCOUNT &Account, std::string &Error);

    //
    // Adds a user or group with the given SID (its text in any form that
    // parses; kept in the canonical form), so that entries made on another
    // machine for its accounts find them here.  FALSE with a message when the
    // name or the SID is taken.
    //
    bool AddWithSid(const std::string &Name, bool Group, const std::string &SidText, ACCOUNT &Account,
                    std::string &Error);

    //
    // The canonical text of a SID text, or empty when it is not a SID.
    //
    static std::string CanonicalSid(const std::string &SidText);

    std::vector<ACCOUNT> List() const;

    //
    // A name that the file's format and the platform accept: 1 to 256
    // characters, no control characters and none of " / \ [ ] : ; | = , + * ? < > @.
    //
    static bool ValidName(const std::string &Name);

private:
    bool Save(std::string &Error) const;
    static bool MakeAccount(const std::string &Name, bool Group, const std::string &SidText, ACCOUNT &Account);

    mutable std::mutex Lock;
    std::string FilePath;
    std::string Domain; // S-1-5-21-a-b-c
    std::vector<ACCOUNT> Accounts;
};

//
// The login name of the user who runs the machine.
//
std::string OwnerLoginName();

} // namespace machine
