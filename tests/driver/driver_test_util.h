// Helpers for the driver's tests: building records as senders do, reading
// chains as receivers do, and a fixture that gives each test the driver's
// table and registry state as DriverEntry would leave them before
// registration.
#pragma once

#include <fltKernel.h>
#include <gtest/gtest.h>
#include <standin/fltmgr.h>
#include <standin/port.h>
#include <standin/pool.h>
#include <standin/registry.h>
#include <standin/security.h>

#include <cstring>
#include <string>
#include <vector>

#include "gorvane.h"

namespace gvtest {

using Bytes = std::vector<UCHAR>;

inline const std::u16string kServiceKey = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Gorvane";
inline const std::u16string kParametersKey = kServiceKey + u"\\Parameters";

inline constexpr ULONG kTagGeneral = GORVANE_TAG_GENERAL;
inline constexpr ULONG kTagName = GORVANE_TAG_NAME;
inline constexpr ULONG kTagNode = GORVANE_TAG_NODE;
inline constexpr ULONG kTagKeyPath = GORVANE_TAG_KEY_PATH;
inline constexpr ULONG kTagIndex = GORVANE_TAG_INDEX;

// A SID S-1-<authority>-<sub>... in its binary layout.
inline Bytes MakeSid(std::vector<ULONG> subAuthorities, UCHAR authority = 5)
{
    Bytes sid(8 + 4 * subAuthorities.size(), 0);
    sid[0] = 1;
    sid[1] = (UCHAR)subAuthorities.size();
    sid[7] = authority;
    for (size_t i = 0; i < subAuthorities.size(); i++) {
        std::memcpy(&sid[8 + 4 * i], &subAuthorities[i], 4);
    }
    return sid;
}

// A domain user's SID (28 bytes).
inline Bytes UserSid(ULONG rid) { return MakeSid({21, 1111, 2222, 3333, rid}); }

inline void Append(Bytes &out, const void *data, size_t size)
{
    const UCHAR *p = (const UCHAR *)data;
    out.insert(out.end(), p, p + size);
}

// One record exactly 10 + L bytes long, in the add layout or (remove) with the
// SID right after the filter name and ReparseNameLength 0.
inline Bytes MakeRecord(const std::u16string &filter, const std::u16string &reparse, USHORT flags,
                        const Bytes &sid = {}, bool removeLayout = false)
{
    REPARSE_RECORD header = {};
    header.Flags = flags;
    header.FilterNameLength = (USHORT)(filter.size() * 2);
    header.ReparseNameLength = removeLayout ? 0 : (USHORT)(reparse.size() * 2);
    header.SidLength = (USHORT)sid.size();
    Bytes out;
    Append(out, &header, sizeof(header));
    Append(out, filter.data(), filter.size() * 2);
    if (!removeLayout) {
        Append(out, reparse.data(), reparse.size() * 2);
    }
    Append(out, sid.data(), sid.size());
    return out;
}

// A request as the tool builds it: zero-filled, Command, Length = 12 + L, the
// record, and the six zero bytes that follow its data.
inline Bytes Request(ULONG command, const Bytes &record)
{
    Bytes message(8 + record.size() + 6, 0);
    ULONG length = (ULONG)(record.size() - 10) + 12;
    std::memcpy(message.data(), &command, 4);
    std::memcpy(message.data() + 4, &length, 4);
    std::memcpy(message.data() + 8, record.data(), record.size());
    return message;
}

inline PREPARSE_RECORD AsRecord(Bytes &b) { return (PREPARSE_RECORD)b.data(); }

struct Entry {
    USHORT NextEntryOffset;
    USHORT Flags;
    std::u16string Filter;
    std::u16string Reparse;
    Bytes Sid;
    ULONG Offset;  // where the record starts in its chain
};

inline bool operator==(const Entry &a, const Entry &b)
{
    return a.Flags == b.Flags && a.Filter == b.Filter && a.Reparse == b.Reparse && a.Sid == b.Sid;
}

inline std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    std::string f(e.Filter.begin(), e.Filter.end()), r(e.Reparse.begin(), e.Reparse.end());
    return os << "{" << f << " -> " << r << " flags " << e.Flags << " sid " << e.Sid.size() << "}";
}

// Reads a chain of `size` bytes the way a careful receiver does; fails the test
// on any record that does not lie inside the chain or breaks the chain rules.
inline std::vector<Entry> ReadChain(const UCHAR *data, ULONG size)
{
    std::vector<Entry> entries;
    ULONG offset = 0;
    while (size != 0) {
        EXPECT_LE(offset + 10, size) << "record header beyond the chain";
        if (offset + 10 > size) break;
        REPARSE_RECORD h;
        std::memcpy(&h, data + offset, sizeof(h));
        ULONG dataLength = (ULONG)h.FilterNameLength + h.ReparseNameLength + h.SidLength;
        ULONG padded = REPARSE_RECORD_PADDED_SIZE(dataLength);
        EXPECT_LE(offset + padded, size) << "record beyond the chain";
        if (offset + padded > size) break;
        Entry e;
        e.NextEntryOffset = h.NextEntryOffset;
        e.Flags = h.Flags;
        e.Offset = offset;
        e.Filter.resize(h.FilterNameLength / 2);
        std::memcpy(e.Filter.data(), data + offset + 10, h.FilterNameLength);
        e.Reparse.resize(h.ReparseNameLength / 2);
        std::memcpy(e.Reparse.data(), data + offset + 10 + h.FilterNameLength, h.ReparseNameLength);
        e.Sid.assign(data + offset + 10 + h.FilterNameLength + h.ReparseNameLength,
                     data + offset + 10 + dataLength);
        for (ULONG i = 10 + dataLength; i < padded; i++) {
            EXPECT_EQ(0, data[offset + i]) << "padding byte " << i << " of the record at " << offset;
        }
        entries.push_back(e);
        if (h.NextEntryOffset == 0) {
            EXPECT_EQ(offset + padded, size) << "chain length is not the sum of the padded sizes";
            break;
        }
        EXPECT_EQ(padded, h.NextEntryOffset);
        offset += h.NextEntryOffset;
    }
    return entries;
}

inline Entry E(const std::u16string &filter, const std::u16string &reparse, USHORT flags, const Bytes &sid = {})
{
    return Entry{0, flags, filter, reparse, sid, 0};
}

// Lists the whole table through QueryReparseEntries, page by page, as the tool
// does, with a reply buffer of `pageSize` bytes.
inline std::vector<Entry> ListTable(ULONG pageSize = 4096, int *pages = nullptr)
{
    std::vector<Entry> all;
    Bytes key(sizeof(REPARSE_RECORD), 0);
    Bytes reply(pageSize);
    for (int page = 0; page < 10000; page++) {
        ULONG returned = 0xFFFFFFFF;
        NTSTATUS status = QueryReparseEntries(AsRecord(key), reply.data(), pageSize, &returned);
        if (status == STATUS_NO_MORE_FILES) {
            EXPECT_EQ(0u, returned);
            if (pages) *pages = page;
            return all;
        }
        EXPECT_EQ(STATUS_SUCCESS, status);
        if (status != STATUS_SUCCESS) return all;
        auto entries = ReadChain(reply.data(), returned);
        EXPECT_FALSE(entries.empty());
        if (entries.empty()) return all;
        all.insert(all.end(), entries.begin(), entries.end());
        const Entry &last = entries.back();
        ULONG nominal = REPARSE_RECORD_NOMINAL_SIZE(last.Filter.size() * 2 + last.Reparse.size() * 2 + last.Sid.size());
        key.assign(reply.begin() + last.Offset, reply.begin() + last.Offset + nominal);
    }
    ADD_FAILURE() << "listing does not end";
    return all;
}

// Lists the whole table through a port client, one 4096-byte page at a
// time, as the tool does; stops at the first answer other than S_OK.
inline std::vector<Entry> ListThroughPort(PSTANDIN_PORT_CLIENT client)
{
    std::vector<Entry> all;
    Bytes key(10, 0);
    for (int page = 0; page < 100; page++) {
        Bytes request = Request(CMD_QUERY_FILTERS, key);
        Bytes reply(4096);
        ULONG returned = 0;
        HRESULT hr =
            StandinPortSendMessage(client, request.data(), (ULONG)request.size(), reply.data(), 4096, &returned);
        if (hr != S_OK) break;
        auto entries = ReadChain(reply.data(), returned);
        if (entries.empty()) break;
        all.insert(all.end(), entries.begin(), entries.end());
        const Entry &last = entries.back();
        key = MakeRecord(last.Filter, last.Reparse, last.Flags, last.Sid);
    }
    return all;
}

// The stored Velformation value, or nullopt-like empty with found == false.
inline Bytes StoredValue(bool *found = nullptr, ULONG *type = nullptr)
{
    ULONG needed = 0, valueType = 0;
    NTSTATUS status =
        StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), u"Velformation", &valueType, nullptr, 0, &needed);
    if (found) *found = (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_SUCCESS);
    if (type) *type = valueType;
    Bytes data(needed);
    if (needed != 0) {
        EXPECT_EQ(STATUS_SUCCESS, StandinRegistryQueryValue((PCWSTR)kParametersKey.c_str(), u"Velformation", &valueType,
                                                            data.data(), needed, &needed));
    }
    return data;
}

inline void StoreValue(const Bytes &data, ULONG type = REG_BINARY)
{
    ASSERT_EQ(STATUS_SUCCESS, StandinRegistrySetValue((PCWSTR)kParametersKey.c_str(), u"Velformation", type,
                                                      data.empty() ? nullptr : data.data(), (ULONG)data.size()));
}

// A chain as a writer lays it out: each record padded, the last one ending it.
inline Bytes MakeChain(const std::vector<Bytes> &records)
{
    Bytes chain;
    for (size_t i = 0; i < records.size(); i++) {
        Bytes r = records[i];
        ULONG padded = REPARSE_RECORD_PADDED_SIZE(r.size() - 10);
        r.resize(padded, 0);
        USHORT next = (i + 1 == records.size()) ? 0 : (USHORT)padded;
        std::memcpy(r.data(), &next, 2);
        Append(chain, r.data(), r.size());
    }
    return chain;
}

// One create of FileName on the network volume through the filter's
// callbacks, as the Filter Manager hands it over; a create that the
// pre-create lets go succeeds.
inline void CreateThroughFilter(PFLT_FILTER filter, const char16_t *fileName)
{
    STANDIN_CREATE_PARAMETERS p = {};
    p.FileName = (PCWSTR)fileName;
    p.Filter = filter;
    PSTANDIN_CREATE create = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, StandinBuildCreate(&p, &create));
    PVOID context = nullptr;
    if (PreCreateCallback(create->Data, create->FltObjects, &context) == FLT_PREOP_SUCCESS_WITH_CALLBACK) {
        create->Data->IoStatus.Status = STATUS_SUCCESS;
        PostCreateCallback(create->Data, create->FltObjects, context, 0);
    }
    StandinFreeCreate(create);
}

// Lets go of a client of the port and unloads the driver, each where there is
// one, as a loaded-driver fixture's stop does.
inline void StopLoadedDriver(PSTANDIN_PORT_CLIENT &client, PSTANDIN_DRIVER &driver)
{
    if (client != nullptr) StandinPortDisconnect(client);
    client = nullptr;
    if (driver != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver));
    driver = nullptr;
}

// The driver's table and registry state as DriverEntry leaves them before it
// registers the filter: the lock initialised, the service key path copied
// (here a static string), FilterMode 0 and NetworkState 1.
class DriverTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(STATUS_SUCCESS, ExInitializeResourceLite(&TableLock));
        ASSERT_EQ(STATUS_SUCCESS, ExInitializeResourceLite(&CommitLock));
        ServiceRegistryPath.Length = ServiceRegistryPath.MaximumLength = (USHORT)(kServiceKey.size() * 2);
        ServiceRegistryPath.Buffer = (PWCH)kServiceKey.data();
        ASSERT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        FilterMode = 0;
        WriteULongNoFence(&NetworkState, 1);
    }

    void TearDown() override
    {
        FreeReparseEntries();
        ExDeleteResourceLite(&TableLock);
        ExDeleteResourceLite(&CommitLock);
        ServiceRegistryPath = {0, 0, nullptr};
        FilterMode = 0;
    }

    static NTSTATUS Add(const std::u16string &filter, const std::u16string &reparse, USHORT flags,
                        const Bytes &sid = {}, BOOLEAN save = TRUE)
    {
        Bytes r = MakeRecord(filter, reparse, flags, sid);
        return AddReparseEntry(AsRecord(r), save);
    }

    static NTSTATUS Remove(const std::u16string &filter, USHORT flags = 0, const Bytes &sid = {})
    {
        Bytes r = MakeRecord(filter, u"", flags, sid, true);
        return RemoveReparseEntry(AsRecord(r));
    }
};

}  // namespace gvtest
