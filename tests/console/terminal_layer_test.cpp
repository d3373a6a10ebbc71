// The console layer's own behaviour on a real pseudo-terminal: key reads in raw mode, keys that
// wait unechoed, the terminal's mode given back however the program ends, and a program with no
// terminal at all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "screen_helpers.h"
#include "support/key_cases.h"
#include "support/terminal.h"

namespace {

using console_test::kWait;
using console_test::milliseconds;
using console_test::StartDriver;
using testing_support::LaunchOptions;
using testing_support::TerminalSession;

// The codes the driver has printed, one "KEY n" row each, top to bottom.
std::vector<int> CodesShown(const TerminalSession& session) {
    std::vector<int> codes;
    for (int row = 0; row < session.rows(); ++row) {
        const std::string text = session.Row(row);
        if (text.rfind("KEY ", 0) == 0) {
            codes.push_back(std::atoi(text.c_str() + 4));
        }
    }
    return codes;
}

LaunchOptions TallTerminal() {
    LaunchOptions options;
    options.rows = 40;
    return options;
}

// The wait after ESC for the rest of a sequence.
constexpr milliseconds kEscapeWait{100};

// Types a key's bytes in two pieces, 10 ms apart, and adds the codes the key gives to those
// expected. A loaded machine may put more time than the wait after ESC between the two writes,
// and then the program rightly reads a lone ESC and the rest as keys of their own: such a round
// proves nothing, and once its codes have shown the key is typed again (five rounds at most).
void TypeInTwoPieces(TerminalSession& session, const std::string& first, const std::string& second,
                     const std::vector<int>& codes, std::vector<int>& expected) {
    for (int round = 0; round < 5; ++round) {
        const auto gap = session.TypeApart(first, second, milliseconds(10));
        std::vector<int> whole = expected;
        whole.insert(whole.end(), codes.begin(), codes.end());
        if (gap <= kEscapeWait / 2) {
            expected = whole;
            return;
        }
        std::vector<int> apart = expected;
        apart.push_back(27);
        for (const char c : first.substr(1) + second) {
            apart.push_back(static_cast<unsigned char>(c));
        }
        ASSERT_TRUE(session.WaitFor([&] {
            const std::vector<int> shown = CodesShown(session);
            return shown == whole || shown == apart;
        })) << session.Screen();
        expected = CodesShown(session);
        if (expected == whole) {
            return;
        }
        ASSERT_TRUE(session.WaitFor([&] { return testing_support::ReadsKeys(session); }));
        std::printf("the pieces came %lld ms apart; typed again\n",
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(gap).count()));
    }
    GTEST_SKIP() << "the two pieces never came within " << (kEscapeWait / 2).count()
                 << " ms of each other";
}

TEST(ReadKeyTest, GivesTheConsoleCodesOfKeysTypedOnTheTerminal) {
    TerminalSession session = StartDriver({"keys"}, TallTerminal());
    ASSERT_TRUE(session.WaitForText("KEYS")) << session.Screen();

    struct Step {
        const char* name;
        std::string typed;
        std::vector<int> codes;
        std::string typed_later = "";  // after a pause, as a slow link brings a key's bytes
    };
    const Step steps[] = {
        {"Ctrl+C is a key while one is read", "\x03", {3}},
        {"a lone ESC", "\033", {27}},
        {"Up", "\033[A", {224, 72}},
        {"F1", "\033OP", {0, 59}},
        {"F1 of the Linux console", "\033[[A", {0, 59}},
        {"F12", "\033[24~", {224, 134}},
        {"\u0142 typed as UTF-8", "\u0142", {136}},
        {"a character the code page lacks reads as '?'", "\u20AC", {'?'}},
        {"Shift+Tab", "\033[Z", {9}},
        {"Ctrl+Space", std::string("\0", 1), {0, 3}},
        {"Up whose sequence comes in two pieces", "\033", {224, 72}, "[A"},
        {"Enter typed as LF", "\n", {13}},
        {"Enter", "\r", {13}},
        {"Backspace", "\x7F", {8}},
        {"Ctrl+Z and Ctrl+\\ are keys too", "\x1A\x1C", {26, 28}},
        {"a digit", "5", {'5'}},
    };
    std::vector<int> expected;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The last code shows before the next read begins; a control key typed in between would
        // be a signal, as it is whenever no key is read.
        ASSERT_TRUE(session.WaitFor([&] { return testing_support::ReadsKeys(session); }));
        if (!step.typed_later.empty()) {
            ASSERT_NO_FATAL_FAILURE(
                TypeInTwoPieces(session, step.typed, step.typed_later, step.codes, expected));
            if (::testing::Test::IsSkipped()) {
                return;
            }
        } else {
            session.Type(step.typed);
            expected.insert(expected.end(), step.codes.begin(), step.codes.end());
        }
        if (step.codes.empty()) {
            continue;  // shown by the next key's code following directly
        }
        ASSERT_TRUE(session.WaitFor([&] { return CodesShown(session) == expected; }))
            << session.Screen();
    }
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(kWait), 0) << session.Screen();
    expected.push_back('q');
    EXPECT_EQ(CodesShown(session), expected);
}

// The table the Windows side is checked with too (under Wine, typed and as console events): every
// key a terminal can send, typed on the terminal, gives the same codes here.
TEST(ReadKeyTest, KeysOfTheKeyTableGiveTheCodesTheWindowsSideGives) {
    LaunchOptions options;
    options.rows = 120;
    TerminalSession session = StartDriver({"keys"}, options);
    ASSERT_TRUE(session.WaitForText("KEYS")) << session.Screen();
    std::vector<int> expected;
    for (const testing_support::KeyCase& key : testing_support::KeyCases()) {
        if (!key.terminal) {
            continue;
        }
        SCOPED_TRACE(key.name);
        ASSERT_TRUE(session.WaitFor([&] { return testing_support::ReadsKeys(session); }));
        session.Type(std::string(*key.terminal));
        expected.insert(expected.end(), key.codes.begin(), key.codes.end());
        ASSERT_TRUE(session.WaitFor([&] { return CodesShown(session) == expected; }))
            << session.Screen();
    }
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(kWait), 0) << session.Screen();
}

TEST(ReadKeyTest, LoneEscapeIsTakenOnlyOnceTheRestOfASequenceCannotBeComing) {
    TerminalSession session = StartDriver({"keys"}, TallTerminal());
    ASSERT_TRUE(session.WaitForText("KEYS")) << session.Screen();
    ASSERT_TRUE(session.WaitFor([&] { return testing_support::ReadsKeys(session); }));
    // An arrow's bytes may come apart over a slow link: ESC alone is ESC only after a wait as
    // long as common terminal programs allow (about 100 ms), and never sooner.
    const auto typed = std::chrono::steady_clock::now();
    session.Type("\033");
    ASSERT_TRUE(session.WaitFor([&] { return CodesShown(session) == std::vector<int>{27}; }))
        << session.Screen();
    EXPECT_GE(std::chrono::steady_clock::now() - typed, milliseconds(95));
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(kWait), 0);
}

// The wait after ESC is one deadline, whatever signals come meanwhile: here a SIGCONT every
// millisecond or two, whose handler interrupts the wait each time, goes on until ESC has shown. A
// wait that began its 100 ms again after each signal would not end while they come.
TEST(ReadKeyTest, LoneEscapeIsTakenAtItsDeadlineWhileSignalsInterruptTheWait) {
    TerminalSession session = StartDriver({"keys"}, TallTerminal());
    ASSERT_TRUE(session.WaitForText("KEYS")) << session.Screen();
    ASSERT_TRUE(session.WaitFor([&] { return testing_support::ReadsKeys(session); }));
    const pid_t driver = session.pid();
    std::atomic<bool> shown{false};
    std::thread signals([&] {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!shown.load() && std::chrono::steady_clock::now() < end) {
            kill(driver, SIGCONT);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    session.Type("\033");
    shown = session.WaitFor([&] { return CodesShown(session) == std::vector<int>{27}; }, kWait);
    signals.join();
    EXPECT_TRUE(shown.load()) << "ESC not taken while the signals came\n" << session.Screen();
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(kWait), 0);
}

TEST(ReadKeyTest, KeysTypedWhileNothingReadsWaitUnechoed) {
    TerminalSession session = StartDriver({"late"}, TallTerminal());
    ASSERT_TRUE(session.WaitForText("BUSY")) << session.Screen();

    // Between key reads: no echo and no line editing, but signals stay on.
    const termios busy = session.SlaveMode();
    EXPECT_EQ(busy.c_lflag & ECHO, 0u);
    EXPECT_EQ(busy.c_lflag & ICANON, 0u);
    EXPECT_NE(busy.c_lflag & ISIG, 0u);

    // The keys are taken by the terminal while nothing reads them, which is when an echo of
    // them would be made.
    const std::string typed = "ab1\033[D\x7F";
    session.Type(typed);
    ASSERT_TRUE(session.WaitFor([&] { return session.QueuedInput() == int(typed.size()); }))
        << "queued " << session.QueuedInput();
    session.Signal(SIGUSR1);

    const std::vector<int> queued = {'a', 'b', '1', 224, 75, 8};
    ASSERT_TRUE(session.WaitFor([&] { return CodesShown(session) == queued; })) << session.Screen();
    // While a key is awaited, signals are off as well: Ctrl+C is a key.
    ASSERT_TRUE(session.WaitFor([&] { return testing_support::ReadsKeys(session); }));
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(kWait), 0);
    // An echo would have come before the program read the keys; none came.
    EXPECT_EQ(session.RawOutput().find("ab1"), std::string::npos);
}

// Whether a signal is pending for the process (for the thread or the whole process), not yet
// delivered.
bool IsPending(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const unsigned long long bit = 1ULL << (signal_number - 1);
    std::string line;
    for (int i = 0; i < 200 && std::getline(status, line); ++i) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) {
                return true;
            }
        }
    }
    return false;
}

// The pty's mode once a program that never touched the console has ended.
termios UntouchedMode() {
    TerminalSession session = StartDriver({"idle"});
    EXPECT_EQ(session.WaitForExit(kWait), 0);
    return session.SlaveMode();
}

TEST(TerminalModeTest, IsGivenBackHoweverTheProgramEnds) {
    const termios untouched = UntouchedMode();
    ASSERT_NE(untouched.c_lflag & ECHO, 0u);
    ASSERT_NE(untouched.c_lflag & ICANON, 0u);
    ASSERT_NE(untouched.c_lflag & ISIG, 0u);

    struct Ending {
        const char* name;
        const char* scenario;
        std::function<void(TerminalSession&)> end;
        int status;
    };
    const Ending endings[] = {
        {"exit after a key read", "keys",
         [](TerminalSession& s) {
             ASSERT_TRUE(s.WaitFor([&] { return testing_support::ReadsKeys(s); }));
             s.Type("q");
         },
         0},
        {"SIGTERM during a key read", "keys",
         [](TerminalSession& s) {
             ASSERT_TRUE(s.WaitFor([&] { return testing_support::ReadsKeys(s); }));
             s.Signal(SIGTERM);
         },
         128 + SIGTERM},
        {"Ctrl+C while no key is read", "late", [](TerminalSession& s) { s.Type("\x03"); },
         128 + SIGINT},
        {"SIGHUP while no key is read", "late", [](TerminalSession& s) { s.Signal(SIGHUP); },
         128 + SIGHUP},
        {"SIGTERM while no key is read", "late", [](TerminalSession& s) { s.Signal(SIGTERM); },
         128 + SIGTERM},
        {"SIGQUIT while no key is read", "late", [](TerminalSession& s) { s.Signal(SIGQUIT); },
         128 + SIGQUIT},
        // The program leads its own session here, an orphaned process group that the system
        // never stops: the stop gives the terminal back and the program takes it again at once.
        {"SIGTSTP, then SIGTERM while no key is read", "late",
         [](TerminalSession& s) {
             s.Signal(SIGTSTP);
             // Once the stop is no longer pending its handler has begun, and a SIGTERM waits
             // for that handler to end.
             ASSERT_TRUE(s.WaitFor([&] { return !IsPending(s.pid(), SIGTSTP); }));
             s.Signal(SIGTERM);
         },
         128 + SIGTERM},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        std::vector<std::string> arguments = {ending.scenario};
        if (arguments[0] == "field") {
            arguments.push_back("5");
        }
        TerminalSession session = StartDriver(arguments);
        ASSERT_TRUE(session.WaitFor([&] {
            return session.FindRow("KEYS") >= 0 || session.FindRow("BUSY") >= 0 ||
                   session.FindRow("portu:") >= 0;
        })) << session.Screen();
        EXPECT_EQ(session.SlaveMode().c_lflag & ECHO, 0u) << "echo is off while it runs";
        ending.end(session);
        EXPECT_EQ(session.WaitForExit(kWait), ending.status) << session.Screen();

        const termios after = session.SlaveMode();
        EXPECT_EQ(after.c_lflag, untouched.c_lflag);
        EXPECT_EQ(after.c_iflag, untouched.c_iflag);
        EXPECT_EQ(after.c_oflag, untouched.c_oflag);
        EXPECT_EQ(after.c_cc[VMIN], untouched.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], untouched.c_cc[VTIME]);
        EXPECT_NE(after.c_lflag & ECHO, 0u);
        EXPECT_NE(after.c_lflag & ICANON, 0u);
        EXPECT_NE(after.c_lflag & ISIG, 0u);
        // The shell's prompt that comes next starts a row of its own.
        EXPECT_EQ(session.Cursor().second, 0) << session.Screen();
    }
}

// What a program run with no terminal at all left behind.
struct Outcome {
    std::optional<int> status;  // exit status; nothing if it did not exit normally in time
    std::string standard_error;
    std::string standard_output;
};

// Runs `path` in a session of its own (no controlling terminal), with standard input from
// /dev/null and its output captured; kills it if it has not ended within the time limit.
Outcome RunWithoutTerminal(const char* path) {
    Outcome outcome;
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return outcome;
    }
    std::FILE* output = std::tmpfile();
    if (output == nullptr) {
        ADD_FAILURE() << "tmpfile";
        return outcome;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int input = open("/dev/null", O_RDONLY);
        if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(fileno(output), STDOUT_FILENO) < 0 ||
            dup2(error_pipe[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        execl(path, path, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(error_pipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork";
        close(error_pipe[0]);
        std::fclose(output);
        return outcome;
    }

    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool error_open = true;
    int wait_status = 0;
    bool reaped = false;
    for (int step = 0; step < 10'000 && std::chrono::steady_clock::now() < deadline; ++step) {
        if (error_open) {
            pollfd readable{error_pipe[0], POLLIN, 0};
            if (poll(&readable, 1, 50) > 0) {
                char buffer[512];
                const ssize_t got = read(error_pipe[0], buffer, sizeof buffer);
                if (got > 0) {
                    outcome.standard_error.append(buffer, static_cast<std::size_t>(got));
                } else {
                    error_open = false;
                }
            }
        } else {
            poll(nullptr, 0, 20);
        }
        if (!reaped && waitpid(pid, &wait_status, WNOHANG) == pid) {
            reaped = true;
        }
        if (reaped && !error_open) {
            break;
        }
    }
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &wait_status, 0);
        ADD_FAILURE() << path << " was still running after " << kWait.count() << " s";
    } else if (WIFEXITED(wait_status)) {
        outcome.status = WEXITSTATUS(wait_status);
    }
    close(error_pipe[0]);

    std::rewind(output);
    char buffer[4096];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof buffer, output)) > 0;) {
        outcome.standard_output.append(buffer, got);
    }
    std::fclose(output);
    return outcome;
}

TEST(NoTerminalTest, ServerSaysItNeedsATerminalAndExitsWithStatus1) {
    const Outcome outcome = RunWithoutTerminal(SERWER_ECHO_PATH);
    EXPECT_EQ(outcome.status, 1);
    const std::string& message = outcome.standard_error;
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.back(), '\n') << message;
    EXPECT_EQ(message.find('\n'), message.size() - 1) << "one line: " << message;
    // In English and in Polish, as the command line's errors are.
    EXPECT_EQ(message,
              "serwer-echo: a terminal is needed (cannot open /dev/tty) / potrzebny jest terminal "
              "(nie mo\u017cna otworzy\u0107 /dev/tty)\n");
    // Redirected standard output gets the rows the console would show, as UTF-8 lines: no escape
    // sequence, the stamp's marker as two », its tab as the blanks up to column 16 (18 bytes, as
    // each » takes two).
    const std::string& log = outcome.standard_output;
    EXPECT_EQ(log.find('\x1B'), std::string::npos) << testing::PrintToString(log);
    EXPECT_NE(log.find("\u00bb\u00bb "), std::string::npos) << testing::PrintToString(log);
    EXPECT_EQ(log.find("Biblioteka Winsock za\u0142adowana!\n"), 18U)
        << testing::PrintToString(log);
}

}  // namespace
