/*++

Module Name:

    registry_test.cpp

Abstract:

    Tests of the stand-in registry: the Zw* key calls, RtlQueryRegistryValues,
    fault injection, handle leaks and persistence in the database.

--*/

#include <gtest/gtest.h>

#include <fltKernel.h>
#include <standin/pool.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "standin_test.h"

using standin::test::ScopedViolationRecorder;
using standin::test::TestUnicodeString;
using standin::test::TextOf;

namespace
{

const char16_t ServiceKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";
const char16_t ParametersKey[] = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters";

constexpr ULONG Header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);

NTSTATUS CreateKey(const std::u16string &Path, ACCESS_MASK Access, HANDLE *Key, ULONG *Disposition = nullptr)
{
    TestUnicodeString name(Path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwCreateKey(Key, Access, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, Disposition);
}

NTSTATUS OpenKey(const std::u16string &Path, ACCESS_MASK Access, HANDLE *Key)
{
    TestUnicodeString name(Path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(Key, Access, &attributes);
}

NTSTATUS SetValue(HANDLE Key, const std::u16string &Name, ULONG Type, std::vector<UCHAR> Data)
{
    TestUnicodeString name(Name);
    return ZwSetValueKey(Key, name, 0, Type, Data.empty() ? nullptr : Data.data(), static_cast<ULONG>(Data.size()));
}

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
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    std::vector<UCHAR> buffer(needed);
    ULONG returned = 0;
    status = ZwQueryValueKey(Key, name, KeyValuePartialInformation, buffer.data(), needed, &returned);
    if (NT_SUCCESS(status)) {
        ULONG fields[3];
        memcpy(fields, buffer.data(), sizeof(fields));
        *Type = fields[1];
        Data->assign(buffer.begin() + Header, buffer.begin() + Header + fields[2]);
    }
    return status;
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
        narrow += ch < 0x80 ? static_cast<char>(ch) : '?';
    }
    return narrow;
}

std::string DumpTree(const std::u16string &Path)
{
    std::string text = Narrow(Path) + "\n";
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
    void SetUp() override { ASSERT_EQ(StandinRegistryCreateKey(ServiceKey), STATUS_SUCCESS); }
};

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
    EXPECT_FALSE(StandinRegistryKeyExists((std::u16string(ServiceKey) + u"\\Missing").c_str()));
    EXPECT_EQ(StandinRegistryOpenHandleCount(), 0u);
}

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
    TestUnicodeString relative(u"gorvane");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, relative.get(), OBJ_KERNEL_HANDLE, services, nullptr);
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(services), STATUS_SUCCESS);
}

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
        EXPECT_EQ(OpenKey(c.Path, KEY_READ, &key), c.Status) << std::string(c.Path.begin(), c.Path.end());
        EXPECT_EQ(CreateKey(c.Path, KEY_READ, &key), c.Status) << std::string(c.Path.begin(), c.Path.end());
    }

    // Counted names whose fields do not describe a buffer.
    std::u16string text = u"\\REGISTRY\\MACHINE";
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

TEST_F(RegistryTest, QueryValueKeyAtEveryBufferSize)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    std::vector<UCHAR> data = Bytes({1, 2, 3, 4, 5, 6, 7});
    ASSERT_EQ(SetValue(key, u"Velformation", REG_BINARY, data), STATUS_SUCCESS);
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
    TestUnicodeString name(u"VELFORMATION");
    for (const auto &c : cases) {
        std::vector<UCHAR> buffer(full + 16, 0xEE);
        ULONG returned = 0;
        EXPECT_EQ(ZwQueryValueKey(key, name, KeyValuePartialInformation, c.Length ? buffer.data() : nullptr, c.Length,
                                  &returned),
                  c.Status)
            << "length " << c.Length;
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
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " at length " << c.Length;
        }
    }

    ULONG returned = 0;
    TestUnicodeString missing(u"FilterMode");
    EXPECT_EQ(ZwQueryValueKey(key, missing, KeyValuePartialInformation, nullptr, 0, &returned),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwQueryValueKey(key, name, KeyValueBasicInformation, nullptr, 0, &returned), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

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
    ASSERT_EQ(QueryValue(key, u"Empty", &type, &data), STATUS_SUCCESS);
    EXPECT_TRUE(data.empty());

    TestUnicodeString name(u"VelFormation");
    EXPECT_EQ(ZwDeleteValueKey(key, name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(QueryValue(key, u"Velformation", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(RegistryTest, HandlesAllowOnlyTheAccessTheyWereOpenedFor)
{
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
        EXPECT_EQ(SetDword(key, u"FilterMode", 1), c.Set ? STATUS_SUCCESS : STATUS_ACCESS_DENIED)
            << std::hex << c.Access;
        TestUnicodeString other(u"Other");
        EXPECT_EQ(ZwDeleteValueKey(key, other), c.Set ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_ACCESS_DENIED)
            << std::hex << c.Access;
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }
}

TEST_F(RegistryTest, BadHandlesAreViolations)
{
    ScopedViolationRecorder recorder;
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(ServiceKey, KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(recorder.Count(), 0u);

    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x1234)), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(recorder.Count("handle", "not an open handle"), 3u);

    ULONG returned = 0;
    TestUnicodeString name(u"X");
    EXPECT_EQ(ZwQueryValueKey(key, name, KeyValuePartialInformation, nullptr, 0, &returned), STATUS_INVALID_HANDLE);
    EXPECT_EQ(SetDword(key, u"X", 1), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwDeleteValueKey(key, name), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwFlushKey(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(recorder.Count("registry", "not an open key handle"), 4u);
}

TEST_F(RegistryTest, AnOpenKeyIsALeakWithItsPath)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_QUERY_VALUE, &key), STATUS_SUCCESS);
    EXPECT_EQ(StandinLeakCount(), 1u);
    std::string text(512, '\0');
    StandinDescribeLeaks(text.data(), text.size());
    EXPECT_NE(text.find("registry key"), std::string::npos) << text;
    EXPECT_NE(text.find("\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane\\Parameters"),
              std::string::npos)
        << text;
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(StandinLeakCount(), 0u);
}

TEST_F(RegistryTest, ADeletedKeyFailsThroughItsOpenHandles)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    ASSERT_EQ(StandinRegistryDeleteKey(ServiceKey), STATUS_SUCCESS);
    EXPECT_FALSE(StandinRegistryKeyExists(ParametersKey));
    EXPECT_NE(SetDword(key, u"FilterMode", 1), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryDeleteKey(ServiceKey), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(StandinRegistryDeleteKey(u"\\REGISTRY\\MACHINE"), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryTest, InjectedFailuresHitTheNthCallOfTheirKind)
{
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    StandinRegistryFailCall(StandinRegSetValueKey, 2, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SetDword(key, u"A", 1), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(key, u"B", 2), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(SetDword(key, u"C", 3), STATUS_SUCCESS);
    ULONG type;
    std::vector<UCHAR> data;
    EXPECT_EQ(QueryValue(key, u"B", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(StandinRegistryCallCount(StandinRegSetValueKey), 3u);
    EXPECT_EQ(StandinRegistryCallCount(StandinRegCreateKey), 1u);

    StandinRegistryFailCall(StandinRegCreateKey, 1, STATUS_ACCESS_DENIED);
    HANDLE second = nullptr;
    EXPECT_EQ(CreateKey(ParametersKey, KEY_ALL_ACCESS, &second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(StandinRegistryOpenHandleCount(), 1u);

    StandinRegistryFailCall(StandinRegDeleteValueKey, 1, STATUS_UNSUCCESSFUL);
    StandinRegistryFailCall(StandinRegDeleteValueKey, 0, STATUS_UNSUCCESSFUL);
    TestUnicodeString name(u"A");
    EXPECT_EQ(ZwDeleteValueKey(key, name), STATUS_SUCCESS);

    StandinRegistryFailCall(StandinRegFlushKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwFlushKey(key), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZwFlushKey(key), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryCallCount(StandinRegFlushKey), 2u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

//
// RtlQueryRegistryValues.
//

// One entry and the empty entry that ends the table.
struct QueryTable {
    RTL_QUERY_REGISTRY_TABLE Entries[2] = {};
    std::u16string Name;

    QueryTable(const std::u16string &ValueName, ULONG Flags, PVOID EntryContext, ULONG DefaultType = REG_NONE)
        : Name(ValueName)
    {
        Entries[0].Flags = Flags;
        Entries[0].Name = Name.data();
        Entries[0].EntryContext = EntryContext;
        Entries[0].DefaultType = DefaultType;
    }
};

NTSTATUS QueryParameters(QueryTable &Table, ULONG RelativeTo = RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL)
{
    return RtlQueryRegistryValues(RelativeTo, ParametersKey, Table.Entries, nullptr, nullptr);
}

constexpr ULONG DwordCheck = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
constexpr ULONG ExpectDword = REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;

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
    EXPECT_EQ(QueryParameters(required), STATUS_OBJECT_NAME_NOT_FOUND);

    // A default is written when there is one.
    ULONG fallback = 7;
    QueryTable withDefault(u"FilterMode", RTL_QUERY_REGISTRY_DIRECT, &mode, REG_DWORD);
    withDefault.Entries[0].DefaultData = &fallback;
    withDefault.Entries[0].DefaultLength = sizeof(fallback);
    EXPECT_EQ(QueryParameters(withDefault), STATUS_SUCCESS);
    EXPECT_EQ(mode, 7u);

    ULONG stored = 3;
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, &stored, 4), STATUS_SUCCESS);
    EXPECT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(mode, 3u);
    mode = 0;
    QueryTable checked(u"filtermode", DwordCheck, &mode, ExpectDword);
    EXPECT_EQ(QueryParameters(checked), STATUS_SUCCESS);
    EXPECT_EQ(mode, 3u);

    // Relative to the services key.
    mode = 0;
    RTL_QUERY_REGISTRY_TABLE services[2] = {};
    services[0].Flags = DwordCheck;
    services[0].Name = const_cast<PWSTR>(u"FilterMode");
    services[0].EntryContext = &mode;
    services[0].DefaultType = ExpectDword;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Gorvane\\Parameters", services, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(StandinRegistryCallCount(StandinRegQueryRegistryValues), 8u);
}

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
        ULONG guarded[3] = {0xAAAAAAAA, 0, 0xBBBBBBBB};
        QueryTable table(u"FilterMode", RTL_QUERY_REGISTRY_DIRECT, &guarded[1]);
        EXPECT_NE(QueryParameters(table), STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(recorder.Count("registry", "without TYPECHECK"), 1u) << c.Name;
        EXPECT_EQ(guarded[0], 0xAAAAAAAAu) << c.Name;
        EXPECT_EQ(guarded[1], 0u) << c.Name;
        EXPECT_EQ(guarded[2], 0xBBBBBBBBu) << c.Name;

        // With TYPECHECK the same value is a plain type mismatch.
        recorder.Clear();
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
    EXPECT_EQ(mode, 0x012Au);
}

TEST_F(RegistryTest, TypeCheckedDirectReadsOfLongerData)
{
    std::vector<UCHAR> data = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"Velformation", REG_BINARY, data.data(), 10), STATUS_SUCCESS);
    constexpr ULONG ExpectBinary = (REG_BINARY << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT);

    // The first LONG is the room there: positive for the data alone,
    // negative for length and type in front of it.
    const struct {
        LONG Room;
        NTSTATUS Status;
    } cases[] = {{0, STATUS_BUFFER_TOO_SMALL},   {9, STATUS_BUFFER_TOO_SMALL}, {10, STATUS_SUCCESS},
                 {-17, STATUS_BUFFER_TOO_SMALL}, {-18, STATUS_SUCCESS},        {-32, STATUS_SUCCESS}};
    for (const auto &c : cases) {
        std::vector<UCHAR> buffer(40, 0xEE);
        memcpy(buffer.data(), &c.Room, sizeof(LONG));
        QueryTable table(u"Velformation", RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, buffer.data(),
                         ExpectBinary);
        EXPECT_EQ(QueryParameters(table), c.Status) << c.Room;
        ULONG room = c.Room < 0 ? static_cast<ULONG>(-c.Room) : static_cast<ULONG>(c.Room);
        if (c.Status == STATUS_SUCCESS && c.Room > 0) {
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 10), data);
        } else if (c.Status == STATUS_SUCCESS) {
            ULONG fields[2];
            memcpy(fields, buffer.data(), sizeof(fields));
            EXPECT_EQ(fields[0], 10u);
            EXPECT_EQ(fields[1], static_cast<ULONG>(REG_BINARY));
            EXPECT_EQ(std::vector<UCHAR>(buffer.begin() + 8, buffer.begin() + 18), data);
        }
        for (ULONG i = std::max(room, 4u); i < buffer.size(); i++) {
            ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " for room " << c.Room;
        }
    }
}

TEST_F(RegistryTest, TypeCheckedDirectStringsGoIntoUnicodeStrings)
{
    const char16_t text[] = u"Gorvane";
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"Name", REG_SZ, text, sizeof(text)), STATUS_SUCCESS);
    constexpr ULONG ExpectString = REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;

    // Without a buffer: one from the pool, which RtlFreeUnicodeString frees.
    UNICODE_STRING allocated{0, 0, nullptr};
    QueryTable table(u"Name", RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, &allocated, ExpectString);
    ASSERT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(TextOf(allocated), u"Gorvane");
    RtlFreeUnicodeString(&allocated);

    // Into the caller's buffer, which must hold the terminator too.
    TestUnicodeString small(u"", 14);
    table.Entries[0].EntryContext = small.get();
    EXPECT_EQ(QueryParameters(table), STATUS_BUFFER_TOO_SMALL);
    TestUnicodeString room(u"", 16);
    table.Entries[0].EntryContext = room.get();
    EXPECT_EQ(QueryParameters(table), STATUS_SUCCESS);
    EXPECT_EQ(room.Text(), u"Gorvane");
}

struct Seen {
    std::u16string Name;
    ULONG Type;
    std::vector<UCHAR> Data;
    PVOID Context;
    PVOID EntryContext;
};

NTSTATUS NTAPI Collect(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                       PVOID EntryContext)
{
    auto *seen = static_cast<std::vector<Seen> *>(Context);
    const UCHAR *data = static_cast<const UCHAR *>(ValueData);
    seen->push_back(Seen{ValueName != nullptr ? std::u16string(ValueName) : u"", ValueType,
                         std::vector<UCHAR>(data, data + ValueLength), Context, EntryContext});
    return ValueLength == 3 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

TEST_F(RegistryTest, QueryRoutinesSeeEveryValue)
{
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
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
    EXPECT_EQ(seen[0].Context, &seen);
    EXPECT_EQ(seen[0].EntryContext, &marker);

    // No name: every value, in name order, a list string by string.
    seen.clear();
    RTL_QUERY_REGISTRY_TABLE all[2] = {};
    all[0].QueryRoutine = Collect;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ParametersKey, all, &seen, nullptr), STATUS_SUCCESS);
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
    EXPECT_EQ(seen.size(), 4u);

    // An entry with neither a routine nor DIRECT, or DIRECT without a name.
    RTL_QUERY_REGISTRY_TABLE bad[2] = {};
    bad[0].Name = const_cast<PWSTR>(u"FilterMode");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, ParametersKey, bad, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlQueryRegistryValues(7, ParametersKey, all, &seen, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryTest, SubkeyEntriesMoveTheQueryAndBack)
{
    ASSERT_EQ(StandinRegistrySetValue(ServiceKey, u"Start", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ASSERT_EQ(StandinRegistrySetValue(ParametersKey, u"FilterMode", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
    ULONG mode = 0;
    ULONG start = 0;
    ULONG missing = 0x77;
    RTL_QUERY_REGISTRY_TABLE table[7] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[0].Name = const_cast<PWSTR>(u"Parameters");
    table[1] = {nullptr, DwordCheck, const_cast<PWSTR>(u"FilterMode"), &mode, ExpectDword, nullptr, 0};
    table[2].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    table[2].Name = const_cast<PWSTR>(u"Absent");
    table[3] = {
        nullptr, DwordCheck | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"X"), &missing, ExpectDword, nullptr, 0};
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
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"B"})); // name order, case kept
    EXPECT_EQ(StandinRegistryDeleteValue(ParametersKey, u"b"), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryDeleteValue(ParametersKey, u"b"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, ConcurrentCallsFromSeveralThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            std::u16string path = std::u16string(ServiceKey) + u"\\T" + static_cast<char16_t>(u'0' + t);
            HANDLE key = nullptr;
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
    EXPECT_EQ(StandinRegistryCallCount(StandinRegSetValueKey), 400u);
}

TEST_F(RegistryTest, SubkeysAreListedInNameOrderWithTheirStoredNames)
{
    const std::u16string top = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Lab";
    for (const char16_t *name : {u"beta", u"Alpha", u"GAMMA"}) {
        ASSERT_EQ(StandinRegistryCreateKey((top + u"\\" + name).c_str()), STATUS_SUCCESS);
    }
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
    const std::u16string Top = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Lab";

    void Prepare()
    {
        ASSERT_EQ(StandinRegistrySetValue((Top + u"\\Old").c_str(), u"Kept", REG_DWORD, "\1\0\0\0", 4), STATUS_SUCCESS);
        ASSERT_EQ(StandinRegistrySetValue((Top + u"\\Old\\Deep").c_str(), u"X", REG_SZ, u"x", 4), STATUS_SUCCESS);
        ASSERT_EQ(StandinRegistrySetValue(Top.c_str(), u"Replaced", REG_BINARY, "\1\2", 2), STATUS_SUCCESS);
        ASSERT_EQ(StandinRegistrySetValue(Top.c_str(), u"Deleted", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    }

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

    void CheckAllOrNothing()
    {
        Prepare();
        std::string before = DumpTree(Top);
        HANDLE deep = nullptr;
        ASSERT_EQ(OpenKey(OldKey + u"\\Deep", KEY_QUERY_VALUE, &deep), STATUS_SUCCESS);

        std::vector<STANDIN_REGISTRY_CHANGE> changes = Changes();
        changes.push_back({StandinRegChangeDeleteKey, u"\\REGISTRY\\MACHINE", nullptr, 0, nullptr, 0});
        ULONG failed = 99;
        EXPECT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), &failed),
                  STATUS_ACCESS_DENIED);
        EXPECT_EQ(failed, changes.size() - 1);
        EXPECT_EQ(DumpTree(Top), before);
        // A key that the list deleted and gave back works through its handle.
        ULONG type = 0;
        std::vector<UCHAR> data;
        EXPECT_EQ(QueryValue(deep, u"X", &type, &data), STATUS_SUCCESS);

        changes.pop_back();
        changes.push_back({StandinRegChangeSetValue, u"REGISTRY\\MACHINE", u"X", REG_NONE, nullptr, 0});
        EXPECT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), &failed),
                  STATUS_OBJECT_PATH_SYNTAX_BAD);
        EXPECT_EQ(DumpTree(Top), before);

        changes.pop_back();
        ASSERT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), nullptr),
                  STATUS_SUCCESS);
        EXPECT_NE(QueryValue(deep, u"X", &type, &data), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(deep), STATUS_SUCCESS);
        After = DumpTree(Top);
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
    EXPECT_EQ(StandinRegistryApplyChanges(nullptr, 0, &failed), STATUS_SUCCESS);
    EXPECT_EQ(StandinRegistryApplyChanges(nullptr, 1, &failed), STATUS_INVALID_PARAMETER);
}

//
// Persistence.
//

class RegistryDatabaseTest : public RegistryTest
{
protected:
    void SetUp() override
    {
        RegistryTest::SetUp();
        std::string pattern = (std::filesystem::temp_directory_path() / "standin-registry-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Directory = pattern;
        Database = Directory + "/registry.db";
    }
    void TearDown() override
    {
        StandinRegistryCloseDatabase();
        std::filesystem::remove_all(Directory);
    }

    std::string Directory;
    std::string Database;
};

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
    std::vector<UCHAR> chain = Bytes({0, 0, 2, 0, 4, 0, 0, 0, 0, 0, 'A', 0, 'B', 0, 0, 0});
    ASSERT_EQ(SetValue(key, u"Velformation", REG_BINARY, chain), STATUS_SUCCESS);
    ASSERT_EQ(SetDword(key, u"FilterMode", 1), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"Empty", REG_BINARY, {}), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"Gone", REG_BINARY, Bytes({1})), STATUS_SUCCESS);
    TestUnicodeString gone(u"Gone");
    ASSERT_EQ(ZwDeleteValueKey(key, gone), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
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
    Prepare();
    std::string before = DumpTree(Top);
    std::vector<STANDIN_REGISTRY_CHANGE> changes = Changes();
    changes.push_back({StandinRegChangeDeleteKey, u"\\REGISTRY\\MACHINE", nullptr, 0, nullptr, 0});
    EXPECT_EQ(StandinRegistryApplyChanges(changes.data(), static_cast<ULONG>(changes.size()), nullptr),
              STATUS_ACCESS_DENIED);
    StandinResetAll();
    ASSERT_EQ(StandinRegistryOpenDatabase(database.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(DumpTree(Top), before);

    // The database still takes single changes after the rolled-back list.
    ASSERT_EQ(StandinRegistryDeleteKey(Top.c_str()), STATUS_SUCCESS);
    StandinResetAll();
    ASSERT_EQ(StandinRegistryOpenDatabase(database.c_str()), STATUS_SUCCESS);
    EXPECT_FALSE(StandinRegistryKeyExists(Top.c_str()));
    ASSERT_EQ(StandinRegistryCreateKey(ServiceKey), STATUS_SUCCESS);
    CheckAllOrNothing();
    StandinResetAll();
    ASSERT_EQ(StandinRegistryOpenDatabase(database.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(DumpTree(Top), After);
}

TEST_F(RegistryDatabaseTest, AValueSetBeforeAKillIsOnDisk)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        char done = 'n';
        HANDLE key = nullptr;
        if (NT_SUCCESS(StandinRegistryOpenDatabase(Database.c_str())) &&
            NT_SUCCESS(StandinRegistryCreateKey(ServiceKey)) &&
            NT_SUCCESS(CreateKey(ParametersKey, KEY_SET_VALUE, &key)) &&
            NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, Bytes({1, 2, 3, 4, 5, 6, 7, 8})))) {
            done = 'y';
        }
        // Tell the parent the call returned, then wait to be killed.
        (void)!write(ready[1], &done, 1);
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(done, 'y');

    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    ULONG type = 0;
    ULONG size = 0;
    UCHAR data[16] = {};
    ASSERT_EQ(StandinRegistryQueryValue(ParametersKey, u"Velformation", &type, data, sizeof(data), &size),
              STATUS_SUCCESS);
    EXPECT_EQ(type, static_cast<ULONG>(REG_BINARY));
    EXPECT_EQ(std::vector<UCHAR>(data, data + size), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
}

// A value rewritten in place (the same size, one byte changed: how the
// driver's entry list changes when an entry's flags do) and rewritten at
// another size, both large enough to span many pages: the last one that
// returned is what a killed machine finds.
TEST_F(RegistryDatabaseTest, ValuesReplacedInPlaceOrResizedBeforeAKillAreOnDisk)
{
    std::vector<UCHAR> first(200000);
    for (size_t i = 0; i < first.size(); i++) {
        first[i] = static_cast<UCHAR>(i * 7);
    }
    std::vector<UCHAR> same = first;
    same[150000] ^= 0xFF;
    std::vector<UCHAR> longer = same;
    longer.resize(200016, 0x5A);
    std::vector<UCHAR> last = longer;
    last[3] ^= 0x01;
    last.back() ^= 0x80;

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        char done = 'n';
        HANDLE key = nullptr;
        if (NT_SUCCESS(StandinRegistryOpenDatabase(Database.c_str())) &&
            NT_SUCCESS(StandinRegistryCreateKey(ServiceKey)) &&
            NT_SUCCESS(CreateKey(ParametersKey, KEY_SET_VALUE, &key)) &&
            NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, first)) &&
            NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, same)) &&
            NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, longer)) &&
            NT_SUCCESS(SetValue(key, u"Velformation", REG_BINARY, last)) &&
            NT_SUCCESS(SetValue(key, u"Other", REG_BINARY, Bytes({1, 2, 3, 4}))) &&
            NT_SUCCESS(SetValue(key, u"Other", REG_DWORD, Bytes({1, 2, 3, 4})))) {
            done = 'y';
        }
        (void)!write(ready[1], &done, 1);
        for (;;) {
            pause();
        }
    }
    close(ready[1]);
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(done, 'y');

    ASSERT_EQ(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    ULONG type = 0;
    ULONG size = 0;
    std::vector<UCHAR> data(last.size() + 16);
    ASSERT_EQ(StandinRegistryQueryValue(ParametersKey, u"Velformation", &type, data.data(),
                                        static_cast<ULONG>(data.size()), &size),
              STATUS_SUCCESS);
    EXPECT_EQ(type, static_cast<ULONG>(REG_BINARY));
    data.resize(size);
    EXPECT_TRUE(data == last);
    UCHAR other[8] = {};
    ASSERT_EQ(StandinRegistryQueryValue(ParametersKey, u"Other", &type, other, sizeof(other), &size), STATUS_SUCCESS);
    EXPECT_EQ(type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(std::vector<UCHAR>(other, other + size), Bytes({1, 2, 3, 4}));
}

TEST_F(RegistryDatabaseTest, AnUnusableDatabaseLeavesTheRegistryAsItWas)
{
    std::filesystem::create_directory(Database); // a directory is no database
    EXPECT_NE(StandinRegistryOpenDatabase(Database.c_str()), STATUS_SUCCESS);
    EXPECT_TRUE(StandinRegistryKeyExists(ServiceKey));
    EXPECT_EQ(StandinRegistryOpenDatabase(nullptr), STATUS_INVALID_PARAMETER);
}

} // namespace
