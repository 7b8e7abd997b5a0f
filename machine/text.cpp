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

std::u16string Wide(const std::string &Text)
{
    std::u16string Result;
    if (!Utf8ToUtf16(Text, Result)) {
        Result.clear();
    }
    return Result;
}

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
            Code = ch & 0x1F;
            cbFollow = 1;
        } else if (ch >= 0xE0 && ch <= 0xEF) {
            Code = ch & 0x0F;
            cbFollow = 2;
        } else if (ch >= 0xF0 && ch <= 0xF4) {
            Code = ch & 0x07;
            cbFollow = 3;
        } else {
            return false;
        }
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
        static const char32_t Smallest[] = {0, 0x80, 0x800, 0x10000};
        if (Code < Smallest[cbFollow] || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) {
            return false;
        }
        if (Code >= 0x10000) {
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
        if (Code >= 0xD800 && Code <= 0xDBFF && i + 1 < Wide.size() && Wide[i + 1] >= 0xDC00 && Wide[i + 1] <= 0xDFFF) {
            Code = 0x10000 + ((Code - 0xD800) << 10) + (Wide[i + 1] - 0xDC00);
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

std::string StatusText(NTSTATUS Status)
{
    char chText[16];
    snprintf(chText, sizeof(chText), "0x%08X", (unsigned)Status);
    return chText;
}

} // namespace machine
