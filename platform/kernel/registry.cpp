/*++

Module Name:

    registry.cpp

Abstract:

    The stand-in registry: a tree of keys with typed values under \REGISTRY,
    key and value names compared without regard to case (case preserved),
    the Zw* key calls on kernel handles, RtlQueryRegistryValues, and a write
    through to an SQLite database when one is open.

    Platform rules kept here:
      - ZwCreateKey creates only the last key of a path; a missing parent
        fails with STATUS_OBJECT_NAME_NOT_FOUND.
      - Each handle carries the access it was opened for: querying needs
        KEY_QUERY_VALUE, setting and deleting values KEY_SET_VALUE.
      - RtlQueryRegistryValues with RTL_QUERY_REGISTRY_DIRECT stores a value
        of at most four bytes that is not a string straight into EntryContext;
        anything else (a string, or longer data) makes the platform take
        EntryContext for a bigger structure, which overruns a caller who gave
        a ULONG.  Without RTL_QUERY_REGISTRY_TYPECHECK the stand-in reports
        that as a violation and writes nothing.
    Volatile keys, classes and title indexes are accepted and not kept.

    Persistence: every change (key created or deleted, value set or deleted)
    is written to the database in its own transaction before the call
    returns, with journal_mode=WAL and synchronous=FULL, and only then made in
    memory; so a change that returned is on disk and a killed process never
    leaves half a value.  A new database gets 16 KiB pages, so a large value
    (the driver rewrites its whole entry list on every change) takes a
    quarter of the pages, and of the log frames, that 4 KiB pages would.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/pool.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include <fltKernel.h>

#include <sqlite3.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "kernel_internal.h"

namespace
{

using standin::kernel::HandleKind;
using standin::kernel::UpcaseString;

#define STATUS_KEY_DELETED ((NTSTATUS)0xC000017CL)

constexpr ACCESS_MASK MaximumAllowed = 0x02000000;
constexpr ACCESS_MASK GenericRead = 0x80000000;
constexpr ACCESS_MASK GenericWrite = 0x40000000;
constexpr ACCESS_MASK GenericExecute = 0x20000000;
constexpr ACCESS_MASK GenericAll = 0x10000000;

struct Value {
    std::u16string Name;
    ULONG Type = REG_NONE;
    std::vector<UCHAR> Data;
};

struct Key {
    std::u16string Name;
    std::map<std::u16string, std::shared_ptr<Key>> Children; // by upper-cased name
    std::map<std::u16string, Value> Values;                  // by upper-cased name
    sqlite3_int64 DbId = 0;
    bool Deleted = false;
};

struct KeyHandle final : standin::kernel::HandleObject {
    std::shared_ptr<Key> Node;
    std::string Path;
    std::string Describe() const override { return Path; }
};

struct FaultInjection {
    ULONG Countdown = 0;
    NTSTATUS Status = STATUS_SUCCESS;
};

struct RegistryState {
    std::mutex Lock;
    std::shared_ptr<Key> Root; // \REGISTRY
    sqlite3 *Db = nullptr;
    sqlite3_stmt *SetValueStatement = nullptr; // prepared once per database, kept with it
    std::array<FaultInjection, StandinRegCallKinds> Faults;
    std::array<ULONG, StandinRegCallKinds> Calls{};
};

const char16_t *const BaseKeys[] = {
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services",
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control",
    u"\\REGISTRY\\MACHINE\\SOFTWARE",
    u"\\REGISTRY\\USER",
};

std::shared_ptr<Key> NewRoot()
{
    auto root = std::make_shared<Key>();
    root->Name = u"REGISTRY";
    return root;
}

RegistryState &Registry();

//
// Paths.
//

// Splits a path into its components; FALSE for an empty component.
bool SplitComponents(std::u16string_view Path, std::vector<std::u16string> &Components)
{
    Components.clear();
    if (Path.empty()) {
        return true;
    }
    size_t start = 0;
    for (;;) {
        size_t end = Path.find(u'\\', start);
        std::u16string_view component = Path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (component.empty()) {
            return false;
        }
        Components.emplace_back(component);
        if (end == std::u16string_view::npos) {
            return true;
        }
        start = end + 1;
    }
}

// An absolute path \REGISTRY\...: the components below \REGISTRY.
NTSTATUS ParseAbsolutePath(std::u16string_view Path, std::vector<std::u16string> &Components)
{
    if (Path.empty() || Path[0] != u'\\') {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    if (!SplitComponents(Path.substr(1), Components) || Components.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (UpcaseString(Components[0]) != u"REGISTRY") {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    Components.erase(Components.begin());
    return STATUS_SUCCESS;
}

std::string JoinPath(const std::vector<std::u16string> &Components)
{
    std::u16string path = u"\\REGISTRY";
    for (const auto &component : Components) {
        path += u'\\';
        path += component;
    }
    return standin::kernel::Utf16ToUtf8(path);
}

// Walks Count components from Start; nullptr when one is missing.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> Start, const std::vector<std::u16string> &Components, size_t Count)
{
    std::shared_ptr<Key> key = std::move(Start);
    for (size_t i = 0; i < Count && key; i++) {
        auto found = key->Children.find(UpcaseString(Components[i]));
        key = found != key->Children.end() ? found->second : nullptr;
    }
    return key;
}

//
// The database.  Keys are rows (id, parent, name) with the root's parent 0;
// values are rows (key, upper-cased name, name, type, data).  Names are
// UTF-16 bytes, so they come back exactly as they were written.
//

class Statement
{
public:
    Statement(sqlite3 *Db, const char *Sql) { sqlite3_prepare_v2(Db, Sql, -1, &Stmt, nullptr); }
    ~Statement() { sqlite3_finalize(Stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool Ok() const { return Stmt != nullptr; }
    void Bind(int Index, sqlite3_int64 Value) { sqlite3_bind_int64(Stmt, Index, Value); }
    void Bind(int Index, const void *Data, size_t Size)
    {
        static const UCHAR empty = 0;
        sqlite3_bind_blob(Stmt, Index, Size != 0 ? Data : &empty, static_cast<int>(Size), SQLITE_TRANSIENT);
    }
    void Bind(int Index, const std::u16string &Text) { Bind(Index, Text.data(), Text.size() * sizeof(char16_t)); }
    int Step() { return sqlite3_step(Stmt); }
    sqlite3_int64 Int(int Column) { return sqlite3_column_int64(Stmt, Column); }
    std::vector<UCHAR> Blob(int Column)
    {
        const UCHAR *data = static_cast<const UCHAR *>(sqlite3_column_blob(Stmt, Column));
        int size = sqlite3_column_bytes(Stmt, Column);
        return data != nullptr ? std::vector<UCHAR>(data, data + size) : std::vector<UCHAR>();
    }
    std::u16string Text(int Column)
    {
        std::vector<UCHAR> bytes = Blob(Column);
        std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
        memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
        return text;
    }

private:
    sqlite3_stmt *Stmt = nullptr;
};

// One change in one transaction; FALSE (and nothing written) on failure.
// Inside a transaction that is open already (a list of changes made as one)
// the change joins it, and the one who opened it commits or rolls back.
template <typename Change> bool InTransaction(sqlite3 *Db, Change &&Body)
{
    if (sqlite3_get_autocommit(Db) == 0) {
        return Body();
    }
    if (sqlite3_exec(Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    if (!Body() || sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(Db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}

bool DbInsertKey(sqlite3 *Db, sqlite3_int64 ParentId, Key &Child)
{
    if (Db == nullptr) {
        return true;
    }
    sqlite3_int64 id = 0;
    bool ok = InTransaction(Db, [&] {
        Statement insert(Db, "INSERT INTO keys(parent, name) VALUES(?, ?)");
        if (!insert.Ok()) {
            return false;
        }
        insert.Bind(1, ParentId);
        insert.Bind(2, Child.Name);
        if (insert.Step() != SQLITE_DONE) {
            return false;
        }
        id = sqlite3_last_insert_rowid(Db);
        return true;
    });
    if (ok) {
        Child.DbId = id;
    }
    return ok;
}

// A value is written on every save of the driver's entries, which rewrites
// the whole value: the statement is prepared once per database, and the data
// is bound without a copy.  A value that exists is updated rather than
// deleted and inserted again, so SQLite writes a value of the same size over
// the old one in place, and only the pages whose bytes changed go into the
// log (an entry's new flags change one page of the driver's entry list).
bool DbSetValue(RegistryState &State, const Key &Owner, const std::u16string &UpperName, const Value &NewValue)
{
    sqlite3 *Db = State.Db;
    if (Db == nullptr) {
        return true;
    }
    if (State.SetValueStatement == nullptr &&
        sqlite3_prepare_v3(Db,
                           "INSERT INTO vals(key, uname, name, type, data) VALUES(?, ?, ?, ?, ?)"
                           " ON CONFLICT(key, uname) DO UPDATE SET name = excluded.name, type = excluded.type,"
                           " data = excluded.data",
                           -1, SQLITE_PREPARE_PERSISTENT, &State.SetValueStatement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(State.SetValueStatement);
        State.SetValueStatement = nullptr;
        return false;
    }
    sqlite3_stmt *insert = State.SetValueStatement;
    static const UCHAR empty = 0;
    bool ok = InTransaction(Db, [&] {
        sqlite3_bind_int64(insert, 1, Owner.DbId);
        sqlite3_bind_blob(insert, 2, UpperName.data(), static_cast<int>(UpperName.size() * sizeof(char16_t)),
                          SQLITE_STATIC);
        sqlite3_bind_blob(insert, 3, NewValue.Name.empty() ? static_cast<const void *>(&empty) : NewValue.Name.data(),
                          static_cast<int>(NewValue.Name.size() * sizeof(char16_t)), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, static_cast<sqlite3_int64>(NewValue.Type));
        sqlite3_bind_blob(insert, 5, NewValue.Data.empty() ? &empty : NewValue.Data.data(),
                          static_cast<int>(NewValue.Data.size()), SQLITE_STATIC);
        bool done = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
        return done;
    });
    return ok;
}

// Closes the database with the statements kept for it.
void CloseDatabase(RegistryState &State)
{
    sqlite3_finalize(State.SetValueStatement);
    State.SetValueStatement = nullptr;
    if (State.Db != nullptr) {
        sqlite3_close(State.Db);
        State.Db = nullptr;
    }
}

bool DbDeleteValue(sqlite3 *Db, const Key &Owner, const std::u16string &UpperName)
{
    if (Db == nullptr) {
        return true;
    }
    return InTransaction(Db, [&] {
        Statement remove(Db, "DELETE FROM vals WHERE key = ? AND uname = ?");
        if (!remove.Ok()) {
            return false;
        }
        remove.Bind(1, Owner.DbId);
        remove.Bind(2, UpperName);
        return remove.Step() == SQLITE_DONE;
    });
}

void CollectSubtree(const Key &Top, std::vector<sqlite3_int64> &Ids)
{
    Ids.push_back(Top.DbId);
    for (const auto &[name, child] : Top.Children) {
        CollectSubtree(*child, Ids);
    }
}

bool DbDeleteSubtree(sqlite3 *Db, const Key &Top)
{
    if (Db == nullptr) {
        return true;
    }
    std::vector<sqlite3_int64> ids;
    CollectSubtree(Top, ids);
    return InTransaction(Db, [&] {
        for (sqlite3_int64 id : ids) {
            Statement removeValues(Db, "DELETE FROM vals WHERE key = ?");
            Statement removeKey(Db, "DELETE FROM keys WHERE id = ?");
            removeValues.Bind(1, id);
            removeKey.Bind(1, id);
            if (!removeValues.Ok() || !removeKey.Ok() || removeValues.Step() != SQLITE_DONE ||
                removeKey.Step() != SQLITE_DONE) {
                return false;
            }
        }
        return true;
    });
}

void MarkDeleted(Key &Top)
{
    Top.Deleted = true;
    for (auto &[name, child] : Top.Children) {
        MarkDeleted(*child);
    }
}

void UnmarkDeleted(Key &Top)
{
    Top.Deleted = false;
    for (auto &[name, child] : Top.Children) {
        UnmarkDeleted(*child);
    }
}

//
// Changes, under the registry's lock.
//

// Creates the child of Parent named Name, or finds it; Created tells which.
NTSTATUS CreateChild(RegistryState &State, const std::shared_ptr<Key> &Parent, const std::u16string &Name,
                     std::shared_ptr<Key> &Child, bool *Created)
{
    std::u16string upper = UpcaseString(Name);
    auto found = Parent->Children.find(upper);
    if (found != Parent->Children.end()) {
        Child = found->second;
        if (Created != nullptr) {
            *Created = false;
        }
        return STATUS_SUCCESS;
    }
    auto key = std::make_shared<Key>();
    key->Name = Name;
    if (!DbInsertKey(State.Db, Parent->DbId, *key)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Parent->Children.emplace(upper, key);
    Child = key;
    if (Created != nullptr) {
        *Created = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreatePath(RegistryState &State, const std::vector<std::u16string> &Components, std::shared_ptr<Key> &Result)
{
    std::shared_ptr<Key> key = State.Root;
    for (const auto &component : Components) {
        std::shared_ptr<Key> child;
        NTSTATUS status = CreateChild(State, key, component, child, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        key = child;
    }
    Result = key;
    return STATUS_SUCCESS;
}

void EnsureBaseKeys(RegistryState &State)
{
    for (const char16_t *path : BaseKeys) {
        std::vector<std::u16string> components;
        ParseAbsolutePath(path, components);
        std::shared_ptr<Key> key;
        CreatePath(State, components, key);
    }
}

NTSTATUS SetValue(RegistryState &State, Key &Owner, std::u16string_view Name, ULONG Type, const void *Data, ULONG Size)
{
    Value value;
    value.Name = Name;
    value.Type = Type;
    value.Data.assign(static_cast<const UCHAR *>(Data), static_cast<const UCHAR *>(Data) + Size);
    std::u16string upper = UpcaseString(Name);
    if (!DbSetValue(State, Owner, upper, value)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Owner.Values[upper] = std::move(value);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(RegistryState &State, Key &Owner, std::u16string_view Name)
{
    std::u16string upper = UpcaseString(Name);
    auto found = Owner.Values.find(upper);
    if (found == Owner.Values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!DbDeleteValue(State.Db, Owner, upper)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Owner.Values.erase(found);
    return STATUS_SUCCESS;
}

//
// Calls: counts and injected failures.
//

// Counts the call; TRUE with Status set when it is to fail.
bool CallFails(RegistryState &State, STANDIN_REGISTRY_CALL Call, NTSTATUS &Status)
{
    State.Calls[Call]++;
    FaultInjection &fault = State.Faults[Call];
    if (fault.Countdown == 0 || --fault.Countdown != 0) {
        return false;
    }
    Status = fault.Status;
    return true;
}

ACCESS_MASK MapKeyAccess(ACCESS_MASK Access)
{
    if (Access & (MaximumAllowed | GenericAll)) {
        Access |= KEY_ALL_ACCESS;
    }
    if (Access & (GenericRead | GenericExecute)) {
        Access |= KEY_READ;
    }
    if (Access & GenericWrite) {
        Access |= KEY_WRITE;
    }
    return Access;
}

// A counted name as text; FALSE when its fields do not describe a buffer.
bool CountedName(PCUNICODE_STRING Name, std::u16string &Text)
{
    if (Name == nullptr || (Name->Length & 1) != 0 || Name->Length > Name->MaximumLength ||
        (Name->Buffer == nullptr && Name->Length != 0)) {
        return false;
    }
    Text.assign(Name->Buffer != nullptr ? Name->Buffer : u"", Name->Length / sizeof(WCHAR));
    return true;
}

// The key behind a handle, with the access it was opened for.
std::shared_ptr<KeyHandle> ReferenceKey(HANDLE Handle, PCSTR Routine, ACCESS_MASK &Access)
{
    auto object =
        std::static_pointer_cast<KeyHandle>(standin::kernel::ReferenceHandle(Handle, HandleKind::RegistryKey, &Access));
    if (!object) {
        StandinReportViolation("registry", "%s with %p, which is not an open key handle", Routine, Handle);
    }
    return object;
}

// Where an open or create starts and which components it walks.
NTSTATUS ResolveObjectName(POBJECT_ATTRIBUTES ObjectAttributes, std::shared_ptr<Key> &Start,
                           std::vector<std::u16string> &Components, std::string &Display)
{
    std::u16string name;
    if (ObjectAttributes == nullptr || ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES) ||
        !CountedName(ObjectAttributes->ObjectName, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectAttributes->RootDirectory != nullptr) {
        ACCESS_MASK access;
        auto root = ReferenceKey(ObjectAttributes->RootDirectory, "a key open relative to a root", access);
        if (!root) {
            return STATUS_INVALID_HANDLE;
        }
        if (!name.empty() && name[0] == u'\\') {
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        }
        if (!SplitComponents(name, Components)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        Start = root->Node;
        Display = root->Path;
        for (const auto &component : Components) {
            Display += "\\" + standin::kernel::Utf16ToUtf8(component);
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS status = ParseAbsolutePath(name, Components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Start = nullptr; // the root, taken under the lock
    Display = JoinPath(Components);
    return STATUS_SUCCESS;
}

HANDLE MakeKeyHandle(std::shared_ptr<Key> Node, std::string Path, ACCESS_MASK Access)
{
    auto object = std::make_shared<KeyHandle>();
    object->Node = std::move(Node);
    object->Path = std::move(Path);
    return standin::kernel::InsertHandle(HandleKind::RegistryKey, std::move(object), Access);
}

RegistryState &Registry()
{
    static RegistryState *state = [] {
        auto *created = new RegistryState;
        created->Root = NewRoot();
        EnsureBaseKeys(*created);
        return created;
    }();
    return *state;
}

bool IsStringType(ULONG Type)
{
    return Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ;
}

} // namespace

namespace standin::kernel
{

void ResetRegistry()
{
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    CloseDatabase(state);
    MarkDeleted(*state.Root);
    state.Root = NewRoot();
    EnsureBaseKeys(state);
    state.Faults = {};
    state.Calls = {};
}

} // namespace standin::kernel

//
// RtlQueryRegistryValues.
//

namespace
{

struct QueryValue {
    std::u16string Name;
    ULONG Type;
    std::vector<UCHAR> Data;
};

std::optional<QueryValue> SnapshotValue(const std::shared_ptr<Key> &Owner, const std::u16string &Name)
{
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    auto found = Owner->Values.find(UpcaseString(Name));
    if (Owner->Deleted || found == Owner->Values.end()) {
        return std::nullopt;
    }
    return QueryValue{found->second.Name, found->second.Type, found->second.Data};
}

std::vector<QueryValue> SnapshotValues(const std::shared_ptr<Key> &Owner)
{
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    std::vector<QueryValue> values;
    if (!Owner->Deleted) {
        for (const auto &[upper, value] : Owner->Values) {
            values.push_back(QueryValue{value.Name, value.Type, value.Data});
        }
    }
    return values;
}

NTSTATUS WriteDirect(const RTL_QUERY_REGISTRY_TABLE &Entry, ULONG Type, const UCHAR *Data, ULONG Length)
{
    bool typeChecked = (Entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
    PVOID context = Entry.EntryContext;
    if (context == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsStringType(Type) && Length <= sizeof(ULONG)) {
        memcpy(context, Data, Length);
        return STATUS_SUCCESS;
    }
    if (!typeChecked) {
        StandinReportViolation("registry",
                               "RtlQueryRegistryValues: a DIRECT entry without TYPECHECK met a value of type %u "
                               "and %u bytes, which would be written beyond a ULONG EntryContext",
                               static_cast<unsigned>(Type), static_cast<unsigned>(Length));
        return STATUS_INVALID_PARAMETER;
    }
    if (IsStringType(Type)) {
        // The EntryContext is a UNICODE_STRING; with no buffer of its own it
        // gets one from the pool, which RtlFreeUnicodeString frees.
        auto *string = static_cast<PUNICODE_STRING>(context);
        if (Length > MAXUSHORT - 1) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        USHORT length = static_cast<USHORT>(Length & ~1u);
        USHORT counted = length;
        if (Type != REG_MULTI_SZ && counted >= sizeof(WCHAR) && Data[counted - 1] == 0 && Data[counted - 2] == 0) {
            counted -= sizeof(WCHAR);
        }
        if (string->Buffer == nullptr) {
            string->Buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, length, STANDIN_RTL_STRING_TAG));
            if (string->Buffer == nullptr) {
                return STATUS_NO_MEMORY;
            }
            string->MaximumLength = length;
        } else if (string->MaximumLength < length) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(string->Buffer, Data, length);
        string->Length = counted;
        return STATUS_SUCCESS;
    }
    // Longer data: the first LONG of EntryContext is the size of the buffer
    // there.  A negative size asks for the length and type in front of the
    // data.
    LONG size;
    memcpy(&size, context, sizeof(size));
    PUCHAR buffer = static_cast<PUCHAR>(context);
    if (size < 0) {
        ULONG room = static_cast<ULONG>(-static_cast<LONGLONG>(size));
        if (room < Length + 2 * sizeof(ULONG)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(buffer, &Length, sizeof(ULONG));
        memcpy(buffer + sizeof(ULONG), &Type, sizeof(ULONG));
        memcpy(buffer + 2 * sizeof(ULONG), Data, Length);
        return STATUS_SUCCESS;
    }
    if (static_cast<ULONG>(size) < Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, Data, Length);
    return STATUS_SUCCESS;
}

NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE &Entry, std::u16string Name, ULONG Type, std::vector<UCHAR> Data,
                 PVOID Context)
{
    ULONG length = static_cast<ULONG>(Data.size());
    if (Entry.Flags & RTL_QUERY_REGISTRY_DIRECT) {
        return WriteDirect(Entry, Type, Data.data(), length);
    }
    // Routines get a terminated copy, so a string routine cannot run off.
    Data.push_back(0);
    Data.push_back(0);
    if (Type == REG_MULTI_SZ && (Entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0) {
        // One call per string of the list.
        size_t units = length / sizeof(WCHAR);
        std::u16string all(units, u'\0');
        memcpy(all.data(), Data.data(), units * sizeof(WCHAR));
        size_t start = 0;
        while (start < units && all[start] != 0) {
            size_t end = all.find(u'\0', start);
            if (end == std::u16string::npos) {
                end = units;
            }
            std::u16string one = all.substr(start, end - start);
            ULONG bytes = static_cast<ULONG>((one.size() + 1) * sizeof(WCHAR));
            NTSTATUS status = Entry.QueryRoutine(Name.data(), REG_SZ, one.data(), bytes, Context, Entry.EntryContext);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }
    return Entry.QueryRoutine(Name.data(), Type, Data.data(), length, Context, Entry.EntryContext);
}

std::vector<UCHAR> DefaultData(const RTL_QUERY_REGISTRY_TABLE &Entry, ULONG Type)
{
    const UCHAR *data = static_cast<const UCHAR *>(Entry.DefaultData);
    if (data == nullptr) {
        return {};
    }
    ULONG length = Entry.DefaultLength;
    if (length == 0 && IsStringType(Type)) {
        // The length of a terminated string (a list ends with two zeros).
        const WCHAR *text = static_cast<const WCHAR *>(Entry.DefaultData);
        size_t units = 0;
        if (Type == REG_MULTI_SZ) {
            while (text[units] != 0 || text[units + 1] != 0) {
                units++;
            }
            units += 2;
        } else {
            while (text[units] != 0) {
                units++;
            }
            units += 1;
        }
        length = static_cast<ULONG>(units * sizeof(WCHAR));
    }
    return std::vector<UCHAR>(data, data + length);
}

NTSTATUS QueryEntry(const RTL_QUERY_REGISTRY_TABLE &Entry, const std::shared_ptr<Key> &Current, PVOID Context)
{
    ULONG flags = Entry.Flags;
    bool typeChecked = (flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0;
    ULONG expectedType = Entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    ULONG defaultType = typeChecked ? (Entry.DefaultType & 0x00FFFFFF) : Entry.DefaultType;
    bool direct = (flags & RTL_QUERY_REGISTRY_DIRECT) != 0;

    if (flags & RTL_QUERY_REGISTRY_NOVALUE) {
        if (Entry.QueryRoutine != nullptr) {
            std::u16string name = Entry.Name != nullptr ? std::u16string(Entry.Name) : std::u16string();
            return Entry.QueryRoutine(Entry.Name != nullptr ? name.data() : nullptr, REG_NONE, nullptr, 0, Context,
                                      Entry.EntryContext);
        }
        return STATUS_SUCCESS;
    }
    if (!direct && Entry.QueryRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Entry.Name == nullptr) {
        // Every value of the key.
        if (direct) {
            return STATUS_INVALID_PARAMETER;
        }
        std::vector<QueryValue> values = SnapshotValues(Current);
        if (values.empty() && (flags & RTL_QUERY_REGISTRY_REQUIRED)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        for (QueryValue &value : values) {
            if (typeChecked && value.Type != expectedType) {
                return STATUS_OBJECT_TYPE_MISMATCH;
            }
            NTSTATUS status = Deliver(Entry, value.Name, value.Type, std::move(value.Data), Context);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }
    std::u16string name(Entry.Name);
    std::optional<QueryValue> value = SnapshotValue(Current, name);
    NTSTATUS status = STATUS_SUCCESS;
    if (value) {
        if (typeChecked && value->Type != expectedType) {
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        status = Deliver(Entry, value->Name, value->Type, std::move(value->Data), Context);
    } else if (flags & RTL_QUERY_REGISTRY_REQUIRED) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    } else if (defaultType != REG_NONE && Entry.DefaultData != nullptr) {
        status = Deliver(Entry, name, defaultType, DefaultData(Entry, defaultType), Context);
    }
    if (NT_SUCCESS(status) && value && (flags & RTL_QUERY_REGISTRY_DELETE)) {
        RegistryState &state = Registry();
        std::lock_guard guard(state.Lock);
        if (!Current->Deleted) {
            DeleteValue(state, *Current, name);
        }
    }
    return status;
}

} // namespace

extern "C" {

NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    STANDIN_PLATFORM_CALL();
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    UNREFERENCED_PARAMETER(CreateOptions);
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegCreateKey, injected)) {
            return injected;
        }
    }
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Key> start;
    std::vector<std::u16string> components;
    std::string display;
    NTSTATUS status = ResolveObjectName(ObjectAttributes, start, components, display);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<Key> key;
    bool created = false;
    {
        std::lock_guard guard(state.Lock);
        if (!start) {
            start = state.Root;
        }
        if (start->Deleted) {
            return STATUS_KEY_DELETED;
        }
        if (components.empty()) {
            key = start;
        } else {
            std::shared_ptr<Key> parent = Walk(start, components, components.size() - 1);
            if (!parent) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            status = CreateChild(state, parent, components.back(), key, &created);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    *KeyHandle = MakeKeyHandle(key, display, MapKeyAccess(DesiredAccess));
    if (Disposition != nullptr) {
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return STATUS_SUCCESS;
}

NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    STANDIN_PLATFORM_CALL();
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegOpenKey, injected)) {
            return injected;
        }
    }
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<Key> start;
    std::vector<std::u16string> components;
    std::string display;
    NTSTATUS status = ResolveObjectName(ObjectAttributes, start, components, display);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<Key> key;
    {
        std::lock_guard guard(state.Lock);
        if (!start) {
            start = state.Root;
        }
        if (start->Deleted) {
            return STATUS_KEY_DELETED;
        }
        key = Walk(start, components, components.size());
        if (!key) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    *KeyHandle = MakeKeyHandle(key, display, MapKeyAccess(DesiredAccess));
    return STATUS_SUCCESS;
}

NTSYSAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                                        ULONG Length, PULONG ResultLength)
{
    STANDIN_PLATFORM_CALL();
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegQueryValueKey, injected)) {
            return injected;
        }
    }
    ACCESS_MASK access = 0;
    auto handle = ReferenceKey(KeyHandle, "ZwQueryValueKey", access);
    if (!handle) {
        return STATUS_INVALID_HANDLE;
    }
    if ((access & KEY_QUERY_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    std::u16string name;
    if (ResultLength == nullptr || !CountedName(ValueName, name) ||
        KeyValueInformationClass != KeyValuePartialInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(state.Lock);
    if (handle->Node->Deleted) {
        return STATUS_KEY_DELETED;
    }
    auto found = handle->Node->Values.find(UpcaseString(name));
    if (found == handle->Node->Values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const Value &value = found->second;
    constexpr ULONG header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG dataLength = static_cast<ULONG>(value.Data.size());
    *ResultLength = header + dataLength;
    if (Length < header) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (KeyValueInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR out = static_cast<PUCHAR>(KeyValueInformation);
    ULONG fields[3] = {0, value.Type, dataLength};
    memcpy(out, fields, header);
    if (Length - header < dataLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (dataLength != 0) {
        memcpy(out + header, value.Data.data(), dataLength);
    }
    return STATUS_SUCCESS;
}

NTSYSAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                                      PVOID Data, ULONG DataSize)
{
    STANDIN_PLATFORM_CALL();
    UNREFERENCED_PARAMETER(TitleIndex);
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegSetValueKey, injected)) {
            return injected;
        }
    }
    ACCESS_MASK access = 0;
    auto handle = ReferenceKey(KeyHandle, "ZwSetValueKey", access);
    if (!handle) {
        return STATUS_INVALID_HANDLE;
    }
    if ((access & KEY_SET_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    std::u16string name;
    if (!CountedName(ValueName, name) || (Data == nullptr && DataSize != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(state.Lock);
    if (handle->Node->Deleted) {
        return STATUS_KEY_DELETED;
    }
    return SetValue(state, *handle->Node, name, Type, Data, DataSize);
}

NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    STANDIN_PLATFORM_CALL();
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegDeleteValueKey, injected)) {
            return injected;
        }
    }
    ACCESS_MASK access = 0;
    auto handle = ReferenceKey(KeyHandle, "ZwDeleteValueKey", access);
    if (!handle) {
        return STATUS_INVALID_HANDLE;
    }
    if ((access & KEY_SET_VALUE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    std::u16string name;
    if (!CountedName(ValueName, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(state.Lock);
    if (handle->Node->Deleted) {
        return STATUS_KEY_DELETED;
    }
    return DeleteValue(state, *handle->Node, name);
}

//
// Every write is committed before it returns, so a flush has nothing left to
// write; it still judges its handle as the platform does.
//
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
    STANDIN_PLATFORM_CALL();
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegFlushKey, injected)) {
            return injected;
        }
    }
    ACCESS_MASK access = 0;
    auto handle = ReferenceKey(KeyHandle, "ZwFlushKey", access);
    if (!handle) {
        return STATUS_INVALID_HANDLE;
    }
    std::lock_guard guard(state.Lock);
    if (handle->Node->Deleted) {
        return STATUS_KEY_DELETED;
    }
    return STATUS_SUCCESS;
}

NTSYSAPI NTSTATUS NTAPI RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                               PVOID Context, PVOID Environment)
{
    STANDIN_PLATFORM_CALL();
    UNREFERENCED_PARAMETER(Environment);
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegQueryRegistryValues, injected)) {
            return injected;
        }
    }
    if (QueryTable == nullptr || Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    bool optional = (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0;
    std::u16string path;
    switch (RelativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL)) {
    case RTL_REGISTRY_ABSOLUTE:
        path = Path;
        break;
    case RTL_REGISTRY_SERVICES:
        path = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";
        break;
    case RTL_REGISTRY_CONTROL:
        path = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control";
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if ((RelativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL)) != RTL_REGISTRY_ABSOLUTE && Path[0] != 0) {
        path += u'\\';
        path += Path;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(path, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<Key> top;
    {
        std::lock_guard guard(state.Lock);
        top = Walk(state.Root, components, components.size());
    }
    if (!top) {
        return optional ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    }

    // SUBKEY moves the following entries to a subkey of the top key, TOPKEY
    // back to the top key; the entries for a missing subkey are skipped
    // unless the SUBKEY entry is REQUIRED.
    std::shared_ptr<Key> current = top;
    for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable; entry->QueryRoutine != nullptr || entry->Name != nullptr;
         entry++) {
        if (entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            current = top;
            continue;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            std::vector<std::u16string> sub;
            if (entry->Name == nullptr || !SplitComponents(entry->Name, sub)) {
                return STATUS_INVALID_PARAMETER;
            }
            {
                std::lock_guard guard(state.Lock);
                current = Walk(top, sub, sub.size());
            }
            if (!current && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            continue;
        }
        if (!current) {
            continue;
        }
        status = QueryEntry(*entry, current, Context);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

//
// Controls for tests and the machine.
//

NTSTATUS StandinRegistryOpenDatabase(PCSTR Path)
{
    if (Path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(Path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return STATUS_UNSUCCESSFUL;
    }
    sqlite3_busy_timeout(db, 5000);
    const char *setup =
        "PRAGMA page_size=16384;"
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, uname BLOB NOT NULL, name BLOB NOT NULL,"
        " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, uname));";
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return STATUS_UNSUCCESSFUL;
    }

    // Load every key, then hang each below its parent.
    std::map<sqlite3_int64, std::pair<sqlite3_int64, std::shared_ptr<Key>>> keys;
    {
        Statement select(db, "SELECT id, parent, name FROM keys ORDER BY id");
        while (select.Ok() && select.Step() == SQLITE_ROW) {
            auto key = std::make_shared<Key>();
            key->DbId = select.Int(0);
            key->Name = select.Text(2);
            keys[key->DbId] = {select.Int(1), key};
        }
    }
    std::shared_ptr<Key> root;
    for (auto &[id, entry] : keys) {
        if (entry.first == 0) {
            if (!root) {
                root = entry.second;
            }
            continue;
        }
        auto parent = keys.find(entry.first);
        if (parent != keys.end()) {
            parent->second.second->Children[UpcaseString(entry.second->Name)] = entry.second;
        }
    }
    {
        Statement select(db, "SELECT key, name, type, data FROM vals");
        while (select.Ok() && select.Step() == SQLITE_ROW) {
            auto owner = keys.find(select.Int(0));
            if (owner == keys.end()) {
                continue;
            }
            Value value;
            value.Name = select.Text(1);
            value.Type = static_cast<ULONG>(select.Int(2));
            value.Data = select.Blob(3);
            owner->second.second->Values[UpcaseString(value.Name)] = std::move(value);
        }
    }
    if (!root) {
        root = NewRoot();
        if (!DbInsertKey(db, 0, *root)) {
            sqlite3_close(db);
            return STATUS_UNSUCCESSFUL;
        }
    }

    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    CloseDatabase(state);
    MarkDeleted(*state.Root);
    state.Root = root;
    state.Db = db;
    EnsureBaseKeys(state);
    return STATUS_SUCCESS;
}

VOID StandinRegistryCloseDatabase(VOID)
{
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    CloseDatabase(state);
}

NTSTATUS StandinRegistryCreateKey(PCWSTR KeyPath)
{
    if (KeyPath == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(KeyPath, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    std::shared_ptr<Key> key;
    return CreatePath(state, components, key);
}

NTSTATUS StandinRegistryDeleteKey(PCWSTR KeyPath)
{
    if (KeyPath == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(KeyPath, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // \REGISTRY and \REGISTRY\MACHINE stay.
    if (components.size() < 2) {
        return STATUS_ACCESS_DENIED;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    std::shared_ptr<Key> parent = Walk(state.Root, components, components.size() - 1);
    if (!parent) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto found = parent->Children.find(UpcaseString(components.back()));
    if (found == parent->Children.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!DbDeleteSubtree(state.Db, *found->second)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MarkDeleted(*found->second);
    parent->Children.erase(found);
    return STATUS_SUCCESS;
}

BOOLEAN StandinRegistryKeyExists(PCWSTR KeyPath)
{
    std::vector<std::u16string> components;
    if (KeyPath == nullptr || !NT_SUCCESS(ParseAbsolutePath(KeyPath, components))) {
        return FALSE;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    return Walk(state.Root, components, components.size()) ? TRUE : FALSE;
}

NTSTATUS StandinRegistrySetValue(PCWSTR KeyPath, PCWSTR ValueName, ULONG Type, const VOID *Data, ULONG Size)
{
    if (KeyPath == nullptr || ValueName == nullptr || (Data == nullptr && Size != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(KeyPath, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    std::shared_ptr<Key> key;
    status = CreatePath(state, components, key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return SetValue(state, *key, ValueName, Type, Data, Size);
}

NTSTATUS StandinRegistryQueryValue(PCWSTR KeyPath, PCWSTR ValueName, PULONG Type, VOID *Data, ULONG Size,
                                   PULONG DataSize)
{
    if (KeyPath == nullptr || ValueName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(KeyPath, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    std::shared_ptr<Key> key = Walk(state.Root, components, components.size());
    if (!key) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto found = key->Values.find(UpcaseString(ValueName));
    if (found == key->Values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const Value &value = found->second;
    ULONG length = static_cast<ULONG>(value.Data.size());
    if (Type != nullptr) {
        *Type = value.Type;
    }
    if (DataSize != nullptr) {
        *DataSize = length;
    }
    if (Size < length || (Data == nullptr && length != 0)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (length != 0) {
        memcpy(Data, value.Data.data(), length);
    }
    return STATUS_SUCCESS;
}

NTSTATUS StandinRegistryDeleteValue(PCWSTR KeyPath, PCWSTR ValueName)
{
    if (KeyPath == nullptr || ValueName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(KeyPath, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    std::shared_ptr<Key> key = Walk(state.Root, components, components.size());
    if (!key) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return DeleteValue(state, *key, ValueName);
}

NTSTATUS StandinRegistryEnumerateValues(PCWSTR KeyPath, STANDIN_REGISTRY_VALUE_ROUTINE Routine, PVOID Context)
{
    if (KeyPath == nullptr || Routine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(KeyPath, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<Key> key;
    {
        RegistryState &state = Registry();
        std::lock_guard guard(state.Lock);
        key = Walk(state.Root, components, components.size());
    }
    if (!key) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The routine runs without the registry's lock, so it may use the
    // registry itself.
    for (const QueryValue &value : SnapshotValues(key)) {
        Routine(Context, value.Name.c_str(), value.Type, value.Data.data(), static_cast<ULONG>(value.Data.size()));
    }
    return STATUS_SUCCESS;
}

NTSTATUS StandinRegistryEnumerateSubkeys(PCWSTR KeyPath, STANDIN_REGISTRY_KEY_ROUTINE Routine, PVOID Context)
{
    if (KeyPath == nullptr || Routine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(KeyPath, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<std::u16string> names;
    {
        RegistryState &state = Registry();
        std::lock_guard guard(state.Lock);
        std::shared_ptr<Key> key = Walk(state.Root, components, components.size());
        if (!key) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        for (const auto &[upper, child] : key->Children) {
            names.push_back(child->Name);
        }
    }
    // As for the values, the routine runs without the registry's lock.
    for (const std::u16string &name : names) {
        Routine(Context, name.c_str());
    }
    return STATUS_SUCCESS;
}

namespace
{

//
// One change of a list, made under the registry's lock inside the list's
// database transaction; what it did in memory goes on Undo, so that a later
// failure can put memory back as the rolled-back database has it.
//
NTSTATUS ApplyOneChange(RegistryState &State, const STANDIN_REGISTRY_CHANGE &Change,
                        std::vector<std::function<void()>> &Undo)
{
    if (Change.KeyPath == nullptr ||
        ((Change.Kind == StandinRegChangeSetValue || Change.Kind == StandinRegChangeDeleteValue) &&
         Change.ValueName == nullptr) ||
        (Change.Kind == StandinRegChangeSetValue && Change.Data == nullptr && Change.Size != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> components;
    NTSTATUS status = ParseAbsolutePath(Change.KeyPath, components);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (Change.Kind == StandinRegChangeDeleteKey) {
        if (components.size() < 2) {
            return STATUS_ACCESS_DENIED; // \REGISTRY and \REGISTRY\MACHINE stay
        }
        std::shared_ptr<Key> parent = Walk(State.Root, components, components.size() - 1);
        if (!parent) {
            return STATUS_SUCCESS;
        }
        std::u16string upper = UpcaseString(components.back());
        auto found = parent->Children.find(upper);
        if (found == parent->Children.end()) {
            return STATUS_SUCCESS;
        }
        std::shared_ptr<Key> child = found->second;
        if (!DbDeleteSubtree(State.Db, *child)) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        MarkDeleted(*child);
        parent->Children.erase(found);
        Undo.push_back([parent, upper, child] {
            UnmarkDeleted(*child);
            parent->Children.emplace(upper, child);
        });
        return STATUS_SUCCESS;
    }

    if (Change.Kind == StandinRegChangeDeleteValue) {
        std::shared_ptr<Key> key = Walk(State.Root, components, components.size());
        if (!key) {
            return STATUS_SUCCESS;
        }
        auto found = key->Values.find(UpcaseString(Change.ValueName));
        if (found == key->Values.end()) {
            return STATUS_SUCCESS;
        }
        Value old = found->second;
        status = DeleteValue(State, *key, Change.ValueName);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Undo.push_back([key, old] { key->Values[UpcaseString(old.Name)] = old; });
        return STATUS_SUCCESS;
    }

    // Create the key and the keys above it, one by one, so that each new one
    // can be taken away again.
    std::shared_ptr<Key> key = State.Root;
    for (const auto &component : components) {
        std::shared_ptr<Key> child;
        bool created = false;
        status = CreateChild(State, key, component, child, &created);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (created) {
            std::shared_ptr<Key> parent = key;
            std::u16string upper = UpcaseString(component);
            Undo.push_back([parent, upper, child] {
                MarkDeleted(*child);
                parent->Children.erase(upper);
            });
        }
        key = child;
    }
    if (Change.Kind == StandinRegChangeCreateKey) {
        return STATUS_SUCCESS;
    }
    if (Change.Kind != StandinRegChangeSetValue) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string upper = UpcaseString(Change.ValueName);
    auto found = key->Values.find(upper);
    std::optional<Value> old;
    if (found != key->Values.end()) {
        old = found->second;
    }
    status = SetValue(State, *key, Change.ValueName, Change.Type, Change.Data, Change.Size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Undo.push_back([key, upper, old] {
        if (old) {
            key->Values[upper] = *old;
        } else {
            key->Values.erase(upper);
        }
    });
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS StandinRegistryApplyChanges(const STANDIN_REGISTRY_CHANGE *Changes, ULONG Count, PULONG FailedChange)
{
    if (FailedChange != nullptr) {
        *FailedChange = 0;
    }
    if (Changes == nullptr && Count != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    if (state.Db != nullptr && sqlite3_exec(state.Db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::vector<std::function<void()>> undo;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG index = 0;
    //
    // Memory that runs out part-way fails the change at hand, and the list
    // is rolled back like any other failure.
    //
    for (; index < Count && NT_SUCCESS(status); index++) {
        try {
            status = ApplyOneChange(state, Changes[index], undo);
        } catch (const std::bad_alloc &) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status) && state.Db != nullptr &&
        sqlite3_exec(state.Db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        index = Count;
    }
    if (!NT_SUCCESS(status)) {
        if (state.Db != nullptr) {
            sqlite3_exec(state.Db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            (*it)();
        }
        if (FailedChange != nullptr) {
            *FailedChange = index - 1;
        }
    }
    return status;
}

VOID StandinRegistryFailCall(STANDIN_REGISTRY_CALL Call, ULONG N, NTSTATUS Status)
{
    if (Call < 0 || Call >= StandinRegCallKinds) {
        return;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    state.Faults[Call] = FaultInjection{N, Status};
}

ULONG StandinRegistryCallCount(STANDIN_REGISTRY_CALL Call)
{
    if (Call < 0 || Call >= StandinRegCallKinds) {
        return 0;
    }
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    return state.Calls[Call];
}

ULONG StandinRegistryOpenHandleCount(VOID)
{
    return standin::kernel::OpenHandleCount(HandleKind::RegistryKey);
}

} // extern "C"
