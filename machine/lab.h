/*++

Module Name:

    lab.h

Abstract:

    The client's side of `standin try`: it reads the lines itself (from a
    file or standard input, which the machine cannot reach) and sends them
    to the machine in requests `try --format F --lines -- LINE...` that each
    fit one control packet.  Each LINE is "N<TAB>USER<TAB>PATH", N the line's
    number in the input, or "N!WHY" for a line that cannot run for WHY.

--*/

#pragma once

#include <string>

#include "commands.h"

namespace machine
{

//
// Lines longer than this many bytes are not sent; their row says so.
//
inline constexpr size_t TryMaxLineBytes = 32 * 1024;

//
// The most input that `standin try` reads.
//
inline constexpr size_t TryMaxInputBytes = 64 * 1024 * 1024;

//
// Over more lines than this, a run shows its progress on standard error when
// that is a terminal.
//
inline constexpr size_t TryProgressLines = 2000;

//
// Reads a whole file of at most Max bytes, "-" being standard input, or only
// a regular file with RegularOnly; FALSE with Error ("PATH: why") otherwise.
//
bool ReadWholeFile(const std::string &Path, size_t Max, bool RegularOnly, std::string &Bytes, std::string &Error);

//
// Runs `standin try` against the machine of State; returns the exit status.
//
int TryClient(const std::string &State, const COMMAND &Command);

} // namespace machine
