// The program started as a script or a service starts it: in a session of its own with no
// terminal (setsid), standard input /dev/null, standard output a file, the port on the command
// line. It serves, its log is whole when it ends, SIGTERM (SIGINT, SIGHUP) ends it as the signal
// does, and where it would need a key (the restart prompt) it ends with status 1 and its line.
// The listening address keeps it to the one address asked for.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/files.h"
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
    // error into files of a scratch folder.
    explicit DetachedProgram(const std::vector<std::string>& arguments) {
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
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
        std::vector<std::string> copies = arguments;
        std::string program = testing_support::ProgramPath();
        std::vector<char*> argv{program.data()};
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << program;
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
    EXPECT_NE(log.find("\n" + std::to_string(port) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Rozpocz\u0119to oczekiwanie na po\u0142\u0105czenie..."), std::string::npos)
        << log;
    EXPECT_NE(log.find("first client\n"), std::string::npos) << log;
    EXPECT_NE(log.find("second client\n"), std::string::npos) << log;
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
    EXPECT_EQ(server.Errors(), kNoTerminalLine);
    const std::string log = server.Log();
    EXPECT_NE(log.find("Funkcja accept() zako\u0144czona b\u0142\u0119dem nr [10024]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Biblioteka Winsock wy\u0142adowana!"), std::string::npos) << log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << "the log's last row is ended";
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

}  // namespace
