// Names, SIDs and path components built to collide in the index's hash
// under the key it holds (which a test or benchmark knows by fixing the
// stand-in's random bytes, standin/random.h): the constructions that an
// unkeyed or weakly keyed hash of one 32-bit lane would let anyone make.
// Each works on the first lane alone, whose step depends on nothing but its
// own state and the unit (or word), so that collisions are found by the
// birthday bound, 2^16 tries a stage, and 2^k names or SIDs made of k
// stages share one first-lane state (a multicollision).  The index's
// second lane and its fingerprints must tell them apart.
//
// The key is drawn with the index's first block, so these are called with
// at least one entry in the table, and the table must not empty before the
// results are used.
#pragma once

#include <fltKernel.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gorvane.h"

namespace gvcollide {

// Units of the CJK block, which upper-casing leaves as they are: 20,992
// values a unit, so two units give 2^28 blocks.
inline std::u16string RandomBlock(std::mt19937 &rng, size_t units)
{
    std::u16string block;
    for (size_t i = 0; i < units; i++) block += (char16_t)(0x4E00 + rng() % 20992);
    return block;
}

// The first lane's state after Units from Start (the second lane is carried
// along and not looked at).
inline ULONG FirstLaneAfter(ULONG start, const std::u16string &units)
{
    ULONG state[2] = {start, 0};
    IndexHashUnits(state, (const WCHAR *)units.data(), (ULONG)units.size());
    return state[0];
}

// Count names (at most 2^Stages) "\" followed by Stages blocks of four
// units, all of one first-lane state.
inline std::vector<std::u16string> FirstLaneNames(int stages, size_t count, uint32_t seed = 99)
{
    std::mt19937 rng(seed);
    ULONG state[2];
    IndexHashStart(state);
    ULONG lane = FirstLaneAfter(state[0], u"\\");
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    for (int stage = 0; stage < stages; stage++) {
        std::unordered_map<ULONG, std::u16string> seen;
        for (;;) {
            std::u16string block = RandomBlock(rng, 4);
            ULONG after = FirstLaneAfter(lane, block);
            auto it = seen.find(after);
            if (it != seen.end() && it->second != block) {
                pairs.emplace_back(it->second, block);
                lane = after;
                break;
            }
            seen.emplace(after, block);
        }
    }
    std::vector<std::u16string> names;
    for (size_t i = 0; i < count && i < ((size_t)1 << stages); i++) {
        std::u16string name = u"\\";
        for (int stage = 0; stage < stages; stage++) name += (i >> stage) & 1 ? pairs[stage].second : pairs[stage].first;
        names.push_back(name);
    }
    return names;
}

// A domain SID S-1-5-21-s1-...-s14 in its binary layout.
inline std::vector<UCHAR> SidOf(const std::vector<ULONG> &subs)
{
    std::vector<UCHAR> sid(8 + 4 * subs.size(), 0);
    sid[0] = 1;
    sid[1] = (UCHAR)subs.size();
    sid[7] = 5;
    std::memcpy(&sid[8], subs.data(), 4 * subs.size());
    return sid;
}

// Count SIDs S-1-5-21-1111-2222-i-w, of the length of an ordinary domain
// user's, whose last sub-authority w cancels the first lane's state: every
// one of them ends in the state of the first.  The step of a word is a
// bijection of the word, so the word that reaches a state is found by
// undoing the step (IndexUnhashSidWord): the construction any unkeyed SID
// hash of one lane allows, made here with the known key.
inline std::vector<std::vector<UCHAR>> FirstLaneSids(size_t count)
{
    std::vector<std::vector<UCHAR>> sids;
    ULONG target = 0;
    for (size_t i = 0; i < count; i++) {
        std::vector<UCHAR> sid = SidOf({21, 1111, 2222, (ULONG)(100000 + i), 0});
        ULONG prefix[2];
        IndexHashSid(sid.data(), (ULONG)sid.size() - 4, prefix);
        if (i == 0) {
            ULONG whole[2];
            IndexHashSid(sid.data(), (ULONG)sid.size(), whole);
            target = whole[0];
        }
        ULONG undone[2] = {target, 0};
        IndexUnhashSidWord(undone, 0);
        ULONG word = undone[0] ^ prefix[0];
        std::memcpy(&sid[sid.size() - 4], &word, 4);
        sids.push_back(sid);
    }
    return sids;
}

// Components "\" + three units to follow Prefix, each chosen so that the
// path's first-lane state at its end equals the first-lane state of one of
// Names (the attack on an index that keyed prefixes by one lane): Count of
// them, one after another.
inline std::u16string CraftedComponents(const std::u16string &prefix, const std::unordered_set<ULONG> &targets,
                                        int count, uint32_t seed = 5)
{
    std::mt19937 rng(seed);
    ULONG state[2];
    IndexHashStart(state);
    IndexHashUnits(state, (const WCHAR *)prefix.data(), (ULONG)prefix.size());
    ULONG lane = state[0];
    std::u16string crafted;
    for (int c = 0; c < count; c++) {
        for (;;) {
            std::u16string component = u"\\" + RandomBlock(rng, 3);
            ULONG after = FirstLaneAfter(lane, component);
            if (targets.count(after) != 0) {
                crafted += component;
                lane = after;
                break;
            }
        }
    }
    return crafted;
}

inline std::u16string CraftedComponents(const std::u16string &prefix, const std::vector<std::u16string> &names,
                                        int count, uint32_t seed = 5)
{
    std::unordered_set<ULONG> targets;
    for (const std::u16string &name : names) {
        ULONG state[2];
        IndexHashStart(state);
        IndexHashUnits(state, (const WCHAR *)name.data(), (ULONG)name.size());
        targets.insert(state[0]);
    }
    return CraftedComponents(prefix, targets, count, seed);
}

}  // namespace gvcollide
