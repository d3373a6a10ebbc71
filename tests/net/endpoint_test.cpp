// The endpoint's three operations against a scripted socket library: the outcomes Linux cannot
// produce on demand (a failed load or unload, partial and failed sends) and what each prints.
// Standard output goes to a file while an operation runs; its text is code page 852.
#include <cstdio>
#include <string>
#include <vector>

#include "doubles/fake_sockets.h"
#include "doubles/output_capture.h"
#include "gtest/gtest.h"
#include "net/endpoint.h"

namespace {

using fake_sockets::Chunk;
using fake_sockets::OutputCapture;
using fake_sockets::TheRecord;
using fake_sockets::TheScript;

// What a failed WSAStartup returns: the network is not ready; the version is not supported.
constexpr int kSystemNotReady = 10091;
constexpr int kVersionNotSupported = 10092;

namespace text {

// The messages, byte for byte (ł 0x88, ę 0xA9, ą 0xA5, ć 0x86, ń 0xE4, ó 0xA2).
const std::string kLoaded =
    "Biblioteka Winsock za\x88"
    "adowana!\n";
// A hex escape takes in every hex digit after it, so \x88 followed directly by "adowa" would
// swallow the "ad" and no longer fit a char. Ending the literal after the escape stops that.
// Before a space or a letter such as t no split is needed, as in kClosed.
const std::string kLoadFailed =
    "Nie uda\x88"
    "o si\xA9 za\x88"
    "adowa\x86 biblioteki Winsock\n";
const std::string kUnloaded =
    "Biblioteka Winsock wy\x88"
    "adowana!\n";
const std::string kUnloadFailed =
    "Nie uda\x88"
    "o si\xA9 wy\x88"
    "adowa\x86 biblioteki Winsock\n";
const std::string kWaiting =
    "\n\t\tRozpocz\xA9to oczekiwanie na po\x88\xA5"
    "czenie...\n";
const std::string kClosed = "Gniazdo zamkni\xA9te!\n";
const std::string kCloseFailed =
    "Nie uda\x88"
    "o si\xA9 zamkn\xA5\x86 gniazda!\n";
// It has no line end of its own: the report or the send failure follows the last dot directly.
const std::string kSeparator = "\n" + std::string(80, '.');

}  // namespace text

// The line is left open. What comes next, whether the waiting message, a bind or listen failure or
// a refused port, starts with the line break that ends it.
std::string Created(int handle) {
    return "Gniazdo utworzone [socket #" + std::to_string(handle) + "]";
}

// Unlike the bind and listen messages this has no leading line break, because no "created" line
// stands before it.
std::string SocketFailed(int error) {
    return "Funkcja socket() zako\xE4"
           "czona b\x88\xA9"
           "dem nr [" +
           std::to_string(error) + "]\n";
}

std::string BindFailed(int error) {
    return "\n\t\tFunkcja bind() zako\xE4"
           "czona b\x88\xA9"
           "dem nr [" +
           std::to_string(error) + "]\n";
}

// A failed listen gives the same status as a failed bind, so this text is what tells the two
// apart.
std::string ListenFailed(int error) {
    return "\n\t\tFunkcja listen() zako\xE4"
           "czona b\x88\xA9"
           "dem nr [" +
           std::to_string(error) + "]\n";
}

// It carries the port in place of an error number, since no library call has failed at that point.
std::string PortOutOfRange(int port) {
    return "\n\t\tNumer portu " + std::to_string(port) + " jest poza zakresem 1-65535\n";
}

// This stands where Report would, after the separator.
std::string SendFailed(int error) {
    return "Funkcja send() zako\xE4"
           "czona b\x88\xA9"
           "dem nr [" +
           std::to_string(error) + "]\n";
}

std::string Report(int count) {
    return "Odebrano i odes\x88"
           "ano " +
           std::to_string(count) + " bajt\xA2w\n";
}

// The script and record are shared by the whole process, so SetUp clears them before each test.
// Every test therefore starts with the library unloaded and has to call Load itself if it needs
// sockets.
class EndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_sockets::Reset();
    }

    // Loads the scripted library, out of sight.
    void Load() {
        // Its destructor gives standard output back when Load returns, so the "loaded" message
        // stays out of the capture that the test opens afterwards.
        OutputCapture quiet;
        SetupWinsock(true);
        // A fatal assertion leaves only this function. Callers wrap Load in
        // ASSERT_NO_FATAL_FAILURE so that the test stops as well.
        ASSERT_EQ(TheRecord().loads, 1);
    }
};

// ---- SetupWinsock ----------------------------------------------------------------------------

TEST_F(EndpointTest, LoadRequestsVersion22AndSaysItIsLoaded) {
    OutputCapture output;
    SetupWinsock(true);
    EXPECT_EQ(output.Take(), text::kLoaded);
    // The low byte is the major version and the high byte the minor one, both 2 here. The vector
    // comparison also proves that there was just one request.
    EXPECT_EQ(TheRecord().requested_versions, std::vector<WORD>{0x0202});
}

TEST_F(EndpointTest, FailedLoadSaysSoWithNoErrorNumber) {
    // The exact text comparison below would fail if 10092 showed up anywhere in the message.
    TheScript().startup_result = kVersionNotSupported;
    OutputCapture output;
    SetupWinsock(true);
    EXPECT_EQ(output.Take(), text::kLoadFailed);
}

TEST_F(EndpointTest, UnloadAfterALoadSaysItIsUnloaded) {
    ASSERT_NO_FATAL_FAILURE(Load());
    OutputCapture output;
    SetupWinsock(false);
    EXPECT_EQ(output.Take(), text::kUnloaded);
    EXPECT_EQ(TheRecord().loads, 0);
}

// Reset leaves the load count at 0, so WSACleanup fails without any scripting.
TEST_F(EndpointTest, UnloadWithNoLoadOutstandingFails) {
    OutputCapture output;
    SetupWinsock(false);
    EXPECT_EQ(output.Take(), text::kUnloadFailed);
}

// A failed load runs through the whole pass: the open fails with "not initialised", the close is
// given no socket and fails, and so does the unload.
TEST_F(EndpointTest, FailedLoadMakesTheRestOfThePassFail) {
    TheScript().startup_result = kSystemNotReady;
    int status = 0;
    OutputCapture output;
    SetupWinsock(true);
    const SOCKET listening = SetupServerSocket(true, INVALID_SOCKET, 7000, status);
    EXPECT_EQ(listening, INVALID_SOCKET);
    EXPECT_EQ(status, kSocketFailed);
    // The close gets INVALID_SOCKET from the failed open, and its own failure replaces
    // kSocketFailed in the status.
    EXPECT_EQ(SetupServerSocket(false, listening, 0, status), INVALID_SOCKET);
    EXPECT_EQ(status, kCloseFailed);
    SetupWinsock(false);
    // "Not initialised" is shown as Winsock numbers it.
    EXPECT_EQ(output.Take(),
              text::kLoadFailed + SocketFailed(10093) + text::kCloseFailed + text::kUnloadFailed);
}

// ---- SetupServerSocket -----------------------------------------------------------------------

std::string PortName(const ::testing::TestParamInfo<int>& info) {
    // GoogleTest allows only letters, digits and underscores in a parameter's name, so -1 becomes
    // Port_minus_1. Widening to long before the minus sign keeps the smallest int from overflowing
    // where long is the wider type.
    return info.param < 0 ? "Port_minus_" + std::to_string(-static_cast<long>(info.param))
                          : "Port_" + std::to_string(info.param);
}

class ListeningPortTest : public EndpointTest, public ::testing::WithParamInterface<int> {};

TEST_P(ListeningPortTest, OpenListensOnEveryAddressAtThePort) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // Any value but the default 7 would do: it shows that the returned handle and the printed
    // number both come from the library.
    TheScript().next_socket = 312;
    int status = 0;
    OutputCapture output;
    EXPECT_EQ(SetupServerSocket(true, INVALID_SOCKET, GetParam(), status), 312);
    EXPECT_EQ(output.Take(), Created(312) + text::kWaiting);
    EXPECT_EQ(status, 0);

    const sockaddr_in& bound = TheRecord().bound;
    // 16 bytes is the size of an IPv4 sockaddr_in; the double would refuse anything shorter with
    // WSAEFAULT.
    EXPECT_EQ(TheRecord().bound_length, 16);
    EXPECT_EQ(bound.sin_family, AF_INET);
    EXPECT_EQ(bound.sin_port, htons(static_cast<std::uint16_t>(GetParam())));
    // Zero is the wildcard address, which is what an open gets when the address argument is left
    // out.
    EXPECT_EQ(bound.sin_addr.s_addr, 0U);
    // The length is given because the bytes are zeros: built from the pointer alone, the string
    // would be empty whatever followed the first zero.
    EXPECT_EQ(std::string(bound.sin_zero, 8), std::string(8, '\0'));
    // The backlog starts at -1 in a fresh record, so 5 also proves that listen was called.
    EXPECT_EQ(TheRecord().backlog, 5);
}

// 1 and 65535 are the ends of the valid range. A port such as 80 would also show a missing byte
// swap, since its two bytes differ.
INSTANTIATE_TEST_SUITE_P(Ports, ListeningPortTest, ::testing::Values(1, 7, 80, 8080, 65535),
                         PortName);

// A listening address given (host byte order) reaches bind in network byte order; one the machine
// does not have fails there as any bind does, with its error number, and the close follows.
TEST_F(EndpointTest, OpenBindsTheGivenAddress) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().next_socket = 40;
    int status = 0;
    OutputCapture output;
    // The last argument is the loopback address in host byte order. The check against htonl below
    // fails on a little-endian machine if the swap is left out or done twice.
    EXPECT_EQ(SetupServerSocket(true, INVALID_SOCKET, 7000, status, 0x7F000001), 40);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.Take(), Created(40) + text::kWaiting);
    EXPECT_EQ(TheRecord().bound.sin_addr.s_addr, htonl(0x7F000001));
    EXPECT_EQ(TheRecord().bound.sin_port, htons(7000));
}

TEST_F(EndpointTest, AnAddressNotOfThisMachineFailsAtBind) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().next_socket = 41;
    TheScript().bind_error = WSAEADDRNOTAVAIL;
    int status = 0;
    OutputCapture output;
    // The address lies in a block reserved for documentation. The failure itself comes from
    // bind_error, so the test does not depend on the addresses of the machine it runs on.
    const SOCKET listening = SetupServerSocket(true, INVALID_SOCKET, 7000, status, 0xC0000201);
    EXPECT_EQ(listening, 41);
    EXPECT_EQ(status, kBindFailed);
    // The double stores the address before it applies the scripted error, so it can be checked
    // after a failed bind.
    EXPECT_EQ(TheRecord().bound.sin_addr.s_addr, htonl(0xC0000201));
    // The open handed back a real socket in spite of the failure, and the caller has to pass it on
    // here for it to be released.
    EXPECT_EQ(SetupServerSocket(false, listening, 0, status), INVALID_SOCKET);
    EXPECT_EQ(output.Take(), Created(41) + BindFailed(10049) + text::kClosed);
}

// A number no socket can take is refused as a failed bind is, never cut to fit: the low 16 bits
// of 65616 would be port 80, of 65536 port 0, which the platform replaces by a port of its own.
class RefusedPortTest : public EndpointTest, public ::testing::WithParamInterface<int> {};

TEST_P(RefusedPortTest, OpenSetsStatus2WithNoBindAndGivesTheSocketForTheClose) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().next_socket = 11;
    int status = 0;
    OutputCapture output;
    const SOCKET listening = SetupServerSocket(true, INVALID_SOCKET, GetParam(), status);
    EXPECT_EQ(listening, 11);
    EXPECT_EQ(status, kBindFailed);
    // With the library loaded, the double records the length before it checks the address, so 0
    // means that bind was not called at all, not that it failed.
    EXPECT_EQ(TheRecord().bound_length, 0) << "no bind";
    EXPECT_EQ(TheRecord().backlog, -1) << "no listen";

    EXPECT_EQ(SetupServerSocket(false, listening, 0, status), INVALID_SOCKET);
    EXPECT_EQ(output.Take(), Created(11) + PortOutOfRange(GetParam()) + text::kClosed);
    EXPECT_EQ(TheRecord().closed, std::vector<SOCKET>{11});
}

// 0 and 65536 lie just outside the range. Cut to 16 bits, -1 and 2147483647 would both turn into
// 65535, a valid port, so they too would slip through if the check came after the conversion.
INSTANTIATE_TEST_SUITE_P(Ports, RefusedPortTest,
                         ::testing::Values(0, 65536, 65616, 99999, -1, 2147483647), PortName);

TEST_F(EndpointTest, FailedListenSetsStatus2AndGivesTheSocketForTheClose) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().next_socket = 9;
    // bind succeeds here and listen fails, so the message has to name listen although the status
    // is the one for bind.
    TheScript().listen_error = WSAENOBUFS;
    int status = 0;
    OutputCapture output;
    const SOCKET listening = SetupServerSocket(true, INVALID_SOCKET, 7000, status);
    EXPECT_EQ(status, kBindFailed);
    EXPECT_EQ(listening, 9);
    // The backlog shows that listen was reached; after a failed bind it would still be -1.
    EXPECT_EQ(TheRecord().backlog, 5);

    EXPECT_EQ(SetupServerSocket(false, listening, 0, status), INVALID_SOCKET);
    EXPECT_EQ(output.Take(), Created(9) + ListenFailed(10055) + text::kClosed)
        << "no waiting message after a failed listen";
    // One entry means one close: the failed open did not close the socket on its own account.
    EXPECT_EQ(TheRecord().closed, std::vector<SOCKET>{9});
}

// With no socket to give back, the caller can tell this failure from a failed bind by the handle
// as well as by the status.
TEST_F(EndpointTest, FailedSocketCreationSetsStatus1AndGivesNoSocket) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().socket_error = WSAEMFILE;
    int status = 0;
    OutputCapture output;
    EXPECT_EQ(SetupServerSocket(true, INVALID_SOCKET, 7000, status), INVALID_SOCKET);
    EXPECT_EQ(output.Take(), SocketFailed(10024));
    EXPECT_EQ(status, kSocketFailed);
    // The open stops at the failed socket call and does not go on to listen.
    EXPECT_EQ(TheRecord().backlog, -1);
}

TEST_F(EndpointTest, FailedBindSetsStatus2AndGivesTheSocketForTheCloseToRelease) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // 9 is not the double's default handle, so finding it in the closed list shows that the socket
    // from this open is the one released.
    TheScript().next_socket = 9;
    TheScript().bind_error = WSAEADDRINUSE;
    int status = 0;
    OutputCapture output;
    const SOCKET listening = SetupServerSocket(true, INVALID_SOCKET, 7000, status);
    EXPECT_EQ(status, kBindFailed);
    EXPECT_EQ(listening, 9);
    EXPECT_EQ(TheRecord().backlog, -1) << "no listening after a failed bind";

    EXPECT_EQ(SetupServerSocket(false, listening, 0, status), INVALID_SOCKET);
    EXPECT_EQ(output.Take(), Created(9) + BindFailed(10048) + text::kClosed);
    EXPECT_EQ(TheRecord().closed, std::vector<SOCKET>{9});
    EXPECT_EQ(status, kBindFailed) << "a successful close leaves the status alone";
}

TEST_F(EndpointTest, ClosingNoSocketFailsWithStatus4) {
    // The library is loaded, so the failure can only come from the missing socket. In
    // FailedLoadMakesTheRestOfThePassFail the load count would be a reason too.
    ASSERT_NO_FATAL_FAILURE(Load());
    int status = 0;
    OutputCapture output;
    EXPECT_EQ(SetupServerSocket(false, INVALID_SOCKET, 0, status), INVALID_SOCKET);
    EXPECT_EQ(output.Take(), text::kCloseFailed);
    EXPECT_EQ(status, kCloseFailed);
}

TEST_F(EndpointTest, FailedCloseOfARealSocketSetsStatus4InPlaceOfTheBindFailure) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().bind_error = WSAEACCES;
    // The double takes the handle off its open list and then reports this error. The close is
    // expected to return INVALID_SOCKET all the same, so the caller keeps no handle to close
    // again.
    TheScript().close_error = WSAENETDOWN;
    int status = 0;
    OutputCapture output;
    const SOCKET listening = SetupServerSocket(true, INVALID_SOCKET, 80, status);
    ASSERT_EQ(status, kBindFailed);
    EXPECT_EQ(SetupServerSocket(false, listening, 0, status), INVALID_SOCKET);
    EXPECT_EQ(status, 4);  // written, not combined: there is no 3 and no 6
    EXPECT_EQ(output.Take(), Created(7) + BindFailed(10013) + text::kCloseFailed);
}

TEST_F(EndpointTest, SuccessfulOpenAndCloseLeaveTheStatusAt0) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // The caller sets the 0; the test shows that neither operation writes the status when it
    // succeeds.
    int status = 0;
    OutputCapture output;
    const SOCKET listening = SetupServerSocket(true, INVALID_SOCKET, 7000, status);
    EXPECT_EQ(SetupServerSocket(false, listening, 0, status), INVALID_SOCKET);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.Take(), Created(7) + text::kWaiting + text::kClosed);
}

// ---- EchoOnce --------------------------------------------------------------------------------

TEST_F(EndpointTest, PeerThatClosedEndsTheExchangeSilently) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // An empty queue would read as a close too; the explicit answer makes plain which case is
    // tested.
    TheScript().receives = {fake_sockets::Receive{0, "", 0}};
    OutputCapture output;
    EXPECT_EQ(EchoOnce(7), kPeerClosed);
    EXPECT_EQ(output.Take(), "");
    EXPECT_TRUE(TheRecord().sends.empty());
}

TEST_F(EndpointTest, FailedReceiveEndsTheExchangeSilently) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // The result is SOCKET_ERROR and not 0, which is what separates a broken connection from a
    // peer that closed. Both end without output or a send.
    TheScript().receives = {fake_sockets::Receive{SOCKET_ERROR, "", WSAECONNRESET}};
    OutputCapture output;
    EXPECT_EQ(EchoOnce(7), kConnectionBroken);
    EXPECT_EQ(output.Take(), "");
    EXPECT_TRUE(TheRecord().sends.empty());
}

// A receive that waited longer than the client's idle time-out is named in the log, so that the
// operator tells an idle client from one that reset; every other failed receive stays silent.
TEST_F(EndpointTest, TimedOutReceiveIsNamedOtherFailedReceivesAreSilent) {
    const struct {
        int error;
        std::string shown;
    } cases[] = {
        {WSAETIMEDOUT,
         "Funkcja recv() zako\xE4"
         "czona b\x88\xA9"
         "dem nr [10060]\n"},
        {WSAECONNRESET, ""},
        {WSAECONNABORTED, ""},
        {WSAENETRESET, ""},
        {WSAESHUTDOWN, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Each case needs a fresh start: without the reset the second Load would bring the count
        // to 2 and its assertion would fail.
        fake_sockets::Reset();
        ASSERT_NO_FATAL_FAILURE(Load());
        TheScript().receives = {fake_sockets::Receive{SOCKET_ERROR, "", c.error}};
        // Declared inside the loop so that each case is compared with its own output. It starts
        // after Load, whose message has gone to a capture of its own.
        OutputCapture output;
        EXPECT_EQ(EchoOnce(7), kConnectionBroken);
        EXPECT_EQ(output.Take(), c.shown);
        EXPECT_TRUE(TheRecord().sends.empty());
    }
}

TEST_F(EndpointTest, ChunkGoesBackBeforeItIsShownWithItsCount) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().receives = {Chunk("Ala ma kota\r\n")};
    OutputCapture output;
    EXPECT_EQ(EchoOnce(7), kExchangeDone);
    // The count covers the line end: 11 characters and CR LF make 13.
    EXPECT_EQ(output.Take(), "Ala ma kota\r\n" + text::kSeparator + Report(13));
    EXPECT_EQ(TheRecord().sent, "Ala ma kota\r\n");
    // One recv call, asking for at most 4095 bytes; the FullChunk case below fills exactly that.
    EXPECT_EQ(TheRecord().receive_lengths, std::vector<int>{4095});
    EXPECT_EQ(TheRecord().receive_flags, std::vector<int>{0});
    EXPECT_EQ(TheRecord().send_flags, std::vector<int>{0});
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(TheRecord().output_size_at_send.size(), 1U);
    // The size is taken after a flush, while standard output is the capture file. Had the chunk
    // been printed before the send, it would be at least 13.
    EXPECT_EQ(TheRecord().output_size_at_send[0], 0) << "the echo goes out first";
}

// How the platform takes the chunk: the count is what was sent in all. When a send fails the
// chunk is still shown, the failure takes the count's place and the connection counts as broken.
constexpr int kSendFails = -1;

// The cases are filled in by position, so the order of the fields matters. A case that leaves out
// the last one gets WSAECONNRESET.
struct SendCase {
    const char* name;
    std::string chunk;
    // The most that each send call takes, in order; with an empty plan a single call takes
    // everything.
    std::deque<int> plan;
    int count;                       // or kSendFails
    // The offer is the whole remainder, not the part that was taken: after 2 of 5 bytes have gone
    // out, the next entry holds the other 3.
    std::vector<std::string> calls;  // the bytes each send call is given
    int error = WSAECONNRESET;       // the failed send's error number
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SendCase. Without it a failure message would dump the struct's raw bytes.
void PrintTo(const SendCase& send_case, std::ostream* out) {
    *out << send_case.name;
}

class SendTest : public EndpointTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendTest, CountIsTheTotalSentOrTheFailureBreaksTheConnection) {
    ASSERT_NO_FATAL_FAILURE(Load());
    TheScript().receives = {Chunk(GetParam().chunk)};
    TheScript().send_plan = GetParam().plan;
    TheScript().send_error = GetParam().error;
    OutputCapture output;
    const int result = EchoOnce(7);
    // -1 cannot be a byte count, so one field can serve both outcomes.
    if (GetParam().count == kSendFails) {
        EXPECT_EQ(result, kConnectionBroken);
        // The chunk is expected whole even when only part of it went out, and no count is shown.
        EXPECT_EQ(output.Take(),
                  GetParam().chunk + text::kSeparator + SendFailed(GetParam().error));
    } else {
        EXPECT_EQ(result, kExchangeDone);
        // Both sides are compared at full length, so a chunk with zero bytes inside has to be
        // printed past them.
        EXPECT_EQ(output.Take(), GetParam().chunk + text::kSeparator + Report(GetParam().count));
        EXPECT_EQ(TheRecord().sent, GetParam().chunk);
    }
    // This checks that each retry begins where the last part ended, and that no call follows a
    // failed one.
    EXPECT_EQ(TheRecord().sends, GetParam().calls);
    // Partial sends are finished from the chunk in hand, without asking the client for more.
    EXPECT_EQ(TheRecord().receive_lengths.size(), 1U) << "one receive per exchange";
}

using namespace std::string_literals;

// InThreeParts runs like this: "hello" is offered and 2 bytes are taken, then "llo" and 1, then
// "lo" and the step of 9 is cut to 2, so the count is 2 + 1 + 2 = 5. FailsAfterAPart takes 3 bytes
// and then fails on "lo". The s suffix keeps the zero bytes: "a\0b\0"s has 4 characters, while a
// plain literal turned into a string would stop after the a.
INSTANTIATE_TEST_SUITE_P(
    Sends, SendTest,
    ::testing::Values(SendCase{"Whole", "hello", {}, 5, {"hello"}},
                      SendCase{"InThreeParts", "hello", {2, 1, 9}, 5, {"hello", "llo", "lo"}},
                      SendCase{"OneByteAtATime", "abc", {1, 1, 1}, 3, {"abc", "bc", "c"}},
                      SendCase{"Fails", "hello", {SOCKET_ERROR}, kSendFails, {"hello"}},
                      SendCase{"FailsAfterAPart",
                               "hello",
                               {3, SOCKET_ERROR},
                               kSendFails,
                               {"hello", "lo"},
                               WSAECONNABORTED},
                      SendCase{"ZeroBytesInside", "a\0b\0"s, {}, 4, {"a\0b\0"s}},
                      SendCase{"ZeroByteFirst", "\0xyz"s, {1, 9}, 4, {"\0xyz"s, "xyz"}},
                      SendCase{
                          "FullChunk", std::string(4095, 'q'), {}, 4095, {std::string(4095, 'q')}}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

TEST_F(EndpointTest, EachExchangeTakesOneChunk) {
    ASSERT_NO_FATAL_FAILURE(Load());
    // Three answers for three calls; an exchange that received twice would join the chunks or meet
    // the close too early.
    TheScript().receives = {Chunk("one"), Chunk("two!"), fake_sockets::Receive{0, "", 0}};
    OutputCapture output;
    EXPECT_EQ(EchoOnce(7), kExchangeDone);
    EXPECT_EQ(EchoOnce(7), kExchangeDone);
    EXPECT_EQ(EchoOnce(7), kPeerClosed);
    // The second count is 4 and not 7, so the total starts again with each exchange.
    EXPECT_EQ(output.Take(),
              "one" + text::kSeparator + Report(3) + "two!" + text::kSeparator + Report(4));
    // The double's record runs on across both exchanges and shows the echoes in the order they
    // arrived.
    EXPECT_EQ(TheRecord().sent, "onetwo!");
}

}  // namespace
