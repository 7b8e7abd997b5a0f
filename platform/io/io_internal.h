/*++

Module Name:

    io_internal.h

Abstract:

    What the stand-in I/O manager's parts tell each other: the file systems on
    host directories, and the conversions between the host's UTF-8 names and
    the platform's UTF-16 ones.  Inside the stand-in only (C++).

--*/

#pragma once

#include <standin/io.h>

#include <string>

//
// Opens an existing file or directory at Path (a path within the volume:
// empty for the volume itself, else beginning with a backslash) of a file
// system of the given kind on the host directory Root.  Returns the status of
// the open; nothing stays open.
//
NTSTATUS StandinFsOpen(STANDIN_FS_KIND Kind, const std::string &Root, const std::u16string &Path);

//
// Strict conversions: false for text that is not well formed (an unpaired
// surrogate, a bad UTF-8 sequence, an overlong form).
//
bool StandinUtf8ToUtf16(const std::string &Text, std::u16string *Result);
bool StandinUtf16ToUtf8(const std::u16string &Text, std::string *Result);
