// The base functions: MultiByteToWideChar with the ANSI code page as UTF-8,
// the thread's last error, CloseHandle of what is no handle, and local and
// heap blocks with their checks.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

struct ConversionCase {
    const char *What;
    std::string Input;
    int InputLength; // -1: up to and with the terminator
    UINT CodePage;
    DWORD Flags;
    int Capacity; // units offered; 0 asks for the size
    int Result;
    std::u16string Written; // the units written (when Capacity > 0)
    DWORD Error;            // the last error when Result is 0
};

TEST(StandinKernel32Test, MultiByteToWideChar)
{
    // U+FFFD, the replacement character, is expected once for each rejected piece of the input.
    // The overlong pair C0 AF gives two of them, while E2 82 before "a" gives one, since those two
    // bytes begin a valid sequence that is merely cut short.
    const std::u16string fffd(1, 0xFFFD);
    // Inputs such as "a\xFF" "b" are split into two literals because a hex escape takes in as many
    // hex digits as follow, and b is one. With length -1 the terminator counts too: "abc" gives 4
    // units, and "d\xC3\xA4" needs 3 (d, one unit for the two bytes, and the terminator).
    const std::vector<ConversionCase> cases = {
        {"terminator counted", "abc", -1, CP_ACP, MB_PRECOMPOSED, 8, 4, std::u16string(u"abc\0", 4), 0},
        {"counted input", "abc", 3, CP_ACP, MB_PRECOMPOSED, 8, 3, u"abc", 0},
        {"size asked", "d\xC3\xA4", -1, CP_ACP, MB_PRECOMPOSED, 0, 3, u"", 0},
        {"two-byte character", "d\xC3\xA4", -1, CP_ACP, 0, 3, 3, std::u16string(u"d\u00E4\0", 3), 0},
        {"exactly enough room", "ab", -1, CP_OEMCP, 0, 3, 3, std::u16string(u"ab\0", 3), 0},
        {"one unit short", "abc", -1, CP_ACP, MB_PRECOMPOSED, 3, 0, u"", ERROR_INSUFFICIENT_BUFFER},
        {"surrogate pair", "\xF0\x9F\x98\x80", 4, CP_UTF8, 0, 2, 2, u"\U0001F600", 0},
        {"pair needs two units", "\xF0\x9F\x98\x80", 4, CP_UTF8, 0, 1, 0, u"", ERROR_INSUFFICIENT_BUFFER},
        {"invalid byte",
         "a\xFF"
         "b",
         3, CP_ACP, 0, 8, 3, u"a" + fffd + u"b", 0},
        {"invalid byte, strict",
         "a\xFF"
         "b",
         3, CP_ACP, MB_ERR_INVALID_CHARS, 8, 0, u"", ERROR_NO_UNICODE_TRANSLATION},
        {"overlong slash", "\xC0\xAF", 2, CP_UTF8, 0, 8, 2, fffd + fffd, 0},
        {"overlong three bytes", "\xE0\x80\x80", 3, CP_UTF8, 0, 8, 3, fffd + fffd + fffd, 0},
        {"encoded surrogate", "\xED\xA0\x80", 3, CP_UTF8, 0, 8, 3, fffd + fffd + fffd, 0},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 4, CP_UTF8, 0, 8, 4, fffd + fffd + fffd + fffd, 0},
        {"cut sequence is one character",
         "\xE2\x82"
         "a",
         3, CP_UTF8, 0, 8, 2, fffd + u"a", 0},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, CP_UTF8, 0, 8, 2, u"\U0010FFFF", 0},
        {"UTF-8 takes no composition flag", "a", -1, CP_UTF8, MB_PRECOMPOSED, 8, 0, u"", ERROR_INVALID_FLAGS},
        {"composite form not supported", "a", -1, CP_ACP, MB_COMPOSITE, 8, 0, u"", ERROR_INVALID_FLAGS},
        {"unknown code page", "a", -1, 1252, 0, 8, 0, u"", ERROR_INVALID_PARAMETER},
        {"empty counted input", "a", 0, CP_ACP, 0, 8, 0, u"", ERROR_INVALID_PARAMETER},
        {"negative length", "a", -2, CP_ACP, 0, 8, 0, u"", ERROR_INVALID_PARAMETER},
    };
    for (const ConversionCase &c : cases) {
        // The marker 0x7777 fills 16 units, more than any Capacity in the table, so a write past
        // the offered room shows up in the loop below.
        std::vector<WCHAR> buffer(16, 0x7777);
        SetLastError(0);
        int result = MultiByteToWideChar(c.CodePage, c.Flags, c.Input.c_str(), c.InputLength,
                                         c.Capacity == 0 ? nullptr : buffer.data(), c.Capacity);
        EXPECT_EQ(c.Result, result) << c.What;
        // A result of 0 stands for failure in this table, also for the empty counted input, so
        // only then is the last error compared.
        if (result == 0) {
            EXPECT_EQ(c.Error, GetLastError()) << c.What;
        } else if (c.Capacity > 0) {
            EXPECT_EQ(c.Written, std::u16string(buffer.data(), (size_t)result)) << c.What;
        }
        // Starts at the capacity, not at the result: units inside the offered room may change even
        // when the call fails. With Capacity 0 the whole buffer must still hold the marker.
        for (size_t i = (size_t)c.Capacity; i < buffer.size(); i++) {
            ASSERT_EQ(0x7777, buffer[i]) << c.What << ": unit " << i << " written beyond the capacity";
        }
    }
    EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, nullptr, -1, nullptr, 0));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(StandinKernel32Test, LastErrorBelongsToTheThread)
{
    SetLastError(5);
    DWORD other = 0;
    // The new thread must start with 0, not with the 5 set by its parent, and its own 7 must not
    // reach the parent. The join comes before other is read, so the two threads do not race on it.
    std::thread([&other] {
        other = GetLastError();
        SetLastError(7);
    }).join();
    EXPECT_EQ(0u, other);
    EXPECT_EQ(5u, GetLastError());
}

TEST(StandinKernel32Test, CloseHandleOfWhatIsNoHandle)
{
    int notAHandle = 0;
    // The address of a local variable is neither null nor INVALID_HANDLE_VALUE, so it tests that
    // an arbitrary pointer is refused as well.
    for (HANDLE handle : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, (HANDLE)&notAHandle}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    }
}

TEST(StandinKernel32Test, LocalAndHeapBlocks)
{
    unsigned char *local = (unsigned char *)LocalAlloc(LPTR, 64);
    ASSERT_NE(nullptr, local);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(0, local[i]);
    EXPECT_EQ(0u, (uintptr_t)local % alignof(max_align_t));
    // LocalFree returns null on success and hands the block back on failure, so null is the good
    // result here, unlike HeapFree, which returns TRUE.
    EXPECT_EQ(nullptr, LocalFree(local));
    EXPECT_EQ(nullptr, LocalFree(nullptr));

    SetLastError(0);
    // Only fixed blocks are offered: the moveable flag must fail with an error rather than be
    // ignored.
    EXPECT_EQ(nullptr, LocalAlloc(0x0002 /* moveable */, 8));
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());

    unsigned char *heap = (unsigned char *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 32);
    ASSERT_NE(nullptr, heap);
    for (int i = 0; i < 32; i++)
        ASSERT_EQ(0, heap[i]);
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, heap));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));

    // Blocks not asked for zeroed come filled, never zero by chance.
    unsigned char *filledHeap = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, 4108);
    unsigned char *filledLocal = (unsigned char *)LocalAlloc(LMEM_FIXED, 12);
    ASSERT_NE(nullptr, filledHeap);
    ASSERT_NE(nullptr, filledLocal);
    for (int i = 0; i < 4108; i++)
        ASSERT_EQ(0xCD, filledHeap[i]) << i;
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(0xCD, filledLocal[i]) << i;
    HeapFree(GetProcessHeap(), 0, filledHeap);
    LocalFree(filledLocal);
    // A request for zero bytes still yields a block of its own, which has to be freed like the
    // others.
    void *empty = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(nullptr, empty);
    LocalFree(empty);
}

TEST(StandinKernel32DeathTest, BlocksFreedWrongAreViolations)
{
    // EXPECT_DEATH runs the statement in a child process and matches the text against its standard
    // error, so the mismatched block never exists in this process.
    EXPECT_DEATH(
        {
            void *block = LocalAlloc(LMEM_FIXED, 8);
            HeapFree(GetProcessHeap(), 0, block);
        },
        "not a block of this allocator");
    EXPECT_DEATH(
        {
            void *block = HeapAlloc(GetProcessHeap(), 0, 8);
            LocalFree(block);
        },
        "not a block of this allocator");
    EXPECT_DEATH(
        {
            int notAHeap = 0;
            HeapAlloc((HANDLE)&notAHeap, 0, 8);
        },
        "not a heap of this process");
}

} // namespace
