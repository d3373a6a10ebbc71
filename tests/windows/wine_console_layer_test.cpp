// The Windows console layer on its own under Wine: console_driver.exe, built with serwer-echo.exe,
// reads keys typed on the terminal and key events put into the console's input, and leaves the
// console's modes as it found them however it ends.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/key_cases.h"

#include "wine_fixture.h"

namespace wine_test {
namespace {

// The console layer on its own: console_driver.exe, built with serwer-echo.exe.
class WineConsoleLayerTest : public WineServerTest {
  protected:
    // The codes the driver has printed, one "KEY n" row each, top to bottom.
    std::vector<int> KeyCodes() const {
        std::vector<int> codes;
        for (int row = 0; row < session_->rows(); ++row) {
            const std::string text = session_->Row(row);
            if (text.rfind("KEY ", 0) == 0) {
                codes.push_back(std::atoi(text.c_str() + 4));
            }
        }
        return codes;
    }

    // The number after `label` in the first row that holds it, -1 when there is none.
    long NumberAfter(std::string_view label) const {
        const int row = session_->FindRow(label);
        if (row < 0) {
            return -1;
        }
        const std::string text = session_->Row(row);
        return std::strtol(text.c_str() + text.find(label) + label.size(), nullptr, 10);
    }
};

// The keys of the table both sides are checked with, typed on the terminal: Wine's console
// turns each key's sequence into the console's key event, and ReadKey gives the codes the Linux
// side gives for the same sequence. Not typed: Ctrl+C, which Wine makes a signal (see above), and
// CSI u, which Wine's console does not decode.
TEST_F(WineConsoleLayerTest, KeysTypedOnTheTerminalGiveTheCodesOfTheKeyTable) {
    Start({kConsoleDriver, "keys"});
    ASSERT_TRUE(screen().WaitForText("KEYS", kFirstScreen)) << Dump();
    WaitForConsole();
    ASSERT_FALSE(HasFatalFailure());

    std::vector<int> expected;
    for (const testing_support::KeyCase& key : testing_support::KeyCases()) {
        const std::string_view name = key.name;
        if (!key.terminal || name == "Ctrl+C" || name.find("CSI u") != std::string_view::npos) {
            continue;
        }
        // One key at a time: a lone ESC is the Esc key only when nothing follows it at once.
        screen().Type(std::string(*key.terminal));
        expected.insert(expected.end(), key.codes.begin(), key.codes.end());
        // Wine draws a character at a time: a row may still be short of its last digit.
        screen().WaitFor([&] { return KeyCodes() == expected; }, kReply);
        ASSERT_EQ(KeyCodes(), expected) << key.name << "\n" << Dump();
    }
    screen().Type("q");
    EXPECT_EQ(screen().WaitForExit(kReply), 0) << Dump();
}

// A console key event as the driver takes it on its command line.
std::string EventArgument(const testing_support::ConsoleKeyEvent& event) {
    return std::to_string(event.virtual_key) + "," + std::to_string(event.scan_code) + "," +
           std::to_string(event.character) + "," + std::to_string(event.control_state) + "," +
           (event.down ? "1" : "0");
}

// A key's events as the driver takes them: one event, or the two of a surrogate pair.
std::string EventArgument(const testing_support::KeyCase& key) {
    std::string argument = EventArgument(*key.event);
    if (key.second_event) {
        argument += '+';
        argument += EventArgument(*key.second_event);
    }
    return argument;
}

// Every key event of the table both sides are checked with, put into the console's input as if
// typed: ReadKey gives the codes the Linux side gives for the same key, a key without a character
// that the table does not know gives 0 and 255 (never its scan code), and keys going up, modifier
// and lock keys alone give nothing.
TEST_F(WineConsoleLayerTest, KeyEventsGiveTheCodesOfTheKeyTable) {
    std::vector<testing_support::KeyCase> cases;
    std::vector<std::string> program = {kConsoleDriver, "inject"};
    for (const testing_support::KeyCase& key : testing_support::KeyCases()) {
        if (key.event) {
            cases.push_back(key);
            program.push_back(EventArgument(key));
        }
    }
    Start(program);
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string label = "CASE ";
        label += std::to_string(i);
        label += ':';
        std::string expected = label;
        for (const int code : cases[i].codes) {
            expected += ' ';
            expected += std::to_string(code);
        }
        const int row = screen().FindRow(label);
        ASSERT_GE(row, 0) << cases[i].name << "\n" << Dump();
        EXPECT_EQ(screen().Row(row), expected) << cases[i].name;
    }
}

// The port field reads every key without a character, and every character code page 852 lacks
// (a superscript or fullwidth digit among them), and changes nothing for it: between a typed 1
// and 2, no such key adds a digit, deletes one or ends the field.
TEST_F(WineConsoleLayerTest, KeysWithoutACharacterLeaveThePortFieldAsItIs) {
    std::vector<std::string> program = {kConsoleDriver, "field"};
    for (const testing_support::KeyCase& key : testing_support::KeyCases()) {
        if (key.event && (key.codes.size() != 1 || key.codes[0] == '?')) {
            program.push_back(EventArgument(key));
        }
    }
    Start(program);
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    EXPECT_GE(screen().FindRow("TEXT=[12]"), 0) << Dump();
    EXPECT_GE(screen().FindRow("Podaj numer portu: 12"), 0) << Dump();
}

// The console's virtual-terminal processing and its wrapping at the last column are off while a
// program of the layer runs, and its mode is back at exit with every other bit as it was. The
// driver turns the processing on, runs itself in the same console ("mode": the modes of CONOUT$ and
// standard output as main sees them) and reads the mode again once that child has ended.
TEST_F(WineConsoleLayerTest, TerminalProcessingIsOffWhileRunningAndBackAtExit) {
    constexpr long kTerminalProcessing = 0x4;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    constexpr long kWrapAtLastColumn = 0x2;    // ENABLE_WRAP_AT_EOL_OUTPUT
    Start({kConsoleDriver, "spawn"});
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    const long before = NumberAfter("BEFORE ");
    ASSERT_GE(before, 0) << Dump();
    ASSERT_NE(before & kTerminalProcessing, 0) << "Wine refused the processing\n" << Dump();
    ASSERT_NE(before & kWrapAtLastColumn, 0) << "Wine refused the wrapping\n" << Dump();
    // The layer ends each 80-column row itself: the console's own wrapping is off too.
    const long running = before & ~(kTerminalProcessing | kWrapAtLastColumn);
    EXPECT_EQ(NumberAfter("MODE conout="), running) << Dump();
    EXPECT_EQ(NumberAfter(" stdout="), running) << Dump();
    EXPECT_EQ(NumberAfter("AFTER "), before) << Dump();
}

// The console driver's processes under Wine whose command line holds `arguments`.
std::vector<pid_t> DriverProcesses(std::string_view arguments) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("console_driver.exe") != std::string::npos &&
            command.find(arguments) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// The other way a console program ends: Ctrl+C while it reads no key, which under Wine arrives as
// SIGINT and runs the console's control handlers. The child's layer puts the mode back before the
// default handling ends it.
TEST_F(WineConsoleLayerTest, TerminalProcessingIsBackAfterCtrlCEndsTheProgram) {
    constexpr long kTerminalProcessing = 0x4;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
    Start({kConsoleDriver, "interrupt"});
    ASSERT_TRUE(screen().WaitForText("CHILD READY", kFirstScreen)) << Dump();
    const long before = NumberAfter("BEFORE ");
    ASSERT_GE(before, 0) << Dump();
    ASSERT_NE(before & kTerminalProcessing, 0) << "Wine refused the processing\n" << Dump();
    const std::vector<pid_t> children = DriverProcesses("wait serwer-echo-driver-ready-");
    ASSERT_EQ(children.size(), 1U) << Dump();
    ASSERT_EQ(kill(children[0], SIGINT), 0);
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    EXPECT_EQ(NumberAfter("AFTER "), before) << Dump();
}

// A key read has the console's input mode at 0 (no echo, no line editing); when the program is
// ended meanwhile by a console control event (Ctrl+Break or closing the window on Windows; under
// Wine, whose console keeps the terminal's signal keys, Ctrl+C as SIGINT), the layer's control
// handler puts the input mode back for whatever runs next in that console.
TEST_F(WineConsoleLayerTest, InputModeIsBackAfterAKeyReadIsEndedByAControlEvent) {
    Start({kConsoleDriver, "interruptread"});
    ASSERT_TRUE(screen().WaitForText("CHILD READING", kFirstScreen)) << Dump();
    const long before = NumberAfter("INPUT BEFORE ");
    ASSERT_GT(before, 0) << Dump();
    const std::vector<pid_t> children = DriverProcesses(" read");
    ASSERT_EQ(children.size(), 1U) << Dump();
    ASSERT_EQ(kill(children[0], SIGINT), 0);
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    EXPECT_NE(NumberAfter("CHILD EXIT "), 6) << "a key ended the read, not the event\n" << Dump();
    EXPECT_EQ(NumberAfter("INPUT AFTER "), before) << Dump();
}

// The console driver's "event" scenario: a row of the log left open at a wait (the driver's
// "ROW", standard output redirected to a file) and control events meanwhile.
// Each wait for the driver's end is as generous as for its start: Wine's end of a process is slow
// on a busy machine.
class WineControlEventTest : public WineConsoleLayerTest {
  protected:
    // Starts the driver with the events, until it says it waits; the log is read by Log().
    void StartAwaiting(const std::vector<std::string>& events) {
        log_ = std::string(kWineDir) + "/control-events.txt";
        std::filesystem::remove(log_);
        std::vector<std::string> program = {kWine, kConsoleDriver, "event"};
        program.insert(program.end(), events.begin(), events.end());
        LaunchOptions options = TallScreen();
        options.env = WineEnvironment();
        session_ = std::make_unique<TerminalSession>(WithStandardOutputTo(log_, program), options);
        ASSERT_TRUE(screen().WaitForText("WAITING", kFirstScreen)) << Dump();
    }

    std::string Log() const {
        return testing_support::ReadWholeFile(log_);
    }

    std::string log_;
};

// A control event that ends the program, at a wait: the control handler takes the output the wait
// has let go, ends the log's open row and writes it out, puts the modes back and leaves the end to
// the default handling. Were the output never let go, the handler would give up its wait for it
// and end the program itself, the row lost. Ctrl+C is typed: Wine makes it a SIGINT and raises
// the console's Ctrl+C event. Ctrl+Break and closing the window, which Wine's console cannot send,
// the driver hands to the handler on a thread of its own, as Windows does.
class WineEndingEventTest : public WineControlEventTest,
                            public testing::WithParamInterface<const char*> {};

TEST_P(WineEndingEventTest, EndsTheProgramWithTheLogsOpenRowWrittenOut) {
    const std::string event = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartAwaiting({event}));
    if (event == "typed") {
        screen().Type("\x03");
    }
    ASSERT_TRUE(screen().WaitForExit(kFirstScreen).has_value()) << Dump();
    EXPECT_EQ(Log(), "ROW\r\n") << Dump();
    if (event != "typed") {
        EXPECT_GE(screen().FindRow("RETURNED 0"), 0) << "the handler ended the program\n" << Dump();
        // Written out before the handler returned, and with it the default handling.
        EXPECT_GE(screen().FindRow("LOGGED 5"), 0) << Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Events, WineEndingEventTest, testing::Values("typed", "break", "close"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// A logoff or a shutdown reaches a console program only where the system does not end it with
// them, one that a service started: an interactive program has been ended before. The handler
// leaves the output and the modes to the program, which goes on as before: its log's open row
// goes on, the console's mode is the one it set, and it draws and exits as ever. Wine's console
// cannot send these events; the driver hands them to the handler on a thread of its own.
class WineSessionEndEventTest : public WineControlEventTest,
                                public testing::WithParamInterface<const char*> {};

TEST_P(WineSessionEndEventTest, LeavesTheProgramGoingOnWithItsOutputAndModes) {
    ASSERT_NO_FATAL_FAILURE(StartAwaiting({GetParam()}));
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << "the program did not go on\n" << Dump();
    EXPECT_GE(screen().FindRow("RETURNED 0"), 0) << Dump();
    EXPECT_GE(screen().FindRow("LOGGED 0"), 0) << "the handler wrote the open row\n" << Dump();
    EXPECT_EQ(Log(), "ROW GOES ON\r\n") << Dump();
    const long before = NumberAfter("MODE BEFORE ");
    ASSERT_GE(before, 0) << Dump();
    EXPECT_EQ(NumberAfter("MODE AFTER "), before) << Dump();
}

INSTANTIATE_TEST_SUITE_P(Events, WineSessionEndEventTest, testing::Values("logoff", "shutdown"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Two control events that end the program, at once: whichever handler comes second finds the
// first's write-out under way, or done, and returns, leaving the end to the default handling, only
// once that write-out has ended; neither ends the program itself. Wine's console cannot send two
// events at once; the driver hands both to the handler, each on a thread of its own. Which comes
// second, and whether during the write-out or after it, is the system's: a few tries, each of
// which must show it.
struct EventPair {
    const char* name;
    const char* first;
    const char* second;
};

void PrintTo(const EventPair& pair, std::ostream* out) {
    *out << pair.name;
}

class WineSecondEventTest : public WineControlEventTest,
                            public testing::WithParamInterface<EventPair> {};

TEST_P(WineSecondEventTest, LeavesTheFirstEventsWriteOutToItsEnd) {
    constexpr int kTries = 5;
    for (int attempt = 0; attempt < kTries && !HasFailure(); ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        ASSERT_NO_FATAL_FAILURE(StartAwaiting({GetParam().first, GetParam().second}));
        ASSERT_TRUE(screen().WaitForExit(kFirstScreen).has_value()) << Dump();
        EXPECT_GE(screen().FindRow("RETURNED 0 0"), 0) << "a handler ended the program\n" << Dump();
        // Each returned, and so let the default handling end the program, only once the write
        // out had ended.
        EXPECT_GE(screen().FindRow("LOGGED 5 5"), 0) << Dump();
        EXPECT_EQ(Log(), "ROW\r\n") << Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Events, WineSecondEventTest,
                         testing::Values(EventPair{"ctrlc_close", "ctrlc", "close"},
                                         EventPair{"close_break", "close", "break"}),
                         [](const testing::TestParamInfo<EventPair>& info) {
                             return std::string(info.param.name);
                         });

// A send waits for room in the socket no longer than the socket's send time-out (SO_SNDTIMEO),
// and then fails with WSAETIMEDOUT, as Winsock's own send does: the driver sends to a loopback
// client that reads nothing.
TEST_F(WineConsoleLayerTest, SendWaitsForRoomNoLongerThanTheSendTimeOut) {
    Start({kConsoleDriver, "sendtimeout", std::to_string(FreeTcpPort())});
    ASSERT_EQ(screen().WaitForExit(kFirstScreen), 0) << Dump();
    EXPECT_GE(screen().FindRow("SEND FAILED 10060"), 0) << Dump();
}

}  // namespace
}  // namespace wine_test
