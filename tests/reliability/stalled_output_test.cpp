// Standard output that takes nothing: a pipe nobody reads, a stream socket that stalls as a
// journal's does, a terminal whose screen nobody reads. However long the write would wait, a
// signal that ends the program ends it by that signal within the bound, and the terminal's mode
// comes back; Ctrl+Z stops it, `fg` lets it go on, and the log's rows pending at the stop reach
// the pipe once it is read. Each stalled output is filled by the test itself before the program
// writes to it (the terminal's by a client that streams while the screen is not read). The same
// holds however the program was started: as another user (nobody, through setpriv, which keeps
// the PID the test started), to whom the root's pipe or terminal it was given cannot be opened
// anew, and with /proc unmounted, where nothing can be opened anew through /proc/self/fd.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// How soon a signal must have acted once sent (its margin over the program's own bound:
// reliability_support.h).
constexpr milliseconds kActBound = kSignalActsWithin;

// How the program is started: as the test's user (root, in ./test), as the user nobody (setpriv:
// what root gave it as standard output cannot be opened by nobody, EACCES), or in a mount
// namespace of its own with /proc unmounted (ENOENT).
enum class Start { kAsIs, kAsNobody, kWithoutProc };

// Why a way of starting cannot be tried here; empty when it can.
std::string CannotStart(Start start) {
    if (start == Start::kAsIs) {
        return "";
    }
    if (geteuid() != 0) {
        return "needs root: to start the program as the user nobody, or to unmount /proc";
    }
    if (start == Start::kWithoutProc) {
        if (SERWER_ECHO_SANITIZED) {
            return "without /proc the sanitizers' runtime fails at the program's end";
        }
        static const bool namespaces =
            std::system("/usr/bin/unshare --mount /bin/true >/dev/null 2>&1") == 0;
        if (!namespaces) {
            return "no mount namespace of its own can be made here (unshare --mount)";
        }
    }
    return "";
}

// A copy of the program in a folder that the user nobody can reach, which the build's folder
// (a clone in a home folder) may not be; removed when the test program ends.
const std::string& ProgramNobodyCanRun() {
    static const ScratchFolder folder;
    static const std::string copy = [] {
        const std::string path = folder.File("serwer-echo");
        std::error_code error;
        if (!folder.made() || chmod(folder.path().c_str(), 0755) != 0 ||
            !std::filesystem::copy_file(ProgramPath(), path, error) ||
            chmod(path.c_str(), 0755) != 0) {
            return std::string();
        }
        return path;
    }();
    return copy;
}

// The program's file as the process runs it, started in that way.
std::string ProgramFile(Start start) {
    return start == Start::kAsNobody ? ProgramNobodyCanRun() : std::string(ProgramPath());
}

// The command that starts the program, in that way, with the arguments; each launcher executes
// the next program in its own process, so the PID started is the program's.
std::vector<std::string> StartCommand(Start start, const std::vector<std::string>& arguments) {
    std::vector<std::string> command;
    switch (start) {
        case Start::kAsIs:
            command = {ProgramPath()};
            break;
        case Start::kAsNobody:
            command = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                       ProgramNobodyCanRun()};
            break;
        case Start::kWithoutProc:
            command = {"/usr/bin/unshare",
                       "--mount",
                       "/bin/sh",
                       "-c",
                       "umount -l /proc && exec \"$0\" \"$@\"",
                       ProgramPath()};
            break;
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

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

// An output that is full: its reader is the test's, and reads only when told. It has a path,
// so that the program under a terminal gets it from the shell's redirection.
class FullOutput {
  public:
    virtual ~FullOutput() {
        if (reader_ >= 0) {
            close(reader_);
        }
    }
    FullOutput(const FullOutput&) = delete;
    FullOutput& operator=(const FullOutput&) = delete;

    const std::string& path() const {
        return path_;
    }
    // A descriptor that writes to it, for a program started without a shell.
    virtual int OpenForWriting() const = 0;
    // Reads, while the terminal is pumped, until what came holds `text`.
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

  protected:
    FullOutput() = default;

    std::string path_;
    int reader_ = -1;

  private:
    std::string read_;
};

// A named pipe, full, in a folder of the test's own.
class FullPipe : public FullOutput {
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
    int OpenForWriting() const override {
        return open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    }

  private:
    ScratchFolder folder_;
};

// A pseudo-terminal that is nobody's controlling terminal, whose screen is not read: the test
// holds its master side. A terminal's driver makes room on its own for a while after it seemed
// full, so the program fills it itself, by a client that streams.
class UnreadTerminal : public FullOutput {
  public:
    UnreadTerminal() {
        reader_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        char name[128];
        if (reader_ < 0 || grantpt(reader_) != 0 || unlockpt(reader_) != 0 ||
            ptsname_r(reader_, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        path_ = name;
    }
    int OpenForWriting() const override {
        return open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
};

// Waits until `ready` says so, at most 20 s; `pump` reads the terminal meanwhile when given.
bool WaitUntil(const std::function<bool()>& ready, TerminalSession* pump) {
    const Clock::time_point deadline = Clock::now() + seconds(20);
    for (int step = 0; step < 100000 && Clock::now() < deadline; ++step) {
        if (ready()) {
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

// Waits until the process runs the program's file, past its launchers.
bool WaitUntilItRuns(pid_t pid, const std::string& file, TerminalSession* pump = nullptr) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return WaitUntil(
        [&] {
            char target[4096];
            const ssize_t length = readlink(link.c_str(), target, sizeof target);
            return length > 0 && std::string(target, static_cast<std::size_t>(length)) == file;
        },
        pump);
}

// Waits until the process sleeps, as it does in the write nobody takes.
bool WaitUntilAsleep(pid_t pid, TerminalSession* pump = nullptr) {
    return WaitUntil([&] { return ProcessState(pid) == 'S'; }, pump);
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

// The program in a session of its own with no terminal, as a service manager starts it, by the
// command given: standard output `out`, standard error `errors` (/dev/null when -1).
class Detached {
  public:
    Detached(int out, int errors, const std::vector<std::string>& command) {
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
        std::vector<std::string> copies = command;
        std::vector<char*> argv;
        for (std::string& argument : copies) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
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

// kPipe is a pipe, kFifo a named one, kOtherTerminal a pseudo-terminal that is not the
// program's controlling terminal.
// Has the program fill its screen itself: a client streams, reading none of its echo, until the
// terminal has taken all it can and the program waits to write more. The client, to be kept open
// while the screen is full; none when it cannot connect.
std::optional<RawClient> StreamUntilTheScreenIsFull(int port, pid_t program) {
    std::optional<TcpClient> listening = TcpClient::Connect(port, "", seconds(30));
    if (!listening.has_value()) {
        return std::nullopt;
    }
    listening->Close();
    std::optional<RawClient> client = RawClient::StartConnect(port, "127.0.0.1");
    if (!client.has_value() || !client->WaitConnected(seconds(10))) {
        return std::nullopt;
    }
    // Stuck once the program waits for room on its terminal (a /dev/ name), not on the client.
    client->FillUntilStuck(512 * 1024, 27, program, "/dev/");
    return client;
}

enum class Stall {
    kPipeUnderTerminal,
    kPipe,
    kFifo,
    kStreamSocket,
    kErrorsPipeAtTheEnd,
    kOtherTerminal,
    kTerminal
};

struct StalledEnd {
    std::string name;
    Stall stall;
    Start start;
    int signal_number;
};

void PrintTo(const StalledEnd& c, std::ostream* out) {
    *out << c.name;
}

struct StalledOutput {
    const char* name;
    Stall stall;
    Start start = Start::kAsIs;
};

// Each of the four ending signals with each of the stalled outputs.
std::vector<StalledEnd> EndsFor(std::initializer_list<StalledOutput> outputs) {
    struct Ending {
        const char* name;
        int signal_number;
    };
    static const Ending endings[] = {
        {"sigterm", SIGTERM}, {"sigint", SIGINT}, {"sighup", SIGHUP}, {"sigquit", SIGQUIT}};
    std::vector<StalledEnd> cases;
    for (const StalledOutput& output : outputs) {
        for (const Ending& ending : endings) {
            cases.push_back({std::string(output.name) + "_" + ending.name, output.stall,
                             output.start, ending.signal_number});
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

// A program without a terminal whose output takes nothing: standard output a full pipe, named
// pipe, stream socket or pseudo-terminal, or, at the end without a terminal (the port is taken,
// and the restart prompt needs a key), standard error a full pipe.
TEST_P(StalledOutputEndTest, WithoutATerminalTheSignalEndsItInTime) {
    const StalledEnd& c = GetParam();
    if (const std::string reason = CannotStart(c.start); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const int port = testing_support::FreeTcpPort();
    std::optional<testing_support::HeldPort> taken;
    std::optional<FullPipe> fifo;
    std::optional<UnreadTerminal> terminal;
    int out = -1;
    int errors = -1;
    int kept = -1;  // the end the program does not get, kept open and unread
    if (c.stall == Stall::kFifo) {
        fifo.emplace();
        out = fifo->OpenForWriting();
    } else if (c.stall == Stall::kOtherTerminal) {
        terminal.emplace();
        out = terminal->OpenForWriting();
    } else if (c.stall == Stall::kStreamSocket) {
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
    ASSERT_GE(out, 0);
    Detached program(out, errors, StartCommand(c.start, {"--port", std::to_string(port)}));
    close(out);
    if (errors >= 0) {
        close(errors);
    }
    ASSERT_GT(program.pid(), 0);
    ASSERT_TRUE(WaitUntilItRuns(program.pid(), ProgramFile(c.start)));
    std::optional<RawClient> client;
    if (c.stall == Stall::kOtherTerminal) {
        client = StreamUntilTheScreenIsFull(port, program.pid());
        ASSERT_TRUE(client.has_value());
    }
    ASSERT_TRUE(WaitUntilAsleep(program.pid()));

    ASSERT_EQ(kill(program.pid(), c.signal_number), 0);
    const std::optional<milliseconds> took = TimeToEnd(program.pid(), kActBound);
    if (kept >= 0) {
        close(kept);
    }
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
        // The screen is not read from here on.
        client = StreamUntilTheScreenIsFull(port, session->pid());
        ASSERT_TRUE(client.has_value());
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
                         ::testing::ValuesIn(EndsFor({
                             {"pipe", Stall::kPipe},
                             {"stream_socket", Stall::kStreamSocket},
                             {"errors_pipe_at_the_end", Stall::kErrorsPipeAtTheEnd},
                             {"pipe_as_nobody", Stall::kPipe, Start::kAsNobody},
                             {"fifo_as_nobody", Stall::kFifo, Start::kAsNobody},
                             {"terminal_as_nobody", Stall::kOtherTerminal, Start::kAsNobody},
                             {"errors_pipe_at_the_end_as_nobody", Stall::kErrorsPipeAtTheEnd,
                              Start::kAsNobody},
                             {"pipe_without_proc", Stall::kPipe, Start::kWithoutProc},
                             {"fifo_without_proc", Stall::kFifo, Start::kWithoutProc},
                             {"terminal_without_proc", Stall::kOtherTerminal, Start::kWithoutProc},
                         })),
                         NameOf);

INSTANTIATE_TEST_SUITE_P(Stalls, StalledTerminalEndTest,
                         ::testing::ValuesIn(EndsFor({{"pipe", Stall::kPipeUnderTerminal},
                                                      {"terminal", Stall::kTerminal}})),
                         NameOf);

// What the program wrote after the test's filler, for a failure's message.
std::string AfterTheFiller(const std::string& read) {
    const std::size_t start = read.find_first_not_of('F');
    return start == std::string::npos ? std::string() : read.substr(start);
}

// Ctrl+Z while standard output's write waits: on a full named pipe (the log), or on a full
// pseudo-terminal that is not the program's own (the screen of standard output), whichever way
// the program was started.
struct StalledStop {
    const char* name;
    bool terminal;  // the pseudo-terminal, not the named pipe
    Start start;
};

void PrintTo(const StalledStop& c, std::ostream* out) {
    *out << c.name;
}

class StalledOutputStopTest : public ::testing::TestWithParam<StalledStop> {};

// The program stops in time, `fg` lets it go on, and the rows it had pending at the stop reach
// the output once it is read; it then serves.
TEST_P(StalledOutputStopTest, CtrlZStopsItInTimeAndThePendingRowsFollowTheContinue) {
    const StalledStop& c = GetParam();
    if (const std::string reason = CannotStart(c.start); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    std::optional<FullPipe> pipe;
    std::optional<UnreadTerminal> other_terminal;
    FullOutput* output = nullptr;
    if (c.terminal) {
        output = &other_terminal.emplace();
    } else {
        output = &pipe.emplace();
    }
    const int port = testing_support::FreeTcpPort();
    // The host's job is ended by its session once the host has gone, pass or fail.
    testing_support::Leftovers job;
    std::vector<std::string> command = {
        JOB_HOST_PROGRAM, "/bin/sh", "-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh",
        output->path()};
    for (const std::string& part :
         StartCommand(c.start, {"--listen", "127.0.0.1", "--port", std::to_string(port)})) {
        command.push_back(part);
    }
    TerminalSession session(command);
    job.AddSession(session.pid());
    ASSERT_TRUE(session.WaitFor([&] { return JobPid(session) > 0; }));
    const pid_t server = JobPid(session);
    ASSERT_TRUE(WaitUntilItRuns(server, ProgramFile(c.start), &session));
    std::optional<RawClient> streaming;
    if (c.terminal) {
        streaming = StreamUntilTheScreenIsFull(port, server);
        ASSERT_TRUE(streaming.has_value());
    }
    ASSERT_TRUE(WaitUntilAsleep(server, &session));

    session.Type("\x1a");
    const Clock::time_point typed = Clock::now();
    ASSERT_TRUE(session.WaitFor([&] { return ProcessState(server) == 'T'; }, kActBound))
        << "not stopped " << kActBound.count() << " ms after Ctrl+Z";
    std::cout << c.name << ": stopped "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - typed).count()
              << " ms after Ctrl+Z\n";
    ASSERT_TRUE(session.WaitForText("JOB STOPPED"));

    session.Signal(SIGUSR1);  // the host's `fg`
    ASSERT_TRUE(session.WaitFor([&] { return ProcessState(server) != 'T'; }));
    if (c.terminal) {
        // The streaming client goes; what the program still had to show of it reaches the
        // terminal as it is read, up to the end of that connection.
        streaming->Reset();
        EXPECT_TRUE(output->ReadUntil(
            session, "Po\u0142\u0105czenie z klientem zosta\u0142o zerwane!", seconds(20)));
    } else {
        // The rows pending at the stop: the library's, and the port as the field shows it.
        EXPECT_TRUE(
            output->ReadUntil(session, "\n" + LogPortRow(std::to_string(port)) + "\n", seconds(10)))
            << AfterTheFiller(output->read());
        EXPECT_NE(output->read().find("Biblioteka Winsock za\u0142adowana!\n"), std::string::npos);
    }
    std::optional<TcpClient> client = TcpClient::Connect(port);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->SendAll("po wznowieniu"));
    EXPECT_EQ(client->ReceiveExactly(13), "po wznowieniu");
    EXPECT_TRUE(output->ReadUntil(session, "po wznowieniu", seconds(10)))
        << AfterTheFiller(output->read());
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledOutputStopTest,
    ::testing::Values(StalledStop{"fifo", false, Start::kAsIs},
                      StalledStop{"fifo_as_nobody", false, Start::kAsNobody},
                      StalledStop{"fifo_without_proc", false, Start::kWithoutProc},
                      StalledStop{"other_terminal_as_nobody", true, Start::kAsNobody}),
    [](const ::testing::TestParamInfo<StalledStop>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
