/*++

Module Name:

    port_test.cpp

Abstract:

    Tests of the stand-in communication ports through the in-process client:
    names, security descriptors, connection limits, the status mapping,
    private copies of the buffers, the hostile client's live buffers, the ends
    of a connection and the unregistering of the filter.

--*/

#include <gtest/gtest.h>

#include <standin/pool.h>
#include <standin/port.h>
#include <standin/verify.h>

#include "port_test_filter.h"
#include "standin_test.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using porttest::TestFilter;
using standin::test::ScopedViolationRecorder;

namespace
{

using porttest::Pattern;
using porttest::StatusRequest;

// Plays both ends of a communication port in one process: TestFilter is the driver, whose
// callbacks record what they are given, and the StandinPort calls are the client. A test creates a
// port on the filter that the fixture registered, connects, sends, and compares what the client
// got back with what the callbacks saw. The driver answers with an NTSTATUS but the client
// receives an HRESULT, and these constants are the client's side. State shared with a message
// handler must outlive the handler, so tests keep it in shared pointers or remove the handler
// before leaving.
constexpr HRESULT HrPortNotFound = static_cast<HRESULT>(0x80070002);
// The low 16 bits hold the Win32 code: 0x04D6 is 1238, which the mapping table below pairs with
// STATUS_CONNECTION_COUNT_LIMIT. The other constants are built the same way, such as 0x05AA for
// 1450.
constexpr HRESULT HrConnectionLimit = static_cast<HRESULT>(0x800704D6);
constexpr HRESULT HrNotConnected = static_cast<HRESULT>(0x800700E9);
constexpr HRESULT HrInvalidParameter = static_cast<HRESULT>(0x80070057);
constexpr HRESULT HrNoResources = static_cast<HRESULT>(0x800705AA);
// Marks the pool blocks that a test allocates itself, apart from porttest::CookieTag, whose
// outstanding blocks one test counts.
constexpr ULONG CookieTagOther = STANDIN_TAG('P', 'T', 'l', 'v');

class PortTest : public ::testing::Test
{
protected:
    // A failed registration is fatal, so gtest skips the test body and no test runs against an
    // unregistered filter.
    void SetUp() override { ASSERT_EQ(Filter.Register(), STATUS_SUCCESS); }
    // Several tests end with ports still open and count on this call. Others have already
    // unregistered, so Unregister must accept being called again.
    void TearDown() override { Filter.Unregister(); }

    HRESULT Connect(const char16_t *Name, PSTANDIN_PORT_CLIENT *Client, const void *Context = nullptr, USHORT Size = 0)
    {
        return StandinPortConnect(Name, Context, Size, Client);
    }

    // An empty vector is passed as a null pointer with length 0, since data() of an empty vector
    // need not be null. Reply keeps its size, so Returned is what tells how many of its bytes
    // count.
    HRESULT Echo(PSTANDIN_PORT_CLIENT Client, const std::vector<UCHAR> &Request, std::vector<UCHAR> *Reply,
                 ULONG *Returned)
    {
        return StandinPortSendMessage(Client, Request.empty() ? nullptr : Request.data(),
                                      static_cast<ULONG>(Request.size()), Reply->empty() ? nullptr : Reply->data(),
                                      static_cast<ULONG>(Reply->size()), Returned);
    }

    TestFilter Filter;
};

//
// The status mapping.
//

struct MappingCase {
    NTSTATUS Status;
    ULONG Win32Error;
    // For a nonzero Win32 code this is 0x80070000 with the code in the low 16 bits, so 122, which
    // is 0x7A, gives 0x8007007A. Code 0 stays 0.
    HRESULT Result;
};

// The last three rows are told apart by the top two bits of the status. Error and warning values
// that the table lacks become 317, which is 0x13D, while a success value such as 0x00000123
// becomes 0.
const MappingCase MappingCases[] = {
    {STATUS_SUCCESS, 0, 0},
    {STATUS_NO_MORE_FILES, 18, static_cast<HRESULT>(0x80070012)},
    {STATUS_INVALID_PARAMETER, 87, static_cast<HRESULT>(0x80070057)},
    {STATUS_INSUFFICIENT_RESOURCES, 1450, static_cast<HRESULT>(0x800705AA)},
    {STATUS_REGISTRY_IO_FAILED, 1016, static_cast<HRESULT>(0x800703F8)},
    {STATUS_REGISTRY_CORRUPT, 1015, static_cast<HRESULT>(0x800703F7)},
    {STATUS_ACCESS_DENIED, 5, static_cast<HRESULT>(0x80070005)},
    {STATUS_OBJECT_NAME_NOT_FOUND, 2, static_cast<HRESULT>(0x80070002)},
    {STATUS_BUFFER_TOO_SMALL, 122, static_cast<HRESULT>(0x8007007A)},
    {STATUS_NO_MEMORY, 8, static_cast<HRESULT>(0x80070008)},
    {STATUS_CONNECTION_COUNT_LIMIT, 1238, static_cast<HRESULT>(0x800704D6)},
    {STATUS_PORT_DISCONNECTED, 233, static_cast<HRESULT>(0x800700E9)},
    {STATUS_INVALID_HANDLE, 6, static_cast<HRESULT>(0x80070006)},
    {STATUS_NOT_SUPPORTED, 50, static_cast<HRESULT>(0x80070032)},
    {STATUS_OBJECT_NAME_INVALID, 123, static_cast<HRESULT>(0x8007007B)},
    // Not in the table: an error, a warning, a success status.
    {static_cast<NTSTATUS>(0xC0DE0001), 317, static_cast<HRESULT>(0x8007013D)},
    {static_cast<NTSTATUS>(0x80DE0001), 317, static_cast<HRESULT>(0x8007013D)},
    {static_cast<NTSTATUS>(0x00000123), 0, 0},
};

class StatusMappingTest : public PortTest, public ::testing::WithParamInterface<MappingCase>
{
};

// Each row is checked twice: through the two mapping functions directly, and by having the driver
// return the status for a message, which must reach the client as the same HRESULT.
TEST_P(StatusMappingTest, TableAndWhatAClientReceives)
{
    const MappingCase &c = GetParam();
    EXPECT_EQ(StandinNtStatusToWin32Error(c.Status), c.Win32Error);
    EXPECT_EQ(StandinNtStatusToHResult(c.Status), c.Result);

    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\MapPort", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\MapPort", &client), S_OK);
    std::vector<UCHAR> reply(16);
    // The odd starting value shows that the send itself writes 0, for the failing statuses as well
    // as the successful ones.
    ULONG returned = 99;
    EXPECT_EQ(Echo(client, StatusRequest(c.Status), &reply, &returned), c.Result);
    EXPECT_EQ(returned, 0u);
    StandinPortDisconnect(client);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusMappingTest, ::testing::ValuesIn(MappingCases));

TEST(StatusMapping, HResultFromWin32KeepsTheLowSixteenBits)
{
    // Zero must stay S_OK and not become 0x80070000. In the last case 0x12345 loses its upper part
    // and 0x2345 remains.
    EXPECT_EQ(StandinHResultFromWin32(0), S_OK);
    EXPECT_EQ(StandinHResultFromWin32(2), static_cast<HRESULT>(0x80070002));
    EXPECT_EQ(StandinHResultFromWin32(0x12345), static_cast<HRESULT>(0x80072345));
}

//
// Names.
//

TEST_F(PortTest, ANameIsTakenOnceWithoutRegardToCaseAndFreedByClose)
{
    PFLT_PORT first;
    PFLT_PORT second;
    ASSERT_EQ(Filter.CreatePort(u"\\SamePort", 1, &first), STATUS_SUCCESS);
    EXPECT_EQ(Filter.CreatePort(u"\\SamePort", 1, &second), STATUS_OBJECT_NAME_COLLISION);
    // The refused create must clear the caller's variable, which held no defined value before.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(Filter.CreatePort(u"\\SAMEPORT", 1, &second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(Filter.CreatePort(u"\\OtherPort", 1, &second), STATUS_SUCCESS);
    // Of the four creates so far two were refused, and those must leave no port behind.
    EXPECT_EQ(StandinPortServerPortCount(), 2u);

    Filter.ClosePort(&first);
    // The name is free again although the new spelling differs from the closed one, so closing
    // removes the name in the same case-blind way as it is looked up.
    EXPECT_EQ(Filter.CreatePort(u"\\sameport", 1, &first), STATUS_SUCCESS);
}

TEST_F(PortTest, ClientsFindAPortWithoutRegardToCase)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    // The last two letters are outside ASCII, a small a with diaeresis and a small sigma. The
    // client asks with their capitals, so folding just A to Z would not find the port.
    ASSERT_EQ(Filter.CreatePort(u"\\MixedCase\u00e4\u03c3", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\MIXEDcase\u00c4\u03a3", &client), S_OK);
    StandinPortDisconnect(client);
    // The open port's name begins with this one, so the lookup must compare whole names. The
    // failed connects must also replace the old client pointer with null.
    EXPECT_EQ(Connect(u"\\MixedCase", &client), HrPortNotFound);
    EXPECT_EQ(Connect(u"\\NoSuchPort", &client), HrPortNotFound);
    EXPECT_EQ(client, nullptr);
}

TEST_F(PortTest, NamesThatCannotBePortNamesAreRefused)
{
    // In order: empty, no leading backslash, nothing after it, a single dot, two dots, a slash, a
    // second backslash, and a real tab character between "tab" and "here".
    const char16_t *names[] = {u"", u"NoBackslash", u"\\", u"\\.", u"\\..", u"\\a/b", u"\\a\\b", u"\\tab\there"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++) {
        // Starting from a value that is not null lets the test see that a refused create clears
        // the variable.
        PFLT_PORT port = reinterpret_cast<PFLT_PORT>(1);
        EXPECT_EQ(Filter.CreatePort(names[i], 1, &port), STATUS_OBJECT_NAME_INVALID) << "name index " << i;
        EXPECT_EQ(port, nullptr);
    }

    // An odd byte length is not a UTF-16 name.
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES attributes;
    PFLT_PORT port;
    name.Buffer = const_cast<PWCH>(u"\\Odd");
    // The name has four UTF-16 units, or 8 bytes. A length of 5 ends in the middle of the third
    // unit, so the name must be refused and not rounded. The call goes to
    // FltCreateCommunicationPort directly to set such a length.
    name.Length = 5;
    name.MaximumLength = 8;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    EXPECT_EQ(FltCreateCommunicationPort(Filter.Handle(), &port, &attributes, NULL, TestFilter::ConnectNotify,
                                         TestFilter::DisconnectNotify, TestFilter::MessageNotify, 1),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(StandinPortServerPortCount(), 0u);
}

TEST_F(PortTest, CreateRefusesMissingCallbacksAndLimits)
{
    standin::test::TestUnicodeString name(u"\\Args");
    OBJECT_ATTRIBUTES attributes;
    PFLT_PORT port;
    InitializeObjectAttributes(&attributes, name.get(), OBJ_CASE_INSENSITIVE, NULL, NULL);

    // Each row spoils one argument and keeps the others valid, so a refusal can be put down to
    // that argument: no connect callback, no disconnect callback, then limits of 0 and -1.
    struct {
        PFLT_CONNECT_NOTIFY Connect;
        PFLT_DISCONNECT_NOTIFY Disconnect;
        LONG MaxConnections;
    } cases[] = {
        {nullptr, TestFilter::DisconnectNotify, 1},
        {TestFilter::ConnectNotify, nullptr, 1},
        {TestFilter::ConnectNotify, TestFilter::DisconnectNotify, 0},
        {TestFilter::ConnectNotify, TestFilter::DisconnectNotify, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FltCreateCommunicationPort(Filter.Handle(), &port, &attributes, NULL, c.Connect, c.Disconnect,
                                             TestFilter::MessageNotify, c.MaxConnections),
                  STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(FltCreateCommunicationPort(Filter.Handle(), &port, nullptr, NULL, TestFilter::ConnectNotify,
                                         TestFilter::DisconnectNotify, TestFilter::MessageNotify, 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StandinPortServerPortCount(), 0u);
}

//
// Security descriptors and fault injection.
//

TEST_F(PortTest, DefaultSecurityDescriptorIsAPoolBlockUntilFreed)
{
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    ASSERT_EQ(FltBuildDefaultSecurityDescriptor(&pSecurity, FLT_PORT_ALL_ACCESS), STATUS_SUCCESS);
    ASSERT_NE(pSecurity, nullptr);
    ULONG tag = 0;
    // The descriptor is an ordinary pool block with its own tag, so a driver that forgets to free
    // it shows up in the pool's count of outstanding blocks.
    EXPECT_TRUE(StandinPoolQueryBlock(pSecurity, nullptr, &tag, nullptr));
    EXPECT_EQ(tag, STANDIN_PORT_SD_TAG);
    EXPECT_EQ(StandinPoolOutstandingByTag(STANDIN_PORT_SD_TAG), 1u);
    FltFreeSecurityDescriptor(pSecurity);
    EXPECT_EQ(StandinPoolOutstandingByTag(STANDIN_PORT_SD_TAG), 0u);
}

TEST_F(PortTest, FreeingASecurityDescriptorTwiceIsAViolation)
{
    PSECURITY_DESCRIPTOR pSecurity = nullptr;
    ASSERT_EQ(FltBuildDefaultSecurityDescriptor(&pSecurity, FLT_PORT_ALL_ACCESS), STATUS_SUCCESS);
    FltFreeSecurityDescriptor(pSecurity);
    // Installed after the first, proper free, so the count of 2 below stands for the repeated free
    // and for the array that was never a descriptor.
    ScopedViolationRecorder recorder;
    FltFreeSecurityDescriptor(pSecurity);
    UCHAR notOne[32] = {};
    FltFreeSecurityDescriptor(notOne);
    EXPECT_EQ(recorder.Count("fltmgr", "FltFreeSecurityDescriptor"), 2u);
}

TEST_F(PortTest, FaultInjectionFailsTheNthCall)
{
    PSECURITY_DESCRIPTOR pSecurity = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
    // The count runs from this call: the first build succeeds, the second fails with the given
    // status and clears the pointer, and the third succeeds again without any disarming.
    StandinPortFailBuildSecurityDescriptor(2, STATUS_ACCESS_DENIED);
    ASSERT_EQ(FltBuildDefaultSecurityDescriptor(&pSecurity, FLT_PORT_ALL_ACCESS), STATUS_SUCCESS);
    FltFreeSecurityDescriptor(pSecurity);
    EXPECT_EQ(FltBuildDefaultSecurityDescriptor(&pSecurity, FLT_PORT_ALL_ACCESS), STATUS_ACCESS_DENIED);
    EXPECT_EQ(pSecurity, nullptr);
    ASSERT_EQ(FltBuildDefaultSecurityDescriptor(&pSecurity, FLT_PORT_ALL_ACCESS), STATUS_SUCCESS);
    FltFreeSecurityDescriptor(pSecurity);

    // This fails by tag, so the build fails inside its own pool allocation and must report that as
    // STATUS_INSUFFICIENT_RESOURCES. Unlike the counted fault it is switched off by hand.
    StandinPoolFailTag(STANDIN_PORT_SD_TAG, TRUE);
    EXPECT_EQ(FltBuildDefaultSecurityDescriptor(&pSecurity, FLT_PORT_ALL_ACCESS), STATUS_INSUFFICIENT_RESOURCES);
    StandinPoolFailTag(STANDIN_PORT_SD_TAG, FALSE);

    PFLT_PORT port;
    StandinPortFailCreate(1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Filter.CreatePort(u"\\Faulty", 1, &port), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port, nullptr);
    // The same name works at the next try, so the failed create did not keep it taken.
    EXPECT_EQ(Filter.CreatePort(u"\\Faulty", 1, &port), STATUS_SUCCESS);
}

//
// Connections.
//

class ConnectionLimitTest : public PortTest, public ::testing::WithParamInterface<LONG>
{
};

TEST_P(ConnectionLimitTest, BeyondTheLimitIsRefusedWithoutTheDriverUntilOneLeaves)
{
    const LONG limit = GetParam();
    PFLT_PORT port;
    std::vector<PSTANDIN_PORT_CLIENT> clients(limit);
    PSTANDIN_PORT_CLIENT extra;

    ASSERT_EQ(Filter.CreatePort(u"\\Limited", limit, &port), STATUS_SUCCESS);
    for (LONG i = 0; i < limit; i++) {
        ASSERT_EQ(Connect(u"\\Limited", &clients[i]), S_OK);
    }
    // The port is full at this point. The limit is applied before the connect callback, so the
    // driver's record still holds just limit entries although one more client tried.
    EXPECT_EQ(Connect(u"\\Limited", &extra), HrConnectionLimit);
    EXPECT_EQ(extra, nullptr);
    EXPECT_EQ(Filter.ConnectsSeen().size(), static_cast<size_t>(limit)) << "the driver was asked beyond the limit";

    StandinPortDisconnect(clients[0]);
    EXPECT_EQ(Filter.Disconnects(), 1u);
    ASSERT_EQ(Connect(u"\\Limited", &clients[0]), S_OK);
    // One departure frees one place: the reconnect above took it, and the next client is refused
    // again.
    EXPECT_EQ(Connect(u"\\Limited", &extra), HrConnectionLimit);

    for (PSTANDIN_PORT_CLIENT client : clients) {
        StandinPortDisconnect(client);
    }
    // The first client left twice, once early and once after its reconnect. With a limit of 2 that
    // makes one early disconnect and two in the loop, 3 in all.
    EXPECT_EQ(Filter.Disconnects(), static_cast<ULONG>(limit) + 1);
    EXPECT_EQ(StandinPortConnectionCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, ConnectionLimitTest, ::testing::Values(1, 2, 5));

TEST_F(PortTest, ARefusedConnectLeavesNothingAndNeverDisconnects)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Refusing", 1, &port), STATUS_SUCCESS);
    // From here the connect callback itself refuses. The port allows one connection, so if the
    // first refusal had used up that place, the second would fail with HrConnectionLimit instead.
    Filter.SetConnectStatus(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Connect(u"\\Refusing", &client), HrNoResources);
    EXPECT_EQ(Connect(u"\\Refusing", &client), HrNoResources) << "a refused connect must not count against the limit";
    EXPECT_EQ(StandinPortConnectionCount(), 0u);
    EXPECT_EQ(StandinPortClientPortCount(), 0u);

    Filter.SetConnectStatus(STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Refusing", &client), S_OK);
    StandinPortDisconnect(client);
    // Just the accepted connection gets a disconnect callback; the two refused ones had nothing
    // for the driver to undo.
    EXPECT_EQ(Filter.Disconnects(), 1u);
}

TEST_F(PortTest, TheDriverGetsAPrivateCopyOfTheContextAndTheServerCookie)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    int serverCookie = 0;
    ASSERT_EQ(Filter.CreatePort(u"\\Context", 3, &port, &serverCookie), STATUS_SUCCESS);

    std::vector<UCHAR> context = Pattern(37, 3);
    ASSERT_EQ(Connect(u"\\Context", &client, context.data(), static_cast<USHORT>(context.size())), S_OK);
    StandinPortDisconnect(client);
    ASSERT_EQ(Connect(u"\\Context", &client), S_OK);
    StandinPortDisconnect(client);
    // A size without a context pointer is refused before the connect callback runs, so the record
    // below has two entries for three attempts.
    EXPECT_EQ(Connect(u"\\Context", &client, nullptr, 4), HrInvalidParameter);

    std::vector<porttest::ConnectSeen> seen = Filter.ConnectsSeen();
    ASSERT_EQ(seen.size(), 2u);
    // The cookie is compared by address: the driver gets back the very pointer that was given when
    // the port was created.
    EXPECT_EQ(seen[0].ServerPortCookie, &serverCookie);
    EXPECT_FALSE(seen[0].Context.Null);
    EXPECT_EQ(seen[0].Context.Length, 37u);
    EXPECT_EQ(seen[0].Context.Bytes, context);
    // A client without a context must reach the driver as a null pointer with length 0, not as an
    // empty block.
    EXPECT_TRUE(seen[1].Context.Null);
    EXPECT_EQ(seen[1].Context.Length, 0u);
#if defined(PORT_TEST_ASAN)
    // In AddressSanitizer builds the byte after the 37 copied ones is poisoned, so a driver that
    // reads past the context is stopped.
    EXPECT_TRUE(seen[0].Context.PoisonedBeyond);
#endif
}

//
// Messages.
//

struct SizeCase {
    ULONG Input;
    ULONG Output;
};

class MessageSizeTest : public PortTest, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(MessageSizeTest, TheDriverSeesCopiesOfExactlyTheSizesGiven)
{
    const SizeCase &c = GetParam();
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Sizes", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Sizes", &client), S_OK);

    std::vector<UCHAR> request = Pattern(c.Input, 11);
    // One guard byte past what the client declares: the driver must not see it.
    std::vector<UCHAR> reply(c.Output + 1, 0xEE);
    ULONG returned = 12345;
    // A side with length 0 is sent as a null pointer, and the driver must see null there too, as
    // the record is checked for below.
    HRESULT hr = StandinPortSendMessage(client, c.Input != 0 ? request.data() : nullptr, c.Input,
                                        c.Output != 0 ? reply.data() : nullptr, c.Output, &returned);
    EXPECT_EQ(hr, S_OK);

    // The driver copies back the smaller of the two sizes. A request of 4096 bytes with room for
    // 24 returns 24; one of 12 with room for 4096 returns 12, and the rest of the reply keeps its
    // 0xEE filling.
    ULONG echoed = std::min(c.Input, c.Output);
    EXPECT_EQ(returned, echoed);
    EXPECT_TRUE(std::equal(request.begin(), request.begin() + echoed, reply.begin()));
    for (size_t i = echoed; i < reply.size(); i++) {
        ASSERT_EQ(reply[i], 0xEE) << "byte " << i << " of the reply was written beyond what was returned";
    }

    std::vector<porttest::MessageSeen> seen = Filter.MessagesSeen();
    // This must be fatal, because the checks after it read the first entry.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Input.Null, c.Input == 0);
    EXPECT_EQ(seen[0].Input.Length, c.Input);
    EXPECT_EQ(seen[0].Input.Bytes, c.Input != 0 ? request : std::vector<UCHAR>());
    EXPECT_EQ(seen[0].Output.Null, c.Output == 0);
    EXPECT_EQ(seen[0].Output.Length, c.Output);
#if defined(PORT_TEST_ASAN)
    // A copy that ends exactly at the declared size has a poisoned byte behind it. Without a
    // buffer there is nothing to poison, so the expected value follows the size.
    EXPECT_EQ(seen[0].Input.PoisonedBeyond, c.Input != 0);
    EXPECT_EQ(seen[0].Output.PoisonedBeyond, c.Output != 0);
#endif
    StandinPortDisconnect(client);
}

// The pairs cover empty sides, equal sizes and either side being larger. 65540 is past what 16
// bits can hold, so a length cut to 16 bits would arrive as 4.
INSTANTIATE_TEST_SUITE_P(Sizes, MessageSizeTest,
                         ::testing::Values(SizeCase{0, 0}, SizeCase{1, 0}, SizeCase{0, 1}, SizeCase{11, 11},
                                           SizeCase{12, 4096}, SizeCase{4096, 24}, SizeCase{65540, 65540}));

TEST_F(PortTest, ARequestBufferMissingItsBytesIsRefusedBeforeTheDriver)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ULONG returned;
    UCHAR buffer[4];
    ASSERT_EQ(Filter.CreatePort(u"\\NullBuffers", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\NullBuffers", &client), S_OK);
    // The three calls lack, in turn, the request bytes, the reply buffer and the place for the
    // returned count. The lengths are not 0, so a null pointer here is a mistake and not an empty
    // side.
    EXPECT_EQ(StandinPortSendMessage(client, nullptr, 4, buffer, 4, &returned), HrInvalidParameter);
    EXPECT_EQ(StandinPortSendMessage(client, buffer, 4, nullptr, 4, &returned), HrInvalidParameter);
    EXPECT_EQ(StandinPortSendMessage(client, buffer, 4, buffer, 4, nullptr), HrInvalidParameter);
    EXPECT_TRUE(Filter.MessagesSeen().empty());
    StandinPortDisconnect(client);
}

TEST_F(PortTest, ReturningMoreThanTheReplyBufferIsAViolationAndIsCutToIt)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Overclaim", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Overclaim", &client), S_OK);
    // The handler fills the reply buffer and then claims one byte more than it was given, 9 for a
    // buffer of 8.
    Filter.SetMessageHandler([](porttest::Cookie *, PVOID, ULONG, PVOID Out, ULONG OutLength, PULONG Returned) {
        memset(Out, 0x5A, OutLength);
        *Returned = OutLength + 1;
        return STATUS_SUCCESS;
    });

    ScopedViolationRecorder recorder;
    std::vector<UCHAR> reply(9, 0);
    // The vector has 9 bytes but the client declares 8, so the last one is a guard: it would
    // change if the claimed count were used for copying back.
    reply.back() = 0xEE;
    ULONG returned = 0;
    UCHAR request = 1;
    // The mistake is the driver's, so it is reported as a violation while the client still gets
    // S_OK and the count cut to 8.
    EXPECT_EQ(StandinPortSendMessage(client, &request, 1, reply.data(), 8, &returned), S_OK);
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(reply[7], 0x5A);
    EXPECT_EQ(reply[8], 0xEE);
    EXPECT_EQ(recorder.Count("fltmgr", "returned 9 bytes for a reply buffer of 8"), 1u);
    StandinPortDisconnect(client);
}

TEST_F(PortTest, AnErrorStatusReturnsNoBytes)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\ErrorBytes", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\ErrorBytes", &client), S_OK);
    Filter.SetMessageHandler([](porttest::Cookie *, PVOID, ULONG, PVOID Out, ULONG OutLength, PULONG Returned) {
        memset(Out, 0x5A, OutLength);
        *Returned = OutLength;
        return STATUS_INVALID_PARAMETER;
    });
    std::vector<UCHAR> reply(8, 0xEE);
    ULONG returned = 77;
    UCHAR request = 1;
    EXPECT_EQ(StandinPortSendMessage(client, &request, 1, reply.data(), 8, &returned), HrInvalidParameter);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(reply, std::vector<UCHAR>(8, 0xEE));
    StandinPortDisconnect(client);
}

#if defined(PORT_TEST_ASAN)
TEST_F(PortTest, ADriverReadingOneByteBeyondTheRequestIsCaught)
{
    // This style starts the test binary afresh for the death test instead of going on in a fork,
    // which suits a process that may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Overread", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Overread", &client), S_OK);
    Filter.SetMessageHandler([](porttest::Cookie *, PVOID In, ULONG InLength, PVOID, ULONG, PULONG Returned) {
        // The index InLength is the first byte past the request. The volatile access keeps the
        // compiler from dropping a read whose value is not used.
        volatile UCHAR beyond = static_cast<volatile UCHAR *>(In)[InLength];
        (void)beyond;
        *Returned = 0;
        return STATUS_SUCCESS;
    });
    // The client owns 24 bytes and declares 23, so byte 23 exists in its own block. The report
    // therefore shows that the driver works on a copy of exactly 23 bytes.
    std::vector<UCHAR> request(24, 1);
    ULONG returned;
    EXPECT_DEATH(StandinPortSendMessage(client, request.data(), 23, nullptr, 0, &returned), "heap-buffer-overflow");
    // The overread took place in the child process, so in this one the client is still connected
    // and the handler still set.
    Filter.SetMessageHandler(nullptr);
    StandinPortDisconnect(client);
}
#endif

//
// The hostile client: the driver is handed the client's own blocks, and the
// hook runs at each platform call the driver makes while it handles the
// message, numbered, on the delivering thread only; a rewrite of the request
// there is what the driver reads next.
//
TEST_F(PortTest, ALiveSendHandsTheDriverTheClientsBuffersAndStopsAtEachPlatformCall)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Live", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Live", &client), S_OK);

    std::vector<UCHAR> request = Pattern(16, 3);
    std::vector<UCHAR> reply(8, 0xEE);
    // What the handler sees goes into a shared block, because the filter holds on to the handler
    // and the checks come after the send has returned.
    struct Seen {
        PVOID In = nullptr;
        PVOID Out = nullptr;
        UCHAR Before = 0;
        UCHAR After = 0;
    };
    auto seen = std::make_shared<Seen>();
    Filter.SetMessageHandler([seen](porttest::Cookie *, PVOID In, ULONG, PVOID Out, ULONG, PULONG Returned) {
        seen->In = In;
        seen->Out = Out;
        seen->Before = static_cast<UCHAR *>(In)[0];
        // Platform calls of another thread are not the message's.
        std::thread([] { ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 1, CookieTagOther), 0); }).join();
        // The first platform call on the delivering thread, so the hook runs here as number 1 and
        // rewrites the request. The read before it gives 3, the first byte of the pattern, and the
        // read after it gives 0x99.
        PVOID block = ExAllocatePoolWithTag(NonPagedPool, 4, CookieTagOther);
        seen->After = static_cast<UCHAR *>(In)[0];
        KeEnterCriticalRegion();
        KeLeaveCriticalRegion();
        ExFreePoolWithTag(block, 0);
        static_cast<UCHAR *>(Out)[0] = 0x42;
        *Returned = 1;
        return STATUS_SUCCESS;
    });

    struct Hooked {
        std::vector<std::string> Routines;
        std::vector<ULONG> Numbers;
        // Points into the client's own request, so the hook can change it while the driver is at
        // work.
        UCHAR *Request = nullptr;
    } hooked;
    hooked.Request = request.data();
    // The lambda captures nothing so that it can be passed as a plain function pointer; its state
    // arrives through Context.
    auto hook = [](PVOID Context, PCSTR Routine, ULONG CallNumber) {
        Hooked *h = static_cast<Hooked *>(Context);
        h->Routines.push_back(Routine);
        h->Numbers.push_back(CallNumber);
        if (CallNumber == 1) {
            h->Request[0] = 0x99;
            // The hook's own platform calls are not counted.
            ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 1, CookieTagOther), 0);
        }
    };
    ULONG returned = 0;
    EXPECT_EQ(StandinPortSendMessageLive(client, request.data(), 16, reply.data(), 8, &returned, hook, &hooked), S_OK);
    EXPECT_EQ(returned, 1u);
    // The same addresses on both sides show that no copy was made, in contrast to a plain send.
    EXPECT_EQ(seen->In, request.data());
    EXPECT_EQ(seen->Out, reply.data());
    EXPECT_EQ(seen->Before, 3);
    EXPECT_EQ(seen->After, 0x99);
    EXPECT_EQ(reply[0], 0x42);
    // One byte was written and one returned; the neighbour keeps its filling because the driver
    // wrote straight into the reply.
    EXPECT_EQ(reply[1], 0xEE);
    // Four entries, although six allocate and free calls and two region calls were made in total
    // while the message was handled: the pair on the other thread and the pair inside the hook are
    // left out.
    EXPECT_EQ(hooked.Routines, (std::vector<std::string>{"ExAllocatePoolWithTag", "KeEnterCriticalRegion",
                                                         "KeLeaveCriticalRegion", "ExFreePoolWithTag"}));
    EXPECT_EQ(hooked.Numbers, (std::vector<ULONG>{1, 2, 3, 4}));

    // Once the send returns, platform calls meet no hook.
    EXPECT_EQ(StandinSetPlatformCallHook(nullptr), nullptr);

    // Without a hook a live send is a plain send into the client's blocks.
    hooked.Routines.clear();
    EXPECT_EQ(StandinPortSendMessageLive(client, request.data(), 16, reply.data(), 8, &returned, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(seen->In, request.data());
    EXPECT_TRUE(hooked.Routines.empty());
    Filter.SetMessageHandler(nullptr);
    StandinPortDisconnect(client);
}

//
// ProbeForRead and ProbeForWrite accept the client memory of the message that
// the thread delivers, plain or live: the request to read, the reply buffer
// to read or write.  Any other range, a misaligned one, a bad alignment, or
// a probe outside a delivery is a violation; a probe of no bytes is accepted
// anywhere.  Each probe is a platform call that a live send's hook sees.
//
TEST_F(PortTest, AProbeAcceptsOnlyTheBuffersOfTheMessageBeingDelivered)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Probe", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Probe", &client), S_OK);

    struct Probe {
        const char *what;
        bool write;
        // Picks the block that offset counts from: the reply buffer if true, the request if false.
        bool inReply;
        long offset;
        SIZE_T length;
        ULONG alignment;
        // Text that the violation must contain, or null when the probe must be accepted.
        const char *violation;
    };
    // The rows assume a request of 16 bytes and a reply of 8. Offset 1 with length 8 ends at byte
    // 9 of the reply, one too far; offset -1 with length 2 starts outside and ends inside. The
    // last two rows stay within the request, so just the alignment can be at fault: 1 is no
    // multiple of 4, and 3 is no power of two. Rows asking for 4 or 8 rely on both blocks starting
    // on such a boundary.
    static const Probe probes[] = {
        {"the whole request", false, false, 0, 16, 1, nullptr},
        {"an aligned part of the request", false, false, 4, 8, 4, nullptr},
        {"the whole reply buffer, to read", false, true, 0, 8, 1, nullptr},
        {"the whole reply buffer, to write", true, true, 0, 8, 8, nullptr},
        {"no bytes, far before the request", false, false, -64, 0, 1, nullptr},
        {"one byte past the request", false, false, 0, 17, 1, "is not inside the client's buffers"},
        {"one byte before the request", false, false, -1, 2, 1, "is not inside the client's buffers"},
        {"the request, to write", true, false, 0, 16, 1, "is not inside the client's reply buffer"},
        {"one byte past the reply buffer", true, true, 1, 8, 1, "is not inside the client's reply buffer"},
        {"a misaligned range", false, false, 1, 4, 4, "is not aligned to 4 bytes"},
        {"an alignment of 3", false, false, 0, 4, 3, "with alignment 3"},
    };
    constexpr size_t count = sizeof(probes) / sizeof(probes[0]);

    // Declared before the handler is set, since the handler holds a reference to it.
    ScopedViolationRecorder recorder;
    auto results = std::make_shared<std::vector<std::vector<ScopedViolationRecorder::Report>>>();
    Filter.SetMessageHandler([results, &recorder](porttest::Cookie *, PVOID In, ULONG, PVOID Out, ULONG,
                                                  PULONG Returned) {
        // The handler runs once for the plain send and once for the live one, so the results of
        // the earlier run are dropped first.
        results->clear();
        for (const Probe &p : probes) {
            // Clearing before each probe ties the reports that follow to that one row.
            recorder.Clear();
            UCHAR *at = static_cast<UCHAR *>(p.inReply ? Out : In) + p.offset;
            if (p.write) {
                ProbeForWrite(at, p.length, p.alignment);
            } else {
                ProbeForRead(at, p.length, p.alignment);
            }
            results->push_back(recorder.Reports());
        }
        *Returned = 0;
        return STATUS_SUCCESS;
    });
    // Both sends are held to the same table. The sizes are asserted before indexing, and a fatal
    // failure in here leaves the lambda, not the whole test.
    auto check = [&](const char *send) {
        ASSERT_EQ(results->size(), count) << send;
        for (size_t i = 0; i < count; i++) {
            const auto &reports = (*results)[i];
            if (probes[i].violation == nullptr) {
                EXPECT_TRUE(reports.empty()) << send << ", " << probes[i].what << ": " << reports[0].Message;
            } else {
                ASSERT_EQ(reports.size(), 1u) << send << ", " << probes[i].what;
                EXPECT_EQ(reports[0].Subsystem, "probe") << send << ", " << probes[i].what;
                EXPECT_NE(reports[0].Message.find(probes[i].violation), std::string::npos)
                    << send << ", " << probes[i].what << ": " << reports[0].Message;
            }
        }
    };

    std::vector<UCHAR> request = Pattern(16, 1);
    std::vector<UCHAR> reply(8, 0);
    ULONG returned = 0;
    // In a plain send the driver holds private copies, so the ranges accepted are those of the
    // copies and not of these vectors.
    ASSERT_EQ(StandinPortSendMessage(client, request.data(), 16, reply.data(), 8, &returned), S_OK);
    check("a plain send");

    std::vector<std::string> routines;
    auto hook = [](PVOID Context, PCSTR Routine, ULONG) {
        static_cast<std::vector<std::string> *>(Context)->push_back(Routine);
    };
    // Now In and Out are the client's own blocks, and the same rows must give the same verdicts.
    ASSERT_EQ(StandinPortSendMessageLive(client, request.data(), 16, reply.data(), 8, &returned, hook, &routines),
              S_OK);
    check("a live send");
    // The hook must see one call for each row, in table order, so 11 in all, including the refused
    // probes and the one of no bytes.
    std::vector<std::string> expected;
    for (const Probe &p : probes) {
        expected.push_back(p.write ? "ProbeForWrite" : "ProbeForRead");
    }
    EXPECT_EQ(routines, expected);

    // Outside a delivery there is no client memory, but no bytes are fine.
    recorder.Clear();
    ProbeForRead(request.data(), 0, 1);
    ProbeForWrite(reply.data(), 0, 1);
    EXPECT_EQ(recorder.Count(), 0u);
    // This range was acceptable during the live send just finished. With the delivery over it
    // belongs to no message, so both this probe and the next are violations.
    ProbeForRead(request.data(), 1, 1);
    ProbeForWrite(reply.data(), 8, 1);
    EXPECT_EQ(recorder.Count("probe", "outside the delivery of a port message"), 2u);

    // The handler refers to recorder, which ends with this test body while the filter lives on
    // until after TearDown, so it is removed here.
    Filter.SetMessageHandler(nullptr);
    StandinPortDisconnect(client);
}

TEST_F(PortTest, SeveralThreadsOfOneClientAreInTheDriverAtOnce)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Threads", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Threads", &client), S_OK);

    //
    // The first two messages meet inside the driver: each waits until the
    // other has arrived, which only concurrent delivery allows.
    //
    struct Meeting {
        std::mutex Lock;
        std::condition_variable Changed;
        int Arrived = 0;
        // Turns false if a message waited a full minute without a second one joining it.
        bool Met = true;
    };
    auto meeting = std::make_shared<Meeting>();
    Filter.SetMessageHandler([meeting](porttest::Cookie *, PVOID In, ULONG InLength, PVOID Out, ULONG OutLength,
                                       PULONG Returned) {
        {
            std::unique_lock<std::mutex> lock(meeting->Lock);
            // Just the first two messages wait; the later ones pass straight through. Waiting
            // releases the lock, which is what lets the second message in to raise the count to 2.
            // If messages were delivered one at a time, the first would time out and clear Met.
            if (++meeting->Arrived <= 2) {
                meeting->Changed.notify_all();
                if (!meeting->Changed.wait_for(lock, std::chrono::minutes(1), [&] { return meeting->Arrived >= 2; })) {
                    meeting->Met = false;
                }
            }
        }
        ULONG count = std::min(InLength, OutLength);
        memcpy(Out, In, count);
        *Returned = count;
        return STATUS_SUCCESS;
    });

    constexpr int ThreadCount = 6;
    constexpr int MessagesEach = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < ThreadCount; t++) {
        threads.emplace_back([&, t] {
            for (int m = 0; m < MessagesEach; m++) {
                // Sizes run from 16 to 21 by thread, and the start value depends on thread and
                // message: thread 2 with message 3 starts at 65. A reply that went to the wrong
                // thread therefore does not match.
                std::vector<UCHAR> request = Pattern(16 + t, static_cast<UCHAR>(t * 31 + m));
                std::vector<UCHAR> reply(64);
                ULONG returned = 0;
                if (StandinPortSendMessage(client, request.data(), static_cast<ULONG>(request.size()), reply.data(),
                                           static_cast<ULONG>(reply.size()), &returned) != S_OK ||
                    returned != request.size() || !std::equal(request.begin(), request.end(), reply.begin())) {
                    // Worker threads just count mismatches; the main thread checks the total after
                    // joining them.
                    wrong++;
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(meeting->Met);
    // Six threads with 50 messages each make 300, so none was lost or delivered twice.
    EXPECT_EQ(Filter.MessagesSeen().size(), static_cast<size_t>(ThreadCount * MessagesEach));
    StandinPortDisconnect(client);
    // The disconnect callback belongs to the connection, so it runs once however many threads have
    // sent on it.
    EXPECT_EQ(Filter.Disconnects(), 1u);
}

//
// The ends of a connection.
//

TEST_F(PortTest, ClosingTheServerPortKeepsItsConnections)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    PSTANDIN_PORT_CLIENT late;
    ASSERT_EQ(Filter.CreatePort(u"\\Closing", 2, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Closing", &client), S_OK);
    Filter.ClosePort(&port);

    // The port allowed two connections and has one, so a free place was left. The client is
    // refused because the name is gone, not because of the limit.
    EXPECT_EQ(Connect(u"\\Closing", &late), HrPortNotFound);
    EXPECT_EQ(StandinPortServerPortCount(), 0u);
    EXPECT_EQ(StandinPortConnectionCount(), 1u);
    std::vector<UCHAR> reply(4);
    ULONG returned = 0;
    // The open connection does not depend on the server port any more: it still echoes and has
    // seen no disconnect.
    EXPECT_EQ(Echo(client, Pattern(4, 1), &reply, &returned), S_OK);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(Filter.Disconnects(), 0u);

    StandinPortDisconnect(client);
    EXPECT_EQ(Filter.Disconnects(), 1u);
    EXPECT_EQ(StandinPortConnectionCount(), 0u);
}

TEST_F(PortTest, UnregisteringDisconnectsEveryClientOnce)
{
    PFLT_PORT first;
    PFLT_PORT second;
    PSTANDIN_PORT_CLIENT clients[3];
    ASSERT_EQ(Filter.CreatePort(u"\\First", 2, &first), STATUS_SUCCESS);
    ASSERT_EQ(Filter.CreatePort(u"\\Second", 1, &second), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\First", &clients[0]), S_OK);
    ASSERT_EQ(Connect(u"\\First", &clients[1]), S_OK);
    ASSERT_EQ(Connect(u"\\Second", &clients[2]), S_OK);
    // The second port is closed but its client stays connected, so unregistering must also find a
    // connection whose server port no longer exists.
    Filter.ClosePort(&second);

    Filter.Unregister();
    // Two clients of the first port and one of the closed second port.
    EXPECT_EQ(Filter.Disconnects(), 3u);
    EXPECT_EQ(StandinPortConnectionCount(), 0u);
    EXPECT_EQ(StandinPortClientPortCount(), 0u);
    // The driver's cookie blocks are gone as well, so each disconnect callback was given the
    // cookie it had to free.
    EXPECT_EQ(StandinPoolOutstandingByTag(porttest::CookieTag), 0u);

    for (PSTANDIN_PORT_CLIENT client : clients) {
        std::vector<UCHAR> reply(4);
        ULONG returned = 5;
        // The client's own end outlives the filter: a send through it fails cleanly and sets the
        // count from 5 to 0. StandinPortDisconnect is still called to give that end back.
        EXPECT_EQ(Echo(client, Pattern(4, 1), &reply, &returned), HrNotConnected);
        EXPECT_EQ(returned, 0u);
        StandinPortDisconnect(client);
    }
    // Still 3, so a client that leaves after the unregistering sets off no second callback.
    EXPECT_EQ(Filter.Disconnects(), 3u);
}

TEST_F(PortTest, UnregisteringWaitsForMessagesUnderWay)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Busy", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Busy", &client), S_OK);

    struct Gate {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Inside = false;
        bool Open = false;
        bool DisconnectedWhileInside = false;
    };
    auto gate = std::make_shared<Gate>();
    TestFilter *filter = &Filter;
    Filter.SetMessageHandler([gate, filter](porttest::Cookie *, PVOID, ULONG, PVOID, ULONG, PULONG Returned) {
        std::unique_lock<std::mutex> lock(gate->Lock);
        gate->Inside = true;
        gate->Changed.notify_all();
        // Waiting gives up the lock, so the main thread can look at Inside and later set Open. The
        // limit of a minute keeps a failure from hanging the run.
        gate->Changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->Open; });
        // The disconnect must not have run while this message was in the driver.
        gate->DisconnectedWhileInside = filter->Disconnects() != 0;
        *Returned = 0;
        return STATUS_SUCCESS;
    });

    // The send does not return until its handler does, so it needs a thread of its own.
    std::thread sender([&] {
        UCHAR request = 1;
        ULONG returned;
        EXPECT_EQ(StandinPortSendMessage(client, &request, 1, nullptr, 0, &returned), S_OK);
    });
    {
        std::unique_lock<std::mutex> lock(gate->Lock);
        // Unregistering may start just after the message is known to be inside the driver;
        // otherwise the send might meet a filter that is already gone.
        ASSERT_TRUE(gate->Changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->Inside; }));
    }
    // Runs apart so that this thread stays free to open the gate. Called here directly, a wait for
    // the message would hold up the very step that lets the message finish.
    std::thread unregistering([&] { Filter.Unregister(); });
    {
        std::lock_guard<std::mutex> lock(gate->Lock);
        gate->Open = true;
        gate->Changed.notify_all();
    }
    sender.join();
    unregistering.join();
    // Read after both threads have been joined, so the handler has finished writing it.
    EXPECT_FALSE(gate->DisconnectedWhileInside);
    EXPECT_EQ(Filter.Disconnects(), 1u);
    StandinPortDisconnect(client);
}

TEST_F(PortTest, TheServerEndingAConnectionStopsItsMessagesAndDisconnectsOnce)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Kick", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Kick", &client), S_OK);
    // The driver closes its client ports from its own side, outside the disconnect callback.
    // Messages stop at once, but the connection itself still waits for the client to leave.
    Filter.CloseClientPorts();
    EXPECT_EQ(StandinPortClientPortCount(), 0u);

    std::vector<UCHAR> reply(4);
    ULONG returned;
    EXPECT_EQ(Echo(client, Pattern(4, 1), &reply, &returned), HrNotConnected);
    // The callback has not run yet; it comes once, when the client disconnects below.
    EXPECT_EQ(Filter.Disconnects(), 0u);
    StandinPortDisconnect(client);
    EXPECT_EQ(Filter.Disconnects(), 1u);
}

TEST_F(PortTest, ADisconnectThatKeepsTheClientPortIsAViolation)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Keeper", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Keeper", &client), S_OK);
    // From here the disconnect callback returns without closing the client port, which the driver
    // is obliged to do.
    Filter.SetCloseInDisconnect(false);

    ScopedViolationRecorder recorder;
    StandinPortDisconnect(client);
    EXPECT_EQ(recorder.Count("fltmgr", "without FltCloseClientPort"), 1u);
    EXPECT_EQ(StandinPortClientPortCount(), 0u);
}

TEST_F(PortTest, ClosingAClientPortTwiceOrAForeignOneIsAViolation)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Twice", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Twice", &client), S_OK);

    ScopedViolationRecorder recorder;
    PFLT_PORT nullPort = nullptr;
    FltCloseClientPort(Filter.Handle(), &nullPort); // nothing to close: not a violation
    EXPECT_EQ(recorder.Count(), 0u);
    FltCloseClientPort(Filter.Handle(), &port); // a server port
    EXPECT_EQ(recorder.Count("fltmgr", "not an open client port"), 1u);
    // FltCloseClientPort clears the caller's pointer when it closes a port. A refused call must
    // leave it set, or the handle of the server port would be lost.
    EXPECT_NE(port, nullptr);
    // The address of the recorder serves as a pointer that names no port, and the call must report
    // it and close nothing.
    FltCloseCommunicationPort(reinterpret_cast<PFLT_PORT>(&recorder));
    EXPECT_EQ(recorder.Count("fltmgr", "not an open server port"), 1u);
    StandinPortDisconnect(client);
}

TEST_F(PortTest, AnOpenPortAndConnectionAreReportedAsLeaks)
{
    PFLT_PORT port;
    PSTANDIN_PORT_CLIENT client;
    ASSERT_EQ(Filter.CreatePort(u"\\Leaky", 1, &port), STATUS_SUCCESS);
    ASSERT_EQ(Connect(u"\\Leaky", &client), S_OK);
    // Taken while the port and the connection are open. The later check uses the difference, so
    // other objects that count as leaks at this time do not matter.
    ULONG before = StandinLeakCount();
    // The null call gives the length of the report, and one more byte makes room for the
    // terminator.
    std::string text(StandinDescribeLeaks(nullptr, 0) + 1, '\0');
    StandinDescribeLeaks(text.data(), text.size());
    EXPECT_NE(text.find("server port \\Leaky not closed"), std::string::npos) << text;
    EXPECT_NE(text.find("connection to port \\Leaky not disconnected"), std::string::npos) << text;

    StandinPortDisconnect(client);
    Filter.ClosePort(&port);
    // Disconnecting and closing the port remove three objects, so a count of 4 before, for
    // example, must now be 1.
    EXPECT_EQ(StandinLeakCount(), before - 2 - 1) << "the port, the connection and the driver's cookie block";
}

} // namespace
