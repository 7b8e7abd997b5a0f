/*++

Module Name:

    security.cpp

Abstract:

    Processes with primary tokens, thread impersonation, and the token
    routines ZwOpenProcessTokenEx and ZwQueryInformationToken.

    Every thread runs in one process: the system process (user and default
    owner S-1-5-18) unless it attached to another.  ZwOpenProcessTokenEx
    opens the primary token of that process, never the thread's
    impersonation token.  Token information is written into the caller's
    buffer with its SIDs behind the structure, so the pointers in it point
    into the same buffer.

Environment:

    Stand-in platform, kernel side.

--*/

#include <standin/security.h>
#include <standin/verify.h>

#include <fltKernel.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel_internal.h"

namespace
{

using standin::kernel::HandleKind;
using SidBytes = std::vector<UCHAR>;

#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)
constexpr ULONG GroupAttributes = 0x00000007; // mandatory, enabled by default, enabled

// A token is itself the object behind its handles, so opening one allocates
// nothing, and its description is made only when a leak report asks for it.
struct Token final : standin::kernel::HandleObject {
    SidBytes User;
    SidBytes Owner;
    std::vector<SidBytes> Groups;
    std::string Describe() const override
    {
        return "primary token of " + standin::kernel::DescribeSid(const_cast<UCHAR *>(User.data()));
    }
};

} // namespace

struct _STANDIN_PROCESS {
    std::shared_ptr<const Token> PrimaryToken;
};

namespace
{

struct FaultInjection {
    ULONG Countdown = 0;
    NTSTATUS Status = STATUS_SUCCESS;

    // TRUE when this call is the one to fail.  The caller holds the lock.
    bool Fire(NTSTATUS &Result)
    {
        if (Countdown == 0 || --Countdown != 0) {
            return false;
        }
        Result = Status;
        return true;
    }
};

struct SecurityState {
    std::mutex Lock;
    std::unordered_map<PSTANDIN_PROCESS, std::shared_ptr<_STANDIN_PROCESS>> Processes;
    std::shared_ptr<_STANDIN_PROCESS> System;
    FaultInjection OpenFault;
    FaultInjection QueryFault;
    // Set while either fault is armed; only then do the token calls take Lock.
    std::atomic<bool> FaultsArmed{false};

    // The caller holds Lock.
    void Rearm() { FaultsArmed.store(OpenFault.Countdown != 0 || QueryFault.Countdown != 0); }
};

// Processes are forgotten by a reset; the generation tells each thread that
// the process it attached to is gone.
std::atomic<ULONG> Generation{1};

struct ThreadSecurity {
    ULONG Generation = 0;
    std::weak_ptr<_STANDIN_PROCESS> Process; // empty: the system process
    std::shared_ptr<const Token> Impersonation;
    // The primary token of Process while it lives, and of the system process
    // of this generation, kept by the thread so that a token open takes no
    // reference to the process and no lock of the process table.
    std::shared_ptr<const Token> ProcessToken;
    std::shared_ptr<_STANDIN_PROCESS> SystemProcess;
    // What this thread's token handles hold: the token through a reference
    // count of this thread's own, which holds one reference to the token, so
    // threads opening the same token do not all count on one cache line.
    std::shared_ptr<standin::kernel::HandleObject> HandleToken;
    const Token *HandleTokenOf = nullptr;
};
thread_local ThreadSecurity ThisThread;

SidBytes CopySidBytes(PSID Sid)
{
    const UCHAR *bytes = static_cast<const UCHAR *>(Sid);
    return SidBytes(bytes, bytes + RtlLengthSid(Sid));
}

SidBytes SidFromText(PCSTR Text)
{
    UCHAR buffer[SECURITY_MAX_SID_SIZE];
    StandinSidFromString(Text, buffer, sizeof(buffer));
    return SidBytes(buffer, buffer + 8 + 4 * buffer[1]);
}

std::shared_ptr<_STANDIN_PROCESS> MakeSystemProcess()
{
    auto token = std::make_shared<Token>();
    token->User = SidFromText("S-1-5-18");
    token->Owner = token->User;
    token->Groups = {SidFromText("S-1-5-32-544"), SidFromText("S-1-1-0"), SidFromText("S-1-5-11")};
    auto process = std::make_shared<_STANDIN_PROCESS>();
    process->PrimaryToken = token;
    return process;
}

SecurityState &Security()
{
    static SecurityState *state = [] {
        auto *created = new SecurityState;
        created->System = MakeSystemProcess();
        return created;
    }();
    return *state;
}

ThreadSecurity &CurrentThread()
{
    ULONG generation = Generation.load();
    if (ThisThread.Generation != generation) {
        ThisThread = ThreadSecurity{};
        ThisThread.Generation = generation;
    }
    return ThisThread;
}

std::shared_ptr<_STANDIN_PROCESS> SystemProcessOf(ThreadSecurity &Thread)
{
    if (!Thread.SystemProcess) {
        SecurityState &state = Security();
        std::lock_guard guard(state.Lock);
        Thread.SystemProcess = state.System;
    }
    return Thread.SystemProcess;
}

std::shared_ptr<_STANDIN_PROCESS> CurrentProcess()
{
    ThreadSecurity &thread = CurrentThread();
    std::shared_ptr<_STANDIN_PROCESS> process = thread.Process.lock();
    return process ? process : SystemProcessOf(thread);
}

// The primary token of the thread's process.  A destroyed process leaves
// its threads in the system process; expired() only reads the count.
const std::shared_ptr<const Token> &CurrentPrimaryToken()
{
    ThreadSecurity &thread = CurrentThread();
    if (thread.ProcessToken && !thread.Process.expired()) {
        return thread.ProcessToken;
    }
    thread.ProcessToken.reset();
    SystemProcessOf(thread);
    return thread.SystemProcess->PrimaryToken;
}

// The object for a new handle to the primary token of the thread's process.
std::shared_ptr<standin::kernel::HandleObject> TokenForHandle()
{
    const std::shared_ptr<const Token> &token = CurrentPrimaryToken();
    ThreadSecurity &thread = CurrentThread();
    if (thread.HandleTokenOf != token.get()) {
        // The holder keeps the token, so its address is not reused while
        // HandleTokenOf names it.
        auto holder = std::make_shared<std::shared_ptr<const Token>>(token);
        thread.HandleToken =
            std::shared_ptr<standin::kernel::HandleObject>(holder, const_cast<Token *>(token.get()));
        thread.HandleTokenOf = token.get();
    }
    return thread.HandleToken;
}

bool ValidSidArgument(PSID Sid, PCSTR Routine)
{
    if (!RtlValidSid(Sid)) {
        StandinReportViolation("security", "%s with an invalid SID at %p", Routine, Sid);
        return false;
    }
    return true;
}

ULONG AlignUp(ULONG Value, ULONG Alignment)
{
    return (Value + Alignment - 1) & ~(Alignment - 1);
}

// Writes a value of a structure into the caller's buffer; the buffer need
// not be aligned for the structure.
template <typename T> void Store(PUCHAR Buffer, ULONG Offset, const T &Value)
{
    memcpy(Buffer + Offset, &Value, sizeof(T));
}

// TRUE, with the status to return, when an armed fault makes this call fail.
bool FaultFires(FaultInjection SecurityState::*Fault, NTSTATUS &Result)
{
    SecurityState &state = Security();
    if (!state.FaultsArmed.load()) {
        return false;
    }
    std::lock_guard guard(state.Lock);
    bool fired = (state.*Fault).Fire(Result);
    state.Rearm();
    return fired;
}

struct TokenQuery {
    TOKEN_INFORMATION_CLASS TokenInformationClass;
    PVOID TokenInformation;
    ULONG Length;
    PULONG ResultLength;
};

// ZwQueryInformationToken on the token behind an open handle.
NTSTATUS QueryToken(standin::kernel::HandleObject &Object, ACCESS_MASK GrantedAccess, PVOID Context)
{
    const TokenQuery &query = *static_cast<const TokenQuery *>(Context);
    if ((GrantedAccess & TOKEN_QUERY) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    NTSTATUS injected;
    if (FaultFires(&SecurityState::QueryFault, injected)) {
        return injected;
    }
    const Token &token = static_cast<const Token &>(Object);
    TOKEN_INFORMATION_CLASS TokenInformationClass = query.TokenInformationClass;
    ULONG Length = query.Length;
    PULONG ResultLength = query.ResultLength;
    PUCHAR buffer = static_cast<PUCHAR>(query.TokenInformation);

    switch (TokenInformationClass) {
    case TokenUser:
    case TokenOwner: {
        const SidBytes &sid = TokenInformationClass == TokenUser ? token.User : token.Owner;
        ULONG header = TokenInformationClass == TokenUser ? sizeof(TOKEN_USER) : sizeof(TOKEN_OWNER);
        ULONG needed = header + static_cast<ULONG>(sid.size());
        *ResultLength = needed;
        if (buffer == nullptr || Length < needed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        PSID sidInBuffer = buffer + header;
        memcpy(sidInBuffer, sid.data(), sid.size());
        if (TokenInformationClass == TokenUser) {
            Store(buffer, 0, TOKEN_USER{{sidInBuffer, 0}});
        } else {
            Store(buffer, 0, TOKEN_OWNER{sidInBuffer});
        }
        return STATUS_SUCCESS;
    }
    case TokenGroups: {
        ULONG count = static_cast<ULONG>(token.Groups.size());
        ULONG arrayOffset = offsetof(TOKEN_GROUPS, Groups);
        ULONG sidOffset = AlignUp(arrayOffset + count * sizeof(SID_AND_ATTRIBUTES), sizeof(ULONG));
        ULONG needed = sidOffset;
        for (const SidBytes &sid : token.Groups) {
            needed += static_cast<ULONG>(sid.size());
        }
        if (needed < sizeof(TOKEN_GROUPS)) {
            needed = sizeof(TOKEN_GROUPS);
        }
        *ResultLength = needed;
        if (buffer == nullptr || Length < needed) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memset(buffer, 0, needed);
        Store(buffer, 0, count);
        for (ULONG i = 0; i < count; i++) {
            PSID sidInBuffer = buffer + sidOffset;
            memcpy(sidInBuffer, token.Groups[i].data(), token.Groups[i].size());
            Store(buffer, arrayOffset + i * sizeof(SID_AND_ATTRIBUTES),
                  SID_AND_ATTRIBUTES{sidInBuffer, GroupAttributes});
            sidOffset += static_cast<ULONG>(token.Groups[i].size());
        }
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
}


} // namespace

namespace standin::kernel
{

void ResetSecurity()
{
    std::unordered_map<PSTANDIN_PROCESS, std::shared_ptr<_STANDIN_PROCESS>> gone;
    std::shared_ptr<_STANDIN_PROCESS> oldSystem;
    SecurityState &state = Security();
    {
        std::lock_guard guard(state.Lock);
        gone.swap(state.Processes);
        oldSystem = state.System;
        state.System = MakeSystemProcess();
        state.OpenFault = FaultInjection{};
        state.QueryFault = FaultInjection{};
        state.Rearm();
    }
    Generation.fetch_add(1);
}

} // namespace standin::kernel

extern "C" {

PSTANDIN_PROCESS StandinCreateProcess(PSID UserSid, PSID OwnerSid, ULONG GroupCount, PSID *Groups)
{
    if (!ValidSidArgument(UserSid, "StandinCreateProcess") ||
        (OwnerSid != nullptr && !ValidSidArgument(OwnerSid, "StandinCreateProcess"))) {
        return nullptr;
    }
    auto token = std::make_shared<Token>();
    token->User = CopySidBytes(UserSid);
    token->Owner = OwnerSid != nullptr ? CopySidBytes(OwnerSid) : token->User;
    for (ULONG i = 0; i < GroupCount; i++) {
        if (!ValidSidArgument(Groups[i], "StandinCreateProcess")) {
            return nullptr;
        }
        token->Groups.push_back(CopySidBytes(Groups[i]));
    }
    auto process = std::make_shared<_STANDIN_PROCESS>();
    process->PrimaryToken = token;
    SecurityState &state = Security();
    std::lock_guard guard(state.Lock);
    state.Processes[process.get()] = process;
    return process.get();
}

VOID StandinDestroyProcess(PSTANDIN_PROCESS Process)
{
    std::shared_ptr<_STANDIN_PROCESS> gone;
    SecurityState &state = Security();
    {
        std::lock_guard guard(state.Lock);
        if (Process != nullptr && Process == state.System.get()) {
            StandinReportViolation("security", "StandinDestroyProcess of the system process");
            return;
        }
        auto found = state.Processes.find(Process);
        if (found == state.Processes.end()) {
            StandinReportViolation("security", "StandinDestroyProcess of %p, which is not a process",
                                   static_cast<void *>(Process));
            return;
        }
        gone = std::move(found->second);
        state.Processes.erase(found);
    }
    // Threads still attached to it run in the system process from now on;
    // open handles to its token keep the token.
}

PSTANDIN_PROCESS StandinSystemProcess(VOID)
{
    SecurityState &state = Security();
    std::lock_guard guard(state.Lock);
    return state.System.get();
}

PSTANDIN_PROCESS StandinAttachProcess(PSTANDIN_PROCESS Process)
{
    PSTANDIN_PROCESS previous = CurrentProcess().get();
    std::shared_ptr<_STANDIN_PROCESS> next;
    SecurityState &state = Security();
    {
        std::lock_guard guard(state.Lock);
        if (Process != nullptr && Process != state.System.get()) {
            auto found = state.Processes.find(Process);
            if (found == state.Processes.end()) {
                StandinReportViolation("security", "StandinAttachProcess to %p, which is not a process",
                                       static_cast<void *>(Process));
                return previous;
            }
            next = found->second;
        }
    }
    ThreadSecurity &thread = CurrentThread();
    thread.Process = next;
    thread.ProcessToken = next ? next->PrimaryToken : nullptr;
    return previous;
}

VOID StandinImpersonate(PSID UserSid)
{
    ThreadSecurity &thread = CurrentThread();
    if (UserSid == nullptr) {
        thread.Impersonation.reset();
        return;
    }
    if (!ValidSidArgument(UserSid, "StandinImpersonate")) {
        return;
    }
    auto token = std::make_shared<Token>();
    token->User = CopySidBytes(UserSid);
    token->Owner = token->User;
    thread.Impersonation = token;
}

VOID StandinTokenFailOpen(ULONG N, NTSTATUS Status)
{
    SecurityState &state = Security();
    std::lock_guard guard(state.Lock);
    state.OpenFault = FaultInjection{N, Status};
    state.Rearm();
}

VOID StandinTokenFailQuery(ULONG N, NTSTATUS Status)
{
    SecurityState &state = Security();
    std::lock_guard guard(state.Lock);
    state.QueryFault = FaultInjection{N, Status};
    state.Rearm();
}

ULONG StandinTokenOpenHandleCount(VOID)
{
    return standin::kernel::OpenHandleCount(HandleKind::Token);
}

NTSYSAPI NTSTATUS NTAPI ZwOpenProcessTokenEx(HANDLE ProcessHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                             PHANDLE TokenHandle)
{
    STANDIN_PLATFORM_CALL();
    UNREFERENCED_PARAMETER(HandleAttributes);
    if (TokenHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the current process can be named: the stand-in has no process
    // handles.
    if (ProcessHandle != NtCurrentProcess()) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS injected;
    if (FaultFires(&SecurityState::OpenFault, injected)) {
        return injected;
    }
    *TokenHandle = standin::kernel::InsertHandle(HandleKind::Token, TokenForHandle(), DesiredAccess);
    return STATUS_SUCCESS;
}

NTSYSAPI NTSTATUS NTAPI ZwQueryInformationToken(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                                PVOID TokenInformation, ULONG Length, PULONG ResultLength)
{
    STANDIN_PLATFORM_CALL();
    if (ResultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    TokenQuery query{TokenInformationClass, TokenInformation, Length, ResultLength};
    return standin::kernel::UseHandle(TokenHandle, HandleKind::Token, QueryToken, &query);
}

} // extern "C"
