/*++

Module Name:

    regcheck.h

Abstract:

    `standin reg check` and `standin reg diff`, which the client carries out
    itself: what the driver will load from a .reg file or a key of the
    running machine, judged by loading the driver module on a copy in a
    platform of the client's own, apart from the machine and its driver.

--*/

#pragma once

#include <string>

#include "commands.h"

namespace machine
{

//
// Each returns the command's exit status.  Module is the driver module to
// judge with.
//
int RegCheckClient(const std::string &State, const COMMAND &Command, const std::string &Module);
int RegDiffClient(const std::string &State, const COMMAND &Command, const std::string &Module);

} // namespace machine
