// Job control and flow control while the server serves: Ctrl+Z hands the shell its terminal as it
// was before the program started and `fg` takes it back; Ctrl+S cannot hold the service.
#include <signal.h>
#include <termios.h>

#include <string>

#include "job_host.h"
#include "reliability_support.h"
#include "support/tcp_client.h"
#include "title_stack.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::TcpClient;
using testing_support::TerminalSession;

void ExpectSameMode(const termios& actual, const termios& expected) {
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
}

TEST(JobControlTest, CtrlZGivesTheShellItsTerminalAndFgTakesItBack) {
    // A pty's mode before any program changes it, as the program found its own.
    TerminalSession untouched({"/bin/sh", "-c", "sleep 30"});
    const termios before = untouched.SlaveMode();

    testing_support::LaunchOptions options;
    options.rows = 60;
    TerminalSession session({JOB_HOST_PROGRAM, ProgramPath()}, options);
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(session.WaitForText(kWaiting)) << session.Screen();
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll("first"));
    ASSERT_EQ(client->ReceiveExactly(5), "first");
    ASSERT_TRUE(session.WaitForText(ReportLine(5))) << session.Screen();
    ASSERT_EQ(TitleAfter(session.RawOutput()), kTitle);

    session.Type("\x1a");  // Ctrl+Z while serving
    ASSERT_TRUE(session.WaitForText(job_host::kStoppedLine)) << session.Screen();
    ExpectSameMode(session.SlaveMode(), before);
    EXPECT_EQ(TitleAfter(session.RawOutput()), "host title");
    const int stopped_row = session.FindRow(job_host::kStoppedLine);
    EXPECT_EQ(session.Row(stopped_row), job_host::kStoppedLine) << "the shell's text starts a row";
    EXPECT_EQ(session.CellAt(stopped_row, 0).fg, -1) << "and shows in the terminal's colours";

    session.Signal(job_host::kFgSignal);
    ASSERT_TRUE(session.WaitFor([&] { return TitleAfter(session.RawOutput()) == kTitle; }))
        << "the program's title again";
    const termios running = session.SlaveMode();
    EXPECT_EQ(running.c_lflag & (ECHO | ICANON), 0U) << "the program's mode again";
    EXPECT_NE(running.c_lflag & ISIG, 0U);
    EXPECT_EQ(running.c_iflag & IXON, 0U);

    // The server serves on, in the colour it had: the echo after a rule in bright white.
    ASSERT_TRUE(client->SendAll("second"));
    EXPECT_EQ(client->ReceiveExactly(6), "second");
    ASSERT_TRUE(session.WaitForText(ReportLine(6))) << session.Screen();
    const int echo_row = session.FindRow("second");
    ASSERT_GE(echo_row, 0) << session.Screen();
    EXPECT_EQ(session.Row(echo_row), "second");
    EXPECT_EQ(session.CellAt(echo_row, 0).fg, 15);

    client->Close();
    session.Type("\x03");  // Ctrl+C ends it as before
    EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + SIGINT) << session.Screen();
    ExpectSameMode(session.SlaveMode(), before);
}

class FlowControlTest : public ServerTest {};

TEST_F(FlowControlTest, CtrlSWhileServingDoesNotHoldTheEcho) {
    ASSERT_NO_FATAL_FAILURE(StartListening(ScreenOf(25)));
    EXPECT_EQ(screen().SlaveMode().c_iflag & IXON, 0U) << "no flow control while the server runs";
    screen().Type("\x13");  // Ctrl+S
    std::optional<RawClient> client = RawClient::StartConnect(port_, "127.0.0.1");
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->WaitConnected(seconds(5)));
    const std::string sent(4000, 'x');
    std::string back;
    EXPECT_TRUE(client->Exchange(sent, sent.size(), back, seconds(5)))
        << back.size() << " of " << sent.size() << " bytes came back";
    EXPECT_TRUE(back == sent) << "the echo differs from what was sent";
    screen().Type("\x11");  // Ctrl+Q, should flow control have held the terminal after all
    ASSERT_TRUE(screen().WaitForText(ReportLine(4000))) << screen().Screen();
}

}  // namespace
}  // namespace reliability
