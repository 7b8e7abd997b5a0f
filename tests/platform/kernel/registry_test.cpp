/*++

Module Name:

    registry_test.cpp

Abstract:

    Tests of the stand-in registry: the Zw* key calls, RtlQueryRegistryValues,
    fault injection, handle leaks and persistence in the database.

--*/

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fltKernel.h>
#include <standin/pool.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin_test.h"

using standin::test::ScopedViolationRecorder;
using standin::test::TestUnicodeString;
using standin::test::TextOf;

namespace
{

// Exercises a registry kept in memory from two sides: the Zw and Rtl calls, which work on handles
// and query tables, and the StandinRegistry calls, which take plain paths and can also build up or
// tear down state. The fixtures stack: one makes the service key, others add a sample subtree with
// a change list, a temporary directory for a database, or an open database with lazy writing held
// off. The registry is shared by the whole process, and opening a database replaces what is in
// memory, so keys made earlier are made again after an open. Durability is judged by dropping
// memory, through a reset, a power cut or a killed child, and then opening the same file. Exact
// call and handle counts need the counters to be at zero when a test begins.
const char16_t ServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";
const char16_t ParametersKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

// The bytes in front of the data are TitleIndex, Type and DataLength, 12 in all. The offset is
// used instead of sizeof because sizeof also counts the one-byte Data array and its padding, which
// makes 16.
constexpr ULONG Header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);

// Goes through ZwCreateKey, so the parent key has to exist already. On success the caller owns the
// handle in *Key and must close it, or the open handle count and the leak count stay raised.
// Disposition may be left out by callers that do not care whether the key was new.
NTSTATUS CreateKey(const std::u16string &Path, ACCESS_MASK Access, HANDLE *Key, ULONG *Disposition = nullptr)
{
    TestUnicodeString name(Path);
    OBJECT_ATTRIBUTES attributes;
    // The attributes hold just a pointer to the name, so name has to stay alive until the Zw call
    // has returned.
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(Key, Access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, Disposition);
}

// The counterpart of CreateKey for keys that must exist already: a missing key is reported, not
// made. The caller closes the handle after a success.
NTSTATUS OpenKey(const std::u16string &Path, ACCESS_MASK Access, HANDLE *Key)
{
    TestUnicodeString name(Path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(Key, Access, &attributes);
}

// An empty vector is passed as a null pointer with size 0, which stores a value without data. Data
// is taken by value so that data() gives the non-const pointer the call wants.
NTSTATUS SetValue(HANDLE Key, const std::u16string &Name, ULONG Type, std::vector<UCHAR> Data)
{
    TestUnicodeString name(Name);
    return ZwSetValueKey(Key, name, 0, Type, Data.empty() ? nullptr : Data.data(), static_cast<ULONG>(Data.size()));
}

// Stores the ULONG's four bytes as they lie in memory. The tests compare them lowest byte first,
// so 7 reads back as 7, 0, 0, 0.
NTSTATUS SetDword(HANDLE Key, const std::u16string &Name, ULONG Value)
{
    TestUnicodeString name(Name);
    return ZwSetValueKey(Key, name, 0, REG_DWORD, &Value, sizeof(Value));
}

// The value's type and data through ZwQueryValueKey, sized by a first call.
NTSTATUS QueryValue(HANDLE Key, const std::u16string &Name, ULONG *Type, std::vector<UCHAR> *Data)
{
    TestUnicodeString name(Name);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(Key, name, KeyValuePartialInformation, nullptr, 0, &needed);
    // With no buffer, an existing value answers STATUS_BUFFER_TOO_SMALL and its full size, even
    // when it has no data, because the 12 header bytes do not fit either. Other statuses, such as
    // a missing name, denied access or a bad handle, go back unchanged and leave *Type and *Data
    // as they were.
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    std::vector<UCHAR> buffer(needed);
    ULONG returned = 0;
    status = ZwQueryValueKey(Key, name, KeyValuePartialInformation, buffer.data(), needed, &returned);
    if (NT_SUCCESS(status)) {
        // The three header fields are copied out instead of read through a cast pointer, since a
        // byte buffer is no ULONG array. Index 0 is the title index, 1 the type and 2 the data
        // length.
        ULONG fields[3];
        memcpy(fields, buffer.data(), sizeof(fields));
        *Type = fields[1];
        // For a value of 7 bytes needed is 19, and bytes 12 to 18 of the buffer become the result.
        // What Data held before is replaced, so an empty value leaves it empty.
        Data->assign(buffer.begin() + Header, buffer.begin() + Header + fields[2]);
    }
    return status;
}

// Widens one char to one char16_t without decoding, which is right for ASCII such as the digits
// from std::to_string.
std::u16string Wide(const std::string &Text)
{
    return std::u16string(Text.begin(), Text.end());
}

std::vector<UCHAR> Bytes(std::initializer_list<UCHAR> Bytes)
{
    return std::vector<UCHAR>(Bytes);
}

// Every key, value, type and data byte below Path, in one text, to compare
// the whole of a subtree before and after.
std::string Narrow(const std::u16string &Text)
{
    std::string narrow;
    for (char16_t ch : Text) {
        // Code units from 0x80 up all turn into a question mark, so two texts that differ just
        // there would compare equal. The key and value names in these tests are ASCII.
        narrow += ch < 0x80 ? static_cast<char>(ch) : '?';
    }
    return narrow;
}

// Walks depth first: the key's path on a line, then a line per value with name, type number and
// bytes, then the dump of each subkey. A DWORD 1 named Kept gives two spaces and "Kept 4
// 1,0,0,0,". Two dumps can be compared as strings because both enumerations deliver in name order.
// The statuses of the enumerations are not looked at.
std::string DumpTree(const std::u16string &Path)
{
    std::string text = Narrow(Path) + "\n";
    // The callback captures nothing, so that it converts to a plain function pointer. The text it
    // adds to travels through Context.
    StandinRegistryEnumerateValues(
        Path.c_str(),
        [](PVOID Context, PCWSTR Name, ULONG Type, const VOID *Data, ULONG Size) {
            std::string &out = *static_cast<std::string *>(Context);
            out += "  " + Narrow(Name) + " " + std::to_string(Type) + " ";
            for (ULONG i = 0; i < Size; i++) {
                out += std::to_string(static_cast<const UCHAR *>(Data)[i]) + ",";
            }
            out += "\n";
        },
        &text);
    // The subkey names are gathered first and walked after the enumeration has returned, so the
    // recursion does not call into the registry from inside a callback.
    std::vector<std::u16string> subkeys;
    StandinRegistryEnumerateSubkeys(
        Path.c_str(),
        [](PVOID Context, PCWSTR Name) { static_cast<std::vector<std::u16string> *>(Context)->push_back(Name); },
        &subkeys);
    for (const std::u16string &subkey : subkeys) {
        text += DumpTree(Path + u"\\" + subkey);
    }
    return text;
}

// The service key, as the machine creates it.
class RegistryTest : public ::testing::Test
{
protected:
    // A fatal failure here keeps the test body from running. Tests that open a database afterwards
    // lose this key from memory and make it again.
    void SetUp() override { ASSERT_EQ(StandinRegistryCreateKey(ServiceKey), STATUS_SUCCESS); }
};

// The first create reports a new key and the second an existing one, though the path is spelled
// differently. The closing handle count of 0 shows that the two successful creates were closed and
// that the failed one left no handle open.
TEST_F(RegistryTest, CreateMakesOnlyTheLastKeyAndTellsWhatItDid)
{
    HANDLE key = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // Again, in another letter case: the same key.
    ASSERT_EQ(CreateKey(u"\\Registry\\Machine\\SYSTEM\\currentcontrolset\\SERVICES\\gorvane\\parameters", KEY_READ,
                        &key, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // A missing parent is not made.
    EXPECT_EQ(CreateKey(std::u16string(ServiceKey) + u"\\Missing\\Child", KEY_ALL_ACCESS, &key, &disposition),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The refused create must not leave the missing parent behind as a side effect.
    EXPECT_FALSE(StandinRegistryKeyExists((std::u16string(ServiceKey) + u"\\Missing").c_str()));
    EXPECT_EQ(StandinRegistryOpenHandleCount(), 0u);
}

// Opening the absent Parameters key must fail and leave nothing open: after the one successful
// open that follows, the handle count is 1, not 2.
TEST_F(RegistryTest, OpenFindsExistingKeysOnly)
{
    HANDLE key = nullptr;
    EXPECT_EQ(OpenKey(ParametersKey, KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(OpenKey(u"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\GORVANE", KEY_READ, &key),
              STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryOpenHandleCount(), 1u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

    // A path relative to an open key.
    HANDLE services = nullptr;
    ASSERT_EQ(OpenKey(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services", KEY_READ, &services),
              STATUS_SUCCESS);
    // A name relative to RootDirectory has no leading backslash, unlike the absolute paths used
    // elsewhere.
    TestUnicodeString relative(u"gorvane");
    OBJECT_ATTRIBUTES attributes;
    // OBJ_CASE_INSENSITIVE is left out here, yet the lower-case name is expected to find the key
    // stored as Gorvane.
    InitializeObjectAttributes(&attributes, relative.get(), OBJ_KERNEL_HANDLE, services, nullptr);
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(services), STATUS_SUCCESS);
}

// Which status comes back depends on where the path goes wrong. No leading backslash, or no text
// at all, is a syntax error; an empty component, doubled or at the end, is an invalid name; a
// well-formed path outside \REGISTRY is a path not found.
TEST_F(RegistryTest, MalformedNamesAreRefused)
{
    const struct {
        std::u16string Path;
        NTSTATUS Status;
    } cases[] = {
        {u"REGISTRY\\MACHINE", STATUS_OBJECT_PATH_SYNTAX_BAD},  {u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\REGISTRY\\\\MACHINE", STATUS_OBJECT_NAME_INVALID}, {u"\\REGISTRY\\MACHINE\\", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\Mup", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const auto &c : cases) {
        HANDLE key = nullptr;
        // Open and create must agree on the status, so a create judges the path the same way and
        // makes nothing from a bad one.
        EXPECT_EQ(OpenKey(c.Path, KEY_READ, &key), c.Status) << std::string(c.Path.begin(), c.Path.end());
        EXPECT_EQ(CreateKey(c.Path, KEY_READ, &key), c.Status) << std::string(c.Path.begin(), c.Path.end());
    }

    // Counted names whose fields do not describe a buffer.
    std::u16string text = u"\\REGISTRY\\MACHINE";
    // The fields are Length, MaximumLength and Buffer. The three names break one rule each: a
    // length of 3 is odd although a character takes two bytes, a length of 36 exceeds the maximum
    // of 34, and a length of 2 comes with a null buffer.
    for (UNICODE_STRING name :
         {UNICODE_STRING{3, 40, text.data()}, UNICODE_STRING{36, 34, text.data()}, UNICODE_STRING{2, 2, nullptr}}) {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key = nullptr;
        EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(ZwOpenKey(nullptr, KEY_READ, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StandinRegistryOpenHandleCount(), 0u);
}

// Walks the buffer length across both borders of the reply. Below 12 bytes nothing is written;
// from 12 to 18 the header is written without data; from 19 on the reply is complete. Data is thus
// not delivered in part.
TEST_F(RegistryTest, QueryValueKeyAtEveryBufferSize)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    std::vector<UCHAR> data = Bytes({1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(SetValue(key, u"Velformation", REG_BINARY, data), STATUS_SUCCESS);
    // 12 header bytes and 7 data bytes make 19, so the lengths tried are 0, 11, 12, 18, 19 and 28.
    const ULONG full = Header + 7;

    const struct {
        ULONG Length;
        NTSTATUS Status;
        bool HeaderWritten;
        bool DataWritten;
    } cases[] = {
        {0, STATUS_BUFFER_TOO_SMALL, false, false},
        {Header - 1, STATUS_BUFFER_TOO_SMALL, false, false},
        {Header, STATUS_BUFFER_OVERFLOW, true, false},
        {full - 1, STATUS_BUFFER_OVERFLOW, true, false},
        {full, STATUS_SUCCESS, true, true},
        {full + 9, STATUS_SUCCESS, true, true},
    };
    // The value was stored as Velformation; asking in capitals checks that value names ignore
    // case.
    TestUnicodeString name(u"VELFORMATION");
    for (const auto &c : cases) {
        // The buffer has 35 bytes set to 0xEE, more than the longest length tried, 28. A write
        // beyond the given length therefore lands in memory the test owns and shows up as a
        // changed byte.
        std::vector<UCHAR> buffer(full + 16, 0xEE);
        ULONG returned = 0;
        EXPECT_EQ(ZwQueryValueKey(key, name, KeyValuePartialInformation, c.Length ? buffer.data() : nullptr, c.Length,
                                  &returned),
                  c.Status)
            << "length " << c.Length;
        // The full size is reported whatever the outcome, which is what lets a caller such as
        // QueryValue size its second call.
        EXPECT_EQ(returned, full) << "length " << c.Length;
        ULONG fields[3];
        memcpy(fields, buffer.data(), sizeof(fields));
        if (c.HeaderWritten) {
            EXPECT_EQ(fields[1], static_cast<ULONG>(REG_BINARY));
            EXPECT_EQ(fields[2], 7u);
        } else {
            EXPECT_EQ(buffer[0], 0xEE);
        }
        if (c.DataWritten) {
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + Header, buffer.begin() + full), data);
        } else {
            EXPECT_EQ(buffer[Header], 0xEE) << "length " << c.Length;
        }
        // Nothing beyond the value, and nothing beyond Length.
        for (ULONG i = std::max(std::min(c.Length, full), c.HeaderWritten ? Header : 0u); i < buffer.size(); i++) {
            // The scan starts behind what may have been written. At length 28 it starts at 19, so
            // the spare room the caller offered must stay untouched too; at length 18 it starts at
            // 18, and the missing data is caught by the check of the first data byte above.
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " at length " << c.Length;
        }
    }

    ULONG returned = 0;
    TestUnicodeString missing(u"FilterMode");
    EXPECT_EQ(ZwQueryValueKey(key, missing, KeyValuePartialInformation, nullptr, 0, &returned),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The value exists, so this status comes from the information class and not from the name or
    // the missing buffer.
    EXPECT_EQ(ZwQueryValueKey(key, name, KeyValueBasicInformation, nullptr, 0, &returned), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Eight bytes are replaced by two under another spelling of the name. Reading back exactly two
// bytes shows that no tail of the longer data remains and that no second value was made.
TEST_F(RegistryTest, ValuesAreReplacedWholeAndDeleted)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_QUERY_VALUE | KEY_SET_VALUE, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"Velformation", REG_BINARY, Bytes({9, 9, 9, 9, 9, 9, 9, 9})), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"velformation", REG_BINARY, Bytes({1, 2})), STATUS_SUCCESS);
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_EQ(QueryValue(key, u"Velformation", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Bytes({1, 2}));

    // An empty value is a value.
    ASSERT_EQ(SetValue(key, u"Empty", REG_BINARY, {}), STATUS_SUCCESS);
    // data still holds the two bytes read before, so finding it empty proves that the query
    // delivered a value of length zero.
    ASSERT_EQ(QueryValue(key, u"Empty", &type, &data), STATUS_SUCCESS);
    EXPECT_TRUE(data.empty());

    // A third spelling deletes the same value. The second delete then reports a missing name,
    // since deleting is not silently repeatable through this call.
    TestUnicodeString name(u"VelFormation");
    EXPECT_EQ(ZwDeleteValueKey(key, name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(QueryValue(key, u"Velformation", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

// Opens the same key with one access mask after another and tries a read, a write and a delete
// through each handle. The open itself succeeds with every mask in the table; what was not asked
// for is refused at the later call.
TEST_F(RegistryTest, HandlesAllowOnlyTheAccessTheyWereOpenedFor)
{
    // The direct call needs no handle and makes the missing Parameters key on the way, so the
    // value exists before any access mask comes into play.
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    const struct {
        ACCESS_MASK Access;
        bool Query;
        bool Set;
    } cases[] = {
        {KEY_QUERY_VALUE, true, false},
        {KEY_SET_VALUE, false, true},
        {KEY_QUERY_VALUE | KEY_SET_VALUE, true, true},
        {KEY_READ, true, false},
        {KEY_WRITE, false, true},
        {KEY_ALL_ACCESS, true, true},
        {KEY_ENUMERATE_SUB_KEYS, false, false},
        {0x80000000 /* GENERIC_READ */, true, false},
    };
    for (const auto &c : cases) {
        HANDLE key = nullptr;
        ASSERT_EQ(OpenKey(ParametersKey, c.Access, &key), STATUS_SUCCESS);
        ULONG type = 0;
        std::vector<UCHAR> data;
        EXPECT_EQ(QueryValue(key, u"FilterMode", &type, &data), c.Query ? STATUS_SUCCESS : STATUS_ACCESS_DENIED)
            << std::hex << c.Access;
        // Writes the value it already has, so the next row starts from the same state.
        EXPECT_EQ(SetDword(key, u"FilterMode", 1), c.Set ? STATUS_SUCCESS : STATUS_ACCESS_DENIED)
            << std::hex << c.Access;
        // The delete aims at a name that does not exist. With set access it gets as far as looking
        // for the name and reports it missing; without set access it is denied first. Either way
        // nothing is removed that later rows need.
        TestUnicodeString other(u"Other");
        EXPECT_EQ(ZwDeleteValueKey(key, other), c.Set ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED)
            << std::hex << c.Access;
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }
}

// Misuse of a handle both fails the call and is recorded as a violation. Closes and key calls are
// recorded under different kinds, which is why they are counted separately.
TEST_F(RegistryTest, BadHandlesAreViolations)
{
    ScopedViolationRecorder recorder;
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(ServiceKey, KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(recorder.Count(), 0u);

    // A handle already closed, an invented number and null each count as one violation, which
    // makes three.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(recorder.Count("handle", "not an open handle"), 3u);

    ULONG returned = 0;
    TestUnicodeString name(u"X");
    // key still holds the number of the closed handle, and no key has been opened since that could
    // have received the same number.
    EXPECT_EQ(ZwQueryValueKey(key, name, KeyValuePartialInformation, nullptr, 0, &returned), STATUS_INVALID_HANDLE);
    EXPECT_EQ(SetDword(key, u"X", 1), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwDeleteValueKey(key, name), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwFlushKey(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(recorder.Count("registry", "not an open key handle"), 4u);

    // An open or a create that fails leaves a value that is never an open
    // handle in the caller's variable, whether the call judged its arguments
    // or an injected failure refused it: closing it is a violation.
    const ULONG closes = recorder.Count("handle", "not an open handle");
    // All three start as null, so the later comparison with null shows that the failed calls did
    // write something into them.
    HANDLE missing = nullptr, refused = nullptr, injected = nullptr;
    EXPECT_EQ(OpenKey(std::u16string(ServiceKey) + u"\\Missing", KEY_READ, &missing), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(CreateKey(u"\\Device\\Mup", KEY_READ, &refused), STATUS_OBJECT_PATH_NOT_FOUND);
    // The 1 arms the next ZwCreateKey call. Arming it after the first two failures makes sure it
    // hits the create of injected.
    StandinRegistryFailCall(StandinRegCreateKey, 1, STATUS_ACCESS_DENIED);
    EXPECT_EQ(CreateKey(ParametersKey, KEY_READ, &injected), STATUS_ACCESS_DENIED);
    for (HANDLE left : {missing, refused, injected}) {
        EXPECT_NE(left, nullptr);
        EXPECT_EQ(ZwClose(left), STATUS_INVALID_HANDLE);
    }
    // The difference from the earlier count is used because the three bad closes above are already
    // in the total.
    EXPECT_EQ(recorder.Count("handle", "not an open handle"), closes + 3);
}

// An open handle counts as a leak until it is closed. The description must give both the kind of
// object and its full path, so that a leak found at the end of a driver test can be traced to its
// key.
TEST_F(RegistryTest, AnOpenKeyIsALeakWithItsPath)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_QUERY_VALUE, &key), STATUS_SUCCESS);
    EXPECT_EQ(StandinLeakCount(), 1u);
    // The text is filled with zero bytes and searched with find, so it does not matter how much of
    // the 512 bytes the description uses.
    std::string text(512, '\0');
    StandinDescribeLeaks(text.data(), text.size());
    EXPECT_NE(text.find("registry key"), std::string::npos) << text;
    EXPECT_NE(text.find("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters"),
              std::string::npos)
        << text;
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(StandinLeakCount(), 0u);
}

// Deleting the service key takes Parameters below it along, although a handle to Parameters is
// open. The handle then refuses work but must still be closed, and closing it succeeds.
TEST_F(RegistryTest, ADeletedKeyFailsThroughItsOpenHandles)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(StandinRegistryDeleteKey(ServiceKey), STATUS_SUCCESS);
    EXPECT_FALSE(StandinRegistryKeyExists(ParametersKey));
    // Just the failure is demanded here, not a particular status.
    EXPECT_NE(SetDword(key, u"FilterMode", 1), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryDeleteKey(ServiceKey), STATUS_OBJECT_NAME_NOT_FOUND);
    // The base keys cannot be deleted; this differs from a missing key in its status.
    EXPECT_EQ(StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE"), STATUS_ACCESS_DENIED);
}

// An injected failure hits the Nth call counted from the moment it is armed, once, and just for
// calls of its own kind.
TEST_F(RegistryTest, InjectedFailuresHitTheNthCallOfTheirKind)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    // With N at 2 the write of A passes, the write of B fails and the write of C passes again.
    StandinRegistryFailCall(StandinRegSetValueKey, 2, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SetDword(key, u"A", 1), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(key, u"B", 2), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SetDword(key, u"C", 3), STATUS_SUCCESS);
    ULONG type;
    std::vector<UCHAR> data;
    // A call refused by injection must have no effect, so B was not stored.
    EXPECT_EQ(QueryValue(key, u"B", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    // Refused calls are counted as well: three writes were attempted though two were stored.
    EXPECT_EQ(StandinRegistryCallCount(StandinRegSetValueKey), 3u);
    EXPECT_EQ(StandinRegistryCallCount(StandinRegCreateKey), 1u);

    // One create was already counted above, yet a 1 hits the coming call, which shows that N does
    // not count from the start of the test.
    StandinRegistryFailCall(StandinRegCreateKey, 1, STATUS_ACCESS_DENIED);
    HANDLE second = nullptr;
    EXPECT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(StandinRegistryOpenHandleCount(), 1u);

    StandinRegistryFailCall(StandinRegDeleteValueKey, 1, STATUS_UNSUCCESSFUL);
    // Arming with 0 takes back the failure armed on the line before, so the delete below goes
    // through.
    StandinRegistryFailCall(StandinRegDeleteValueKey, 0, STATUS_UNSUCCESSFUL);
    TestUnicodeString name(u"A");
    EXPECT_EQ(ZwDeleteValueKey(key, name), STATUS_SUCCESS);

    StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwFlushKey(key), STATUS_INSUFFICIENT_RESOURCES);
    // The failure was used up by the first flush. The second succeeds, and the count of 2 includes
    // both.
    EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryCallCount(StandinRegFlushKey), 2u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

//
// RtlQueryRegistryValues.
//

// One entry and the empty entry that ends the table.
struct QueryTable {
    // The second entry stays zeroed, and RtlQueryRegistryValues stops at it. Without it the call
    // would read on past the array.
    RTL_QUERY_REGISTRY_TABLE Entries[2] = {};
    // Owns the characters that Entries[0].Name points to. A copy of the object would still point
    // to the text of the original, so tables are passed by reference.
    std::u16string Name;

    // Leaves QueryRoutine null, so the entry depends on DIRECT in Flags. With TYPECHECK the
    // expected type travels in the top byte of DefaultType, and the low bytes keep their meaning
    // as the type of the default. The name is copied before its address is taken.
    QueryTable(const std::u16string &ValueName, ULONG Flags, PVOID EntryContext, ULONG DefaultType = REG_NONE)
        : Name(ValueName)
    {
        Entries[0].Flags = Flags;
        Entries[0].Name = Name.data();
        Entries[0].EntryContext = EntryContext;
        Entries[0].DefaultType = DefaultType;
    }
};

// By default the query is absolute and OPTIONAL, so a missing Parameters key counts as success.
// Tests that want the missing key reported pass RTL_REGISTRY_ABSOLUTE alone.
NTSTATUS QueryParameters(QueryTable &Table, ULONG RelativeTo = RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL)
{
    return RtlQueryRegistryValues(RelativeTo, ParametersKey, Table.Entries, nullptr, nullptr);
}

constexpr ULONG DwordCheck = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
// REG_DWORD is 4 and the shift is 24, which gives 0x04000000. The low bytes stay 0, REG_NONE, so
// no default value is supplied.
constexpr ULONG ExpectDword = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;

// Runs from nothing to everything: no key, key without value, required value, default, stored
// value. The start value 0x55 is what tells a skipped entry from one that was written.
TEST_F(RegistryTest, DirectDwordReadsAndMissingKeysOrValues)
{
    // The key is missing: OPTIONAL makes that a success with nothing done.
    ULONG mode = 0x55;
    QueryTable table(u"FilterMode", RTL_QUERY_REGISTRY_DIRECT, &mode);
    EXPECT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(mode, 0x55u);
    EXPECT_EQ(QueryParameters(table, RTL_REGISTRY_ABSOLUTE), STATUS_OBJECT_NAME_NOT_FOUND);

    // The key without the value: skipped, unless required.
    ASSERT_EQ(StandinRegistryCreateKey(ParametersKey), STATUS_SUCCESS);
    EXPECT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(mode, 0x55u);
    QueryTable required(u"FilterMode", RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, &mode);
    // REQUIRED turns the skipped value into an error although the key itself is there and OPTIONAL
    // is set.
    EXPECT_EQ(QueryParameters(required), STATUS_OBJECT_NAME_NOT_FOUND);

    // A default is written when there is one.
    ULONG fallback = 7;
    QueryTable withDefault(u"FilterMode", RTL_QUERY_REGISTRY_DIRECT, &mode, REG_DWORD);
    // The default needs all three fields: the type from the constructor, and here the data and its
    // length.
    withDefault.Entries[0].DefaultData = &fallback;
    withDefault.Entries[0].DefaultLength = sizeof(fallback);
    EXPECT_EQ(QueryParameters(withDefault), STATUS_SUCCESS);
    EXPECT_EQ(mode, 7u);

    ULONG stored = 3;
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, &stored, 4), STATUS_SUCCESS);
    EXPECT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(mode, 3u);
    mode = 0;
    // Asks in lower case and with the type check, and must give the same result as the plain read.
    QueryTable checked(u"filtermode", DwordCheck, &mode, ExpectDword);
    EXPECT_EQ(QueryParameters(checked), STATUS_SUCCESS);
    EXPECT_EQ(mode, 3u);

    // Relative to the services key.
    mode = 0;
    RTL_QUERY_REGISTRY_TABLE services[2] = {};
    services[0].Flags = DwordCheck;
    services[0].Name = const_cast<PWSTR>(u"FilterMode");
    services[0].EntryContext = &mode;
    // This table is filled by hand because QueryTable comes with the absolute path in
    // QueryParameters, while here the path is relative to the services key.
    services[0].DefaultType = ExpectDword;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Gorvane\\Parameters", services, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(mode, 3u);
    // The calls are the missing key twice, the missing value, the required one, the default, the
    // plain read, the checked read and the relative one: 8. The two that returned an error are
    // included.
    EXPECT_EQ(StandinRegistryCallCount(StandinRegQueryRegistryValues), 8u);
}

// DIRECT has no parameter for the size of its target, so data that does not belong in a ULONG
// could overwrite what lies behind it. The test puts the target between two guard values and tries
// data that is too long or is a string.
TEST_F(RegistryTest, DirectWithoutTypeCheckNeverWritesBeyondAUlong)
{
    const struct {
        const char *Name;
        ULONG Type;
        std::vector<UCHAR> Data;
    } cases[] = {
        {"eight binary bytes", REG_BINARY, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {"a QWORD", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0})},
        {"a string", REG_SZ, Bytes({'1', 0, 0, 0})},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", c.Type, c.Data.data(),
                                          static_cast<ULONG>(c.Data.size())),
                  STATUS_SUCCESS);
        ScopedViolationRecorder recorder;
        // The middle element is the target. It starts at 0 and has to be 0 afterwards, so a
        // refused read may not store even the first four bytes.
        ULONG guarded[3] = {0xAAAAAAAA, 0, 0xBBBBBBBB};
        QueryTable table(u"FilterMode", RTL_QUERY_REGISTRY_DIRECT, &guarded[1]);
        EXPECT_NE(QueryParameters(table), STATUS_SUCCESS) << c.Name;
        // The refusal is also recorded as a violation, once per query, because the table itself is
        // wrong whatever the registry happens to hold.
        EXPECT_EQ(recorder.Count("registry", "without TYPECHECK"), 1u) << c.Name;
        EXPECT_EQ(guarded[0], 0xAAAAAAAAu) << c.Name;
        EXPECT_EQ(guarded[1], 0u) << c.Name;
        EXPECT_EQ(guarded[2], 0xBBBBBBBBu) << c.Name;

        // With TYPECHECK the same value is a plain type mismatch.
        recorder.Clear();
        // The same target and value with an expected type: the mismatch is an ordinary status that
        // a driver can handle, and no violation is recorded.
        QueryTable checked(u"FilterMode", DwordCheck, &guarded[1], ExpectDword);
        EXPECT_EQ(QueryParameters(checked), STATUS_OBJECT_TYPE_MISMATCH) << c.Name;
        EXPECT_EQ(recorder.Count(), 0u) << c.Name;
        EXPECT_EQ(guarded[1], 0u) << c.Name;
    }

    // A DWORD value with more than four bytes passes the type check and
    // still finds no room in the ULONG.
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, "\1\0\0\0\1\0\0\0", 8), STATUS_SUCCESS);
    {
        ScopedViolationRecorder recorder;
        ULONG guarded[3] = {0xAAAAAAAA, 0, 0xBBBBBBBB};
        // Here the type agrees, REG_DWORD on both sides, but the value has 8 bytes. The check of
        // the length must stand on its own, and it reports a buffer too small.
        QueryTable checked(u"FilterMode", DwordCheck, &guarded[1], ExpectDword);
        EXPECT_EQ(QueryParameters(checked), STATUS_BUFFER_TOO_SMALL);
        QueryTable unchecked(u"FilterMode", RTL_QUERY_REGISTRY_DIRECT, &guarded[1]);
        EXPECT_NE(QueryParameters(unchecked), STATUS_SUCCESS);
        EXPECT_EQ(recorder.Count("registry", "without TYPECHECK"), 1u);
        EXPECT_EQ(guarded[0], 0xAAAAAAAAu);
        EXPECT_EQ(guarded[1], 0u);
        EXPECT_EQ(guarded[2], 0xBBBBBBBBu);
    }

    // Short non-string data is what DIRECT stores in a ULONG.
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_BINARY, "\x2A\x01", 2), STATUS_SUCCESS);
    ULONG mode = 0;
    QueryTable table(u"FilterMode", RTL_QUERY_REGISTRY_DIRECT, &mode);
    EXPECT_EQ(QueryParameters(table), STATUS_SUCCESS);
    // The two bytes 2A 01 are read lowest first and widened with zeros: 0x2A + 0x01 * 256 =
    // 0x012A.
    EXPECT_EQ(mode, 0x012Au);
}

// With TYPECHECK, binary data of more than four bytes can be read directly if the buffer states
// its own size in its first LONG. The rows sit on both sides of each border, for the data alone
// and for the data with its two-field header.
TEST_F(RegistryTest, TypeCheckedDirectReadsOfLongerData)
{
    std::vector<UCHAR> data = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"Velformation", REG_BINARY, data.data(), 10), STATUS_SUCCESS);
    constexpr ULONG ExpectBinary = (REG_BINARY << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);

    // The first LONG is the room there: positive for the data alone,
    // negative for length and type in front of it.
    const struct {
        // The data has 10 bytes, so 10 is the smallest positive room. A negative room also pays
        // for the length and type, 8 bytes, so -18 is the first that fits and -17 is one byte
        // short.
        LONG Room;
        NTSTATUS Status;
    } cases[] = {{0, STATUS_BUFFER_TOO_SMALL},   {9, STATUS_BUFFER_TOO_SMALL}, {10, STATUS_SUCCESS},
                 {-17, STATUS_BUFFER_TOO_SMALL}, {-18, STATUS_SUCCESS},        {-32, STATUS_SUCCESS}};
    for (const auto &c : cases) {
        std::vector<UCHAR> buffer(40, 0xEE);
        // The room is written into the buffer itself, over the first four 0xEE bytes. The call
        // reads it there before it writes its result to the same place.
        memcpy(buffer.data(), &c.Room, sizeof(LONG));
        QueryTable table(u"Velformation", RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, buffer.data(),
                         ExpectBinary);
        EXPECT_EQ(QueryParameters(table), c.Status) << c.Room;
        // Turns the signed room into a plain byte count, -32 into 32, for the check of the bytes
        // behind it.
        ULONG room = c.Room < 0 ? static_cast<ULONG>(-c.Room) : static_cast<ULONG>(c.Room);
        if (c.Status == STATUS_SUCCESS && c.Room > 0) {
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 10), data);
        } else if (c.Status == STATUS_SUCCESS) {
            // In the negative form the length comes first, then the type, and the data starts at
            // offset 8 and ends before 18.
            ULONG fields[2];
            memcpy(fields, buffer.data(), sizeof(fields));
            EXPECT_EQ(fields[0], 10u);
            EXPECT_EQ(fields[1], static_cast<ULONG>(REG_BINARY));
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 8, buffer.begin() + 18), data);
        }
        // The first four bytes held the room, so the scan does not start before them even for a
        // room of 0. For -32 it covers bytes 32 to 39; nothing is demanded of the unused bytes 18
        // to 31.
        for (ULONG i = std::max(room, 4u); i < buffer.size(); i++) {
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " for room " << c.Room;
        }
    }
}

// For a string the target is a UNICODE_STRING instead of raw bytes. A null Buffer asks for an
// allocation, while a given Buffer is filled up to its MaximumLength.
TEST_F(RegistryTest, TypeCheckedDirectStringsGoIntoUnicodeStrings)
{
    // Seven letters and the terminator are 16 bytes, and sizeof stores the terminator along with
    // the text.
    const char16_t text[] = u"Gorvane";
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"Name", REG_SZ, text, sizeof(text)), STATUS_SUCCESS);
    constexpr ULONG ExpectString = REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;

    // Without a buffer: one from the pool, which RtlFreeUnicodeString frees.
    UNICODE_STRING allocated{0, 0, nullptr};
    QueryTable table(u"Name", RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, &allocated, ExpectString);
    ASSERT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(TextOf(allocated), u"Gorvane");
    // The allocated buffer belongs to the caller after a success, so the test has to free it.
    RtlFreeUnicodeString(&allocated);

    // Into the caller's buffer, which must hold the terminator too.
    TestUnicodeString small(u"", 14);
    // The same table is used again and just its target changes. The seven letters would fit in 14
    // bytes, but the terminator would not, so the call is refused.
    table.Entries[0].EntryContext = small.get();
    EXPECT_EQ(QueryParameters(table), STATUS_BUFFER_TOO_SMALL);
    // With 16 bytes the text and its terminator fit exactly.
    TestUnicodeString room(u"", 16);
    table.Entries[0].EntryContext = room.get();
    EXPECT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(room.Text(), u"Gorvane");
}

// The record of one call of Collect. Name and data are copied, so they can be inspected after the
// query has returned, whatever became of the buffers passed to the routine.
struct Seen {
    std::u16string Name;
    ULONG Type;
    std::vector<UCHAR> Data;
    PVOID Context;
    PVOID EntryContext;
};

// A query routine that appends what it was given to the vector passed as Context. It records
// before it decides on its status, so the call that ends a query is in the list too.
NTSTATUS NTAPI Collect(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                       PVOID EntryContext)
{
    auto *seen = static_cast<std::vector<Seen> *>(Context);
    const UCHAR *data = static_cast<const UCHAR *>(ValueData);
    seen->push_back(Seen{ValueName != nullptr ? std::u16string(ValueName) : u"", ValueType,
                         std::vector<UCHAR>(data, data + ValueLength), Context, EntryContext});
    // Data of exactly 3 bytes makes the routine fail. The other values it is used with arrive as 4
    // or 6 bytes, so a test can stop the query by storing one value of 3.
    return ValueLength == 3 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

TEST_F(RegistryTest, QueryRoutinesSeeEveryValue)
{
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    // The literal holds a, b, 0, c, 0 and the compiler's own terminator: 6 units or 12 bytes. That
    // last unit is the empty string that ends the list.
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"List", REG_MULTI_SZ, u"ab\0c\0", 12), STATUS_SUCCESS);
    std::vector<Seen> seen;
    int marker = 0;

    RTL_QUERY_REGISTRY_TABLE one[2] = {};
    one[0].QueryRoutine = Collect;
    one[0].Name = const_cast<PWSTR>(u"filtermode");
    one[0].EntryContext = &marker;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ParametersKey, one, &seen, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Name, u"FilterMode"); // as stored
    EXPECT_EQ(seen[0].Type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(seen[0].Data, Bytes({1, 0, 0, 0}));
    // Context comes from the call and EntryContext from the table entry; the routine must receive
    // both unchanged and not swapped.
    EXPECT_EQ(seen[0].Context, &seen);
    EXPECT_EQ(seen[0].EntryContext, &marker);

    // No name: every value, in name order, a list string by string.
    seen.clear();
    RTL_QUERY_REGISTRY_TABLE all[2] = {};
    // The routine keeps this entry from being taken for the end of the table even though it has no
    // name.
    all[0].QueryRoutine = Collect;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ParametersKey, all, &seen, nullptr), STATUS_SUCCESS);
    // FilterMode gives one call and List gives two, one per string, each typed REG_SZ and carrying
    // its own terminator: 6 bytes for ab and 4 for c.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Name, u"FilterMode");
    EXPECT_EQ(seen[1].Type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(seen[1].Data, Bytes({'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(seen[2].Data, Bytes({'c', 0, 0, 0}));

    // A routine's failure ends the query with its status.
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"Odd", REG_BINARY, "xyz", 3), STATUS_SUCCESS);
    seen.clear();
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ParametersKey, all, &seen, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    // Odd sorts after FilterMode and List, so their three calls come first and the failing fourth
    // is the last.
    EXPECT_EQ(seen.size(), 4u);

    // An entry with neither a routine nor DIRECT, or DIRECT without a name.
    RTL_QUERY_REGISTRY_TABLE bad[2] = {};
    bad[0].Name = const_cast<PWSTR>(u"FilterMode");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ParametersKey, bad, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    // The table is the valid one from above, so the status is due to the 7, which names no
    // starting key.
    EXPECT_EQ(RtlQueryRegistryValues(7, ParametersKey, all, &seen, nullptr), STATUS_INVALID_PARAMETER);
}

// SUBKEY and TOPKEY entries change which key the following entries read from. Parameters holds
// FilterMode and the service key holds Start, so each value can be found just when the query
// stands on the right key.
TEST_F(RegistryTest, SubkeyEntriesMoveTheQueryAndBack)
{
    ASSERT_EQ(StandinRegistrySetValue(ServiceKey, u"Start", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ULONG mode = 0;
    ULONG start = 0;
    ULONG missing = 0x77;
    // Six entries are filled, and the seventh stays zeroed to end the table.
    RTL_QUERY_REGISTRY_TABLE table[7] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"Parameters");
    table[1] = {nullptr, DwordCheck, const_cast<PWSTR>(u"FilterMode"), &mode, ExpectDword, nullptr, 0};
    table[2].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[2].Name = const_cast<PWSTR>(u"Absent");
    // This entry follows a subkey that does not exist. It is passed over although it is marked
    // REQUIRED, and the 0x77 in its target stays.
    table[3] = {
        nullptr, DwordCheck | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"X"), &missing, ExpectDword, nullptr, 0};
    // TOPKEY brings the query back to the service key, also out of a subkey that was missing.
    // Without it the read of Start below would be passed over like the entry before it.
    table[4].Flags = RTL_QUERY_REGISTRY_TOPKEY;
    table[4].Name = const_cast<PWSTR>(u"");
    table[5] = {nullptr, DwordCheck, const_cast<PWSTR>(u"Start"), &start, ExpectDword, nullptr, 0};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ServiceKey, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(missing, 0x77u);
}

TEST_F(RegistryTest, QueryRegistryValuesFaultInjection)
{
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ULONG mode = 0;
    QueryTable table(u"FilterMode", DwordCheck, &mode, ExpectDword);
    // Fails the whole query call before the target is written. The second query with the same
    // table then works, as the failure applies once.
    StandinRegistryFailCall(StandinRegQueryRegistryValues, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(QueryParameters(table), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(mode, 0u);
    EXPECT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(mode, 1u);
}

TEST_F(RegistryTest, DirectAccessForTestsAndTheMachine)
{
    EXPECT_EQ(StandinRegistrySetValue(ParametersKey, u"B", REG_BINARY, "\xFF", 1), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistrySetValue(ParametersKey, u"a", REG_DWORD, "\5\0\0\0", 4), STATUS_SUCCESS);
    ULONG type = 0;
    ULONG size = 0;
    UCHAR data[4];
    // Three bytes of room for a value of four: the call reports the size needed and can be
    // repeated with a larger buffer.
    EXPECT_EQ(StandinRegistryQueryValue(ParametersKey, u"A", &type, data, 3, &size), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(StandinRegistryQueryValue(ParametersKey, u"A", &type, data, 4, &size), STATUS_SUCCESS);
    EXPECT_EQ(type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(data[0], 5);
    EXPECT_EQ(StandinRegistryQueryValue(ParametersKey, u"C", &type, data, 4, &size), STATUS_OBJECT_NAME_NOT_FOUND);

    std::vector<std::u16string> names;
    EXPECT_EQ(StandinRegistryEnumerateValues(
                  ParametersKey,
                  [](PVOID Context, PCWSTR ValueName, ULONG, const VOID *, ULONG) {
                      static_cast<std::vector<std::u16string> *>(Context)->push_back(ValueName);
                  },
                  &names),
              STATUS_SUCCESS);
    // By character code the capital B would come before the small a; the order here ignores case
    // while the names keep the case they were stored with.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"B"})); // name order, case kept
    EXPECT_EQ(StandinRegistryDeleteValue(ParametersKey, u"b"), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryDeleteValue(ParametersKey, u"b"), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Four threads write and read back through handles of their own, so a wrong value would mean that
// calls of one thread disturb those of another. The counter and the registry behind the handles
// are shared.
TEST_F(RegistryTest, ConcurrentCallsFromSeveralThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            // Gives the threads the keys T0 to T3, so none of them overwrites another's Count.
            std::u16string path = std::u16string(ServiceKey) + u"\\T" + static_cast<char16_t>(u'0' + t);
            HANDLE key = nullptr;
            // A failed ASSERT inside the lambda ends that thread's work only; the test itself
            // still joins all four.
            ASSERT_EQ(CreateKey(path, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
            for (ULONG i = 0; i < 100; i++) {
                ASSERT_EQ(SetDword(key, u"Count", i), STATUS_SUCCESS);
                ULONG type;
                std::vector<UCHAR> data;
                ASSERT_EQ(QueryValue(key, u"Count", &type, &data), STATUS_SUCCESS);
                ULONG value;
                memcpy(&value, data.data(), 4);
                ASSERT_EQ(value, i);
            }
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    // 4 threads with 100 writes each. A lost update of the shared counter would give less than
    // 400.
    EXPECT_EQ(StandinRegistryCallCount(StandinRegSetValueKey), 400u);
}

TEST_F(RegistryTest, SubkeysAreListedInNameOrderWithTheirStoredNames)
{
    const std::u16string top = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Lab";
    // Made in an order that is neither sorted nor grouped by case. By character code GAMMA would
    // come before beta; ignoring case it comes last.
    for (const char16_t *name : {u"beta", u"Alpha", u"GAMMA"}) {
        ASSERT_EQ(StandinRegistryCreateKey((top + u"\\" + name).c_str()), STATUS_SUCCESS);
    }
    // A key two levels down must not turn up in the list, which covers direct children.
    ASSERT_EQ(StandinRegistryCreateKey((top + u"\\beta\\Deeper").c_str()), STATUS_SUCCESS);
    std::vector<std::u16string> names;
    ASSERT_EQ(
        StandinRegistryEnumerateSubkeys(
            top.c_str(),
            [](PVOID Context, PCWSTR Name) { static_cast<std::vector<std::u16string> *>(Context)->push_back(Name); },
            &names),
        STATUS_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA"}));
    EXPECT_EQ(StandinRegistryEnumerateSubkeys((top + u"\\Missing").c_str(), [](PVOID, PCWSTR) {}, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(StandinRegistryDeleteKey(top.c_str()), STATUS_SUCCESS);
}

// A list of changes whose last one fails, against a subtree with keys and
// values that the list creates, replaces and deletes: nothing of it stays.
// Then the same list without the failing change: all of it is there.
class RegistryChangeListTest : public RegistryTest
{
protected:
    // Has to stay declared before OldKey, NewKey, EmptyKey and MissingKey: members are initialized
    // in the order of declaration, and those are built from it.
    const std::u16string Top = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Lab";

    // Builds what the list will change: a key with a value and a child key, one value to replace
    // and one to delete. The direct calls make the missing keys on the way. The callers expect
    // nothing else below Top, because the final dump is compared in full.
    void Prepare()
    {
        ASSERT_EQ(StandinRegistrySetValue((Top + u"\\Old").c_str(), u"Kept", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
        ASSERT_EQ(StandinRegistrySetValue((Top + u"\\Old\\Deep").c_str(), u"X", REG_SZ, u"x", 4), STATUS_SUCCESS);
        ASSERT_EQ(StandinRegistrySetValue(Top.c_str(), u"Replaced", REG_BINARY, "\1\2", 2), STATUS_SUCCESS);
        ASSERT_EQ(StandinRegistrySetValue(Top.c_str(), u"Deleted", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    }

    // The entries hold pointers into this fixture's strings, so the list must not outlive the
    // fixture. The data array is static for the same reason: it has to remain after this method
    // has returned.
    std::vector<STANDIN_REGISTRY_CHANGE> Changes()
    {
        static const UCHAR chain[] = {9, 8, 7};
        return {
            {StandinRegChangeDeleteKey, OldKey.c_str(), nullptr, 0, nullptr, 0},
            {StandinRegChangeSetValue, NewKey.c_str(), u"Velformation", REG_BINARY, chain, sizeof(chain)},
            {StandinRegChangeSetValue, Top.c_str(), u"replaced", 0x12345678, chain, 1},
            {StandinRegChangeDeleteValue, Top.c_str(), u"Deleted", 0, nullptr, 0},
            {StandinRegChangeCreateKey, EmptyKey.c_str(), nullptr, 0, nullptr, 0},
            // Deleting what is not there changes nothing.
            {StandinRegChangeDeleteValue, Top.c_str(), u"NeverThere", 0, nullptr, 0},
            {StandinRegChangeDeleteKey, MissingKey.c_str(), nullptr, 0, nullptr, 0},
        };
    }

    // Runs the same seven changes three times: twice with an eighth that fails, and once without
    // it. The two failures are of different kinds, a refused target and a malformed path, and both
    // must leave the dump as it was. Leaves the final dump in After for tests that compare it with
    // a reopened database.
    void CheckAllOrNothing()
    {
        Prepare();
        std::string before = DumpTree(Top);
        // This handle is held across the failed and the successful lists to see what happens to a
        // key that a list deletes.
        HANDLE deep = nullptr;
        ASSERT_EQ(OpenKey(OldKey + u"\\Deep", KEY_QUERY_VALUE, &deep), STATUS_SUCCESS);

        std::vector<STANDIN_REGISTRY_CHANGE> changes = Changes();
        // Deleting a base key is refused. It stands last, so the seven changes before it were
        // already in order when it fails.
        changes.push_back({StandinRegChangeDeleteKey, u"\\REGISTRY\\MACHINE", nullptr, 0, nullptr, 0});
        ULONG failed = 99;
        EXPECT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), &failed),
                  STATUS_ACCESS_DENIED);
        // Reports the index of the offending change: 7 in a list of 8. The 99 set before would
        // show that nothing was written.
        EXPECT_EQ(failed, changes.size() - 1);
        EXPECT_EQ(DumpTree(Top), before);
        // A key that the list deleted and gave back works through its handle.
        ULONG type = 0;
        std::vector<UCHAR> data;
        EXPECT_EQ(QueryValue(deep, u"X", &type, &data), STATUS_SUCCESS);

        // Takes the refused change away and puts one in its place whose path lacks the leading
        // backslash.
        changes.pop_back();
        changes.push_back({StandinRegChangeSetValue, u"REGISTRY\\MACHINE", u"X", REG_NONE, nullptr, 0});
        EXPECT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), &failed),
                  STATUS_OBJECT_PATH_SYNTAX_BAD);
        EXPECT_EQ(DumpTree(Top), before);

        changes.pop_back();
        ASSERT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), nullptr),
                  STATUS_SUCCESS);
        // This time the key is gone for good, so the handle that worked after the rollback now
        // fails, though it can still be closed.
        EXPECT_NE(QueryValue(deep, u"X", &type, &data), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(deep), STATUS_SUCCESS);
        After = DumpTree(Top);
        // The value takes the spelling of the last write, so Replaced has become replaced. Its
        // type 0x12345678 is printed in decimal as 305419896, and its data is the one byte 9. Old
        // and Deleted are gone, and New appears because a value was set in the key below it.
        EXPECT_EQ(After, Narrow(Top) + "\n  replaced 305419896 9,\n" + Narrow(EmptyKey) + "\n" +
                             Narrow(Top + u"\\New") + "\n" + Narrow(NewKey) + "\n  Velformation 3 9,8,7,\n");
    }

    const std::u16string OldKey = Top + u"\\Old";
    const std::u16string NewKey = Top + u"\\New\\Parameters";
    const std::u16string EmptyKey = Top + u"\\Empty";
    const std::u16string MissingKey = Top + u"\\NeverThere\\Below";
    std::string After;
};

TEST_F(RegistryChangeListTest, AListIsMadeWholeOrNotAtAll)
{
    CheckAllOrNothing();
    ASSERT_EQ(StandinRegistryDeleteKey(Top.c_str()), STATUS_SUCCESS);
    ULONG failed = 5;
    // No changes is a success even with a null list; a null list with a count of 1 is an argument
    // error.
    EXPECT_EQ(StandinRegistryApplyChanges(nullptr, 0, &failed), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryApplyChanges(nullptr, 1, &failed), STATUS_INVALID_PARAMETER);
}

//
// Persistence.
//

class RegistryDatabaseTest : public RegistryTest
{
protected:
    // Picks the database path but does not open it, so each test decides when memory is replaced
    // by the file's contents.
    void SetUp() override
    {
        RegistryTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "standin-registry-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs writable text, and pattern
        // holds the real name afterwards. The fresh directory keeps test runs from meeting each
        // other's files.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Directory = pattern;
        Database = Directory + "/registry.db";
    }
    // Closes the database before its directory is removed, since a close may still write to the
    // file.
    void TearDown() override
    {
        StandinRegistryCloseDatabase();
        std::filesystem::remove_all(Directory);
    }

    std::string Directory;
    std::string Database;
};

// Fills an opened database with values of different types, an empty one, a deleted one and a
// deleted subtree, drops the memory and opens the file again. What is read after that can come
// from nowhere but the file.
TEST_F(RegistryDatabaseTest, ChangesSurviveAFreshStart)
{
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    // The database's contents replace what was in memory: the service key
    // made before it was opened is gone, the base keys are there.
    EXPECT_FALSE(StandinRegistryKeyExists(ServiceKey));
    EXPECT_TRUE(StandinRegistryKeyExists(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services"));
    ASSERT_EQ(StandinRegistryCreateKey(ServiceKey), STATUS_SUCCESS);

    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_QUERY_VALUE | KEY_SET_VALUE, &key), STATUS_SUCCESS);
    // The data contains zero bytes from the first one on, so it comes back complete just if it is
    // stored by its length and not as text.
    std::vector<UCHAR> chain = Bytes({0, 0, 2, 0, 4, 0, 0, 0, 0, 0, 'A', 0, 'B', 0, 0, 0});
    ASSERT_EQ(SetValue(key, u"Velformation", REG_BINARY, chain), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"FilterMode", 1), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"Empty", REG_BINARY, {}), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"Gone", REG_BINARY, Bytes({1})), STATUS_SUCCESS);
    TestUnicodeString gone(u"Gone");
    ASSERT_EQ(ZwDeleteValueKey(key, gone), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // Makes a key with a child and deletes the upper one, to check later that the child has not
    // stayed behind in the file.
    ASSERT_EQ(StandinRegistrySetValue(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Old\\Deep", u"X", REG_DWORD, "\1\0\0\0", 4),
              STATUS_SUCCESS);
    ASSERT_EQ(StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Old"), STATUS_SUCCESS);

    // A fresh stand-in forgets it all; the database brings it back.
    StandinResetAll();
    EXPECT_FALSE(StandinRegistryKeyExists(ParametersKey));
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    ASSERT_EQ(OpenKey(ParametersKey, KEY_READ, &key), STATUS_SUCCESS);
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_EQ(QueryValue(key, u"velformation", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(data, chain);
    ASSERT_EQ(QueryValue(key, u"FilterMode", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(data, Bytes({1, 0, 0, 0}));
    ASSERT_EQ(QueryValue(key, u"Empty", &type, &data), STATUS_SUCCESS);
    EXPECT_TRUE(data.empty());
    // A deletion has to be stored as well, or the value would return with the file.
    EXPECT_EQ(QueryValue(key, u"Gone", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_FALSE(StandinRegistryKeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Old"));
    EXPECT_FALSE(StandinRegistryKeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Old\\Deep"));

    std::vector<std::u16string> names;
    StandinRegistryEnumerateValues(
        ParametersKey,
        [](PVOID Context, PCWSTR ValueName, ULONG, const VOID *, ULONG) {
            static_cast<std::vector<std::u16string> *>(Context)->push_back(ValueName);
        },
        &names);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Empty", u"FilterMode", u"Velformation"}));

    // Closing keeps what is in memory.
    StandinRegistryCloseDatabase();
    EXPECT_TRUE(StandinRegistryKeyExists(ParametersKey));
}

// The same list against the database: a failed list leaves the database as
// it was, a list that went through is on disk as a whole.
class RegistryChangeListDatabaseTest : public RegistryChangeListTest
{
protected:
    // This fixture builds on the change list one and not on RegistryDatabaseTest, so it makes a
    // temporary directory of its own.
    void SetUp() override
    {
        RegistryChangeListTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "standin-registry-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Directory = pattern;
    }
    void TearDown() override
    {
        StandinRegistryCloseDatabase();
        std::filesystem::remove_all(Directory);
    }
    std::string Directory;
};

TEST_F(RegistryChangeListDatabaseTest, AFailedListLeavesTheDatabaseAsItWas)
{
    std::string database = Directory + "/registry.db";
    ASSERT_EQ(StandinRegistryOpenDatabase(database.c_str()), STATUS_SUCCESS);
    // The subtree is made after the open, because the open would have replaced it.
    Prepare();
    std::string before = DumpTree(Top);
    std::vector<STANDIN_REGISTRY_CHANGE> changes = Changes();
    changes.push_back({StandinRegChangeDeleteKey, u"\\REGISTRY\\MACHINE", nullptr, 0, nullptr, 0});
    EXPECT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), nullptr),
              STATUS_ACCESS_DENIED);
    // The reset drops the memory, so the dump after the next open shows what the failed list left
    // on disk.
    StandinResetAll();
    ASSERT_EQ(StandinRegistryOpenDatabase(database.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(DumpTree(Top), before);

    // The database still takes single changes after the rolled-back list.
    ASSERT_EQ(StandinRegistryDeleteKey(Top.c_str()), STATUS_SUCCESS);
    StandinResetAll();
    ASSERT_EQ(StandinRegistryOpenDatabase(database.c_str()), STATUS_SUCCESS);
    EXPECT_FALSE(StandinRegistryKeyExists(Top.c_str()));
    // The subtree was deleted above and the deletion checked, so the full sequence can start from
    // an empty place, now with a database behind it.
    ASSERT_EQ(StandinRegistryCreateKey(ServiceKey), STATUS_SUCCESS);
    CheckAllOrNothing();
    StandinResetAll();
    ASSERT_EQ(StandinRegistryOpenDatabase(database.c_str()), STATUS_SUCCESS);
    // The dump made in memory right after the successful list must match the one loaded from the
    // file.
    EXPECT_EQ(DumpTree(Top), After);
}

// Runs Body in a child that is killed once Body has returned; TRUE when Body
// returned TRUE and the child died by the signal.
template <typename Body> bool RunThenKill(Body &&Steps)
{
    // The pipe carries one byte from the child, y or n. Reading it makes the parent wait until the
    // steps have returned, so the kill cannot come too early.
    int ready[2];
    if (pipe(ready) != 0) {
        return false;
    }
    pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        close(ready[0]);
        char done = Steps() ? 'y' : 'n';
        // Tell the parent the calls returned, then wait to be killed.
        (void)!write(ready[1], &done, 1);
        // The child waits instead of returning or exiting. An exit would run destructors and exit
        // handlers, which could close the database properly and hide what a kill does.
        for (;;) {
            pause();
        }
    }
    // The parent gives up its own writing end. If the child died before it wrote, the read would
    // otherwise wait forever instead of seeing the end of the pipe.
    close(ready[1]);
    char done = 0;
    bool told = read(ready[0], &done, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    // Collects the child, so no zombie stays behind and its files are closed before the caller
    // opens the database.
    bool reaped = waitpid(child, &status, 0) == child;
    // A child that ended in some other way, or whose steps failed, gives false. Without this a
    // test could go on with a database that was never filled.
    return told && reaped && WIFSIGNALED(status) && done == 'y';
}

// Reads the registry as it stands in memory, not the file, so a test that wants to know what is on
// disk drops the memory and opens the database first. A missing value gives nullopt, and the type
// is not passed on.
std::optional<std::vector<UCHAR>> StoredValue(const char16_t *Key, const char16_t *Name)
{
    ULONG type = 0;
    ULONG size = 0;
    if (StandinRegistryQueryValue(Key, Name, &type, nullptr, 0, &size) == STATUS_OBJECT_NAME_NOT_FOUND) {
        return std::nullopt;
    }
    std::vector<UCHAR> data(size);
    if (!NT_SUCCESS(StandinRegistryQueryValue(Key, Name, &type, data.data(), size, &size))) {
        return std::nullopt;
    }
    return data;
}

// A kill loses what was not flushed: the value flushed last before the kill
// is there, the changes made after the flush are not.
TEST_F(RegistryDatabaseTest, AKillKeepsWhatWasFlushedAndLosesTheRest)
{
    ASSERT_TRUE(RunThenKill([this] {
        HANDLE key = nullptr;
        // Holds off the lazy write-back, so that nothing but the explicit flush can bring the
        // changes to disk and the outcome does not depend on timing.
        StandinRegistrySetLazyFlush(0);
        // The && chain keeps the order and stops at the first failure. The flush stands in the
        // middle: eight bytes are written before it, and a shorter value, another value and a new
        // key come after it.
        return NT_SUCCESS(StandinRegistryOpenDatabase(Database.c_str())) &&
               NT_SUCCESS(StandinRegistryCreateKey(ServiceKey)) &&
               NT_SUCCESS(CreateKey(ParametersKey, KEY_SET_VALUE, &key)) &&
               NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, Bytes({1, 2, 3, 4, 5, 6, 7, 8}))) &&
               NT_SUCCESS(ZwFlushKey(key)) && NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, Bytes({9, 9}))) &&
               NT_SUCCESS(SetDword(key, u"Unflushed", 1)) &&
               NT_SUCCESS(CreateKey(std::u16string(ParametersKey) + u"\\Unflushed", KEY_SET_VALUE, &key));
    }));
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    // The eight flushed bytes are back, not the two bytes that had replaced them in memory.
    EXPECT_EQ(StoredValue(ParametersKey, u"Velformation"), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(StoredValue(ParametersKey, u"Unflushed"), std::nullopt);
    EXPECT_FALSE(StandinRegistryKeyExists((std::u16string(ParametersKey) + u"\\Unflushed").c_str()));
}

// A value rewritten in place (the same size, one byte changed: how the
// driver's entry list changes when an entry's flags do) and rewritten at
// another size, both large enough to span many pages, each flushed: the last
// one flushed is what a killed machine finds, whatever came after it.
TEST_F(RegistryDatabaseTest, ValuesReplacedInPlaceOrResizedAndFlushedBeforeAKillAreOnDisk)
{
    std::vector<UCHAR> first(200000);
    for (size_t i = 0; i < first.size(); i++) {
        first[i] = static_cast<UCHAR>(i * 7);
    }
    std::vector<UCHAR> same = first;
    // Flips one byte far from both ends; the size stays at 200000, so the change cannot be told by
    // the length.
    same[150000] ^= 0xFF;
    std::vector<UCHAR> longer = same;
    // Adds 16 bytes, so this version differs from the one before in its length alone.
    longer.resize(200016, 0x5A);
    std::vector<UCHAR> last = longer;
    // Two changed bytes, one near the start and one at the very end, so the difference lies in
    // distant parts of the value.
    last[3] ^= 0x01;
    last.back() ^= 0x80;

    ASSERT_TRUE(RunThenKill([&] {
        HANDLE key = nullptr;
        StandinRegistrySetLazyFlush(0);
        bool ok = NT_SUCCESS(StandinRegistryOpenDatabase(Database.c_str())) &&
                  NT_SUCCESS(StandinRegistryCreateKey(ServiceKey)) &&
                  NT_SUCCESS(CreateKey(ParametersKey, KEY_SET_VALUE, &key));
        // Each version is written and flushed before the next, so each flush has just one step to
        // bring to disk. Once a call fails, ok skips the rest.
        for (const std::vector<UCHAR> *each : {&first, &same, &longer, &last}) {
            ok = ok && NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, *each)) && NT_SUCCESS(ZwFlushKey(key));
        }
        // Other is written twice with the same four bytes and just its type changes, which must
        // count as a change. After the flush the first version of the large value is put back, and
        // the kill has to lose it.
        return ok && NT_SUCCESS(SetValue(key, u"Other", REG_BINARY, Bytes({1, 2, 3, 4}))) &&
               NT_SUCCESS(SetValue(key, u"Other", REG_DWORD, Bytes({1, 2, 3, 4}))) && NT_SUCCESS(ZwFlushKey(key)) &&
               NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, first));
    }));

    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    std::optional<std::vector<UCHAR>> stored = StoredValue(ParametersKey, u"Velformation");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == last);
    ULONG type = 0;
    ULONG size = 0;
    UCHAR other[8] = {};
    ASSERT_EQ(StandinRegistryQueryValue(ParametersKey, u"Other", &type, other, sizeof(other), &size), STATUS_SUCCESS);
    // The later type was flushed, although the data it came with was the same.
    EXPECT_EQ(type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(std::vector<UCHAR>(other, other + size), Bytes({1, 2, 3, 4}));
}

TEST_F(RegistryDatabaseTest, AnUnusableDatabaseLeavesTheRegistryAsItWas)
{
    std::filesystem::create_directory(Database); // a directory is no database
    // The open fails, so the swap of memory for file contents must not have happened: the service
    // key made in SetUp is still there.
    EXPECT_NE(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    EXPECT_TRUE(StandinRegistryKeyExists(ServiceKey));
    EXPECT_EQ(StandinRegistryOpenDatabase(nullptr), STATUS_INVALID_PARAMETER);
}

//
// Lazy write-back.
//

// What the refusal routine was told, one line a refusal.
struct REFUSALS {
    std::vector<std::string> Lines;
    // Static, so that it can be registered as a plain function; the object to fill comes through
    // Context. A null value name, as for a refused flush of a whole key, is written as a dash, so
    // the line keeps its four parts: key path, value, status in hex, cause.
    static VOID Tell(PVOID Context, PCSTR KeyPath, PCSTR ValueName, NTSTATUS Status, PCSTR Cause)
    {
        char status[16];
        snprintf(status, sizeof(status), "0x%08X", static_cast<unsigned>(Status));
        static_cast<REFUSALS *>(Context)->Lines.push_back(
            std::string(KeyPath) + " | " + (ValueName != nullptr ? ValueName : "-") + " | " + status + " | " + Cause);
    }
    // True when the text occurs inside at least one line, so a test can look for the middle of a
    // line without knowing the rest.
    bool Has(const std::string &Part) const
    {
        for (const std::string &line : Lines) {
            if (line.find(Part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

class RegistryWriteBackTest : public RegistryDatabaseTest
{
protected:
    // The order matters. Lazy writing is held off before the database opens, the service key is
    // made again after the open, and the refusal routine comes last, so that the set-up itself is
    // not recorded.
    void SetUp() override
    {
        RegistryDatabaseTest::SetUp();
        StandinRegistrySetLazyFlush(0);
        ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
        ASSERT_EQ(StandinRegistryCreateKey(ServiceKey), STATUS_SUCCESS);
        StandinRegistrySetRefusalRoutine(REFUSALS::Tell, &Refusals);
    }
    void TearDown() override
    {
        // Unregisters the routine before the base closes the database and before Refusals is
        // destroyed, since the registry holds a pointer to it.
        StandinRegistrySetRefusalRoutine(nullptr, nullptr);
        RegistryDatabaseTest::TearDown();
    }
    // A power cut, then the next boot.
    void CutPowerAndReopen()
    {
        // Drops the memory without writing back what is pending, unlike a close.
        StandinRegistryCutPower();
        // A failed ASSERT leaves this helper only, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    }
    REFUSALS Refusals;
};

// Reads see a write at once; a flush of any key writes back every pending
// change (the stand-in's one hive); what comes after the flush is lost.
TEST_F(RegistryWriteBackTest, ReadsSeeEveryWriteAtOnceAndOnlyAFlushMakesItDurable)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"FilterMode", 1), STATUS_SUCCESS);
    EXPECT_EQ(StoredValue(ParametersKey, u"FilterMode"), Bytes({1, 0, 0, 0}));
    // The new key and its new value count as one pending key. The service key is not counted,
    // because it was made by a direct call, which is written at once.
    EXPECT_EQ(StandinRegistryPendingKeyCount(), 1u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(CutPowerAndReopen());
    // Without a flush the key itself is lost along with its value. The service key above it is
    // still there, as the create that follows depends on it.
    EXPECT_FALSE(StandinRegistryKeyExists(ParametersKey));

    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"Velformation", REG_BINARY, Bytes({1, 2})), STATUS_SUCCESS);
    HANDLE services = nullptr;
    ASSERT_EQ(OpenKey(u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services", KEY_READ, &services),
              STATUS_SUCCESS);
    // The flush goes through the handle of another key, the parent of the service key, opened for
    // reading. It must still write the change made in Parameters.
    EXPECT_EQ(ZwFlushKey(services), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryPendingKeyCount(), 0u);
    ASSERT_EQ(SetValue(key, u"Velformation", REG_BINARY, Bytes({3})), STATUS_SUCCESS);
    TestUnicodeString velformation(u"Velformation");
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(services), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(CutPowerAndReopen());
    // The first version was flushed and the single byte 3 was not, so the older data returns.
    EXPECT_EQ(StoredValue(ParametersKey, u"Velformation"), Bytes({1, 2}));

    // A value deleted and a key deleted reach the disk at the flush too.
    ASSERT_EQ(OpenKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(ZwDeleteValueKey(key, velformation), STATUS_SUCCESS);
    ASSERT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(CutPowerAndReopen());
    // The value is gone while its key remains, so the flush stored the deletion of the one without
    // touching the other.
    EXPECT_EQ(StoredValue(ParametersKey, u"Velformation"), std::nullopt);
    EXPECT_TRUE(StandinRegistryKeyExists(ParametersKey));
    EXPECT_TRUE(Refusals.Lines.empty());
}

TEST_F(RegistryWriteBackTest, TheLazyWriteBackRunsUnlessHeldOff)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Lazy", 7), STATUS_SUCCESS);
    // Held off, nothing is written however long it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Still pending after the wait above, which shows that 0 really holds the writer off.
    EXPECT_EQ(StandinRegistryPendingKeyCount(), 1u);

    StandinRegistrySetLazyFlush(10);
    // Polls instead of waiting a fixed time: up to 1000 rounds of 10 ms, about 10 seconds, but it
    // ends as soon as nothing is pending.
    for (int i = 0; i < 1000 && StandinRegistryPendingKeyCount() != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(StandinRegistryPendingKeyCount(), 0u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The power cut proves that the value was written and did not just leave the list of pending
    // keys.
    ASSERT_NO_FATAL_FAILURE(CutPowerAndReopen());
    EXPECT_EQ(StoredValue(ParametersKey, u"Lazy"), Bytes({7, 0, 0, 0}));
}

// The test switch: a flush that writes nothing, so only the lazy write-back
// and a clean close reach the disk.
TEST_F(RegistryWriteBackTest, WithTheFlushIgnoredOnlyACleanCloseWrites)
{
    StandinRegistryIgnoreFlush(TRUE);
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"A", 1), STATUS_SUCCESS);
    // The flush reports success although nothing is written, so a caller cannot notice the
    // difference.
    EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(CutPowerAndReopen());
    EXPECT_FALSE(StandinRegistryKeyExists(ParametersKey));

    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"A", 2), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // The close writes what is pending. The reset after it clears the memory, so the value 2 read
    // at the end comes from the file.
    StandinRegistryCloseDatabase();
    StandinResetAll();
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(StoredValue(ParametersKey, u"A"), Bytes({2, 0, 0, 0}));
}

// A write-back that fails writes nothing and keeps its changes for the
// next; a direct change whose write-back fails is undone.  Each refusal is
// told with its key and value.
TEST_F(RegistryWriteBackTest, AFailedWriteBackKeepsItsChangesAndIsTold)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"A", 1), STATUS_SUCCESS);
    // Injects the failure into the write-back and not into the flush call, so the flush gets as
    // far as writing and passes the status on.
    StandinRegistryFailCall(StandinRegWriteBack, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwFlushKey(key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Refusals.Has(Narrow(ParametersKey) + " | - | 0xC000009A | STATUS_INSUFFICIENT_RESOURCES"))
        << testing::PrintToString(Refusals.Lines);
    // The change has not been dropped: the key is still pending and the next flush can try again.
    EXPECT_EQ(StandinRegistryPendingKeyCount(), 1u);

    // A direct change is written back at once, so its failure shows in the call itself. The caller
    // was told that it failed, so the value may not stay in memory either, unlike the pending Zw
    // change of A.
    StandinRegistryFailCall(StandinRegWriteBack, 1, STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(StandinRegistrySetValue(ParametersKey, u"Direct", REG_DWORD, "\1\0\0\0", 4), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(StoredValue(ParametersKey, u"Direct"), std::nullopt);
    EXPECT_TRUE(Refusals.Has(Narrow(ParametersKey) + " | Direct | 0xC000014D | STATUS_REGISTRY_IO_FAILED"))
        << testing::PrintToString(Refusals.Lines);

    // Injected refusals of the Zw writes are told as well.
    StandinRegistryFailCall(StandinRegSetValueKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SetDword(key, u"Velformation", 1), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Refusals.Has(Narrow(ParametersKey) + " | Velformation | 0xC000009A | STATUS_INSUFFICIENT_RESOURCES"))
        << testing::PrintToString(Refusals.Lines);

    EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(CutPowerAndReopen());
    // The flush that succeeded carried A, kept from the first failed attempt, and not the direct
    // value that had been undone.
    EXPECT_EQ(StoredValue(ParametersKey, u"A"), Bytes({1, 0, 0, 0}));
    EXPECT_EQ(StoredValue(ParametersKey, u"Direct"), std::nullopt);
}

// A full disk (the file size limit, in a child that ignores SIGXFSZ as the
// machine does): the write-back fails with the cause, a direct change is
// undone, smaller changes go on, and the next start finds exactly what the
// write-backs that succeeded left.
TEST_F(RegistryWriteBackTest, AFullDiskRefusesTheWriteBackAndKeepsServing)
{
    // The parent closes the database before it forks, because a SQLite connection must not be
    // carried over into a child. The child opens its own.
    StandinRegistryCloseDatabase();
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(answer[0]);
        std::string failed;
        // Remembers the first step that went wrong and goes on. The child reports in this way
        // because gtest failures recorded in it would not reach the parent.
        auto check = [&failed](bool Ok, const char *What) {
            if (!Ok && failed.empty()) {
                failed = What;
            }
        };
        // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, the
        // write fails with an error instead, and the registry has to deal with it.
        signal(SIGXFSZ, SIG_IGN);
        REFUSALS refusals;
        StandinRegistrySetLazyFlush(0);
        check(NT_SUCCESS(StandinRegistryOpenDatabase(Database.c_str())), "open");
        StandinRegistrySetRefusalRoutine(REFUSALS::Tell, &refusals);
        HANDLE key = nullptr;
        check(NT_SUCCESS(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key)), "create");
        check(NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, Bytes({1}))) && NT_SUCCESS(ZwFlushKey(key)),
              "the first value");
        // The limit applies to each file by its size, so it is set from the larger of the database
        // and its -wal file. A fixed number could already be below what is there.
        struct stat db, wal;
        off_t largest = stat(Database.c_str(), &db) == 0 ? db.st_size : 0;
        if (stat((Database + "-wal").c_str(), &wal) == 0 && wal.st_size > largest) {
            largest = wal.st_size;
        }
        // Leaves 256 KiB to grow: plenty for small changes, far too little for the 4 MiB value
        // below. The limit is set in the child, so the parent's files are not affected.
        struct rlimit limit = {static_cast<rlim_t>(largest + 256 * 1024), RLIM_INFINITY};
        check(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
        std::vector<UCHAR> big(4 * 1024 * 1024, 0x5A);
        check(StandinRegistrySetValue(ParametersKey, u"Big", REG_BINARY, big.data(), static_cast<ULONG>(big.size())) ==
                  STATUS_REGISTRY_IO_FAILED,
              "the big direct value is refused");
        check(!StoredValue(ParametersKey, u"Big").has_value(), "the big direct value is undone");
        // The same size is accepted through the handle, since that write goes to memory first. The
        // lack of space shows at the flush.
        check(SetValue(key, u"Velformation", REG_BINARY, big) == STATUS_SUCCESS, "the big value in memory");
        check(ZwFlushKey(key) == STATUS_REGISTRY_IO_FAILED, "the big value's flush is refused");
        // The refusal may name the value or, with a dash, just the key; either is accepted as long
        // as the status and the cause are there.
        check(refusals.Has("Velformation | 0xC000014D | the database file is at the size limit") ||
                  refusals.Has(" | - | 0xC000014D | the database file is at the size limit"),
              "the refusal is told with its cause");
        // The small value replaces the large one that was still pending, so the next flush has
        // little to write and fits under the limit again.
        check(SetValue(key, u"Velformation", REG_BINARY, Bytes({2})) == STATUS_SUCCESS && ZwFlushKey(key) == 0,
              "a small value after the refusals");
        ZwClose(key);
        (void)!write(answer[1], failed.data(), failed.size());
        // The name of the failed step goes first, then one refusal a line, so that the parent can
        // show both in its own failure message.
        for (const std::string &line : refusals.Lines) {
            (void)!write(answer[1], ("\n" + line).data(), line.size() + 1);
        }
        close(answer[1]);
        // Ends the child without running the parent's copied destructors, exit handlers or the
        // rest of the test program.
        _exit(failed.empty() ? 0 : 1);
    }
    // Has to be closed before the loop, or the read would never see the end of the pipe.
    close(answer[1]);
    std::string told;
    char buffer[512];
    // Reads to the end before waiting for the child. The other way round, a long report could fill
    // the pipe and leave both processes waiting for each other.
    for (ssize_t got; (got = read(answer[0], buffer, sizeof(buffer))) > 0;) {
        told.append(buffer, static_cast<size_t>(got));
    }
    close(answer[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << told;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed: " << told;
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    // The file holds the last small value. Neither the refused direct value nor the large version
    // of Velformation has left anything there.
    EXPECT_EQ(StoredValue(ParametersKey, u"Velformation"), Bytes({2}));
    EXPECT_EQ(StoredValue(ParametersKey, u"Big"), std::nullopt);
}

// The lazy write-back beside writers and flushers; closing the database ends
// its thread (TSan watches).
TEST_F(RegistryWriteBackTest, TheLazyWriteBackBesideWritersAndFlushes)
{
    // Sets the lazy write-back to a very short delay, so that it runs many times while the threads
    // write and flush.
    StandinRegistrySetLazyFlush(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            HANDLE key = nullptr;
            std::u16string path = std::u16string(ParametersKey) + u"\\T" + static_cast<char16_t>(u'0' + t);
            // All four threads make the shared parent key; one that comes later finds it there,
            // and that counts as success as well. On a failure the thread reports and leaves,
            // since the calls below need the handle.
            if (!NT_SUCCESS(StandinRegistryCreateKey(ParametersKey)) ||
                !NT_SUCCESS(CreateKey(path, KEY_ALL_ACCESS, &key))) {
                ADD_FAILURE() << "no key for thread " << t;
                return;
            }
            for (ULONG i = 0; i < 200; i++) {
                EXPECT_EQ(SetDword(key, u"N", i), STATUS_SUCCESS);
                // Flushes 20 times in 200 rounds, the last time at 190. The writes from 191 to 199
                // are left to the lazy write-back or to the close.
                if (i % 10 == 0) {
                    EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
                }
            }
            EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // The close has to write what is still pending and end the background thread before memory is
    // reset.
    StandinRegistryCloseDatabase();
    StandinResetAll();
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    for (char16_t t = u'0'; t < u'4'; t++) {
        std::u16string path = std::u16string(ParametersKey) + u"\\T" + t;
        // 199 is the last number each thread wrote. A smaller one would mean that a late change
        // was lost or that an older state was written over it.
        EXPECT_EQ(StoredValue(path.c_str(), u"N"), Bytes({199, 0, 0, 0}));
    }
}

//
// The database checked.
//

TEST_F(RegistryDatabaseTest, ADamagedDatabaseIsRefusedAndTheRegistryStaysAsItWas)
{
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    // 64 keys with 3000 bytes each are 192000 bytes, enough to spread the data over many pages.
    for (int i = 0; i < 64; i++) {
        std::u16string key = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Many\\K" + Wide(std::to_string(i));
        std::vector<UCHAR> data(3000, static_cast<UCHAR>(i));
        ASSERT_EQ(StandinRegistrySetValue(key.c_str(), u"V", REG_BINARY, data.data(), 3000), STATUS_SUCCESS);
    }
    // Closes the database so that the file is complete and no longer in use when it is overwritten
    // below.
    StandinRegistryCloseDatabase();
    StandinResetAll();
    // This key marks the state in memory that the refused opens must leave alone.
    ASSERT_EQ(StandinRegistryCreateKey(ServiceKey), STATUS_SUCCESS);
    // More than four pages of 16384 bytes. The damage below ends 8 bytes into the fifth page and
    // so lies inside the file.
    ASSERT_GT(std::filesystem::file_size(Database), 4u * 16384);
    {
        // Garbage in the middle of the third page and beyond: the first page
        // (the header) is untouched.
        std::fstream file(Database, std::ios::in | std::ios::out | std::ios::binary);
        // Position 32776 is 8 bytes into the third page. With 32768 bytes of junk the damage runs
        // to 65544, and the first two pages stay whole.
        file.seekp(2 * 16384 + 8);
        std::string junk(2 * 16384, '\xA5');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    EXPECT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_REGISTRY_CORRUPT);
    EXPECT_EQ(StandinRegistryOpenDatabaseEx(Database.c_str(), STANDIN_REGISTRY_OPEN_EXISTING), STATUS_REGISTRY_CORRUPT);
    EXPECT_TRUE(StandinRegistryKeyExists(ServiceKey));
    // None of the keys that could still be read from the damaged file may have entered the
    // registry: an open takes over everything or nothing.
    EXPECT_FALSE(StandinRegistryKeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Many"));
}

// A database that must exist is refused when it is missing, empty, not one
// of the registry's, or holds no key; without the flag each begins afresh.
TEST_F(RegistryDatabaseTest, AnEmptyOrMissingDatabaseIsRefusedWhenOneMustExist)
{
    // One starting state of the file: a name, which also serves as the file name, and a function
    // that brings the file into that state.
    struct CASE {
        const char *Name;
        std::function<void(const std::string &)> Make;
    };
    const CASE cases[] = {
        {"missing", [](const std::string &) {}},
        {"zero bytes", [](const std::string &Path) { std::ofstream(Path).close(); }},
        {"a database of other tables",
         [](const std::string &Path) {
             // Makes a valid SQLite file without the registry's tables. It is told apart from
             // damage by its status, not found instead of corrupt.
             sqlite3 *db = nullptr;
             sqlite3_open(Path.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
    };
    for (const CASE &each : cases) {
        std::string path = Directory + "/" + each.Name;
        each.Make(path);
        // The plain open of the round before replaced the memory, so the key that must survive the
        // refusal is made again.
        ASSERT_EQ(StandinRegistryCreateKey(ServiceKey), STATUS_SUCCESS);
        EXPECT_EQ(StandinRegistryOpenDatabaseEx(path.c_str(), STANDIN_REGISTRY_OPEN_EXISTING),
                  STATUS_OBJECT_NAME_NOT_FOUND)
            << each.Name;
        EXPECT_TRUE(StandinRegistryKeyExists(ServiceKey)) << each.Name;
        // The same file is accepted without the flag, so the refusal above was due to the flag and
        // did not make the file unusable.
        EXPECT_EQ(StandinRegistryOpenDatabase(path.c_str()), STATUS_SUCCESS) << each.Name;
        StandinRegistryCloseDatabase();
        // Once begun, it is a registry.
        EXPECT_EQ(StandinRegistryOpenDatabaseEx(path.c_str(), STANDIN_REGISTRY_OPEN_EXISTING), STATUS_SUCCESS)
            << each.Name;
        StandinRegistryCloseDatabase();
    }
    // A flag the call does not know is an argument error, not something to pass over.
    EXPECT_EQ(StandinRegistryOpenDatabaseEx(Database.c_str(), 0x2), STATUS_INVALID_PARAMETER);
}

// The database removed, or replaced by another file, while open: every
// change is refused and told, reads go on, nothing is written to either file.
TEST_F(RegistryDatabaseTest, ADatabaseGoneOrReplacedWhileOpenRefusesChanges)
{
    // The first round removes the file and the second puts another file under its name. Both are
    // done while the database is open.
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced" : "gone");
        std::filesystem::remove(Database);
        // SQLite keeps its log and shared memory in these side files. Left over from the round
        // before, they could be taken for part of the new database.
        std::filesystem::remove(Database + "-wal");
        std::filesystem::remove(Database + "-shm");
        REFUSALS refusals;
        ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
        StandinRegistrySetRefusalRoutine(REFUSALS::Tell, &refusals);
        ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"Before", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
        HANDLE key = nullptr;
        ASSERT_EQ(OpenKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        std::string other = Directory + "/other";
        if (replaced) {
            std::ofstream(other) << "not the registry";
            // A rename puts a different file at the path, while the open database still refers to
            // the old one. Writes there would succeed and be lost at the next start, so the
            // registry has to notice the change.
            std::filesystem::rename(other, Database);
        } else {
            std::filesystem::remove(Database);
        }
        // Even a write through a handle, which otherwise just goes to memory, is refused at once
        // and not at the next flush.
        EXPECT_EQ(SetDword(key, u"After", 1), STATUS_REGISTRY_IO_FAILED);
        EXPECT_EQ(StandinRegistrySetValue(ParametersKey, u"After", REG_DWORD, "\1\0\0\0", 4),
                  STATUS_REGISTRY_IO_FAILED);
        EXPECT_EQ(StandinRegistryCreateKey((std::u16string(ParametersKey) + u"\\New").c_str()),
                  STATUS_REGISTRY_IO_FAILED);
        EXPECT_EQ(ZwFlushKey(key), STATUS_REGISTRY_IO_FAILED);
        // Reads are served from memory, and the refused value has not been left there.
        EXPECT_EQ(StoredValue(ParametersKey, u"Before"), Bytes({1, 0, 0, 0}));
        EXPECT_EQ(StoredValue(ParametersKey, u"After"), std::nullopt);
        std::string cause = replaced ? "was replaced by another file" : "is gone";
        EXPECT_TRUE(
            refusals.Has(Narrow(ParametersKey) + " | After | 0xC000014D | the database " + Database + " " + cause))
            << testing::PrintToString(refusals.Lines);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
        // refusals lives for one round, so the routine is taken back before it goes out of scope.
        StandinRegistrySetRefusalRoutine(nullptr, nullptr);
        StandinRegistryCloseDatabase();
        if (replaced) {
            std::ifstream file(Database);
            std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            // The close after the replacement must not write into the foreign file. In the other
            // round it must not make the missing file again.
            EXPECT_EQ(text, "not the registry");
        } else {
            EXPECT_FALSE(std::filesystem::exists(Database));
        }
    }
}

//
// The platform's key limits, and a deep tree.
//

std::u16string DeepPath(size_t Levels)
{
    // \REGISTRY\MACHINE\SOFTWARE is two levels below \REGISTRY.
    std::u16string path = u"\\REGISTRY\\MACHINE\\SOFTWARE";
    // Starts at 3 because SOFTWARE is level 2. DeepPath(3) ends in SOFTWARE\d, and DeepPath(512)
    // adds 510 such parts; anything below 3 gives SOFTWARE itself.
    for (size_t level = 3; level <= Levels; level++) {
        path += u"\\d";
    }
    return path;
}

// Two limits, tried on both sides: 255 characters in a name pass and 256 do not, and 512 levels
// pass and 513 do not. Each way to make a key goes through the same checks, so no caller can get a
// key past a limit that the others hold.
TEST_F(RegistryTest, KeyLimitsHoldForEveryCaller)
{
    const std::u16string longest = u"\\REGISTRY\\MACHINE\\SOFTWARE\\" + std::u16string(255, u'n');
    const std::u16string tooLong = u"\\REGISTRY\\MACHINE\\SOFTWARE\\" + std::u16string(256, u'n');
    const std::u16string deepest = DeepPath(512);
    const std::u16string tooDeep = DeepPath(513);
    struct CASE {
        const char *Caller;
        std::function<NTSTATUS(const std::u16string &)> Create;
    };
    const CASE callers[] = {
        {"ZwCreateKey, level by level",
         [](const std::u16string &Path) {
             // Collects the prefixes of the path, since ZwCreateKey makes just the last key. For a
             // path below SOFTWARE these are \REGISTRY, \REGISTRY\MACHINE, the SOFTWARE key and
             // then one path per further level.
             std::vector<std::u16string> parts;
             size_t start = 1;
             for (size_t end; (end = Path.find(u'\\', start)) != std::u16string::npos; start = end + 1) {
                 parts.push_back(Path.substr(0, end));
             }
             parts.push_back(Path);
             NTSTATUS status = STATUS_SUCCESS;
             // Index 3 is the first key below SOFTWARE; the three before it exist already. The
             // loop stops at the first failure and returns that status.
             for (size_t i = 3; i < parts.size() && NT_SUCCESS(status); i++) {
                 HANDLE key = nullptr;
                 status = CreateKey(parts[i], KEY_READ, &key);
                 if (NT_SUCCESS(status)) {
                     ZwClose(key);
                 }
             }
             return status;
         }},
        {"StandinRegistryCreateKey", [](const std::u16string &Path) { return StandinRegistryCreateKey(Path.c_str()); }},
        {"StandinRegistrySetValue",
         [](const std::u16string &Path) { return StandinRegistrySetValue(Path.c_str(), u"V", REG_NONE, nullptr, 0); }},
        {"StandinRegistryApplyChanges",
         [](const std::u16string &Path) {
             // The first change is valid and the second carries the path under test, so a path
             // over the limit must also undo the first.
             STANDIN_REGISTRY_CHANGE changes[] = {
                 {StandinRegChangeSetValue, u"\\REGISTRY\\MACHINE\\SOFTWARE\\First", u"V", REG_NONE, nullptr, 0},
                 {StandinRegChangeCreateKey, Path.c_str(), nullptr, 0, nullptr, 0},
             };
             ULONG failed = 9;
             // Removes a First left by an earlier successful run. Otherwise the check below could
             // not tell a missing rollback from an old key.
             StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\First");
             NTSTATUS status = StandinRegistryApplyChanges(changes, 2, &failed);
             // A failure must name index 1 and leave no First. If not, another status is returned,
             // which fails the comparison with STATUS_NAME_TOO_LONG.
             if (!NT_SUCCESS(status) &&
                 (failed != 1 || StandinRegistryKeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\First"))) {
                 return STATUS_UNSUCCESSFUL; // the list was not refused as a whole at its second change
             }
             return status;
         }},
    };
    for (const CASE &caller : callers) {
        SCOPED_TRACE(caller.Caller);
        EXPECT_EQ(caller.Create(longest), STATUS_SUCCESS);
        EXPECT_EQ(caller.Create(tooLong), STATUS_NAME_TOO_LONG);
        EXPECT_EQ(caller.Create(deepest), STATUS_SUCCESS);
        EXPECT_EQ(caller.Create(tooDeep), STATUS_NAME_TOO_LONG);
        EXPECT_TRUE(StandinRegistryKeyExists(deepest.c_str()));
        EXPECT_FALSE(StandinRegistryKeyExists(tooDeep.c_str()));
        EXPECT_FALSE(StandinRegistryKeyExists(tooLong.c_str()));
        // Takes away the whole chain of 510 keys, so the next caller has to build it by itself.
        ASSERT_EQ(StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\d"), STATUS_SUCCESS);
        StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\First");
    }
    // Relative to a handle at the deepest level.
    ASSERT_EQ(StandinRegistryCreateKey(deepest.c_str()), STATUS_SUCCESS);
    HANDLE deep = nullptr;
    ASSERT_EQ(OpenKey(deepest, KEY_READ, &deep), STATUS_SUCCESS);
    TestUnicodeString below(u"d");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, below.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, deep, nullptr);
    HANDLE key = nullptr;
    // The relative name is a single letter, but the handle stands at level 512. The limit has to
    // count the levels above the handle too, which makes this one 513.
    EXPECT_EQ(ZwCreateKey(&key, KEY_READ, &attributes, 0, nullptr, 0, nullptr), STATUS_NAME_TOO_LONG);
    EXPECT_EQ(ZwClose(deep), STATUS_SUCCESS);
    ASSERT_EQ(StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\d"), STATUS_SUCCESS);
}

// The entry point pthread_create expects. Body points to the function object held by
// RunOnSmallStack, which joins the thread before that object goes away.
void *OnSmallStack(void *Body)
{
    (*static_cast<std::function<void()> *>(Body))();
    return nullptr;
}

// Runs Body on a thread with a 64 KiB stack; a recursion as deep as the tree
// would overflow it.
void RunOnSmallStack(std::function<void()> Body)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // The size is set explicitly because the default stack is usually far larger and would let a
    // deep recursion pass unnoticed.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, OnSmallStack, &Body), 0);
    // The attributes are needed just for the creation and can go while the thread still runs.
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// A tree as deep as the platform allows, with a value on every key, written
// to the database and deleted on a small stack: by a direct delete, by a
// list, and by a reset while a handle holds the deepest key.
TEST_F(RegistryDatabaseTest, ADeepTreeIsDeletedOnASmallStack)
{
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    // Builds the full tree anew for each way of deleting it, as one list instead of one call per
    // key.
    auto build = [] {
        std::u16string path = u"\\REGISTRY\\MACHINE\\SOFTWARE";
        // All paths are stored before the list takes pointers to their text. Taking them in the
        // same loop would leave them dangling when the vector grows and moves its strings.
        std::vector<std::u16string> paths;
        for (size_t level = 3; level <= STANDIN_REGISTRY_MAX_DEPTH; level++) {
            path += u"\\d";
            paths.push_back(path);
        }
        std::vector<STANDIN_REGISTRY_CHANGE> changes;
        for (const std::u16string &each : paths) {
            changes.push_back({StandinRegChangeSetValue, each.c_str(), u"V", REG_DWORD, "\1\0\0\0", 4});
        }
        ASSERT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), nullptr),
                  STATUS_SUCCESS);
        ASSERT_TRUE(StandinRegistryKeyExists(DeepPath(STANDIN_REGISTRY_MAX_DEPTH).c_str()));
    };
    // Starts as a failure, so that a first deletion that did not run is not taken for a success.
    NTSTATUS status = STATUS_UNSUCCESSFUL;

    // A failed ASSERT inside build leaves just the lambda, so the wrapper is what ends the test.
    ASSERT_NO_FATAL_FAILURE(build());
    RunOnSmallStack([&status] { status = StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\d"); });
    EXPECT_EQ(status, STATUS_SUCCESS);

    ASSERT_NO_FATAL_FAILURE(build());
    RunOnSmallStack([&status] {
        STANDIN_REGISTRY_CHANGE change = {
            StandinRegChangeDeleteKey, u"\\REGISTRY\\MACHINE\\SOFTWARE\\d", nullptr, 0, nullptr, 0};
        status = StandinRegistryApplyChanges(&change, 1, nullptr);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_FALSE(StandinRegistryKeyExists(u"\\REGISTRY\\MACHINE\\SOFTWARE\\d"));

    ASSERT_NO_FATAL_FAILURE(build());
    // Handles at both ends of the chain keep deleted keys in use. The delete runs first, and the
    // closes follow in order from the top down.
    HANDLE deepest = nullptr;
    ASSERT_EQ(OpenKey(DeepPath(STANDIN_REGISTRY_MAX_DEPTH), KEY_READ, &deepest), STATUS_SUCCESS);
    HANDLE top = nullptr;
    ASSERT_EQ(OpenKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\d", KEY_READ, &top), STATUS_SUCCESS);
    // The closes are done on the small stack as well, so that whatever they release is released
    // there too.
    RunOnSmallStack([&status, top, deepest] {
        status = StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\d");
        if (NT_SUCCESS(status)) {
            status = ZwClose(top);
        }
        if (NT_SUCCESS(status)) {
            status = ZwClose(deepest);
        }
    });
    EXPECT_EQ(status, STATUS_SUCCESS);

    // A power cut drops the whole tree from memory; the database still has
    // it, and brings it back.
    ASSERT_NO_FATAL_FAILURE(build());
    // The tree came from a list, which is written to the database directly, so a power cut without
    // a flush must not lose it.
    RunOnSmallStack([] { StandinRegistryCutPower(); });
    // Loads the deep tree back from the file. The last deletion then runs on keys that came from
    // the database and not from a list.
    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    EXPECT_TRUE(StandinRegistryKeyExists(DeepPath(STANDIN_REGISTRY_MAX_DEPTH).c_str()));
    RunOnSmallStack([&status] { status = StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE\\SOFTWARE\\d"); });
    EXPECT_EQ(status, STATUS_SUCCESS);
}

} // namespace
