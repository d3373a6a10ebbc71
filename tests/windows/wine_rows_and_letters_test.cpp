// serwer-echo.exe as Windows opens consoles today: 120 columns wide (Windows 10 and 11, Windows
// Terminal), in code page 437 outside Central Europe, with standard output redirected to a file
// for a record. The rows are those of an 80-column console, the letters are right in any code
// page, and the file holds the rows the Linux build writes, as UTF-8 lines ending in CR LF.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/utf8.h"

#include "support/files.h"
#include "wine_fixture.h"

namespace wine_test {
namespace {

using testing_support::DottedRow;
using testing_support::RuleRow;

// The row's parts that differ from one run to the next: the stamps' times, the port, the socket's
// number.
std::string MaskRunParts(std::string row, int port) {
    static const std::regex kStamp("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
    static const std::regex kSocket("socket #[0-9]+");
    row = std::regex_replace(row, kStamp, "HH:MM:SS.mmm");
    row = std::regex_replace(row, kSocket, "socket #N");
    const std::string digits = std::to_string(port);
    for (std::size_t at = row.find(digits); at != std::string::npos; at = row.find(digits, at)) {
        row.replace(at, digits.size(), "PORT");
    }
    return row;
}

class WineRowsTest : public WineServerTest {
  protected:
    // A client's session on a console `cols` wide: its text, a report, its end. The screen's
    // rows, masked, up to the last one in use.
    std::vector<std::string> SessionRows(int cols) {
        LaunchOptions options = TallScreen(60);
        options.cols = cols;
        StartListening(options);
        if (HasFatalFailure()) {
            return {};
        }
        {
            TcpClient client = Connect();
            ExpectEcho(client, "szeroka konsola\n", 1);
        }
        EXPECT_TRUE(WaitForCount(ConsoleText(kWaitingNext), 1)) << Dump();
        std::vector<std::string> rows;
        for (int row = 0; row < screen().rows(); ++row) {
            rows.push_back(MaskRunParts(screen().Row(row), port_));
        }
        while (!rows.empty() && rows.back().empty()) {
            rows.pop_back();
        }
        return rows;
    }
};

// At 120 columns every row ends where an 80-column console's would: rule lines, dotted
// separators, the client's text and the report lines keep their own rows, as at 80 columns.
TEST_F(WineRowsTest, ConsoleOf120ColumnsShowsTheRowsOf80Columns) {
    const std::vector<std::string> narrow = SessionRows(80);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> wide = SessionRows(120);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(wide, narrow) << Dump();

    auto count = [&](const std::string& row) {
        return static_cast<int>(std::count(wide.begin(), wide.end(), row));
    };
    // Rules: before the data, after the report, before the end and after it; a dotted row after
    // the data and one before the end.
    EXPECT_EQ(count(RuleRow()), 4) << Dump();
    EXPECT_EQ(count(DottedRow()), 2) << Dump();
    EXPECT_EQ(count("szeroka konsola"), 1) << Dump();
    EXPECT_EQ(count(ReportLine(16)), 1) << Dump();
    for (const std::string& row : wide) {
        const auto characters = testing_support::DecodeUtf8(row);
        ASSERT_TRUE(characters.has_value()) << row;
        EXPECT_LE(characters->size(), 80U) << row;
    }
}

// In a console on code page 437 the program's letters are still its own: the banner and the
// prompts (ConsolePrint), the status lines (printf) and a client's code page 852 bytes.
TEST_F(WineServerTest, LettersAreRightInACodePage437Console) {
    launch_.env = WineEnvironmentWithCodePage437();
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GE(screen().FindRow(ConsoleText(kBannerText)), 0) << Dump();
    EXPECT_GE(screen().FindRow(ConsoleText(kSingleThreaded)), 0) << Dump();
    const std::string loaded_text = ConsoleText(kLoaded);
    const int loaded = screen().FindRow(loaded_text);
    ASSERT_GE(loaded, 0) << Dump();
    EXPECT_TRUE(std::regex_match(screen().Row(loaded),
                                 std::regex("[0-9:.]{12} \xC2\xBB\xC2\xBB +" + loaded_text)))
        << screen().Row(loaded);

    // A port in use: the failed bind, the close and the restart prompt, Polish letters in each.
    HeldPort busy;
    ASSERT_TRUE(busy.listening());
    EnterPort(busy.port());
    ASSERT_TRUE(WaitForCount(ConsoleText(kRestartPrompt), 1)) << Dump();
    EXPECT_GE(screen().FindRow(std::string(16, ' ') + FailedCall("bind", 10048)), 0) << Dump();
    EXPECT_GE(screen().FindRow(ConsoleText(kSocketClosed)), 0) << Dump();
    EXPECT_GE(screen().FindRow(ConsoleText(kUnloaded)), 0) << Dump();

    // Another pass, and a client's code page 852 letters: zażółć.
    screen().Type("x");
    ASSERT_TRUE(WaitForCount(kPortPrompt, 2)) << Dump();
    port_ = FreeTcpPort();
    EnterPort(port_);
    ASSERT_TRUE(WaitForCount(ConsoleText(kWaiting), 1)) << Dump();
    TcpClient client = Connect();
    ExpectEcho(client, "za\xBE\xA2\x88\x86", 1);
    EXPECT_GE(screen().FindRow("zażółć"), 0) << Dump();
}

// The help, written before any console is set up, reads right in a code page 437 console too.
TEST_F(WineServerTest, HelpReadsRightInACodePage437Console) {
    launch_.env = WineEnvironmentWithCodePage437();
    Start({kExe, "--help"});
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    EXPECT_GE(screen().FindRow("Wywołanie: serwer-echo"), 0) << Dump();
    EXPECT_GE(screen().FindRow("README.txt"), 0) << Dump();
}

// The help on an 80-column console, in code page 852 and in 437: every line of the expected text
// (the redirected help's) is a row of the screen, in order, its letters right.
TEST_F(WineServerTest, HelpOnAConsoleIsTheExpectedTextRowByRow) {
    std::vector<std::string> lines;
    std::istringstream expected(
        testing_support::ReadWholeFile(SERWER_ECHO_SOURCE_DIR "/tests/windows/expected/help.txt"));
    for (std::string line; std::getline(expected, line);) {
        lines.push_back(line.substr(0, line.find('\r')));
    }
    ASSERT_GT(lines.size(), 10u);
    for (const bool code_page_437 : {false, true}) {
        SCOPED_TRACE(code_page_437 ? "code page 437" : "code page 852");
        launch_.env = code_page_437 ? WineEnvironmentWithCodePage437() : WineEnvironment();
        Start({kExe, "--help"});
        ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
        const int first = screen().FindRow(lines[0]);
        ASSERT_GE(first, 0) << Dump();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(screen().Row(first + static_cast<int>(i)), lines[i]) << Dump();
        }
    }
}

// A session of typed keys and client bytes with standard output redirected to a file, run by the
// Windows build under Wine and by the Linux build.
class WineLogTest : public WineServerTest {
  protected:
    // The program (with its runner) run with standard output to `log`: a port typed with a
    // Backspace in it, a client's text with control bytes and code page 852 letters, the client's
    // end. The file's bytes once it holds the end's rows, which the server writes before it waits
    // for the next client.
    std::string LogOfSession(const std::vector<std::string>& program, std::vector<std::string> env,
                             bool wait_for_console, const std::string& log) {
        std::filesystem::remove(log);
        LaunchOptions options = TallScreen();
        options.env = std::move(env);
        session_ = std::make_unique<TerminalSession>(WithStandardOutputTo(log, program), options);
        if (!screen().WaitForText(kPortPrompt, kFirstScreen)) {
            ADD_FAILURE() << "no port prompt\n" << Dump();
            return "";
        }
        if (wait_for_console) {
            WaitForConsole();
        }
        port_ = FreeTcpPort();
        const std::string digits = std::to_string(port_);
        screen().Type(digits.substr(0, 4) + "7\x7f" + digits.substr(4) + "\r");
        {
            TcpClient client = Connect();  // once the port listens
            // A line end, ESC and a colour sequence, BEL, a zero byte, zażółć in code page 852.
            constexpr char kText[] = "linia\r\nz\x1b[31mESC\x07 \x00 za\xBE\xA2\x88\x86\n";
            const std::string text(kText, sizeof kText - 1);
            EXPECT_EQ(RoundTrip(client, text), text) << Dump();
        }
        // The client has gone: the server writes its end and waits in accept, the rows in the
        // file by then, not held back until more comes.
        const std::string end_row = ConsoleText(kWaitingNext);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + kReply;
        for (int look = 0; look < 1000 && std::chrono::steady_clock::now() < deadline; ++look) {
            std::ifstream file(log, std::ios::binary);
            text.assign(std::istreambuf_iterator<char>(file), {});
            if (text.find(end_row) != std::string::npos) {
                break;
            }
            screen().Pump(milliseconds(20));
        }
        return text;
    }
};

// The rows of a log up to the first client's end, masked, split at `line_end`.
std::vector<std::string> RowsUpToTheFirstEnd(const std::string& log, const std::string& line_end,
                                             int port) {
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t end = log.find(line_end, at);
        if (end == std::string::npos) {
            break;
        }
        rows.push_back(MaskRunParts(log.substr(at, end - at), port));
        at = end + line_end.size();
        if (rows.back().find(ConsoleText(kWaitingNext)) != std::string::npos) {
            return rows;
        }
    }
    rows.push_back("(no end of the first client)");
    return rows;
}

// Redirected, the .exe writes the rows the Linux build writes for the same keys and client bytes,
// as UTF-8 lines ending in CR LF: the port as the field shows it, a client's control bytes as
// the console's glyphs, each dotted row on its own line, no control byte but the line ends.
TEST_F(WineLogTest, RedirectedLogHasTheRowsOfTheLinuxLogInUtf8WithCrLf) {
    const std::string dir = std::string(kWineDir) + "/redirected-log";
    std::filesystem::create_directories(dir);
    const std::string windows_log =
        LogOfSession({kWine, kExe}, WineEnvironment(), true, dir + "/windows.txt");
    ASSERT_FALSE(HasFatalFailure());
    const int windows_port = port_;
    const std::string linux_log =
        LogOfSession({testing_support::ProgramPath()}, {}, false, dir + "/linux.txt");
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_TRUE(testing_support::DecodeUtf8(windows_log).has_value()) << windows_log;
    for (std::size_t i = 0; i < windows_log.size(); ++i) {
        const auto byte = static_cast<unsigned char>(windows_log[i]);
        if (byte == '\r') {
            ASSERT_EQ(windows_log.substr(i, 2), "\r\n") << "a CR that starts no line end at " << i;
        } else if (byte == '\n') {
            ASSERT_GT(i, 0U);
            ASSERT_EQ(windows_log[i - 1], '\r') << "an LF without its CR at " << i;
        } else {
            ASSERT_GE(byte, 0x20) << "a control byte in the log at " << i;
        }
    }
    const std::vector<std::string> windows_rows =
        RowsUpToTheFirstEnd(windows_log, "\r\n", windows_port);
    const std::vector<std::string> linux_rows = RowsUpToTheFirstEnd(linux_log, "\n", port_);
    EXPECT_EQ(windows_rows, linux_rows) << windows_log;
    EXPECT_EQ(
        std::count(windows_rows.begin(), windows_rows.end(), testing_support::LogPortRow("PORT")),
        1)
        << windows_log;
    EXPECT_EQ(std::count(windows_rows.begin(), windows_rows.end(), DottedRow()), 2) << windows_log;
    for (const std::string& row : windows_rows) {
        EXPECT_TRUE(row == DottedRow() || !row.starts_with("..........")) << row;
    }
}

}  // namespace
}  // namespace wine_test
