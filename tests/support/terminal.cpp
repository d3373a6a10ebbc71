// The pty session: a child under a pseudo-terminal, its screen kept by libvterm.
#include "terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "support/utf8.h"
#include "support/waiting.h"

// Runs a program on a pseudo-terminal and keeps both its raw output and the screen that output
// would draw. The constructor prepares everything, forks, and learns through a pipe whether the
// program was really executed. Afterwards DrainMaster moves output into raw_output_ and into
// libvterm, whose answers to terminal queries go back through WriteToMaster; the screen methods
// read libvterm's cells. There is no background thread, so the screen moves on only while a call
// such as Pump, WaitFor or WaitForExit reads the master. output_closed_ stops reading for good,
// and exit_status_ marks the child as reaped.
extern char** environ;

namespace testing_support {
namespace {

using namespace waiting;

// Returns the palette index, -1 for the terminal's default colour and -2 for any other colour. The
// default is tested first because libvterm marks it with a flag beside the colour's type, so a
// default colour can also carry a value.
int ColorIndex(const VTermColor& color, bool background) {
    if (background ? VTERM_COLOR_IS_DEFAULT_BG(&color) : VTERM_COLOR_IS_DEFAULT_FG(&color)) {
        return -1;
    }
    if (VTERM_COLOR_IS_INDEXED(&color))
        return color.indexed.idx;
    return -2;
}

std::string NameOf(const std::string& entry) {
    // An entry without '=' counts as a name as a whole, since substr accepts npos as the length.
    return entry.substr(0, entry.find('='));
}

// The child's environment: ours, minus what would mislead it about the terminal, plus TERM,
// a UTF-8 locale when none is set, and the caller's entries (which win).
std::vector<std::string> BuildEnvironment(const std::vector<std::string>& extra) {
    // Inherited variables with these names are left out. COLUMNS and LINES could overrule the real
    // size of the pty in programs that consult them, and the caller's names are added so that an
    // inherited value does not stand beside the new one.
    std::vector<std::string> overridden = {"TERM", "COLUMNS", "LINES"};
    for (const std::string& entry : extra)
        overridden.push_back(NameOf(entry));

    std::vector<std::string> env;
    bool has_locale = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = NameOf(entry);
        if (std::find(overridden.begin(), overridden.end(), name) != overridden.end())
            continue;
        // Only inherited entries that are kept count here; the caller's own are checked in the
        // loop below. The default locale is added when neither has one.
        if (name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE")
            has_locale = true;
        env.push_back(entry);
    }
    bool has_terminal_type = false;
    for (const std::string& entry : extra) {
        std::string name = NameOf(entry);
        if (name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE")
            has_locale = true;
        if (name == "TERM")
            has_terminal_type = true;
    }
    if (!has_terminal_type)
        env.push_back("TERM=xterm-256color");
    if (!has_locale)
        env.push_back("LANG=C.UTF-8");
    for (const std::string& entry : extra)
        env.push_back(entry);
    return env;
}

// What went wrong in the child before exec, sent back through a close-on-exec pipe.
struct ChildFailure {
    int stage;
    int error;
};

// Counting starts at 1, so a zeroed ChildFailure names none of the stages.
enum ChildStage { kStageDevNull = 1, kStageChdir, kStageRlimit, kStageExec };

const char* StageName(int stage) {
    switch (stage) {
        case kStageDevNull:
            return "redirecting stdout to /dev/null";
        case kStageChdir:
            return "chdir";
        case kStageRlimit:
            return "setrlimit(RLIMIT_NOFILE)";
        case kStageExec:
            return "execve";
    }
    return "child setup";
}

[[noreturn]] void FailInChild(int report_fd, int stage) {
    // errno is captured before anything else can change it.
    ChildFailure failure{stage, errno};
    ssize_t ignored = write(report_fd, &failure, sizeof failure);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed a second time.
    _exit(127);
}

void CloseInheritedDescriptors(int keep_fd) {
    // Only 0-2 (the pty) and the failure pipe survive; the test process may hold sockets and
    // other sessions' masters that the program must not inherit.
    bool closed = close_range(3, static_cast<unsigned>(keep_fd - 1), 0) == 0 &&
                  close_range(static_cast<unsigned>(keep_fd + 1), ~0U, 0) == 0;
    // The loop steps in when close_range is refused, for example by a kernel without it. That also
    // happens when keep_fd is 3, as the first range would then run from 3 to 2. The upper bound
    // keeps a huge descriptor limit from making the loop very long.
    if (!closed) {
        long max_fd = std::min(sysconf(_SC_OPEN_MAX), 65536L);
        for (int fd = 3; fd < max_fd; ++fd) {
            if (fd != keep_fd)
                close(fd);
        }
    }
}

}  // namespace

// Static functions that libvterm can call through plain C pointers; `user` carries the
// TerminalSession registered with them.
struct VtermCallbacks {
    static void Output(const char* bytes, size_t len, void* user) {
        // No pumping here: libvterm calls this from within vterm_input_write, which DrainMaster
        // called, and draining again would feed the parser while it is still busy.
        static_cast<TerminalSession*>(user)->WriteToMaster(std::string_view(bytes, len), false);
    }

    static int SetTermProp(VTermProp prop, VTermValue* value, void* user) {
        auto* session = static_cast<TerminalSession*>(user);
        switch (prop) {
            case VTERM_PROP_TITLE:
                // libvterm 0.1.x hands over the whole title as a NUL-terminated string.
                session->title_ = value->string != nullptr ? value->string : "";
                break;
            case VTERM_PROP_ALTSCREEN:
                session->alt_screen_ = value->boolean != 0;
                break;
            default:
                break;
        }
        return 1;
    }
};

namespace {
// The entries are matched by position, so their order has to follow the struct in vterm.h. A null
// entry means the event is not reported.
const VTermScreenCallbacks kScreenCallbacks = {
    nullptr,                       // damage
    nullptr,                       // moverect
    nullptr,                       // movecursor
    &VtermCallbacks::SetTermProp,  // settermprop
    nullptr,                       // bell
    nullptr,                       // resize
    nullptr,                       // sb_pushline
    nullptr,                       // sb_popline
};
}  // namespace

TerminalSession::TerminalSession(std::vector<std::string> argv, LaunchOptions options)
    : rows_(options.rows), cols_(options.cols) {
    if (argv.empty())
        throw std::runtime_error("TerminalSession: empty argv");
    if (rows_ <= 0 || cols_ <= 0)
        throw std::runtime_error("TerminalSession: bad terminal size");

    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
    std::vector<std::string> env = BuildEnvironment(options.env);
    std::vector<char*> argv_ptrs;
    // The pointers refer to the strings' own storage, so neither argv nor env may be changed
    // between here and execve.
    for (std::string& arg : argv)
        argv_ptrs.push_back(arg.data());
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    for (std::string& entry : env)
        env_ptrs.push_back(entry.data());
    env_ptrs.push_back(nullptr);
    const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

    int report_pipe[2];
    // Close-on-exec makes the pipe report success by itself: a successful execve closes the
    // child's write end and the parent reads end of file.
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    }

    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows_);
    size.ws_col = static_cast<unsigned short>(cols_);
    // The size is passed along so that it is already in place when the program first asks for it.
    // In the child, descriptors 0 to 2 are the slave side, which is also its controlling terminal.
    pid_t pid = forkpty(&master_fd_, nullptr, nullptr, &size);
    if (pid < 0) {
        // Saved because the close calls may change errno before the message is built.
        int error = errno;
        close(report_pipe[0]);
        close(report_pipe[1]);
        throw std::runtime_error(std::string("forkpty: ") + strerror(error));
    }

    if (pid == 0) {
        int report_fd = report_pipe[1];
        close(report_pipe[0]);

        termios mode;
        if (tcgetattr(STDIN_FILENO, &mode) == 0) {
            // With this flag the kernel's line editing erases a whole multi-byte character, not
            // just its last byte.
            mode.c_iflag |= IUTF8;  // what a UTF-8 terminal emulator would set
            tcsetattr(STDIN_FILENO, TCSANOW, &mode);
        }
        if (options.redirect_stdout_to_devnull) {
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0)
                FailInChild(report_fd, kStageDevNull);
            close(null_fd);
        }
        CloseInheritedDescriptors(report_fd);
        if (working_dir != nullptr && chdir(working_dir) != 0)
            FailInChild(report_fd, kStageChdir);
        // A negative limit leaves the inherited one. This step has to follow the closing of
        // descriptors, because the fallback loop there takes its bound from the current limit and
        // would miss higher ones after a lowering.
        if (options.open_file_limit >= 0) {
            rlimit limit{};
            limit.rlim_cur = static_cast<rlim_t>(options.open_file_limit);
            // The hard limit is set as well, so an unprivileged program cannot raise its own limit
            // again.
            limit.rlim_max = static_cast<rlim_t>(options.open_file_limit);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                FailInChild(report_fd, kStageRlimit);
        }
        // The signal mask survives execve, so signals blocked in the test process would stay
        // blocked in the program.
        sigset_t no_signals;
        sigemptyset(&no_signals);
        sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        // Ignored signals stay ignored across execve, while handlers are reset; restoring the
        // defaults makes the program start the same way whatever the test process has set.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);

        // argv[0] is used as a path with no search through PATH, and the call returns only if it
        // fails.
        execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
        FailInChild(report_fd, kStageExec);
    }

    pid_ = pid;
    // The parent's copy of the write end must go first; while it is open, the read below would not
    // see end of file.
    close(report_pipe[1]);
    ChildFailure failure{};
    ssize_t got = -1;
    for (int i = 0; i < 100; ++i) {  // blocks only until the child has exec'd or failed
        // Zero bytes mean that execve succeeded; a positive count means the child has sent its
        // failure record.
        got = read(report_pipe[0], &failure, sizeof failure);
        if (got >= 0 || errno != EINTR)
            break;
    }
    close(report_pipe[0]);
    if (got > 0) {
        // An exception from a constructor means the destructor does not run, so the child is
        // reaped and the master closed here.
        waitpid(pid_, nullptr, 0);
        close(master_fd_);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " +
                                 StageName(failure.stage) + ": " + strerror(failure.error));
    }

    // DrainMaster depends on this: its reads have to end with EAGAIN when nothing is queued,
    // instead of blocking.
    fcntl(master_fd_, F_SETFL, fcntl(master_fd_, F_GETFL) | O_NONBLOCK);
    // Programs started later must not inherit the master, because a copy held elsewhere would keep
    // this terminal from hanging up when the session closes it.
    fcntl(master_fd_, F_SETFD, FD_CLOEXEC);

    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &VtermCallbacks::Output, this);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_set_callbacks(screen_, &kScreenCallbacks, this);
    // The reset comes after the callbacks are registered, so the properties it sets already reach
    // SetTermProp.
    vterm_screen_reset(screen_, 1);
}

TerminalSession::~TerminalSession() {
    // Once the exit status is known the child has been reaped and its number may belong to another
    // process, so no signal is sent.
    if (pid_ > 0 && !exit_status_) {
        kill(pid_, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this wait is expected to end soon; only an
        // interrupted call is repeated.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, 0) >= 0 || errno != EINTR)
                break;
        }
    }
    if (master_fd_ >= 0)
        close(master_fd_);
    if (vt_ != nullptr)
        vterm_free(vt_);
}

void TerminalSession::WriteToMaster(std::string_view bytes, bool pump_while_blocked) {
    // One deadline covers the whole write and is not renewed by progress. When it passes, the
    // remaining bytes are dropped and the caller is not told.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < kMaxLoopSteps && !bytes.empty(); ++i) {
        ssize_t written = write(master_fd_, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            return;  // e.g. EIO: nobody reads the other side
        if (Clock::now() >= deadline)
            return;
        // The input queue is full; the child may be blocked writing to us, so keep reading.
        if (pump_while_blocked)
            DrainMaster();
        pollfd pfd{master_fd_, POLLOUT, 0};
        // The short poll makes the loop return often enough to keep draining the child's output
        // while it waits for room.
        poll(&pfd, 1, 10);
    }
}

void TerminalSession::Type(std::string_view bytes) {
    WriteToMaster(bytes, true);
}

std::chrono::steady_clock::duration TerminalSession::TypeApart(std::string_view first,
                                                               std::string_view second,
                                                               milliseconds pause) {
    const auto started = Clock::now();
    Type(first);
    Pump(pause);
    Type(second);
    // The time is measured, as a loaded machine can stretch the pause. It includes both writes, so
    // the gap between the two inputs was no longer than this.
    return Clock::now() - started;
}

void TerminalSession::DrainMaster() {
    char buffer[4096];
    for (int i = 0; i < 4096 && !output_closed_; ++i) {  // at most 16 MiB at a time
        ssize_t got = read(master_fd_, buffer, sizeof buffer);
        if (got > 0) {
            // The raw copy keeps what scrolls off or is overwritten, which libvterm's screen no
            // longer shows.
            raw_output_.append(buffer, static_cast<size_t>(got));
            vterm_input_write(vt_, buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        // Everything queued has been read; the terminal is still open.
        if (got < 0 && errno == EAGAIN)
            return;
        // EIO (Linux, once every slave descriptor is closed) or 0: the output has ended.
        output_closed_ = true;
    }
}

void TerminalSession::PumpSlice(milliseconds slice) {
    if (output_closed_) {
        // Polling a hung-up terminal returns at once, so callers looping until a deadline would
        // spin; a short sleep takes its place.
        std::this_thread::sleep_for(std::min(slice, milliseconds(10)));
        return;
    }
    pollfd pfd{master_fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, PollTimeout(slice));
    // A hang-up also makes poll return a positive value; the read that follows then finds the end
    // and sets output_closed_.
    if (ready > 0)
        DrainMaster();
}

void TerminalSession::Pump(milliseconds wait) {
    auto deadline = Clock::now() + wait;
    // Draining first means that even a wait of zero picks up what is already queued.
    DrainMaster();
    for (int i = 0; i < kMaxLoopSteps && Clock::now() < deadline; ++i) {
        PumpSlice(Remaining(deadline));
    }
}

bool TerminalSession::WaitFor(const std::function<bool()>& ready, milliseconds timeout,
                              milliseconds slice) {
    auto deadline = Clock::now() + timeout;
    DrainMaster();
    for (int i = 0; i < kMaxLoopSteps; ++i) {
        // The condition is tested before the deadline, so a time-out of zero still gives it a
        // chance on freshly drained output.
        if (ready())
            return true;
        if (Clock::now() >= deadline)
            break;
        PumpSlice(std::min(Remaining(deadline), slice));
    }
    // One last test, so that a condition which came true at the very end still counts.
    return ready();
}

bool TerminalSession::WaitForText(std::string_view utf8, milliseconds timeout) {
    // Rows are searched one at a time, so text that wraps onto the next row is not found.
    return WaitFor([&] { return FindRow(utf8) >= 0; }, timeout);
}

int TerminalSession::CountOf(std::string_view utf8) const {
    // An empty text would match without moving forward, and the loop below would not end.
    if (utf8.empty())
        return 0;
    int count = 0;
    for (int row = 0; row < rows_; ++row) {
        std::string text = Row(row);
        // Matches do not overlap: "aa" in "aaaa" is found at 0 and 2 and counts as 2.
        for (size_t at = text.find(utf8); at != std::string::npos; at = text.find(utf8, at)) {
            ++count;
            at += utf8.size();
        }
    }
    return count;
}

int TerminalSession::FindRow(std::string_view utf8) const {
    for (int row = 0; row < rows_; ++row) {
        if (Row(row).find(utf8) != std::string::npos)
            return row;
    }
    return -1;
}

std::string TerminalSession::Row(int row) const {
    std::string text;
    if (row < 0 || row >= rows_)
        return text;
    for (int col = 0; col < cols_; ++col) {
        VTermScreenCell cell;
        VTermPos pos{row, col};
        if (!vterm_screen_get_cell(screen_, pos, &cell))
            continue;
        // A cell holding 0 was never written or was erased; it becomes a space, so the text after
        // it keeps its distance.
        if (cell.chars[0] == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) {
            text += ' ';
        } else {
            // A cell can hold a base character followed by combining ones; a zero ends the list
            // unless the cell is full.
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
                AppendUtf8(text, cell.chars[i]);
            }
        }
        // A wide character covers two cells. Skipping the second keeps a false space out of the
        // text.
        if (cell.width == 2)
            ++col;
    }
    size_t end = text.find_last_not_of(' ');
    // Trailing blanks are cut: "ab  " has its last other character at 1 and is erased from 2 on,
    // and an all-blank row becomes empty. Text searched for at the end of a row therefore must not
    // end in spaces.
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string TerminalSession::Screen() const {
    std::string all;
    for (int row = 0; row < rows_; ++row) {
        if (row > 0)
            all += '\n';
        all += Row(row);
    }
    return all;
}

Cell TerminalSession::CellAt(int row, int col) const {
    // This is also the answer for a position outside the screen. An empty cell keeps the space as
    // its text but gets its real colours and attributes below.
    Cell result{" ", -1, -1, false, false};
    VTermScreenCell cell;
    VTermPos pos{row, col};
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_ ||
        !vterm_screen_get_cell(screen_, pos, &cell)) {
        return result;
    }
    if (cell.chars[0] == static_cast<uint32_t>(-1)) {
        result.text.clear();  // right half of a wide character
    } else if (cell.chars[0] != 0) {
        result.text.clear();
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
            AppendUtf8(result.text, cell.chars[i]);
        }
    }
    result.fg = ColorIndex(cell.fg, false);
    result.bg = ColorIndex(cell.bg, true);
    result.bold = cell.attrs.bold != 0;
    result.reverse = cell.attrs.reverse != 0;
    return result;
}

std::pair<int, int> TerminalSession::Cursor() const {
    VTermPos pos{0, 0};
    // The position is counted from 0, row first.
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {pos.row, pos.col};
}

std::string TerminalSession::Title() const {
    return title_;
}

bool TerminalSession::AltScreen() const {
    return alt_screen_;
}

const std::string& TerminalSession::RawOutput() const {
    return raw_output_;
}

termios TerminalSession::SlaveMode() const {
    termios mode{};
    // On Linux the master answers with the settings of the slave side, so the program's terminal
    // mode can be read without opening its device.
    tcgetattr(master_fd_, &mode);
    return mode;
}

int TerminalSession::QueuedInput() const {
    if (master_fd_ < 0) {
        return -1;
    }
    char name[64];
    if (ptsname_r(master_fd_, name, sizeof name) != 0) {
        return -1;
    }
    // The slave is opened because FIONREAD there counts input the program has yet to read; on the
    // master it would count output. O_NOCTTY keeps the terminal from becoming the test process's
    // own controlling terminal.
    const int slave = open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        return -1;
    }
    int queued = -1;
    if (ioctl(slave, FIONREAD, &queued) != 0) {
        queued = -1;
    }
    close(slave);
    return queued;
}

std::optional<int> TerminalSession::WaitForExit(milliseconds timeout) {
    // A child can be reaped only once, so later calls return the stored status.
    if (exit_status_)
        return exit_status_;
    auto deadline = Clock::now() + timeout;
    for (int i = 0; i < kMaxLoopSteps; ++i) {
        int status = 0;
        rusage usage{};
        // WNOHANG leaves time to pump the terminal between checks; a child blocked on a full pty
        // could not reach its exit otherwise.
        pid_t reaped = wait4(pid_, &status, WNOHANG, &usage);
        if (reaped == pid_) {
            // Death by signal is reported as shells do it: SIGKILL, number 9, gives 128 + 9 = 137.
            exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            // The usage comes with the reaping itself, so CpuTime() has no value until this point.
            cpu_time_ = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
            // Collect what is still queued in the pty; stop early if a grandchild keeps it open.
            auto drain_deadline = Clock::now() + milliseconds(500);
            for (int j = 0; j < 1000 && !output_closed_ && Clock::now() < drain_deadline; ++j) {
                PumpSlice(std::min(Remaining(drain_deadline), milliseconds(20)));
            }
            return exit_status_;
        }
        // An error other than an interruption, such as no child to wait for, will not clear up by
        // waiting.
        if (reaped < 0 && errno != EINTR)
            return std::nullopt;
        if (Clock::now() >= deadline)
            break;
        PumpSlice(std::min(Remaining(deadline), milliseconds(20)));
    }
    // On a time-out the child has not been reaped, so it can be waited for again.
    return std::nullopt;
}

void TerminalSession::Signal(int sig) {
    // After reaping, the process number may be reused, so a late signal could hit an unrelated
    // process.
    if (pid_ > 0 && !exit_status_)
        kill(pid_, sig);
}

void TerminalSession::HangUp() {
    if (master_fd_ >= 0) {
        // Output still queued is collected first, because it cannot be read once the master is
        // closed.
        DrainMaster();
        close(master_fd_);
        master_fd_ = -1;
        // Marking the output as ended keeps the pump calls from reading or polling the closed
        // descriptor.
        output_closed_ = true;
    }
}

std::optional<std::chrono::microseconds> TerminalSession::CpuTime() const {
    return cpu_time_;
}

pid_t TerminalSession::pid() const {
    return pid_;
}

bool ReadsKeys(const TerminalSession& session) {
    // With ISIG off, Ctrl-C reaches the program as the byte 0x03 instead of being turned into
    // SIGINT by the kernel.
    return (session.SlaveMode().c_lflag & ISIG) == 0;
}

std::string DumpOf(const TerminalSession& session) {
    return "\n----- screen -----\n" + session.Screen() + "\n------------------";
}

}  // namespace testing_support
