/*++

Module Name:

    regfile_fuzz.cpp

Abstract:

    libFuzzer target for the machine's .reg reader: whatever bytes a file
    holds, the reader reads nothing beyond them, and a file that it takes
    without deletions, written again by the writer, reads back as the same
    keys and values, byte for byte.

--*/

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "../machine/regfile.h"

using namespace machine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    std::string Bytes((const char *)Data, Size);
    std::vector<REG_ITEM> Items;
    std::string Error;
    if (!ParseRegFile(Bytes, Items, Error)) {
        if (Error.empty() || !Items.empty()) {
            abort();
        }
        return 0;
    }

    static const std::u16string Machine = u"\\REGISTRY\\MACHINE";
    std::vector<REG_EXPORT_KEY> Keys;
    for (const REG_ITEM &Item : Items) {
        if (Item.Kind == RegItemDeleteKey || Item.Kind == RegItemDeleteValue) {
            return 0;
        }
        if (Item.KeyPath.compare(0, Machine.size(), Machine) != 0) {
            abort();
        }
        if (Item.Kind == RegItemCreateKey) {
            REG_EXPORT_KEY Key;
            Key.Path = Item.KeyPath.size() > Machine.size() ? Item.KeyPath.substr(Machine.size() + 1) : u"";
            Keys.push_back(Key);
        } else {
            if (Keys.empty()) {
                abort();
            }
            Keys.back().Values.push_back({Item.Name, Item.Type, Item.Data});
        }
    }
    std::vector<REG_ITEM> Again;
    if (!ParseRegFile(WriteRegFile(Keys), Again, Error) || Again.size() != Items.size()) {
        abort();
    }
    for (size_t i = 0; i < Items.size(); ++i) {
        if (Again[i].Kind != Items[i].Kind || Again[i].KeyPath != Items[i].KeyPath || Again[i].Name != Items[i].Name ||
            Again[i].Type != Items[i].Type || Again[i].Data != Items[i].Data) {
            abort();
        }
    }
    return 0;
}
