/*++

Module Name:

    portsocket_test.cpp

Abstract:

    Tests of the socket transport together with the user-mode fltlib, in one
    process: the transport serves the test filter's ports from a state
    directory of the test's own, and the client side calls
    FilterConnectCommunicationPort, FilterSendMessage and CloseHandle as the
    tool does.  Clients that die or run as another user are child processes.

--*/

#include <gtest/gtest.h>

#include <fltUser.h>

#include <standin/fltlib.h>
#include <standin/port.h>
#include <standin/wire.h>

#include "port_test_filter.h"
#include "standin_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using porttest::TestFilter;

namespace
{

using porttest::Pattern;
using porttest::StatusRequest;

// These are Win32 error codes in HRESULT form: 0x8007 in the upper half, the code in the lower.
// For example 0x80070005 carries 5, access denied, and 0x80070057 carries 0x57 (87), invalid
// parameter. The tests compare whole HRESULTs with them, so a neighbouring error for the same
// failure does not pass.
constexpr HRESULT HrPortNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT HrAccessDenied = static_cast<HRESULT>(0x80070005);
constexpr HRESULT HrInvalidHandle = static_cast<HRESULT>(0x80070006);
constexpr HRESULT HrInvalidParameter = static_cast<HRESULT>(0x80070057);
constexpr HRESULT HrConnectionLimit = static_cast<HRESULT>(0x800704D6);
constexpr HRESULT HrNotConnected = static_cast<HRESULT>(0x800700E9);

// Names beginning with a dot are left out, which drops "." and "..". A directory that cannot be
// opened counts as 0, so a caller cannot tell it from an empty one.
size_t CountEntries(const char *Directory)
{
    size_t count = 0;
    DIR *pDir = opendir(Directory);
    if (pDir == nullptr) {
        return 0;
    }
    while (dirent *pEntry = readdir(pDir)) {
        count += pEntry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(pDir);
    return count;
}

// The scan itself holds a descriptor on /proc/self/fd, and that one is counted too. It adds the
// same one to both sides of a comparison, so compare two results of this function and do not read
// one as the exact number of open descriptors.
size_t OpenFdCount()
{
    return CountEntries("/proc/self/fd");
}

// The kernel lists one directory per thread of the process here, the calling thread included, so
// threads started by the tests count as much as those of the transport.
size_t ThreadCount()
{
    return CountEntries("/proc/self/task");
}

//
// A joined thread may still be listed for a moment while the host finishes
// its exit; wait (for at most a minute, a hang rather than a measure) until
// the count is Expected.
//
bool ThreadCountBecomes(size_t Expected)
{
    for (int i = 0; i < 60000; i++) {
        if (ThreadCount() == Expected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// lstat does not follow a symbolic link, so a link that points to a socket does not count as one.
// A missing path gives false, which is how the tests see that a port's socket was removed.
bool IsSocket(const std::string &Path)
{
    struct stat info;
    return lstat(Path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Empty vectors are passed as null pointers with length 0, because data() of an empty vector may
// be non-null and the end-to-end test expects the driver to see null. The size of Reply on entry
// is the room offered for the answer; it is not shrunk afterwards, so callers use Returned.
// Request is a copy, which gives the call a writable buffer and leaves the caller's bytes alone.
HRESULT Send(HANDLE hPort, std::vector<UCHAR> Request, std::vector<UCHAR> *Reply, DWORD *Returned)
{
    return FilterSendMessage(hPort, Request.empty() ? nullptr : Request.data(), static_cast<DWORD>(Request.size()),
                             Reply->empty() ? nullptr : Reply->data(), static_cast<DWORD>(Reply->size()), Returned);
}

//
// A state directory of the test's own, optionally nested deep enough that
// a socket path under it is too long for a socket address.
//
class StateDirectory
{
public:
    // mkdtemp replaces the X's in place, so the template has to be a writable array. With Deep the
    // path grows from 22 characters to 22 + 61 + 61 = 144, more than the 108 bytes that sun_path
    // has on Linux. When mkdtemp fails, Root and Path stay empty and the fixtures' SetUp stops the
    // test.
    explicit StateDirectory(bool Deep)
    {
        char base[] = "/tmp/portsocket-XXXXXX";
        Root = mkdtemp(base) != nullptr ? base : "";
        Path = Root;
        if (Deep && !Root.empty()) {
            Path += "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
            std::filesystem::create_directories(Path);
        }
    }
    // An empty Root means that no directory was made, so there is nothing to remove. The
    // error_code form of remove_all reports a failure without throwing, which matters because an
    // exception leaving a destructor ends the process.
    ~StateDirectory()
    {
        if (!Root.empty()) {
            std::error_code error;
            std::filesystem::remove_all(Root, error);
        }
    }

    // Root is what the destructor removes, and Path is what the transport serves from. They differ
    // in the deep case, where removing Path alone would leave the upper directories behind.
    std::string Root;
    std::string Path;
};

// Serves one TestFilter from a private state directory, with the client side in the same process
// finding that directory through the environment variable. State is declared before Filter, so it
// is destroyed after it, and the directory is still there while the filter goes away.
class SocketTest : public ::testing::Test
{
protected:
    explicit SocketTest(bool Deep = false) : State(Deep) {}

    // The order matters: the environment variable has to name the directory before a client
    // connects, and both counts are taken before the filter and the transport start, so that
    // whatever those add shows up as a difference. The filter is registered before serving begins,
    // and each ASSERT stops the set-up at the first step that fails.
    void SetUp() override
    {
        ASSERT_FALSE(State.Path.empty());
        ASSERT_EQ(setenv(STANDIN_STATE_ENV, State.Path.c_str(), 1), 0);
        // A first thread makes a sanitizer start the helper thread it keeps,
        // so that the count before serving already holds it.
        std::thread([] {}).join();
        FdsBefore = OpenFdCount();
        ThreadsBefore = ThreadCount();
        ASSERT_EQ(Filter.Register(), STATUS_SUCCESS);
        ASSERT_EQ(StandinPortServeSockets(State.Path.c_str()), STATUS_SUCCESS);
    }

    // The transport stops while the filter is still registered, so connections that a test left
    // open end through the filter's disconnect callback. Some tests have already stopped the
    // sockets or unregistered by themselves, so both calls may be second ones here. The variable
    // goes last, because it belongs to the whole process and would otherwise reach the next test.
    void TearDown() override
    {
        StandinPortStopSockets();
        Filter.Unregister();
        unsetenv(STANDIN_STATE_ENV);
    }

    // Name is the port name without its leading backslash: the port \Single has its socket at
    // Single in the ports directory. In the deep fixture the result is too long for sun_path, so
    // use it there for file checks such as IsSocket and not for a raw connect.
    std::string SocketPath(const char *Name) const { return State.Path + "/" STANDIN_PORTS_DIR "/" + Name; }

    // The tests write names as u"" literals, whose units have 16 bits like Windows wide
    // characters, while an L"" literal on Linux has units of 32 bits. That is why the pointer is
    // cast. Size is a WORD, so a context is limited to 65535 bytes.
    HRESULT Connect(const char16_t *Name, HANDLE *hPort, const void *Context = nullptr, WORD Size = 0)
    {
        return FilterConnectCommunicationPort(reinterpret_cast<LPCWSTR>(Name), 0, Context, Size, nullptr, hPort);
    }

    StateDirectory State;
    TestFilter Filter;
    // Both counts are taken in SetUp before the transport runs. The tests on leaks and thread
    // limits measure against them, so a test that opens descriptors or starts threads of its own
    // has to add those to what it expects.
    size_t FdsBefore = 0;
    size_t ThreadsBefore = 0;
};

//
// End to end, with a state directory of ordinary length and one too long for
// a socket address.
//

class EndToEndTest : public SocketTest, public ::testing::WithParamInterface<bool>
{
protected:
    // GetParam can be called this early because it is static and gtest sets the parameter before
    // it constructs the fixture. The parameter decides whether the state directory is nested, so
    // the same test body runs with a short and with a long socket path.
    EndToEndTest() : SocketTest(GetParam()) {}
};

// One connection goes through its whole life here: connect, echoes of several sizes, failures
// returned by the driver, close, and removal of the port. The steps build on each other, since the
// later counts and the final connect depend on what came before.
TEST_P(EndToEndTest, ConnectSendAndCloseThroughTheSocket)
{
    PFLT_PORT port;
    HANDLE hPort = nullptr;
    ASSERT_EQ(Filter.CreatePort(u"\\EndToEnd", 1, &port), STATUS_SUCCESS);
    EXPECT_TRUE(IsSocket(SocketPath("EndToEnd")));

    ASSERT_EQ(Connect(u"\\EndToEnd", &hPort), S_OK);
    EXPECT_TRUE(StandinFltlibIsPortHandle(hPort));
    EXPECT_EQ(Filter.Connects(), 1u);

    // The pairs cover no data in either direction, a small request with a large reply buffer,
    // sizes above 65535 that a 16-bit length could not hold, and the largest request and the
    // largest reply that the wire allows. The echo is the smaller of the two sizes: {12, 4096}
    // returns 12 bytes.
    struct {
        size_t Request;
        size_t Reply;
    } sizes[] = {{0, 0}, {12, 4096}, {65540, 65540}, {STANDIN_WIRE_MAX_REQUEST, 16}, {16, STANDIN_WIRE_MAX_REPLY}};
    for (const auto &size : sizes) {
        std::vector<UCHAR> request = Pattern(size.Request, static_cast<UCHAR>(size.Request));
        // The fill value shows how far the reply was written. For {12, 4096} the first 12 bytes
        // must be the echo and the other 4084 must still be 0xEE, so a call that copies or clears
        // the whole buffer fails.
        std::vector<UCHAR> reply(size.Reply, 0xEE);
        // A starting value that none of the sizes yields shows a call that succeeds without
        // setting the count. In the {0, 0} case a start of 0 would hide that.
        DWORD returned = 12345;
        EXPECT_EQ(Send(hPort, request, &reply, &returned), S_OK) << size.Request << " " << size.Reply;
        size_t echoed = std::min(size.Request, size.Reply);
        EXPECT_EQ(returned, echoed);
        EXPECT_TRUE(std::equal(request.begin(), request.begin() + echoed, reply.begin()));
        EXPECT_TRUE(std::all_of(reply.begin() + echoed, reply.end(), [](UCHAR b) { return b == 0xEE; }));
    }
    std::vector<porttest::MessageSeen> seen = Filter.MessagesSeen();
    ASSERT_EQ(seen.size(), sizeof sizes / sizeof sizes[0]);
    // This is the driver's side of the same exchange. Both lengths must arrive unchanged, and a
    // buffer of length 0 must reach the callback as a null pointer, not as a pointer to nothing.
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].Input.Length, sizes[i].Request);
        EXPECT_EQ(seen[i].Input.Null, sizes[i].Request == 0);
        EXPECT_EQ(seen[i].Output.Length, sizes[i].Reply);
        EXPECT_EQ(seen[i].Output.Null, sizes[i].Reply == 0);
    }

    const NTSTATUS statuses[] = {STATUS_NO_MORE_FILES, STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES,
                                 static_cast<NTSTATUS>(0xC0DE0001)};
    // StatusRequest makes the test filter fail the message with the given status, and the client
    // must get that status converted to an HRESULT. returned starts at 7 and must become 0, since
    // a failed message yields no reply bytes even though 8 were offered.
    for (NTSTATUS status : statuses) {
        std::vector<UCHAR> reply(8);
        DWORD returned = 7;
        EXPECT_EQ(Send(hPort, StatusRequest(status), &reply, &returned), StandinNtStatusToHResult(status));
        EXPECT_EQ(returned, 0u);
    }

    // The disconnect is done when CloseHandle returns.
    EXPECT_TRUE(CloseHandle(hPort));
    EXPECT_EQ(Filter.Disconnects(), 1u);
    // hPort still holds the old value after the close. It must no longer be recognised as a port
    // handle, so a later use of it can be refused.
    EXPECT_FALSE(StandinFltlibIsPortHandle(hPort));

    Filter.ClosePort(&port);
    EXPECT_FALSE(IsSocket(SocketPath("EndToEnd")));
    EXPECT_EQ(Connect(u"\\EndToEnd", &hPort), HrPortNotFound);
}

INSTANTIATE_TEST_SUITE_P(StateDirectories, EndToEndTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &Info) { return Info.param ? "Deep" : "Short"; });

// Sockets have to appear for ports that exist when serving starts as well as for ports created
// afterwards. The test therefore first undoes the serving begun by SetUp, creates one port while
// nothing is served, and creates the other once serving has resumed.
TEST_F(SocketTest, PortsThatExistBeforeServingAreServedToo)
{
    PFLT_PORT later;
    PFLT_PORT earlier;
    HANDLE hPort;
    StandinPortStopSockets();
    ASSERT_EQ(Filter.CreatePort(u"\\Earlier", 1, &earlier), STATUS_SUCCESS);
    // The port exists in the filter, but no transport is running, so a client gets the same answer
    // as for a name that does not exist.
    EXPECT_EQ(Connect(u"\\Earlier", &hPort), HrPortNotFound);
    ASSERT_EQ(StandinPortServeSockets(State.Path.c_str()), STATUS_SUCCESS);
    // Starting a second time is refused and must leave the running transport as it is: the
    // connects below still go through it.
    EXPECT_EQ(StandinPortServeSockets(State.Path.c_str()), STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(Filter.CreatePort(u"\\Later", 1, &later), STATUS_SUCCESS);

    for (const char16_t *name : {u"\\Earlier", u"\\Later"}) {
        ASSERT_EQ(Connect(name, &hPort), S_OK);
        EXPECT_TRUE(CloseHandle(hPort));
    }
    EXPECT_EQ(Filter.Disconnects(), 2u);
}

TEST_F(SocketTest, NamesMatchWithoutRegardToCaseAndTheContextArrives)
{
    PFLT_PORT port;
    HANDLE hPort;
    ASSERT_EQ(Filter.CreatePort(u"\\CasePort\u00e4", 1, &port), STATUS_SUCCESS);
    std::vector<UCHAR> context = Pattern(300, 9);
    ASSERT_EQ(Connect(u"\\cASEpORT\u00c4", &hPort, context.data(), static_cast<WORD>(context.size())), S_OK);
    EXPECT_TRUE(CloseHandle(hPort));

    std::vector<porttest::ConnectSeen> seen = Filter.ConnectsSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Context.Bytes, context);
}

// With a limit of one, the second connect must fail before the filter's connect callback runs,
// which the unchanged count of 1 shows. The connect right after the close needs no retry, because
// CloseHandle returns once the disconnect is done.
TEST_F(SocketTest, OneConnectionAtATimeAndTheNextOnceClosed)
{
    PFLT_PORT port;
    HANDLE hFirst;
    HANDLE hSecond = nullptr;
    ASSERT_EQ(Filter.CreatePort(u"\\Single", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Single", &hFirst), S_OK);
    EXPECT_EQ(Connect(u"\\Single", &hSecond), HrConnectionLimit);
    EXPECT_EQ(Filter.ConnectsSeen().size(), 1u);
    EXPECT_TRUE(CloseHandle(hFirst));
    ASSERT_EQ(Connect(u"\\Single", &hSecond), S_OK);
    EXPECT_TRUE(CloseHandle(hSecond));
    EXPECT_EQ(Filter.Disconnects(), 2u);
}

// Four threads share one connection, so an answer handed to the wrong caller has to be noticed.
// Request lengths are 20 + t * 100 + m, giving 20 to 59 for the first thread and 320 to 359 for
// the last; no two of the 160 messages have the same length, and a swapped answer fails on its
// size alone.
TEST_F(SocketTest, SeveralThreadsSendOnOneHandle)
{
    PFLT_PORT port;
    HANDLE hPort;
    ASSERT_EQ(Filter.CreatePort(u"\\Threads", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Threads", &hPort), S_OK);

    // The threads count failures in an atomic, and the test checks the total after joining them,
    // so a bad answer does not end a thread early or leave the others unjoined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int m = 0; m < 40; m++) {
                std::vector<UCHAR> request = Pattern(20 + t * 100 + m, static_cast<UCHAR>(t + m));
                std::vector<UCHAR> reply(request.size());
                DWORD returned = 0;
                if (Send(hPort, request, &reply, &returned) != S_OK || returned != request.size() || reply != request) {
                    wrong++;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(CloseHandle(hPort));
}

//
// Messages held in the driver until the test lets each of them go: the
// first byte of a request names it.  Waits are bounded (a hang, not a
// measure of speed).
//
class HeldMessages
{
public:
    // The handler keeps a pointer to this object, so the object has to outlive the messages sent
    // through it. Each message adds its name to Inside and waits without holding the lock until
    // Released has that name set; the copy to the reply happens after the name has left Inside and
    // the lock is gone.
    void Install(TestFilter &Filter)
    {
        Filter.SetMessageHandler([this](porttest::Cookie *, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                        PULONG Returned) {
            // The first request byte is the name, so up to 256 messages can be told apart. An
            // empty request has no first byte and goes under the name 0.
            UCHAR name = InLength != 0 ? static_cast<const UCHAR *>(In)[0] : 0;
            {
                std::unique_lock<std::mutex> lock(Lock);
                Inside.push_back(name);
                // The maximum is updated on entry under the same lock as the push, so it records
                // the true peak, even one that passes between two looks by the test.
                MostInside = std::max(MostInside, Inside.size());
                Changed.notify_all();
                Changed.wait_for(lock, std::chrono::minutes(1), [&] { return Released[name]; });
                // Entries are removed by value and not by position, because messages may leave in
                // a different order from the one they came in. The notification that follows wakes
                // Release, which waits for exactly this removal.
                Inside.erase(std::find(Inside.begin(), Inside.end(), name));
                Changed.notify_all();
            }
            ULONG count = std::min(InLength, OutLength);
            memcpy(Out, In, count);
            *Returned = count;
            return STATUS_SUCCESS;
        });
    }

    // The names inside the driver now, once Count of them are; empty when
    // that does not happen within a minute.
    std::vector<UCHAR> WaitInside(size_t Count)
    {
        // The count has to match exactly, so wait for a number at which the messages will stay. If
        // more arrive before this thread wakes, the condition is missed and the result is empty.
        // The returned names are in the order in which the messages entered the handler.
        std::unique_lock<std::mutex> lock(Lock);
        if (!Changed.wait_for(lock, std::chrono::minutes(1), [&] { return Inside.size() == Count; })) {
            return {};
        }
        return Inside;
    }

    // Lets Name go and waits until it has left the driver.
    bool Release(UCHAR Name)
    {
        // The flag stays set, so a later message with the same name passes straight through.
        // Waiting until the name has left Inside gives the test a fixed order of completion: when
        // Release(3) returns true, message 3 has finished its wait before the next one is let go.
        std::unique_lock<std::mutex> lock(Lock);
        Released[Name] = true;
        Changed.notify_all();
        return Changed.wait_for(lock, std::chrono::minutes(1), [&] {
            return std::find(Inside.begin(), Inside.end(), Name) == Inside.end();
        });
    }

    void ReleaseAll()
    {
        // Unlike Release this does not wait for the messages to leave. Callers join the sending
        // threads afterwards, and that is what shows that the answers arrived.
        std::lock_guard<std::mutex> guard(Lock);
        for (bool &released : Released) {
            released = true;
        }
        Changed.notify_all();
    }

    size_t Most()
    {
        std::lock_guard<std::mutex> guard(Lock);
        return MostInside;
    }

private:
    // This lock guards the four members below. Handler threads and the test thread share them, and
    // one condition variable serves both directions: a message entering or leaving, and a name
    // being released.
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<UCHAR> Inside;
    size_t MostInside = 0;
    // The array is indexed by the message name and has one flag for each value of a UCHAR, so no
    // name can fall outside it.
    bool Released[256] = {};
};

// Two more senders than the bound share one handle. The first part shows that exactly the bound
// gets into the driver, the second that the remaining two follow once there is room, and the last
// that each sender received its own bytes although the driver finished them in another order.
TEST_F(SocketTest, SendsOnOneHandleAreInTheDriverAtOnceUpToTheBoundAndEachGetsItsOwnAnswer)
{
    constexpr size_t Bound = STANDIN_WIRE_MAX_MESSAGES_IN_FLIGHT;
    constexpr size_t Senders = Bound + 2;
    PFLT_PORT port;
    HANDLE hPort;
    HeldMessages held;
    held.Install(Filter);
    ASSERT_EQ(Filter.CreatePort(u"\\Together", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Together", &hPort), S_OK);

    //
    // Each sender's request is its own: its name, then bytes of its own
    // length and pattern; its answer must be exactly that request.
    //
    std::vector<HRESULT> results(Senders, E_FAIL);
    // The elements are char and not bool because each sender thread writes its own element.
    // vector<bool> packs several flags into one byte, and writes from two threads would then
    // conflict.
    std::vector<char> own(Senders, 0);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < Senders; i++) {
        senders.emplace_back([&, i] {
            std::vector<UCHAR> request = Pattern(40 + i * 13, static_cast<UCHAR>(i * 17 + 3));
            // Names start at 1, so 0 remains the mark of an empty request. The lengths 40, 53, 66
            // and so on differ between senders, and the reply buffer has 8 spare bytes, so an
            // answer that is too long shows in returned instead of being cut to fit.
            request[0] = static_cast<UCHAR>(i + 1);
            std::vector<UCHAR> reply(request.size() + 8, 0);
            DWORD returned = 0;
            results[i] = Send(hPort, request, &reply, &returned);
            own[i] = returned == request.size() && std::equal(request.begin(), request.end(), reply.begin());
        });
    }

    //
    // As many as the bound are in the driver at once, and no more: the rest
    // wait in the socket until one is answered.  They are let go newest
    // first, so the driver finishes them in the reverse of their order.
    //
    std::vector<UCHAR> inside = held.WaitInside(Bound);
    EXPECT_EQ(inside.size(), Bound);
    // WaitInside returns as soon as the bound is reached. The pause gives a message beyond the
    // bound time to turn up, so the count that follows can catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Filter.MessagesSeen().size(), Bound);
    for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
        EXPECT_TRUE(held.Release(*it));
    }
    // The names of the last two have not been released, so they stay in the handler and can be
    // counted there. Which two they are depends on how the sender threads raced, hence the count
    // and not particular names.
    std::vector<UCHAR> rest = held.WaitInside(Senders - Bound);
    EXPECT_EQ(rest.size(), Senders - Bound);
    held.ReleaseAll();
    for (std::thread &sender : senders) {
        sender.join();
    }
    for (size_t i = 0; i < Senders; i++) {
        EXPECT_EQ(results[i], S_OK) << "sender " << i;
        EXPECT_TRUE(own[i]) << "sender " << i << " got another's answer";
    }
    EXPECT_EQ(held.Most(), Bound);
    EXPECT_EQ(Filter.MessagesSeen().size(), Senders);
    EXPECT_TRUE(CloseHandle(hPort));
    EXPECT_EQ(Filter.Disconnects(), 1u);
}

//
// The ends of a connection.
//

TEST_F(SocketTest, AClientThatDiesIsDisconnectedOnceAndMakesRoom)
{
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Mortal", 1, &port), STATUS_SUCCESS);

    // The connection is made after the fork, so the child holds its client end alone and the
    // kernel closes that end when the child exits. A handle opened before the fork would stay open
    // in the parent and the transport would see no end.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        HANDLE hPort;
        UCHAR request[4] = {1, 2, 3, 4};
        UCHAR reply[4];
        DWORD returned;
        if (Connect(u"\\Mortal", &hPort) != S_OK) {
            // The child leaves through _exit so that it does not run the rest of the test or the
            // fixture's destructors, which would remove the parent's state directory. Different
            // exit codes tell the parent which step failed.
            _exit(1);
        }
        if (FilterSendMessage(hPort, request, 4, reply, 4, &returned) != S_OK || returned != 4) {
            _exit(2);
        }
        _exit(0); // without closing its handle
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The dead client's connection does not keep the next one out.
    HANDLE hPort;
    ASSERT_EQ(Connect(u"\\Mortal", &hPort), S_OK);
    // The end of a dead client is noticed by the transport in its own time, so the test waits for
    // the first disconnect. The second one below comes from CloseHandle and can be checked at
    // once.
    ASSERT_TRUE(Filter.WaitForDisconnects(1));
    EXPECT_EQ(Filter.Disconnects(), 1u);
    EXPECT_TRUE(CloseHandle(hPort));
    EXPECT_EQ(Filter.Disconnects(), 2u);
    EXPECT_EQ(Filter.Connects(), 2u);
}

TEST_F(SocketTest, AClientThatDiesWhileTheDriverAnswersIsDisconnectedOnce)
{
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\MidRequest", 1, &port), STATUS_SUCCESS);

    struct Gate {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Inside = false;
        bool Open = false;
    };
    // The filter belongs to the fixture and keeps the handler after the test body has returned.
    // Sharing ownership of the gate keeps its lock alive for as long as the handler exists, even
    // when an ASSERT leaves the test early.
    auto gate = std::make_shared<Gate>();
    Filter.SetMessageHandler([gate](porttest::Cookie *, PVOID, ULONG, PVOID Out, ULONG OutLength, PULONG Returned) {
        std::unique_lock<std::mutex> lock(gate->Lock);
        gate->Inside = true;
        gate->Changed.notify_all();
        // The wait is bounded, so a test that fails before opening the gate does not hold a
        // transport thread for good.
        gate->Changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->Open; });
        memset(Out, 1, OutLength);
        *Returned = OutLength;
        return STATUS_SUCCESS;
    });

    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        HANDLE hPort;
        UCHAR buffer[16] = {};
        DWORD returned;
        if (Connect(u"\\MidRequest", &hPort) == S_OK) {
            FilterSendMessage(hPort, buffer, sizeof buffer, buffer, sizeof buffer, &returned);
        }
        _exit(3);
    }
    {
        std::unique_lock<std::mutex> lock(gate->Lock);
        // The kill must not come before the request is in the driver, or the test would cover a
        // client that dies while idle. Inside is set by the handler itself, which makes this
        // certain.
        ASSERT_TRUE(gate->Changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->Inside; }));
    }
    // The client dies while its request is in the driver.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // Once waitpid has returned, the child's descriptors are closed, so the transport may already
    // have seen the end. The disconnect count must nevertheless stay 0, because the callback for
    // its message is still waiting at the gate.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Filter.Disconnects(), 0u) << "disconnected while its message was in the driver";
    {
        std::lock_guard<std::mutex> lock(gate->Lock);
        gate->Open = true;
        gate->Changed.notify_all();
    }
    ASSERT_TRUE(Filter.WaitForDisconnects(1));
    EXPECT_EQ(Filter.Disconnects(), 1u);
    EXPECT_EQ(Filter.MessagesSeen().size(), 1u);
}

//
// A client that has gone, by its close or by dying, is fully gone before
// the next connect is judged: on a port of one connection, every reconnect
// right after it is admitted.
//
TEST_F(SocketTest, AReconnectRightAfterAClientGoesIsAlwaysAdmitted)
{
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Again", 1, &port), STATUS_SUCCESS);
    std::string path = SocketPath("Again");
    // Half of the 3000 rounds drop a raw socket and half use CloseHandle, in turn, so each kind of
    // end is followed by a connect of the other kind. The many rounds are there to catch a race in
    // which the old connection still counts when the next is judged.
    constexpr int Rounds = 3000;
    int refused = 0;
    HRESULT firstRefusal = S_OK;
    for (int i = 0; i < Rounds; i++) {
        if (i % 2 == 0) {
            // A client that dies: its socket closed without the disconnect handshake.
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            memcpy(address.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            // Four zero bytes are a connect packet that declares a context of length 0. The answer
            // is one HRESULT of 4 bytes, and hr starts at 1 so that it does not already look like
            // S_OK.
            UCHAR packet[4] = {};
            ASSERT_EQ(send(fd, packet, sizeof packet, MSG_NOSIGNAL), 4);
            HRESULT hr = 1;
            ASSERT_EQ(recv(fd, &hr, sizeof hr, 0), 4);
            close(fd);
            if (hr != S_OK) {
                refused++;
                // Just the first refusal is kept: it shows the cause, while later ones may follow
                // from it. The round goes on after a refusal so that the message can report how
                // many there were.
                firstRefusal = firstRefusal == S_OK ? hr : firstRefusal;
            }
        } else {
            HANDLE hPort;
            HRESULT hr = Connect(u"\\Again", &hPort);
            if (hr == S_OK) {
                EXPECT_TRUE(CloseHandle(hPort));
            } else {
                refused++;
                firstRefusal = firstRefusal == S_OK ? hr : firstRefusal;
            }
        }
    }
    EXPECT_EQ(refused, 0) << "first refusal 0x" << std::hex << firstRefusal;
    // A raw client's last disconnect may still be under way when the loop ends. Waiting for as
    // many disconnects as there were connects shows that none is lost.
    ASSERT_TRUE(Filter.WaitForDisconnects(Filter.Connects()));
    EXPECT_EQ(Filter.Connects(), static_cast<ULONG>(Rounds - refused));
}

TEST_F(SocketTest, AClientOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Guarded", 1, &port), STATUS_SUCCESS);
    // The directories let anyone reach the socket: only the credentials keep them out.
    ASSERT_EQ(chmod(State.Path.c_str(), 0755), 0);

    int results[2];
    // The child runs as another user and reports its HRESULT through this pipe, since an exit
    // status carries 8 bits and could not hold 0x80070005.
    ASSERT_EQ(pipe(results), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(results[0]);
        // The value 1 stands if the change of user fails, and the parent's comparison then fails
        // too. The group is changed before the user because a process that has given up root may
        // no longer change its group.
        HRESULT hr = 1;
        HANDLE hPort;
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            hr = Connect(u"\\Guarded", &hPort);
        }
        ssize_t written = write(results[1], &hr, sizeof hr);
        _exit(written == sizeof hr ? 0 : 1);
    }
    close(results[1]);
    HRESULT hr = 0;
    EXPECT_EQ(read(results[0], &hr, sizeof hr), static_cast<ssize_t>(sizeof hr));
    close(results[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(hr, HrAccessDenied);
    EXPECT_TRUE(Filter.ConnectsSeen().empty());

    // The owner is still admitted.
    HANDLE hPort;
    ASSERT_EQ(Connect(u"\\Guarded", &hPort), S_OK);
    EXPECT_TRUE(CloseHandle(hPort));
}

//
// A client sends nothing to a machine it cannot trust: a state directory of
// another user, one others may write to, one reached through a symbolic
// link, or a port socket served by a process of another user.
//
TEST_F(SocketTest, NothingIsSentToAStateDirectoryThatIsNotTrusted)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make directories and sockets of another user";
    }
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Trust", 4, &port), STATUS_SUCCESS);
    // The link lies inside the directory it points to, so the fixture removes it with the rest. In
    // the case with a slash at the end, path lookup follows the link, and a plain lstat would
    // report the real directory; that is why it is tried separately from the bare link.
    std::string link = State.Path + "/link";
    ASSERT_EQ(symlink(State.Path.c_str(), link.c_str()), 0);

    // Make puts one condition in place and Undo takes it back, so each case differs from the
    // accepted state in one respect. The modes differ from 0700 by write and search rights for
    // others (0703) or for the group (0730). Both are void functions because ASSERT macros need
    // that.
    struct Case {
        const char *What;
        std::function<void()> Make;
        std::function<void()> Undo;
    } cases[] = {
        {"another user's", [&] { ASSERT_EQ(chown(State.Path.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(chown(State.Path.c_str(), 0, 0), 0); }},
        {"writable by others", [&] { ASSERT_EQ(chmod(State.Path.c_str(), 0703), 0); },
         [&] { ASSERT_EQ(chmod(State.Path.c_str(), 0700), 0); }},
        {"writable by its group", [&] { ASSERT_EQ(chmod(State.Path.c_str(), 0730), 0); },
         [&] { ASSERT_EQ(chmod(State.Path.c_str(), 0700), 0); }},
        {"a symbolic link", [&] { ASSERT_EQ(setenv(STANDIN_STATE_ENV, link.c_str(), 1), 0); },
         [&] { ASSERT_EQ(setenv(STANDIN_STATE_ENV, State.Path.c_str(), 1), 0); }},
        {"a symbolic link with a slash", [&] { ASSERT_EQ(setenv(STANDIN_STATE_ENV, (link + "/").c_str(), 1), 0); },
         [&] { ASSERT_EQ(setenv(STANDIN_STATE_ENV, State.Path.c_str(), 1), 0); }},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_NO_FATAL_FAILURE(c.Make());
        HANDLE hPort = nullptr;
        EXPECT_EQ(Connect(u"\\Trust", &hPort), HrAccessDenied);
        // hPort starts as null and must come back as INVALID_HANDLE_VALUE, so the refused call has
        // to set it. Without that, a caller that tests the handle instead of the result could take
        // it for a usable one.
        EXPECT_EQ(hPort, INVALID_HANDLE_VALUE);
        ASSERT_NO_FATAL_FAILURE(c.Undo());
    }
    EXPECT_TRUE(Filter.ConnectsSeen().empty()) << "a connect reached the port";

    // Trusted again, the same port admits the client.
    HANDLE hPort;
    ASSERT_EQ(Connect(u"\\Trust", &hPort), S_OK);
    EXPECT_TRUE(CloseHandle(hPort));
}

TEST_F(SocketTest, NothingIsSentToAPortSocketServedByAnotherUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve a socket as another user";
    }
    int results[2];
    // The pipe carries two messages in a fixed order: one byte once the child is listening, then a
    // long with the number of bytes it heard. The parent reads the first before it connects, so
    // the refusal cannot come from a socket that is not ready yet.
    ASSERT_EQ(pipe(results), 0);
    std::string path = SocketPath("Planted");
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // A socket planted where the machine's would be, served by a stranger.
        close(results[0]);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // bind comes first because creating the file in the ports directory needs the original
        // user. listen comes after the change of user, because Linux records the credentials that
        // a connecting peer sees at the time of listen; with the order reversed the socket would
        // appear to belong to root.
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || setgid(65534) != 0 ||
            setuid(65534) != 0 || listen(fd, 4) != 0) {
            _exit(1);
        }
        long heard = -1; // -1: nobody connected
        if (write(results[1], "L", 1) != 1) {
            _exit(1);
        }
        // The limits of 10 and 5 seconds let the child finish by itself when the client does not
        // connect or connects and stays silent. Not connecting at all leaves heard at -1, and a
        // connection closed without data gives 0; the parent accepts both.
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 10000) == 1) {
            int client = accept(fd, nullptr, nullptr);
            pollfd data{client, POLLIN, 0};
            heard = 0;
            if (poll(&data, 1, 5000) == 1) {
                char buffer[64];
                heard = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
            }
        }
        _exit(write(results[1], &heard, sizeof heard) == sizeof heard ? 0 : 1);
    }
    close(results[1]);
    char ready = 0;
    ASSERT_EQ(read(results[0], &ready, 1), 1);
    HANDLE hPort = nullptr;
    EXPECT_EQ(Connect(u"\\Planted", &hPort), HrAccessDenied);
    long heard = -2;
    EXPECT_EQ(read(results[0], &heard, sizeof heard), static_cast<ssize_t>(sizeof heard));
    close(results[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_LE(heard, 0) << "the stranger's socket heard " << heard << " bytes";
    unlink(path.c_str());
}

// Stopping has to end both connections from the server's side while the clients still hold their
// handles. The counts are compared with those from SetUp, so a leaked worker, listening socket or
// accepted socket shows as a surplus.
TEST_F(SocketTest, StopDisconnectsEveryoneAndLeavesNoThreadOrDescriptor)
{
    PFLT_PORT port;
    HANDLE hPorts[2];
    ASSERT_EQ(Filter.CreatePort(u"\\Stopping", 2, &port), STATUS_SUCCESS);
    for (HANDLE &hPort : hPorts) {
        ASSERT_EQ(Connect(u"\\Stopping", &hPort), S_OK);
        std::vector<UCHAR> reply(4);
        DWORD returned;
        EXPECT_EQ(Send(hPort, Pattern(4, 1), &reply, &returned), S_OK);
    }

    StandinPortStopSockets();
    EXPECT_FALSE(StandinPortSocketsServing());
    EXPECT_EQ(Filter.Disconnects(), 2u);
    EXPECT_EQ(StandinPortConnectionCount(), 0u);
    EXPECT_FALSE(IsSocket(SocketPath("Stopping")));
    EXPECT_TRUE(ThreadCountBecomes(ThreadsBefore)) << ThreadCount() << " threads, " << ThreadsBefore << " before";
    // Only the clients' own ends are left open.
    EXPECT_EQ(OpenFdCount(), FdsBefore + 2);

    // A client whose connection was ended from the other side gets a definite error, and returned
    // goes from 9 to 0. The handle itself remains valid until it is closed, and closing it must
    // not cause a further disconnect: the count stays at 2.
    for (HANDLE hPort : hPorts) {
        std::vector<UCHAR> reply(4);
        DWORD returned = 9;
        EXPECT_EQ(Send(hPort, Pattern(4, 1), &reply, &returned), HrNotConnected);
        EXPECT_EQ(returned, 0u);
        EXPECT_TRUE(CloseHandle(hPort));
    }
    EXPECT_EQ(OpenFdCount(), FdsBefore);
    EXPECT_EQ(Filter.Disconnects(), 2u);
}

// Here the filter goes away while the transport keeps running. The disconnect must be done and the
// socket file gone when Unregister returns, and the later CloseHandle must release the client's
// end without a second disconnect callback.
TEST_F(SocketTest, UnregisteringDisconnectsSocketClientsAndRemovesTheSocket)
{
    PFLT_PORT port;
    HANDLE hPort;
    ASSERT_EQ(Filter.CreatePort(u"\\Leaving", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Leaving", &hPort), S_OK);

    Filter.Unregister();
    EXPECT_EQ(Filter.Disconnects(), 1u);
    EXPECT_FALSE(IsSocket(SocketPath("Leaving")));
    std::vector<UCHAR> reply(4);
    DWORD returned;
    EXPECT_EQ(Send(hPort, Pattern(4, 1), &reply, &returned), HrNotConnected);
    EXPECT_TRUE(CloseHandle(hPort));
    EXPECT_EQ(Filter.Disconnects(), 1u);
}

// The connection is ended by the driver while the port itself stays open. The send fails as not
// connected, the disconnect is counted once, and the client still has to close its own handle.
TEST_F(SocketTest, TheServerEndingAConnectionReachesTheClient)
{
    PFLT_PORT port;
    HANDLE hPort;
    ASSERT_EQ(Filter.CreatePort(u"\\Kick", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Kick", &hPort), S_OK);
    Filter.CloseClientPorts();

    std::vector<UCHAR> reply(4);
    DWORD returned;
    EXPECT_EQ(Send(hPort, Pattern(4, 1), &reply, &returned), HrNotConnected);
    ASSERT_TRUE(Filter.WaitForDisconnects(1));
    EXPECT_TRUE(CloseHandle(hPort));
    EXPECT_EQ(Filter.Disconnects(), 1u);
}

//
// What fltlib refuses.
//

TEST_F(SocketTest, NamesThatAreNotPortFileNamesReachNothing)
{
    // A live socket outside ports/ that a careless client could be led to.
    int outside = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    ASSERT_GE(outside, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name "Outside" in the state directory is what a client would reach if it pasted
    // \../Outside behind the ports directory. The socket does listen, so such a client would
    // connect and not merely fail for want of a file.
    std::string outsidePath = State.Path + "/Outside";
    ASSERT_LT(outsidePath.size(), sizeof address.sun_path);
    memcpy(address.sun_path, outsidePath.c_str(), outsidePath.size() + 1);
    ASSERT_EQ(bind(outside, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(outside, 4), 0);

    const char16_t *names[] = {u"",    u"\\",    u"Outside",       u"\\../Outside", u"\\..",
                               u"\\.", u"\\a/b", u"\\..\\Outside", u"\\NoSuchPort"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        HANDLE hPort = nullptr;
        EXPECT_EQ(Connect(names[i], &hPort), HrPortNotFound) << "name index " << i;
        EXPECT_EQ(hPort, INVALID_HANDLE_VALUE);
    }
    // The socket was made non-blocking, so accept returns -1 at once when nobody is queued. On a
    // blocking socket this check would hang in exactly the case it expects.
    EXPECT_EQ(accept(outside, nullptr, nullptr), -1) << "a client reached the socket outside ports/";
    close(outside);
}

TEST_F(SocketTest, NoMachineOrAStaleSocketIsAPortNotFound)
{
    // A socket file that nobody listens on, as a killed machine leaves it.
    int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(stale, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // bind creates the file and close does not remove it, so the path exists with no listener
    // behind it. A client has to report that as a missing port, the same as for a state directory
    // that does not exist, which is the second half of the test.
    std::string stalePath = SocketPath("Stale");
    memcpy(address.sun_path, stalePath.c_str(), stalePath.size() + 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(stale);
    HANDLE hPort;
    EXPECT_EQ(Connect(u"\\Stale", &hPort), HrPortNotFound);

    std::string missing = State.Path + "/not-a-machine";
    ASSERT_EQ(setenv(STANDIN_STATE_ENV, missing.c_str(), 1), 0);
    EXPECT_EQ(Connect(u"\\Stale", &hPort), HrPortNotFound);
}

TEST_F(SocketTest, ArgumentsAndHandlesThatAreWrong)
{
    PFLT_PORT port;
    HANDLE hPort;
    UCHAR buffer[4] = {};
    DWORD returned;
    ASSERT_EQ(Filter.CreatePort(u"\\Args", 1, &port), STATUS_SUCCESS);

    // The connect calls each have one wrong argument: no place for the handle, no name, an option
    // of 0x10, and a size of 3 with a null context. They must be refused before the driver hears
    // of them, as the empty list below shows.
    EXPECT_EQ(FilterConnectCommunicationPort(reinterpret_cast<LPCWSTR>(u"\\Args"), 0, nullptr, 0, nullptr, nullptr),
              HrInvalidParameter);
    EXPECT_EQ(FilterConnectCommunicationPort(nullptr, 0, nullptr, 0, nullptr, &hPort), HrInvalidParameter);
    EXPECT_EQ(FilterConnectCommunicationPort(reinterpret_cast<LPCWSTR>(u"\\Args"), 0x10, nullptr, 0, nullptr, &hPort),
              HrInvalidParameter);
    EXPECT_EQ(FilterConnectCommunicationPort(reinterpret_cast<LPCWSTR>(u"\\Args"), 0, nullptr, 3, nullptr, &hPort),
              HrInvalidParameter);
    EXPECT_TRUE(Filter.ConnectsSeen().empty());

    // 0x1234 was not returned by a connect, so it must be turned away as an invalid handle and not
    // be used as a pointer. The calls that follow use a real handle, so there the argument is what
    // is refused: no count, a null buffer with a length of 4, and a request one byte over the
    // limit.
    EXPECT_EQ(FilterSendMessage(reinterpret_cast<HANDLE>(0x1234), buffer, 4, buffer, 4, &returned), HrInvalidHandle);
    ASSERT_EQ(Connect(u"\\Args", &hPort), S_OK);
    EXPECT_EQ(FilterSendMessage(hPort, buffer, 4, buffer, 4, nullptr), HrInvalidParameter);
    EXPECT_EQ(FilterSendMessage(hPort, nullptr, 4, buffer, 4, &returned), HrInvalidParameter);
    EXPECT_EQ(FilterSendMessage(hPort, buffer, 4, nullptr, 4, &returned), HrInvalidParameter);
    EXPECT_EQ(FilterSendMessage(hPort, buffer, STANDIN_WIRE_MAX_REQUEST + 1, buffer, 4, &returned), HrInvalidParameter);
    EXPECT_TRUE(Filter.MessagesSeen().empty());

    EXPECT_TRUE(CloseHandle(hPort));
    // The second close must fail and set the last error, which shows that the first one really
    // retired the handle. A send on it then gives the error for an invalid handle and not the one
    // for a lost connection.
    EXPECT_FALSE(CloseHandle(hPort));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(FilterSendMessage(hPort, buffer, 4, buffer, 4, &returned), HrInvalidHandle);
}

//
// What a client can make the transport hold.
//

// A raw socket connected to Path, or -1.
int RawConnect(const std::string &Path)
{
    // Callers must pass a path that fits sun_path, since it is copied whole with its terminator.
    // Success means that the socket is queued or accepted; no connect packet has been sent yet, so
    // the filter has not been asked. The caller closes the descriptor.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, Path.c_str(), Path.size() + 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Sends a connect packet without context on Fd and returns the answer, or 1
// when none came (the socket was closed or reset without one).
HRESULT RawConnectRequest(int Fd)
{
    UCHAR packet[4] = {};
    // The result of the send is ignored on purpose: a transport that refuses a socket may have
    // answered and closed it already, and the answer can still be read. What counts is whether 4
    // bytes come back within 20 seconds.
    HRESULT hr = 1;
    (void)send(Fd, packet, sizeof packet, MSG_NOSIGNAL);
    pollfd entry{Fd, POLLIN, 0};
    if (poll(&entry, 1, 20000) != 1) {
        return 1;
    }
    ssize_t got = recv(Fd, &hr, sizeof hr, 0);
    // When the transport closes a socket with the connect packet still unread, Linux reports a
    // reset on the client's side first. That error is delivered once, and an answer queued before
    // the close can be read by the next recv.
    if (got < 0 && errno == ECONNRESET) {
        got = recv(Fd, &hr, sizeof hr, 0);
    }
    return got == sizeof hr ? hr : 1;
}

// Waits until the transport has closed Fd, at most until Deadline (a hang,
// not a measure); true when it did.
bool ClosedByTheTransport(int Fd, std::chrono::steady_clock::time_point Deadline)
{
    // Deadline is shared by a whole series of sockets, so the time left shrinks from call to call.
    // Past the deadline it is taken as 0 and not as a negative number, which poll would treat as
    // no limit; a socket that is already closed is still recognised.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    pollfd entry{Fd, POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0))) != 1) {
        return false;
    }
    char byte;
    // poll has reported an event, so recv returns 0 for an ordinary close, a negative value for a
    // reset, or 1 when the transport sent data. Data does not count as closed.
    return recv(Fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Three threads meet here: a sender whose message is held in the driver, a closer, and the test
// itself. The close has to take the handle out of use first, then wait for the held message, and
// leave the disconnect until the answer is out.
TEST_F(SocketTest, ACloseWaitsForTheSendsUnderWayWhichGetTheirAnswers)
{
    PFLT_PORT port;
    HANDLE hPort;
    HeldMessages held;
    held.Install(Filter);
    ASSERT_EQ(Filter.CreatePort(u"\\Closing", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Closing", &hPort), S_OK);

    std::vector<UCHAR> request = Pattern(24, 5);
    request[0] = 1;
    std::vector<UCHAR> reply(request.size(), 0);
    DWORD returned = 0;
    HRESULT sent = E_FAIL;
    std::thread sender([&] { sent = Send(hPort, request, &reply, &returned); });
    ASSERT_EQ(held.WaitInside(1).size(), 1u);

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_TRUE(CloseHandle(hPort));
        closed = true;
    });
    // Once the close has taken the handle, a send on it is refused; the
    // close itself waits for the answer of the one under way.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The handle ceasing to be recognised is the sign that the closer has begun its work, which
    // the test could not learn from the thread itself. The pause afterwards gives a close that
    // does not wait the time to finish, so that the check of closed can catch it.
    while (StandinFltlibIsPortHandle(hPort) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<UCHAR> late(4, 0);
    DWORD lateReturned = 0;
    EXPECT_EQ(Send(hPort, Pattern(4, 9), &late, &lateReturned), HrInvalidHandle);
    EXPECT_FALSE(closed.load());
    EXPECT_EQ(Filter.Disconnects(), 0u);
    // Releasing the message is what lets both threads end, so it must come before the joins. With
    // the joins first, they would wait until the handler's own limit of a minute ran out.
    EXPECT_TRUE(held.Release(1));
    sender.join();
    closer.join();
    EXPECT_EQ(sent, S_OK);
    EXPECT_EQ(reply, request);
    EXPECT_EQ(Filter.Disconnects(), 1u);
}

TEST_F(SocketTest, AnswersOnTheWireComeInTheOrderOfTheMessages)
{
    PFLT_PORT port;
    HeldMessages held;
    held.Install(Filter);
    ASSERT_EQ(Filter.CreatePort(u"\\Ordered", 1, &port), STATUS_SUCCESS);
    int fd = RawConnect(SocketPath("Ordered"));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(RawConnectRequest(fd), S_OK);

    // Three messages sent at once, without waiting for any answer.
    constexpr UCHAR Count = 3;
    // The packets are built by hand because FilterSendMessage waits for its answer and so could
    // not send three in a row from one thread. The requests are 9, 10 and 11 bytes long, so an
    // answer can be matched to its message by its length as well as by its first byte.
    for (UCHAR name = 1; name <= Count; name++) {
        std::vector<UCHAR> packet(STANDIN_WIRE_MESSAGE_HEADER);
        StandinWirePutUlong(packet.data(), 16);
        std::vector<UCHAR> request = Pattern(8 + name, name);
        request[0] = name;
        packet.insert(packet.end(), request.begin(), request.end());
        ASSERT_TRUE(StandinWireSend(fd, packet.data(), packet.size()));
    }
    // The three must be in the driver together before the first is released. Otherwise they might
    // have run one after another, and the order of the answers would show nothing.
    ASSERT_EQ(held.WaitInside(Count).size(), static_cast<size_t>(Count));
    // The driver finishes the last first; its answer waits for the others'.
    for (UCHAR name = Count; name >= 1; name--) {
        EXPECT_TRUE(held.Release(name));
    }
    for (UCHAR name = 1; name <= Count; name++) {
        UCHAR answer[64];
        pollfd entry{fd, POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 60000), 1);
        ssize_t got = StandinWireReceive(fd, answer, sizeof answer);
        // The expected length is the reply header plus the echoed request, 8 + name bytes. For the
        // first answer that means 9 bytes after the header, even though the driver finished
        // message 1 last.
        ASSERT_EQ(got, static_cast<ssize_t>(STANDIN_WIRE_REPLY_HEADER + 8 + name)) << "answer " << int(name);
        EXPECT_EQ(StandinWireGetUlong(answer), static_cast<ULONG>(S_OK));
        EXPECT_EQ(answer[STANDIN_WIRE_REPLY_HEADER], name) << "answer " << int(name) << " is another message's";
    }
    close(fd);
    EXPECT_TRUE(Filter.WaitForDisconnects(1));
}

// The threads that the transport may run: the acceptor and its workers.
constexpr size_t TransportThreadsAtMost = 1 + 8;

// Of the 48 sockets none sends a connect packet, so they take up neither a connection of the port
// nor a thread. One real client is connected before them and has to survive the shortened connect
// timeout, since that applies to sockets that have yet to send their connect packet.
TEST_F(SocketTest, IdleSocketsHoldNoThreadAndThoseThatNeverConnectAreClosed)
{
    PFLT_PORT port;
    HANDLE hPort;
    ASSERT_EQ(Filter.CreatePort(u"\\Idle", 4, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Idle", &hPort), S_OK);
    StandinPortSetConnectTimeout(300);

    std::vector<int> idle;
    for (int i = 0; i < 48; i++) {
        int fd = RawConnect(SocketPath("Idle"));
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // The owner's own clients are served all the while; the second one is
    // accepted after every idle socket was.
    std::vector<UCHAR> reply(4);
    DWORD returned;
    EXPECT_EQ(Send(hPort, Pattern(4, 3), &reply, &returned), S_OK);
    HANDLE hSecond;
    ASSERT_EQ(Connect(u"\\Idle", &hSecond), S_OK);
    EXPECT_LE(ThreadCount(), ThreadsBefore + TransportThreadsAtMost)
        << ThreadCount() << " threads for " << idle.size() << " idle sockets, " << ThreadsBefore << " before";

    EXPECT_TRUE(CloseHandle(hSecond));
    size_t closed = 0;
    // One deadline of 30 seconds covers the whole group and not each socket, so a transport that
    // closes none of them fails the test after half a minute instead of after 24 minutes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int fd : idle) {
        closed += ClosedByTheTransport(fd, deadline) ? 1 : 0;
        close(fd);
    }
    EXPECT_EQ(closed, idle.size()) << "sockets that never sent a connect packet were kept";
    // A connected socket that sends nothing is kept.
    EXPECT_EQ(Send(hPort, Pattern(4, 4), &reply, &returned), S_OK);
    EXPECT_TRUE(CloseHandle(hPort));
    // The two connects are the test's own clients. The idle sockets must not have reached the
    // connect callback, neither when they were accepted nor when they were closed.
    EXPECT_EQ(Filter.ConnectsSeen().size(), 2u);
}

TEST_F(SocketTest, AStrangerHoldingManySocketsCostsNoThreadAndKeepsNobodyOut)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another user";
    }
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Crowded", 2, &port), STATUS_SUCCESS);
    ASSERT_EQ(chmod(State.Path.c_str(), 0755), 0);
    std::string path = SocketPath("Crowded");

    // Two pipes keep the processes in step: the child writes H when it holds its sockets, and the
    // parent writes G when it has finished measuring. Between the two, the stranger's sockets stay
    // open while the owner connects and sends.
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(1);
        }
        std::vector<int> held;
        for (int i = 0; i < 200; i++) {
            int fd = RawConnect(path);
            // A socket that was refused already at connect is skipped, so the child may hold fewer
            // than 200. The exit status demands at least one, so that the test does not pass
            // without having held anything.
            if (fd >= 0) {
                held.push_back(fd);
            }
        }
        char go = 0;
        if (write(toParent[1], "H", 1) != 1 || read(toChild[0], &go, 1) != 1) {
            _exit(1);
        }
        // Whatever it held, it is admitted on none of them.
        int admitted = 0;
        for (int fd : held) {
            admitted += RawConnectRequest(fd) == S_OK ? 1 : 0;
        }
        _exit(admitted == 0 && !held.empty() ? 0 : 2);
    }
    close(toParent[1]);
    close(toChild[0]);
    char held = 0;
    ASSERT_EQ(read(toParent[0], &held, 1), 1);

    EXPECT_LE(ThreadCount(), ThreadsBefore + TransportThreadsAtMost)
        << ThreadCount() << " threads while a stranger holds 200 sockets, " << ThreadsBefore << " before";
    HANDLE hPort;
    ASSERT_EQ(Connect(u"\\Crowded", &hPort), S_OK);
    std::vector<UCHAR> reply(4);
    DWORD returned;
    EXPECT_EQ(Send(hPort, Pattern(4, 5), &reply, &returned), S_OK);
    EXPECT_TRUE(CloseHandle(hPort));

    ASSERT_EQ(write(toChild[1], "G", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(toParent[0]);
    close(toChild[1]);
    // One connect was seen, the owner's, though the child sent a connect request on each of its
    // sockets before it exited. The port had room for a second connection, so the limit of 2 is
    // not what kept the stranger out.
    EXPECT_EQ(Filter.ConnectsSeen().size(), 1u);
}

// The 64 sockets send no connect packet, so the limit tested here is on open sockets and not the
// port's limit of one connection. The 65th is answered without having sent anything, while the
// first 64 must have received nothing.
TEST_F(SocketTest, TheOwnersSocketsBeyondTheLimitAreToldSoAtOnce)
{
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Many", 1, &port), STATUS_SUCCESS);
    std::vector<int> held;
    for (int i = 0; i < 64; i++) {
        int fd = RawConnect(SocketPath("Many"));
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    int beyond = RawConnect(SocketPath("Many"));
    ASSERT_GE(beyond, 0);
    held.push_back(beyond);
    // last starts as S_OK, so if no answer comes within 20 seconds the comparison below fails. The
    // sockets in held are still looked at and closed in that case.
    HRESULT last = S_OK;
    pollfd entry{beyond, POLLIN, 0};
    if (poll(&entry, 1, 20000) == 1) {
        ASSERT_EQ(recv(beyond, &last, sizeof last, 0), static_cast<ssize_t>(sizeof last));
    }
    for (int i = 0; i < 64; i++) {
        char byte;
        EXPECT_EQ(recv(held[i], &byte, 1, MSG_DONTWAIT), -1) << "socket " << i << " was answered";
    }
    EXPECT_EQ(last, HrConnectionLimit) << "the socket beyond 64 is told at once";
    for (int fd : held) {
        close(fd);
    }
    // Once they are gone the port admits a client again (a bounded retry:
    // the transport notices the closes on its next turn).
    HANDLE hPort;
    HRESULT hr = HrConnectionLimit;
    // A refusal for the limit is the one result worth repeating. Anything else ends the loop and
    // is judged at once, so an unexpected error is not hidden behind a minute of retries.
    for (int i = 0; i < 6000 && hr == HrConnectionLimit; i++) {
        hr = Connect(u"\\Many", &hPort);
        if (hr == HrConnectionLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(CloseHandle(hPort));
}

TEST_F(SocketTest, AThreadThatCannotStartIsReportedAndSurvived)
{
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Threadless", 8, &port), STATUS_SUCCESS);

    // At the start: the transport does not serve, and leaves nothing behind.
    for (ULONG n : {1u, 2u}) {
        // Each pass starts from a stopped transport, makes thread creation fail, and checks that a
        // failed start gives back its threads and descriptors. The argument 0 at the end of the
        // pass turns the failure off again, which the regular start after the loop depends on.
        StandinPortStopSockets();
        StandinPortFailTransportThread(n);
        EXPECT_EQ(StandinPortServeSockets(State.Path.c_str()), STATUS_INSUFFICIENT_RESOURCES) << n;
        EXPECT_FALSE(StandinPortSocketsServing());
        EXPECT_TRUE(ThreadCountBecomes(ThreadsBefore)) << n;
        EXPECT_EQ(OpenFdCount(), FdsBefore) << n;
        StandinPortFailTransportThread(0);
    }
    ASSERT_EQ(StandinPortServeSockets(State.Path.c_str()), STATUS_SUCCESS);

    // Later: no worker can be added, and the one there serves everyone.
    StandinPortFailTransportThread(1);
    // Eight connections fill the port, and eight client threads then send 20 messages each with
    // different lengths. With no further worker to be had, a connection that kept its thread to
    // itself would leave the others without an answer.
    HANDLE hPorts[8];
    for (HANDLE &hPort : hPorts) {
        ASSERT_EQ(Connect(u"\\Threadless", &hPort), S_OK);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (HANDLE hPort : hPorts) {
        clients.emplace_back([&, hPort] {
            for (int m = 0; m < 20; m++) {
                std::vector<UCHAR> request = Pattern(40 + m, static_cast<UCHAR>(m));
                std::vector<UCHAR> reply(request.size());
                DWORD returned = 0;
                if (Send(hPort, request, &reply, &returned) != S_OK || reply != request) {
                    wrong++;
                }
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    for (HANDLE hPort : hPorts) {
        EXPECT_TRUE(CloseHandle(hPort));
    }
}

//
// At the host's limits, in a child process that serves a port of its own:
// the test's process is not limited, and a transport that aborts or spins
// is seen from outside.
//

// The tasks (threads) that Uid runs on this host.
long TasksOfUser(uid_t Uid)
{
    // /proc has a directory named by number for each process; other entries are skipped. A process
    // may end between the listing and the opening of its status file, so a file that cannot be
    // opened is passed over and not taken as an error.
    long tasks = 0;
    DIR *pProc = opendir("/proc");
    if (pProc == nullptr) {
        return -1;
    }
    while (dirent *pEntry = readdir(pProc)) {
        if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') {
            continue;
        }
        FILE *pStatus = fopen(("/proc/" + std::string(pEntry->d_name) + "/status").c_str(), "re");
        if (pStatus == nullptr) {
            continue;
        }
        char line[256];
        long uid = -1;
        long threads = 0;
        while (fgets(line, sizeof line, pStatus) != nullptr) {
            // A line that does not match leaves the variable as it was, so both patterns can be
            // tried on each line. The first number after Uid is the real user, the one whose tasks
            // RLIMIT_NPROC counts.
            sscanf(line, "Uid: %ld", &uid);
            sscanf(line, "Threads: %ld", &threads);
        }
        fclose(pStatus);
        tasks += uid == static_cast<long>(Uid) ? threads : 0;
    }
    closedir(pProc);
    return tasks;
}

// The processor time Pid has used, in clock ticks.
long CpuTicks(pid_t Pid)
{
    FILE *pStat = fopen(("/proc/" + std::to_string(Pid) + "/stat").c_str(), "re");
    if (pStat == nullptr) {
        return -1;
    }
    char text[1024];
    size_t length = fread(text, 1, sizeof text - 1, pStat);
    fclose(pStat);
    text[length] = '\0';
    // The second field is the program's name in parentheses, and it may itself contain spaces or
    // parentheses. Searching for the last closing one gives a fixed point to count from; two
    // characters further on comes the state letter.
    const char *pAfterName = strrchr(text, ')');
    unsigned long user = 0;
    unsigned long system = 0;
    if (pAfterName == nullptr ||
        sscanf(pAfterName + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
        return -1;
    }
    // The skipped fields are the state, five signed and five unsigned numbers; the two that are
    // read are the time in user mode and in the kernel. Their unit is the clock tick, of which
    // sysconf(_SC_CLK_TCK) gives the number per second.
    return static_cast<long>(user + system);
}

// Runs the transport in a forked child whose resource limits can be lowered without touching the
// test process. StartServer returns when the child is serving under its limit, the test then acts
// as a client, and StopServer yields the wait status that tells a regular stop from an abort.
class LimitTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_FALSE(State.Path.empty()); }

    //
    // Forks a child that serves the port \Limited (8 connections) from
    // State, as Uid, with Limit applied to itself once it serves, and
    // stops when the test writes to it.  The child exits 0 after a clean
    // stop.
    //
    void StartServer(uid_t Uid, std::function<void()> Limit)
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(StopPipe), 0);
        if (Uid != 0) {
            // The directory was made by the test's own user, with access for that user alone. A
            // child that runs as Uid could not create its sockets there without this change of
            // owner.
            ASSERT_EQ(chown(State.Path.c_str(), Uid, Uid), 0);
        }
        Child = fork();
        ASSERT_NE(Child, -1);
        if (Child == 0) {
            close(ready[0]);
            close(StopPipe[1]);
            if (Uid != 0 && (setgid(Uid) != 0 || setuid(Uid) != 0)) {
                _exit(10);
            }
            TestFilter filter;
            PFLT_PORT port;
            if (filter.Register() != STATUS_SUCCESS || filter.CreatePort(u"\\Limited", 8, &port) != STATUS_SUCCESS ||
                StandinPortServeSockets(State.Path.c_str()) != STATUS_SUCCESS) {
                _exit(11);
            }
            // The limit is applied after the filter is registered and the transport serves, so the
            // start itself has the resources it needs. It runs before the child reports ready, so
            // the test does not connect to a server that is still unlimited.
            Limit();
            char stop;
            if (write(ready[1], "R", 1) != 1 || read(StopPipe[0], &stop, 1) != 1) {
                _exit(12);
            }
            // The filter is unregistered by an explicit call because _exit runs no destructors.
            // For the same reason the child's copy of the fixture does not remove the state
            // directory that the parent still uses.
            StandinPortStopSockets();
            filter.Unregister();
            _exit(0);
        }
        // The parent gives up its copy of the write end so that the read below returns 0 if the
        // child dies before reporting. With the copy open the read would wait for good.
        close(ready[1]);
        close(StopPipe[0]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the serving child did not start";
        close(ready[0]);
    }

    // Stops the child and returns its wait status.  A child that has died
    // already must fail the test by its status, not end it by SIGPIPE.
    int StopServer()
    {
        int status = -1;
        // The old handler is put back right after the write, so the rest of the test program keeps
        // its own treatment of SIGPIPE. The result of the write does not matter, since waitpid
        // reports what became of the child.
        void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
        (void)!write(StopPipe[1], "S", 1);
        signal(SIGPIPE, previous);
        close(StopPipe[1]);
        waitpid(Child, &status, 0);
        Child = -1;
        return status;
    }

    void TearDown() override
    {
        // Child is -1 before a start, after StopServer and when fork failed. The check is
        // essential, because kill with -1 signals every process that the caller may signal. A
        // positive value means that the test left early with the server still running.
        if (Child > 0) {
            kill(Child, SIGKILL);
            waitpid(Child, nullptr, 0);
        }
    }

    std::string SocketPath() const { return State.Path + "/" STANDIN_PORTS_DIR "/Limited"; }

    HRESULT Connect(const char16_t *Name, HANDLE *hPort)
    {
        return FilterConnectCommunicationPort(reinterpret_cast<LPCWSTR>(Name), 0, nullptr, 0, nullptr, hPort);
    }

    StateDirectory State{false};
    pid_t Child = -1;
    int StopPipe[2] = {-1, -1};
};

TEST_F(LimitTest, AtTheThreadLimitTheTransportServesWithTheThreadsItHas)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the server as a user whose threads can be limited";
    }
    const uid_t stranger = 65534;
    // The limit is measured in the child after its change of user and set to the number of tasks
    // that user has at that moment, so one more thread is one too many. With 3 tasks running, the
    // limit is 3 and the next thread cannot be created. Root would not be held by this limit,
    // hence the other user.
    ASSERT_NO_FATAL_FAILURE(StartServer(stranger, [stranger] {
        long tasks = TasksOfUser(stranger);
        rlimit limit{static_cast<rlim_t>(tasks), static_cast<rlim_t>(tasks)};
        if (tasks <= 0 || setrlimit(RLIMIT_NPROC, &limit) != 0) {
            _exit(13);
        }
    }));

    // The clients run as the server's user, so that they are admitted.
    pid_t clients = fork();
    ASSERT_NE(clients, -1);
    if (clients == 0) {
        if (setgid(stranger) != 0 || setuid(stranger) != 0) {
            _exit(1);
        }
        std::vector<int> fds;
        // All eight sockets are opened before the first connect packet goes out, and eight is also
        // the port's limit. The server therefore has to admit them side by side with the threads
        // it already has, and a refusal gives exit code 3.
        for (int i = 0; i < 8; i++) {
            int fd = RawConnect(SocketPath());
            if (fd < 0) {
                _exit(2);
            }
            fds.push_back(fd);
        }
        for (int fd : fds) {
            if (RawConnectRequest(fd) != S_OK) {
                _exit(3);
            }
        }
        for (int fd : fds) {
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(clients, &status, 0), clients);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "clients: status " << status;
    int serverStatus = StopServer();
    EXPECT_TRUE(WIFEXITED(serverStatus) && WEXITSTATUS(serverStatus) == 0) << "server: status " << serverStatus;
}

TEST_F(LimitTest, AtTheDescriptorLimitTheAcceptorWaitsAndServesItsClients)
{
    // A user of 0 tells StartServer to keep the test's own user, so this test does not need root.
    // The limit applies to the child's descriptors, and the flood below uses up those that remain
    // there while the test process keeps its own limit.
    ASSERT_NO_FATAL_FAILURE(StartServer(0, [] {
        // Room for a few more descriptors only.
        rlimit limit{static_cast<rlim_t>(OpenFdCount() + 6), static_cast<rlim_t>(OpenFdCount() + 6)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(13);
        }
    }));
    ASSERT_EQ(setenv(STANDIN_STATE_ENV, State.Path.c_str(), 1), 0);
    HANDLE hPort;
    // This client is connected before the flood, while the server still has descriptors to spare.
    // It is the one that must go on being served when no further socket can be accepted.
    ASSERT_EQ(Connect(u"\\Limited", &hPort), S_OK);

    std::vector<int> flood;
    for (int i = 0; i < 40; i++) {
        int fd = RawConnect(SocketPath());
        if (fd >= 0) {
            flood.push_back(fd);
        }
    }
    // While the flood is held the acceptor does not spin: over a second it
    // uses far less than a second of processor time.
    long before = CpuTicks(Child);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = CpuTicks(Child) - before;
    EXPECT_GE(before, 0);
    // At 100 ticks per second the bound is 25 ticks, a quarter of a second. An acceptor that
    // retried without pause would use close to 100. The check on before shows that the first
    // reading succeeded, since CpuTicks returns -1 when it cannot read the file.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << used << " ticks in one second";

    // The client it has is served all the while.
    std::vector<UCHAR> reply(4);
    DWORD returned;
    EXPECT_EQ(Send(hPort, Pattern(4, 6), &reply, &returned), S_OK);
    for (int fd : flood) {
        close(fd);
    }
    // Once the flood is gone a new client is admitted (a bounded retry: the
    // transport notices the closes on its next turns).
    HANDLE hSecond = INVALID_HANDLE_VALUE;
    HRESULT hr = E_FAIL;
    // Unlike the retry in the test of the 64 sockets, this one repeats after any error, because a
    // server short of descriptors may fail a connect in more than one way. It gives up after 6000
    // tries, about a minute of pauses.
    for (int i = 0; i < 6000 && hr != S_OK; i++) {
        hr = Connect(u"\\Limited", &hSecond);
        if (hr != S_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(hr, S_OK);
    if (hr == S_OK) {
        EXPECT_TRUE(CloseHandle(hSecond));
    }
    EXPECT_TRUE(CloseHandle(hPort));
    unsetenv(STANDIN_STATE_ENV);
    int status = StopServer();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server: status " << status;
}

//
// What the transport does with packets that break the rules.
//

class RawClient
{
public:
    // A constructor cannot use the ASSERT macros, so the outcome is left in Connected for the test
    // to check. The object owns the descriptor and closes it at the end of its scope, also after a
    // failed connect.
    explicit RawClient(const std::string &Path)
    {
        Fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, Path.c_str(), Path.size() + 1);
        Connected = Fd >= 0 && connect(Fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }
    bool SendBytes(const std::vector<UCHAR> &Bytes) { return send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL) >= 0; }
    // The length of the next packet, 0 when the transport closed the socket.
    ssize_t Receive(std::vector<UCHAR> *Bytes)
    {
        // The buffer is reset to 64 bytes before each receive and is not cut to the packet's
        // length, so the return value says how many bytes count. On this kind of socket a longer
        // packet would lose the bytes beyond 64.
        Bytes->resize(64);
        return recv(Fd, Bytes->data(), Bytes->size(), 0);
    }

    int Fd;
    bool Connected;
};

// The declared size goes into the first 4 bytes and the actual number of zero bytes follows, so
// the two can be made to disagree. ConnectPacket(5, 4) claims 5 bytes and carries 4, while
// ConnectPacket(0, 0) is a valid packet without context.
std::vector<UCHAR> ConnectPacket(ULONG DeclaredSize, size_t ActualSize)
{
    std::vector<UCHAR> packet(4 + ActualSize, 0);
    memcpy(packet.data(), &DeclaredSize, 4);
    return packet;
}

TEST_F(SocketTest, ABrokenConnectPacketEndsTheConnectionUnheard)
{
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Raw", 1, &port), STATUS_SUCCESS);
    // The first packet is too short to hold the 4-byte size, the second declares more context than
    // it carries, and the third carries a byte that it did not declare. Each gets a socket of its
    // own, because the transport closes it without sending an HRESULT first.
    std::vector<std::vector<UCHAR>> packets = {{1, 2}, ConnectPacket(5, 4), ConnectPacket(0, 1)};
    for (const std::vector<UCHAR> &packet : packets) {
        RawClient client(SocketPath("Raw"));
        ASSERT_TRUE(client.Connected);
        ASSERT_TRUE(client.SendBytes(packet));
        std::vector<UCHAR> reply;
        EXPECT_EQ(client.Receive(&reply), 0);
    }
    EXPECT_TRUE(Filter.ConnectsSeen().empty());
}

TEST_F(SocketTest, ABrokenMessagePacketEndsAConnectionWithItsDisconnect)
{
    PFLT_PORT port;
    ASSERT_EQ(Filter.CreatePort(u"\\Raw", 1, &port), STATUS_SUCCESS);
    RawClient client(SocketPath("Raw"));
    ASSERT_TRUE(client.Connected);
    // A valid connect comes first, so the filter has a connection that must be ended properly. The
    // 3-byte packet after it is too short for a message, and it must lead to a close and one
    // disconnect without reaching the message callback.
    ASSERT_TRUE(client.SendBytes(ConnectPacket(0, 0)));
    std::vector<UCHAR> reply;
    ASSERT_EQ(client.Receive(&reply), 4);
    HRESULT hr;
    memcpy(&hr, reply.data(), 4);
    EXPECT_EQ(hr, S_OK);

    ASSERT_TRUE(client.SendBytes({1, 2, 3}));
    EXPECT_EQ(client.Receive(&reply), 0);
    EXPECT_TRUE(Filter.MessagesSeen().empty());
    // The transport closes the socket only after the disconnect.
    EXPECT_EQ(Filter.Disconnects(), 1u);
}

} // namespace
