// Entry selection and name building on any table, path and caller: the
// entry chosen and the name built are those that the rules give, worked out
// here a second way, and nothing is read beyond the path or the entries.
// The index's choice is also held to the driver's own list walk
// (SelectReparseEntryByWalk), under a key that the input fixes (a seed) or
// the host's random bytes, as the input says.
//
// Input: the key (a seed byte; 0 the host's random bytes), the entry count, then per entry its flags, the lengths of its two
// names in units, its SID (none or one of three) and the names' units; then
// the path's length and units, the caller (one of the three SIDs, or a token
// that cannot be opened), the network state.  Units are drawn from a small
// alphabet of backslashes, letters in both cases, characters whose upper case
// is another, and the zero unit, so that matches are common.
#include "fuzz_driver.h"

#include <standin/random.h>
#include <standin/security.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

const char16_t Alphabet[16] = {u'\\', u'A', u'a', u'B', u'b', 0, 0xE4, 0xC4, u'\\', u'C', u' ', 0xDF,
                               0x3C3, 0x3A3, u'\\', u'x'};

struct Reader {
    const uint8_t *p;
    size_t left;
    uint8_t Byte()
    {
        if (left == 0) return 0;
        left--;
        return *p++;
    }
    std::u16string Units(size_t count)
    {
        std::u16string s;
        for (size_t i = 0; i < count; i++) s.push_back(Alphabet[Byte() & 15]);
        return s;
    }
};

std::vector<uint8_t> Sid(int which)
{
    std::vector<uint8_t> sid(8 + 4 * 5, 0);
    sid[0] = 1;
    sid[1] = 5;
    sid[7] = 5;
    ULONG subs[5] = {21, 1111, 2222, 3333, (ULONG)(1000 + which)};
    memcpy(&sid[8], subs, sizeof(subs));
    return sid;
}

std::vector<uint8_t> Record(const std::u16string &filter, const std::u16string &reparse, USHORT flags,
                            const std::vector<uint8_t> &sid)
{
    REPARSE_RECORD h = {};
    h.Flags = flags;
    h.FilterNameLength = (USHORT)(filter.size() * 2);
    h.ReparseNameLength = (USHORT)(reparse.size() * 2);
    h.SidLength = (USHORT)sid.size();
    std::vector<uint8_t> r((const uint8_t *)&h, (const uint8_t *)&h + sizeof(h));
    r.insert(r.end(), (const uint8_t *)filter.data(), (const uint8_t *)filter.data() + filter.size() * 2);
    r.insert(r.end(), (const uint8_t *)reparse.data(), (const uint8_t *)reparse.data() + reparse.size() * 2);
    r.insert(r.end(), sid.begin(), sid.end());
    return r;
}

// The entry the rules choose: the caller's per-user entry with the longest
// filter name, else the general entry with the longest one; the earlier of
// equals; a filter name matches whole leading components without regard to
// case.
PRPNode Expected(const std::u16string &path, const std::vector<uint8_t> *owner)
{
    PRPNode user = nullptr, general = nullptr;
    for (PRPNode node = RPListHead; node != nullptr; node = node->Next) {
        size_t m = node->FilterName.Length / 2, n = path.size();
        if (m > n || (m < n && path[m] != u'\\')) continue;
        bool same = true;
        for (size_t i = 0; i < m && same; i++) {
            same = RtlUpcaseUnicodeChar(path[i]) == RtlUpcaseUnicodeChar(node->FilterName.Buffer[i]);
        }
        if (!same) continue;
        if (node->Flags & RPF_PER_USER) {
            bool mine = owner != nullptr && owner->size() == node->SidLength &&
                        memcmp(owner->data(), node->Sid, node->SidLength) == 0;
            if (mine && (user == nullptr || node->FilterName.Length > user->FilterName.Length)) user = node;
        } else if (general == nullptr || node->FilterName.Length > general->FilterName.Length) {
            general = node;
        }
    }
    return user != nullptr ? user : general;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzStartTable();
    Reader in{data, size};

    uint8_t seed = in.Byte();
    if (seed != 0) {
        StandinRandomFix(seed);
    } else {
        StandinRandomUnfix();
    }
    int count = in.Byte() % 9;
    for (int i = 0; i < count; i++) {
        USHORT flags = in.Byte();
        size_t filterUnits = in.Byte() % 12, reparseUnits = in.Byte() % 12;
        int sidChoice = in.Byte() % 4;
        std::u16string filter = in.Units(filterUnits), reparse = in.Units(reparseUnits);
        std::vector<uint8_t> record = Record(filter, reparse, flags, sidChoice ? Sid(sidChoice) : std::vector<uint8_t>());
        AddReparseEntry((PREPARSE_RECORD)record.data(), FALSE);
    }
    std::u16string path = in.Units(in.Byte() % 24);
    int caller = in.Byte() % 4;
    ULONG state = in.Byte() & 1;
    WriteULongNoFence(&NetworkState, state);

    std::vector<uint8_t> callerSid = Sid(caller ? caller : 1);
    PSTANDIN_PROCESS process = StandinCreateProcess((PSID)callerSid.data(), nullptr, 0, nullptr);
    PSTANDIN_PROCESS previous = StandinAttachProcess(process);
    if (caller == 0) StandinTokenFailOpen(1, STATUS_ACCESS_DENIED);

    // The path in a block of exactly its length.
    std::unique_ptr<char16_t[]> pathCopy(new char16_t[path.size() + 1]);
    memcpy(pathCopy.get(), path.data(), path.size() * 2);
    UNICODE_STRING requested;
    requested.Length = requested.MaximumLength = (USHORT)(path.size() * 2);
    requested.Buffer = (PWCH)pathCopy.get();

    UNICODE_STRING name = {0, 0, nullptr};
    PVOID context = (PVOID)0x1;
    FLT_PREOP_CALLBACK_STATUS result = BuildReparseName(&requested, &name, &context);
    StandinTokenFailOpen(0, 0);
    StandinAttachProcess(previous);
    StandinDestroyProcess(process);

    PRPNode chosen = Expected(path, caller ? &callerSid : nullptr);
    AcquireTableLockShared(&TableLock, TRUE);
    PRPNode walked = SelectReparseEntryByWalk(&requested, caller ? (PSID)callerSid.data() : nullptr);
    PRPNode indexed = SelectReparseEntry(&requested, caller ? (PSID)callerSid.data() : nullptr);
    ReleaseTableLock(&TableLock);
    if (walked != chosen || indexed != chosen) abort();
    std::u16string expectedName;
    bool built = false;
    if (chosen != nullptr) {
        expectedName.assign((const char16_t *)chosen->ReparseName.Buffer, chosen->ReparseName.Length / 2);
        expectedName += path.substr(chosen->FilterName.Length / 2);
        built = expectedName.find(u'\0') == std::u16string::npos;
    }
    if (!built) {
        if (result != FLT_PREOP_SUCCESS_NO_CALLBACK || context != (PVOID)0x1) abort();
    } else {
        bool atOnce = (chosen->Flags & RPF_ALWAYS_REPARSE) != 0 || state == 0;
        if (result != (atOnce ? FLT_PREOP_COMPLETE : FLT_PREOP_SUCCESS_WITH_CALLBACK)) abort();
        PVOID block = atOnce ? (PVOID)name.Buffer : context;
        if (!atOnce && context == (PVOID)0x1) abort();
        ULONG tag = 0;
        SIZE_T blockSize = 0;
        if (!StandinPoolQueryBlock(block, nullptr, &tag, &blockSize)) abort();
        if (tag != GORVANE_TAG_NAME || blockSize != expectedName.size() * 2 + 4) abort();
        if (memcmp(block, expectedName.data(), expectedName.size() * 2) != 0) abort();
        if (memcmp((uint8_t *)block + expectedName.size() * 2, "\0\0\0\0", 4) != 0) abort();
        if (atOnce && (name.Length != expectedName.size() * 2 || name.MaximumLength != blockSize)) abort();
        ExFreePoolWithTag(block, 0);
    }
    FuzzEndInput();
    return 0;
}
