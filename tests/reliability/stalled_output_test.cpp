// Standard output that takes nothing: a pipe nobody reads, a stream socket that stalls as a
// journal's does, a terminal whose screen nobody reads. However long the write would wait, a
// signal that ends the program ends it by that signal within the bound, and the terminal's mode
// comes back; Ctrl+Z stops it, `fg` lets it go on, and the log's rows pending at the stop reach
// the pipe once it is read. Each stalled output is filled by the test itself before the program
// writes to it (the terminal's by a client that streams while the screen is not read).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "reliability_support.h"
#include "support/leftovers.h"
#include "support/tcp_client.h"

extern char** environ;

namespace reliability {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// How soon a signal must have acted once sent.
constexpr milliseconds kActBound = seconds(2);

// A SIGQUIT ends the program with a core dump: none is made.
void MakeNoCoreFiles() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Writes to `fd` (a pipe, or a stream socket with `as_socket`) until it takes no more, without
// ever blocking: the descriptor's own description is left blocking for the program.
void FillUp(int fd, bool as_socket) {
    const std::string block(4096, 'F');
    for (int step = 0; step < 100000; ++step) {
        const ssize_t taken = as_socket ? send(fd, block.data(), block.size(), MSG_DONTWAIT)
                                        : write(fd, block.data(), block.size());
        if (taken <= 0) {
            return;
        }
    }
}

// A named pipe that is full: its reader is the test's, and reads only when told. Named, so that
// the program under a terminal opens it from the shell's redirection.
class FullPipe {
  public:
    FullPipe() {
        path_ = folder_.File("log");
        if (!folder_.made() || mkfifo(path_.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo " << path_;
            return;
        }
        reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int filler = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        FillUp(filler, false);
        close(filler);
    }
    ~FullPipe() {
        close(reader_);
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    const std::string& path() const {
        return path_;
    }
    // Reads the pipe, while the terminal is pumped, until what came holds `text`.
    bool ReadUntil(TerminalSession& session, const std::string& text, milliseconds timeout) {
        const Clock::time_point deadline = Clock::now() + timeout;
        char buffer[65536];
        for (int step = 0; step < 100000 && Clock::now() < deadline; ++step) {
            const ssize_t got = ::read(reader_, buffer, sizeof buffer);
            if (got > 0) {
                read_.append(buffer, static_cast<std::size_t>(got));
            }
            if (read_.find(text) != std::string::npos) {
                return true;
            }
            session.Pump(milliseconds(5));
        }
        return false;
    }
    const std::string& read() const {
        return read_;
    }

  private:
    ScratchFolder folder_;
    std::string path_;
    int reader_ = -1;
    std::string read_;
};

// Waits until the process sleeps, as it does in the write nobody takes; `pump` reads the terminal
// meanwhile when given.
bool WaitUntilAsleep(pid_t pid, TerminalSession* pump = nullptr) {
    const Clock::time_point deadline = Clock::now() + seconds(20);
    for (int step = 0; step < 100000 && Clock::now() < deadline; ++step) {
        if (ProcessState(pid) == 'S') {
            return true;
        }
        if (pump != nullptr) {
            pump->Pump(milliseconds(5));
        } else {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    return false;
}

// Waits, reading nothing, until the process has ended (a zombie not yet reaped); how long it
// took, or nothing once `bound` has passed.
std::optional<milliseconds> TimeToEnd(pid_t pid, milliseconds bound) {
    const Clock::time_point sent = Clock::now();
    for (int step = 0; step < 100000; ++step) {
        const char state = ProcessState(pid);
        if (state == 'Z' || state == '?') {
            return std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
        }
        if (Clock::now() - sent > bound) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return std::nullopt;
}

// The program in a session of its own with no terminal, as a service manager starts it:
// standard output `out`, standard error `errors` (/dev/null when -1).
class Detached {
  public:
    Detached(int out, int errors, const std::vector<std::string>& arguments) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        if (errors >= 0) {
            posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
            sigaddset(&defaults, signal_number);
        }
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
        std::string program = ProgramPath();
        std::vector<std::string> copies = arguments;
        std::vector<char*> argv{program.data()};
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Detached() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

    pid_t pid() const {
        return pid_;
    }
    // How it ended, once TimeToEnd has seen it end.
    int Reap() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
};

enum class Stall { kPipeUnderTerminal, kPipe, kStreamSocket, kErrorsPipeAtTheEnd, kTerminal };

struct StalledEnd {
    std::string name;
    Stall stall;
    int signal_number;
};

void PrintTo(const StalledEnd& c, std::ostream* out) {
    *out << c.name;
}

// Each of the four ending signals with each of the stalls.
std::vector<StalledEnd> EndsFor(std::initializer_list<std::pair<const char*, Stall>> stalls) {
    struct Ending {
        const char* name;
        int signal_number;
    };
    static const Ending endings[] = {
        {"sigterm", SIGTERM}, {"sigint", SIGINT}, {"sighup", SIGHUP}, {"sigquit", SIGQUIT}};
    std::vector<StalledEnd> cases;
    for (const auto& [name, stall] : stalls) {
        for (const Ending& ending : endings) {
            cases.push_back({std::string(name) + "_" + ending.name, stall, ending.signal_number});
        }
    }
    return cases;
}

std::string NameOf(const ::testing::TestParamInfo<StalledEnd>& info) {
    return info.param.name;
}

class StalledOutputEndTest : public ::testing::TestWithParam<StalledEnd> {
  protected:
    static void SetUpTestSuite() {
        MakeNoCoreFiles();
    }
};

class StalledTerminalEndTest : public StalledOutputEndTest {};

// A program without a terminal whose output takes nothing: standard output a full pipe or a full
// stream socket, or, at the end without a terminal (the port is taken, and the restart prompt
// needs a key), standard error a full pipe.
TEST_P(StalledOutputEndTest, WithoutATerminalTheSignalEndsItInTime) {
    const StalledEnd& c = GetParam();
    const int port = testing_support::FreeTcpPort();
    std::optional<testing_support::HeldPort> taken;
    int out = -1;
    int errors = -1;
    int kept = -1;  // the end the program does not get, kept open and unread
    if (c.stall == Stall::kStreamSocket) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        out = ends[0];
        kept = ends[1];
        FillUp(out, true);
    } else {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        kept = ends[0];
        const int filler = open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(),
                                O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        FillUp(filler, false);
        close(filler);
        if (c.stall == Stall::kErrorsPipeAtTheEnd) {
            errors = ends[1];
            out = open("/dev/null", O_WRONLY | O_CLOEXEC);
            taken.emplace(port);
            ASSERT_TRUE(taken->listening());
        } else {
            out = ends[1];
        }
    }
    Detached program(out, errors, {"--port", std::to_string(port)});
    close(out);
    if (errors >= 0) {
        close(errors);
    }
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(WaitUntilAsleep(program.pid()));

    ASSERT_EQ(kill(program.pid(), c.signal_number), 0);
    const std::optional<milliseconds> took = TimeToEnd(program.pid(), kActBound);
    close(kept);
    ASSERT_TRUE(took.has_value()) << "still running " << kActBound.count()
                                  << " ms after the signal";
    std::cout << c.name << ": ended " << took->count() << " ms after the signal\n";
    const int status = program.Reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
        << "not ended by the signal itself: " << status;
}

// Under a terminal: standard output a full pipe, or the terminal itself with nobody reading its
// screen. The mode the terminal was found in comes back too.
TEST_P(StalledTerminalEndTest, UnderATerminalTheSignalEndsItInTimeAndTheModeComesBack) {
    const StalledEnd& c = GetParam();
    TerminalSession untouched({"/bin/sh", "-c", "sleep 30"});
    const termios before = untouched.SlaveMode();
    const int port = testing_support::FreeTcpPort();
    std::optional<FullPipe> pipe;
    std::optional<TerminalSession> session;
    std::optional<RawClient> client;
    if (c.stall == Stall::kPipeUnderTerminal) {
        pipe.emplace();
        session.emplace(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --port \"$1\" > \"$2\"",
                                     ProgramPath(), std::to_string(port), pipe->path()});
        ASSERT_TRUE(WaitUntilAsleep(session->pid(), &*session));
    } else {
        session.emplace(std::vector<std::string>{ProgramPath(), "--port", std::to_string(port)});
        // The screen is not read from here on: a client streams until the terminal has taken
        // all it can and the program waits to write more.
        std::optional<TcpClient> listening = TcpClient::Connect(port, "", seconds(30));
        ASSERT_TRUE(listening.has_value());
        listening->Close();
        client = RawClient::StartConnect(port, "127.0.0.1");
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(client->WaitConnected(seconds(10)));
        client->FillUntilStuck(512 * 1024, 27);
        ASSERT_TRUE(WaitUntilAsleep(session->pid()));
    }

    session->Signal(c.signal_number);
    const std::optional<milliseconds> took = TimeToEnd(session->pid(), kActBound);
    ASSERT_TRUE(took.has_value()) << "still running " << kActBound.count()
                                  << " ms after the signal";
    std::cout << c.name << ": ended " << took->count() << " ms after the signal\n";
    EXPECT_EQ(session->WaitForExit(seconds(10)), 128 + c.signal_number);
    const termios after = session->SlaveMode();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledOutputEndTest,
                         ::testing::ValuesIn(EndsFor({{"pipe", Stall::kPipe},
                                                      {"stream_socket", Stall::kStreamSocket},
                                                      {"errors_pipe_at_the_end",
                                                       Stall::kErrorsPipeAtTheEnd}})),
                         NameOf);

INSTANTIATE_TEST_SUITE_P(Stalls, StalledTerminalEndTest,
                         ::testing::ValuesIn(EndsFor({{"pipe", Stall::kPipeUnderTerminal},
                                                      {"terminal", Stall::kTerminal}})),
                         NameOf);

// The pid the job host reports for its job; -1 until it has.
pid_t JobPid(const TerminalSession& session) {
    const std::string& raw = session.RawOutput();
    const std::size_t at = raw.find("JOB PID ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(raw.c_str() + at + 8));
}

// Ctrl+Z while the log's write waits on a full pipe: the program stops in time, `fg` lets it go
// on, and the rows it had pending at the stop reach the pipe once it is read; it then serves.
TEST(StalledOutputStopTest, CtrlZStopsItInTimeAndThePendingRowsFollowTheContinue) {
    FullPipe pipe;
    const int port = testing_support::FreeTcpPort();
    // The host's job is ended by its session once the host has gone, pass or fail.
    testing_support::Leftovers job;
    TerminalSession session(std::vector<std::string>{
        JOB_HOST_PROGRAM, "/bin/sh", "-c", "exec \"$0\" --listen 127.0.0.1 --port \"$1\" > \"$2\"",
        ProgramPath(), std::to_string(port), pipe.path()});
    job.AddSession(session.pid());
    ASSERT_TRUE(session.WaitFor([&] { return JobPid(session) > 0; }));
    const pid_t server = JobPid(session);
    ASSERT_TRUE(WaitUntilAsleep(server, &session));

    session.Type("\x1a");
    const Clock::time_point typed = Clock::now();
    ASSERT_TRUE(session.WaitFor([&] { return ProcessState(server) == 'T'; }, kActBound))
        << "not stopped " << kActBound.count() << " ms after Ctrl+Z";
    std::cout << "stopped "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - typed).count()
              << " ms after Ctrl+Z\n";
    ASSERT_TRUE(session.WaitForText("JOB STOPPED"));

    session.Signal(SIGUSR1);  // the host's `fg`
    ASSERT_TRUE(session.WaitFor([&] { return ProcessState(server) != 'T'; }));
    // The rows pending at the stop: the library's, and the port as the field shows it.
    EXPECT_TRUE(
        pipe.ReadUntil(session, "\n" + LogPortRow(std::to_string(port)) + "\n", seconds(10)))
        << pipe.read().substr(pipe.read().find_first_not_of('F'));
    EXPECT_NE(pipe.read().find("Biblioteka Winsock za\u0142adowana!\n"), std::string::npos);
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll("po wznowieniu"));
    EXPECT_EQ(client->ReceiveExactly(13), "po wznowieniu");
    EXPECT_TRUE(pipe.ReadUntil(session, "po wznowieniu\n", seconds(10)));
}

}  // namespace
}  // namespace reliability
