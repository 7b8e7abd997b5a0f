/*++

Module Name:

    printf.cpp

Abstract:

    The platform's printf for the tool: the conversions and lengths of the C
    runtime with the target's sizes and wide characters.

    - The length letter l means 32 bits, as long does on the 32-bit target;
      ll and I64 mean 64 bits; I, z, t and j mean the host's pointer and size
      widths; h and hh mean short and char.
    - %S and %ls (also %ws) take a UTF-16 string; %C and %lc one UTF-16 unit.
      They are written as UTF-8; a unit that is not part of a valid pair
      becomes U+FFFD.  A precision on a UTF-16 string bounds the units read.
      %hs, %hS and %s are narrow, as are %hc and %c.
    - Width and precision count bytes of output (precision: digits for
      numbers, bytes or units read for strings).
    - %n is refused, as is any conversion the runtime does not know: both are
      reported as violations.

    The formatted text goes to the C library's stdout, so it keeps its order
    with everything else written there.

Environment:

    Stand-in platform, user mode (libstandin_user).

--*/

#include "user_internal.h"

#include <stdint.h>

#include <string>

namespace
{

// The length modifier parsed by Format, which decides the type that ReadSigned, ReadUnsigned and
// AppendFloating take from the argument list. A wrong entry here shifts all later arguments, since
// va_arg cannot check what the caller passed.
enum class Width { Char, Short, Int, Long32, LongLong, IntPtr, Size, PtrDiff, IntMax, LongDouble };

// One parsed conversion, built afresh for each % so that no flag leaks into the next. Precision -1
// means none was given, which differs from 0: %.0d of 0 prints no digits, while %d prints 0.
// FieldWidth is kept non-negative; a negative * width is turned into LeftAlign.
struct Directive {
    bool LeftAlign = false;
    bool ForceSign = false;
    bool SpaceSign = false;
    bool Alternate = false;
    bool ZeroPad = false;
    int FieldWidth = 0;
    int Precision = -1;
    Width Size = Width::Int;
    bool Narrow = false; // h on a string or character
    bool Wide = false;   // l or w on a string or character
};

// Picks the sequence length by range and splits the code point into groups of six bits behind a
// lead byte. U+20AC gives E2 82 AC and U+1F600 gives F0 9F 98 80. Surrogate values are not checked
// here; Utf16ToUtf8 replaces unpaired ones before calling.
void AppendUtf8(std::string &out, uint32_t codePoint)
{
    if (codePoint < 0x80) {
        out += (char)codePoint;
    } else if (codePoint < 0x800) {
        out += (char)(0xC0 | (codePoint >> 6));
        out += (char)(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += (char)(0xE0 | (codePoint >> 12));
        out += (char)(0x80 | ((codePoint >> 6) & 0x3F));
        out += (char)(0x80 | (codePoint & 0x3F));
    } else {
        out += (char)(0xF0 | (codePoint >> 18));
        out += (char)(0x80 | ((codePoint >> 12) & 0x3F));
        out += (char)(0x80 | ((codePoint >> 6) & 0x3F));
        out += (char)(0x80 | (codePoint & 0x3F));
    }
}

//
// UTF-16 to UTF-8, reading at most cchLimit units (no limit when negative)
// and stopping at a zero unit.
//
std::string Utf16ToUtf8(const char16_t *pText, int cchLimit)
{
    std::string out;
    size_t i = 0;

    // The limit is tested before the unit is read, so a string bounded by a precision needs no
    // terminator within that many units.
    while ((cchLimit < 0 || i < (size_t)cchLimit) && pText[i] != 0) {
        uint32_t unit = pText[i];

        // The low half is looked at only when it lies within the limit. With a precision of 1, a
        // valid pair is therefore cut after its high half and comes out as U+FFFD, without reading
        // the second unit.
        if (unit >= 0xD800 && unit <= 0xDBFF && (cchLimit < 0 || i + 1 < (size_t)cchLimit) && pText[i + 1] >= 0xDC00 &&
            pText[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (pText[i + 1] - 0xDC00u));
            i += 2;
            continue;
        }
        AppendUtf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit);
        i++;
    }
    return out;
}

// Pads with spaces only; zero padding of numbers is already in the text by the time AppendInteger
// calls this. The width is compared with bytes, so %5s of a two-byte character gets three spaces.
void AppendPadded(std::string &out, const Directive &directive, const std::string &text)
{
    // The comparison comes before the subtraction because the sizes are unsigned: text longer than
    // the field would otherwise wrap round to a huge pad count.
    size_t cchPad = directive.FieldWidth > 0 && (size_t)directive.FieldWidth > text.size()
                        ? (size_t)directive.FieldWidth - text.size()
                        : 0;

    if (directive.LeftAlign) {
        out += text;
        out.append(cchPad, ' ');
    } else {
        out.append(cchPad, ' ');
        out += text;
    }
}

//
// An integer conversion: the magnitude, its sign, and the prefix that # asks
// for, padded with zeros to the precision and then to the width.
//
void AppendInteger(std::string &out, const Directive &directive, char conversion, uint64_t magnitude, bool bNegative)
{
    const char *pDigits = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16 : conversion == 'o' ? 8 : 10;
    std::string digits;
    std::string prefix;
    std::string text;

    // Digits come out lowest first, so each is put at the front. Zero yields no digits at all,
    // which the precision step below relies on.
    while (magnitude != 0) {
        digits.insert(digits.begin(), pDigits[magnitude % base]);
        magnitude /= base;
    }
    // An explicit precision is a minimum number of digits, so zero with precision 0 stays empty.
    // Without a precision, zero must still show one digit.
    if (directive.Precision >= 0) {
        if (digits.size() < (size_t)directive.Precision) {
            digits.insert(0, (size_t)directive.Precision - digits.size(), '0');
        }
    } else if (digits.empty()) {
        digits = "0";
    }
    // Only the signed conversions take a sign, and + wins over a space. For octal, # adds a zero
    // only when the digits do not already start with one, so %#o of 0 stays "0" while %#.0o of 0
    // becomes "0".
    if (conversion == 'd' || conversion == 'i') {
        prefix = bNegative ? "-" : directive.ForceSign ? "+" : directive.SpaceSign ? " " : "";
    } else if (directive.Alternate && conversion == 'o' && (digits.empty() || digits[0] != '0')) {
        digits.insert(digits.begin(), '0');
    } else if (directive.Alternate && (conversion == 'x' || conversion == 'X') && !digits.empty() &&
               digits.find_first_not_of('0') != std::string::npos) {
        prefix = conversion == 'x' ? "0x" : "0X";
    }
    // Zeros go between the prefix and the digits, so this must run after the prefix is known:
    // %+05d of 42 has 5 - 1 - 2 = 2 zeros and gives "+0042". A minus flag or a precision switches
    // zero padding off, so %05.3d of 7 gives two spaces and "007".
    if (directive.ZeroPad && !directive.LeftAlign && directive.Precision < 0 && directive.FieldWidth > 0 &&
        prefix.size() + digits.size() < (size_t)directive.FieldWidth) {
        digits.insert(0, (size_t)directive.FieldWidth - prefix.size() - digits.size(), '0');
    }
    text = prefix + digits;
    AppendPadded(out, directive, text);
}

//
// A floating conversion, handed to the host's formatter with the same flags.
//
void AppendFloating(std::string &out, const Directive &directive, char conversion, va_list *pArguments)
{
    // The longest format is a percent sign, five flags, "*.*", L, the conversion and the
    // terminator: 12 characters, well within the buffer.
    char chFormat[32];
    char *pFormat = chFormat;
    int cchText;

    *pFormat++ = '%';
    if (directive.LeftAlign)
        *pFormat++ = '-';
    if (directive.ForceSign)
        *pFormat++ = '+';
    if (directive.SpaceSign)
        *pFormat++ = ' ';
    if (directive.Alternate)
        *pFormat++ = '#';
    if (directive.ZeroPad)
        *pFormat++ = '0';
    // Width and precision are passed as arguments rather than printed into the format. A precision
    // of -1 counts as omitted under the C rules for *, so the host then uses its default of 6 for
    // %f.
    pFormat += snprintf(pFormat, 12, "*.*");
    if (directive.Size == Width::LongDouble)
        *pFormat++ = 'L';
    *pFormat++ = conversion;
    *pFormat = '\0';

    // The type read must match the L in the format. Every other length, including l as in %lf,
    // reads a double, since a float is promoted to double in a variable argument list.
    if (directive.Size == Width::LongDouble) {
        long double value = va_arg(*pArguments, long double);
        cchText = snprintf(NULL, 0, chFormat, directive.FieldWidth, directive.Precision, value);
        if (cchText > 0) {
            // One extra byte leaves room for the terminator that snprintf writes; the resize then
            // drops it so that it does not end up in the output.
            std::string text((size_t)cchText + 1, '\0');
            snprintf(&text[0], text.size(), chFormat, directive.FieldWidth, directive.Precision, value);
            text.resize((size_t)cchText);
            out += text;
        }
    } else {
        double value = va_arg(*pArguments, double);
        cchText = snprintf(NULL, 0, chFormat, directive.FieldWidth, directive.Precision, value);
        if (cchText > 0) {
            std::string text((size_t)cchText + 1, '\0');
            snprintf(&text[0], text.size(), chFormat, directive.FieldWidth, directive.Precision, value);
            text.resize((size_t)cchText);
            out += text;
        }
    }
}

// Takes one signed argument and widens it to 64 bits with its sign. The caller must have passed
// the matching type: for l that is a 32-bit value, even where the host's own long is wider.
int64_t ReadSigned(const Directive &directive, va_list *pArguments)
{
    switch (directive.Size) {
    // Arguments narrower than int arrive promoted to int, so they are read as int and cut down
    // afterwards: %hhd of 300 prints 44.
    case Width::Char:
        return (signed char)va_arg(*pArguments, int);
    case Width::Short:
        return (short)va_arg(*pArguments, int);
    case Width::Long32:
        return (int32_t)va_arg(*pArguments, int32_t);
    case Width::LongLong:
        return va_arg(*pArguments, long long);
    case Width::IntPtr:
        return va_arg(*pArguments, intptr_t);
    case Width::Size:
        return (int64_t)va_arg(*pArguments, ptrdiff_t);
    case Width::PtrDiff:
        return va_arg(*pArguments, ptrdiff_t);
    case Width::IntMax:
        return va_arg(*pArguments, intmax_t);
    default:
        return va_arg(*pArguments, int);
    }
}

// The unsigned counterpart of ReadSigned, widening with zeros. The cut to the stated width matters
// here as well: %hhu of -1 prints 255, not 4294967295.
uint64_t ReadUnsigned(const Directive &directive, va_list *pArguments)
{
    switch (directive.Size) {
    case Width::Char:
        return (unsigned char)va_arg(*pArguments, unsigned int);
    case Width::Short:
        return (unsigned short)va_arg(*pArguments, unsigned int);
    case Width::Long32:
        return va_arg(*pArguments, uint32_t);
    case Width::LongLong:
        return va_arg(*pArguments, unsigned long long);
    case Width::IntPtr:
        return va_arg(*pArguments, uintptr_t);
    case Width::Size:
        return va_arg(*pArguments, size_t);
    case Width::PtrDiff:
        return (uint64_t)va_arg(*pArguments, ptrdiff_t);
    case Width::IntMax:
        return va_arg(*pArguments, uintmax_t);
    default:
        return va_arg(*pArguments, unsigned int);
    }
}

//
// Formats Format with its arguments into out.
//
void Format(std::string &out, const char *pFormat, va_list *pArguments)
{
    // Kept so that a violation can show the whole format and not just its tail.
    const char *pStart = pFormat;

    while (*pFormat != '\0') {
        Directive directive;
        const char *pConversion;

        if (*pFormat != '%') {
            out += *pFormat++;
            continue;
        }
        // Marks the percent sign, from which the default case below measures the text of an
        // unknown conversion.
        pConversion = pFormat++;
        // Flags may come in any order and may repeat. A 0 met here is a flag; one after a non-zero
        // digit is part of the width, as in %010d.
        for (;; pFormat++) {
            if (*pFormat == '-')
                directive.LeftAlign = true;
            else if (*pFormat == '+')
                directive.ForceSign = true;
            else if (*pFormat == ' ')
                directive.SpaceSign = true;
            else if (*pFormat == '#')
                directive.Alternate = true;
            else if (*pFormat == '0')
                directive.ZeroPad = true;
            else
                break;
        }
        if (*pFormat == '*') {
            directive.FieldWidth = va_arg(*pArguments, int);
            // A negative * width means left alignment with its absolute value. INT32_MIN has no
            // positive counterpart in an int, so it becomes INT32_MAX instead of overflowing.
            if (directive.FieldWidth < 0) {
                directive.LeftAlign = true;
                directive.FieldWidth = directive.FieldWidth == INT32_MIN ? INT32_MAX : -directive.FieldWidth;
            }
            pFormat++;
        } else {
            while (*pFormat >= '0' && *pFormat <= '9') {
                // Once the value is above 100000000, further digits are skipped without being
                // added. The largest result is 100000000 * 10 + 9 = 1000000009, which still fits
                // an int.
                directive.FieldWidth = directive.FieldWidth > 100000000 ? directive.FieldWidth
                                                                        : directive.FieldWidth * 10 + (*pFormat - '0');
                pFormat++;
            }
        }
        if (*pFormat == '.') {
            pFormat++;
            // A dot without digits means precision 0, so this is set before any digits are looked
            // for.
            directive.Precision = 0;
            if (*pFormat == '*') {
                directive.Precision = va_arg(*pArguments, int);
                // A negative * precision counts as no precision at all, so it is folded into the
                // one value the other functions test for.
                if (directive.Precision < 0) {
                    directive.Precision = -1;
                }
                pFormat++;
            } else {
                while (*pFormat >= '0' && *pFormat <= '9') {
                    directive.Precision = directive.Precision > 100000000 ? directive.Precision
                                                                          : directive.Precision * 10 + (*pFormat - '0');
                    pFormat++;
                }
            }
        }
        if (pFormat[0] == 'h' && pFormat[1] == 'h') {
            directive.Size = Width::Char;
            directive.Narrow = true;
            pFormat += 2;
        } else if (pFormat[0] == 'h') {
            directive.Size = Width::Short;
            directive.Narrow = true;
            pFormat++;
        } else if (pFormat[0] == 'l' && pFormat[1] == 'l') {
            directive.Size = Width::LongLong;
            pFormat += 2;
        } else if (pFormat[0] == 'l' || pFormat[0] == 'w') {
            directive.Size = Width::Long32;
            directive.Wide = true;
            pFormat++;
        } else if (pFormat[0] == 'I' && pFormat[1] == '6' && pFormat[2] == '4') {
            directive.Size = Width::LongLong;
            pFormat += 3;
        } else if (pFormat[0] == 'I' && pFormat[1] == '3' && pFormat[2] == '2') {
            directive.Size = Width::Long32;
            pFormat += 3;
        } else if (pFormat[0] == 'I') {
            directive.Size = Width::IntPtr;
            pFormat++;
        } else if (pFormat[0] == 'z') {
            directive.Size = Width::Size;
            pFormat++;
        } else if (pFormat[0] == 't') {
            directive.Size = Width::PtrDiff;
            pFormat++;
        } else if (pFormat[0] == 'j') {
            directive.Size = Width::IntMax;
            pFormat++;
        } else if (pFormat[0] == 'L') {
            directive.Size = Width::LongDouble;
            pFormat++;
        }

        switch (*pFormat) {
        case '%':
            out += '%';
            break;
        case 'd':
        case 'i': {
            int64_t value = ReadSigned(directive, pArguments);
            // The magnitude is negated in unsigned arithmetic, because negating the smallest
            // int64_t would overflow. For -5 the cast gives 2^64 - 5, and 0 minus that wraps round
            // to 5.
            AppendInteger(out, directive, *pFormat, value < 0 ? (uint64_t)0 - (uint64_t)value : (uint64_t)value,
                          value < 0);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            AppendInteger(out, directive, *pFormat, ReadUnsigned(directive, pArguments), false);
            break;
        case 'p': {
            Directive pointerDirective = directive;
            // Pointers show every digit, upper case and without 0x: 16 digits where pointers have
            // 8 bytes. Setting a precision also turns off the zero flag in AppendInteger, so a
            // wider field is filled with spaces.
            pointerDirective.Precision = (int)(2 * sizeof(void *));
            pointerDirective.Alternate = false;
            AppendInteger(out, pointerDirective, 'X', (uintptr_t)va_arg(*pArguments, void *), false);
            break;
        }
        case 'c':
        case 'C': {
            // C is wide unless h says otherwise, and c is narrow unless l or w does. The s and S
            // conversions follow the same rule.
            bool bWide = directive.Wide || (*pFormat == 'C' && !directive.Narrow);
            unsigned int value = va_arg(*pArguments, unsigned int);
            std::string text;

            if (bWide) {
                char16_t unit[2] = {(char16_t)value, 0};
                // Utf16ToUtf8 stops at a zero unit and would return nothing, so a zero character
                // is added by hand as one byte. A single unit cannot form a pair, so half a
                // surrogate pair gives U+FFFD.
                text = unit[0] == 0 ? std::string(1, '\0') : Utf16ToUtf8(unit, 1);
            } else {
                text.assign(1, (char)value);
            }
            AppendPadded(out, directive, text);
            break;
        }
        case 's':
        case 'S': {
            bool bWide = directive.Wide || (*pFormat == 'S' && !directive.Narrow);
            std::string text;

            if (bWide) {
                const char16_t *pText = va_arg(*pArguments, const char16_t *);
                // The precision is applied to the units read, not to the bytes produced: %.1S of
                // U+20AC still writes its three bytes. The "(null)" text is not cut by a
                // precision.
                text = pText == NULL ? std::string("(null)") : Utf16ToUtf8(pText, directive.Precision);
            } else {
                const char *pText = va_arg(*pArguments, const char *);
                if (pText == NULL) {
                    text = "(null)";
                } else {
                    // With a precision, strnlen looks at no more than that many bytes, so the
                    // caller may pass text that has no terminator. A plain strlen would run past
                    // it.
                    size_t cchText =
                        directive.Precision >= 0 ? strnlen(pText, (size_t)directive.Precision) : strlen(pText);
                    text.assign(pText, cchText);
                }
            }
            AppendPadded(out, directive, text);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            AppendFloating(out, directive, *pFormat, pArguments);
            break;
        case 'n':
            // StandinUserViolation ends the process, so no pointer is taken from the arguments and
            // nothing is stored through one.
            StandinUserViolation("printf", "%%n is not accepted (format \"%s\")", pStart);
            break;
        default:
            // Shows the text from the percent sign through the offending character, but leaves out
            // the terminator when the format ends early: "%q" counts 1 + 1 and a trailing "%5"
            // counts 2 + 0. The call does not return, which keeps the increment after the switch
            // from stepping past the terminator.
            StandinUserViolation("printf", "unknown conversion \"%.*s\" in format \"%s\"",
                                 (int)(pFormat - pConversion + (*pFormat != '\0')), pConversion, pStart);
            break;
        }
        pFormat++;
    }
}

} // namespace

// Formats the whole text first and copies what fits, so the result is the full length even when
// the copy is cut. A caller can pass a NULL buffer to measure, or detect truncation by a result of
// Size or more. When it returns -1, Buffer has not been touched.
extern "C" int StandinVsnprintf(PCHAR Buffer, SIZE_T Size, PCSTR pszFormat, va_list Arguments)
{
    va_list arguments;
    std::string text;

    try {
        // Format takes a pointer to a va_list. On hosts where va_list is an array type, a
        // parameter of that type is really a pointer, so its address would have the wrong type; a
        // local copy avoids this.
        va_copy(arguments, Arguments);
        Format(text, pszFormat, &arguments);
        va_end(arguments);
    } catch (...) {
        return -1;
    }
    if (text.size() > INT32_MAX) {
        return -1;
    }
    if (Buffer != NULL && Size > 0) {
        // One byte is held back for the terminator: with Size 4, "hello" is stored as "hel" and
        // the result is still 5.
        size_t cchCopy = text.size() < Size - 1 ? text.size() : Size - 1;
        memcpy(Buffer, text.data(), cchCopy);
        Buffer[cchCopy] = '\0';
    }
    return (int)text.size();
}

extern "C" int StandinSnprintf(PCHAR Buffer, SIZE_T Size, PCSTR pszFormat, ...)
{
    va_list arguments;
    int cchText;

    va_start(arguments, pszFormat);
    cchText = StandinVsnprintf(Buffer, Size, pszFormat, arguments);
    va_end(arguments);
    return cchText;
}

// Builds the text completely before writing, so a formatting failure prints nothing. The write
// goes by length, so a zero byte from %c reaches stdout too. A short write gives -1, though part
// of the text may already have been accepted.
extern "C" int StandinVprintf(PCSTR pszFormat, va_list Arguments)
{
    va_list arguments;
    std::string text;

    try {
        va_copy(arguments, Arguments);
        Format(text, pszFormat, &arguments);
        va_end(arguments);
    } catch (...) {
        return -1;
    }
    if (text.size() > INT32_MAX || fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        return -1;
    }
    return (int)text.size();
}

extern "C" int StandinPrintf(PCSTR pszFormat, ...)
{
    va_list arguments;
    int cchText;

    va_start(arguments, pszFormat);
    cchText = StandinVprintf(pszFormat, arguments);
    va_end(arguments);
    return cchText;
}
