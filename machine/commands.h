/*++

Module Name:

    commands.h

Abstract:

    The command line of the machine: the commands, their usage texts and one
    parser that both the command-line client (to refuse bad usage without a
    machine) and the daemon (to carry the command out) use.

--*/

#pragma once

#include <string>
#include <vector>

#include <standin/basetypes.h>

namespace machine
{

enum COMMAND_KIND {
    CommandStart,
    CommandStop,
    CommandStatus,
    CommandDriverStart,
    CommandDriverStop,
    CommandOpen,
    CommandServer,
    CommandRegQuery,
    CommandRegSet,
    CommandRegDelete,
    CommandAccountList,
    CommandAccountAdd,
    CommandRegImport,
    CommandRegExport,
    CommandTry,
    CommandRegCheck,
    CommandRegDiff,
};

struct COMMAND {
    COMMAND_KIND Kind = CommandStatus;

    // start
    bool Foreground = false;
    bool NoDriver = false;
    bool NewRegistry = false; // an empty registry may begin where one was
    bool RestoredRegistry = false; // a database that is not the one the directory held is meant
    bool IgnoreFlush = false; // a test switch: ZwFlushKey writes nothing
    std::string DriverPath;

    // open
    std::string As;    // empty: the owner's account
    std::string Owner; // empty: the account itself
    std::string Path;

    // server, account add
    std::string Name;
    bool Up = false;
    bool Group = false;
    std::string SidText; // account add --sid; empty: the next RID of the domain

    // reg
    std::string Key;
    std::string Value;
    bool HasValue = false;
    ULONG Type = 0;
    std::vector<unsigned char> Data;

    // reg import, reg export, try: "-" is standard input or output
    std::string File;

    // reg import
    bool RestartDriver = false;

    // reg export: an existing FILE is replaced
    bool Force = false;

    // reg import: the client hands the machine the file's content as an
    // open descriptor with the request (Attached); FileFd is that
    // descriptor in the machine, owned by the request, -1 elsewhere
    bool Attached = false;
    int FileFd = -1;

    // reg check (Key or File, as Targets[0] says), reg diff (two targets)
    std::vector<std::string> Targets;

    // try, status, reg check: tsv (try) or text (the others), or json
    std::string Format = "tsv";
    bool Explain = false;
    bool KeepState = false;
    bool NoHeader = false; // try --explain in TSV: no header line
    bool Restore = false; // what the client sends at the end of a run: set the network state back
    bool Guard = false;   // what the client sends before a run: set it back whenever this connection ends
    bool Guarded = false; // with TryLines: a held run, whose rows stop and set the state back if the client goes
    int PeerPid = 0;      // in the machine: the client's process, for the log
    ULONG RestoreState = 0;
    bool TryLines = false;          // what the client sends: the lines themselves
    std::vector<std::string> Lines; // with TryLines
};

enum PARSE_RESULT {
    ParseOk,
    ParseHelp,  // Message: the usage text, for standard output
    ParseUsage, // Message: what was wrong and the usage line, for standard error
};

//
// Args are the words after the global options: the command and its
// arguments.
//
PARSE_RESULT ParseCommand(const std::vector<std::string> &Args, COMMAND &Command, std::string &Message);

//
// The program's own usage text.
//
std::string MainUsage();

//
// The registry key path of a KEY argument relative to HKLM (a leading HKLM\ or
// HKEY_LOCAL_MACHINE\ is accepted, and so is a full \REGISTRY\ path).
//
std::string RegistryKeyPath(const std::string &Key);

//
// The full object name to open for a PATH argument: a UNC path \\srv\share\x
// becomes \??\UNC\srv\share\x, a drive path C:\x becomes \??\C:\x, and an
// object name (\Device\..., \??\...) stays as it is.  Empty when PATH is none
// of these.
//
std::string ObjectNameOfPath(const std::string &Path);

//
// The text of a registry value's type (REG_DWORD, ...) and its data as
// `standin reg query` prints them.
//
std::string RegistryTypeName(ULONG Type);
std::string RegistryDataText(ULONG Type, const unsigned char *Data, size_t Size);

} // namespace machine
