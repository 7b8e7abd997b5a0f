/*++

Module Name:

    explain.h

Abstract:

    What `standin try --explain` tells of a row: the entry that decided the
    first open on the network volume, the decision, and the driver's network
    state before and after the row.

--*/

#pragma once

#include <string>

namespace machine
{

struct TRY_EXPLANATION {
    bool HasEntry = false;
    std::string FilterName;
    std::string ReparseName;
    unsigned Flags = 0;
    std::string Sid;      // empty for an entry without one
    std::string Account;  // the account of Sid here; empty when none has it
    std::string PassedOver; // the entry the decision passed over, and why; empty for none
    std::string Decision; // "at once", "none: no entry", ...
    int StateBefore = -1; // -1: no driver to ask
    int StateAfter = -1;
};

//
// The path within the network volume (\srv\docs\a.txt) of an object name on
// it (\Device\Mup\srv\docs\a.txt, \??\UNC\srv\docs\a.txt), as the create path
// takes it from the normalized name; FALSE for a name elsewhere.
//
bool NetworkVolumePath(const std::u16string &ObjectName, std::u16string &Path);

} // namespace machine
