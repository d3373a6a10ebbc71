// Clients of serwer-echo.exe under Wine: every byte value echoed, zero bytes, a client's end and
// reset, a client that reset while it waited in the queue, and the idle time-out.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "wine_fixture.h"

namespace wine_test {
namespace {

std::string AllByteValues() {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

TEST_F(WineServerTest, EchoesEveryByteValueExactly) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    TcpClient client = Connect();
    // The C runtime writes a message a byte at a time: wait for its last line.
    ASSERT_TRUE(WaitForCount(ConsoleText(kAccepted), 1)) << Dump();
    EXPECT_TRUE(screen().WaitForText(std::string(16, ' ') + "- adres: 127.0.0.1", kReply))
        << Dump();
    EXPECT_TRUE(screen().WaitForText(std::string(16, ' ') + "- nazwa: ", kReply)) << Dump();

    // Plain text first: the red rule before the data, the data and the report in bright white.
    ExpectEcho(client, "kolory", 1);
    ASSERT_FALSE(HasFatalFailure());
    const int report = screen().FindRow(ReportLine(6, ConsoleText));
    ASSERT_GE(report, 0) << Dump();
    EXPECT_EQ(screen().Row(report - 2), "kolory");
    EXPECT_EQ(screen().CellAt(report - 2, 0).fg, kPaletteBrightWhite);
    EXPECT_EQ(screen().Row(report - 1), std::string(80, '.'));
    EXPECT_EQ(screen().CellAt(report, 0).fg, kPaletteBrightWhite);
    const std::string rule = ConsoleText(std::string(80, kRule));
    EXPECT_TRUE(screen().WaitFor([&] { return screen().Row(report + 1) == rule; }, kReply))
        << Dump();
    EXPECT_EQ(screen().CellAt(report + 1, 0).fg, kPaletteBrightRed);
    EXPECT_EQ(screen().CellAt(report + 1, 79).fg, kPaletteBrightRed);
    EXPECT_EQ(screen().Row(report - 3), rule);
    EXPECT_EQ(screen().Row(report - 4), screen().Row(screen().FindRow(ConsoleText(kListening))));

    // Every byte value comes back as it was sent. (What the screen makes of the control bytes
    // among them is up to the console; only the report is checked there.)
    ExpectEcho(client, AllByteValues(), 1);
    ASSERT_FALSE(HasFatalFailure());

    // A larger send than one receive takes comes back whole, over several exchanges. The second
    // receive waits until the first chunk is on the screen, which Wine's console draws a
    // character at a time: seconds, or more on a loaded machine.
    std::string large;
    for (int i = 0; i < 6000; ++i) {
        large += static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(client.SendAll(large));
    const std::optional<std::string> back = Receive(client, large.size(), kLongDraw);
    ASSERT_TRUE(back.has_value()) << Dump();
    EXPECT_EQ(*back, large);
}

TEST_F(WineServerTest, ZeroBytesComeBackWithTheRest) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    TcpClient client = Connect();
    const std::vector<std::string> chunks = {std::string("\0", 1), std::string("ab\0\0cd\0", 7),
                                             std::string("\0zero\0first", 11)};
    int exchanges = 0;
    for (const std::string& chunk : chunks) {
        ExpectEcho(client, chunk, 1);
        ASSERT_FALSE(HasFatalFailure());
        ++exchanges;
        EXPECT_TRUE(WaitForCount(ConsoleText(kListening), exchanges + 1)) << Dump();
    }
}

TEST_F(WineServerTest, ReportsAnEndedConnectionAndServesTheNextClient) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    {
        TcpClient first = Connect();
        ExpectEcho(first, "first", 1);
        first.Close();
        ASSERT_TRUE(WaitForCount(ConsoleText(kWaitingNext), 1)) << Dump();
        EXPECT_EQ(screen().FindRow(ConsoleText(kWaitingNext)),
                  screen().FindRow(ConsoleText(kEnded)) + 1)
            << Dump();
    }
    {
        // Wine reads a reset connection as an orderly close (see below); either way the server
        // reports the end and waits for the next client.
        TcpClient second = Connect();
        ExpectEcho(second, "second", 1);
        second.Reset();
        ASSERT_TRUE(WaitForCount(ConsoleText(kWaitingNext), 2)) << Dump();
        EXPECT_EQ(screen().CountOf(ConsoleText(kEnded)) + screen().CountOf(ConsoleText(kBroken)),
                  2);
    }
    TcpClient third = Connect();
    ExpectEcho(third, "third", 2);  // the first client's report has the same count
    EXPECT_EQ(screen().CountOf(ConsoleText(kAccepted)), 3);
}

// A client that resets while it waits in the queue leaves a dead connection there, which
// accept then fails on (Windows: 10054; Wine: 10057, from its own getpeername on it). That error
// concerns only that client: nothing is shown for it and the next client is served. The first
// client holds the server in its service loop, so that the second one is queued and reset
// before any accept can take it.
TEST_F(WineServerTest, PassesOverAClientThatResetInTheQueue) {
    StartListening();
    ASSERT_FALSE(HasFatalFailure());
    TcpClient first = Connect();
    ExpectEcho(first, "first", 1);
    ASSERT_FALSE(HasFatalFailure());
    {
        TcpClient queued = Connect();
        queued.Reset();
    }
    first.Close();
    ASSERT_TRUE(WaitForCount(ConsoleText(kWaitingNext), 1)) << Dump();

    std::optional<TcpClient> next = TcpClient::Connect(port_, "", kReply);
    ASSERT_TRUE(next.has_value()) << "the server no longer listens\n" << Dump();
    ExpectEcho(*next, "next", 1);
    EXPECT_EQ(screen().CountOf(ConsoleText(kAccepted)), 2) << Dump();
    EXPECT_EQ(screen().FindRow("Funkcja accept()"), -1) << Dump();
    EXPECT_EQ(screen().CountOf(ConsoleText(kRestartPrompt)), 0) << Dump();
}

// The idle time-out: a silent client is closed after it, with the failed receive's row (10060)
// and the broken connection's end, and the client queued behind it is served; a client that
// sends every half time-out is served on.
struct IdleCase {
    const char* name;
    bool sends_every_half_time_out;
};

void PrintTo(const IdleCase& idle, std::ostream* out) {
    *out << idle.name;
}

class WineIdleTest : public WineServerTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(WineIdleTest, IdleClientIsClosedAndTheQueuedOneServed) {
    constexpr int kTimeOutSeconds = 2;
    port_ = FreeTcpPort();
    Start({launch_.program, "--listen", "127.0.0.1", "--idle-timeout",
           std::to_string(kTimeOutSeconds), "--port", std::to_string(port_)});
    ASSERT_TRUE(WaitForCount(ConsoleText(kWaiting), 1, kFirstScreen)) << Dump();
    TcpClient first = Connect();
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForCount(ConsoleText(kListening), 1)) << Dump();
    TcpClient queued = Connect();
    ASSERT_TRUE(queued.SendAll("queued"));
    const std::string recv_row = FailedCall("recv", 10060, ConsoleText);
    if (GetParam().sends_every_half_time_out) {
        // A tick every half time-out, counted from the tick before, and the close half a time-out
        // after the last: an echo or a screen that a loaded machine slows down brings the next
        // tick no later. The rows of the ticks are looked for once they have all gone.
        using Clock = std::chrono::steady_clock;
        const milliseconds half(kTimeOutSeconds * 500);
        Clock::time_point ticked = Clock::now();
        const auto wait_half = [&] {
            const Clock::duration left = ticked + half - Clock::now();
            screen().Pump(
                std::chrono::duration_cast<milliseconds>(std::max(left, Clock::duration::zero())));
            ticked = Clock::now();
        };
        for (int round = 0; round < 4; ++round) {
            if (round > 0) {
                wait_half();
            }
            const std::string tick = "tick " + std::to_string(round);
            ASSERT_EQ(RoundTrip(first, tick), tick) << Dump();
        }
        wait_half();
        first.Close();
        EXPECT_TRUE(WaitForCount(ReportLine(6, launch_.status_text), 4)) << Dump();
    } else {
        ASSERT_TRUE(WaitForCount(recv_row, 1, seconds(kTimeOutSeconds) + kReply)) << Dump();
        EXPECT_GE(std::chrono::steady_clock::now() - connected, seconds(kTimeOutSeconds));
    }
    const std::optional<std::string> back = Receive(queued, 6);
    ASSERT_TRUE(back.has_value()) << Dump();
    EXPECT_EQ(*back, "queued");
    // The queued client's accept is drawn after the first client's end.
    ASSERT_TRUE(WaitForCount(ConsoleText(kAccepted), 2)) << Dump();
    const bool closed = !GetParam().sends_every_half_time_out;
    EXPECT_EQ(screen().CountOf(recv_row), closed ? 1 : 0) << Dump();
    EXPECT_EQ(screen().CountOf(ConsoleText(kBroken)), closed ? 1 : 0) << Dump();
}

// A client that sends and never takes its echo: once the server's send has waited the time-out
// for room, the row of the failed send (10060) and the broken connection's end, and the queued
// client is served. Without a console, so that the log goes to a file: the screen would take the
// megabytes echoed before the buffers are full a character at a time.
TEST_F(WineServerTest, IdleTimeOutClosesAClientThatSendsButNeverReads) {
    port_ = FreeTcpPort();
    const std::string dir = std::string(kWineDir) + "/never-reads";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string command = "env";
    for (const std::string& entry : WineEnvironment()) {
        command += " '" + entry + "'";
    }
    command += " setsid timeout 120 '" + std::string(kWine) + "' '" + kExe +
               "' --listen 127.0.0.1 --idle-timeout 1 --port " + std::to_string(port_) +
               " </dev/null >'" + dir + "/stdout' 2>'" + dir + "/stderr' & echo $! >'" + dir +
               "/pid'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string session = testing_support::ReadWholeFile(dir + "/pid");
    std::optional<TcpClient> first = TcpClient::Connect(port_, "", kFirstScreen);
    ASSERT_TRUE(first.has_value());
    std::optional<TcpClient> queued = TcpClient::Connect(port_);
    ASSERT_TRUE(queued.has_value());
    ASSERT_TRUE(queued->SendAll("queued"));
    EXPECT_TRUE(first->SendWithoutReading(seconds(60)));
    EXPECT_EQ(queued->ReceiveExactly(6, kReply), "queued");
    queued->Close();
    EXPECT_EQ(std::system(("kill -s KILL -- -" + session).c_str()), 0);
    const std::string log = testing_support::ReadWholeFile(dir + "/stdout");
    EXPECT_EQ(testing_support::CountIn(log, FailedCall("send", 10060, ConsoleText)), 1) << log;
    EXPECT_EQ(testing_support::CountIn(log, ConsoleText(kBroken)), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(Clients, WineIdleTest,
                         ::testing::Values(IdleCase{"silent", false},
                                           IdleCase{"sends_every_half_time_out", true}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace wine_test
