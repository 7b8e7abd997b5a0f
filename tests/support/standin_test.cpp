/*++

Module Name:

    standin_test.cpp

Abstract:

    The test helpers of standin_test.h.

--*/

#include "standin_test.h"

#include <standin/security.h>

#include <atomic>

namespace standin::test
{

namespace
{
// Backs the helpers for violation reports, counted strings and SIDs. The violation handler is a
// plain function without a context argument, so it finds its recorder through this global pointer.
// Recorders nest: each keeps the recorder and handler it replaced and puts them back, so they must
// be destroyed in reverse order of creation.
std::atomic<ScopedViolationRecorder *> ActiveRecorder{nullptr};
}

// Members are initialised in the order the class declares them, so this recorder is already
// published when its handler goes in.
ScopedViolationRecorder::ScopedViolationRecorder()
    : Previous(ActiveRecorder.exchange(this)), PreviousHandler(StandinSetViolationHandler(Handler))
{
}

ScopedViolationRecorder::~ScopedViolationRecorder()
{
    StandinSetViolationHandler(PreviousHandler);
    ActiveRecorder.store(Previous);
}

void ScopedViolationRecorder::Handler(PCSTR Subsystem, PCSTR Message)
{
    ScopedViolationRecorder *recorder = ActiveRecorder.load();
    if (recorder == nullptr) {
        return;
    }
    std::lock_guard guard(recorder->Lock);
    recorder->Collected.push_back(Report{Subsystem, Message});
}

std::vector<ScopedViolationRecorder::Report> ScopedViolationRecorder::Reports() const
{
    std::lock_guard guard(Lock);
    return Collected;
}

size_t ScopedViolationRecorder::Count() const
{
    std::lock_guard guard(Lock);
    return Collected.size();
}

// The subsystem must match exactly, the message only in part; an empty Fragment is found in any
// message.
size_t ScopedViolationRecorder::Count(const std::string &Subsystem, const std::string &Fragment) const
{
    std::lock_guard guard(Lock);
    size_t count = 0;
    for (const Report &report : Collected) {
        if (report.Subsystem == Subsystem && report.Message.find(Fragment) != std::string::npos) {
            count++;
        }
    }
    return count;
}

void ScopedViolationRecorder::Clear()
{
    std::lock_guard guard(Lock);
    Collected.clear();
}

// Length is taken before the padding is added, and Buffer after it, because resize may move the
// storage. "abc" with ExtraRoom 3 gives Length 6, MaximumLength 9 and 3 + 2 + 1 units of storage.
TestUnicodeString::TestUnicodeString(std::u16string Text, USHORT ExtraRoom) : Storage(std::move(Text))
{
    USHORT length = static_cast<USHORT>(Storage.size() * sizeof(WCHAR));
    Storage.resize(Storage.size() + (ExtraRoom + 1) / sizeof(WCHAR) + 1, u'\0');
    String.Length = length;
    String.MaximumLength = static_cast<USHORT>(length + ExtraRoom);
    String.Buffer = Storage.data();
}

std::u16string TestUnicodeString::Text() const
{
    return TextOf(String);
}

std::u16string TextOf(const UNICODE_STRING &String)
{
    if (String.Buffer == nullptr) {
        return std::u16string();
    }
    return std::u16string(String.Buffer, String.Length / sizeof(WCHAR));
}

// The authority is written as six bytes, highest first, but each subauthority lowest first: 1001
// (0x3E9) becomes E9 03 00 00.
SidBytes MakeSid(std::initializer_list<ULONG> SubAuthorities, ULONGLONG Authority)
{
    SidBytes sid(8 + 4 * SubAuthorities.size());
    sid[0] = SID_REVISION;
    sid[1] = static_cast<UCHAR>(SubAuthorities.size());
    for (int i = 0; i < 6; i++) {
        sid[2 + i] = static_cast<UCHAR>(Authority >> (8 * (5 - i)));
    }
    size_t offset = 8;
    for (ULONG value : SubAuthorities) {
        for (int b = 0; b < 4; b++) {
            sid[offset++] = static_cast<UCHAR>(value >> (8 * b));
        }
    }
    return sid;
}

SidBytes SidFromText(const char *Text)
{
    UCHAR buffer[SECURITY_MAX_SID_SIZE];
    if (!StandinSidFromString(Text, buffer, sizeof(buffer))) {
        return SidBytes();
    }
    // Byte 1 holds the subauthority count, which gives the used length: five make 28 bytes.
    return SidBytes(buffer, buffer + 8 + 4 * buffer[1]);
}

} // namespace standin::test
