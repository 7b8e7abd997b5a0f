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
// Text as UTF-16; empty for text that is not valid UTF-8.
//
std::u16string Wide(const std::string &Text);

//
// Whether two names are the same without regard to case, unit by unit as the
// platform upper-cases them: how registry names and the volumes' names match.
//
bool SameNameWithoutCase(const std::u16string &Left, const std::u16string &Right);

//
// Unpaired surrogates become U+FFFD.
//
std::string Utf16ToUtf8(const std::u16string &Wide);

//
// Text for a line of output: every control character (a NUL, a line feed, a
// tab, ...) is shown as '?', so that no name can end a line early or look
// like another field.
//
std::string ShownText(const std::string &Text);

//
// Text as a JSON string, quotes included; control characters escaped.
//
std::string JsonText(const std::string &Text);

//
// "0x" and eight upper-case hexadecimal digits.
//
std::string StatusText(NTSTATUS Status);

//
// A status by its name (STATUS_OBJECT_NAME_NOT_FOUND), empty for one the
// table does not name; and the hex text followed by the name, or by
// UnnamedCode, so that the form always has two words:
// "0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND".
//
inline constexpr const char *UnnamedCode = "-";
std::string StatusName(NTSTATUS Status);
std::string StatusWords(NTSTATUS Status);

//
// The same for an HRESULT of the port's client library, whose Win32 errors
// are named as HRESULT_FROM_WIN32(ERROR_...).
//
std::string HResultName(ULONG Result);
std::string HResultWords(ULONG Result);

} // namespace machine
