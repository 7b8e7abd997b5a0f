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
      - A key name has at most 255 characters and a key lies at most 512
        levels below \REGISTRY; a create beyond either fails with
        STATUS_NAME_TOO_LONG, whoever asks.
      - A key open or create that fails leaves an odd handle value, never
        an open one, in the caller's handle: the platform promises nothing
        of it, and closing it is a violation.
    Volatile keys, classes and title indexes are accepted and not kept.
    No routine here recurses over the tree (teardown, deletion, marking and
    collecting walk with a stack of their own), so a deep tree costs heap,
    not stack.

    Persistence, as the platform's lazy write-back: memory is the registry,
    and every reader sees a change at once; the database gets what changed
    at a write-back, in one transaction (journal_mode=WAL, synchronous=FULL),
    so a kill loses what was not written back and never leaves half a value.
    A write-back writes every pending change of every key, as the platform's
    flush of a key writes back the whole hive that holds it (the stand-in has
    one hive).  It runs at ZwFlushKey, every LazyFlushMs from a thread of the
    registry (which tests may hold off), when the database is closed, and
    after each direct change (the machine's and the administrator's), which
    is undone in memory when its write-back fails.  A write-back that fails
    writes nothing and keeps every change pending for the next.  While open,
    the database file is watched: found gone or replaced, it is never written
    again and every change is refused.  A new database gets 16 KiB pages, so
    a large value (the driver rewrites its whole entry list on every change)
    takes a quarter of the pages, and of the log frames, that 4 KiB pages
    would.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/pool.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include <fltKernel.h>

#include <sqlite3.h>

#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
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

constexpr ULONG DefaultLazyFlushMs = 5000;

struct Key {
    Key() = default;
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key();

    std::u16string Name;
    std::map<std::u16string, std::shared_ptr<Key>> Children; // by upper-cased name
    std::map<std::u16string, Value> Values;                  // by upper-cased name
    sqlite3_int64 DbId = 0;                                  // 0 until written back
    ULONG Depth = 0;                                         // levels below \REGISTRY
    bool Deleted = false;
    bool Dirty = false;                   // on the registry's list of keys with pending values
    std::set<std::u16string> DirtyValues; // upper-cased names of values changed since the last write-back
};

//
// A deep tree is taken apart with a stack of its own: the children of a key
// that nobody else holds are moved out before it goes, so no destructor
// runs inside another's.  A key that a handle still holds keeps its subtree
// until the handle lets go, and is then taken apart the same way.
//
Key::~Key()
{
    std::vector<std::shared_ptr<Key>> pending;
    for (auto &entry : Children) {
        pending.push_back(std::move(entry.second));
    }
    Children.clear();
    while (!pending.empty()) {
        std::shared_ptr<Key> key = std::move(pending.back());
        pending.pop_back();
        if (key && key.use_count() == 1) {
            for (auto &entry : key->Children) {
                pending.push_back(std::move(entry.second));
            }
            key->Children.clear();
        }
    }
}

// Calls Visit for Top and every key below it, without recursion.
template <typename Visitor> void ForEachInSubtree(Key &Top, Visitor &&Visit)
{
    std::vector<Key *> stack{&Top};
    while (!stack.empty()) {
        Key *key = stack.back();
        stack.pop_back();
        Visit(*key);
        for (auto &entry : key->Children) {
            stack.push_back(entry.second.get());
        }
    }
}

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
    std::mutex LifeLock; // opening, closing and resetting one at a time; taken before Lock
    std::mutex Lock;
    std::shared_ptr<Key> Root; // \REGISTRY
    sqlite3 *Db = nullptr;
    sqlite3_stmt *SetValueStatement = nullptr; // prepared once per database, kept with it
    std::array<FaultInjection, StandinRegCallKinds> Faults;
    std::array<ULONG, StandinRegCallKinds> Calls{};

    //
    // The database file as it was opened, and why it is not written any more
    // (empty while it is fine).
    //
    std::string DbPath;
    dev_t DbDevice = 0;
    ino_t DbInode = 0;
    std::string DbRefused;

    //
    // What the next write-back writes, with a database open: keys created
    // (parent and child, in the order they were made, so a parent is written
    // before its children), subtrees deleted, and keys whose values changed.
    //
    std::vector<std::pair<std::shared_ptr<Key>, std::shared_ptr<Key>>> PendingInserts;
    std::vector<std::shared_ptr<Key>> PendingDeletes;
    std::vector<std::shared_ptr<Key>> DirtyKeys;

    bool FlushIgnored = false;
    bool LazyFailureTold = false; // a failed lazy write-back is told once until one succeeds
    ULONG LazyFlushMs = DefaultLazyFlushMs;
    ULONG LazyGeneration = 0; // changes when the interval does
    bool FlusherStop = false;
    std::condition_variable FlusherWake;
    std::thread Flusher; // started and joined under LifeLock

    STANDIN_REGISTRY_REFUSAL_ROUTINE RefusalRoutine = nullptr;
    PVOID RefusalContext = nullptr;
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
    void Reset() { sqlite3_reset(Stmt); }
    sqlite3_stmt *Get() const { return Stmt; }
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

// Closes the connection with the statements kept for it.
void CloseConnection(RegistryState &State)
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

// The database rows of Top and the keys below it that were written back.
void CollectSubtree(Key &Top, std::vector<sqlite3_int64> &Ids)
{
    ForEachInSubtree(Top, [&Ids](Key &Each) {
        if (Each.DbId != 0) {
            Ids.push_back(Each.DbId);
        }
    });
}

bool DbDeleteSubtree(sqlite3 *Db, Key &Top)
{
    if (Db == nullptr) {
        return true;
    }
    std::vector<sqlite3_int64> ids;
    CollectSubtree(Top, ids);
    return InTransaction(Db, [&] {
        Statement removeValues(Db, "DELETE FROM vals WHERE key = ?");
        Statement removeKey(Db, "DELETE FROM keys WHERE id = ?");
        if (!removeValues.Ok() || !removeKey.Ok()) {
            return false;
        }
        for (sqlite3_int64 id : ids) {
            removeValues.Bind(1, id);
            removeKey.Bind(1, id);
            if (removeValues.Step() != SQLITE_DONE || removeKey.Step() != SQLITE_DONE) {
                return false;
            }
            removeValues.Reset();
            removeKey.Reset();
        }
        return true;
    });
}

void MarkDeleted(Key &Top)
{
    ForEachInSubtree(Top, [](Key &Each) { Each.Deleted = true; });
}

void UnmarkDeleted(Key &Top)
{
    ForEachInSubtree(Top, [](Key &Each) { Each.Deleted = false; });
}

//
// Words for the statuses that the registry gives, for the refusals it tells.
//
const char *StatusName(NTSTATUS Status)
{
    switch (Status) {
    case STATUS_INSUFFICIENT_RESOURCES:
        return "STATUS_INSUFFICIENT_RESOURCES";
    case STATUS_NO_MEMORY:
        return "STATUS_NO_MEMORY";
    case STATUS_ACCESS_DENIED:
        return "STATUS_ACCESS_DENIED";
    case STATUS_INVALID_PARAMETER:
        return "STATUS_INVALID_PARAMETER";
    case STATUS_INVALID_HANDLE:
        return "STATUS_INVALID_HANDLE";
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return "STATUS_OBJECT_NAME_NOT_FOUND";
    case STATUS_OBJECT_NAME_INVALID:
        return "STATUS_OBJECT_NAME_INVALID";
    case STATUS_OBJECT_PATH_SYNTAX_BAD:
        return "STATUS_OBJECT_PATH_SYNTAX_BAD";
    case STATUS_OBJECT_PATH_NOT_FOUND:
        return "STATUS_OBJECT_PATH_NOT_FOUND";
    case STATUS_KEY_DELETED:
        return "STATUS_KEY_DELETED";
    case STATUS_NAME_TOO_LONG:
        return "STATUS_NAME_TOO_LONG";
    case STATUS_REGISTRY_CORRUPT:
        return "STATUS_REGISTRY_CORRUPT";
    case STATUS_REGISTRY_IO_FAILED:
        return "STATUS_REGISTRY_IO_FAILED";
    case STATUS_UNSUCCESSFUL:
        return "STATUS_UNSUCCESSFUL";
    default:
        return "";
    }
}

// Tells the machine's routine of a refused change.
void TellRefusal(RegistryState &State, const std::string &KeyPath, const std::u16string *ValueName, NTSTATUS Status,
                 std::string Cause)
{
    if (State.RefusalRoutine == nullptr) {
        return;
    }
    if (Cause.empty()) {
        Cause = StatusName(Status);
    }
    std::string value = ValueName != nullptr ? standin::kernel::Utf16ToUtf8(*ValueName) : std::string();
    State.RefusalRoutine(State.RefusalContext, KeyPath.c_str(), ValueName != nullptr ? value.c_str() : nullptr, Status,
                         Cause.c_str());
}

//
// The database file: changes are refused once it is found gone or replaced
// (or was read-only from the start); the reason stays in DbRefused.
//
NTSTATUS CheckDatabaseFile(RegistryState &State, std::string &Cause)
{
    if (State.Db == nullptr) {
        return STATUS_SUCCESS;
    }
    if (State.DbRefused.empty()) {
        struct stat st;
        if (stat(State.DbPath.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                State.DbRefused = "the database " + State.DbPath + " is gone; changes are refused";
            }
        } else if (st.st_dev != State.DbDevice || st.st_ino != State.DbInode) {
            State.DbRefused = "the database " + State.DbPath + " was replaced by another file; changes are refused";
        }
    }
    if (!State.DbRefused.empty()) {
        Cause = State.DbRefused;
        return STATUS_REGISTRY_IO_FAILED;
    }
    return STATUS_SUCCESS;
}

// A change is made only while the database (when one is open) can take it.
NTSTATUS CheckWritable(RegistryState &State, std::string &Cause)
{
    return CheckDatabaseFile(State, Cause);
}

// The file system that holds the database takes no writes.
bool OnReadOnlyFileSystem(const std::string &Path)
{
    struct statvfs fs;
    return !Path.empty() && statvfs(Path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

// Less than a log's worth of room left where the database lies.
bool DiskNearlyFull(const std::string &Path)
{
    std::string folder = Path.substr(0, Path.rfind('/') + 1);
    struct statvfs fs;
    return !folder.empty() && statvfs(folder.c_str(), &fs) == 0 &&
           static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < 1024 * 1024;
}

// The database or its log has grown to the process's file size limit.
bool AtFileSizeLimit(const std::string &Path)
{
    struct rlimit limit;
    if (Path.empty() || getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return false;
    }
    for (const std::string &file : {Path, Path + "-wal"}) {
        struct stat st;
        if (stat(file.c_str(), &st) == 0 && static_cast<unsigned long long>(st.st_size) + 256 * 1024 >=
                                                static_cast<unsigned long long>(limit.rlim_cur)) {
            return true;
        }
    }
    return false;
}

// What SQLite's failure means, as a status and in words.
NTSTATUS HostFailure(sqlite3 *Db, const std::string &Path, int Result, std::string &Cause)
{
    int systemError = Db != nullptr ? sqlite3_system_errno(Db) : 0;
    if (systemError == EROFS || OnReadOnlyFileSystem(Path)) {
        Cause = "the database is on a read-only file system";
        return STATUS_REGISTRY_IO_FAILED;
    }
    switch (Result & 0xFF) {
    case SQLITE_FULL:
        Cause = "the disk is full";
        return STATUS_REGISTRY_IO_FAILED;
    case SQLITE_READONLY:
        Cause = "the database is read-only";
        return STATUS_REGISTRY_IO_FAILED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        Cause = "the database is damaged";
        return STATUS_REGISTRY_CORRUPT;
    case SQLITE_NOMEM:
        Cause = "no memory for the database";
        return STATUS_INSUFFICIENT_RESOURCES;
    default:
        break;
    }
    // SQLite's own record of the host's error is often gone by now; the
    // file system and the process's limit tell the usual causes.
    if (systemError == ENOSPC || systemError == EDQUOT || DiskNearlyFull(Path)) {
        Cause = "the disk is full";
    } else if (systemError == EFBIG || AtFileSizeLimit(Path)) {
        Cause = "the database file is at the size limit";
    } else if (systemError != 0) {
        Cause = std::string("the database cannot be written: ") + strerror(systemError);
    } else {
        Cause = std::string("the database cannot be written: ") + sqlite3_errstr(Result);
    }
    return STATUS_REGISTRY_IO_FAILED;
}

bool CallFails(RegistryState &State, STANDIN_REGISTRY_CALL Call, NTSTATUS &Status);

//
// Records the changes for the next write-back.
//
void PendValue(RegistryState &State, const std::shared_ptr<Key> &Owner, const std::u16string &UpperName)
{
    if (State.Db == nullptr) {
        return;
    }
    Owner->DirtyValues.insert(UpperName);
    if (!Owner->Dirty) {
        Owner->Dirty = true;
        State.DirtyKeys.push_back(Owner);
    }
}

void ForgetPending(RegistryState &State)
{
    for (const auto &key : State.DirtyKeys) {
        key->Dirty = false;
        key->DirtyValues.clear();
    }
    State.DirtyKeys.clear();
    State.PendingInserts.clear();
    State.PendingDeletes.clear();
}

bool AnythingPending(const RegistryState &State)
{
    return !State.DirtyKeys.empty() || !State.PendingInserts.empty() || !State.PendingDeletes.empty();
}

//
// Writes every pending change in one transaction.  On failure nothing is
// written, every change stays pending and Cause says why.
//
NTSTATUS WriteBack(RegistryState &State, std::string &Cause)
{
    if (State.Db == nullptr) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = CheckDatabaseFile(State, Cause);
    if (!NT_SUCCESS(status) || !AnythingPending(State)) {
        return status;
    }
    NTSTATUS injected;
    if (CallFails(State, StandinRegWriteBack, injected)) {
        return injected;
    }
    sqlite3 *db = State.Db;
    int result = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) {
        return HostFailure(db, State.DbPath, result, Cause);
    }
    std::vector<Key *> numbered; // keys given their row here, unnumbered again on failure
    bool ok = true;
    bool outOfMemory = false;
    // Memory that runs out part-way fails the write-back like any other
    // failure: rolled back, every change kept pending.
    try {
        numbered.reserve(State.PendingInserts.size());
        for (const auto &top : State.PendingDeletes) {
            if (ok && top->Deleted) {
                ok = DbDeleteSubtree(db, *top);
            }
        }
        for (const auto &[parent, child] : State.PendingInserts) {
            if (!ok) {
                break;
            }
            if (child->Deleted || child->DbId != 0) {
                continue;
            }
            if (parent->DbId == 0) {
                ok = false;
                Cause = "a key's parent has no row in the database";
                break;
            }
            ok = DbInsertKey(db, parent->DbId, *child);
            if (ok) {
                numbered.push_back(child.get());
            }
        }
        for (const auto &key : State.DirtyKeys) {
            if (!ok) {
                break;
            }
            if (key->Deleted || key->DbId == 0) {
                continue;
            }
            for (const std::u16string &upper : key->DirtyValues) {
                auto found = key->Values.find(upper);
                ok = found != key->Values.end() ? DbSetValue(State, *key, upper, found->second)
                                                : DbDeleteValue(db, *key, upper);
                if (!ok) {
                    break;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        ok = false;
        outOfMemory = true;
        Cause = "no memory for the write-back";
    }
    result = ok ? sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) : sqlite3_errcode(db);
    if (!ok || result != SQLITE_OK) {
        if (result == SQLITE_OK) {
            result = SQLITE_ERROR;
        }
        std::string hostCause;
        status = outOfMemory ? STATUS_INSUFFICIENT_RESOURCES : HostFailure(db, State.DbPath, result, hostCause);
        if (Cause.empty()) {
            Cause = hostCause;
        }
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        for (Key *key : numbered) {
            key->DbId = 0;
        }
        return status;
    }
    ForgetPending(State);
    return STATUS_SUCCESS;
}

//
// Closes the database, writing back first what is pending unless the close
// is a power cut.
//
void CloseDatabase(RegistryState &State, bool WriteBackFirst)
{
    if (State.Db != nullptr && WriteBackFirst) {
        std::string cause;
        NTSTATUS status = WriteBack(State, cause);
        if (!NT_SUCCESS(status)) {
            TellRefusal(State, "\\REGISTRY", nullptr, status,
                        "the write-back at close, whose changes are lost: " +
                            (cause.empty() ? std::string(StatusName(status)) : cause));
        }
    }
    ForgetPending(State);
    CloseConnection(State);
    State.DbPath.clear();
    State.DbRefused.clear();
}

//
// The lazy write-back: every LazyFlushMs, unless held off.  A failure is
// told once, until a write-back succeeds again.
//
void LazyFlushLoop(RegistryState &State)
{
    std::unique_lock guard(State.Lock);
    while (!State.FlusherStop) {
        ULONG generation = State.LazyGeneration;
        auto changed = [&State, generation] { return State.FlusherStop || State.LazyGeneration != generation; };
        if (State.LazyFlushMs == 0) {
            State.FlusherWake.wait(guard, changed);
            continue;
        }
        if (State.FlusherWake.wait_for(guard, std::chrono::milliseconds(State.LazyFlushMs), changed)) {
            continue;
        }
        std::string cause;
        NTSTATUS status = WriteBack(State, cause);
        if (NT_SUCCESS(status)) {
            State.LazyFailureTold = false;
        } else if (!State.LazyFailureTold) {
            State.LazyFailureTold = true;
            TellRefusal(State, "\\REGISTRY", nullptr, status,
                        "the lazy write-back, which will be tried again: " +
                            (cause.empty() ? std::string(StatusName(status)) : cause));
        }
    }
}

//
// Closes the database (writing back first unless the close is a power cut)
// and puts Root, or a fresh root, in place of the tree.  Under LifeLock and
// Lock, the lazy write-back stopped.
//
void ReplaceTree(RegistryState &State, bool WriteBackFirst, std::shared_ptr<Key> Root)
{
    CloseDatabase(State, WriteBackFirst);
    MarkDeleted(*State.Root);
    State.Root = Root ? std::move(Root) : NewRoot();
}

// Under LifeLock, without Lock.
NTSTATUS StartFlusher(RegistryState &State)
{
    try {
        State.Flusher = std::thread(LazyFlushLoop, std::ref(State));
    } catch (const std::system_error &) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Under LifeLock, without Lock.
void StopFlusher(RegistryState &State)
{
    if (!State.Flusher.joinable()) {
        return;
    }
    {
        std::lock_guard guard(State.Lock);
        State.FlusherStop = true;
    }
    State.FlusherWake.notify_all();
    State.Flusher.join();
    std::lock_guard guard(State.Lock);
    State.FlusherStop = false;
}

//
// Changes, under the registry's lock.
//

// Creates the child of Parent named Name, or finds it; Created tells which.
NTSTATUS CreateChild(RegistryState &State, const std::shared_ptr<Key> &Parent, const std::u16string &Name,
                     std::shared_ptr<Key> &Child, bool *Created, std::string &Cause)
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
    if (Name.size() > STANDIN_REGISTRY_MAX_KEY_NAME) {
        Cause = "a key name of " + std::to_string(Name.size()) + " characters, more than 255";
        return STATUS_NAME_TOO_LONG;
    }
    if (Parent->Depth + 1 > STANDIN_REGISTRY_MAX_DEPTH) {
        Cause = "a key more than 512 levels below \\REGISTRY";
        return STATUS_NAME_TOO_LONG;
    }
    NTSTATUS status = CheckWritable(State, Cause);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto key = std::make_shared<Key>();
    key->Name = Name;
    key->Depth = Parent->Depth + 1;
    Parent->Children.emplace(upper, key);
    if (State.Db != nullptr) {
        State.PendingInserts.emplace_back(Parent, key);
    }
    Child = key;
    if (Created != nullptr) {
        *Created = true;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreatePath(RegistryState &State, const std::vector<std::u16string> &Components, std::shared_ptr<Key> &Result,
                    std::string &Cause)
{
    std::shared_ptr<Key> key = State.Root;
    for (const auto &component : Components) {
        std::shared_ptr<Key> child;
        NTSTATUS status = CreateChild(State, key, component, child, nullptr, Cause);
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
        std::string cause;
        CreatePath(State, components, key, cause);
    }
}

NTSTATUS SetValue(RegistryState &State, const std::shared_ptr<Key> &Owner, std::u16string_view Name, ULONG Type,
                  const void *Data, ULONG Size, std::string &Cause)
{
    NTSTATUS status = CheckWritable(State, Cause);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Value value;
    value.Name = Name;
    value.Type = Type;
    value.Data.assign(static_cast<const UCHAR *>(Data), static_cast<const UCHAR *>(Data) + Size);
    std::u16string upper = UpcaseString(Name);
    PendValue(State, Owner, upper);
    Owner->Values[upper] = std::move(value);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(RegistryState &State, const std::shared_ptr<Key> &Owner, std::u16string_view Name,
                     std::string &Cause)
{
    std::u16string upper = UpcaseString(Name);
    auto found = Owner->Values.find(upper);
    if (found == Owner->Values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    NTSTATUS status = CheckWritable(State, Cause);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PendValue(State, Owner, upper);
    Owner->Values.erase(found);
    return STATUS_SUCCESS;
}

// Deletes the child of Parent found at Child (with its subtree).
NTSTATUS DeleteChild(RegistryState &State, const std::shared_ptr<Key> &Parent,
                     std::map<std::u16string, std::shared_ptr<Key>>::iterator Child, std::string &Cause)
{
    NTSTATUS status = CheckWritable(State, Cause);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::shared_ptr<Key> child = Child->second;
    MarkDeleted(*child);
    Parent->Children.erase(Child);
    if (State.Db != nullptr) {
        State.PendingDeletes.push_back(child);
    }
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

// A clean restart of the stand-in: what is pending is written back first.
void ResetRegistry()
{
    RegistryState &state = Registry();
    std::lock_guard life(state.LifeLock);
    StopFlusher(state);
    std::lock_guard guard(state.Lock);
    ReplaceTree(state, true, nullptr);
    EnsureBaseKeys(state);
    state.Faults = {};
    state.Calls = {};
    state.FlushIgnored = false;
    state.LazyFailureTold = false;
    state.LazyFlushMs = DefaultLazyFlushMs;
    state.LazyGeneration++;
    state.RefusalRoutine = nullptr;
    state.RefusalContext = nullptr;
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
            std::string cause;
            DeleteValue(state, Current, name, cause);
        }
    }
    return status;
}

} // namespace

extern "C" {

// The value a key open or create that fails leaves in the caller's handle:
// the platform promises nothing of it then, and an odd value is never an
// open handle, so a caller that closes it anyway (rather than the NULL it
// may have started with) is caught.
#define FAILED_OPEN_HANDLE ((HANDLE)(ULONG_PTR)0xDDDDDDDD)

static NTSTATUS CreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                          ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    UNREFERENCED_PARAMETER(CreateOptions);
    RegistryState &state = Registry();
    std::shared_ptr<Key> start;
    std::vector<std::u16string> components;
    std::string display;
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegCreateKey, injected)) {
            std::shared_ptr<Key> unused;
            std::vector<std::u16string> named;
            std::string shown = "a key";
            (void)ResolveObjectName(ObjectAttributes, unused, named, shown);
            TellRefusal(state, shown, nullptr, injected, "");
            return injected;
        }
    }
    if (KeyHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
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
            std::string cause;
            status = CreateChild(state, parent, components.back(), key, &created, cause);
            if (!NT_SUCCESS(status)) {
                TellRefusal(state, display, nullptr, status, cause);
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

NTSYSAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    STANDIN_PLATFORM_CALL();
    NTSTATUS status =
        CreateKey(KeyHandle, DesiredAccess, ObjectAttributes, TitleIndex, Class, CreateOptions, Disposition);
    if (!NT_SUCCESS(status) && KeyHandle != nullptr) {
        *KeyHandle = FAILED_OPEN_HANDLE;
    }
    return status;
}

static NTSTATUS OpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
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

NTSYSAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    STANDIN_PLATFORM_CALL();
    NTSTATUS status = OpenKey(KeyHandle, DesiredAccess, ObjectAttributes);
    if (!NT_SUCCESS(status) && KeyHandle != nullptr) {
        *KeyHandle = FAILED_OPEN_HANDLE;
    }
    return status;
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

namespace
{

// The path of a key handle for a refusal told after an injected failure,
// without judging the handle (the call has not looked at it yet).
std::string HandlePathForRefusal(HANDLE Handle)
{
    auto object =
        std::static_pointer_cast<KeyHandle>(standin::kernel::ReferenceHandle(Handle, HandleKind::RegistryKey, nullptr));
    return object ? object->Path : std::string("a key handle");
}

// The name of a value for a refusal, read as the call reads it.
std::u16string ValueNameForRefusal(PCUNICODE_STRING Name)
{
    std::u16string text;
    return CountedName(Name, text) ? text : std::u16string();
}

} // namespace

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
            std::u16string name = ValueNameForRefusal(ValueName);
            TellRefusal(state, HandlePathForRefusal(KeyHandle), &name, injected, "");
            return injected;
        }
    }
    ACCESS_MASK access = 0;
    auto handle = ReferenceKey(KeyHandle, "ZwSetValueKey", access);
    if (!handle) {
        return STATUS_INVALID_HANDLE;
    }
    if ((access & KEY_SET_VALUE) == 0) {
        std::u16string name = ValueNameForRefusal(ValueName);
        std::lock_guard guard(state.Lock);
        TellRefusal(state, handle->Path, &name, STATUS_ACCESS_DENIED, "");
        return STATUS_ACCESS_DENIED;
    }
    std::u16string name;
    if (!CountedName(ValueName, name) || (Data == nullptr && DataSize != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(state.Lock);
    NTSTATUS status;
    std::string cause;
    if (handle->Node->Deleted) {
        status = STATUS_KEY_DELETED;
    } else {
        status = SetValue(state, handle->Node, name, Type, Data, DataSize, cause);
    }
    if (!NT_SUCCESS(status)) {
        TellRefusal(state, handle->Path, &name, status, cause);
    }
    return status;
}

NTSYSAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    STANDIN_PLATFORM_CALL();
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegDeleteValueKey, injected)) {
            std::u16string name = ValueNameForRefusal(ValueName);
            TellRefusal(state, HandlePathForRefusal(KeyHandle), &name, injected, "");
            return injected;
        }
    }
    ACCESS_MASK access = 0;
    auto handle = ReferenceKey(KeyHandle, "ZwDeleteValueKey", access);
    if (!handle) {
        return STATUS_INVALID_HANDLE;
    }
    if ((access & KEY_SET_VALUE) == 0) {
        std::u16string name = ValueNameForRefusal(ValueName);
        std::lock_guard guard(state.Lock);
        TellRefusal(state, handle->Path, &name, STATUS_ACCESS_DENIED, "");
        return STATUS_ACCESS_DENIED;
    }
    std::u16string name;
    if (!CountedName(ValueName, name)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard guard(state.Lock);
    NTSTATUS status;
    std::string cause;
    if (handle->Node->Deleted) {
        status = STATUS_KEY_DELETED;
    } else {
        status = DeleteValue(state, handle->Node, name, cause);
    }
    // A value that is not there changes nothing: no refusal.
    if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_NOT_FOUND) {
        TellRefusal(state, handle->Path, &name, status, cause);
    }
    return status;
}

//
// Writes back every pending change (the stand-in's one hive), not only the
// key's; with the test switch StandinRegistryIgnoreFlush it writes nothing.
//
NTSYSAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle)
{
    STANDIN_PLATFORM_CALL();
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        NTSTATUS injected;
        if (CallFails(state, StandinRegFlushKey, injected)) {
            TellRefusal(state, HandlePathForRefusal(KeyHandle), nullptr, injected, "");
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
    if (state.FlushIgnored) {
        return STATUS_SUCCESS;
    }
    std::string cause;
    NTSTATUS status = WriteBack(state, cause);
    if (!NT_SUCCESS(status)) {
        TellRefusal(state, handle->Path, nullptr, status, cause);
    }
    return status;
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

namespace
{

// SQLite's own check of every page; FALSE with the first complaint.
bool QuickCheck(sqlite3 *Db, std::string &Complaint)
{
    Statement check(Db, "PRAGMA quick_check(1)");
    if (!check.Ok()) {
        Complaint = sqlite3_errmsg(Db);
        return false;
    }
    int result = check.Step();
    if (result != SQLITE_ROW) {
        Complaint = sqlite3_errmsg(Db);
        return false;
    }
    const unsigned char *text = sqlite3_column_text(check.Get(), 0);
    std::string answer = text != nullptr ? reinterpret_cast<const char *>(text) : "";
    if (answer != "ok") {
        Complaint = answer;
        return false;
    }
    return true;
}

bool HasTable(sqlite3 *Db, const char *Name)
{
    Statement find(Db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    if (!find.Ok()) {
        return false;
    }
    sqlite3_bind_text(find.Get(), 1, Name, -1, SQLITE_STATIC);
    return find.Step() == SQLITE_ROW;
}

} // namespace

NTSTATUS StandinRegistryOpenDatabase(PCSTR Path)
{
    return StandinRegistryOpenDatabaseEx(Path, 0);
}

NTSTATUS StandinRegistryOpenDatabaseEx(PCSTR Path, ULONG Flags)
{
    if (Path == nullptr || (Flags & ~static_cast<ULONG>(STANDIN_REGISTRY_OPEN_EXISTING)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    bool existing = (Flags & STANDIN_REGISTRY_OPEN_EXISTING) != 0;
    struct stat before;
    bool present = stat(Path, &before) == 0;
    if (present && !S_ISREG(before.st_mode)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (existing && (!present || before.st_size == 0)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(Path, &db, SQLITE_OPEN_READWRITE | (existing ? 0 : SQLITE_OPEN_CREATE), nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return STATUS_UNSUCCESSFUL;
    }
    sqlite3_busy_timeout(db, 5000);
    std::string complaint;
    if (present && before.st_size != 0 && !QuickCheck(db, complaint)) {
        sqlite3_close(db);
        return STATUS_REGISTRY_CORRUPT;
    }
    bool tables = HasTable(db, "keys") && HasTable(db, "vals");
    if (existing && !tables) {
        sqlite3_close(db);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const char *setup =
        "PRAGMA page_size=16384;"
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, uname BLOB NOT NULL, name BLOB NOT NULL,"
        " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, uname));";
    bool readOnly = false;
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        // A database that cannot be written still serves reads, and refuses
        // every change.
        readOnly = tables && (sqlite3_errcode(db) & 0xFF) == SQLITE_READONLY;
        if (!readOnly) {
            sqlite3_close(db);
            return STATUS_UNSUCCESSFUL;
        }
    }
    readOnly = readOnly || sqlite3_db_readonly(db, "main") == 1;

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
    if (existing && keys.empty()) {
        sqlite3_close(db);
        return STATUS_OBJECT_NAME_NOT_FOUND;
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
    if (root) {
        // Each key's depth, from the root down, without recursion.
        std::vector<Key *> stack{root.get()};
        while (!stack.empty()) {
            Key *key = stack.back();
            stack.pop_back();
            for (auto &entry : key->Children) {
                entry.second->Depth = key->Depth + 1;
                stack.push_back(entry.second.get());
            }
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
    keys.clear();
    if (!root) {
        if (readOnly) {
            sqlite3_close(db);
            return STATUS_REGISTRY_IO_FAILED;
        }
        root = NewRoot();
        if (!DbInsertKey(db, 0, *root)) {
            sqlite3_close(db);
            return STATUS_UNSUCCESSFUL;
        }
    }
    struct stat opened;
    if (stat(Path, &opened) != 0) {
        sqlite3_close(db);
        return STATUS_UNSUCCESSFUL;
    }

    RegistryState &state = Registry();
    std::lock_guard life(state.LifeLock);
    StopFlusher(state);
    {
        std::lock_guard guard(state.Lock);
        ReplaceTree(state, true, root);
        state.Db = db;
        state.DbPath = Path;
        state.DbDevice = opened.st_dev;
        state.DbInode = opened.st_ino;
        if (readOnly) {
            state.DbRefused = "the database " + state.DbPath + " is read-only; changes are refused";
        }
        EnsureBaseKeys(state);
        std::string cause;
        (void)WriteBack(state, cause); // what fails here is written back later
    }
    NTSTATUS status = StartFlusher(state);
    if (!NT_SUCCESS(status)) {
        std::lock_guard guard(state.Lock);
        CloseDatabase(state, true);
    }
    return status;
}

VOID StandinRegistryCloseDatabase(VOID)
{
    RegistryState &state = Registry();
    std::lock_guard life(state.LifeLock);
    StopFlusher(state);
    std::lock_guard guard(state.Lock);
    CloseDatabase(state, true);
}

VOID StandinRegistryCutPower(VOID)
{
    RegistryState &state = Registry();
    std::lock_guard life(state.LifeLock);
    StopFlusher(state);
    std::lock_guard guard(state.Lock);
    ReplaceTree(state, false, nullptr);
    EnsureBaseKeys(state);
}

VOID StandinRegistrySetLazyFlush(ULONG IntervalMs)
{
    RegistryState &state = Registry();
    {
        std::lock_guard guard(state.Lock);
        state.LazyFlushMs = IntervalMs;
        state.LazyGeneration++;
    }
    state.FlusherWake.notify_all();
}

VOID StandinRegistryIgnoreFlush(BOOLEAN Ignore)
{
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    state.FlushIgnored = Ignore != FALSE;
}

ULONG StandinRegistryPendingKeyCount(VOID)
{
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    std::set<const Key *> keys;
    for (const auto &key : state.DirtyKeys) {
        keys.insert(key.get());
    }
    for (const auto &entry : state.PendingInserts) {
        keys.insert(entry.second.get());
    }
    for (const auto &key : state.PendingDeletes) {
        keys.insert(key.get());
    }
    return static_cast<ULONG>(keys.size());
}

VOID StandinRegistrySetRefusalRoutine(STANDIN_REGISTRY_REFUSAL_ROUTINE Routine, PVOID Context)
{
    RegistryState &state = Registry();
    std::lock_guard guard(state.Lock);
    state.RefusalRoutine = Routine;
    state.RefusalContext = Context;
}

namespace
{

NTSTATUS ApplyLocked(RegistryState &State, const STANDIN_REGISTRY_CHANGE *Changes, ULONG Count, PULONG FailedChange);

} // namespace

NTSTATUS StandinRegistryCreateKey(PCWSTR KeyPath)
{
    if (KeyPath == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    STANDIN_REGISTRY_CHANGE change = {StandinRegChangeCreateKey, KeyPath, nullptr, 0, nullptr, 0};
    return StandinRegistryApplyChanges(&change, 1, nullptr);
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
    if (!Walk(state.Root, components, components.size())) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    STANDIN_REGISTRY_CHANGE change = {StandinRegChangeDeleteKey, KeyPath, nullptr, 0, nullptr, 0};
    return ApplyLocked(state, &change, 1, nullptr);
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
    STANDIN_REGISTRY_CHANGE change = {StandinRegChangeSetValue, KeyPath, ValueName, Type, Data, Size};
    return StandinRegistryApplyChanges(&change, 1, nullptr);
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
    if (!key || key->Values.find(UpcaseString(ValueName)) == key->Values.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    STANDIN_REGISTRY_CHANGE change = {StandinRegChangeDeleteValue, KeyPath, ValueName, 0, nullptr, 0};
    return ApplyLocked(state, &change, 1, nullptr);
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
// One change of a list, made in memory under the registry's lock; what it
// did goes on Undo, so that a later failure (of another change, or of the
// write-back) can put memory back as it was.  Cause tells why it failed,
// where there is more to tell than the status.
//
//
// The key the last change of a list reached, by the very KeyPath pointer it
// was given: a list whose changes share one path string (an import's values
// under one key line) resolves the path once, not once per value, so a long
// key path costs its length once.  Any key deletion forgets it.
//
struct LAST_KEY {
    PCWSTR KeyPath = nullptr;
    std::shared_ptr<Key> Reached;
};

NTSTATUS SetValueOfKey(RegistryState &State, const std::shared_ptr<Key> &key, const STANDIN_REGISTRY_CHANGE &Change,
                       std::vector<std::function<void()>> &Undo, std::string &Cause);

NTSTATUS ApplyOneChange(RegistryState &State, const STANDIN_REGISTRY_CHANGE &Change,
                        std::vector<std::function<void()>> &Undo, std::string &Cause, LAST_KEY &Last)
{
    if (Change.KeyPath == nullptr ||
        ((Change.Kind == StandinRegChangeSetValue || Change.Kind == StandinRegChangeDeleteValue) &&
         Change.ValueName == nullptr) ||
        (Change.Kind == StandinRegChangeSetValue && Change.Data == nullptr && Change.Size != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Change.Kind == StandinRegChangeDeleteKey) {
        Last = LAST_KEY();
    } else if (Change.Kind == StandinRegChangeSetValue && Last.Reached && Change.KeyPath == Last.KeyPath) {
        return SetValueOfKey(State, Last.Reached, Change, Undo, Cause);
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
        status = DeleteChild(State, parent, found, Cause);
        if (!NT_SUCCESS(status)) {
            return status;
        }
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
        status = DeleteValue(State, key, Change.ValueName, Cause);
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
        status = CreateChild(State, key, component, child, &created, Cause);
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
    Last.KeyPath = Change.KeyPath;
    Last.Reached = key;
    if (Change.Kind == StandinRegChangeCreateKey) {
        return STATUS_SUCCESS;
    }
    if (Change.Kind != StandinRegChangeSetValue) {
        return STATUS_INVALID_PARAMETER;
    }
    return SetValueOfKey(State, key, Change, Undo, Cause);
}

NTSTATUS SetValueOfKey(RegistryState &State, const std::shared_ptr<Key> &key, const STANDIN_REGISTRY_CHANGE &Change,
                       std::vector<std::function<void()>> &Undo, std::string &Cause)
{
    NTSTATUS status;
    std::u16string upper = UpcaseString(Change.ValueName);
    auto found = key->Values.find(upper);
    std::optional<Value> old;
    if (found != key->Values.end()) {
        old = found->second;
    }
    status = SetValue(State, key, Change.ValueName, Change.Type, Change.Data, Change.Size, Cause);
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

//
// A list of changes under the registry's lock: made in memory, then written
// back with whatever else is pending; a failure of either undoes the list.
//
NTSTATUS ApplyLocked(RegistryState &State, const STANDIN_REGISTRY_CHANGE *Changes, ULONG Count, PULONG FailedChange)
{
    std::vector<std::function<void()>> undo;
    NTSTATUS status = STATUS_SUCCESS;
    std::string cause;
    ULONG index = 0;
    LAST_KEY last;
    //
    // Memory that runs out part-way fails the change at hand, and the list
    // is undone like any other failure.
    //
    for (; index < Count && NT_SUCCESS(status); index++) {
        try {
            status = ApplyOneChange(State, Changes[index], undo, cause, last);
        } catch (const std::bad_alloc &) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        status = WriteBack(State, cause);
        if (!NT_SUCCESS(status)) {
            index = Count;
        }
    }
    if (!NT_SUCCESS(status)) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            (*it)();
        }
        if (Count == 0) {
            TellRefusal(State, "\\REGISTRY", nullptr, status, cause);
        } else {
            const STANDIN_REGISTRY_CHANGE &failed = Changes[index - 1];
            std::string keyPath = failed.KeyPath != nullptr ? standin::kernel::Utf16ToUtf8(failed.KeyPath) : "a key";
            std::u16string valueName = failed.ValueName != nullptr ? std::u16string(failed.ValueName) : u"";
            bool ofValue = failed.ValueName != nullptr &&
                           (failed.Kind == StandinRegChangeSetValue || failed.Kind == StandinRegChangeDeleteValue);
            TellRefusal(State, keyPath, ofValue ? &valueName : nullptr, status, cause);
        }
        if (FailedChange != nullptr && Count != 0) {
            *FailedChange = index - 1;
        }
    }
    return status;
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
    return ApplyLocked(state, Changes, Count, FailedChange);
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
