// The commit path under every order of two or three concurrent requests that
// the platform-call hook can force, with each registry call failing in turn
// and a power cut after every step.
//
// Each request is sent on its own thread through the port (one connection,
// as concurrent sends of one client), and is held at every ERESOURCE and
// registry call the driver makes for it.  The scheduler lets exactly one
// held request go at a time, to its next such call or to its answer, and
// explores every choice of which one goes, by running the requests again
// from the start with the choices made so far and the next one changed.  A
// request held at an acquire that another request's hold would block is not
// chosen (every lock is taken as one, which never lets a blocked acquire be
// chosen and may leave some orders of two different locks unexplored).
//
// The registry writes back only at ZwFlushKey here (the lazy write-back is
// held off), so the database file changes only at a flush: it is copied
// after every flush, and a power cut at any step is the last copy before
// it.  After the requests have their answers the database is closed, which
// writes back what was not flushed: the state after any later write-back.
// Every copy is reopened as the registry and the driver started on it; the
// table it loads is checked against what each request was told:
//   told success: the change is in the table, in what the driver loads from
//     every copy made from the answer on, and in the database as closed;
//   told failure: it is in none of them.
//
// Sizes: two requests by default (two adds; an add and a remove); with
// GORVANE_COMMIT_SCHEDULES=large also three (two adds and a remove), which
// CI runs as a step of its own.
#include "driver_test_util.h"

#include <standin/fltmgr.h>
#include <standin/port.h>
#include <standin/registry.h>
#include <standin/verify.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace gvtest;

namespace {

constexpr NTSTATUS kFault = STATUS_REGISTRY_IO_FAILED;
// A hang, not a measure of speed: a request let go reaches its next held
// call or its answer within this.
constexpr std::chrono::seconds kBound{30};

// Names as the table keeps them: in upper case.
std::u16string Upper(std::u16string text)
{
    for (char16_t &c : text) {
        if (c >= u'a' && c <= u'z') c = (char16_t)(c - 0x20);
    }
    return text;
}

// One request of a schedule, and whether its change shows in a table.
struct Change {
    const char *Name;
    Bytes Message;
    std::function<bool(const std::vector<Entry> &)> Present;
};

Change Add(const char *name, const std::u16string &filter, const std::u16string &reparse)
{
    return Change{name, Request(CMD_SET_FILTER, MakeRecord(filter, reparse, RPF_PERSISTENT)),
                  [filter = Upper(filter), reparse = Upper(reparse)](const std::vector<Entry> &table) {
                      for (const Entry &e : table) {
                          if (Upper(e.Filter) == filter && Upper(e.Reparse) == reparse &&
                              (e.Flags & RPF_PERSISTENT) != 0)
                              return true;
                      }
                      return false;
                  }};
}

// An update of a stored entry's flags; its change shows as the entry with
// exactly those flags.
Change Update(const char *name, const std::u16string &filter, const std::u16string &reparse, USHORT flags)
{
    return Change{name, Request(CMD_SET_FILTER, MakeRecord(filter, reparse, flags)),
                  [filter = Upper(filter), flags](const std::vector<Entry> &table) {
                      for (const Entry &e : table) {
                          if (Upper(e.Filter) == filter) return e.Flags == flags;
                      }
                      return false;
                  }};
}

Change Remove(const char *name, const std::u16string &filter)
{
    return Change{name, Request(CMD_REMOVE_FILTER, MakeRecord(filter, u"", 0, {}, true)),
                  [filter = Upper(filter)](const std::vector<Entry> &table) {
                      for (const Entry &e : table) {
                          if (Upper(e.Filter) == filter) return false;
                      }
                      return true;
                  }};
}

// The entries stored before the requests: a remove takes the first away, an
// update changes the second's flags.
const std::u16string kStoredFilter = u"\\srv\\c";
const std::u16string kStoredReparse = u"\\??\\C:\\c";
const std::u16string kUpdatedFilter = u"\\srv\\d";
const std::u16string kUpdatedReparse = u"\\??\\C:\\d";

// The platform calls at which a request is held: the locks and the registry
// calls that read or change what is stored (closing a handle changes
// neither).
enum class PointKind { Other, AcquireExclusive, AcquireShared, Release };

bool IsPoint(const std::string &routine, PointKind *kind)
{
    static const std::map<std::string, PointKind> points = {
        {"ExAcquireResourceExclusiveLite", PointKind::AcquireExclusive},
        {"ExAcquireResourceSharedLite", PointKind::AcquireShared},
        {"ExAcquireFastMutex", PointKind::AcquireExclusive},
        {"ExAcquireFastMutexUnsafe", PointKind::AcquireExclusive},
        {"ExReleaseResourceLite", PointKind::Release},
        {"ExReleaseFastMutex", PointKind::Release},
        {"ExReleaseFastMutexUnsafe", PointKind::Release},
        {"ZwCreateKey", PointKind::Other},
        {"ZwOpenKey", PointKind::Other},
        {"ZwQueryValueKey", PointKind::Other},
        {"ZwSetValueKey", PointKind::Other},
        {"ZwDeleteValueKey", PointKind::Other},
        {"ZwFlushKey", PointKind::Other},
    };
    auto it = points.find(routine);
    if (it == points.end()) return false;
    *kind = it->second;
    return true;
}

// Lets one held request go at a time.
class Scheduler {
public:
    explicit Scheduler(size_t count) : threads_(count) {}

    // On a request's thread, at a held call.
    void Arrive(size_t i, const char *routine, PointKind kind)
    {
        std::unique_lock<std::mutex> lock(lock_);
        Thread &t = threads_[i];
        t.Paused = true;
        t.Granted = false;
        t.At = routine;
        t.Kind = kind;
        changed_.notify_all();
        changed_.wait(lock, [&] { return t.Granted || freeRun_; });
        t.Paused = false;
        if (kind == PointKind::AcquireExclusive) t.Holds.push_back('E');
        if (kind == PointKind::AcquireShared) t.Holds.push_back('S');
        if (kind == PointKind::Release && !t.Holds.empty()) t.Holds.pop_back();
    }

    void Finish(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock_);
        threads_[i].Done = true;
        changed_.notify_all();
    }

    // Waits until every request is held (and not let go) or answered.
    bool WaitQuiet()
    {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, kBound, [&] {
            for (const Thread &t : threads_) {
                if (!t.Done && !(t.Paused && !t.Granted)) return false;
            }
            return true;
        });
    }

    bool IsDone(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_[i].Done;
    }

    bool AllDone()
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Thread &t : threads_) {
            if (!t.Done) return false;
        }
        return true;
    }

    // The held requests that can go without waiting for another's hold.
    std::vector<size_t> Runnable()
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<size_t> out;
        for (size_t i = 0; i < threads_.size(); i++) {
            const Thread &t = threads_[i];
            if (t.Done || !t.Paused) continue;
            bool othersHold = false, othersHoldExclusive = false;
            for (size_t j = 0; j < threads_.size(); j++) {
                if (j == i) continue;
                othersHold |= !threads_[j].Holds.empty();
                for (char h : threads_[j].Holds) othersHoldExclusive |= h == 'E';
            }
            if (t.Kind == PointKind::AcquireExclusive && othersHold) continue;
            if (t.Kind == PointKind::AcquireShared && othersHoldExclusive) continue;
            out.push_back(i);
        }
        return out;
    }

    std::string At(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock_);
        return threads_[i].At;
    }

    void Grant(size_t i)
    {
        std::lock_guard<std::mutex> guard(lock_);
        threads_[i].Granted = true;
        changed_.notify_all();
    }

    // Gives up control: every request runs freely to its end.
    void FreeRun()
    {
        std::lock_guard<std::mutex> guard(lock_);
        freeRun_ = true;
        changed_.notify_all();
    }

private:
    struct Thread {
        bool Paused = false;
        bool Granted = false;
        bool Done = false;
        std::string At;
        PointKind Kind = PointKind::Other;
        std::string Holds;
    };
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Thread> threads_;
    bool freeRun_ = false;
};

struct HookContext {
    Scheduler *Sched;
    size_t Index;
};

void HoldAtPoint(PVOID context, PCSTR routine, ULONG)
{
    HookContext *c = (HookContext *)context;
    PointKind kind;
    if (IsPoint(routine, &kind)) c->Sched->Arrive(c->Index, routine, kind);
}

struct Fault {
    STANDIN_REGISTRY_CALL Call;
    ULONG Nth; // 0: none
};

const char *CallName(STANDIN_REGISTRY_CALL call)
{
    switch (call) {
    case StandinRegCreateKey: return "create";
    case StandinRegSetValueKey: return "set";
    case StandinRegDeleteValueKey: return "delete";
    case StandinRegFlushKey: return "flush";
    default: return "?";
    }
}

// What one run of the requests under one order showed.
struct Outcome {
    std::vector<size_t> Choices;               // at each step with more than one request to let go
    std::vector<std::vector<size_t>> Options;  // what could have been chosen there
    std::string Trace;                         // the steps, for the report
    std::vector<HRESULT> Results;
    std::vector<size_t> ToldAt;                // the copy in effect when each was answered
    std::vector<std::string> Copies;           // the database after each flush, then as closed
    ULONG CallsOfFault = 0;                    // calls of the faulted kind the requests made
    std::vector<Entry> Table;                  // the table once every request was answered
    bool Stuck = false;
};

class CommitScheduleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The databases are written and copied hundreds of times: in memory
        // where the host has a memory file system.
        std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
        std::string pattern = (base / "gorvane-schedules-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        StandinRegistryCloseDatabase();
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }

    std::string Live() const { return dir_ + "/live.db"; }

    void CopyDatabase(const std::string &to)
    {
        for (const char *suffix : {"", "-wal"}) {
            std::error_code error;
            std::filesystem::remove(to + suffix, error);
            if (std::filesystem::exists(Live() + suffix)) {
                std::filesystem::copy_file(Live() + suffix, to + suffix, error);
                EXPECT_FALSE(error) << error.message();
            }
        }
    }

    void RemoveDatabase(const std::string &path)
    {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            std::error_code error;
            std::filesystem::remove(path + suffix, error);
        }
    }

    // The whole table through the port.
    static std::vector<Entry> List(PSTANDIN_PORT_CLIENT client) { return ListThroughPort(client); }

    // The requests once, under the order Prefix begins (the lowest request
    // that can go wherever Prefix ends), with Fault injected.
    Outcome RunOnce(const std::vector<Change> &changes, const std::vector<size_t> &prefix, Fault fault)
    {
        Outcome run;
        RemoveDatabase(Live());
        EXPECT_EQ(STATUS_SUCCESS, StandinRegistryOpenDatabase(Live().c_str()));
        StandinRegistrySetLazyFlush(0);
        EXPECT_EQ(STATUS_SUCCESS, StandinRegistryCreateKey((PCWSTR)kServiceKey.c_str()));
        StoreValue(MakeChain({MakeRecord(kStoredFilter, kStoredReparse, RPF_PERSISTENT),
                              MakeRecord(kUpdatedFilter, kUpdatedReparse, RPF_PERSISTENT)}));

        PSTANDIN_DRIVER driver = nullptr;
        PSTANDIN_PORT_CLIENT client = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey.c_str(), &driver));
        EXPECT_EQ(S_OK, StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client));
        if (driver == nullptr || client == nullptr) {
            run.Stuck = true;
            return run;
        }

        auto copy = [&] {
            std::string to = dir_ + "/copy" + std::to_string(copies_++) + ".db";
            CopyDatabase(to);
            run.Copies.push_back(to);
        };
        copy();

        Scheduler sched(changes.size());
        std::vector<HookContext> contexts(changes.size());
        std::vector<Bytes> blocks(changes.size());
        run.Results.assign(changes.size(), S_OK);
        run.ToldAt.assign(changes.size(), 0);
        ULONG callsBefore = fault.Nth != 0 ? StandinRegistryCallCount(fault.Call) : 0;
        if (fault.Nth != 0) StandinRegistryFailCall(fault.Call, fault.Nth, kFault);

        std::vector<std::thread> threads;
        for (size_t i = 0; i < changes.size(); i++) {
            contexts[i] = HookContext{&sched, i};
            blocks[i] = changes[i].Message;
            threads.emplace_back([&, i] {
                ULONG bytes = 0;
                run.Results[i] = StandinPortSendMessageLive(client, blocks[i].data(), (ULONG)blocks[i].size(), nullptr,
                                                            0, &bytes, HoldAtPoint, &contexts[i]);
                sched.Finish(i);
            });
        }

        std::vector<bool> told(changes.size(), false);
        std::ostringstream trace;
        for (;;) {
            if (!sched.WaitQuiet()) {
                run.Stuck = true;
                trace << " [a request let go did not come back]";
                break;
            }
            for (size_t i = 0; i < changes.size(); i++) {
                if (!told[i] && sched.IsDone(i)) {
                    // Answered during the last step: the copy in effect now.
                    told[i] = true;
                    run.ToldAt[i] = run.Copies.size() - 1;
                    trace << " " << changes[i].Name << ":answered";
                }
            }
            if (sched.AllDone()) break;
            std::vector<size_t> options = sched.Runnable();
            if (options.empty()) {
                run.Stuck = true;
                trace << " [no request can go]";
                break;
            }
            size_t choice = options[0];
            if (options.size() > 1) {
                size_t d = run.Choices.size();
                if (d < prefix.size() && std::find(options.begin(), options.end(), prefix[d]) != options.end()) {
                    choice = prefix[d];
                }
                run.Choices.push_back(choice);
                run.Options.push_back(options);
            }
            std::string at = sched.At(choice);
            trace << " " << changes[choice].Name << ":" << at;
            sched.Grant(choice);
            if (at == "ZwFlushKey") {
                // The flush is done once the request is held again (or answered).
                if (!sched.WaitQuiet()) {
                    run.Stuck = true;
                    break;
                }
                copy();
            }
        }
        if (run.Stuck) sched.FreeRun();
        for (std::thread &t : threads) t.join();
        for (size_t i = 0; i < changes.size(); i++) {
            if (!told[i]) run.ToldAt[i] = run.Copies.size() - 1;
        }
        if (fault.Nth != 0) {
            run.CallsOfFault = StandinRegistryCallCount(fault.Call) - callsBefore;
            StandinRegistryFailCall(fault.Call, 0, STATUS_SUCCESS);
        }
        run.Trace = trace.str();
        run.Table = List(client);
        StandinPortDisconnect(client);
        EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver));

        // What any later write-back leaves: the database as a clean close
        // writes it.
        StandinRegistryCloseDatabase();
        std::string closed = dir_ + "/copy" + std::to_string(copies_++) + ".db";
        for (const char *suffix : {"", "-wal"}) {
            std::error_code error;
            if (std::filesystem::exists(Live() + suffix)) std::filesystem::copy_file(Live() + suffix, closed + suffix, error);
        }
        run.Copies.push_back(closed);
        return run;
    }

    // The table the driver loads from a copy of the database, as after a
    // power cut at the moment the copy was made.
    std::vector<Entry> Reopened(const std::string &path)
    {
        EXPECT_EQ(STATUS_SUCCESS, StandinRegistryOpenDatabase(path.c_str()));
        bool found = false;
        Bytes stored = StoredValue(&found);
        std::string key(stored.begin(), stored.end());
        key += found ? "1" : "0";
        auto cached = loaded_.find(key);
        if (cached != loaded_.end()) {
            StandinRegistryCutPower();
            return cached->second;
        }
        std::vector<Entry> table;
        PSTANDIN_DRIVER driver = nullptr;
        PSTANDIN_PORT_CLIENT client = nullptr;
        EXPECT_EQ(STATUS_SUCCESS, StandinLoadDriverEntry(DriverEntry, (PCWSTR)kServiceKey.c_str(), &driver));
        if (driver != nullptr && StandinPortConnect(GORVANE_PORT_NAME, nullptr, 0, &client) == S_OK) {
            table = List(client);
            StandinPortDisconnect(client);
        }
        if (driver != nullptr) EXPECT_EQ(STATUS_SUCCESS, StandinUnloadDriver(driver));
        StandinRegistryCutPower();
        loaded_[key] = table;
        return table;
    }

    // The broken promises of one run, one line each.
    std::vector<std::string> Check(const std::vector<Change> &changes, const Outcome &run)
    {
        std::vector<std::string> broken;
        if (run.Stuck) {
            broken.push_back("the requests did not finish under the scheduler");
            return broken;
        }
        std::vector<std::vector<Entry>> reopened;
        for (const std::string &path : run.Copies) reopened.push_back(Reopened(path));
        for (size_t i = 0; i < changes.size(); i++) {
            bool ok = run.Results[i] == S_OK;
            const char *told = ok ? "told success" : "told failure";
            if (changes[i].Present(run.Table) != ok) {
                broken.push_back(std::string(changes[i].Name) + " " + told + ", yet the table says otherwise");
            }
            for (size_t k = run.ToldAt[i]; k < reopened.size(); k++) {
                if (changes[i].Present(reopened[k]) != ok) {
                    bool last = k + 1 == reopened.size();
                    broken.push_back(std::string(changes[i].Name) + " " + told + ", yet " +
                                     (last ? "the database as closed" : "a power cut after flush " + std::to_string(k)) +
                                     " says otherwise");
                    break;
                }
            }
        }
        for (const std::string &path : run.Copies) RemoveDatabase(path);
        return broken;
    }

    struct Figures {
        ULONG Schedules = 0;
        ULONG Runs = 0;
        std::vector<std::string> Violations;
    };

    // Every order of the requests under one fault; returns how many orders
    // made the faulted call at least Nth times.
    ULONG Explore(const std::vector<Change> &changes, Fault fault, Figures *figures)
    {
        ULONG hit = 0;
        std::vector<size_t> prefix;
        for (ULONG guard = 0; guard < 100000; guard++) {
            Outcome run = RunOnce(changes, prefix, fault);
            figures->Runs++;
            if (fault.Nth == 0 || run.CallsOfFault >= fault.Nth) {
                hit++;
                figures->Schedules++;
                for (const std::string &line : Check(changes, run)) {
                    std::string where = fault.Nth == 0 ? std::string("no fault")
                                                       : std::string(CallName(fault.Call)) + " #" +
                                                             std::to_string(fault.Nth) + " fails";
                    std::string results;
                    for (size_t i = 0; i < changes.size(); i++) {
                        char text[32];
                        snprintf(text, sizeof text, " %s=0x%08X", changes[i].Name, (unsigned)run.Results[i]);
                        results += text;
                    }
                    figures->Violations.push_back(where + ":" + run.Trace + " =>" + results + ": " + line);
                }
            } else {
                for (const std::string &path : run.Copies) RemoveDatabase(path);
            }
            if (run.Stuck) break;
            // The next order: the last choice that has an untried option left.
            size_t d = run.Choices.size();
            while (d > 0 && run.Choices[d - 1] == run.Options[d - 1].back()) d--;
            if (d == 0) break;
            prefix.assign(run.Choices.begin(), run.Choices.begin() + d - 1);
            const std::vector<size_t> &options = run.Options[d - 1];
            prefix.push_back(*std::upper_bound(options.begin(), options.end(), run.Choices[d - 1]));
        }
        return hit;
    }

    // Every order without a fault and with each registry call failing in
    // turn.
    void ExploreAll(const std::vector<Change> &changes)
    {
        Figures figures;
        auto start = std::chrono::steady_clock::now();
        Explore(changes, Fault{StandinRegCreateKey, 0}, &figures);
        for (STANDIN_REGISTRY_CALL call :
             {StandinRegCreateKey, StandinRegSetValueKey, StandinRegDeleteValueKey, StandinRegFlushKey}) {
            for (ULONG n = 1; n < 64; n++) {
                if (Explore(changes, Fault{call, n}, &figures) == 0) break;
            }
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string names;
        for (const Change &c : changes) names += std::string(names.empty() ? "" : " + ") + c.Name;
        printf("commit schedules: %s: %u schedules (%u runs), %zu copies reopened as distinct values, %.2f s, "
               "%zu broken promises\n",
               names.c_str(), figures.Schedules, figures.Runs, loaded_.size(), seconds, figures.Violations.size());
        EXPECT_GT(figures.Schedules, 1u);
        for (const std::string &line : figures.Violations) ADD_FAILURE() << line;
    }

    std::string dir_;
    ULONG copies_ = 0;
    std::map<std::string, std::vector<Entry>> loaded_;
};

bool Large()
{
    const char *size = getenv("GORVANE_COMMIT_SCHEDULES");
    return size != nullptr && std::string(size) == "large";
}

TEST_F(CommitScheduleTest, TwoAddsAreToldWhatTheRegistryKeeps)
{
    ExploreAll({Add("add-a", u"\\srv\\a", u"\\??\\C:\\a"), Add("add-b", u"\\srv\\b", u"\\??\\C:\\b")});
}

TEST_F(CommitScheduleTest, AnAddAndARemoveAreToldWhatTheRegistryKeeps)
{
    ExploreAll({Add("add-a", u"\\srv\\a", u"\\??\\C:\\a"), Remove("remove-c", kStoredFilter)});
}

TEST_F(CommitScheduleTest, AnAddARemoveAndAnUpdateAreToldWhatTheRegistryKeeps)
{
    ExploreAll({Add("add-a", u"\\srv\\a", u"\\??\\C:\\a"), Remove("remove-c", kStoredFilter),
                Update("update-d", kUpdatedFilter, kUpdatedReparse, RPF_PERSISTENT | RPF_ALWAYS_REPARSE)});
}

TEST_F(CommitScheduleTest, FourRequestsAreToldWhatTheRegistryKeeps)
{
    if (!Large()) GTEST_SKIP() << "four requests run with GORVANE_COMMIT_SCHEDULES=large";
    ExploreAll({Add("add-a", u"\\srv\\a", u"\\??\\C:\\a"), Add("add-b", u"\\srv\\b", u"\\??\\C:\\b"),
                Remove("remove-c", kStoredFilter),
                Update("update-d", kUpdatedFilter, kUpdatedReparse, RPF_PERSISTENT | RPF_ALWAYS_REPARSE)});
}

} // namespace
