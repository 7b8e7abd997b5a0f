/*++

Module Name:

    text.h

Abstract:

    Conversions between the command line's UTF-8 and the platform's UTF-16,
    and the fixed text forms the machine prints.

--*/

#pragma once

#include <string>

#include <standin/basetypes.h>

namespace machine
{

//
// FALSE for input that is not valid UTF-8 (or a lone surrogate).
//
bool Utf8ToUtf16(const std::string &Text, std::u16string &Wide);

//
// Unpaired surrogates become U+FFFD.
//
std::string Utf16ToUtf8(const std::u16string &Wide);

//
// "0x" and eight upper-case hexadecimal digits.
//
std::string StatusText(NTSTATUS Status);

} // namespace machine
