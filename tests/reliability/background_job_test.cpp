// The server as a job of a real interactive shell (bash -i): Ctrl+Z, `bg` and `fg` as an operator
// types them. Output shown from the background leaves the shell's colours as they were; after
// `fg` the server takes its terminal back at its next output even though the shell sends no
// SIGCONT to a running job; a background job that reaches a key prompt stops without touching
// the shell's terminal and, after `fg`, reads its key in key mode; an orphaned job (its shell
// gone) is never stopped and ends at its key read; a job stopped while a key is awaited gets key
// mode back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "job_host.h"
#include "reliability_support.h"
#include "support/leftovers.h"
#include "support/tcp_client.h"
#include "title_stack.h"

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::TcpClient;
using testing_support::TerminalSession;

// The processes a process has started (its threads' children).
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::istringstream list(ReadWholeFile("/proc/" + std::to_string(pid) + "/task/" +
                                          std::to_string(pid) + "/children"));
    std::vector<pid_t> children;
    for (long child = 0; list >> child;) {
        children.push_back(static_cast<pid_t>(child));
    }
    return children;
}

// The first process below `pid` whose command line names the server; -1 if none.
pid_t FindServerBelow(pid_t pid) {
    for (const pid_t child : ChildrenOf(pid)) {
        std::string command = ReadWholeFile("/proc/" + std::to_string(child) + "/cmdline");
        if (command.find("serwer-echo") != std::string::npos) {
            return child;
        }
        const pid_t below = FindServerBelow(child);
        if (below > 0) {
            return below;
        }
    }
    return -1;
}

// The fields of /proc/PID/stat after the command's name: state, ppid, pgrp, session, tty_nr,
// tpgid, ...; none once the process has gone.
std::vector<std::string> StatusFields(pid_t pid) {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end_of_name = stat.rfind(')');
    std::vector<std::string> fields;
    if (end_of_name != std::string::npos) {
        std::istringstream rest(stat.substr(end_of_name + 1));
        for (std::string field; fields.size() < 6 && rest >> field;) {
            fields.push_back(field);
        }
    }
    return fields;
}

// The scheduler's state letter of a process ('S' sleeping, 'T' stopped, ...), '?' if gone.
char StateOf(pid_t pid) {
    const std::vector<std::string> fields = StatusFields(pid);
    return fields.empty() ? '?' : fields[0][0];
}

// The inodes of the TCP sockets that listen, from /proc/net/tcp and tcp6 (state 0A).
std::vector<std::string> ListeningSocketInodes() {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream rows(ReadWholeFile(table));
        std::string row;
        std::getline(rows, row);  // the headings
        while (std::getline(rows, row)) {
            std::istringstream fields(row);
            std::vector<std::string> field;
            for (std::string one; field.size() < 10 && fields >> one;) {
                field.push_back(one);
            }
            if (field.size() == 10 && field[3] == "0A") {
                inodes.push_back(field[9]);
            }
        }
    }
    return inodes;
}

// Whether the process waits for a client, with nothing else of its own under way: blocked in
// x86-64's poll or ppoll on a listening socket, for a client to accept; the descriptor waited for
// comes first, the one that tells a pending signal (if any) after it. It is read from the
// process's memory, at the address the call was given.
bool WaitsInAccept(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::istringstream syscall(ReadWholeFile(folder + "/syscall"));
    long number = -1;
    std::string descriptors_at;
    std::string count;
    if (!(syscall >> number >> descriptors_at >> count) || (number != 7 && number != 271) ||
        (count != "0x1" && count != "0x2")) {
        return false;
    }
    const int memory = open((folder + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    pollfd waited{};
    const bool read =
        memory >= 0 && pread(memory, &waited, sizeof waited,
                             static_cast<off_t>(std::stoull(descriptors_at, nullptr, 16))) ==
                           static_cast<ssize_t>(sizeof waited);
    if (memory >= 0) {
        close(memory);
    }
    char target[64] = {};
    const std::string link = folder + "/fd/" + std::to_string(waited.fd);
    if (!read || waited.events != POLLIN ||
        readlink(link.c_str(), target, sizeof target - 1) <= 0) {
        return false;
    }
    for (const std::string& inode : ListeningSocketInodes()) {
        if (std::string(target) == "socket:[" + inode + "]") {
            return true;
        }
    }
    return false;
}

// Whether the process's group is its terminal's foreground group.
bool IsInForeground(pid_t pid) {
    const std::vector<std::string> fields = StatusFields(pid);
    return fields.size() == 6 && fields[2] == fields[5];
}

// Lowers a running process's open-file limit to the descriptors it holds now, so that the next
// one it asks for (the listening socket's next accept) fails with EMFILE.
bool LeaveNoDescriptorFree(pid_t pid) {
    const rlimit limit{static_cast<rlim_t>(OpenDescriptorTargets(pid).size()), RLIM_INFINITY};
    rlimit old{};
    if (prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) {
        return false;
    }
    const rlimit lowered{limit.rlim_cur, old.rlim_max};
    return prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

// Once the server waits for its next client again, the client before it gone, leaves it no
// descriptor for that client, and has one connect: its accept fails (10024). The pass then ends
// at once and closes the listening socket, which may reset that client before its connect
// returns: what the connect gives is not looked at.
void LeaveNoDescriptorForTheNextClient(TerminalSession& shell, pid_t server, int port) {
    ASSERT_TRUE(shell.WaitFor([&] { return WaitsInAccept(server); })) << shell.Screen();
    ASSERT_TRUE(LeaveNoDescriptorFree(server));
    TcpClient::Connect(port, "", milliseconds(500));
}

int CountOfSequence(const std::string& raw, std::string_view sequence) {
    return CountIn(raw, sequence);
}

// bash, interactive, with job control, none of the operator's own settings, on a tall screen.
// The server's open-file limit may be lowered under it, and a sanitizer's leak check at exit
// needs descriptors of its own; that check is not these tests'.
TerminalSession StartShell() {
    testing_support::LaunchOptions options;
    options.rows = 100;
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    options.env = {"PS1=shell$ ", "HISTFILE=/dev/null", "INPUTRC=/dev/null", "PROMPT_COMMAND=",
                   std::string("ASAN_OPTIONS=") +
                       (sanitizer_options != nullptr ? sanitizer_options : "") + ":detect_leaks=0"};
    return TerminalSession({"/bin/bash", "--norc", "--noprofile", "-i"}, options);
}

// Starts the server from the shell and has it wait for clients on a free port; its pid.
pid_t StartServerFromShell(TerminalSession& shell, int port, const std::string& prefix = "") {
    shell.Type(prefix + ProgramPath() + "\r");
    EXPECT_TRUE(shell.WaitForText(kPortPrompt)) << shell.Screen();
    shell.Type(std::to_string(port) + "\r");
    EXPECT_TRUE(shell.WaitForText(kWaiting)) << shell.Screen();
    return FindServerBelow(shell.pid());
}

// Ctrl+Z: the shell takes its terminal back and reports the job stopped.
void StopWithCtrlZ(TerminalSession& shell) {
    shell.Type("\x1a");
    ASSERT_TRUE(shell.WaitForText("Stopped")) << shell.Screen();
}

// One exchange, and its report on the screen (the n-th with that count).
void ExchangeAndSeeReport(TerminalSession& shell, TcpClient& client, const std::string& text,
                          int nth) {
    ASSERT_TRUE(client.SendAll(text));
    ASSERT_EQ(client.ReceiveExactly(text.size()), text);
    const std::string report = ReportLine(static_cast<int>(text.size()));
    ASSERT_TRUE(shell.WaitFor([&] { return shell.CountOf(report) >= nth; })) << shell.Screen();
}

// Whether what the shell prints next shows in the terminal's own colours: an echo's output row.
void ExpectShellColoursUntouched(TerminalSession& shell, const std::string& marker) {
    shell.Type("echo " + marker + "\r");
    ASSERT_TRUE(shell.WaitFor([&] {
        for (int row = 0; row < shell.rows(); ++row) {
            if (shell.Row(row) == marker) {
                return true;
            }
        }
        return false;
    })) << shell.Screen();
    for (int row = 0; row < shell.rows(); ++row) {
        if (shell.Row(row) == marker) {
            EXPECT_EQ(shell.CellAt(row, 0).fg, -1) << "the shell's text in the server's colour";
            EXPECT_EQ(shell.CellAt(row, 0).bg, -1) << "the shell's text in the server's colour";
        }
    }
}

// Waits until the shell shows a prompt after the `before`-th and reads its line (readline's
// mode: no line mode); its terminal's mode is then the shell's own.
bool WaitForShellPrompt(TerminalSession& shell, int before) {
    return shell.WaitFor([&] {
        return shell.CountOf("shell$") > before && (shell.SlaveMode().c_lflag & ICANON) == 0;
    });
}

void ExpectServingMode(const termios& mode) {
    EXPECT_EQ(mode.c_lflag & (ECHO | ICANON), 0U) << "the program's mode";
    EXPECT_NE(mode.c_lflag & ISIG, 0U);
    EXPECT_EQ(mode.c_iflag & IXON, 0U) << "flow control stays off";
}

// A test with an interactive shell at its prompt, left with `exit` at the end.
class BackgroundJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        jobs.AddSession(shell.pid());
        ASSERT_TRUE(shell.WaitForText("shell$")) << shell.Screen();
    }
    void ExitShell() {
        shell.Type("exit\r");
        EXPECT_TRUE(shell.WaitForExit(seconds(10)).has_value()) << shell.Screen();
    }

    // The shell's jobs are ended by its session once the shell has gone, pass or fail.
    testing_support::Leftovers jobs;
    TerminalSession shell = StartShell();
};

TEST_F(BackgroundJobTest, FgWithoutContinueTakesTheTerminalBackAtTheNextOutput) {
    const int port = testing_support::FreeTcpPort();
    const pid_t server = StartServerFromShell(shell, port);
    ASSERT_GT(server, 0);
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_NO_FATAL_FAILURE(ExchangeAndSeeReport(shell, *client, "first", 1));

    ASSERT_NO_FATAL_FAILURE(StopWithCtrlZ(shell));
    EXPECT_NE(TitleAfter(shell.RawOutput()), kTitle);
    shell.Type("bg\r");
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) != 'T'; }));

    // Served from the background: the log reaches the shell's terminal and leaves its colours.
    ASSERT_NO_FATAL_FAILURE(ExchangeAndSeeReport(shell, *client, "second", 1));
    ASSERT_NO_FATAL_FAILURE(ExpectShellColoursUntouched(shell, "colours-after-bg"));
    EXPECT_NE(TitleAfter(shell.RawOutput()), kTitle);

    // bash's fg sends no SIGCONT to a running job: the server finds out at its next output.
    shell.Type("fg\r");
    ASSERT_TRUE(shell.WaitFor([&] { return IsInForeground(server); })) << shell.Screen();
    EXPECT_NE(shell.SlaveMode().c_lflag & ICANON, 0U) << "the shell gives the job its own mode";
    ASSERT_NO_FATAL_FAILURE(ExchangeAndSeeReport(shell, *client, "third", 2));
    ExpectServingMode(shell.SlaveMode());
    EXPECT_EQ(TitleAfter(shell.RawOutput()), kTitle);

    // Ctrl+S holds nothing and typed keys do not show; the echo keeps its colour.
    shell.Type("\x13typed");
    ASSERT_NO_FATAL_FAILURE(ExchangeAndSeeReport(shell, *client, "fourth", 2));
    EXPECT_EQ(shell.FindRow("typed"), -1) << shell.Screen();
    const int echo_row = shell.FindRow("fourth");
    ASSERT_GE(echo_row, 0) << shell.Screen();
    EXPECT_EQ(shell.CellAt(echo_row, 0).fg, 15);

    client->Close();
    shell.Type("\x11\x03");  // Ctrl+Q, should flow control hold the terminal after all; Ctrl+C
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == '?'; })) << shell.Screen();
    ExitShell();
}

TEST_F(BackgroundJobTest, FgWithoutContinueThenCtrlCBeforeAnyOutputPopsTheTitleOnce) {
    const int port = testing_support::FreeTcpPort();
    const pid_t server = StartServerFromShell(shell, port);
    ASSERT_GT(server, 0);
    ASSERT_NO_FATAL_FAILURE(StopWithCtrlZ(shell));
    int prompts = shell.CountOf("shell$");
    shell.Type("bg\r");
    // Continued, and through with the continue: it waits for a client again, in the background.
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) != 'T' && WaitsInAccept(server); }));
    ASSERT_TRUE(WaitForShellPrompt(shell, prompts)) << shell.Screen();

    // fg sends no SIGCONT to a running job, and no output comes to take the terminal back: the
    // terminal is live and still given back when Ctrl+C ends the program.
    shell.Type("fg\r");
    ASSERT_TRUE(shell.WaitFor([&] { return IsInForeground(server); })) << shell.Screen();
    prompts = shell.CountOf("shell$");
    shell.Type("\x03");
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == '?'; })) << shell.Screen();
    ASSERT_TRUE(WaitForShellPrompt(shell, prompts)) << shell.Screen();
    const std::string& raw = shell.RawOutput();
    EXPECT_EQ(CountOfSequence(raw, "\x1b[22;0t"), 1) << "the title is pushed once";
    EXPECT_EQ(CountOfSequence(raw, "\x1b[23;0t"), 1) << "the shell's title stack loses an entry";
    ASSERT_NO_FATAL_FAILURE(ExpectShellColoursUntouched(shell, "colours-after-ctrl-c"));
    ExitShell();
}

TEST_F(BackgroundJobTest, EndedInTheBackgroundLeavesTheShellsTerminalAsItIs) {
    const int port = testing_support::FreeTcpPort();
    const pid_t server = StartServerFromShell(shell, port);
    ASSERT_GT(server, 0);
    ASSERT_NO_FATAL_FAILURE(StopWithCtrlZ(shell));
    const int prompts = shell.CountOf("shell$");
    shell.Type("bg\r");
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) != 'T'; }));
    ASSERT_TRUE(WaitForShellPrompt(shell, prompts)) << shell.Screen();
    const termios shells_mode = shell.SlaveMode();

    // SIGTERM in the background: it ends, never stopped for touching the terminal on its way
    // out, and pops the title it pushed only the once it did at Ctrl+Z.
    ASSERT_EQ(kill(server, SIGTERM), 0);
    ASSERT_TRUE(shell.WaitFor([&] {
        const char state = StateOf(server);
        return state == '?' || state == 'Z' || state == 'T';
    }));
    EXPECT_NE(StateOf(server), 'T') << "stopped on its way out";
    const std::string& raw = shell.RawOutput();
    EXPECT_EQ(CountOfSequence(raw, "\x1b[23;0t"), CountOfSequence(raw, "\x1b[22;0t"));
    const termios after = shell.SlaveMode();
    EXPECT_EQ(after.c_lflag, shells_mode.c_lflag);
    EXPECT_EQ(after.c_iflag, shells_mode.c_iflag);
    EXPECT_EQ(after.c_oflag, shells_mode.c_oflag) << "output processing, which the program clears";
    ASSERT_NO_FATAL_FAILURE(ExpectShellColoursUntouched(shell, "colours-after-end"));
    kill(server, SIGKILL);  // should it be stopped after all
    ExitShell();
}

TEST_F(BackgroundJobTest, ReachingAKeyPromptInTheBackgroundStopsItUntilFgGivesKeyMode) {
    const int port = testing_support::FreeTcpPort();
    const pid_t server = StartServerFromShell(shell, port);
    ASSERT_GT(server, 0);
    ASSERT_NO_FATAL_FAILURE(StopWithCtrlZ(shell));
    shell.Type("bg\r");
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == 'S'; }));

    // In the background it serves; then its next accept fails: the pass ends and the restart
    // prompt would read a key.
    {
        std::optional<TcpClient> client = TcpClient::Connect(port);
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->SendAll("last"));
        ASSERT_EQ(client->ReceiveExactly(4), "last");
    }
    ASSERT_NO_FATAL_FAILURE(LeaveNoDescriptorForTheNextClient(shell, server, port));
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == 'T'; }, seconds(10)))
        << "not stopped at the key prompt\n"
        << shell.Screen();
    EXPECT_TRUE(shell.WaitForText(kRestartPrompt)) << shell.Screen();
    EXPECT_NE(TitleAfter(shell.RawOutput()), kTitle);
    shell.Type("\r");  // the shell reports the stop at its next prompt
    ASSERT_TRUE(shell.WaitFor([&] { return shell.CountOf("Stopped") >= 2; })) << shell.Screen();
    ASSERT_NO_FATAL_FAILURE(ExpectShellColoursUntouched(shell, "colours-after-stop"));

    shell.Type("fg\r");
    const auto colour_sent_again = [&] {
        const std::size_t colour = shell.RawOutput().rfind("\x1b[0;");
        const std::size_t reset = shell.RawOutput().rfind("\x1b[0m");
        return colour != std::string::npos && (reset == std::string::npos || colour > reset);
    };
    ASSERT_TRUE(shell.WaitFor([&] {
        return TitleAfter(shell.RawOutput()) == kTitle && colour_sent_again();
    })) << "title and colour back after fg";
    EXPECT_TRUE(ReadsKeys(shell)) << "key mode after fg";

    // Ctrl+C is a key at the prompt: a new pass begins.
    const int prompts = shell.CountOf(kPortPrompt);
    shell.Type("\x03");
    ASSERT_TRUE(shell.WaitFor([&] { return shell.CountOf(kPortPrompt) > prompts; }))
        << shell.Screen();
    EXPECT_NE(StateOf(server), '?');
    ASSERT_EQ(kill(server, SIGTERM), 0);
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == '?'; })) << shell.Screen();
    ExitShell();
}

TEST_F(BackgroundJobTest, StoppedAtAKeyPromptThenBgAndFgReadsItsKeyInKeyMode) {
    shell.Type(std::string(ProgramPath()) + "\r");
    ASSERT_TRUE(shell.WaitForText(kPortPrompt)) << shell.Screen();
    ASSERT_TRUE(shell.WaitFor([&] { return ReadsKeys(shell); }));
    const pid_t server = FindServerBelow(shell.pid());
    ASSERT_GT(server, 0);

    // kill -TSTP from elsewhere while the port field awaits a key, then bg: the job awaits its
    // key in the background, the terminal the shell's.
    ASSERT_EQ(kill(server, SIGTSTP), 0);
    ASSERT_TRUE(shell.WaitForText("Stopped")) << shell.Screen();
    EXPECT_NE(TitleAfter(shell.RawOutput()), kTitle);
    const int prompts = shell.CountOf("shell$");
    shell.Type("bg\r");
    ASSERT_TRUE(WaitForShellPrompt(shell, prompts)) << shell.Screen();
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == 'S'; }));
    shell.Type("true\r");  // keys the shell reads do not stop the waiting job
    ASSERT_TRUE(WaitForShellPrompt(shell, prompts + 1)) << shell.Screen();
    EXPECT_NE(StateOf(server), 'T') << shell.Screen();

    // fg continues no running job: the field's wait finds its terminal again by itself.
    shell.Type("fg\r");
    ASSERT_TRUE(shell.WaitFor([&] { return IsInForeground(server); })) << shell.Screen();
    ASSERT_TRUE(shell.WaitFor([&] { return TitleAfter(shell.RawOutput()) == kTitle; }))
        << "the title back after fg";
    ASSERT_TRUE(shell.WaitFor([&] { return ReadsKeys(shell); })) << "key mode after fg";
    EXPECT_EQ(shell.SlaveMode().c_iflag & IXON, 0U);
    shell.Type("\x03");  // a key the field refuses
    const int port = testing_support::FreeTcpPort();
    shell.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(shell.WaitForText(kWaiting)) << shell.Screen();
    EXPECT_EQ(shell.FindRow("^C"), -1) << "no echo of the keys";
    shell.Type("\x03");  // while serving, Ctrl+C ends it
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == '?'; })) << shell.Screen();
    ExitShell();
}

// Started in the background with its port (`serwer-echo --port N > log &`): it serves without
// being stopped for touching the terminal, leaves the shell's mode and title alone, and takes
// the terminal (mode, title) only once `fg` has made it the foreground job.
TEST_F(BackgroundJobTest, StartedInTheBackgroundServesAndTakesTheTerminalOnlyAtFg) {
    char folder[] = "/tmp/serwer-echo-background-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string log_path = std::string(folder) + "/log";
    const int port = testing_support::FreeTcpPort();
    const int prompts = shell.CountOf("shell$");
    const termios shells_mode = shell.SlaveMode();
    shell.Type(std::string(ProgramPath()) + " --port " + std::to_string(port) + " > " + log_path +
               " &\r");
    ASSERT_TRUE(WaitForShellPrompt(shell, prompts)) << shell.Screen();
    std::optional<TcpClient> client = TcpClient::Connect(port, "", seconds(20));
    ASSERT_TRUE(client.has_value()) << shell.Screen();
    const pid_t server = FindServerBelow(shell.pid());
    ASSERT_GT(server, 0);
    ASSERT_TRUE(client->SendAll("from the background"));
    ASSERT_EQ(client->ReceiveExactly(19), "from the background");
    // What it wrote meanwhile has reached the screen: its text shows, the shell's terminal is
    // still as the shell left it.
    ASSERT_TRUE(shell.WaitForText(kPortPrompt)) << shell.Screen();
    EXPECT_NE(StateOf(server), 'T') << "stopped for touching the terminal";
    EXPECT_FALSE(IsInForeground(server));
    EXPECT_EQ(shell.SlaveMode().c_lflag, shells_mode.c_lflag) << "the shell's mode changed";
    EXPECT_EQ(shell.SlaveMode().c_iflag, shells_mode.c_iflag);
    EXPECT_NE(TitleAfter(shell.RawOutput()), kTitle) << "the title set from the background";

    // fg (no SIGCONT to a running job): the server takes its terminal at its next output.
    shell.Type("fg\r");
    ASSERT_TRUE(shell.WaitFor([&] { return IsInForeground(server); })) << shell.Screen();
    ASSERT_TRUE(client->SendAll("in the foreground"));
    ASSERT_EQ(client->ReceiveExactly(17), "in the foreground");
    ASSERT_TRUE(shell.WaitFor([&] { return TitleAfter(shell.RawOutput()) == kTitle; }))
        << "the title once in the foreground";
    ExpectServingMode(shell.SlaveMode());
    EXPECT_NE(StateOf(server), 'T');

    // The server shows an exchange after its echo; the next echo tells that it has.
    ASSERT_TRUE(client->SendAll("."));
    ASSERT_EQ(client->ReceiveExactly(1), ".");
    client->Close();
    shell.Type("\x03");  // Ctrl+C ends it, as in the foreground from the start
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == '?'; })) << shell.Screen();
    std::ifstream file(log_path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(file)), {});
    unlink(log_path.c_str());
    rmdir(folder);
    EXPECT_NE(log.find("from the background\n"), std::string::npos) << log;
    EXPECT_NE(log.find("in the foreground\n"), std::string::npos) << log;
    ExitShell();
}

// This process adopts the orphan, so that its status can be read; the orphan's process group has
// no parent in the terminal's session all the same.
class OrphanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

TEST_F(OrphanTest, JobWhoseShellIsGoneIsNotStoppedAndEndsAtItsKeyRead) {
    // The shell's jobs are ended by its session once the shell has gone, pass or fail.
    testing_support::Leftovers jobs;
    TerminalSession shell = StartShell();
    jobs.AddSession(shell.pid());
    ASSERT_TRUE(shell.WaitForText("shell$")) << shell.Screen();
    shell.Type("PS1='inner$ ' /bin/bash --norc --noprofile -i\r");
    ASSERT_TRUE(shell.WaitForText("inner$")) << shell.Screen();
    const int port = testing_support::FreeTcpPort();
    const pid_t server = StartServerFromShell(shell, port);
    ASSERT_GT(server, 0);
    ASSERT_NO_FATAL_FAILURE(StopWithCtrlZ(shell));
    shell.Type("bg\r");
    ASSERT_TRUE(shell.WaitFor([&] { return StateOf(server) == 'S'; }));
    const int prompts = shell.CountOf("shell$");
    shell.Type("exit\r");  // the inner shell goes; the outer one has the terminal again
    ASSERT_TRUE(WaitForShellPrompt(shell, prompts)) << shell.Screen();
    ASSERT_LT(FindServerBelow(shell.pid()), 0) << "the server is still the inner shell's";
    const termios shells_mode = shell.SlaveMode();

    // It carries on serving; then its next accept fails and the restart prompt reads a key, which
    // an orphaned group can never do: the system neither stops it nor lets it read.
    {
        std::optional<TcpClient> client = TcpClient::Connect(port);
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->SendAll("orphan"));
        ASSERT_EQ(client->ReceiveExactly(6), "orphan");
    }
    ASSERT_NO_FATAL_FAILURE(LeaveNoDescriptorForTheNextClient(shell, server, port));
    int status = 0;
    pid_t reaped = 0;
    ASSERT_TRUE(shell.WaitFor(
        [&] {
            reaped = waitpid(server, &status, WNOHANG);
            return reaped != 0;
        },
        seconds(10)))
        << "still running, state " << StateOf(server) << "\n"
        << shell.Screen();
    ASSERT_EQ(reaped, server);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The line is wider than a row: looked for in what the terminal was sent. After the failed
    // accept it names that call first.
    ASSERT_TRUE(shell.WaitFor([&] {
        return shell.RawOutput().find(
                   "serwer-echo: accept() failed with error 10024 (too many open files); no "
                   "terminal for the restart prompt (cannot read /dev/tty) / accept() "
                   "zako\u0144czona b\u0142\u0119dem nr 10024 (zbyt wiele otwartych "
                   "plik\u00f3w); brak terminala dla pytania o restart (nie mo\u017cna "
                   "odczyta\u0107 /dev/tty)") != std::string::npos;
    })) << shell.Screen();
    const std::string& raw = shell.RawOutput();
    EXPECT_EQ(CountOfSequence(raw, "\x1b[23;0t"), CountOfSequence(raw, "\x1b[22;0t"));
    const termios after = shell.SlaveMode();
    EXPECT_EQ(after.c_lflag, shells_mode.c_lflag);
    EXPECT_EQ(after.c_iflag, shells_mode.c_iflag);
    EXPECT_EQ(after.c_oflag, shells_mode.c_oflag) << "output processing, which the program clears";
    ASSERT_NO_FATAL_FAILURE(ExpectShellColoursUntouched(shell, "colours-after-orphan"));
    shell.Type("exit\r");
    EXPECT_TRUE(shell.WaitForExit(seconds(10)).has_value()) << shell.Screen();
}

struct StopAtPrompt {
    const char* name;
    int signal_number;  // sent from outside, as `kill -TSTP` from another terminal
};

void PrintTo(const StopAtPrompt& stop, std::ostream* out) {
    *out << stop.name;
}

class StopAtKeyPromptTest : public ::testing::TestWithParam<StopAtPrompt> {};

TEST_P(StopAtKeyPromptTest, FgGivesKeyModeBackSoThatCtrlCStaysAKey) {
    TerminalSession untouched({"/bin/sh", "-c", "sleep 30"});
    const termios before = untouched.SlaveMode();
    testing_support::LaunchOptions options;
    options.rows = 60;
    // The host's job is ended by its session once the host has gone, pass or fail.
    testing_support::Leftovers job;
    TerminalSession session({JOB_HOST_PROGRAM, ProgramPath()}, options);
    job.AddSession(session.pid());
    ASSERT_TRUE(session.WaitForText(kPortPrompt)) << session.Screen();
    ASSERT_TRUE(session.WaitFor([&] { return ReadsKeys(session); }));
    const pid_t server = FindServerBelow(session.pid());
    ASSERT_GT(server, 0);

    ASSERT_EQ(kill(server, GetParam().signal_number), 0);
    ASSERT_TRUE(session.WaitForText(job_host::kStoppedLine)) << session.Screen();
    const termios stopped = session.SlaveMode();
    EXPECT_EQ(stopped.c_lflag, before.c_lflag) << "the shell's mode while stopped";
    EXPECT_EQ(stopped.c_iflag, before.c_iflag);
    EXPECT_EQ(TitleAfter(session.RawOutput()), "host title");

    session.Signal(job_host::kFgSignal);
    ASSERT_TRUE(session.WaitFor([&] { return TitleAfter(session.RawOutput()) == kTitle; }));
    ASSERT_TRUE(session.WaitFor([&] { return ReadsKeys(session); })) << "key mode after fg";
    session.Type("\x03");  // a key the field refuses, not the end
    const int port = testing_support::FreeTcpPort();
    session.Type(std::to_string(port) + "\r");
    ASSERT_TRUE(session.WaitForText(kWaiting)) << session.Screen();
    session.Type("\x03");  // while serving, Ctrl+C ends it
    EXPECT_EQ(session.WaitForExit(seconds(10)), 128 + SIGINT) << session.Screen();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAtKeyPromptTest,
                         ::testing::Values(StopAtPrompt{"sigtstp", SIGTSTP},
                                           StopAtPrompt{"sigttin", SIGTTIN}),
                         [](const ::testing::TestParamInfo<StopAtPrompt>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reliability
