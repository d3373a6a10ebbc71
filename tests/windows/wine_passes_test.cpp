// How a pass of serwer-echo.exe under Wine ends: a port in use, the restart prompt's keys, keys
// typed ahead, no console at all, a log that cannot be written, and Ctrl+C.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "wine_fixture.h"

namespace wine_test {
namespace {

constexpr int kWsaAddressInUse = 10048;

TEST_F(WineServerTest, PortInUseShowsWinsockErrorClosesAndOffersRestart) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    HeldPort busy;
    ASSERT_TRUE(busy.listening());
    EnterPort(busy.port());
    ASSERT_TRUE(WaitForCount(ConsoleText(kRestartPrompt), 1)) << Dump();

    const int created = screen().FindRow("Gniazdo utworzone [socket #");
    ASSERT_GE(created, 0) << Dump();
    EXPECT_EQ(screen().Row(created + 1),
              std::string(16, ' ') + FailedCall("bind", kWsaAddressInUse, ConsoleText));
    EXPECT_EQ(screen().FindRow(ConsoleText(kSocketClosed)), created + 2) << Dump();
    EXPECT_EQ(screen().FindRow(ConsoleText(kUnloaded)), created + 3) << Dump();
    EXPECT_EQ(screen().FindRow(ConsoleText(kRestartPrompt)), created + 6) << Dump();
    EXPECT_EQ(ColumnOf(ConsoleText(kRestartPrompt)), 6);
}

TEST_F(WineServerTest, AnyKeyRestartsAndEscEndsWithStatus27) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    HeldPort busy;
    ASSERT_TRUE(busy.listening());
    const std::string prompt = ConsoleText(kRestartPrompt);

    // A letter and an arrow key (an extended key, whose held code the next port field reads and
    // ignores) each start a new pass; title and banner are not repeated. The digit typed next is
    // the new field's first: the field showed nothing for the held code.
    const std::vector<std::string> restart_keys = {"x", "\033[B"};
    const std::string port_text = std::to_string(busy.port());
    int passes = 1;
    for (const std::string& key : restart_keys) {
        SCOPED_TRACE(testing::PrintToString(key));
        EnterPort(busy.port());
        ASSERT_TRUE(WaitForCount(prompt, passes)) << Dump();
        screen().Type(key);
        ++passes;
        ASSERT_TRUE(WaitForCount(std::string(kPortPrompt), passes)) << Dump();
        EXPECT_EQ(screen().CountOf(ConsoleText(kLoaded)), passes);
        EXPECT_EQ(screen().CountOf(ConsoleText(kBannerText)), 1);
        screen().Type(port_text.substr(0, 1));
        const std::string first_digit_shown =
            std::string(16, ' ') + std::string(kPortPrompt) + " " + port_text.substr(0, 1);
        EXPECT_TRUE(screen().WaitFor([&] {
            const std::vector<int> rows = RowsWith(kPortPrompt);
            return static_cast<int>(rows.size()) == passes &&
                   screen().Row(rows.back()) == first_digit_shown;
        })) << Dump();
        screen().Type("\x7f");  // Backspace: the digit goes again, for the whole port below
        EXPECT_TRUE(screen().WaitFor([&] {
            const std::vector<int> rows = RowsWith(kPortPrompt);
            return screen().Row(rows.back()) == std::string(16, ' ') + std::string(kPortPrompt);
        })) << Dump();
    }

    EnterPort(busy.port());
    ASSERT_TRUE(WaitForCount(prompt, passes)) << Dump();
    screen().Type("\033");
    EXPECT_EQ(screen().WaitForExit(kReply), 27) << Dump();
}

TEST_F(WineServerTest, KeysTypedWhileTheServerIsBusyWaitForTheNextRead) {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    HeldPort busy;
    ASSERT_TRUE(busy.listening());
    port_ = FreeTcpPort();
    // All at once: the busy port fails, the restart key and the next port wait in the console's
    // input until the program reads them.
    screen().Type(std::to_string(busy.port()) + "\rx" + std::to_string(port_) + "\r");
    ASSERT_TRUE(WaitForCount(ConsoleText(kWaiting), 1)) << Dump();
    EXPECT_EQ(screen().CountOf(ConsoleText(kRestartPrompt)), 1);
    TcpClient client = Connect();
    ExpectEcho(client, "queued", 1);
}

// With no console at all, the program still runs its first steps; the port field then has no
// input to read and says so on standard error, ending with status 1.
TEST_F(WineServerTest, WithoutAConsoleTheFirstKeyReadEndsWithStatus1) {
    const std::string dir = std::string(kWineDir) + "/no-console";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string command;
    for (const std::string& entry : WineEnvironment()) {
        command += "'" + entry + "' ";
    }
    command = "env " + command + "setsid timeout -k 10 120 '" + std::string(kWine) + "' '" + kExe +
              "' </dev/null >'" + dir + "/stdout' 2>'" + dir + "/stderr'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const auto read = testing_support::ReadWholeFile;
    // Standard output is a file: the log's rows in UTF-8 with CR LF; standard error's line too.
    EXPECT_NE(read(dir + "/stdout").find(ConsoleText(kLoaded) + "\r\n"), std::string::npos);
    EXPECT_EQ(read(dir + "/stderr"),
              "serwer-echo: a console is needed (cannot open CONIN$) / potrzebna jest konsola (nie "
              "można otworzyć CONIN$)\r\n");
}

// With no console, a pass that fails ends at the restart prompt with status 1, and standard
// error names the failed call, its number and what it means before it says why the program ends.
TEST_F(WineServerTest, WithoutAConsoleAFailedPassNamesTheFailedCall) {
    HeldPort busy;
    ASSERT_TRUE(busy.listening());
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::string call;
        int error;
        std::string english;
        std::string polish;
    } cases[] = {
        {"port in use",
         {"--port", std::to_string(busy.port())},
         "bind",
         kWsaAddressInUse,
         "address in use",
         "adres w u\u017cyciu"},
        {"address not of this machine",
         {"--listen", "192.0.2.1", "--port", std::to_string(FreeTcpPort())},
         "bind",
         10049,
         "address not available",
         "adres niedost\u0119pny"},
    };
    const std::string dir = std::string(kWineDir) + "/failed-pass";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::string command = "env";
        for (const std::string& entry : WineEnvironment()) {
            command += " '" + entry + "'";
        }
        command += " setsid timeout 120 '" + std::string(kWine) + "' '" + kExe + "'";
        for (const std::string& argument : c.arguments) {
            command += " '" + argument + "'";
        }
        command += " </dev/null >'" + dir + "/stdout' 2>'" + dir + "/stderr'";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string number = std::to_string(c.error);
        EXPECT_EQ(testing_support::ReadWholeFile(dir + "/stderr"),
                  "serwer-echo: " + c.call + "() failed with error " + number + " (" + c.english +
                      "); no console for the restart prompt (cannot open CONIN$) / " + c.call +
                      "() zako\u0144czona b\u0142\u0119dem nr " + number + " (" + c.polish +
                      "); brak konsoli dla pytania o restart (nie mo\u017cna otworzy\u0107 "
                      "CONIN$)\r\n");
        EXPECT_NE(testing_support::ReadWholeFile(dir + "/stdout")
                      .find(FailedCall(c.call, c.error, ConsoleText)),
                  std::string::npos);
    }
}

// A log that cannot be written: a pipe whose reader has gone, a full disk. The C runtime's write
// of standard output fails; the server serves on and the console says so once, with the number
// as on Linux.
struct BrokenLog {
    const char* name;
    const char*
        shell_command;  // runs "$0" (Wine) with "$1" (the program), standard output elsewhere
    int error;
};

void PrintTo(const BrokenLog& log, std::ostream* out) {
    *out << log.name;
}

class WineBrokenLogTest : public WineServerTest, public ::testing::WithParamInterface<BrokenLog> {};

TEST_P(WineBrokenLogTest, ServerServesOnAndSaysSoOnceOnTheConsole) {
    const BrokenLog& log = GetParam();
    LaunchOptions options;
    options.rows = 120;
    options.env = WineEnvironment();
    session_ = std::make_unique<TerminalSession>(
        std::vector<std::string>{"/bin/sh", "-c", log.shell_command, kWine, kExe}, options);
    ASSERT_TRUE(screen().WaitForText(kPortPrompt, kFirstScreen)) << Dump();
    WaitForConsole();
    ASSERT_FALSE(HasFatalFailure());
    port_ = FreeTcpPort();
    EnterPort(port_);

    // Redirected, the log's rows reach the file at each wait, through the C runtime's buffer of
    // 4096 bytes: clients with more than that until a write has failed, for as long as a loaded
    // machine takes to bring the failure, within a generous bound.
    const std::string line = testing_support::StandardOutputFailed(log.error);
    auto echo = [&](const std::string& bytes) {
        TcpClient client = Connect();
        ASSERT_TRUE(client.SendAll(bytes));
        const std::optional<std::string> back = Receive(client, bytes.size());
        ASSERT_TRUE(back.has_value()) << Dump();
        EXPECT_EQ(*back, bytes);
    };
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    for (int client = 0;
         client < 100 && screen().FindRow(line) < 0 && std::chrono::steady_clock::now() < deadline;
         ++client) {
        ASSERT_NO_FATAL_FAILURE(echo(std::string(12000, 'a')));
        screen().WaitForText(line, seconds(2));
    }
    ASSERT_GE(screen().FindRow(line), 0) << Dump();
    EXPECT_EQ(screen().Row(screen().FindRow(line)), line) << Dump();

    // Two more clients, served as ever, and the line is not shown again.
    ASSERT_NO_FATAL_FAILURE(echo(std::string(12000, 'b')));
    ASSERT_NO_FATAL_FAILURE(echo("po awarii dziennika"));
    screen().Pump(milliseconds(500));
    EXPECT_EQ(screen().CountOf(line), 1) << Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Logs, WineBrokenLogTest,
    ::testing::Values(BrokenLog{"reader_gone", "\"$0\" \"$1\" | head -c 10 >/dev/null", 32},
                      BrokenLog{"disk_full", "exec \"$0\" \"$1\" > /dev/full", 28}),
    [](const ::testing::TestParamInfo<BrokenLog>& info) { return std::string(info.param.name); });

// Ctrl+C typed right after a client has its echo, with the log redirected to a file: the
// exchange is in the log, its chunk and its report row, however soon after the echo the program
// is ended. Under Wine the terminal makes Ctrl+C a SIGINT, which Wine turns into the console's
// Ctrl+C event, run by the control handlers on a thread of their own while the program goes on.
TEST_F(WineServerTest, CtrlCRightAfterAnEchoLosesNoRowOfTheExchange) {
    const std::string log = std::string(kWineDir) + "/ctrl-c-log.txt";
    constexpr int kTries = 10;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        std::filesystem::remove(log);
        port_ = FreeTcpPort();
        LaunchOptions options = TallScreen();
        options.env = WineEnvironment();
        session_ = std::make_unique<TerminalSession>(
            WithStandardOutputTo(log, {kWine, kExe, "--port", std::to_string(port_)}), options);
        const std::string text = "proba " + std::to_string(attempt);
        ASSERT_TRUE(screen().WaitForText(kPortPrompt, kFirstScreen)) << Dump();
        {
            TcpClient client = Connect();  // once the port listens
            ASSERT_TRUE(client.SendAll(text));
            const std::optional<std::string> back = Receive(client, text.size());
            ASSERT_TRUE(back.has_value()) << Dump();
            screen().Type("\x03");
            ASSERT_TRUE(screen().WaitForExit(kReply).has_value()) << Dump();
        }
        // The chunk, the dotted row and the report row, each a row of its own.
        const std::string exchange = text + "\r\n" + testing_support::DottedRow() + "\r\n" +
                                     ReportLine(static_cast<int>(text.size())) + "\r\n";
        const std::string written = testing_support::ReadWholeFile(log);
        EXPECT_NE(written.find(exchange), std::string::npos) << written;
    }
}

// A log that takes nothing, a pipe that is full and that nobody reads, keeps the program's write
// of it waiting for good, with the rows it draws; Ctrl+C still ends the program.
TEST_F(WineServerTest, CtrlCEndsTheProgramWhoseLogTakesNothing) {
    const std::string fifo = std::string(kWineDir) + "/stalled-log";
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // held, never read
    const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_GE(filler, 0);
    const char byte = 'x';
    for (int i = 0; i < (1 << 20) && write(filler, &byte, 1) == 1; ++i) {
    }
    close(filler);

    port_ = FreeTcpPort();
    LaunchOptions options = TallScreen();
    options.env = WineEnvironment();
    session_ = std::make_unique<TerminalSession>(
        WithStandardOutputTo(fifo, {kWine, kExe, "--port", std::to_string(port_)}), options);
    // Drawn, then the log's rows wait for room in the pipe before the port is opened.
    ASSERT_TRUE(screen().WaitForText(kPortPrompt, kFirstScreen)) << Dump();
    // The control handler waits about a second for the output and about a second for its write
    // out, both in vain here: kReply (10 s) leaves Wine eight more, however loaded the machine.
    screen().Type("\x03");
    EXPECT_TRUE(screen().WaitForExit(kReply).has_value()) << Dump();
    close(reader);
}

}  // namespace
}  // namespace wine_test
