// serwer-echo end to end: the real program under a pseudo-terminal, keys typed into it, real TCP
// clients on loopback, and the screen read back through the terminal emulator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process_view.h"
#include "support/server_session.h"

namespace server_test {
namespace {

using namespace testing_support;

using namespace std::chrono_literals;
using testing_support::TcpClient;

// The column where a status line's message starts, after the stamp and its tab.
constexpr int kMessageColumn = 16;

// Checks that the row is a rule line: 80 glyphs in bright red.
void ExpectRuleRow(const testing_support::TerminalSession& session, int row) {
    EXPECT_EQ(session.Row(row), RuleRow()) << "row " << row;
    for (int col = 0; col < 80; ++col) {
        ASSERT_EQ(session.CellAt(row, col).fg, kPaletteBrightRed)
            << "row " << row << " col " << col;
    }
}

// Checks that the row is a status line: a dark grey stamp, then the message in light grey.
void ExpectStatusRow(const testing_support::TerminalSession& session, int row,
                     std::string_view message) {
    const std::string text = session.Row(row);
    EXPECT_NE(text.find(message), std::string::npos) << "row " << row << ": " << text;
    EXPECT_EQ(session.CellAt(row, 0).fg, kPaletteDarkGrey) << "row " << row;
    EXPECT_EQ(session.CellAt(row, kMessageColumn).text, std::string(message.substr(0, 1)))
        << "row " << row << ": " << text;
    EXPECT_EQ(session.CellAt(row, kMessageColumn).fg, kPaletteLightGrey) << "row " << row;
}

// Checks that the rows from `from` on read exactly `expected`, one after another.
void ExpectRowsInOrder(const testing_support::TerminalSession& session, int from,
                       const std::vector<std::string>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(session.Row(from + static_cast<int>(i)), expected[i]) << "row " << from + i;
    }
}

// The lowest descriptor that is free in the program while its port field waits: the listening
// socket will take it. Found once, on a program of its own, so that the limits below follow
// whatever the program (or a sanitizer's runtime) holds open by then.
int FirstFreeDescriptorAtPortPrompt() {
    static int found = -1;
    if (found >= 0) {
        return found;
    }
    testing_support::TerminalSession probe({ProgramPath()});
    if (!probe.WaitForText(kPortPrompt)) {
        return -1;
    }
    const std::vector<int> open = OpenDescriptors(probe.pid());
    int next = 0;
    while (std::find(open.begin(), open.end(), next) != open.end()) {
        ++next;
    }
    found = next;
    return found;
}

TEST_F(ServerTest, RunsOnePassFromTheBannerThroughClientsToEscape) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    EXPECT_EQ(screen().Title(), kTitle);
    const int banner = screen().FindRow(kBannerText);
    const int loaded = screen().FindRow(kLoaded);
    const int prompt = screen().FindRow(kPortPrompt);
    const int created = screen().FindRow("Gniazdo utworzone [socket #");
    ASSERT_GE(banner, 0) << Dump();
    EXPECT_LT(banner, loaded);
    EXPECT_EQ(prompt, loaded + 1);
    EXPECT_EQ(screen().Row(prompt),
              Indented(std::string(kPortPrompt) + " " + std::to_string(port_)));
    EXPECT_EQ(created, prompt + 1);
    EXPECT_EQ(screen().Row(created + 1), Indented(kWaiting));

    {
        TcpClient client = Connect();
        EXPECT_EQ(RoundTrip(client, "echo me"), "echo me");
        client.Close();
        ASSERT_TRUE(screen().WaitForText(kEnded)) << Dump();
    }

    // Only a failure of accept ends the serving. Take away the descriptor the next client needs:
    // accept may have taken it already while it waited, and then serves one more client first.
    const std::vector<int> open = OpenDescriptors(screen().pid());
    ASSERT_FALSE(open.empty());
    const long limit = OpenFileLimit(screen().pid());
    ASSERT_TRUE(SetOpenFileLimit(screen().pid(), open.back() + 1));
    std::optional<TcpClient> last = TcpClient::Connect(port_);
    const std::string accept_failed = FailedCall("accept", 10024);
    ASSERT_TRUE(screen().WaitFor([&] {
        return screen().CountOf(accept_failed) > 0 || screen().CountOf(kAccepted) >= 2;
    })) << Dump();
    if (screen().CountOf(kAccepted) >= 2 && last) {
        EXPECT_EQ(RoundTrip(*last, "last"), "last");
        last->Close();
    }
    ASSERT_TRUE(screen().WaitForText(kRestartPrompt)) << Dump();

    const int failed = screen().FindRow(accept_failed);
    ASSERT_GE(failed, 1) << Dump();
    EXPECT_EQ(screen().Row(failed - 1), "");  // the message opens with an empty line, no stamp
    EXPECT_EQ(screen().Row(failed), Indented(accept_failed));
    ExpectStatusRow(screen(), failed + 1, kSocketClosed);
    ExpectStatusRow(screen(), failed + 2, kUnloaded);
    ExpectRowsInOrder(screen(), failed + 3, {"", "", "      " + std::string(kRestartPrompt)});
    EXPECT_EQ(screen().CountOf(kBannerText), 1);

    ASSERT_TRUE(SetOpenFileLimit(screen().pid(), limit));  // as it was, for a calm exit

    const std::string before = screen().Screen();
    screen().Type("\x1b");
    EXPECT_EQ(screen().WaitForExit(10s), 27);
    EXPECT_EQ(screen().Screen(), before) << "nothing is shown after ESC";
}

TEST_F(ServerTest, AcceptedMessageShowsThePeerAddressAndItsName) {
    struct Peer {
        std::string local_address;
        std::string shown_address;
        std::string shown_name;
    };
    const Peer peers[] = {
        {"", "127.0.0.1", "localhost"},
        {"127.0.0.2", "127.0.0.2", "-"},  // no name for this address
    };
    ASSERT_NO_FATAL_FAILURE(StartListening());
    int served = 0;
    for (const Peer& peer : peers) {
        SCOPED_TRACE("client from " + peer.shown_address);
        TcpClient client = Connect(peer.local_address);
        EXPECT_EQ(RoundTrip(client, "?"), "?");
        ++served;
        ASSERT_TRUE(WaitForCount(kAccepted, served)) << Dump();
        const std::vector<int> rows = RowsWith(kAccepted);
        ASSERT_EQ(static_cast<int>(rows.size()), served) << Dump();
        const int row = rows.back();
        ExpectStatusRow(screen(), row, kAccepted);
        EXPECT_EQ(screen().Row(row + 1), Indented("- adres: " + peer.shown_address));
        EXPECT_EQ(screen().Row(row + 2), Indented("- nazwa: " + peer.shown_name));
        client.Close();
        ASSERT_TRUE(WaitForCount(kEnded, served)) << Dump();
    }
}

TEST_F(ServerTest, ChunkIsEchoedAndShownBetweenRulesWithItsCount) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    TcpClient client = Connect();
    ASSERT_TRUE(screen().WaitForText(kListening)) << Dump();
    EXPECT_EQ(RoundTrip(client, "Ala ma kota"), "Ala ma kota");
    ASSERT_TRUE(WaitForCount(kListening, 2)) << Dump();

    const int listening = screen().FindRow(kListening);
    ASSERT_GE(listening, 0);
    ExpectStatusRow(screen(), listening, kListening);
    ExpectRuleRow(screen(), listening + 1);
    ExpectRowsInOrder(screen(), listening + 2,
                      {"Ala ma kota", DottedRow(), ReportLine(11), RuleRow()});
    for (int row = listening + 2; row <= listening + 4; ++row) {
        EXPECT_EQ(screen().CellAt(row, 0).fg, kPaletteBrightWhite) << "row " << row;
    }
    EXPECT_EQ(screen().CellAt(listening + 4, 20).fg, kPaletteBrightWhite);
    EXPECT_EQ(screen().CellAt(listening + 3, 79).fg, kPaletteBrightWhite);
    ExpectRuleRow(screen(), listening + 5);
    // The next exchange opens at once with its own listening message and rule.
    ExpectStatusRow(screen(), listening + 6, kListening);
    ExpectRuleRow(screen(), listening + 7);
    // No framing: one byte comes back on its own, with the count 1 for it.
    EXPECT_EQ(RoundTrip(client, "!"), "!");
    ASSERT_TRUE(screen().WaitForText(ReportLine(1))) << Dump();
    EXPECT_EQ(ReportedCounts(), (std::vector<int>{11, 1}));
}

TEST_F(ServerTest, ChunksHoldingZeroBytesComeBackWhole) {
    struct Chunk {
        std::string bytes;
        std::string shown;  // a zero byte shows as a blank cell
    };
    using namespace std::string_literals;
    const Chunk chunks[] = {
        {"ab\0cd"s, "ab cd"}, {"\0xyz"s, " xyz"},   {"tail\0"s, "tail"},
        {"\0"s, ""},          {"\0\0\0a"s, "   a"},
    };
    ASSERT_NO_FATAL_FAILURE(StartListening());
    TcpClient client = Connect();
    size_t exchanges = 0;
    for (const Chunk& chunk : chunks) {
        SCOPED_TRACE("chunk shown as '" + chunk.shown + "'");
        EXPECT_EQ(RoundTrip(client, chunk.bytes), chunk.bytes);
        ++exchanges;
        ASSERT_TRUE(screen().WaitFor([&] { return ReportedCounts().size() >= exchanges; }))
            << Dump();
        EXPECT_EQ(ReportedCounts().back(), static_cast<int>(chunk.bytes.size()));
        const std::vector<int> reports = RowsWith(ReportLine(static_cast<int>(chunk.bytes.size())));
        ASSERT_FALSE(reports.empty()) << Dump();
        EXPECT_EQ(screen().Row(reports.back() - 1), DottedRow());
        EXPECT_EQ(screen().Row(reports.back() - 2), chunk.shown);
    }
}

TEST_F(ServerTest, ChunkOf4095BytesIsOneExchange) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    TcpClient client = Connect();
    const std::string bytes = PatternBytes(4095);
    EXPECT_EQ(RoundTrip(client, bytes), bytes);
    ASSERT_TRUE(screen().WaitForText(ReportLine(4095))) << Dump();
    EXPECT_EQ(ReportedCounts(), std::vector<int>{4095});

    // Every byte is on the screen, in order, from the row after the rule to the dotted separator.
    const int first = screen().FindRow(RuleRow()) + 1;
    const int dots = screen().FindRow(DottedRow());
    ASSERT_GT(dots, first) << Dump();
    std::string shown;
    for (int row = first; row < dots; ++row) {
        shown += screen().Row(row);
    }
    EXPECT_EQ(shown, bytes);
}

TEST_F(ServerTest, LargerSendComesBackInOrderOverSeveralExchanges) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    TcpClient client = Connect();
    const std::string bytes = PatternBytes(3 * 4095 + 1000);
    ASSERT_TRUE(client.SendAll(bytes));
    EXPECT_EQ(Receive(client, bytes.size()), bytes);

    auto total = [&] {
        const std::vector<int> counts = ReportedCounts();
        return std::accumulate(counts.begin(), counts.end(), 0L);
    };
    ASSERT_TRUE(screen().WaitFor([&] { return total() >= static_cast<long>(bytes.size()); }))
        << Dump();
    const std::vector<int> counts = ReportedCounts();
    EXPECT_EQ(total(), static_cast<long>(bytes.size()));
    EXPECT_GE(counts.size(), 4U);
    for (int count : counts) {
        EXPECT_GE(count, 1);
        EXPECT_LE(count, 4095);
    }
    // Each exchange has its own listening message and separator, and the next one is open.
    ASSERT_TRUE(WaitForOutputCount(kListening, static_cast<int>(counts.size()) + 1)) << Dump();
    EXPECT_EQ(OutputCount(DottedRow()), static_cast<int>(counts.size()));
}

// How a client leaves, and what the server says about it.
struct Leaving {
    const char* name;
    void (*leave)(TcpClient&);
    std::string_view message;
};

void PrintTo(const Leaving& leaving, std::ostream* out) {
    *out << leaving.name;
}

class ClientLeavesTest : public ServerTest, public ::testing::WithParamInterface<Leaving> {};

TEST_P(ClientLeavesTest, TwoChunksThenTheEndIsReportedAndTheNextClientIsServed) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    {
        TcpClient client = Connect();
        EXPECT_EQ(RoundTrip(client, "first"), "first");
        // The next exchange has begun, so the next send is a chunk of its own.
        ASSERT_TRUE(WaitForCount(kListening, 2)) << Dump();
        EXPECT_EQ(RoundTrip(client, "second"), "second");
        ASSERT_TRUE(WaitForCount(kListening, 3)) << Dump();
        GetParam().leave(client);
        ASSERT_TRUE(screen().WaitForText(GetParam().message)) << Dump();
    }
    EXPECT_EQ(ReportedCounts(), (std::vector<int>{5, 6}));
    EXPECT_EQ(screen().CountOf(kListening), 3);

    // The end: the dotted separator, a rule, and the status line with its indented second line.
    const int message = screen().FindRow(GetParam().message);
    ASSERT_GE(message, 2);
    EXPECT_EQ(screen().Row(message - 2), DottedRow());
    ExpectRuleRow(screen(), message - 1);
    ExpectStatusRow(screen(), message, GetParam().message);
    EXPECT_EQ(screen().Row(message + 1), Indented(kWaitingNext));
    EXPECT_EQ(screen().CountOf(kEnded) + screen().CountOf(kBroken), 1);

    TcpClient next = Connect();
    EXPECT_EQ(RoundTrip(next, "next"), "next");
    EXPECT_TRUE(WaitForCount(kAccepted, 2)) << Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ClientLeavesTest,
    ::testing::Values(Leaving{"Close", [](TcpClient& client) { client.Close(); }, kEnded},
                      Leaving{"HalfClose", [](TcpClient& client) { client.ShutdownWrite(); },
                              kEnded},
                      Leaving{"Reset", [](TcpClient& client) { client.Reset(); }, kBroken}),
    [](const ::testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

TEST_F(ServerTest, SecondClientWaitsUntilTheFirstHasEnded) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    TcpClient first = Connect();
    EXPECT_EQ(RoundTrip(first, "one"), "one");
    TcpClient second = Connect();  // lands in the listening socket's queue
    ASSERT_TRUE(second.SendAll("two"));
    EXPECT_EQ(second.ReceiveAvailable(300ms), "");
    screen().Pump(100ms);
    EXPECT_EQ(screen().CountOf(kAccepted), 1) << Dump();
    EXPECT_EQ(RoundTrip(first, "again"), "again");

    first.Close();
    EXPECT_EQ(Receive(second, 3), "two");
    ASSERT_TRUE(WaitForCount(kAccepted, 2)) << Dump();
    const int ended = screen().FindRow(kEnded);
    const std::vector<int> accepted = RowsWith(kAccepted);
    ASSERT_GE(ended, 0);
    ASSERT_FALSE(accepted.empty()) << Dump();
    EXPECT_GT(accepted.back(), ended) << Dump();
    ASSERT_TRUE(screen().WaitFor([&] { return ReportedCounts().size() >= 3; })) << Dump();
    EXPECT_EQ(ReportedCounts(), (std::vector<int>{3, 5, 3}));
}

// Sends to the server and never reads its echo, until the server's exchanges stop while it still
// holds unechoed bytes: it is then held in a send that the client's full window keeps waiting.
class EchoStallTest : public ServerTest {
  protected:
    // The echo has stalled once the exchanges pause and the server waits for room to send on its
    // client's socket. A pause alone is no stall: a loaded machine or a sanitizer's build may take
    // a good part of a second over one exchange of a full screen, the server at work meanwhile.
    static constexpr auto kPauseBeforeLooking = 200ms;
    // About 4 MiB go by before the echo stalls: 2 s on a quiet machine, 11 s on a loaded one with
    // the sanitizers' build. The whole flood ends well within the test's time limit (120 s), so
    // that a run that never stalls fails with the screen shown rather than being killed.
    static constexpr auto kFloodLimit = 90s;

    bool FloodUntilTheEchoStalls(TcpClient& client) {
        using Clock = std::chrono::steady_clock;
        const std::string block(64 * 1024, 'z');
        long sent = 0;
        size_t reports = 0;
        const auto started = Clock::now();
        auto changed = started;
        for (int step = 0; step < 5'000 && Clock::now() - started < kFloodLimit; ++step) {
            const auto quiet = Clock::now() - changed;
            if (quiet < 100ms) {  // once the exchanges pause, nothing more is added
                const ssize_t n =
                    send(client.fd(), block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                sent += n > 0 ? n : 0;
            }
            screen().Pump(20ms);
            const std::vector<int> counts = ReportedCounts();
            if (counts.size() != reports) {
                reports = counts.size();
                changed = Clock::now();
            } else if (quiet > kPauseBeforeLooking &&
                       testing_support::WaitsForRoomOn(screen().pid()).starts_with("socket:")) {
                const long echoed = std::accumulate(counts.begin(), counts.end(), 0L);
                return echoed > 0 && echoed < sent;
            }
        }
        ADD_FAILURE()
            << "the echo never stalled: " << sent << " bytes sent in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
            << " s";
        return false;
    }
};

TEST_F(EchoStallTest, ClientThatResetsDuringItsEchoBreaksOnlyItsOwnConnection) {
    // Megabytes go by before the echo stalls: a screen of the usual size scrolls them fastest.
    ASSERT_NO_FATAL_FAILURE(StartListening(TallScreen(25)));
    {
        TcpClient flooder = Connect();
        ASSERT_TRUE(FloodUntilTheEchoStalls(flooder)) << Dump();
        flooder.Reset();
    }
    // The send that the reset cuts short is reported with its error number in place of the
    // count, and the connection is broken at once: no further exchange, no "-1 bytes".
    const std::string send_failed = FailedCall("send", 10054);
    ASSERT_TRUE(screen().WaitFor([&] { return OutputCount(kBroken) > 0; })) << Dump();
    EXPECT_EQ(OutputCount(kEnded), 0) << Dump();
    EXPECT_EQ(OutputCount(send_failed), 1) << Dump();
    const std::vector<int> counts = ReportedCounts();
    EXPECT_EQ(std::count_if(counts.begin(), counts.end(), [](int count) { return count <= 0; }), 0)
        << Dump();
    const std::string& output = screen().RawOutput();
    const size_t failed = output.find(send_failed);
    const size_t broken = output.find(kBroken);
    ASSERT_NE(failed, std::string::npos);
    ASSERT_LT(failed, broken);
    const std::string between = output.substr(failed, broken - failed);
    EXPECT_EQ(CountIn(between, kListening), 0) << "no exchange after the failed send";
    EXPECT_EQ(CountIn(between, DottedRow()), 1) << "the dotted separator, then the rule";

    // On the screen: the failure, the dotted separator (its line end leaves an empty row), the
    // rule and the broken message.
    const int message = screen().FindRow(kBroken);
    ASSERT_GE(message, 4) << Dump();
    EXPECT_EQ(screen().Row(message - 4), send_failed);
    EXPECT_EQ(screen().Row(message - 3), "");
    EXPECT_EQ(screen().Row(message - 2), DottedRow());
    ExpectRuleRow(screen(), message - 1);
    ExpectStatusRow(screen(), message, kBroken);

    TcpClient next = Connect();
    EXPECT_EQ(RoundTrip(next, "still here"), "still here");
    EXPECT_TRUE(WaitForOutputCount(kAccepted, 2)) << Dump();
}

// A client that connects and resets at once, while the server waits for clients, costs the
// server nothing: no accept failure, and the next client is served.
TEST_F(ServerTest, ClientThatResetsAtOnceLeavesTheServerServing) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    for (int i = 0; i < 3; ++i) {
        TcpClient gone = Connect();
        gone.Reset();
    }
    TcpClient next = Connect();
    EXPECT_EQ(RoundTrip(next, "served"), "served");
    next.Close();
    ASSERT_TRUE(screen().WaitFor([&] { return OutputCount(ReportLine(6)) == 1; })) << Dump();
    ASSERT_TRUE(WaitForOutputCount(kWaitingNext, 4)) << Dump();
    EXPECT_EQ(OutputCount("Funkcja accept()"), 0) << Dump();
    EXPECT_EQ(screen().CountOf(kRestartPrompt), 0) << Dump();
    EXPECT_EQ(OutputCount(kAccepted), 4) << "each reset client is accepted and let go" << Dump();
}

// Starts the program and enters a port that a socket of ours holds: the pass goes straight to the
// close, the unload and the restart prompt.
class RestartTest : public ServerTest {
  protected:
    void FailFirstPass() {
        held_port_ = testing_support::FreeTcpPort();
        holder_ = std::make_unique<HeldPort>(held_port_);
        ASSERT_TRUE(holder_->listening());
        ASSERT_NO_FATAL_FAILURE(Launch());
        EnterPort(std::to_string(held_port_));
        ASSERT_TRUE(screen().WaitForText(kRestartPrompt)) << Dump();
    }

    // A new pass has begun: its load message and port prompt are on screen, with no banner.
    void ExpectSecondPassStarted() {
        ASSERT_TRUE(WaitForCount(kPortPrompt, 2)) << Dump();
        EXPECT_EQ(screen().CountOf(kLoaded), 2);
        EXPECT_EQ(screen().CountOf(kBannerText), 1);
        const int restart = screen().FindRow(kRestartPrompt);
        const std::vector<int> loads = RowsWith(kLoaded);
        ASSERT_FALSE(loads.empty()) << Dump();
        ASSERT_GE(restart, 0) << Dump();
        // Below the prompt's three line ends; the key itself is not shown.
        ExpectRowsInOrder(screen(), restart + 1, {"", ""});
        EXPECT_EQ(loads.back(), restart + 3);
        ExpectStatusRow(screen(), loads.back(), kLoaded);
        EXPECT_EQ(screen().Row(loads.back() + 1), Indented(std::string(kPortPrompt)));
    }

    int held_port_ = 0;
    std::unique_ptr<HeldPort> holder_;
};

TEST_F(RestartTest, PortInUseEndsThePassThenAnotherKeyStartsANewOne) {
    ASSERT_NO_FATAL_FAILURE(FailFirstPass());
    const int created = screen().FindRow("Gniazdo utworzone [socket #");
    ASSERT_GE(created, 0) << Dump();
    ExpectStatusRow(screen(), created, "Gniazdo utworzone [socket #");
    ExpectRowsInOrder(screen(), created + 1, {Indented(FailedCall("bind", 10048))});
    ExpectStatusRow(screen(), created + 2, kSocketClosed);
    ExpectStatusRow(screen(), created + 3, kUnloaded);
    ExpectRowsInOrder(screen(), created + 4, {"", "", "      " + std::string(kRestartPrompt)});
    EXPECT_EQ(screen().CountOf(kWaiting), 0);

    screen().Type("x");
    ASSERT_NO_FATAL_FAILURE(ExpectSecondPassStarted());
    port_ = testing_support::FreeTcpPort();
    EnterPort(std::to_string(port_));
    ASSERT_TRUE(screen().WaitForText(kWaiting)) << Dump();
    TcpClient client = Connect();
    EXPECT_EQ(RoundTrip(client, "pass 2"), "pass 2");
}

TEST_F(RestartTest, ArrowKeyStartsANewPassWhosePortFieldIgnoresItsSecondCode) {
    ASSERT_NO_FATAL_FAILURE(FailFirstPass());
    screen().Type("\x1b[A");  // up arrow: a lead code, then a held code that is no digit
    ASSERT_NO_FATAL_FAILURE(ExpectSecondPassStarted());

    // The digit typed next is the field's first: the held code has been read and shows nothing.
    port_ = testing_support::FreeTcpPort();
    const std::string digits = std::to_string(port_);
    screen().Type(digits.substr(0, 1));
    const std::string first_digit_shown =
        Indented(std::string(kPortPrompt) + " " + digits.substr(0, 1));
    ASSERT_TRUE(screen().WaitFor([&] {
        const std::vector<int> prompts = RowsWith(kPortPrompt);
        return !prompts.empty() && screen().Row(prompts.back()) == first_digit_shown;
    })) << Dump();
    EXPECT_EQ(screen().Cursor().second, static_cast<int>(first_digit_shown.size()));
    EnterPort(digits.substr(1));
    ASSERT_TRUE(screen().WaitForText(kWaiting)) << Dump();
    const std::vector<int> prompts = RowsWith(kPortPrompt);
    ASSERT_FALSE(prompts.empty()) << Dump();
    EXPECT_EQ(screen().Row(prompts.back()),
              Indented(std::string(kPortPrompt) + " " + std::to_string(port_)));
    TcpClient client = Connect();
    EXPECT_EQ(RoundTrip(client, "arrow"), "arrow");
    EXPECT_EQ(screen().CountOf(kBannerText), 1);
}

// Three passes on the same port, end to end: each serves a client, ends when accept fails for
// want of a descriptor, and reaches its restart prompt holding the same descriptors as the first
// one did, so that no pass leaves a socket or anything else behind.
TEST_F(ServerTest, ThreePassesOnOnePortEachEndWithTheSameDescriptorsOpen) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    const long limit = OpenFileLimit(screen().pid());
    ASSERT_GT(limit, 0);
    const std::string accept_failed = FailedCall("accept", 10024);
    int served = 0;  // clients served to their end, over every pass
    auto serve = [&](TcpClient& client, const std::string& bytes) {
        EXPECT_EQ(RoundTrip(client, bytes), bytes);
        client.Close();
        ++served;
        ASSERT_TRUE(WaitForOutputCount(kEnded, served)) << Dump();
    };
    std::vector<int> first_pass_descriptors;
    for (int pass = 1; pass <= 3; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        if (pass > 1) {
            ASSERT_TRUE(WaitForOutputCount(kPortPrompt, pass)) << Dump();
            EnterPort(std::to_string(port_));
            ASSERT_TRUE(WaitForOutputCount(kWaiting, pass)) << Dump();
        }
        TcpClient client = Connect();
        ASSERT_NO_FATAL_FAILURE(serve(client, "pass " + std::to_string(pass)));
        // No descriptor for the next client: accept fails once it is called again (it may have
        // taken its descriptor already while it waited, and then serves one more client).
        const std::vector<int> open = OpenDescriptors(screen().pid());
        ASSERT_FALSE(open.empty());
        ASSERT_TRUE(SetOpenFileLimit(screen().pid(), open.back() + 1));
        std::optional<TcpClient> last = TcpClient::Connect(port_);
        ASSERT_TRUE(screen().WaitFor([&] {
            return OutputCount(accept_failed) == pass || OutputCount(kAccepted) > served;
        })) << Dump();
        if (OutputCount(kAccepted) > served) {
            ASSERT_TRUE(last.has_value());
            ASSERT_NO_FATAL_FAILURE(serve(*last, "last"));
        }
        ASSERT_TRUE(WaitForOutputCount(kRestartPrompt, pass)) << Dump();
        EXPECT_EQ(OutputCount(accept_failed), pass);
        last.reset();
        ASSERT_TRUE(SetOpenFileLimit(screen().pid(), limit));
        EXPECT_EQ(OutputCount(kUnloaded), pass);

        const std::vector<int> descriptors = OpenDescriptors(screen().pid());
        if (pass == 1) {
            first_pass_descriptors = descriptors;
        } else {
            EXPECT_EQ(descriptors, first_pass_descriptors);
        }
        screen().Type(pass < 3 ? "x" : "\x1b");
    }
    EXPECT_EQ(screen().WaitForExit(10s), 27) << Dump();
    EXPECT_EQ(OutputCount(FailedCall("bind", 10048)), 0) << "each pass binds the same port";
}

// A port number that no socket can take is refused, never cut to fit or left to the platform:
// the open fails as a failed bind does, and the pass goes on to the close, the unload and the
// restart prompt.
class RefusedPortTest : public ServerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedPortTest, OpenSaysThePortIsOutOfRangeAndThePassEnds) {
    ASSERT_NO_FATAL_FAILURE(Launch());
    const std::string typed = GetParam();
    EnterPort(typed);
    ASSERT_TRUE(screen().WaitForText(kRestartPrompt)) << Dump();
    const int prompt = screen().FindRow(kPortPrompt);
    ASSERT_GE(prompt, 0) << Dump();
    EXPECT_EQ(screen().Row(prompt), Indented(std::string(kPortPrompt) + " " + typed));
    ExpectStatusRow(screen(), prompt + 1, "Gniazdo utworzone [socket #");
    EXPECT_EQ(screen().Row(prompt + 2),
              Indented("Numer portu " + typed + " jest poza zakresem 1-65535"));
    ExpectStatusRow(screen(), prompt + 3, kSocketClosed);
    ExpectStatusRow(screen(), prompt + 4, kUnloaded);
    ExpectRowsInOrder(screen(), prompt + 5, {"", "", "      " + std::string(kRestartPrompt)});
    EXPECT_EQ(screen().CountOf(kWaiting), 0);

    screen().Type("\x1b");
    EXPECT_EQ(screen().WaitForExit(10s), 27);
}

INSTANTIATE_TEST_SUITE_P(Ports, RefusedPortTest, ::testing::Values("0", "65536", "65616", "99999"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return "Port_" + std::string(info.param);
                         });

// Too few descriptors for the listening socket, or for a client: real failures of socket() and
// accept() with Winsock's "too many open files".
struct DescriptorShortage {
    const char* name;
    int spare;  // descriptors allowed beyond those open at the port prompt
    std::vector<std::string_view> statuses;
};

void PrintTo(const DescriptorShortage& shortage, std::ostream* out) {
    *out << shortage.name;
}

class DescriptorShortageTest : public ServerTest,
                               public ::testing::WithParamInterface<DescriptorShortage> {};

TEST_P(DescriptorShortageTest, FailureIsReportedAndThePassEnds) {
    const int first_free = FirstFreeDescriptorAtPortPrompt();
    ASSERT_GT(first_free, 2) << "cannot read the program's descriptors";
    testing_support::LaunchOptions options = TallScreen();
    options.open_file_limit = first_free + GetParam().spare;
    // A sanitizer's leak check at exit needs descriptors of its own; that check is not this test.
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") +
                          (sanitizer_options != nullptr ? sanitizer_options : "") +
                          ":detect_leaks=0");
    RecordProperty("open_file_limit", static_cast<int>(options.open_file_limit));
    ASSERT_NO_FATAL_FAILURE(Launch(options));
    port_ = testing_support::FreeTcpPort();
    EnterPort(std::to_string(port_));
    // Linux's accept takes its descriptor before it waits; were it to wait, a client wakes it.
    std::optional<TcpClient> client;
    if (!screen().WaitForText(kRestartPrompt, 3s)) {
        client = TcpClient::Connect(port_);
    }
    ASSERT_TRUE(screen().WaitForText(kRestartPrompt)) << Dump();

    int row = screen().FindRow(kPortPrompt) + 1;
    if (GetParam().spare == 0) {
        ExpectStatusRow(screen(), row, FailedCall("socket", 10024));
    } else {
        ExpectStatusRow(screen(), row, "Gniazdo utworzone [socket #");
        ExpectRowsInOrder(screen(), row + 1,
                          {Indented(kWaiting), "", Indented(FailedCall("accept", 10024))});
        row += 3;
    }
    for (std::string_view status : GetParam().statuses) {
        ExpectStatusRow(screen(), ++row, status);
    }
    ExpectRowsInOrder(screen(), row + 1, {"", "", "      " + std::string(kRestartPrompt)});
    EXPECT_EQ(screen().CountOf(kAccepted), 0);

    screen().Type("\x1b");
    EXPECT_EQ(screen().WaitForExit(10s), 27);
}

INSTANTIATE_TEST_SUITE_P(Limits, DescriptorShortageTest,
                         ::testing::Values(
                             DescriptorShortage{
                                 "NoRoomForTheListeningSocket", 0, {kCloseFailed, kUnloaded}},
                             DescriptorShortage{"NoRoomForAClient", 1, {kSocketClosed, kUnloaded}}),
                         [](const ::testing::TestParamInfo<DescriptorShortage>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace server_test

namespace server_test {
namespace {

// The stamps' times ("HH:MM:SS.mmm"), which differ from run to run, as one fixed text.
std::string WithTimesMasked(const std::string& text) {
    static constexpr std::string_view kShape = "00:00:00.000";
    const auto is_time_at = [&](std::size_t at) {
        if (text.size() - at < kShape.size()) {
            return false;
        }
        for (std::size_t i = 0; i < kShape.size(); ++i) {
            const char c = text[at + i];
            if (kShape[i] == '0' ? c < '0' || c > '9' : c != kShape[i]) {
                return false;
            }
        }
        return true;
    };
    std::string masked;
    for (std::size_t at = 0; at < text.size();) {
        if (is_time_at(at)) {
            masked += "HH:MM:SS.mmm";
            at += kShape.size();
        } else {
            masked += text[at++];
        }
    }
    return masked;
}

// What one run showed: its screen, every byte it sent the terminal, and its redirected log.
struct Shown {
    std::string screen;
    std::string raw;
    std::string log;
};

// Runs the program on a terminal with the arguments, types the port when `typed_port` is given,
// serves one client on `port` and ends it with SIGTERM.
// With `log_path`, standard output goes to that file, the console staying the terminal.
Shown ServeOneClient(const std::vector<std::string>& arguments, const std::string& typed_port,
                     int port, const std::string& log_path = "") {
    std::vector<std::string> argv{ProgramPath()};
    if (!log_path.empty()) {
        argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > \"$LOG\"", ProgramPath()};
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    LaunchOptions options;
    options.rows = 40;
    if (!log_path.empty()) {
        options.env = {"LOG=" + log_path};
    }
    TerminalSession session(argv, options);
    if (!typed_port.empty()) {
        EXPECT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
        session.Type(typed_port + "\r");
    }
    if (log_path.empty()) {
        EXPECT_TRUE(session.WaitForText(kWaiting)) << session.Screen();
    }
    std::optional<TcpClient> client = TcpClient::Connect(port);  // waits for the port
    EXPECT_TRUE(client.has_value());
    if (client.has_value()) {
        EXPECT_TRUE(client->SendAll("typed or given"));
        EXPECT_EQ(client->ReceiveExactly(14), "typed or given");
        client->Close();
    }
    if (log_path.empty()) {
        EXPECT_TRUE(session.WaitForText(kWaitingNext)) << session.Screen();
    } else {
        // The first client's end is in the log before the server takes the next client, whose
        // echo shows that.
        std::optional<TcpClient> next = TcpClient::Connect(port);
        EXPECT_TRUE(next.has_value() && next->SendAll(".") && next->ReceiveExactly(1) == ".");
    }
    session.Signal(SIGTERM);
    EXPECT_EQ(session.WaitForExit(std::chrono::seconds(10)), 128 + SIGTERM);
    std::ifstream log(log_path, std::ios::binary);
    return {WithTimesMasked(session.Screen()), WithTimesMasked(session.RawOutput()),
            WithTimesMasked(std::string(std::istreambuf_iterator<char>(log), {}))};
}

// The port given with --port reaches the field as typed keys do: the screen, and every byte the
// terminal is sent, are those of the port typed and Enter, the times apart.
TEST(GivenPort, ShowsWhatTypingItShows) {
    const int port = FreeTcpPort();
    const std::string digits = std::to_string(port);
    const Shown typed = ServeOneClient({}, digits, port);
    const Shown given = ServeOneClient({"--port", digits}, "", port);
    EXPECT_NE(typed.screen.find(digits), std::string::npos) << typed.screen;
    EXPECT_EQ(given.screen, typed.screen);
    EXPECT_EQ(given.raw, typed.raw);
    const Shown short_option = ServeOneClient({"-p" + digits}, "", port);
    EXPECT_EQ(short_option.screen, typed.screen);
}

// The same with standard output redirected: the log file is the one of the port typed, the times
// apart, up to the first client's end (what follows depends on when SIGTERM comes).
TEST(GivenPort, LogsWhatTypingItLogs) {
    const int port = FreeTcpPort();
    const std::string digits = std::to_string(port);
    char folder[] = "/tmp/serwer-echo-given-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string typed_log = std::string(folder) + "/typed";
    const std::string given_log = std::string(folder) + "/given";
    const Shown typed = ServeOneClient({}, digits, port, typed_log);
    const Shown given = ServeOneClient({"--port", digits}, "", port, given_log);
    unlink(typed_log.c_str());
    unlink(given_log.c_str());
    rmdir(folder);
    const auto up_to_the_first_end = [](const std::string& log) {
        const std::string end = ConsoleText(testing_support::cp852::kWaitingNext);
        const std::size_t at = log.find(end);
        return at == std::string::npos ? log : log.substr(0, at + end.size());
    };
    EXPECT_NE(typed.log.find("\n" + testing_support::LogPortRow(digits) + "\n"), std::string::npos)
        << typed.log;
    EXPECT_NE(typed.log.find("\n" + testing_support::ClientLogRow("typed or given") + "\n"),
              std::string::npos)
        << typed.log;
    EXPECT_NE(typed.log.find(ConsoleText(testing_support::cp852::kWaitingNext)), std::string::npos)
        << typed.log;
    EXPECT_EQ(up_to_the_first_end(given.log), up_to_the_first_end(typed.log));
}

// The port's row in the log is its label and the port as the field shows it: a Backspace on the
// empty field, which on the screen rewrites the prompt's last blank and leaves the cursor on the
// field's first cell, rewrites the label's last blank, and one in the field takes its digit back.
TEST(GivenPort, TheLogsPortRowIsItsLabelAndTheDigits) {
    const int port = FreeTcpPort();
    const std::string digits = std::to_string(port);
    testing_support::ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    const Shown typed = ServeOneClient(
        {}, "\x7f" + digits.substr(0, 4) + "9\x7f" + digits.substr(4), port, folder.File("log"));
    EXPECT_NE(typed.log.find("\n" + testing_support::LogPortRow(digits) + "\n"), std::string::npos)
        << typed.log;
}

}  // namespace
}  // namespace server_test
