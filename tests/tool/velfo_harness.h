// What the tests of Velfo need around the tool: a state directory of their
// own with the machine's accounts file, a way to run build/bin/Velfo as a
// process and collect what it printed, and a stand-in port that speaks the
// machine's socket protocol, records every request and answers as a test
// scripts it.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velfotest
{

using Bytes = std::vector<uint8_t>;

// A fresh directory under /tmp, removed with everything in it at the end.
class TempStateDir
{
public:
    TempStateDir();
    ~TempStateDir();
    TempStateDir(const TempStateDir &) = delete;
    TempStateDir &operator=(const TempStateDir &) = delete;

    const std::string &Path() const { return path_; }

    // Writes <state>/accounts: the user running the tests and the accounts
    // below, one NAME<TAB>KIND<TAB>SID line each.
    void WriteDefaultAccounts() const;

private:
    std::string path_;
};

// The accounts that WriteDefaultAccounts writes.
struct Account {
    const char *Name;
    const char *Kind;
    const char *SidText;
};
extern const Account kAccounts[];
extern const size_t kAccountCount;
const char *kOwnerSidText(); // the SID given to the user running the tests
std::string CurrentUserName();

// The binary form of a SID text S-1-<authority>-<sub>...
Bytes SidFromText(const std::string &text);

struct VelfoResult {
    std::string Out;
    std::string Err;
    int ExitStatus = -1; // -1 when the process did not exit normally
};

// Runs Velfo with the given arguments (after the program name) and
// STANDIN_STATE set to stateDir (unset when empty); extraEnv adds NAME=VALUE
// entries.  A run that takes more than a minute is killed and reported.
VelfoResult RunVelfo(const std::vector<std::string> &args, const std::string &stateDir,
                     const std::vector<std::string> &extraEnv = {});

// Little-endian helpers for building and reading requests and replies.
void PutU16(Bytes &out, uint16_t value);
void PutU32(Bytes &out, uint32_t value);
void PutText(Bytes &out, const std::u16string &text);
uint16_t GetU16(const Bytes &in, size_t offset);
uint32_t GetU32(const Bytes &in, size_t offset);
std::string Utf8(const std::u16string &text);

// One reply record as the driver writes it into a chain: header, names, SID,
// zero padding to a multiple of 8.  nextEntryOffset is written as given.
Bytes ReplyRecord(const std::u16string &filter, const std::u16string &reparse, uint16_t flags, const Bytes &sid = {},
                  uint16_t nextEntryOffset = 0);

// A port named \Gorvane in stateDir/ports, served on a thread of the test.
// Each connection is answered with ConnectResult; each request is recorded
// and answered by the handler (by default: HRESULT 0, nothing returned).
class FakePort
{
public:
    struct Request {
        uint32_t ReplySize;
        Bytes Data;
    };
    struct Reply {
        int32_t Result = 0;
        Bytes Data;
    };
    using Handler = std::function<Reply(const Request &request, size_t index)>;

    explicit FakePort(const std::string &stateDir, int32_t connectResult = 0);
    ~FakePort();
    FakePort(const FakePort &) = delete;
    FakePort &operator=(const FakePort &) = delete;

    void SetHandler(Handler handler);
    std::vector<Request> Requests() const;
    int Connections() const;
    // Connections whose client has closed its end; a run that ends leaves
    // no connection open, so after it Connections() == Disconnections().
    int Disconnections() const;
    // Waits until every connection made has ended (a client that exits
    // without closing is seen a moment later); false after ten seconds.
    bool AllDisconnected() const;

private:
    void Serve();
    void ServeConnection(int fd);

    std::string path_;
    int32_t connectResult_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Handler handler_;
    std::vector<Request> requests_;
    int connections_ = 0;
    int disconnections_ = 0;
    std::thread thread_;
};

} // namespace velfotest
