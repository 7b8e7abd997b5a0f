/*++

Module Name:

    commands.cpp

Abstract:

    Usage texts and the parser of the machine's commands.

--*/

#include "commands.h"

#include <algorithm>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <fltKernel.h>

#include "text.h"

namespace machine
{

namespace
{

// Holds the usage texts of the command line and turns a list of words into one COMMAND or into a
// message. ParseCommand looks the first word up in the Usages table, has SplitWords sort the rest
// into options and operands by that command's option lists, and then checks them in a branch of
// its own for each command. Errors inside a command go through Refuse, which adds the usage line
// to the reason. The remaining public functions convert registry keys, paths and registry data
// between the forms people type or read and the forms the system uses. Nothing here opens a file
// or a key.
struct USAGE {
    const char *Command;
    // Further forms of a command start on a new line with seven spaces and \"standin \", which
    // lines them up under \"usage: standin \". MainUsage looks for exactly that text, so the
    // spacing has to be kept.
    const char *Synopsis;
    const char *Description;
};

// A row here makes a command known to FindUsage and shows it in the main usage text, but
// ParseCommand needs a branch for it as well, and its option lists if it takes options.
const USAGE Usages[] = {
    {"start",
     "start [--foreground] [--driver MODULE] [--no-driver] [--new-registry] [--restored-registry]\n"
     "       [--ignore-flush]",
     "Boots the machine on its state directory (created with a default layout on\n"
     "first start) and returns when it is ready.  --foreground keeps it in the\n"
     "foreground, logging to standard error, until it is stopped.  The driver\n"
     "module is Gorvane.so beside this program, or MODULE, or $STANDIN_DRIVER;\n"
     "--no-driver boots without loading it.  The registry database is checked\n"
     "first; a damaged one is refused.  A state directory that has held a\n"
     "registry does not begin again with an empty one (its database missing or\n"
     "empty) unless --new-registry is given, nor starts on a database that is\n"
     "not the one it held (another machine's, copied over it) unless\n"
     "--restored-registry says that database is meant.  --ignore-flush is a\n"
     "test switch: ZwFlushKey then writes nothing, so only the lazy write-back\n"
     "(every 5 s) and a clean stop reach the disk, and a kill loses the rest.\n"
     "Exit status 0 when the machine runs, 1 when it could not start (another\n"
     "machine holds the directory, a registry refused), 2 for a usage error or a\n"
     "state directory that cannot be used.\n"},
    {"stop", "stop",
     "Unloads the driver, takes the machine down and checks that nothing was\n"
     "left behind; leaks are reported on standard error with exit status 1.\n"
     "Exit status 2 when no machine runs.\n"},
    {"status", "status [--format text|json]",
     "Prints whether a machine runs on the state directory, and of the driver\n"
     "Gorvane: whether it is loaded, its altitude and the volumes it is\n"
     "attached to, the FilterMode in effect (read at the driver's start)\n"
     "beside the one stored, the network state, the entries in its table and how\n"
     "many of them are persistent, and whether those differ from the stored\n"
     "Velformation (as after an import that waits for the driver's next start).\n"
     "It names the entries that can never match an open or never be opened, and\n"
     "what the machine did for a run of try that ended without a word.\n"
     "--format json prints one object instead.  Exit status 1 when no machine\n"
     "runs, 2 for a usage error or a state directory that cannot be trusted.\n"},
    {"driver", "driver stop|start",
     "Unloads or loads the driver Gorvane without stopping the machine; every\n"
     "start begins with fresh driver globals.  A stop reports leaks.  A start\n"
     "is refused while the service key is gone, as on the platform.  Exit status\n"
     "0 done, 1 refused or failed (loaded already, not loaded, leaks), 2 for a\n"
     "usage or machine error.\n"},
    {"open", "open [--as ACCOUNT] [--owner ACCOUNT] PATH",
     "Opens an existing file or directory in a process of ACCOUNT (default: the\n"
     "owner's account) whose token owner is the --owner account (default: the\n"
     "account itself).  PATH is an object name (\\Device\\Mup\\srv\\docs\\a.txt,\n"
     "\\??\\C:\\x) or a UNC path (\\\\srv\\docs\\a.txt).  Prints\n"
     "    0xSSSSSSSS STATUS_NAME N NAME\n"
     "the final status and its name (- for a status without one), the number of\n"
     "reparses and the last name opened or tried.  Exit status 0 when the open succeeded, 1 when it failed, 2 for a\n"
     "usage or machine error.\n"},
    {"server", "server NAME up|down",
     "Marks a network server reachable (up) or unreachable (down).  Exit status\n"
     "0 done, 2 for a bad server name, a usage or machine error.\n"},
    {"reg",
     "reg query KEY [[/v] VALUE]\n"
     "       standin reg set KEY VALUE REG_DWORD N|REG_BINARY HEX|REG_SZ TEXT\n"
     "       standin reg delete KEY VALUE\n"
     "       standin reg import [--restart-driver] FILE|-\n"
     "       standin reg export [--force] KEY FILE|-\n"
     "       standin reg check [--format text|json] [FILE|KEY]\n"
     "       standin reg diff A B",
     "Reads and changes the machine's registry.  KEY is relative to HKLM, e.g.\n"
     "SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters.  query prints the\n"
     "key's name (HKEY_LOCAL_MACHINE\\...) and one line NAME TYPE DATA per value,\n"
     "or (no values); with VALUE (or /v VALUE, as the platform's reg query takes\n"
     "it) only that value's line.  REG_DWORD is in decimal, REG_BINARY in\n"
     "lower-case hexadecimal.  A missing key or value is an error (exit status 1).\n"
     "\n"
     "import reads a .reg file (\"Windows Registry Editor Version 5.00\" in UTF-16LE\n"
     "or UTF-8, or \"REGEDIT4\") whose keys all lie in HKEY_LOCAL_MACHINE, and makes\n"
     "its changes as one: a file with any error is refused with its line number\n"
     "and nothing of it is imported (exit status 1); - is standard input.  export\n"
     "writes KEY and its subkeys to FILE (- for standard output) as the platform's\n"
     "registry editor writes them: UTF-16LE with a byte-order mark, CRLF line ends.\n"
     "It refuses a FILE that exists unless --force is given, a symbolic link, and a\n"
     "FILE in the machine's state directory.  This command opens FILE, not the\n"
     "machine.\n"
     "\n"
     "The driver reads its Parameters at its start only: an import while it runs\n"
     "says so on standard error, and --restart-driver restarts it after the\n"
     "import succeeded.\n"
     "\n"
     "check decodes Velformation record by record (filter name, reparse name,\n"
     "flags, SID and its account here, offset and sizes) and shows what the\n"
     "driver's own loader makes of it, run on a copy apart from the machine's\n"
     "driver: each record loaded, a repeated name and SID, where and why the\n"
     "load stops, and whether the driver takes the whole value or keeps it for\n"
     "VelformationUnloaded.  For a file it says first what importing it does to\n"
     "Gorvane (nothing, deletes Velformation, deletes Parameters or the service\n"
     "key, sets entries), and it warns of entries that can never match or never\n"
     "open.  It shows FilterMode and VelformationUnloaded too; control characters\n"
     "in names show as '?'.  The argument is a .reg FILE (a name that exists as a\n"
     "file, holds a / or ends in .reg) or a KEY of the running machine; the\n"
     "default is Gorvane's Parameters.  Exit status 0 when the driver takes the\n"
     "whole value and nothing warns, 1 when something warns or the driver would\n"
     "not take it whole (or the file or key cannot be read), 2 for a usage\n"
     "error.  The driver module is that of 'standin start' (Gorvane.so beside\n"
     "this program, or $STANDIN_DRIVER).\n"
     "\n"
     "diff shows the entries that the driver would load from A and from B, one\n"
     "line each: + added in B, - removed, ~ changed (reparse name or flags), and\n"
     "a changed FilterMode.  Exit status 0 when they load the same, 1 when they\n"
     "differ, 2 for a usage or reading error.\n"},
    {"account",
     "account list\n"
     "       standin account add NAME [--group] [--sid SID]",
     "Lists the machine's accounts (NAME KIND SID) or adds a user or group with\n"
     "a new SID of the machine's domain, or with SID (S-1-5-21-...), so that the\n"
     "per-user entries of another machine find their accounts here.  A name or\n"
     "SID that is taken is refused (exit status 1), a malformed SID too (2).\n"
     "Exit status 0 done, 2 for a usage or machine error.\n"},
    {"try", "try [--format tsv|json|text] [--explain] [--no-header] [--keep-state] [FILE|-]",
     "Reads lines USER<TAB>PATH from FILE or standard input (an empty USER is\n"
     "the machine's owner; blank lines and lines starting with # are skipped)\n"
     "and opens each PATH as USER, as 'standin open --as USER PATH' does,\n"
     "without creating anything.  Prints one row per line: the account, the\n"
     "path, the final status 0xSSSSSSSS and its name, the number of reparses\n"
     "and the last name opened or tried, separated by tabs; --format json prints\n"
     "one object {\"user\",\"path\",\"status\",\"status_name\",\"reparses\",\"name\"}\n"
     "per line instead.  A line that cannot run (an unknown account, a bad path,\n"
     "no TAB) gives a row with an error field (TSV: empty status, name, reparses\n"
     "and last name, and the error as a seventh field) and the others still run.\n"
     "\n"
     "--explain adds, after the error field (empty for a row that ran), the\n"
     "entry that decided the first open on the network volume (its filter name,\n"
     "flags and SID, empty for none), the decision (at once; deferred then\n"
     "fallback; deferred and reached; deferred, no fallback; or none: no entry,\n"
     "per-user entry of another user, component boundary, not on the network\n"
     "volume, no driver) and the network state before and after the row; JSON\n"
     "gains \"entry\" (with the SID's \"account\"), \"decision\",\n"
     "\"network_state_before\", \"network_state_after\" and \"passed_over\".  The\n"
     "explained TSV begins with a line naming its columns (--no-header leaves it\n"
     "out).  --format text writes each row as a sentence: what the open gave,\n"
     "the entry that decided with its reparse name, flags and account, the\n"
     "general entry a per-user one won over, or why none decided.\n"
     "\n"
     "The rows see the network state as the run changes it, as real opens\n"
     "would; at the end the run sets it back to what it was before (through the\n"
     "driver's port, as 'Velfo /c' does) and says so on standard error, also\n"
     "when SIGINT or SIGTERM ends it; after a kill the machine sets it back\n"
     "itself and says so in status.  --keep-state keeps what the run did.  Over many lines, progress goes to\n"
     "standard error when that is a terminal.  Exit status 0 when every line\n"
     "ran, 1 otherwise, 2 for a usage or machine error.\n"},
};

//
// A few lines of examples per command, for its --help.
//
const std::pair<const char *, const char *> Examples[] = {
    {"start", "    standin start\n"
              "    standin --state ~/lab start --no-driver\n"
              "    standin start --restored-registry      # after putting back a saved registry.db\n"},
    {"stop", "    standin stop\n"},
    {"status", "    standin status\n"
               "    standin status --format json\n"},
    {"driver", "    standin driver stop && standin driver start   # the driver reads its Parameters again\n"},
    {"open", "    standin open '\\\\srv\\docs\\a.txt'\n"
             "    standin open --as alice '\\\\srv\\home\\alice\\notes.txt'\n"},
    {"server", "    standin server fileserver down\n"},
    {"reg", "    standin reg query 'SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters' /v FilterMode\n"
            "    standin reg check gorvane-parameters.reg\n"
            "    standin reg import --restart-driver gorvane-parameters.reg\n"
            "    standin reg export 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters' saved.reg\n"
            "    standin reg diff saved.reg gorvane-parameters.reg\n"},
    {"account", "    standin account list\n"
                "    standin account add carol --sid S-1-5-21-1004336348-1177238915-682003330-1108\n"},
    {"try", "    printf 'alice\\t\\\\\\\\srv\\\\docs\\\\a.txt\\n' | standin try -\n"
            "    standin try --explain --format text paths.tsv\n"},
};

// The match is exact and regards case. The pointer leads into the static table, so it stays valid;
// nullptr means an unknown command.
const USAGE *FindUsage(const std::string &Command)
{
    for (const USAGE &Usage : Usages) {
        if (Command == Usage.Command) {
            return &Usage;
        }
    }
    return nullptr;
}

std::string UsageLine(const USAGE &Usage)
{
    return std::string("usage: standin ") + Usage.Synopsis + "\n";
}

std::string HelpText(const USAGE &Usage)
{
    std::string Text = UsageLine(Usage) + "\n" + Usage.Description;
    // The examples are joined to the usage rows by command name, so a command without a row in
    // Examples gets its help text without that section.
    for (const auto &Example : Examples) {
        if (strcmp(Example.first, Usage.Command) == 0) {
            Text += "\nExamples:\n" + std::string(Example.second);
        }
    }
    return Text;
}

// Returns ParseUsage so that a branch of ParseCommand can fill the message and leave in one
// statement.
PARSE_RESULT Refuse(const USAGE &Usage, const std::string &Why, std::string &Message)
{
    Message = "standin: " + Why + "\n" + UsageLine(Usage) + "Try 'standin " + Usage.Command + " --help'.\n";
    return ParseUsage;
}

bool ParseDword(const std::string &Text, ULONG &Value)
{
    // strtoull skips leading blanks and takes a sign, turning \"-1\" into a huge number, so the
    // text has to begin with a digit.
    if (Text.empty() || !isdigit((unsigned char)Text[0])) {
        return false;
    }
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like an error.
    errno = 0;
    char *pEnd = nullptr;
    // Base 0 lets the prefix choose the base: \"16\" and \"0x10\" both give 16, while \"010\" is
    // octal and gives 8.
    unsigned long long Parsed = strtoull(Text.c_str(), &pEnd, 0);
    // Three cases are refused: a number too large for 64 bits, characters left after the number
    // such as \"12x\", and a value above 32 bits such as 4294967296. Value is not touched then.
    if (errno != 0 || *pEnd != '\0' || Parsed > 0xFFFFFFFFull) {
        return false;
    }
    Value = (ULONG)Parsed;
    return true;
}

// Reads two digits per byte, in either case and without separators: \"0aFF\" gives the bytes 0A
// and FF. An empty text is accepted and gives no bytes. On failure Data may hold the bytes read so
// far.
bool ParseHex(const std::string &Text, std::vector<unsigned char> &Data)
{
    if (Text.size() % 2 != 0) {
        return false;
    }
    Data.clear();
    for (size_t i = 0; i < Text.size(); i += 2) {
        // Both digits are checked here because strtoul alone would take a pair such as \"+1\" or
        // \" 1\".
        if (!isxdigit((unsigned char)Text[i]) || !isxdigit((unsigned char)Text[i + 1])) {
            return false;
        }
        Data.push_back((unsigned char)strtoul(Text.substr(i, 2).c_str(), nullptr, 16));
    }
    return true;
}

//
// Splits a command's words into options (with their values) and operands;
// "--" ends the options.
//
struct WORDS {
    std::vector<std::string> Operands;
    // Kept in the order given and with repeats; a flag is stored with an empty value.
    std::vector<std::pair<std::string, std::string>> Options;
    bool Help = false;
};

// Walks the words once, from left to right, and stops at the first error with the reason in Why.
// What was collected up to then stays in Words, and ParseCommand makes use of that for a --help
// that came before the error.
bool SplitWords(const std::vector<std::string> &Args, const std::vector<std::string> &OptionsWithValue,
                const std::vector<std::string> &Flags, WORDS &Words, std::string &Why)
{
    bool bOptionsEnded = false;
    // Word 0 is the command's name, so the walk begins at 1.
    for (size_t i = 1; i < Args.size(); ++i) {
        const std::string &Arg = Args[i];
        // A single \"-\" is shorter than two characters and so counts as an operand, which is how
        // it reaches the commands that take it for standard input. An empty word is an operand
        // too, so the commands test for empty ones where that matters.
        if (bOptionsEnded || Arg.size() < 2 || Arg[0] != '-') {
            Words.Operands.push_back(Arg);
            continue;
        }
        // Later words are operands even when they begin with a dash: \"reg set KEY VALUE REG_SZ --
        // -x\" stores the text -x.
        if (Arg == "--") {
            bOptionsEnded = true;
            continue;
        }
        if (Arg == "--help" || Arg == "-h") {
            Words.Help = true;
            continue;
        }
        std::string Name = Arg;
        std::string Value;
        bool bHasValue = false;
        size_t Equals = Arg.find('=');
        // Long options may carry their value after the first equals sign, so --driver=a=b gives
        // the value a=b. With a single dash the word is left whole.
        if (Arg.compare(0, 2, "--") == 0 && Equals != std::string::npos) {
            Name = Arg.substr(0, Equals);
            Value = Arg.substr(Equals + 1);
            bHasValue = true;
        }
        bool bTakesValue = std::find(OptionsWithValue.begin(), OptionsWithValue.end(), Name) != OptionsWithValue.end();
        bool bFlag = std::find(Flags.begin(), Flags.end(), Name) != Flags.end();
        if (bTakesValue) {
            if (!bHasValue) {
                if (i + 1 >= Args.size()) {
                    Why = "option " + Name + " needs a value";
                    return false;
                }
                // The next word is taken as the value whatever it looks like, so in \"--as
                // --help\" the account is named --help and no help is asked for. Moving i on keeps
                // the word from being read again as an operand or option.
                Value = Args[++i];
            }
            // The value may be empty here, as after \"--as=\"; the branches of ParseCommand refuse
            // that where an empty value would read as an option not given.
            Words.Options.emplace_back(Name, Value);
        } else if (bFlag && !bHasValue) {
            Words.Options.emplace_back(Name, "");
        } else {
            // Reached for names in neither list and also for a flag that was given a value, such
            // as --force=1.
            Why = "unknown option " + Arg;
            return false;
        }
    }
    return true;
}

} // namespace

std::string MainUsage()
{
    std::string Text = "usage: standin [--state DIR] COMMAND [ARGUMENTS]\n"
                       "\n"
                       "Runs a stand-in machine with the driver Gorvane loaded as a service, and\n"
                       "serves its tool and its administrator.\n"
                       "\n"
                       "Commands:\n";
    // The command list is built from the same synopses as the help of each command, so the two
    // agree.
    for (const USAGE &Usage : Usages) {
        std::string Synopsis = Usage.Synopsis;
        size_t Pos;
        // The text searched for is 15 characters long: seven spaces, \"standin\" and a space.
        // Putting four spaces in its place brings the further forms of a command level with its
        // first line. The replacement does not contain the text searched for, so the loop ends.
        while ((Pos = Synopsis.find("       standin ")) != std::string::npos) {
            Synopsis.replace(Pos, 15, "    ");
        }
        Text += "    " + Synopsis + "\n";
    }
    Text += "\n"
            "The state directory is DIR, else $STANDIN_STATE, else $XDG_RUNTIME_DIR/standin,\n"
            "else /tmp/standin-<uid>.  'standin COMMAND --help' shows a command's usage.\n"
            "Exit status of every command: 0 done, 1 refused or failed, 2 usage or machine\n"
            "error.\n"
            "\n"
            "Examples:\n"
            "    standin start && standin status\n"
            "    standin --state ~/lab reg check gorvane-parameters.reg\n";
    return Text;
}

// Accepts a key relative to HKLM or under one of three root names, in either case, and returns its
// object name: SYSTEM\\X, HKLM\\SYSTEM\\X and \\REGISTRY\\MACHINE\\SYSTEM\\X all give
// \\REGISTRY\\MACHINE\\SYSTEM\\X. A root it does not know is not refused but kept as the first
// part of a relative key.
std::string RegistryKeyPath(const std::string &Key)
{
    std::string Rest = Key;
    static const char *const Prefixes[] = {"HKLM\\", "HKEY_LOCAL_MACHINE\\", "\\REGISTRY\\MACHINE\\"};
    for (const char *pPrefix : Prefixes) {
        size_t cch = strlen(pPrefix);
        if (Rest.size() >= cch && strncasecmp(Rest.c_str(), pPrefix, cch) == 0) {
            Rest = Rest.substr(cch);
            // At most one root is taken off, so in HKLM\\HKLM\\X the second HKLM is an ordinary
            // key name.
            break;
        }
    }
    // The prefixes above end in a backslash, so a root name standing alone does not match them and
    // is handled here.
    if (strcasecmp(Rest.c_str(), "HKLM") == 0 || strcasecmp(Rest.c_str(), "HKEY_LOCAL_MACHINE") == 0 ||
        strcasecmp(Rest.c_str(), "\\REGISTRY\\MACHINE") == 0) {
        Rest.clear();
    }
    // Backslashes are trimmed at both ends, as the prefix put on below brings its own. Doubled
    // ones in the middle stay as they are.
    while (!Rest.empty() && Rest.back() == '\\') {
        Rest.pop_back();
    }
    while (!Rest.empty() && Rest.front() == '\\') {
        Rest.erase(0, 1);
    }
    // With nothing left the answer is the root itself, without a backslash at its end.
    return Rest.empty() ? std::string("\\REGISTRY\\MACHINE") : "\\REGISTRY\\MACHINE\\" + Rest;
}

// Knows three forms of path and returns an empty string for the rest, which callers have to treat
// as a bad path. It looks at the first characters alone and does not check whether the remainder
// names anything.
std::string ObjectNameOfPath(const std::string &Path)
{
    if (Path.size() > 2 && Path[0] == '\\' && Path[1] == '\\' && Path[2] != '\\') {
        return "\\??\\UNC\\" + Path.substr(2);
    }
    if (Path.size() >= 2 && Path[0] == '\\' && Path[1] != '\\') {
        return Path;
    }
    if (Path.size() >= 3 && isalpha((unsigned char)Path[0]) && Path[1] == ':' && Path[2] == '\\') {
        return "\\??\\" + Path;
    }
    return std::string();
}

std::string RegistryTypeName(ULONG Type)
{
    switch (Type) {
    case REG_NONE:
        return "REG_NONE";
    case REG_SZ:
        return "REG_SZ";
    case REG_EXPAND_SZ:
        return "REG_EXPAND_SZ";
    case REG_BINARY:
        return "REG_BINARY";
    case REG_DWORD:
        return "REG_DWORD";
    case REG_MULTI_SZ:
        return "REG_MULTI_SZ";
    case REG_QWORD:
        return "REG_QWORD";
    default:
        // Types without a case here keep their number in decimal, so type 9 shows as REG_TYPE_9.
        return "REG_TYPE_" + std::to_string(Type);
    }
}

// Chooses the form by type and size together. Data whose size does not fit its type, such as a
// REG_DWORD of 3 bytes or a string with an odd byte count, is shown in hexadecimal instead of
// being read past its end or cut short.
std::string RegistryDataText(ULONG Type, const unsigned char *Data, size_t Size)
{
    if (Type == REG_DWORD && Size == 4) {
        // The number is stored with its lowest byte first: 10 00 00 00 gives 16. Putting it
        // together byte by byte does not depend on the host's byte order or on the alignment of
        // Data.
        ULONG Value = (ULONG)Data[0] | (ULONG)Data[1] << 8 | (ULONG)Data[2] << 16 | (ULONG)Data[3] << 24;
        return std::to_string(Value);
    }
    if (Type == REG_QWORD && Size == 8) {
        unsigned long long Value = 0;
        // Runs from the highest byte down, so that each step shifts what has been gathered and
        // adds the next lower byte.
        for (int i = 7; i >= 0; --i) {
            Value = Value << 8 | Data[i];
        }
        return std::to_string(Value);
    }
    if ((Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ) && Size % 2 == 0) {
        std::u16string Wide;
        for (size_t i = 0; i + 1 < Size; i += 2) {
            Wide.push_back((char16_t)(Data[i] | Data[i + 1] << 8));
        }
        // Zero units at the end are terminators and are not shown. A multi-string ends in two of
        // them, or just one when it is empty, so the loop takes off as many as there are; the zero
        // units between its strings stay for the step below.
        while (!Wide.empty() && Wide.back() == u'\0') {
            Wide.pop_back();
        }
        std::string Text = Utf16ToUtf8(Wide);
        //
        // The strings of a multi-string are shown separated by "\0".
        //
        std::string Shown;
        for (char ch : Text) {
            if (ch == '\0') {
                Shown += "\\0";
            } else {
                Shown += ch;
            }
        }
        return Shown;
    }
    // The fallback for binary data, for types without a text form and for sizes that do not fit.
    // The digits are in lower case, and ParseHex reads the result back.
    static const char Digits[] = "0123456789abcdef";
    std::string Hex;
    for (size_t i = 0; i < Size; ++i) {
        Hex.push_back(Digits[Data[i] >> 4]);
        Hex.push_back(Digits[Data[i] & 0xF]);
    }
    return Hex;
}

// Command is meant for use when the result is ParseOk. With ParseHelp or ParseUsage the text to
// show is in Message, and Command may be partly filled, because the branches below set fields
// before their last checks.
PARSE_RESULT ParseCommand(const std::vector<std::string> &Args, COMMAND &Command, std::string &Message)
{
    // Clears whatever an earlier parse left, since the branches set just the fields of their own
    // command.
    Command = COMMAND();
    if (Args.empty()) {
        Message = "standin: no command given\n" + MainUsage();
        return ParseUsage;
    }
    const std::string &Name = Args[0];
    // The bare word help counts in first place alone; after a command it is an ordinary operand.
    if (Name == "--help" || Name == "-h" || Name == "help") {
        Message = MainUsage();
        return ParseHelp;
    }
    const USAGE *pUsage = FindUsage(Name);
    if (pUsage == nullptr) {
        Message = "standin: unknown command '" + Name + "'\nTry 'standin --help'.\n";
        return ParseUsage;
    }

    WORDS Words;
    std::string Why;
    // These lists decide what SplitWords accepts. Commands not named below, namely stop, driver
    // and server, keep both lists empty, so options other than --help and -h are refused for them.
    std::vector<std::string> OptionsWithValue;
    std::vector<std::string> Flags;
    if (Name == "start") {
        OptionsWithValue = {"--driver"};
        Flags = {"--foreground", "--no-driver", "--new-registry", "--restored-registry", "--ignore-flush"};
    } else if (Name == "open") {
        OptionsWithValue = {"--as", "--owner"};
    } else if (Name == "account") {
        OptionsWithValue = {"--sid"};
        Flags = {"--group"};
    } else if (Name == "try") {
        // --restore, --guard, --guarded and --lines, like --attached of reg, are absent from the
        // usage texts: they belong to the requests that the client sends on to the machine.
        OptionsWithValue = {"--format", "--restore", "--guard", "--guarded"};
        Flags = {"--lines", "--explain", "--keep-state", "--no-header"};
    } else if (Name == "status") {
        OptionsWithValue = {"--format"};
    } else if (Name == "reg") {
        OptionsWithValue = {"--format"};
        Flags = {"--restart-driver", "--force", "--attached"};
    }
    if (!SplitWords(Args, OptionsWithValue, Flags, Words, Why)) {
        // SplitWords stops at the first bad word, so help wins when it was asked for before that
        // word: \"open --help --bogus\" prints the help, \"open --bogus --help\" is refused.
        if (Words.Help) {
            Message = HelpText(*pUsage);
            return ParseHelp;
        }
        return Refuse(*pUsage, Why, Message);
    }
    if (Words.Help) {
        Message = HelpText(*pUsage);
        return ParseHelp;
    }
    const std::vector<std::string> &Operands = Words.Operands;
    // Tells an option that was not given from one given with an empty value, which OptionValue
    // alone cannot do.
    auto HasOption = [&Words](const char *pOption) {
        for (const auto &Option : Words.Options) {
            if (Option.first == pOption) {
                return true;
            }
        }
        return false;
    };
    auto OptionValue = [&Words](const char *pOption) {
        std::string Value;
        for (const auto &Option : Words.Options) {
            if (Option.first == pOption) {
                Value = Option.second; // the last one counts
            }
        }
        return Value;
    };

    if (Name == "start") {
        if (!Operands.empty()) {
            return Refuse(*pUsage, "unexpected argument '" + Operands[0] + "'", Message);
        }
        Command.Kind = CommandStart;
        Command.Foreground = HasOption("--foreground");
        Command.NoDriver = HasOption("--no-driver");
        Command.NewRegistry = HasOption("--new-registry");
        Command.RestoredRegistry = HasOption("--restored-registry");
        Command.IgnoreFlush = HasOption("--ignore-flush");
        Command.DriverPath = OptionValue("--driver");
        // Reached by --driver= or an empty next word. Without this test an empty path would read
        // as if no module had been named.
        if (HasOption("--driver") && Command.DriverPath.empty()) {
            return Refuse(*pUsage, "--driver needs a module path", Message);
        }
        return ParseOk;
    }
    if (Name == "stop" || Name == "status") {
        if (!Operands.empty()) {
            return Refuse(*pUsage, "unexpected argument '" + Operands[0] + "'", Message);
        }
        Command.Kind = Name == "stop" ? CommandStop : CommandStatus;
        // For stop this is text in every case, because SplitWords has already refused --format for
        // that command.
        Command.Format = HasOption("--format") ? OptionValue("--format") : std::string("text");
        if (Command.Format != "text" && Command.Format != "json") {
            return Refuse(*pUsage, "--format is text or json", Message);
        }
        return ParseOk;
    }
    if (Name == "driver") {
        if (Operands.size() != 1 || (Operands[0] != "stop" && Operands[0] != "start")) {
            return Refuse(*pUsage, Operands.empty() ? "say stop or start" : "expected stop or start", Message);
        }
        Command.Kind = Operands[0] == "stop" ? CommandDriverStop : CommandDriverStart;
        return ParseOk;
    }
    if (Name == "open") {
        if (Operands.size() != 1) {
            return Refuse(*pUsage, Operands.empty() ? "no PATH given" : "expected one PATH", Message);
        }
        Command.Kind = CommandOpen;
        Command.As = OptionValue("--as");
        Command.Owner = OptionValue("--owner");
        // An empty As or Owner stands for the default account, so an empty name given on purpose,
        // perhaps from an unset shell variable, is refused instead of opening as somebody else.
        if ((HasOption("--as") && Command.As.empty()) || (HasOption("--owner") && Command.Owner.empty())) {
            return Refuse(*pUsage, "an account name may not be empty", Message);
        }
        // Kept as typed; its form is not checked here.
        Command.Path = Operands[0];
        return ParseOk;
    }
    if (Name == "server") {
        if (Operands.size() != 2 || (Operands[1] != "up" && Operands[1] != "down") || Operands[0].empty()) {
            return Refuse(*pUsage, "expected a server NAME and up or down", Message);
        }
        Command.Kind = CommandServer;
        Command.Name = Operands[0];
        Command.Up = Operands[1] == "up";
        return ParseOk;
    }
    // The action is operand 0, so the counts below are one higher than the number of arguments:
    // reg diff A B has three operands.
    if (Name == "reg") {
        if (Operands.empty()) {
            return Refuse(*pUsage, "say query, set, delete, import, export, check or diff", Message);
        }
        const std::string &Action = Operands[0];
        //
        // Only check takes --format, only import --restart-driver.
        //
        if (HasOption("--format") && Action != "check") {
            return Refuse(*pUsage, "only reg check takes --format", Message);
        }
        if (HasOption("--restart-driver") && Action != "import") {
            return Refuse(*pUsage, "only reg import takes --restart-driver", Message);
        }
        if (Action == "check") {
            if (Operands.size() > 2 || (Operands.size() == 2 && Operands[1].empty())) {
                return Refuse(*pUsage, "reg check takes one FILE or KEY", Message);
            }
            Command.Kind = CommandRegCheck;
            Command.Format = HasOption("--format") ? OptionValue("--format") : std::string("text");
            if (Command.Format != "text" && Command.Format != "json") {
                return Refuse(*pUsage, "--format is text or json", Message);
            }
            // The target stays plain text; whether it names a file or a key is not decided in the
            // parser.
            Command.Targets = {Operands.size() == 2
                                   ? Operands[1]
                                   : std::string("SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters")};
            return ParseOk;
        }
        if (Action == "diff") {
            if (Operands.size() != 3 || Operands[1].empty() || Operands[2].empty()) {
                return Refuse(*pUsage, "reg diff takes two FILEs or KEYs", Message);
            }
            Command.Kind = CommandRegDiff;
            Command.Targets = {Operands[1], Operands[2]};
            return ParseOk;
        }
        if (Action == "query") {
            //
            // KEY VALUE, or KEY /v VALUE as the platform's reg query takes it.
            //
            std::vector<std::string> Query = Operands;
            // The word /v has no dash, so SplitWords leaves it among the operands. Taking it out
            // turns query KEY /v FilterMode into query KEY FilterMode, and both forms go on alike.
            if (Query.size() == 4 && (Query[2] == "/v" || Query[2] == "/V")) {
                Query.erase(Query.begin() + 2);
            } else if (Query.size() == 3 && (Query[2] == "/v" || Query[2] == "/V")) {
                // A /v in last place is taken for the switch. A value that is itself named /v can
                // still be asked for as KEY /v /v, where the first one is removed and the second
                // stays as the name.
                return Refuse(*pUsage, "/v needs a VALUE", Message);
            }
            if (Query.size() < 2 || Query.size() > 3) {
                return Refuse(*pUsage, "reg query takes KEY and an optional [/v] VALUE", Message);
            }
            Command.Kind = CommandRegQuery;
            Command.Key = Query[1];
            // HasValue is needed because a value's name may be empty: a quoted empty word after
            // KEY asks for the value without a name, and no word at all asks for the whole key.
            Command.HasValue = Query.size() == 3;
            Command.Value = Command.HasValue ? Query[2] : std::string();
            return ParseOk;
        }
        if (Action == "delete") {
            if (Operands.size() != 3) {
                return Refuse(*pUsage, "reg delete takes KEY and VALUE", Message);
            }
            Command.Kind = CommandRegDelete;
            Command.Key = Operands[1];
            Command.Value = Operands[2];
            Command.HasValue = true;
            return ParseOk;
        }
        if (Action == "set") {
            // The data has to arrive as a single word, so a text with spaces must be quoted in the
            // shell.
            if (Operands.size() != 5) {
                return Refuse(*pUsage, "reg set takes KEY VALUE TYPE DATA", Message);
            }
            Command.Kind = CommandRegSet;
            Command.Key = Operands[1];
            Command.Value = Operands[2];
            Command.HasValue = true;
            const std::string &Type = Operands[3];
            const std::string &Data = Operands[4];
            // The type names are compared exactly, in capitals as the usage text shows them.
            if (Type == "REG_DWORD") {
                ULONG Value;
                if (!ParseDword(Data, Value)) {
                    return Refuse(*pUsage, "'" + Data + "' is not a 32-bit unsigned number", Message);
                }
                Command.Type = REG_DWORD;
                // Stored with the lowest byte first, as RegistryDataText reads it: 258 becomes 02
                // 01 00 00.
                for (int i = 0; i < 4; ++i) {
                    Command.Data.push_back((unsigned char)(Value >> (8 * i)));
                }
            } else if (Type == "REG_BINARY") {
                // The digits go straight into Command.Data. An empty text is allowed and sets a
                // value of no bytes.
                if (!ParseHex(Data, Command.Data)) {
                    return Refuse(*pUsage, "'" + Data + "' is not an even number of hexadecimal digits", Message);
                }
                Command.Type = REG_BINARY;
            } else if (Type == "REG_SZ") {
                std::u16string Wide;
                if (!Utf8ToUtf16(Data, Wide)) {
                    return Refuse(*pUsage, "the text is not valid UTF-8", Message);
                }
                // The terminating zero unit is part of the stored data: \"ab\" becomes 61 00 62 00
                // 00 00, six bytes. RegistryDataText takes it off again for display.
                Wide.push_back(u'\0');
                for (char16_t ch : Wide) {
                    Command.Data.push_back((unsigned char)ch);
                    Command.Data.push_back((unsigned char)(ch >> 8));
                }
                Command.Type = REG_SZ;
            } else {
                return Refuse(*pUsage, "unknown type '" + Type + "' (REG_DWORD, REG_BINARY or REG_SZ)", Message);
            }
            return ParseOk;
        }
        bool bForce = HasOption("--force");
        bool bAttached = HasOption("--attached");
        // This test comes before the name of the action is checked, so an unknown action given
        // with --force is refused for the option first.
        if ((bForce && Action != "export") || (bAttached && Action != "import")) {
            return Refuse(*pUsage, std::string(bForce ? "--force" : "--attached") + " is not an option of reg " + Action,
                          Message);
        }
        if (Action == "import") {
            // A file name of \"-\" passes as it is and stands for standard input.
            if (Operands.size() != 2 || Operands[1].empty()) {
                return Refuse(*pUsage, "reg import takes one FILE (- for standard input)", Message);
            }
            Command.Kind = CommandRegImport;
            Command.File = Operands[1];
            Command.RestartDriver = HasOption("--restart-driver");
            //
            // The client opens FILE itself and hands the machine its content
            // with --attached.
            //
            Command.Attached = bAttached;
            return ParseOk;
        }
        if (Action == "export") {
            if (Operands.size() != 3 || Operands[2].empty()) {
                return Refuse(*pUsage, "reg export takes KEY and FILE", Message);
            }
            Command.Kind = CommandRegExport;
            Command.Key = Operands[1];
            Command.File = Operands[2];
            Command.Force = bForce;
            return ParseOk;
        }
        return Refuse(*pUsage, "unknown reg action '" + Action + "'", Message);
    }
    if (Name == "account") {
        // The options of add are refused for list by letting them fall through to the refusal at
        // the end of this branch.
        if (Operands.size() == 1 && Operands[0] == "list" && !HasOption("--group") && !HasOption("--sid")) {
            Command.Kind = CommandAccountList;
            return ParseOk;
        }
        if (Operands.size() == 2 && Operands[0] == "add") {
            Command.Kind = CommandAccountAdd;
            // The name is passed on unchecked; the rules for names are in AccountTable::ValidName.
            Command.Name = Operands[1];
            Command.Group = HasOption("--group");
            Command.SidText = OptionValue("--sid");
            // An empty SidText asks for a new SID of the machine's domain, so an explicit --sid
            // with nothing in it must not pass for that.
            if (HasOption("--sid") && Command.SidText.empty()) {
                return Refuse(*pUsage, "--sid needs a SID", Message);
            }
            return ParseOk;
        }
        return Refuse(*pUsage, "expected list, or add NAME [--group] [--sid SID]", Message);
    }
    if (Name == "try") {
        Command.Kind = CommandTry;
        // Without --format the value that COMMAND() set stays in place. The test below covers it
        // too, so that default has to be one of the three names.
        if (HasOption("--format")) {
            Command.Format = OptionValue("--format");
        }
        if (Command.Format != "tsv" && Command.Format != "json" && Command.Format != "text") {
            return Refuse(*pUsage, "--format is tsv, json or text", Message);
        }
        Command.Explain = HasOption("--explain");
        Command.NoHeader = HasOption("--no-header");
        Command.KeepState = HasOption("--keep-state");
        //
        // The client ends a run with --restore, the network state it found.
        //
        if (HasOption("--restore")) {
            // ParseDword also takes forms such as 0x1, and the second test narrows the result to
            // the two network states. RestoreState is shared by --restore, --guard and --guarded;
            // the flags Restore, Guard and Guarded tell which of them filled it.
            if (!ParseDword(OptionValue("--restore"), Command.RestoreState) || Command.RestoreState > 1) {
                return Refuse(*pUsage, "--restore is 0 or 1", Message);
            }
            // --restore is looked at first and returns at once, so it wins over --guard and
            // --lines in the same request, and operands are not considered.
            Command.Restore = true;
            Command.TryLines = true;
            return ParseOk;
        }
        //
        // And before the run, --guard: the machine holds the connection and
        // sets the state back when it ends, however the client ends.
        //
        if (HasOption("--guard")) {
            if (!ParseDword(OptionValue("--guard"), Command.RestoreState) || Command.RestoreState > 1) {
                return Refuse(*pUsage, "--guard is 0 or 1", Message);
            }
            // As with --restore, the branch ends here: the request carries a state and no lines to
            // run.
            Command.Guard = true;
            Command.TryLines = true;
            return ParseOk;
        }
        //
        // The client reads the input itself and sends its lines with
        // --lines, in as many requests as they need.
        //
        if (HasOption("--lines")) {
            Command.TryLines = true;
            // Each operand is one line of input. The limit of one FILE further down does not
            // apply, because this branch returns before it.
            Command.Lines = Operands;
            if (HasOption("--guarded")) {
                if (!ParseDword(OptionValue("--guarded"), Command.RestoreState) || Command.RestoreState > 1) {
                    return Refuse(*pUsage, "--guarded is 0 or 1", Message);
                }
                Command.Guarded = true;
            }
            return ParseOk;
        }
        if (Operands.size() > 1) {
            return Refuse(*pUsage, "expected at most one FILE", Message);
        }
        // No operand means standard input, the same as an explicit \"-\".
        Command.File = Operands.empty() ? std::string("-") : Operands[0];
        if (Command.File.empty()) {
            return Refuse(*pUsage, "FILE may not be empty", Message);
        }
        return ParseOk;
    }
    // Reached when a command has a row in Usages but no branch above, so a row added without its
    // parser ends in a refusal and not in an empty COMMAND.
    return Refuse(*pUsage, "unknown command", Message);
}

} // namespace machine
