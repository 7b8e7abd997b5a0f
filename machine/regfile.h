/*++

Module Name:

    regfile.h

Abstract:

    Registry export files (.reg) as the platform's registry editor reads and
    writes them, for `standin reg import` and `standin reg export`.

    Read: "Windows Registry Editor Version 5.00" in UTF-16LE with its
    byte-order mark (or, written by hand, in UTF-8), and "REGEDIT4" in 8-bit
    text (Windows-1252, the code page of the platform's western editions);
    CRLF or LF line ends; [key] and [-key] lines whose key lies in the
    machine hive (HKEY_LOCAL_MACHINE or HKLM); "name"= and @= values with
    "string", dword:, hex:, hex(N): or - (deletion); hex lists continued over
    lines by a backslash after the comma; lines starting with ';' are
    comments.  A file is parsed whole before anything of it is used, and any
    error refuses it with its line number.

    Written: the editor's own form, UTF-16LE with BOM and CRLF, strings and
    DWORDs as text where that gives the same bytes back, every other value as
    hex, folded at 80 columns.

--*/

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <standin/basetypes.h>

namespace machine
{

enum REG_ITEM_KIND {
    RegItemCreateKey,
    RegItemDeleteKey,
    RegItemSetValue,
    RegItemDeleteValue,
};

//
// A parsed file as the machine holds it for an import: each key line's path
// once, every value's name and data end to end in one block each, and per
// line of the file a small record that points into them.  So what a file
// costs stays a small multiple of its size, however long its key paths and
// however many its values.
//
struct REG_FILE_ITEM {
    REG_ITEM_KIND Kind = RegItemCreateKey;
    unsigned Line = 0;
    unsigned Key = 0;  // index into REG_FILE::Keys
    unsigned Name = 0; // offset into REG_FILE::Names, the name NUL-terminated there
    unsigned Data = 0; // offset into REG_FILE::Data
    unsigned Size = 0; // bytes of data
    ULONG Type = 0;
};

struct REG_FILE {
    std::vector<std::u16string> Keys; // \REGISTRY\MACHINE\..., one per key line
    std::u16string Names;             // every value's name, each ended by a NUL
    std::vector<unsigned char> Data;  // every value's data
    std::vector<REG_FILE_ITEM> Items;

    const char16_t *KeyPath(const REG_FILE_ITEM &Item) const { return Keys[Item.Key].c_str(); }
    const char16_t *Name(const REG_FILE_ITEM &Item) const { return Names.c_str() + Item.Name; }
    const unsigned char *DataOf(const REG_FILE_ITEM &Item) const
    {
        return Item.Size == 0 ? nullptr : Data.data() + Item.Data;
    }
};

//
// The largest .reg file that is read at all.
//
inline constexpr size_t RegFileMaxBytes = 64 * 1024 * 1024;

//
// Parses a whole file.  FALSE with Error "line N: what was wrong" (and File
// empty) when any line of it is wrong.  Bytes are read and never kept: the
// text is decoded one line at a time.
//
bool ParseRegFile(std::string_view Bytes, REG_FILE &File, std::string &Error);

//
// One line of a file with its own copies of its key path, name and data:
// the convenient form for small files.
//
struct REG_ITEM {
    REG_ITEM_KIND Kind = RegItemCreateKey;
    unsigned Line = 0;
    std::u16string KeyPath; // \REGISTRY\MACHINE\...
    std::u16string Name;    // the value's name, empty for the default value
    ULONG Type = 0;
    std::vector<unsigned char> Data;
};

bool ParseRegFile(const std::string &Bytes, std::vector<REG_ITEM> &Items, std::string &Error);

struct REG_EXPORT_VALUE {
    std::u16string Name;
    ULONG Type = 0;
    std::vector<unsigned char> Data;
};

struct REG_EXPORT_KEY {
    std::u16string Path; // below \REGISTRY\MACHINE, empty for the hive itself
    std::vector<REG_EXPORT_VALUE> Values;
};

//
// The bytes of a .reg file holding the keys in the order given.
//
std::string WriteRegFile(const std::vector<REG_EXPORT_KEY> &Keys);

} // namespace machine
