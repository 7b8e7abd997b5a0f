/*++

Module Name:

    explain.cpp

Abstract:

    The explanation of an open for `standin try --explain`.  Which entry
    decides is the driver's own answer: its selection routine, asked through
    the module's read-only view (driver/lab/gorvanediagnose.h) with the same path
    and owner SID that the create gives it.  When it picks none, the reason
    is found by asking the same routine other questions, never by matching
    names here: with the SID of each other user who has a per-user entry
    (a per-user entry of another user), and with each leading part of the
    path that ends inside a component (an entry that would cover the path
    but for the component boundary).

    Only the first create on the network volume is explained; a reparse name
    that leads back onto it is decided again by the driver, as the open's
    final status and name show.

--*/

#include <algorithm>

#include "daemon.h"
#include "explain.h"
#include "platform.h"
#include "records.h"
#include "text.h"

#include "gorvaneshared.h"

namespace machine
{

namespace
{

bool StartsWithoutCase(const std::u16string &Name, const std::u16string &Prefix)
{
    return Name.size() >= Prefix.size() && SameNameWithoutCase(Name.substr(0, Prefix.size()), Prefix);
}

bool DecodeOne(const std::vector<unsigned char> &Record, DECODED_RECORD &Decoded)
{
    CHAIN_END End;
    std::vector<DECODED_RECORD> Records = DecodeChain(Record.data(), Record.size(), End);
    if (Records.empty() || !Records[0].Whole) {
        return false;
    }
    Decoded = Records[0];
    return true;
}

} // namespace

bool NetworkVolumePath(const std::u16string &ObjectName, std::u16string &Path)
{
    static const std::u16string Prefixes[] = {u"\\Device\\Mup", u"\\??\\UNC"};
    for (const std::u16string &Prefix : Prefixes) {
        if (StartsWithoutCase(ObjectName, Prefix) &&
            (ObjectName.size() == Prefix.size() || ObjectName[Prefix.size()] == u'\\')) {
            Path = ObjectName.substr(Prefix.size());
            return true;
        }
    }
    return false;
}

void Machine::ExplainBefore(const std::string &ObjectName, const std::vector<unsigned char> &OwnerSid,
                            TRY_EXPLANATION &Explanation)
{
    std::shared_lock<WriterFirstMutex> Guard(DriverLock);
    DRIVER_STATE State;
    if (!QueryDriverState(State)) {
        Explanation.Decision = "none: no driver";
        return;
    }
    Explanation.StateBefore = (int)State.NetworkState;
    std::u16string Path;
    if (!NetworkVolumePath(Wide(ObjectName), Path)) {
        Explanation.Decision = "none: not on the network volume";
        return;
    }

    std::vector<unsigned char> Record;
    DECODED_RECORD Entry;
    if (QueryDriverSelection(Path, OwnerSid, Record) && DecodeOne(Record, Entry)) {
        Explanation.HasEntry = true;
        Explanation.FilterName = Utf16ToUtf8(Entry.FilterName);
        Explanation.ReparseName = Utf16ToUtf8(Entry.ReparseName);
        Explanation.Flags = Entry.Flags;
        Explanation.Sid = SidText(Entry.Sid);
        if (!Explanation.Sid.empty()) {
            for (const ACCOUNT &Account : Accounts.List()) {
                if (Account.SidText == Explanation.Sid) {
                    Explanation.Account = Account.Name;
                }
            }
        }
        //
        // A per-user entry of the caller comes before every general entry:
        // the general one that would have decided otherwise is named.
        //
        std::vector<unsigned char> General;
        DECODED_RECORD Other;
        if ((Entry.Flags & RPF_PER_USER) != 0 && QueryDriverSelection(Path, {}, General) && DecodeOne(General, Other)) {
            Explanation.PassedOver = "the general entry " + Utf16ToUtf8(Other.FilterName) + " -> " +
                                     Utf16ToUtf8(Other.ReparseName) +
                                     (Other.FilterName.size() > Entry.FilterName.size() ? ", longer" : "") +
                                     " (the caller's per-user entries come first)";
        }
        //
        // What the pre-create decides now; a deferred open's outcome is known
        // only after it (ExplainAfter).
        //
        Explanation.Decision =
            (Entry.Flags & RPF_ALWAYS_REPARSE) != 0 || State.NetworkState != 1 ? "at once" : "deferred";
        return;
    }

    //
    // No entry: ask the selection as another user who has a per-user entry.
    //
    std::vector<unsigned char> Chain;
    std::vector<std::vector<unsigned char>> OtherSids; // each once, in the table's order
    if (QueryDriverEntries(false, Chain)) {
        CHAIN_END End;
        for (const DECODED_RECORD &Other : DecodeChain(Chain.data(), Chain.size(), End)) {
            if ((Other.Flags & RPF_PER_USER) != 0 && Other.Whole && Other.Sid != OwnerSid &&
                std::find(OtherSids.begin(), OtherSids.end(), Other.Sid) == OtherSids.end()) {
                OtherSids.push_back(Other.Sid);
            }
        }
    }
    for (const std::vector<unsigned char> &Sid : OtherSids) {
        if (QueryDriverSelection(Path, Sid, Record) && DecodeOne(Record, Entry) && (Entry.Flags & RPF_PER_USER) != 0) {
            Explanation.Decision = "none: per-user entry of another user (" + Utf16ToUtf8(Entry.FilterName) + ")";
            return;
        }
    }

    //
    // Then each leading part of the path that ends inside a component: an
    // entry of exactly that name would cover the path but for the boundary.
    //
    for (size_t cch = Path.size(); cch-- > 1;) {
        if (Path[cch] == u'\\') {
            continue;
        }
        if (QueryDriverSelection(Path.substr(0, cch), OwnerSid, Record) && DecodeOne(Record, Entry) &&
            Entry.FilterName.size() == cch) {
            Explanation.Decision =
                "none: component boundary (" + Utf16ToUtf8(Entry.FilterName) + " covers part of a component)";
            return;
        }
    }
    Explanation.Decision = "none: no entry";
}

void Machine::ExplainAfter(const OPEN_RESULT &Result, TRY_EXPLANATION &Explanation)
{
    std::shared_lock<WriterFirstMutex> Guard(DriverLock);
    DRIVER_STATE State;
    if (QueryDriverState(State)) {
        Explanation.StateAfter = (int)State.NetworkState;
    }
    if (Explanation.Decision != "deferred") {
        return;
    }
    //
    // A deferred open that was redirected fell back after the requested
    // path failed; one that was not either reached the path or failed in a
    // way that does not fall back.
    //
    if (Result.Reparses != 0) {
        Explanation.Decision = "deferred then fallback";
    } else if (Result.Status == STATUS_BAD_NETWORK_PATH) {
        Explanation.Decision = "deferred, no fallback";
    } else {
        Explanation.Decision = "deferred and reached";
    }
}

} // namespace machine
