// A redirected log that cannot be written: a pipe whose reader has gone, a full disk. The server
// serves on, the console says so in one line, once, and the terminal comes back as it was.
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

struct BrokenLog {
    const char* name;
    const char* shell_command;  // runs the program ("$0") with its standard output somewhere
    int error;                  // the error number the line gives
};

void PrintTo(const BrokenLog& log, std::ostream* out) {
    *out << log.name;
}

// One client's chunk comes back whole.
void ExpectEcho(int port, const std::string& bytes) {
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll(bytes));
    EXPECT_EQ(client->ReceiveExactly(bytes.size()), bytes);
    client->Close();
}

class BrokenLogTest : public ::testing::TestWithParam<BrokenLog> {};

TEST_P(BrokenLogTest, ServerServesOnAndSaysSoOnceOnTheConsole) {
    const BrokenLog& log = GetParam();
    // A pty's mode before any program changes it, as this program found its own.
    TerminalSession untouched({"/bin/sh", "-c", "sleep 30"});
    const termios before = untouched.SlaveMode();

    testing_support::LaunchOptions options;
    options.rows = 60;
    TerminalSession session({"/bin/sh", "-c", log.shell_command, ProgramPath()}, options);
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");

    // The reader may take a first write before it goes: clients until the log has failed, for as
    // long as a loaded machine takes to bring the failure, within a generous bound.
    const std::string line = testing_support::StandardOutputFailed(log.error);
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    for (int client = 0;
         client < 100 && session.FindRow(line) < 0 && std::chrono::steady_clock::now() < deadline;
         ++client) {
        ASSERT_NO_FATAL_FAILURE(ExpectEcho(port, std::string(20000, 'a')));
        session.WaitForText(line, seconds(1));
    }
    ASSERT_GE(session.FindRow(line), 0) << session.Screen();
    // The line stands on a row of its own.
    EXPECT_EQ(session.Row(session.FindRow(line)), line);

    // Two more clients, served as ever; the line is not shown again. Each exchange's rows go to
    // the log before the program waits again, and only a wait lets Ctrl+C act: a line shown
    // again is in what the program wrote by its end.
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(port, "po awarii dziennika"));
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(port, std::string(30000, 'b')));

    session.Type("\x03");
    EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + SIGINT);
    EXPECT_EQ(CountIn(session.RawOutput(), line), 1) << session.Screen();

    const termios after = session.SlaveMode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    // The title from before is taken back last.
    const std::string& raw = session.RawOutput();
    EXPECT_TRUE(raw.ends_with("\x1b[23;0t")) << testing::PrintToString(raw.substr(raw.size() - 20));
}

INSTANTIATE_TEST_SUITE_P(
    Logs, BrokenLogTest,
    ::testing::Values(BrokenLog{"reader_gone", "\"$0\" | head -c 10 >/dev/null", 32},
                      BrokenLog{"disk_full", "exec \"$0\" > /dev/full", 28},
                      BrokenLog{"file_too_large",
                                "f=$(mktemp) && exec 3>\"$f\" && rm -f \"$f\" && ulimit -f 1 && "
                                "exec \"$0\" >&3 3>&-",
                                27}),
    [](const ::testing::TestParamInfo<BrokenLog>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
