// The program started as a script or a service starts it: in a session of its own with no
// terminal (setsid), standard input /dev/null, standard output a file, the port on the command
// line. It serves, its log is whole when it ends, SIGTERM (SIGINT, SIGHUP) ends it as the signal
// does, at its next wait when the signal comes outside one (strace sends it at a set call), and
// where it would need a key (the restart prompt) it ends with status 1 and its line.
// The listening address keeps it to the one address asked for. A service manager's notify socket
// hears READY=1 once the port listens, the status of whom it serves, and STOPPING=1 at the end,
// and the program's system calls stay within the example unit's filter.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/unix/waiting.h"
#include "support/files.h"
#include "support/leftovers.h"
#include "support/process_view.h"
#include "support/screen_texts.h"
#include "support/server_session.h"
#include "support/tcp_client.h"
#include "support/utf8.h"
#include "support/waiting.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::TcpClient;

// A server's start may be slow on a loaded machine or under a sanitizer.
constexpr milliseconds kStartWait = seconds(30);

constexpr char kNoTerminalLine[] =
    "serwer-echo: a terminal is needed (cannot open /dev/tty) / potrzebny jest terminal "
    "(nie mo\u017cna otworzy\u0107 /dev/tty)\n";

// The line after a failed pass: the failed call, its number and what it means, then why the
// program ends.
std::string FailedPassLine(const std::string& call, int error, const std::string& english,
                           const std::string& polish) {
    const std::string number = std::to_string(error);
    return "serwer-echo: " + call + "() failed with error " + number + " (" + english +
           "); no terminal for the restart prompt (cannot open /dev/tty) / " + call +
           "() zako\u0144czona b\u0142\u0119dem nr " + number + " (" + polish +
           "); brak terminala dla pytania o restart (nie mo\u017cna otworzy\u0107 /dev/tty)\n";
}

using testing_support::ReadWholeFile;

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The processes whose session is `session`, as /proc lists them.
std::vector<pid_t> ProcessesOfSession(pid_t session) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (getsid(pid) == session) {
            found.push_back(pid);
        }
    }
    return found;
}

// A program in a session of its own, without a terminal: its files and how it ended.
class DetachedProgram {
  public:
    // Starts the program with the arguments, standard input /dev/null and standard output and
    // error into files of a scratch folder (standard output to `out` instead, when given);
    // through the launcher's command, when one is given, which gets the program and its
    // arguments after its own.
    explicit DetachedProgram(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& launcher = {}, int out = -1) {
        char folder[] = "/tmp/serwer-echo-unattended-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            ADD_FAILURE() << "mkdtemp";
            return;
        }
        folder_ = folder;
        log_path_ = folder_ + "/log";
        error_path_ = folder_ + "/errors";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (out >= 0) {
            posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // As a service manager starts it: a session of its own, the ending signals not ignored.
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            sigaddset(&defaults, signal_number);
        }
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
        std::vector<std::string> copies = launcher;
        copies.push_back(testing_support::ProgramPath());
        copies.insert(copies.end(), arguments.begin(), arguments.end());
        const std::string program = copies.front();
        std::vector<char*> argv;
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << program;
        } else {
            // The session it leads: the server a launcher started (strace's child) is ended too.
            leftovers_.AddSession(pid_);
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~DetachedProgram() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
    DetachedProgram(const DetachedProgram&) = delete;
    DetachedProgram& operator=(const DetachedProgram&) = delete;

    // Waits for the program's end, at most `timeout`; its wait status, none if it runs on.
    std::optional<int> WaitForEnd(milliseconds timeout = seconds(20)) {
        const auto deadline = testing_support::waiting::Clock::now() + timeout;
        for (int step = 0; step < testing_support::waiting::kMaxLoopSteps; ++step) {
            int status = 0;
            const pid_t reaped = waitpid(pid_, &status, WNOHANG);
            if (reaped == pid_) {
                ended_ = true;
                return status;
            }
            if (reaped < 0 || testing_support::waiting::Clock::now() >= deadline) {
                return std::nullopt;
            }
            usleep(10'000);
        }
        return std::nullopt;
    }

    pid_t pid() const {
        return pid_;
    }
    std::string Log() const {
        return ReadWholeFile(log_path_);
    }
    std::string Errors() const {
        return ReadWholeFile(error_path_);
    }

  private:
    std::string folder_;
    std::string log_path_;
    std::string error_path_;
    pid_t pid_ = -1;
    testing_support::Leftovers leftovers_;
    bool ended_ = false;
};

// One client's exchange: the bytes sent come back.
void ExpectEchoed(TcpClient& client, const std::string& bytes) {
    ASSERT_TRUE(client.SendAll(bytes));
    EXPECT_EQ(client.ReceiveExactly(bytes.size()), bytes);
}

struct EndingSignal {
    const char* name;
    int signal_number;
};

void PrintTo(const EndingSignal& ending, std::ostream* out) {
    *out << ending.name;
}

class UnattendedSignalTest : public ::testing::TestWithParam<EndingSignal> {};

// SIGTERM is how a service manager stops it; SIGINT and SIGHUP end it the same way.
TEST_P(UnattendedSignalTest, ServesWithoutATerminalAndTheSignalEndsItWithItsLogWhole) {
    const int signal_number = GetParam().signal_number;
    const int port = testing_support::FreeTcpPort();
    DetachedProgram server({"--port", std::to_string(port)});
    ASSERT_GT(server.pid(), 0);
    std::optional<TcpClient> first = TcpClient::Connect(port, "", kStartWait);
    ASSERT_TRUE(first.has_value()) << server.Errors();
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*first, "first client"));
    first->Close();
    std::optional<TcpClient> second = TcpClient::Connect(port);
    ASSERT_TRUE(second.has_value());
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*second, "second client"));
    second->Close();
    // The second client's end is written before the server waits for the next one, which this
    // third client's echo shows; that echo's exchange is in the log too, the client having it.
    std::optional<TcpClient> third = TcpClient::Connect(port);
    ASSERT_TRUE(third.has_value());
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*third, "3"));

    ASSERT_EQ(kill(server.pid(), signal_number), 0);
    const std::optional<int> status = server.WaitForEnd();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number)
        << "ended by the signal itself, not by a status: " << *status;
    EXPECT_TRUE(ProcessesOfSession(server.pid()).empty()) << "a process left behind";

    const std::string log = server.Log();
    EXPECT_EQ(server.Errors(), "");
    // The port as the field shows it, on a row of its own, then both clients' rows.
    EXPECT_NE(log.find("\n" + testing_support::LogPortRow(std::to_string(port)) + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Rozpocz\u0119to oczekiwanie na po\u0142\u0105czenie..."), std::string::npos)
        << log;
    EXPECT_NE(log.find("\n" + testing_support::ClientLogRow("first client") + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\n" + testing_support::ClientLogRow("second client") + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(CountOf(log, "Zako\u0144czono po\u0142\u0105czenie z klientem."), 2) << log;
    EXPECT_EQ(CountOf(log, "Odebrano i odes\u0142ano 12 bajt\u00f3w"), 1) << log;
    EXPECT_EQ(CountOf(log, "Odebrano i odes\u0142ano 13 bajt\u00f3w"), 1) << log;
    EXPECT_EQ(CountOf(log, "Odebrano i odes\u0142ano 1 bajt\u00f3w"), 1) << log;
    // Only rows: no escape sequence, no banner, no prompt; the last row ended.
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find("Podaj numer portu"), std::string::npos) << log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << log;
}

// The signal right after a client has its echo, round after round: whatever moment of the
// server's flow it lands in, an exchange whose echo has come back is in the log, its text, the
// dotted separator and the report row, when the process has ended; the log's last row ended, in
// valid UTF-8; the process ended by the signal itself (143, 130, 129 in a shell).
TEST_P(UnattendedSignalTest, TheSignalRightAfterAnEchoLeavesThatExchangeInTheLog) {
    constexpr int kRounds = 20;
    const int signal_number = GetParam().signal_number;
    int rounds_lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int port = testing_support::FreeTcpPort();
        DetachedProgram server({"--listen", "127.0.0.1", "--port", std::to_string(port)});
        ASSERT_GT(server.pid(), 0);
        std::optional<TcpClient> client = TcpClient::Connect(port, "", kStartWait);
        ASSERT_TRUE(client.has_value()) << server.Errors();
        const std::string text = "echo before the signal, round " + std::to_string(round);
        ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*client, text));
        ASSERT_EQ(kill(server.pid(), signal_number), 0);

        const std::optional<int> status = server.WaitForEnd();
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number)
            << "ended by the signal itself, not by a status: " << *status;
        const std::string log = server.Log();
        const std::string exchange = text + "\n" + testing_support::DottedRow() + "\n" +
                                     testing_support::ReportLine(static_cast<int>(text.size())) +
                                     "\n";
        const bool logged = log.find(exchange) != std::string::npos;
        rounds_lost += logged ? 0 : 1;
        EXPECT_TRUE(logged) << "the echoed exchange is missing from the log:\n" << log;
        EXPECT_TRUE(testing_support::DecodeUtf8(log).has_value()) << log;
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n') << "the log's last row is ended:\n" << log;
    }
    EXPECT_EQ(rounds_lost, 0) << rounds_lost << " of " << kRounds << " rounds lost the exchange";
}

// A system call of the server's flow, outside every wait, as strace names it: the tracer sends the
// signal at its first call, and the signal is there when the call returns.
struct FlowCall {
    const char* name;
    const char* call;
    bool serves;  // the call is the echo's: a client comes, sends and awaits its echo
};

// The signal at a set moment outside the waits, sent by a tracer (strace's signal injection), not
// at a moment left to chance: it acts at the next wait, once what the flow was doing is done and
// in the log once. As the echo's send returns (a window closed right after an echo), the exchange
// still reaches the log; as a write of the log returns, the end does not write its rows again.
TEST_P(UnattendedSignalTest, TheSignalOutsideTheWaitsActsAtTheNextWaitWithTheLogWhole) {
    const int signal_number = GetParam().signal_number;
    const FlowCall calls[] = {
        {"the echo sent", "sendto", true},
        {"a write of the log", "write", false},
    };
    for (const FlowCall& at : calls) {
        SCOPED_TRACE(at.name);
        const int port = testing_support::FreeTcpPort();
        DetachedProgram tracer({"--listen", "127.0.0.1", "--port", std::to_string(port)},
                               {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e",
                                std::string("trace=") + at.call, "-e",
                                std::string("inject=") + at.call +
                                    ":signal=" + std::to_string(signal_number) + ":when=1"});
        ASSERT_GT(tracer.pid(), 0);
        const std::string text = "echo at the signal";
        if (at.serves) {
            std::optional<TcpClient> client = TcpClient::Connect(port, "", kStartWait);
            ASSERT_TRUE(client.has_value()) << tracer.Errors();
            ASSERT_TRUE(client->SendAll(text));
            EXPECT_EQ(client->ReceiveExactly(text.size()), text) << "no echo";
        }

        // strace ends as the server it traces ended.
        const std::optional<int> status = tracer.WaitForEnd();
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number)
            << "ended by the signal itself, not by a status: " << *status << "\n"
            << tracer.Errors();
        const std::string log = tracer.Log();
        const std::string once =
            at.serves ? text + "\n" + testing_support::DottedRow() + "\n" +
                            testing_support::ReportLine(static_cast<int>(text.size())) + "\n"
                      : testing_support::kLoaded + "\n";
        EXPECT_EQ(CountOf(log, once), 1) << "not in the log once:\n" << log;
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), '\n') << "the log's last row is ended:\n" << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Unattended, UnattendedSignalTest,
                         ::testing::Values(EndingSignal{"sigterm", SIGTERM},
                                           EndingSignal{"sigint", SIGINT},
                                           EndingSignal{"sighup", SIGHUP}),
                         [](const ::testing::TestParamInfo<EndingSignal>& info) {
                             return std::string(info.param.name);
                         });

TEST(Unattended, ListensOnTheGivenAddressOnly) {
    const int port = testing_support::FreeTcpPort();
    DetachedProgram server({"--listen", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_GT(server.pid(), 0);
    std::optional<TcpClient> client = TcpClient::Connect(port, "", kStartWait);
    ASSERT_TRUE(client.has_value()) << server.Errors();
    // The server listens now: another loopback address of this machine is refused.
    EXPECT_TRUE(testing_support::ConnectionRefusedAt("127.0.0.2", port))
        << "the server listens beyond 127.0.0.1";
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*client, "on 127.0.0.1"));
    client->Close();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(server.WaitForEnd().has_value());
}

// The serving ends (no descriptor left for a client) and the restart prompt would read a key:
// without a terminal the program ends there, with its line and status 1, its log whole.
TEST(Unattended, EndsAtTheRestartPromptWithStatusOneAndItsLine) {
    const int port = testing_support::FreeTcpPort();
    DetachedProgram server({"-p", std::to_string(port)});
    ASSERT_GT(server.pid(), 0);
    std::optional<TcpClient> first = TcpClient::Connect(port, "", kStartWait);
    ASSERT_TRUE(first.has_value()) << server.Errors();
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*first, "before"));

    // No descriptor for another client: the limit is lowered to the number of the first client's
    // socket, the last one the server made, so that once that client has gone the next accept
    // finds no descriptor it may take (descriptors the test process handed down stay open).
    int client_socket = -1;
    for (const std::string& target : testing_support::OpenDescriptorTargets(server.pid())) {
        if (target.find(" -> socket:") != std::string::npos) {
            client_socket = std::max(client_socket, std::atoi(target.c_str()));
        }
    }
    ASSERT_GT(client_socket, 2);
    rlimit tight{};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &tight), 0);
    tight.rlim_cur = static_cast<rlim_t>(client_socket);
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    first->Close();
    for (int client = 0; client < 2; ++client) {
        std::optional<TcpClient> last = TcpClient::Connect(port, "", milliseconds(500));
        if (!last.has_value() || !last->SendAll("last") ||
            !last->ReceiveExactly(4, seconds(2)).has_value()) {
            break;
        }
    }
    const std::optional<int> status = server.WaitForEnd();
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(server.Errors(), FailedPassLine("accept", 10024, "too many open files",
                                              "zbyt wiele otwartych plik\u00f3w"));
    const std::string log = server.Log();
    EXPECT_NE(log.find("Funkcja accept() zako\u0144czona b\u0142\u0119dem nr [10024]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Biblioteka Winsock wy\u0142adowana!"), std::string::npos) << log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "the log's last row is ended";
}

// A pass that fails without a terminal: standard error names the failed call, its number and
// what it means, as the log does in Polish, since a script or a service manager shows standard
// error; the status is 1 as before.
TEST(Unattended, FailedPassNamesTheFailedCallOnStandardError) {
    const testing_support::HeldPort busy;
    ASSERT_TRUE(busy.listening());
    const int free_port = testing_support::FreeTcpPort();
    const struct {
        const char* what;
        std::vector<std::string> launcher;
        std::vector<std::string> arguments;
        std::vector<std::string> calls;  // the call that fails: any one of these
        int error;
        std::string english;
        std::string polish;
    } cases[] = {
        {"port in use",
         {},
         {"--port", std::to_string(busy.port())},
         {"bind"},
         10048,
         "address in use",
         "adres w u\u017cyciu"},
        {"address not of this machine",
         {},
         {"--listen", "192.0.2.1", "--port", std::to_string(free_port)},
         {"bind"},
         10049,
         "address not available",
         "adres niedost\u0119pny"},
        // One descriptor beside standard input, output and error (the loader needs one), the
        // test's own closed: the listening socket takes it, or whatever else the program holds
        // does, and then the client's accept or the socket itself finds none.
        {"no descriptors",
         {"/bin/bash", "-c",
          "for d in /proc/$$/fd/*; do n=${d##*/}; [ \"$n\" -gt 2 ] && eval \"exec $n>&-\"; "
          "done; ulimit -n 4 && exec \"$0\" \"$@\""},
         {"--port", std::to_string(free_port)},
         {"socket", "accept"},
         10024,
         "too many open files",
         "zbyt wiele otwartych plik\u00f3w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DetachedProgram server(c.arguments, c.launcher);
        ASSERT_GT(server.pid(), 0);
        // A client, for a pass that listens; refused where the pass has already failed.
        TcpClient::Connect(free_port, "", milliseconds(500));
        const std::optional<int> status = server.WaitForEnd(kStartWait);
        ASSERT_TRUE(status.has_value()) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        const std::string log = server.Log();
        const auto failed = std::find_if(c.calls.begin(), c.calls.end(), [&](const auto& call) {
            return log.find(testing_support::FailedCall(call, c.error)) != std::string::npos;
        });
        ASSERT_NE(failed, c.calls.end()) << log;
        EXPECT_EQ(server.Errors(), FailedPassLine(*failed, c.error, c.english, c.polish));
    }
}

// The idle time-out: a client that neither sends nor takes its echo for that long is closed, the
// log shows the failed call's row with 10060 and the broken connection's end, and the client
// queued behind it is served. A client that sends more often than that is served on.
enum class Idle { kSilent, kSendsEveryHalfTimeOut, kSendsButNeverReads };

struct IdleCase {
    const char* name;
    Idle client;
    int timeout_seconds;
};

void PrintTo(const IdleCase& idle, std::ostream* out) {
    *out << idle.name;
}

class UnattendedIdleTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(UnattendedIdleTest, IdleClientIsClosedAndTheQueuedOneServed) {
    const IdleCase& idle = GetParam();
    const milliseconds timeout = seconds(idle.timeout_seconds);
    const int port = testing_support::FreeTcpPort();
    DetachedProgram server({"--listen", "127.0.0.1", "--idle-timeout",
                            std::to_string(idle.timeout_seconds), "--port", std::to_string(port)});
    ASSERT_GT(server.pid(), 0);
    std::optional<TcpClient> first = TcpClient::Connect(port, "", kStartWait);
    ASSERT_TRUE(first.has_value()) << server.Errors();
    const auto connected = testing_support::waiting::Clock::now();
    std::optional<TcpClient> queued = TcpClient::Connect(port);
    ASSERT_TRUE(queued.has_value());
    ASSERT_TRUE(queued->SendAll("queued"));

    const std::string recv_row = testing_support::FailedCall("recv", 10060);
    const std::string send_row = testing_support::FailedCall("send", 10060);
    const std::string broken = testing_support::kBroken;
    switch (idle.client) {
        case Idle::kSilent:
            EXPECT_TRUE(first->WaitForClose(timeout + seconds(10))) << server.Log();
            EXPECT_GE(testing_support::waiting::Clock::now() - connected,
                      timeout - milliseconds(50));
            EXPECT_EQ(queued->ReceiveExactly(6), "queued") << server.Log();
            EXPECT_EQ(CountOf(server.Log(), recv_row), 1) << server.Log();
            break;
        case Idle::kSendsEveryHalfTimeOut:
            for (int round = 0; round < 4; ++round) {
                ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*first, "tick " + std::to_string(round)));
                usleep(static_cast<useconds_t>(idle.timeout_seconds) * 500'000);
            }
            ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*first, "still served"));
            first->Close();
            EXPECT_EQ(queued->ReceiveExactly(6), "queued") << server.Log();
            EXPECT_EQ(server.Log().find("10060"), std::string::npos) << server.Log();
            break;
        case Idle::kSendsButNeverReads:
            EXPECT_TRUE(first->SendWithoutReading(timeout + seconds(30))) << server.Log();
            EXPECT_EQ(queued->ReceiveExactly(6), "queued") << server.Log();
            EXPECT_EQ(CountOf(server.Log(), send_row), 1) << server.Log();
            break;
    }
    const bool closed_as_broken = idle.client != Idle::kSendsEveryHalfTimeOut;
    EXPECT_EQ(CountOf(server.Log(), broken), closed_as_broken ? 1 : 0) << server.Log();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(server.WaitForEnd().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Clients, UnattendedIdleTest,
    ::testing::Values(IdleCase{"silent", Idle::kSilent, 1},
                      IdleCase{"sends_every_half_time_out", Idle::kSendsEveryHalfTimeOut, 2},
                      IdleCase{"sends_but_never_reads", Idle::kSendsButNeverReads, 1}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// What a pipe holds now, read without waiting, added to `read`.
void ReadWhatThePipeHolds(int reader, std::string& read) {
    char buffer[65536];
    for (int step = 0; step < 1000; ++step) {
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        read.append(buffer, static_cast<std::size_t>(got));
    }
}

// The idle time-out counts only the server's waits on its client, never its wait for the log: a
// client that is active (it sends half a time-out after the server could next take its data)
// is kept while the log, a pipe, stalls for longer than the time-out. The client's next chunk
// comes half a time-out after the log is read again, as it would from a client that sends
// every half time-out of the server's waiting for it; one that sends by the clock alone would
// have its chunk waiting when the log goes on, and could not tell.
TEST(UnattendedIdleStallTest, ActiveClientIsKeptWhileTheLogStallsLongerThanTheTimeOut) {
    constexpr int kTimeOutSeconds = 2;
    const milliseconds timeout = seconds(kTimeOutSeconds);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const int reader = ends[0];
    ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0);
    // The test's own way to fill the pipe, which never waits (the program's end stays blocking).
    const int filler = open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(),
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const int port = testing_support::FreeTcpPort();
    DetachedProgram server({"--listen", "127.0.0.1", "--idle-timeout",
                            std::to_string(kTimeOutSeconds), "--port", std::to_string(port)},
                           {}, ends[1]);
    close(ends[1]);
    ASSERT_GT(server.pid(), 0);
    std::string log;
    std::optional<TcpClient> client = TcpClient::Connect(port, "", kStartWait);
    ASSERT_TRUE(client.has_value()) << server.Errors();
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*client, "tick 0"));
    // The rows of that exchange and of the next one's start are in the log, and the server waits
    // for the next chunk.
    const std::string listening = "Rozpocz\u0119to nas\u0142uchiwanie...";
    const auto written = testing_support::waiting::Clock::now() + seconds(20);
    while ((CountOf(log, listening) < 2 || testing_support::ProcessState(server.pid()) != 'S') &&
           testing_support::waiting::Clock::now() < written) {
        ReadWhatThePipeHolds(reader, log);
        usleep(1000);
    }
    ASSERT_EQ(CountOf(log, listening), 2) << log;

    // The log stalls: the pipe is full when the server comes to write the rows of the next
    // exchange, which it does once that exchange's echo is back with the client.
    const std::string block(4096, 'F');
    for (int step = 0; step < 1000 && write(filler, block.data(), block.size()) > 0; ++step) {
    }
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*client, "tick 1"));
    const auto deadline = testing_support::waiting::Clock::now() + seconds(20);
    while (testing_support::ProcessState(server.pid()) != 'S' &&
           testing_support::waiting::Clock::now() < deadline) {
        usleep(1000);
    }
    ASSERT_EQ(testing_support::ProcessState(server.pid()), 'S') << "not waiting for the log";
    usleep(static_cast<useconds_t>(timeout.count()) * 2500);  // the stall: 2.5 time-outs

    ReadWhatThePipeHolds(reader, log);
    usleep(static_cast<useconds_t>(timeout.count()) * 500);  // half a time-out
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*client, "tick 2"));
    client->Close();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(server.WaitForEnd().has_value());
    ReadWhatThePipeHolds(reader, log);
    close(reader);
    close(filler);
    EXPECT_EQ(log.find("10060"), std::string::npos) << log;
    EXPECT_NE(log.find("tick 2\n"), std::string::npos) << log;
}

// Without the port and without a terminal, the port field is where it ends, as before.
TEST(Unattended, WithoutThePortEndsAtThePortField) {
    DetachedProgram server({});
    ASSERT_GT(server.pid(), 0);
    const std::optional<int> status = server.WaitForEnd(kStartWait);
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(server.Errors(), kNoTerminalLine);
    EXPECT_NE(server.Log().find("Biblioteka Winsock za\u0142adowana!\n"), std::string::npos);
}

// A service manager's notify socket of the test's own, as sd_notify(3) describes it: a datagram
// socket on a path or under an abstract name ('@' for the leading zero byte), handed to the
// programs this process starts by NOTIFY_SOCKET while it lives.
class NotifySocket {
  public:
    explicit NotifySocket(bool abstract) {
        name_ =
            abstract ? "@serwer-echo-notify-" + std::to_string(getpid()) : folder_.File("notify");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (!folder_.made() || name_.size() > sizeof address.sun_path) {
            return;
        }
        name_.copy(address.sun_path, name_.size());
        if (abstract) {
            address.sun_path[0] = '\0';
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
        setenv("NOTIFY_SOCKET", name_.c_str(), 1);
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const {
        return bound_;
    }
    // The next datagram that begins with `start` within the time, those before it passed over;
    // none when none came.
    std::optional<std::string> ReceiveStarting(const std::string& start, milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (int step = 0; step < 1000; ++step) {
            std::optional<std::string> datagram =
                Receive(testing_support::waiting::Remaining(deadline));
            if (!datagram || datagram->starts_with(start)) {
                return datagram;
            }
        }
        return std::nullopt;
    }
    // The next datagram that comes within the time, none when none came.
    std::optional<std::string> Receive(milliseconds timeout) {
        pollfd readable{fd_, POLLIN, 0};
        if (poll(&readable, 1, testing_support::waiting::PollTimeout(timeout)) != 1) {
            return std::nullopt;
        }
        char datagram[256];
        const ssize_t got = recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT);
        return got < 0 ? std::nullopt : std::optional<std::string>(std::string(datagram, got));
    }

  private:
    testing_support::ScratchFolder folder_;
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

class ReadinessTest : public ::testing::TestWithParam<bool> {};

// systemd with Type=notify: READY=1 once the port listens, so that a client may connect at once,
// with the status that says where; then only the status of the client it serves, and STOPPING=1
// when SIGTERM ends it.
TEST_P(ReadinessTest, ReadyOnceThePortListensAndStoppingAtSigterm) {
    NotifySocket manager(GetParam());
    ASSERT_TRUE(manager.bound());
    const int port = testing_support::FreeTcpPort();
    DetachedProgram server({"--listen", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_GT(server.pid(), 0);
    const std::string where = "STATUS=listening on 127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(manager.Receive(kStartWait), "READY=1\n" + where) << server.Errors();
    EXPECT_FALSE(testing_support::ConnectionRefusedAt("127.0.0.1", port))
        << "ready before the port listens";
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*client, "ready"));
    // The look whether the port listens was a client too, the first.
    for (const char* status :
         {"; serving 127.0.0.1; clients served: 1", "; waiting; clients served: 1",
          "; serving 127.0.0.1; clients served: 2"}) {
        EXPECT_EQ(manager.Receive(seconds(10)), where + status);
    }
    EXPECT_EQ(manager.Receive(milliseconds(200)), std::nullopt);
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(manager.Receive(seconds(10)), "STOPPING=1");
    const std::optional<int> status = server.WaitForEnd();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

INSTANTIATE_TEST_SUITE_P(Unattended, ReadinessTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "abstract_name" : "path");
                         });

// What `systemctl status` shows under "Status:": where the program listens, the client it serves
// now by its dotted address and how many it has taken so far. Two datagrams a client, when it is
// taken and when it leaves, and none for its exchanges: the datagrams come in the order they were
// sent, so one for an exchange would come between the two, and one for any exchange but the last
// is in the notify socket before the last echo is back.
TEST(Unattended, StatusSaysWhereItListensWhomItServesAndHowManySoFar) {
    NotifySocket manager(false);
    ASSERT_TRUE(manager.bound());
    const int port = testing_support::FreeTcpPort();
    DetachedProgram server({"--listen", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_GT(server.pid(), 0);
    const std::string where = "STATUS=listening on 127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(manager.Receive(kStartWait), "READY=1\n" + where) << server.Errors();
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE("client " + std::to_string(n));
        const std::string address = "127.0.0." + std::to_string(n + 1);
        std::optional<TcpClient> client = TcpClient::Connect(port, address);
        ASSERT_TRUE(client.has_value());
        for (const char* chunk : {"one", "two", "three"}) {
            ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*client, chunk));
        }
        const std::string served = "; clients served: " + std::to_string(n);
        EXPECT_EQ(manager.Receive(seconds(10)), where + "; serving " + address + served);
        EXPECT_EQ(manager.Receive(milliseconds(0)), std::nullopt) << "a datagram for an exchange";
        client->Close();
        EXPECT_EQ(manager.Receive(seconds(10)), where + "; waiting" + served);
    }
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(manager.Receive(seconds(10)), "STOPPING=1");
    const std::optional<int> status = server.WaitForEnd();
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(manager.Receive(milliseconds(0)), std::nullopt);
}

// A port that another program listens on: the pass fails and the program ends, and the service
// manager is never told it is ready (systemctl start fails instead of reporting a service).
TEST(Unattended, NeverReadyWhenThePortCannotBeOpened) {
    NotifySocket manager(false);
    ASSERT_TRUE(manager.bound());
    testing_support::HeldPort taken;
    ASSERT_TRUE(taken.listening());
    DetachedProgram server({"--listen", "127.0.0.1", "--port", std::to_string(taken.port())});
    ASSERT_GT(server.pid(), 0);
    const std::optional<int> status = server.WaitForEnd(kStartWait);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(manager.Receive(milliseconds(0)), std::nullopt);
}

// The system calls a name stands for in systemd's filters: a set (`@system-service`), as
// `systemd-analyze syscall-filter` lists it with the sets within it, or one call.
void AddSystemCalls(const std::string& name, std::set<std::string>& calls, int depth = 0) {
    if (name.empty() || name[0] != '@') {
        calls.insert(name);
        return;
    }
    ASSERT_LT(depth, 8) << "sets nested too deep at " << name;
    FILE* listing = popen(("systemd-analyze syscall-filter " + name + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(listing, nullptr);
    char line[512];
    for (bool heading = true; std::fgets(line, sizeof line, listing) != nullptr; heading = false) {
        std::istringstream words(line);
        std::string word;
        if (!heading && words >> word && word[0] != '#') {
            AddSystemCalls(word, calls, depth + 1);
        }
    }
    pclose(listing);
}

// The names of the system calls a trace of `strace -f` shows the processes making.
std::set<std::string> TracedSystemCalls(const std::string& trace) {
    std::set<std::string> calls;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t at = line.find_first_not_of("0123456789");
        at = line.find_first_not_of(' ', at);
        const std::size_t open = line.find('(', at);
        if (at == std::string::npos || open == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(at, open - at);
        if (!name.empty() &&
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos) {
            calls.insert(name);
        }
    }
    return calls;
}

// The example unit's SystemCallFilter= holds for every call the program makes in a whole run:
// the start, the port's open, the readiness sent, clients served (one that closes, one that
// resets, one that goes silent until the idle time-out), their names looked up, and SIGTERM's end
// with STOPPING=1. A call outside it would end
// the service under systemd (SIGSYS).
TEST(Unattended, SystemCallsStayWithinTheExampleUnitsFilter) {
    if (SERWER_ECHO_SANITIZED) {
        GTEST_SKIP() << "a sanitizer's runtime makes calls of its own; the release build ships";
    }
    std::set<std::string> allowed;
    std::set<std::string> denied;
    std::istringstream unit(
        ReadWholeFile(SERWER_ECHO_SOURCE_DIR "/doc/examples/serwer-echo.service"));
    std::string line;
    while (std::getline(unit, line)) {
        if (line.rfind("SystemCallFilter=", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(line.find('=') + 1));
        const bool denying = words.peek() == '~';
        words.ignore(denying ? 1 : 0);
        std::string word;
        while (words >> word) {
            ASSERT_NO_FATAL_FAILURE(AddSystemCalls(word, denying ? denied : allowed));
        }
    }
    ASSERT_GT(allowed.size(), 100U) << "the unit has no SystemCallFilter= of sets";

    testing_support::ScratchFolder folder;
    ASSERT_TRUE(folder.made());
    NotifySocket manager(false);
    ASSERT_TRUE(manager.bound());
    const int port = testing_support::FreeTcpPort();
    DetachedProgram tracer(
        {"--listen", "127.0.0.1", "--port", std::to_string(port), "--idle-timeout", "1"},
        {"/usr/bin/strace", "-f", "-qq", "-o", folder.File("trace")});
    ASSERT_GT(tracer.pid(), 0);
    ASSERT_EQ(manager.ReceiveStarting("READY=1", kStartWait),
              "READY=1\nSTATUS=listening on 127.0.0.1:" + std::to_string(port))
        << tracer.Errors();
    std::optional<TcpClient> first = TcpClient::Connect(port);
    ASSERT_TRUE(first.has_value());
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*first, "first"));
    first->Close();
    std::optional<TcpClient> second = TcpClient::Connect(port);
    ASSERT_TRUE(second.has_value());
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*second, "second"));
    second->Reset();
    std::optional<TcpClient> third = TcpClient::Connect(port);
    ASSERT_TRUE(third.has_value());
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*third, "third"));
    third->Close();
    // A client that goes silent: the time-out closes it, which brings its calls into the trace.
    std::optional<TcpClient> silent = TcpClient::Connect(port);
    ASSERT_TRUE(silent.has_value());
    ASSERT_NO_FATAL_FAILURE(ExpectEchoed(*silent, "silent"));
    EXPECT_TRUE(silent->WaitForClose(seconds(5)));
    // The server is strace's child.
    const std::string children = ReadWholeFile("/proc/" + std::to_string(tracer.pid()) + "/task/" +
                                               std::to_string(tracer.pid()) + "/children");
    const pid_t server = static_cast<pid_t>(std::atol(children.c_str()));
    ASSERT_GT(server, 0) << children;
    ASSERT_EQ(kill(server, SIGTERM), 0);
    EXPECT_EQ(manager.ReceiveStarting("STOPPING=1", seconds(10)), "STOPPING=1");
    ASSERT_TRUE(tracer.WaitForEnd().has_value()) << "still running";

    const std::set<std::string> made = TracedSystemCalls(ReadWholeFile(folder.File("trace")));
    EXPECT_TRUE(made.contains("execve") && made.contains("accept4") && made.contains("sendto"))
        << "the trace is not the program's run";
    std::string outside;
    for (const std::string& call : made) {
        if (!allowed.contains(call) || denied.contains(call)) {
            outside += " " + call;
        }
    }
    EXPECT_EQ(outside, "") << "system calls outside the unit's filter";
}

// The program a launcher (strace) started: the launcher's child; -1 if none.
pid_t ChildOf(pid_t launcher) {
    const std::string children = ReadWholeFile("/proc/" + std::to_string(launcher) + "/task/" +
                                               std::to_string(launcher) + "/children");
    const long child = std::atol(children.c_str());
    return child > 0 ? static_cast<pid_t>(child) : -1;
}

// Stops the server and writes to it, without waiting, what the sockets' buffers take of `bytes`
// (on loopback a few MiB), so that once the caller lets it go on (SIGCONT) every receive of it
// finds data, however slowly the client's threads run on a busy machine; how much went.
std::size_t WriteWhileItIsStopped(pid_t server, int fd, const std::string& bytes) {
    kill(server, SIGSTOP);
    const auto stopped = testing_support::waiting::Clock::now() + seconds(10);
    char state = testing_support::ProcessState(server);
    for (; state != 'T' && state != 't' && testing_support::waiting::Clock::now() < stopped;
         state = testing_support::ProcessState(server)) {
        usleep(1000);
    }
    EXPECT_TRUE(state == 'T' || state == 't') << "not stopped: " << state;
    std::size_t sent = 0;
    for (int step = 0; step < 100000 && sent < bytes.size(); ++step) {
        const ssize_t taken =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (taken <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(taken);
    }
    return sent;
}

// A stream that never lets the server wait still lets a signal act within a second: the server
// runs under strace, which slows each of its calls down, and finds a backlog of a few MiB, written
// while it was stopped, which the client, sending all the time and reading the echo back on a
// thread of its own, keeps up: its receives are full and its sends never wait. SIGTERM then ends
// it while the stream goes on; a server that let the signals in only in its waits would end only
// once the stream stopped.
TEST(Unattended, ASignalActsWithinASecondDuringAStreamThatNeverLetsTheServerWait) {
    // A second for the program, and as much again for a loaded machine.
    constexpr milliseconds kActBound = seconds(2);
    const int port = testing_support::FreeTcpPort();
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    DetachedProgram tracer({"--listen", "127.0.0.1", "--port", std::to_string(port)},
                           {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null"}, out);
    close(out);
    std::optional<TcpClient> client = TcpClient::Connect(port, "", kStartWait);
    ASSERT_TRUE(client.has_value()) << tracer.Errors();
    const int fd = client->fd();
    const pid_t server = ChildOf(tracer.pid());
    ASSERT_GT(server, 0);
    std::string backlog;
    for (int chunk = 0; chunk < 900; ++chunk) {
        backlog += testing_support::PatternBytes(4095);
    }
    WriteWhileItIsStopped(server, fd, backlog);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> echoed{0};
    std::thread reader([&] {
        char buffer[65536];
        while (!stop.load()) {
            pollfd readable{fd, POLLIN, 0};
            if (poll(&readable, 1, 100) < 0) {
                return;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                return;
            }
            echoed += got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    });
    std::thread writer([&] {
        const std::string chunk = testing_support::PatternBytes(4095);
        while (!stop.load() && client->SendAll(chunk)) {
        }
    });
    kill(server, SIGCONT);
    // The stream is under way: a MiB has come back.
    const auto deadline = testing_support::waiting::Clock::now() + seconds(30);
    while (echoed.load() < 1024 * 1024 && testing_support::waiting::Clock::now() < deadline) {
        usleep(1000);
    }
    const bool streaming = echoed.load() >= 1024 * 1024;
    std::optional<milliseconds> took;
    if (streaming) {
        kill(server, SIGTERM);
        const auto sent = testing_support::waiting::Clock::now();
        while (testing_support::waiting::Clock::now() - sent < kActBound) {
            const char state = testing_support::ProcessState(server);
            if (state == 'Z' || state == '?') {
                took = std::chrono::duration_cast<milliseconds>(
                    testing_support::waiting::Clock::now() - sent);
                break;
            }
            usleep(1000);
        }
    }
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    reader.join();
    ASSERT_TRUE(streaming) << "no stream: " << echoed.load() << " bytes back\n" << tracer.Errors();
    ASSERT_TRUE(took.has_value()) << "still running " << kActBound.count()
                                  << " ms after SIGTERM, the stream going on";
    std::cout << "ended " << took->count() << " ms after SIGTERM during the stream\n";
    EXPECT_TRUE(tracer.WaitForEnd().has_value());
}

// The calls `strace -c` counted, by name: how many, and how many of them failed.
struct CallCount {
    long calls = 0;
    long errors = 0;
};

std::map<std::string, CallCount> ReadCallCounts(const std::string& summary) {
    std::map<std::string, CallCount> counts;
    std::istringstream lines(summary);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        // "% time, seconds, usecs/call, calls, [errors,] syscall"; the headings have no number.
        if ((fields.size() != 5 && fields.size() != 6) ||
            fields[3].find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        CallCount& count = counts[fields.back()];
        count.calls = std::atol(fields[3].c_str());
        count.errors = fields.size() == 6 ? std::atol(fields[4].c_str()) : 0;
    }
    return counts;
}

// Round trips, a stream, or round trips of a peer slower than the program: each message sent
// only once the server waits for it.
enum class Exchanges { kPingpong, kStream, kSlowPingpong };

// One run of the program under `strace -f -c`, standard output /dev/null or a file, serving one
// client that makes `rounds` exchanges: 16-byte round trips one after another (at once, or each
// once the server sleeps in its wait for the client's data), or a stream of 4095-byte chunks that
// a second thread reads back meanwhile. The counts of the whole run.
std::map<std::string, CallCount> CountRun(bool to_dev_null, Exchanges exchanges, int rounds,
                                          std::chrono::nanoseconds* serving) {
    testing_support::ScratchFolder folder;
    EXPECT_TRUE(folder.made());
    const int out = to_dev_null ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    const int port = testing_support::FreeTcpPort();
    const std::string summary = folder.File("summary");
    std::optional<DetachedProgram> tracer;
    tracer.emplace(
        std::vector<std::string>{"--listen", "127.0.0.1", "--port", std::to_string(port)},
        std::vector<std::string>{"/usr/bin/strace", "-f", "-c", "-o", summary}, out);
    if (out >= 0) {
        close(out);
    }
    std::optional<TcpClient> client = TcpClient::Connect(port, "", kStartWait);
    EXPECT_TRUE(client.has_value()) << tracer->Errors();
    if (!client.has_value()) {
        return {};
    }
    const pid_t server = ChildOf(tracer->pid());
    EXPECT_GT(server, 0);
    if (server <= 0) {
        return {};
    }
    const auto started = std::chrono::steady_clock::now();
    if (exchanges != Exchanges::kStream) {
        const std::string message(16, 'p');
        for (int round = 0; round < rounds && !::testing::Test::HasFailure(); ++round) {
            if (exchanges == Exchanges::kSlowPingpong) {
                // The server in its wait for the client's data, however slowly a loaded machine
                // brings it there: within 10 s, and at most a bounded number of looks.
                const auto by = std::chrono::steady_clock::now() + seconds(10);
                bool waits = false;
                for (int step = 0; step < testing_support::waiting::kMaxLoopSteps && !waits &&
                                   std::chrono::steady_clock::now() < by;
                     ++step) {
                    waits = testing_support::WaitsForDataOn(server).rfind("socket:", 0) == 0;
                    if (!waits) {
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                }
                EXPECT_TRUE(waits) << "the server never waited for round " << round;
                if (!waits) {
                    break;
                }
            }
            ExpectEchoed(*client, message);
        }
    } else {
        // The stream is written whole while the server is stopped: it fits the sockets'
        // buffers. What they do not take is sent after the continue.
        std::string stream;
        for (int round = 0; round < rounds; ++round) {
            stream += testing_support::PatternBytes(4095);
        }
        const std::size_t sent = WriteWhileItIsStopped(server, client->fd(), stream);
        std::optional<std::string> back;
        std::thread reader([&] { back = client->ReceiveExactly(stream.size(), seconds(60)); });
        kill(server, SIGCONT);
        if (sent < stream.size()) {
            client->SendAll(std::string_view(stream).substr(sent));
        }
        reader.join();
        EXPECT_TRUE(back == stream) << "the stream's echo differs";
    }
    *serving = std::chrono::steady_clock::now() - started;
    // The client stays connected: the server is waiting for its data when SIGTERM ends it, at the
    // same point of its run in every run.
    kill(server, SIGTERM);
    EXPECT_TRUE(tracer->WaitForEnd().has_value()) << "still running";
    client->Close();
    return ReadCallCounts(ReadWholeFile(summary));
}

struct CountCase {
    const char* name;
    bool to_dev_null;
    Exchanges exchanges;
    double budget;  // system calls per exchange
};

void PrintTo(const CountCase& count_case, std::ostream* out) {
    *out << count_case.name;
}

class SystemCallCountTest : public ::testing::TestWithParam<CountCase> {};

// The system calls of an exchange, counted: a round trip makes the wait, the receive, the send
// and one write of the log, or less where its receive is tried before the wait and finds its
// data; a stream, whose receives are tried before the wait while the last one filled its buffer,
// at most 3.2 calls an exchange. A peer slower than the program, whose data is never there before
// the wait, costs no try in vain per round trip, only a few in all. No exchange changes the signal
// mask or asks a socket for its options. Two runs, of few exchanges and of many, told apart: what
// the start and the end cost is the same in both. A count is no time: it holds on any machine.
TEST_P(SystemCallCountTest, AnExchangeStaysWithinItsSystemCalls) {
    if (SERWER_ECHO_SANITIZED) {
        GTEST_SKIP() << "a sanitizer's runtime makes calls of its own; the release build ships";
    }
    const CountCase& c = GetParam();
    constexpr int kFew = 100;
    // A stream of 700 chunks, 2.9 MB, fits the sockets' buffers (see CountRun).
    const int kMany = c.exchanges == Exchanges::kStream ? 700 : 1100;
    std::chrono::nanoseconds serving_few{};
    std::chrono::nanoseconds serving_many{};
    const std::map<std::string, CallCount> few =
        CountRun(c.to_dev_null, c.exchanges, kFew, &serving_few);
    const std::map<std::string, CallCount> many =
        CountRun(c.to_dev_null, c.exchanges, kMany, &serving_many);
    ASSERT_FALSE(HasFailure());
    const auto more = [&](const std::string& call) {
        const auto of = [&](const std::map<std::string, CallCount>& counts) {
            const auto found = counts.find(call);
            return found == counts.end() ? CallCount{} : found->second;
        };
        return CallCount{of(many).calls - of(few).calls, of(many).errors - of(few).errors};
    };
    // Each exchange is one receive that brought data.
    const long exchanges = more("recvfrom").calls - more("recvfrom").errors;
    ASSERT_GE(exchanges, kMany - kFew);
    const long calls = more("total").calls;
    std::cout << c.name << ": " << calls << " system calls over " << exchanges
              << " exchanges more\n";
    // Slack for what may differ between two runs: an interrupted call; the receives tried before
    // the wait in vain that no try has paid for, the 8 a connection starts with and one for each
    // doubling of the receives without credit (11 over 1,100 receives).
    constexpr double kSlack = 24;
    // Receives that never need to wait let the signals act with a wait of no time once in each
    // kLongestUnwaitedNs: a call a quarter of a second, however slowly strace and a loaded
    // machine let the run go (the longer run's time, which holds the shorter one's).
    const double signal_waits =
        1 + static_cast<double>(serving_many.count()) / terminal::kLongestUnwaitedNs;
    // A client that answers at once may find the short run's receives tried and its waits saved
    // (3 calls a round trip) and the long run's not (4): the difference of the two runs then holds
    // up to one call more for each round trip of the short run.
    const double saved_in_the_short_run = c.exchanges == Exchanges::kPingpong ? kFew : 0;
    EXPECT_LE(static_cast<double>(calls), c.budget * static_cast<double>(exchanges) + kSlack +
                                              signal_waits + saved_in_the_short_run)
        << calls << " calls for " << exchanges << " exchanges, served in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(serving_many).count() << " ms";
    EXPECT_EQ(more("rt_sigprocmask").calls, 0);
    EXPECT_EQ(more("getsockopt").calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Unattended, SystemCallCountTest,
    ::testing::Values(CountCase{"pingpong_to_dev_null", true, Exchanges::kPingpong, 4.0},
                      CountCase{"pingpong_to_a_file", false, Exchanges::kPingpong, 4.0},
                      CountCase{"slow_pingpong_to_dev_null", true, Exchanges::kSlowPingpong, 4.0},
                      CountCase{"stream_to_dev_null", true, Exchanges::kStream, 3.2},
                      CountCase{"stream_to_a_file", false, Exchanges::kStream, 3.2}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

}  // namespace
