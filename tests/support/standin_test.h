/*++

Module Name:

    standin_test.h

Abstract:

    Helpers that tests of the stand-in and of the system commonly need: a
    recorder of violation reports, counted strings over u16string, and SID
    builders.

--*/

#pragma once

#include <fltKernel.h>
#include <standin/verify.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

namespace standin::test
{

//
// Collects every violation reported while it exists, instead of letting the
// default handler abort; the handler in place before is restored at the end.
// Reports from any thread land here.
//
class ScopedViolationRecorder
{
public:
    struct Report {
        std::string Subsystem;
        std::string Message;
    };

    ScopedViolationRecorder();
    ~ScopedViolationRecorder();
    ScopedViolationRecorder(const ScopedViolationRecorder &) = delete;
    ScopedViolationRecorder &operator=(const ScopedViolationRecorder &) = delete;

    std::vector<Report> Reports() const;
    size_t Count() const;
    // Reports of that subsystem whose message contains Fragment.
    size_t Count(const std::string &Subsystem, const std::string &Fragment = "") const;
    void Clear();

private:
    static void Handler(PCSTR Subsystem, PCSTR Message);

    mutable std::mutex Lock;
    std::vector<Report> Collected;
    ScopedViolationRecorder *Previous;
    STANDIN_VIOLATION_HANDLER PreviousHandler;
};

//
// A UNICODE_STRING over its own u16string; Length is the text's length,
// MaximumLength the same (or more, when asked for room).
//
class TestUnicodeString
{
public:
    explicit TestUnicodeString(std::u16string Text, USHORT ExtraRoom = 0);
    TestUnicodeString(const TestUnicodeString &) = delete;
    TestUnicodeString &operator=(const TestUnicodeString &) = delete;

    PUNICODE_STRING get() { return &String; }
    operator PUNICODE_STRING() { return &String; }
    std::u16string Text() const; // the counted part, as it is now

private:
    std::u16string Storage;
    UNICODE_STRING String;
};

// The counted part of any UNICODE_STRING.
std::u16string TextOf(const UNICODE_STRING &String);

//
// SIDs as bytes: MakeSid({21, 1, 2, 3, 1001}) is S-1-5-21-1-2-3-1001.
//
using SidBytes = std::vector<UCHAR>;
SidBytes MakeSid(std::initializer_list<ULONG> SubAuthorities, ULONGLONG Authority = 5);
SidBytes SidFromText(const char *Text); // empty when the text is not a SID
inline PSID AsSid(SidBytes &Sid)
{
    return Sid.data();
}

} // namespace standin::test
