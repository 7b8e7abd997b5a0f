/*++

Module Name:

    text.cpp

Abstract:

    UTF-8 and UTF-16 conversions, status text.

--*/

#include "text.h"

#include <stdio.h>

#include <fltKernel.h>

namespace machine
{

// Converts text between UTF-8 and UTF-16 and gives status codes their printed forms. Utf8ToUtf16
// decodes strictly and Wide wraps it for callers that accept an empty string on failure, while
// Utf16ToUtf8 goes the other way and replaces what it cannot pair. ShownText and JsonText work
// byte by byte and leave multi-byte sequences alone. The status functions search two constant
// tables through FindName and fall back to a placeholder word for a code without an entry. Nothing
// is kept between calls, so their order does not matter.
std::u16string Wide(const std::string &Text)
{
    std::u16string Result;
    if (!Utf8ToUtf16(Text, Result)) {
        // Utf8ToUtf16 leaves the units decoded before the bad sequence in its output, so they are
        // dropped here. An empty result can mean empty input as well as invalid input.
        Result.clear();
    }
    return Result;
}

// Compares code units, not characters, so a surrogate pair is matched as two separate units. The
// length check also keeps Right[i] within bounds in the loop.
bool SameNameWithoutCase(const std::u16string &Left, const std::u16string &Right)
{
    if (Left.size() != Right.size()) {
        return false;
    }
    for (size_t i = 0; i < Left.size(); ++i) {
        if (RtlUpcaseUnicodeChar(Left[i]) != RtlUpcaseUnicodeChar(Right[i])) {
            return false;
        }
    }
    return true;
}

// Decodes one sequence per pass: the lead byte gives the first bits and the number of bytes to
// follow, each following byte adds six bits, and the code is checked before it is written. For E2
// 82 AC the code grows from 0x2 to 0x82 to 0x20AC. On FALSE, Wide holds whatever was decoded
// before the bad sequence.
bool Utf8ToUtf16(const std::string &Text, std::u16string &Wide)
{
    Wide.clear();
    size_t Pos = 0;
    while (Pos < Text.size()) {
        unsigned char ch = (unsigned char)Text[Pos];
        char32_t Code;
        size_t cbFollow;
        if (ch < 0x80) {
            Code = ch;
            cbFollow = 0;
        } else if (ch >= 0xC2 && ch <= 0xDF) {
            // Two-byte leads start at C2 because C0 and C1 could only introduce overlong forms of
            // codes below 0x80.
            Code = ch & 0x1F;
            cbFollow = 1;
        } else if (ch >= 0xE0 && ch <= 0xEF) {
            Code = ch & 0x0F;
            cbFollow = 2;
        } else if (ch >= 0xF0 && ch <= 0xF4) {
            // F4 is the last lead byte accepted; F5 and above would start codes beyond 0x10FFFF.
            Code = ch & 0x07;
            cbFollow = 3;
        } else {
            return false;
        }
        // Pos is below the size here, so the subtraction cannot wrap. A sequence cut off by the
        // end of the text is refused before its bytes are read.
        if (Text.size() - Pos - 1 < cbFollow) {
            return false;
        }
        for (size_t i = 1; i <= cbFollow; ++i) {
            unsigned char chNext = (unsigned char)Text[Pos + i];
            if ((chNext & 0xC0) != 0x80) {
                return false;
            }
            Code = (Code << 6) | (chNext & 0x3F);
        }
        // Indexed by the number of following bytes, to refuse overlong forms: E0 80 80 decodes to
        // 0, below 0x800. The other two tests catch F4 90 80 80, which gives 0x110000, and ED A0
        // 80, which gives the surrogate 0xD800.
        static const char32_t Smallest[] = {0, 0x80, 0x800, 0x10000};
        if (Code < Smallest[cbFollow] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
            return false;
        }
        if (Code >= 0x10000) {
            // U+1F600 becomes 0xF600 after the subtraction, which splits into D83D and DE00.
            Code -= 0x10000;
            Wide.push_back((char16_t)(0xD800 + (Code >> 10)));
            Wide.push_back((char16_t)(0xDC00 + (Code & 0x3FF)));
        } else {
            Wide.push_back((char16_t)Code);
        }
        Pos += cbFollow + 1;
    }
    return true;
}

std::string Utf16ToUtf8(const std::u16string &Wide)
{
    std::string Text;
    for (size_t i = 0; i < Wide.size(); ++i) {
        char32_t Code = Wide[i];
        // A high surrogate makes a pair only when a low one follows. The test on i + 1 keeps a
        // high surrogate at the end of the text from reading past it.
        if (Code >= 0xD800 && Code <= 0xDBFF && i + 1 < Wide.size() && Wide[i + 1] >= 0xDC00 && Wide[i + 1] <= 0xDFFF) {
            Code = 0x10000 + ((Code - 0xD800) << 10) + (Wide[i + 1] - 0xDC00);
            // Skips the low surrogate, which would otherwise be taken next for an unpaired one.
            ++i;
        } else if (Code >= 0xD800 && Code <= 0xDFFF) {
            Code = 0xFFFD;
        }
        if (Code < 0x80) {
            Text.push_back((char)Code);
        } else if (Code < 0x800) {
            Text.push_back((char)(0xC0 | (Code >> 6)));
            Text.push_back((char)(0x80 | (Code & 0x3F)));
        } else if (Code < 0x10000) {
            Text.push_back((char)(0xE0 | (Code >> 12)));
            Text.push_back((char)(0x80 | ((Code >> 6) & 0x3F)));
            Text.push_back((char)(0x80 | (Code & 0x3F)));
        } else {
            Text.push_back((char)(0xF0 | (Code >> 18)));
            Text.push_back((char)(0x80 | ((Code >> 12) & 0x3F)));
            Text.push_back((char)(0x80 | ((Code >> 6) & 0x3F)));
            Text.push_back((char)(0x80 | (Code & 0x3F)));
        }
    }
    return Text;
}

std::string ShownText(const std::string &Text)
{
    std::string Shown = Text;
    for (char &ch : Shown) {
        // The cast matters where char is signed: without it, bytes from 0x80 up would be negative,
        // compare below 0x20 and turn the letters of a UTF-8 name into '?'.
        if ((unsigned char)ch < 0x20 || ch == 0x7F) {
            ch = '?';
        }
    }
    return Shown;
}

std::string JsonText(const std::string &Text)
{
    std::string Out = "\"";
    for (unsigned char ch : Text) {
        if (ch == '"' || ch == '\\') {
            Out.push_back('\\');
            Out.push_back((char)ch);
        } else if (ch < 0x20 || ch == 0x7F) {
            // The backslash, the u, four digits and the terminator take seven of the eight bytes.
            char chEscape[8];
            snprintf(chEscape, sizeof(chEscape), "\\u%04x", ch);
            Out += chEscape;
        } else {
            Out.push_back((char)ch);
        }
    }
    return Out + "\"";
}

std::string StatusText(NTSTATUS Status)
{
    char chText[16];
    snprintf(chText, sizeof(chText), "0x%08X", (unsigned)Status);
    return chText;
}

namespace
{

// Code is unsigned so that one table type and one search serve both HRESULTs and NTSTATUS values,
// which are cast to it.
struct CODE_NAME {
    ULONG Code;
    const char *Name;
};

//
// The statuses that the platform's calls and the driver give back here, and
// the HRESULTs that the port's client library makes of them, by name.  One
// table for every command that prints a status.
//
const CODE_NAME StatusNames[] = {
    {(ULONG)STATUS_SUCCESS, "STATUS_SUCCESS"},
    {(ULONG)STATUS_REPARSE, "STATUS_REPARSE"},
    {(ULONG)STATUS_MORE_ENTRIES, "STATUS_MORE_ENTRIES"},
    {(ULONG)STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
    {(ULONG)STATUS_NO_MORE_FILES, "STATUS_NO_MORE_FILES"},
    {(ULONG)STATUS_NO_MORE_ENTRIES, "STATUS_NO_MORE_ENTRIES"},
    {(ULONG)STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
    {(ULONG)STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
    {(ULONG)STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
    {(ULONG)STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
    {(ULONG)STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
    {(ULONG)STATUS_NO_SUCH_FILE, "STATUS_NO_SUCH_FILE"},
    {(ULONG)STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
    {(ULONG)STATUS_END_OF_FILE, "STATUS_END_OF_FILE"},
    {(ULONG)STATUS_NO_MEMORY, "STATUS_NO_MEMORY"},
    {(ULONG)STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
    {(ULONG)STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
    {(ULONG)STATUS_OBJECT_TYPE_MISMATCH, "STATUS_OBJECT_TYPE_MISMATCH"},
    {(ULONG)STATUS_OBJECT_NAME_INVALID, "STATUS_OBJECT_NAME_INVALID"},
    {(ULONG)STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {(ULONG)STATUS_OBJECT_NAME_COLLISION, "STATUS_OBJECT_NAME_COLLISION"},
    {(ULONG)STATUS_PORT_DISCONNECTED, "STATUS_PORT_DISCONNECTED"},
    {(ULONG)STATUS_OBJECT_PATH_INVALID, "STATUS_OBJECT_PATH_INVALID"},
    {(ULONG)STATUS_OBJECT_PATH_NOT_FOUND, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {(ULONG)STATUS_OBJECT_PATH_SYNTAX_BAD, "STATUS_OBJECT_PATH_SYNTAX_BAD"},
    {(ULONG)STATUS_SHARING_VIOLATION, "STATUS_SHARING_VIOLATION"},
    {(ULONG)STATUS_INVALID_SID, "STATUS_INVALID_SID"},
    {(ULONG)STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
    {(ULONG)STATUS_FILE_IS_A_DIRECTORY, "STATUS_FILE_IS_A_DIRECTORY"},
    {(ULONG)STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
    {(ULONG)STATUS_BAD_NETWORK_PATH, "STATUS_BAD_NETWORK_PATH"},
    {(ULONG)STATUS_BAD_NETWORK_NAME, "STATUS_BAD_NETWORK_NAME"},
    {(ULONG)STATUS_NOT_A_DIRECTORY, "STATUS_NOT_A_DIRECTORY"},
    {(ULONG)STATUS_NAME_TOO_LONG, "STATUS_NAME_TOO_LONG"},
    {(ULONG)STATUS_REGISTRY_CORRUPT, "STATUS_REGISTRY_CORRUPT"},
    {(ULONG)STATUS_REGISTRY_IO_FAILED, "STATUS_REGISTRY_IO_FAILED"},
    {(ULONG)STATUS_INVALID_USER_BUFFER, "STATUS_INVALID_USER_BUFFER"},
    {(ULONG)STATUS_INTERNAL_ERROR, "STATUS_INTERNAL_ERROR"},
    {(ULONG)STATUS_CONNECTION_COUNT_LIMIT, "STATUS_CONNECTION_COUNT_LIMIT"},
    {(ULONG)STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
    {(ULONG)STATUS_REPARSE_POINT_NOT_RESOLVED, "STATUS_REPARSE_POINT_NOT_RESOLVED"},
    {(ULONG)STATUS_FLT_DO_NOT_ATTACH, "STATUS_FLT_DO_NOT_ATTACH"},
    {(ULONG)STATUS_FLT_NOT_INITIALIZED, "STATUS_FLT_NOT_INITIALIZED"},
    {(ULONG)STATUS_FLT_INSTANCE_ALTITUDE_COLLISION, "STATUS_FLT_INSTANCE_ALTITUDE_COLLISION"},
    {(ULONG)STATUS_FLT_DELETING_OBJECT, "STATUS_FLT_DELETING_OBJECT"},
};

// In an HRESULT made from a Win32 error the low 16 bits are the error code: 0x80070057 carries
// 0x57, which is 87, ERROR_INVALID_PARAMETER.
const CODE_NAME HResultNames[] = {
    {0x00000000u, "S_OK"},
    {0x80070002u, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
    {0x80070003u, "HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)"},
    {0x80070005u, "HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)"},
    {0x80070006u, "HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE)"},
    {0x80070008u, "HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)"},
    {0x8007000Eu, "HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY)"},
    {0x80070012u, "HRESULT_FROM_WIN32(ERROR_NO_MORE_FILES)"},
    {0x8007001Fu, "HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)"},
    {0x80070032u, "HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)"},
    {0x80070057u, "HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)"},
    {0x8007007Au, "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)"},
    {0x8007007Bu, "HRESULT_FROM_WIN32(ERROR_INVALID_NAME)"},
    {0x800700B7u, "HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)"},
    {0x800700E9u, "HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED)"},
    {0x800700EAu, "HRESULT_FROM_WIN32(ERROR_MORE_DATA)"},
    {0x8007013Du, "HRESULT_FROM_WIN32(ERROR_MR_MID_NOT_FOUND)"},
    {0x800703F7u, "HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)"},
    {0x800703F8u, "HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED)"},
    {0x800704D6u, "HRESULT_FROM_WIN32(ERROR_CONNECTION_COUNT_LIMIT)"},
    {0x80070534u, "HRESULT_FROM_WIN32(ERROR_NONE_MAPPED)"},
    {0x80070539u, "HRESULT_FROM_WIN32(ERROR_INVALID_SID)"},
    {0x800705AAu, "HRESULT_FROM_WIN32(ERROR_NO_SYSTEM_RESOURCES)"},
};

// Linear search that returns the first match, or nullptr when there is none. The names are string
// literals, so the pointer stays valid for the whole run.
const char *FindName(const CODE_NAME *pNames, size_t cNames, ULONG Code)
{
    for (size_t i = 0; i < cNames; ++i) {
        if (pNames[i].Code == Code) {
            return pNames[i].Name;
        }
    }
    return nullptr;
}

} // namespace

std::string StatusName(NTSTATUS Status)
{
    const char *pName = FindName(StatusNames, sizeof(StatusNames) / sizeof(StatusNames[0]), (ULONG)Status);
    // A std::string must not be built from a null pointer, so a code without an entry takes the
    // other branch.
    return pName != nullptr ? pName : std::string();
}

std::string StatusWords(NTSTATUS Status)
{
    std::string Name = StatusName(Status);
    return StatusText(Status) + " " + (Name.empty() ? std::string(UnnamedCode) : Name);
}

std::string HResultName(ULONG Result)
{
    const char *pName = FindName(HResultNames, sizeof(HResultNames) / sizeof(HResultNames[0]), Result);
    return pName != nullptr ? pName : std::string();
}

std::string HResultWords(ULONG Result)
{
    char chText[16];
    snprintf(chText, sizeof(chText), "0x%08X", (unsigned)Result);
    std::string Name = HResultName(Result);
    return std::string(chText) + " " + (Name.empty() ? std::string(UnnamedCode) : Name);
}

} // namespace machine
