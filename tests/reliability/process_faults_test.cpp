// Signals that end the program outside a key read: the process dies of the signal, and the
// terminal gets back the mode, colours and title it had before the program started.
#include <signal.h>
#include <termios.h>

#include <ostream>
#include <string>

#include "reliability_support.h"
#include "support/tcp_client.h"

namespace reliability {
namespace {

using std::chrono::seconds;
using testing_support::TcpClient;
using testing_support::TerminalSession;

struct Fault {
    const char* name;
    int signal_number;
    bool typed;          // Ctrl+C typed on the terminal rather than sent with kill
    bool while_serving;  // a client is connected; otherwise the server waits for one
};

// Names the case in test listings.
void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name;
}

class ProcessFaultTest : public ServerFixture, public ::testing::WithParamInterface<Fault> {};

TEST_P(ProcessFaultTest, SignalEndsTheProgramAndRestoresTheTerminal) {
    const Fault& fault = GetParam();
    // A pty's mode before any program changes it, as this program found its own.
    TerminalSession untouched({"/bin/sh", "-c", "sleep 30"});
    const termios before = untouched.SlaveMode();

    ASSERT_NO_FATAL_FAILURE(StartServer());
    const termios running = screen().SlaveMode();
    ASSERT_EQ(running.c_lflag & (ECHO | ICANON), 0U) << "the program runs without echo";
    std::optional<TcpClient> client;
    if (fault.while_serving) {
        client = TcpClient::Connect(port_);
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->SendAll("hello"));
        ASSERT_EQ(client->ReceiveExactly(5), "hello");
    }
    if (fault.typed) {
        screen().Type("\x03");
    } else {
        screen().Signal(fault.signal_number);
    }
    EXPECT_EQ(screen().WaitForExit(seconds(10)), 128 + fault.signal_number);

    const termios after = screen().SlaveMode();
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), static_cast<tcflag_t>(ECHO | ICANON | ISIG));
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);

    // The last bytes written: the colour reset after the last colour, a line end if a line was
    // begun, and the title from before taken back from the terminal's title stack.
    const std::string& raw = screen().RawOutput();
    const std::size_t last_colour = raw.rfind("\x1b[0;");
    const std::size_t reset = raw.rfind("\x1b[0m");
    ASSERT_NE(last_colour, std::string::npos);
    ASSERT_NE(reset, std::string::npos);
    EXPECT_GT(reset, last_colour);
    const std::string tail = raw.substr(reset);
    EXPECT_TRUE(tail == "\x1b[0m\x1b[23;0t" || tail == "\x1b[0m\r\n\x1b[23;0t") << tail;
    const std::size_t pushed = raw.find("\x1b[22;0t");
    const std::size_t titled = raw.find("\x1b]0;");
    EXPECT_LT(pushed, titled);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessFaultTest,
                         ::testing::Values(Fault{"sigterm_waiting", SIGTERM, false, false},
                                           Fault{"sighup_waiting", SIGHUP, false, false},
                                           Fault{"ctrl_c_typed_waiting", SIGINT, true, false},
                                           Fault{"sigint_waiting", SIGINT, false, false},
                                           Fault{"sigint_serving", SIGINT, false, true},
                                           Fault{"sigterm_serving", SIGTERM, false, true},
                                           Fault{"sigquit_serving", SIGQUIT, false, true}),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(info.param.name);
                         });

TEST(NohupTest, HangupIgnoredFromTheStartLeavesTheServerServing) {
    // As `nohup serwer-echo`: SIGHUP ignored before the program starts.
    TerminalSession session({"/bin/sh", "-c", "trap '' HUP; exec \"$0\"", SERWER_ECHO_PROGRAM});
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(session.WaitForText(kWaiting)) << session.Screen();

    session.Signal(SIGHUP);
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll("still here"));
    EXPECT_EQ(client->ReceiveExactly(10), "still here");
    EXPECT_EQ(session.WaitForExit(std::chrono::milliseconds(200)), std::nullopt);

    session.Signal(SIGTERM);
    EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + SIGTERM);
}

}  // namespace
}  // namespace reliability
