// The harness of Velfo's tests: state directories, the tool as a process, and
// a stand-in port on the machine's socket protocol (standin/wire.h).
#include "velfo_harness.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <standin/wire.h>

// Prepares a state directory with an accounts file, runs the tool there as a child process and
// answers its port requests from a thread inside the test. RunVelfo blocks until the child has
// ended, so FakePort has to serve on a thread of its own; the child meets it through the socket
// under the state directory. The serving thread and the test share the handler, the recorded
// requests and the counters, under lock_. The byte helpers build and read the little-endian
// packets. Failures to make a directory, a socket or a process are recorded as gtest failures and
// leave an object that can still be destroyed.
extern char **environ;

namespace fs = std::filesystem;

namespace velfotest
{

// The user running the tests is not in this table, because that name is known only at run time;
// WriteDefaultAccounts writes it as the first line.
const Account kAccounts[] = {
    {"alice", "user", "S-1-5-21-1004336348-1177238915-682003330-1001"},
    {"Bob", "user", "S-1-5-21-1004336348-1177238915-682003330-1002"},
    {"Engineering", "group", "S-1-5-21-1004336348-1177238915-682003330-2001"},
    {"Administrator", "user", "S-1-5-21-1004336348-1177238915-682003330-500"},
    {"Administrators", "group", "S-1-5-32-544"},
    {"SYSTEM", "user", "S-1-5-18"},
};
// Has to stand beside the array's definition: the header declares kAccounts without a bound, so
// sizeof cannot be applied to it elsewhere.
const size_t kAccountCount = sizeof(kAccounts) / sizeof(kAccounts[0]);

const char *kOwnerSidText()
{
    return "S-1-5-21-1004336348-1177238915-682003330-1000";
}

std::string CurrentUserName()
{
    // Looks up the effective uid, not a name from the environment. A uid with no passwd entry
    // gives an empty name.
    struct passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : std::string();
}

TempStateDir::TempStateDir()
{
    // mkdtemp replaces the X's in place, so this has to be a writable array. If it fails, path_
    // stays empty, which is what the destructor tests for.
    char path[] = "/tmp/velfo-test-XXXXXX";
    if (mkdtemp(path) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    path_ = path;
}

TempStateDir::~TempStateDir()
{
    if (!path_.empty()) {
        // The overload with an error code does not throw for a file that cannot be removed; an
        // exception leaving a destructor would end the test program.
        std::error_code error;
        fs::remove_all(path_, error);
    }
}

void TempStateDir::WriteDefaultAccounts() const
{
    // Opening truncates, so a second call writes the same file again instead of doubling its
    // lines.
    std::ofstream file(path_ + "/" STANDIN_ACCOUNTS_FILE);
    file << CurrentUserName() << "\tuser\t" << kOwnerSidText() << "\n";
    for (const Account &account : kAccounts) {
        file << account.Name << "\t" << account.Kind << "\t" << account.SidText << "\n";
    }
}

// Splits the text at its dashes into revision, authority and sub-authorities. S-1-5-32-544 gives
// four parts and so 8 + 4 * 2 = 16 bytes: 01 02, then 00 00 00 00 00 05, then 20 00 00 00 and 20
// 02 00 00. The text must have at least a revision and an authority, since the count is
// parts.size() - 2 in unsigned arithmetic, and its parts must be decimal.
Bytes SidFromText(const std::string &text)
{
    std::vector<uint64_t> parts;
    std::stringstream stream(text.substr(2)); // past "S-"
    std::string part;
    while (std::getline(stream, part, '-')) {
        parts.push_back(std::stoull(part));
    }
    Bytes sid(8 + 4 * (parts.size() - 2), 0);
    sid[0] = (uint8_t)parts[0];
    sid[1] = (uint8_t)(parts.size() - 2);
    for (int i = 0; i < 6; i++) {
        // The six authority bytes are stored highest first, unlike the sub-authorities below,
        // which are stored lowest first.
        sid[2 + i] = (uint8_t)(parts[1] >> (8 * (5 - i)));
    }
    for (size_t i = 2; i < parts.size(); i++) {
        for (int b = 0; b < 4; b++) {
            sid[8 + 4 * (i - 2) + b] = (uint8_t)(parts[i] >> (8 * b));
        }
    }
    return sid;
}

namespace
{

// A run's output beyond this is a tool that loops, not output to compare:
// the run is stopped there, and no more than this is read back.
constexpr off_t MaxOutputBytes = 16 * 1024 * 1024;

// A file that cannot be examined counts as empty, so the polling loop in RunVelfo simply goes on.
off_t FileSize(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    // Allocated at the limit and cut to what was read. Reaching the end early sets the stream's
    // fail state, but gcount still holds the right number; a file that did not open gives an empty
    // string.
    std::string text(MaxOutputBytes, '\0');
    file.read(text.data(), MaxOutputBytes);
    text.resize((size_t)file.gcount());
    return text;
}

} // namespace

// Builds the argument and environment arrays, spawns the tool, polls until it ends or breaks a
// limit, then reads its output files. A return before the tool has started leaves ExitStatus at -1
// and both texts empty, beside the recorded gtest failure.
VelfoResult RunVelfo(const std::vector<std::string> &args, const std::string &stateDir,
                     const std::vector<std::string> &extraEnv)
{
    VelfoResult result;
    const char *bin = getenv("GORVANE_BIN");
    if (bin == nullptr) {
        ADD_FAILURE() << "GORVANE_BIN is not set";
        return result;
    }
    std::string program = std::string(bin) + "/Velfo";

    // Output goes to files beside the run, so that nothing can block on a
    // full pipe.
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; used as it is, it would put the directory at
    // the file system's root.
    std::string outputTemplate = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velfo-run-XXXXXX";
    std::vector<char> outputDirBuffer(outputTemplate.begin(), outputTemplate.end());
    outputDirBuffer.push_back('\0');
    char *outputDir = outputDirBuffer.data();
    if (mkdtemp(outputDir) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return result;
    }
    std::string outPath = std::string(outputDir) + "/out";
    std::string errPath = std::string(outputDir) + "/err";

    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; entry++) {
        // Inherited values are dropped so that the caller's shell cannot choose the state
        // directory or inject faults into a run. The lengths 14 and 20 include the equals sign, so
        // a longer variable name with the same start is kept.
        if (strncmp(*entry, "STANDIN_STATE=", 14) != 0 && strncmp(*entry, "STANDIN_USER_FAULTS=", 20) != 0) {
            environment.push_back(*entry);
        }
    }
    if (!stateDir.empty()) {
        environment.push_back("STANDIN_STATE=" + stateDir);
    } else {
        // No machine at all: a state directory that does not exist.
        environment.push_back("STANDIN_STATE=/nonexistent/velfo-test-state");
    }
    // Comes after the filter above, so a fault setting that a test passes here is not removed with
    // the inherited ones.
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());

    // These arrays hold pointers into program, args and environment, none of which may be changed
    // or resized until the spawn is done.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is at its end from the start, so a tool that reads it cannot wait for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawnError)
    // below.
    int spawnError = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) {
        ADD_FAILURE() << "posix_spawn " << program << ": " << strerror(spawnError);
        fs::remove_all(outputDir);
        return result;
    }

    // A guard against a tool that never ends, not a measure of its speed.
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        // WNOHANG returns 0 while the child still runs, which gives the loop its turn to check the
        // time and the output size.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << strerror(errno);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The blocking wait after the kill reaps the child, and the status it stores makes
            // ExitStatus -1 below.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "Velfo did not end within a minute";
            break;
        }
        if (FileSize(outPath) > MaxOutputBytes || FileSize(errPath) > MaxOutputBytes) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "Velfo wrote more than " << MaxOutputBytes << " bytes";
            break;
        }
        struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    result.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.Out = ReadFile(outPath);
    result.Err = ReadFile(errPath);
    fs::remove_all(outputDir);
    return result;
}

// Low byte first: 0x1234 is appended as 34 12.
void PutU16(Bytes &out, uint16_t value)
{
    out.push_back((uint8_t)value);
    out.push_back((uint8_t)(value >> 8));
}

void PutU32(Bytes &out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.push_back((uint8_t)(value >> (8 * i)));
}

void PutText(Bytes &out, const std::u16string &text)
{
    for (char16_t unit : text)
        PutU16(out, (uint16_t)unit);
}

// A read past the end gives a conspicuous value instead of touching memory outside the packet, so
// a short packet shows up as a failed comparison.
uint16_t GetU16(const Bytes &in, size_t offset)
{
    return offset + 2 <= in.size() ? (uint16_t)(in[offset] | (in[offset + 1] << 8)) : 0xDEAD;
}

uint32_t GetU32(const Bytes &in, size_t offset)
{
    if (offset + 4 > in.size())
        return 0xDEADBEEF;
    return (uint32_t)in[offset] | ((uint32_t)in[offset + 1] << 8) | ((uint32_t)in[offset + 2] << 16) |
           ((uint32_t)in[offset + 3] << 24);
}

// Joins surrogate pairs before encoding: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600,
// written as F0 9F 98 80. The unit after a high surrogate is taken as its low half; a high
// surrogate at the very end is encoded alone, in three bytes.
std::string Utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t code = text[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size()) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (code < 0x80) {
            out += (char)code;
        } else if (code < 0x800) {
            out += (char)(0xC0 | (code >> 6));
            out += (char)(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += (char)(0xE0 | (code >> 12));
            out += (char)(0x80 | ((code >> 6) & 0x3F));
            out += (char)(0x80 | (code & 0x3F));
        } else {
            out += (char)(0xF0 | (code >> 18));
            out += (char)(0x80 | ((code >> 12) & 0x3F));
            out += (char)(0x80 | ((code >> 6) & 0x3F));
            out += (char)(0x80 | (code & 0x3F));
        }
    }
    return out;
}

Bytes ReplyRecord(const std::u16string &filter, const std::u16string &reparse, uint16_t flags, const Bytes &sid,
                  uint16_t nextEntryOffset)
{
    Bytes out;
    PutU16(out, nextEntryOffset);
    PutU16(out, flags);
    PutU16(out, (uint16_t)(filter.size() * 2));
    PutU16(out, (uint16_t)(reparse.size() * 2));
    PutU16(out, (uint16_t)sid.size());
    PutText(out, filter);
    PutText(out, reparse);
    out.insert(out.end(), sid.begin(), sid.end());
    // Rounds the nominal size, 12 plus names and SID, up to a multiple of 8; 19 is 12 + 7. Names
    // of 20 and 30 bytes give 69, cut to 64. The header written above has only 10 bytes, so at
    // least two zero bytes follow the SID.
    size_t padded = (filter.size() * 2 + reparse.size() * 2 + sid.size() + 19) & ~(size_t)7;
    out.resize(padded, 0);
    return out;
}

FakePort::FakePort(const std::string &stateDir, int32_t connectResult) : connectResult_(connectResult)
{
    std::string ports = stateDir + "/" STANDIN_PORTS_DIR;
    // The result is ignored because the directory may already be there, as when a test makes a
    // second port in the same state directory.
    mkdir(ports.c_str(), 0755);
    path_ = ports + "/Gorvane";

    // SOCK_SEQPACKET keeps packet boundaries, so one recv yields one message and no framing is
    // needed. SOCK_CLOEXEC keeps the descriptor out of the spawned tool.
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The path has to fit the fixed sun_path array together with its terminator, hence >= and not
    // >.
    if (listenFd_ < 0 || path_.size() >= sizeof(address.sun_path)) {
        ADD_FAILURE() << "cannot make the port socket " << path_;
        return;
    }
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(listenFd_, (struct sockaddr *)&address, sizeof(address)) != 0 || listen(listenFd_, 8) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "bind/listen " << path_ << ": " << strerror(errno);
        return;
    }
    // Started last, since Serve polls both descriptors. The socket already listens, so a client
    // may connect as soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
}

FakePort::~FakePort()
{
    if (thread_.joinable()) {
        // The byte is never read, so the pipe stays readable: it first ends the poll in
        // ServeConnection, if one is active, and then the one in Serve. The thread is not joinable
        // if the constructor gave up early.
        char byte = 0;
        (void)!write(stopPipe_[1], &byte, 1);
        thread_.join();
    }
    // Closed only after the join, because the thread polls these descriptors until it ends.
    for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) {
        if (fd >= 0)
            close(fd);
    }
    unlink(path_.c_str());
}

void FakePort::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> guard(lock_);
    handler_ = std::move(handler);
}

std::vector<FakePort::Request> FakePort::Requests() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy, so the caller can walk it while the thread records more.
    return requests_;
}

int FakePort::Connections() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return connections_;
}

int FakePort::Disconnections() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return disconnections_;
}

bool FakePort::AllDisconnected() const
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [this] { return connections_ == disconnections_; });
}

// Serves one connection at a time; further clients wait in the listen queue until the current one
// ends.
void FakePort::Serve()
{
    for (;;) {
        struct pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                ServeConnection(fd);
                close(fd);
            }
        }
    }
}

// One connection, to its end: the connect packet, then requests until the
// client closes its end (or the test ends).
void FakePort::ServeConnection(int fd)
{
    // Holds the largest packet of the protocol, since SOCK_SEQPACKET discards the part of a
    // message that does not fit.
    Bytes packet(STANDIN_WIRE_MAX_PACKET);
    bool connected = false;

    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        ssize_t received = recv(fd, packet.data(), packet.size(), 0);
        if (received <= 0) {
            // Only a client that was accepted counts as disconnected, which keeps the two counters
            // comparable in AllDisconnected.
            if (connected) {
                std::lock_guard<std::mutex> guard(lock_);
                disconnections_++;
                changed_.notify_all();
            }
            break;
        }
        Bytes data(packet.begin(), packet.begin() + received);
        if (!connected) {
            // Counted before the client hears the answer, so a test that looks
            // once the run has ended always sees the connection.
            if (connectResult_ == 0) {
                connected = true;
                std::lock_guard<std::mutex> guard(lock_);
                connections_++;
            }
            Bytes answer;
            PutU32(answer, (uint32_t)connectResult_);
            // MSG_NOSIGNAL turns a client that has already gone into a failed send instead of a
            // SIGPIPE that would kill the test program.
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (!connected)
                break;
            continue;
        }
        Request request;
        // A request packet starts with four bytes of reply size, which it must have; the rest is
        // the message that tests compare.
        request.ReplySize = GetU32(data, 0);
        request.Data.assign(data.begin() + 4, data.end());
        Handler handler;
        size_t index;
        {
            std::lock_guard<std::mutex> guard(lock_);
            requests_.push_back(request);
            index = requests_.size() - 1;
            // Copied under the lock but called after its release, so a handler may itself call
            // Requests or the counters without deadlock. The index was taken under the same lock
            // and is the request's position in Requests().
            handler = handler_;
        }
        Reply reply;
        if (handler)
            reply = handler(request, index);
        Bytes answer;
        PutU32(answer, (uint32_t)reply.Result);
        PutU32(answer, (uint32_t)reply.Data.size());
        answer.insert(answer.end(), reply.Data.begin(), reply.Data.end());
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
}

} // namespace velfotest
