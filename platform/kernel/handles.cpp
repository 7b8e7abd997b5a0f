/*++

Module Name:

    handles.cpp

Abstract:

    The kernel handle table: registry keys and tokens.  Handle values are
    multiples of four, never reused, so a stale handle, or one closed twice,
    is always recognised; ZwClose closes a handle of either kind.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/verify.h>

#include <fltKernel.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "kernel_internal.h"

namespace
{

using standin::kernel::HandleKind;
using standin::kernel::HandleObject;

struct HandleEntry {
    HandleKind Kind;
    std::shared_ptr<HandleObject> Object;
    ACCESS_MASK GrantedAccess;
};

struct HandleTable {
    std::mutex Lock;
    std::map<ULONG_PTR, HandleEntry> Open;
    // Not reset with the table, so a handle of an earlier test never names
    // an object of a later one.
    ULONG_PTR Next = 0x1000;
};

HandleTable &Handles()
{
    static HandleTable *table = new HandleTable;
    return *table;
}

PCSTR KindName(HandleKind Kind)
{
    return Kind == HandleKind::RegistryKey ? "registry key" : "token";
}

} // namespace

namespace standin::kernel
{

HANDLE InsertHandle(HandleKind Kind, std::shared_ptr<HandleObject> Object, ACCESS_MASK GrantedAccess)
{
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    ULONG_PTR value = table.Next;
    table.Next += 4;
    table.Open.emplace(value, HandleEntry{Kind, std::move(Object), GrantedAccess});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> ReferenceHandle(HANDLE Handle, HandleKind Kind, ACCESS_MASK *GrantedAccess)
{
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    auto found = table.Open.find(reinterpret_cast<ULONG_PTR>(Handle));
    if (found == table.Open.end() || found->second.Kind != Kind) {
        return nullptr;
    }
    if (GrantedAccess != nullptr) {
        *GrantedAccess = found->second.GrantedAccess;
    }
    return found->second.Object;
}

ULONG OpenHandleCount(HandleKind Kind)
{
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    ULONG count = 0;
    for (const auto &[value, entry] : table.Open) {
        count += entry.Kind == Kind ? 1 : 0;
    }
    return count;
}

ULONG OpenHandleCountAll()
{
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    return static_cast<ULONG>(table.Open.size());
}

void DescribeHandles(std::string &Out)
{
    HandleTable &table = Handles();
    std::lock_guard guard(table.Lock);
    for (const auto &[value, entry] : table.Open) {
        char prefix[96];
        snprintf(prefix, sizeof(prefix), "handle 0x%llx (%s, access 0x%X): ", static_cast<unsigned long long>(value),
                 KindName(entry.Kind), static_cast<unsigned>(entry.GrantedAccess));
        Out += prefix;
        Out += entry.Object->Describe();
        Out += "\n";
    }
}

void ResetHandles()
{
    std::map<ULONG_PTR, HandleEntry> closed;
    HandleTable &table = Handles();
    {
        std::lock_guard guard(table.Lock);
        closed.swap(table.Open);
    }
    // The objects go away here, outside the table's lock.
}

} // namespace standin::kernel

extern "C" {

NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    STANDIN_PLATFORM_CALL();
    std::shared_ptr<HandleObject> object;
    HandleTable &table = Handles();
    {
        std::lock_guard guard(table.Lock);
        auto found = table.Open.find(reinterpret_cast<ULONG_PTR>(Handle));
        if (found != table.Open.end()) {
            object = std::move(found->second.Object);
            table.Open.erase(found);
        }
    }
    if (!object) {
        StandinReportViolation("handle", "ZwClose of %p, which is not an open handle", Handle);
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

} // extern "C"
