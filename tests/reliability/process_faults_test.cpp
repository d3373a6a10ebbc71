// Signals that end the program outside a key read: the process dies of the signal, and the
// terminal gets back the mode, colours and title it had before the program started.
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "support/tcp_client.h"

namespace reliability {
namespace {

using std::chrono::seconds;
using testing_support::TcpClient;
using testing_support::TerminalSession;

// The highest descriptor a process has open, -1 when /proc cannot tell.
int HighestDescriptor(pid_t pid) {
    int highest = -1;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    return highest;
}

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

class ProcessFaultTest : public ServerTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(ProcessFaultTest, SignalEndsTheProgramAndRestoresTheTerminal) {
    const Fault& fault = GetParam();
    // A pty's mode before any program changes it, as this program found its own.
    TerminalSession untouched({"/bin/sh", "-c", "sleep 30"});
    const termios before = untouched.SlaveMode();

    ASSERT_NO_FATAL_FAILURE(StartListening(ScreenOf(25)));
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

// The terminal calls (ioctl) the program makes from its start to its first key read, in order,
// as strace names them: the program started under strace, which writes them to `trace`.
std::vector<std::string> TerminalCallsOfTheStart() {
    ScratchFolder folder;
    EXPECT_TRUE(folder.made());
    const std::string trace = folder.File("trace");
    // -I1: strace holds no signal back, from itself or from the program it starts.
    TerminalSession session(
        {"/usr/bin/strace", "-I1", "-qq", "-o", trace, "-e", "trace=ioctl", ProgramPath()});
    EXPECT_TRUE(session.WaitFor([&] { return testing_support::ReadsKeys(session); }))
        << session.Screen();
    const std::string children = ReadWholeFile("/proc/" + std::to_string(session.pid()) + "/task/" +
                                               std::to_string(session.pid()) + "/children");
    const pid_t program = static_cast<pid_t>(std::atol(children.c_str()));
    EXPECT_GT(program, 0) << children;
    if (program > 0) {
        kill(program, SIGTERM);
    }
    EXPECT_TRUE(session.WaitForExit(seconds(10)).has_value());
    std::vector<std::string> calls;
    std::istringstream lines(ReadWholeFile(trace));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ioctl(", 0) == 0) {
            calls.push_back(line);
        }
    }
    return calls;
}

// SIGINT as the start makes each of its terminal calls, up to the one that takes the program's
// mode and the one after it (strace sends the signal as the K-th ioctl returns): however early it
// comes, the program ends by it and the terminal has the mode it was found in. The handlers are
// there, and the signal held back for the first wait, before the mode is changed.
TEST(StartTest, SigintAtEachTerminalCallOfTheStartLeavesTheModeAsItWasFound) {
    TerminalSession untouched({"/bin/sh", "-c", "sleep 30"});
    const termios before = untouched.SlaveMode();
    const std::vector<std::string> calls = TerminalCallsOfTheStart();
    const auto takes_mode = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.find("TCSETS") != std::string::npos;
    });
    ASSERT_NE(takes_mode, calls.end()) << testing::PrintToString(calls);
    const int last = static_cast<int>(takes_mode - calls.begin()) + 2;
    ASSERT_LE(last, static_cast<int>(calls.size())) << testing::PrintToString(calls);
    for (int call = 1; call <= last; ++call) {
        SCOPED_TRACE("SIGINT as ioctl call " + std::to_string(call) +
                     " returns: " + calls[static_cast<std::size_t>(call) - 1]);
        // The call injected into is traced (to /dev/null): strace injects into traced calls alone.
        TerminalSession session(
            {"/usr/bin/strace", "-I1", "-qq", "-o", "/dev/null", "-e", "trace=ioctl", "-e",
             "inject=ioctl:signal=SIGINT:when=" + std::to_string(call), ProgramPath()});
        EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + SIGINT) << session.Screen();
        const termios after = session.SlaveMode();
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        if (HasFailure()) {
            break;
        }
    }
}

// A signal the caller ignored before the program started stays ignored, whether sent with kill
// or typed as its key while the server serves; another signal still ends it.
struct IgnoredSignal {
    const char* name;
    const char* trap_name;  // as the shell's trap names it
    int signal_number;
    const char* typed;  // the key that raises it, or nullptr to send it with kill
};

void PrintTo(const IgnoredSignal& ignored, std::ostream* out) {
    *out << ignored.name;
}

class IgnoredSignalTest : public ::testing::TestWithParam<IgnoredSignal> {};

TEST_P(IgnoredSignalTest, SignalIgnoredFromTheStartStaysIgnored) {
    const IgnoredSignal& ignored = GetParam();
    TerminalSession session({"/bin/sh", "-c",
                             std::string("trap '' ") + ignored.trap_name + "; exec \"$0\"",
                             ProgramPath()});
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(session.WaitForText(kWaiting)) << session.Screen();
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll("first"));
    ASSERT_EQ(client->ReceiveExactly(5), "first");

    for (int i = 0; i < 3; ++i) {
        if (ignored.typed != nullptr) {
            session.Type(ignored.typed);
        } else {
            session.Signal(ignored.signal_number);
        }
    }
    // Still serving: the same client's next chunk comes back, and the next client's too.
    ASSERT_TRUE(client->SendAll("still here"));
    EXPECT_EQ(client->ReceiveExactly(10), "still here");
    client->Close();
    std::optional<TcpClient> next = TcpClient::Connect(port);
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->SendAll("next"));
    EXPECT_EQ(next->ReceiveExactly(4), "next");
    EXPECT_EQ(session.WaitForExit(std::chrono::milliseconds(200)), std::nullopt);

    const int ender = ignored.signal_number == SIGTERM ? SIGINT : SIGTERM;
    session.Signal(ender);
    EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + ender);
    EXPECT_EQ(session.SlaveMode().c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignalTest,
                         ::testing::Values(IgnoredSignal{"sighup", "HUP", SIGHUP, nullptr},
                                           IgnoredSignal{"sigint", "INT", SIGINT, nullptr},
                                           IgnoredSignal{"ctrl_c_typed", "INT", SIGINT, "\x03"},
                                           IgnoredSignal{"sigterm", "TERM", SIGTERM, nullptr},
                                           IgnoredSignal{"sigquit", "QUIT", SIGQUIT, nullptr},
                                           IgnoredSignal{"ctrl_backslash_typed", "QUIT", SIGQUIT,
                                                         "\x1c"}),
                         [](const ::testing::TestParamInfo<IgnoredSignal>& info) {
                             return std::string(info.param.name);
                         });

// As `nohup serwer-echo`: SIGHUP ignored before the program starts, standard output to a file.
// When the terminal goes, the server serves on, logging; once its serving ends (here: no
// descriptor left for the next client), it ends at its next key read with status 1.
TEST(NohupTest, AfterTheTerminalHasGoneTheServerServesOnThenEndsWithStatus1AtTheNextKeyRead) {
    char folder[] = "/tmp/serwer-echo-nohup.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log_path = std::string(folder) + "/nohup.out";
    TerminalSession session(
        {"/bin/sh", "-c", "trap '' HUP; exec \"$0\" > \"$1\"", ProgramPath(), log_path});
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");
    std::optional<TcpClient> first = TcpClient::Connect(port);  // waits for the listen
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->SendAll("before"));
    EXPECT_EQ(first->ReceiveExactly(6), "before");
    first->Close();

    session.HangUp();
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll("still here"));
    EXPECT_EQ(client->ReceiveExactly(10), "still here");
    client->Close();
    EXPECT_EQ(session.WaitForExit(std::chrono::milliseconds(200)), std::nullopt);

    // No descriptor for another client: accept fails once it is called again (Linux's accept
    // takes its descriptor before it waits, so one more client may be served first).
    const int highest = HighestDescriptor(session.pid());
    ASSERT_GT(highest, 2);
    rlimit tight{};
    ASSERT_EQ(prlimit(session.pid(), RLIMIT_NOFILE, nullptr, &tight), 0);
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(prlimit(session.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::optional<TcpClient> last = TcpClient::Connect(port);
    if (last.has_value() && last->SendAll("last") && last->ReceiveExactly(4, seconds(2))) {
        last->Close();
    }
    const std::optional<int> status = session.WaitForExit(seconds(10));
    const std::string log = ReadWholeFile(log_path);
    unlink(log_path.c_str());
    rmdir(folder);
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find("Funkcja accept() zako\u0144czona b\u0142\u0119dem nr [10024]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(kUnloaded), std::string::npos) << log;
    EXPECT_NE(log.find("Odebrano i odes\u0142ano 10 bajt\u00f3w"), std::string::npos) << log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "the log's last row is ended";
}

}  // namespace
}  // namespace reliability
