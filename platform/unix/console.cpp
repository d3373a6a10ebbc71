// The console on a Linux terminal.
//
// Both channels reach the terminal through one renderer, so the screen shows code page 852 text
// laid out on an 80-column console, whatever bytes a message or a client brings. Standard output
// is a terminal stream of our own when it is a terminal; when it is redirected it is a log of the
// rows the console would show for that channel, as UTF-8 lines with no control byte but LF. What
// either channel shows is gathered and reaches the terminal (and the log its finished rows) in one
// write before the program next waits (for a key, a client, a lookup or the network), so a whole
// exchange costs one write however many calls drew it. Echo and flow control are off for the
// whole run, so keys typed while the server is busy wait unseen for the next key read, and Ctrl+S
// cannot hold the service. The terminal's mode, colours and title come back at exit, also when a
// signal ends the process, and while the program is stopped by job control (Ctrl+Z).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/console.h"
#include "platform/unix/keys.h"
#include "platform/unix/pending_output.h"
#include "platform/unix/render.h"

namespace {

// How long a key read waits for the rest of an escape sequence before it takes ESC alone. Vim's
// defaults.vim waits 100 ms (ttimeoutlen), tmux 500 ms (escape-time), ncurses 1000 ms (ESCDELAY);
// 100 ms keeps an arrow's bytes together over a slow link and still lets ESC act at once to the
// eye.
constexpr int kEscapeWaitMs = 100;

// Output not yet written to one descriptor: bytes [0, length). The length grows only after the
// bytes are in place; bytes up to `claimed` are being written or were written by a signal handler,
// so that neither the program nor a handler writes the same bytes twice.
struct PendingOutput {
    int fd = -1;
    std::atomic<std::size_t> length{0};
    std::atomic<std::size_t> claimed{0};
    char bytes[64 * 1024]{};
};

struct Terminal {
    bool started = false;
    int tty = -1;  // the controlling terminal: ConsolePrint and keys
    bool stdout_is_terminal = false;
    bool shows_colour = true;  // false under NO_COLOR or on a dumb terminal
    bool shows_title = true;   // false on a dumb terminal
    int console_fd = -1;       // where ConsolePrint's text goes
    bool has_original_mode = false;
    termios original_mode{};
    termios run_mode{};              // no echo, no flow control, keys queue unprocessed, signals on
    termios key_mode{};              // the same with no signals: Ctrl+C is a key
    win::ColumnModel stdout_column;  // the screen's cursor when stdout is this same terminal
    win::ColumnModel tty_column;     // used only when stdout is some other terminal
    win::LogRow log_row;             // the row redirected stdout is being given
    int attribute = -1;              // the colour last sent, -1 before any
    char colour_sequence[32]{};      // and its sequence, to send again after a stop
    std::size_t colour_length = 0;
    bool title_pushed = false;
    char title_sequence[16 + 255 * win::kRenderBound]{};  // the title's, without the push
    std::size_t title_length = 0;
    volatile sig_atomic_t reading_keys = 0;  // the terminal is in key mode
    // The terminal has the mode, colours and title it was found with: given back at a stop, until
    // the program takes it again, and for good once restoring for the exit has begun.
    volatile sig_atomic_t given_back = 0;
    volatile sig_atomic_t ending = 0;  // restored for the exit: never taken again
    // The terminal's colours were put back after output shown from the background: the colour
    // is sent again before the next text, even where it is the one last set.
    volatile sig_atomic_t colour_dropped = 0;
    int held_key = -1;
    unsigned char pending_keys[64]{};
    std::size_t pending_count = 0;
    PendingOutput screen;  // for the terminal: console_fd, or stdout when it is another terminal
    PendingOutput log;     // finished rows of redirected stdout
    // The error number of the first write to standard output that failed (a pipe whose reader
    // has gone, a full disk), 0 while none has. Nothing more is written to it after that.
    volatile sig_atomic_t stdout_error = 0;
    bool stdout_error_shown = false;  // its line is on the console
};

// The console is one per process, as on Windows; a signal handler restores it.
Terminal& TheTerminal() {
    static Terminal terminal;
    return terminal;
}

// Writes the bytes, all of them unless the descriptor fails. Standard output is not written again
// once a write to it has failed: the log then ends with the last row it took, with no hole after
// it, and a reader that has gone costs no more system calls.
void WriteAll(int fd, const char* bytes, std::size_t n) {
    Terminal& t = TheTerminal();
    if (fd == STDOUT_FILENO && t.stdout_error != 0) {
        return;
    }
    while (n > 0) {
        const ssize_t written = write(fd, bytes, n);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                // A descriptor someone made non-blocking: wait as a blocking write would.
                pollfd ready{fd, POLLOUT, 0};
                poll(&ready, 1, -1);
                continue;
            }
            if (fd == STDOUT_FILENO) {
                t.stdout_error = errno;
            }
            return;  // the terminal or the log has gone: nothing more can be shown there
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
}

void WriteText(int fd, const char* text) {
    WriteAll(fd, text, std::strlen(text));
}

// Writes what is pending and not yet claimed; whether there was any. Async-signal-safe: a handler
// that comes during the program's own write finds those bytes claimed and writes only what follows
// them.
bool WriteUnclaimed(PendingOutput& p) {
    const std::size_t end = p.length.load(std::memory_order_relaxed);
    std::size_t from = p.claimed.load(std::memory_order_relaxed);
    if (end > from && p.claimed.compare_exchange_strong(from, end, std::memory_order_relaxed)) {
        std::atomic_signal_fence(std::memory_order_acquire);
        WriteAll(p.fd, p.bytes + from, end - from);
        return true;
    }
    return false;
}

// Writes out what is pending and empties the buffer.
void WritePending(PendingOutput& p) {
    WriteUnclaimed(p);
    p.length.store(0, std::memory_order_relaxed);
    p.claimed.store(0, std::memory_order_relaxed);
}

// Makes room for `room` more bytes to `fd`, writing out what is pending when it must.
char* ReservePending(PendingOutput& p, int fd, std::size_t room) {
    if (fd != p.fd || sizeof p.bytes - p.length.load(std::memory_order_relaxed) < room) {
        WritePending(p);
        p.fd = fd;
    }
    return p.bytes + p.length.load(std::memory_order_relaxed);
}

// Counts bytes just placed after the pending ones, once they are all in place.
void CommitPending(PendingOutput& p, std::size_t n) {
    std::atomic_signal_fence(std::memory_order_release);
    p.length.store(p.length.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void QueueText(PendingOutput& p, int fd, const char* text, std::size_t n) {
    std::memcpy(ReservePending(p, fd, n), text, n);
    CommitPending(p, n);
}

void ShowOnTerminal(Terminal& t, int fd, win::ColumnModel& column, const char* bytes,
                    std::size_t n) {
    constexpr std::size_t kPiece = 1024;
    while (n > 0) {
        const std::size_t piece = n < kPiece ? n : kPiece;
        char* out = ReservePending(t.screen, fd, piece * win::kRenderBound);
        CommitPending(t.screen, win::RenderBytes(column, bytes, piece, out));
        bytes += piece;
        n -= piece;
    }
}

// Redirected standard output: the rows its text finishes, as the log's lines.
void AddToLog(Terminal& t, const char* bytes, std::size_t n) {
    constexpr std::size_t kPiece = 1024;
    while (n > 0) {
        const std::size_t piece = n < kPiece ? n : kPiece;
        char* out =
            ReservePending(t.log, STDOUT_FILENO, win::kLogRowBound + piece * win::kLogRenderBound);
        CommitPending(t.log, win::RenderLogBytes(t.log_row, bytes, piece, out));
        bytes += piece;
        n -= piece;
    }
}

// On a console both channels move one cursor, so a line end written to the console also ends the
// row standard output was writing: the port field's digits, ended by a carriage return through
// stdout and the line end through the console, keep their own line in the log.
void EndLogRowWithConsoleLine(Terminal& t) {
    if (t.log_row.length > 0) {
        char* out = ReservePending(t.log, STDOUT_FILENO, win::kLogRowBound);
        CommitPending(t.log, win::EndLogRow(t.log_row, out));
    }
}

win::ColumnModel& ConsoleColumn(Terminal& t) {
    return t.console_fd == STDOUT_FILENO ? t.stdout_column : t.tty_column;
}

void ShowOnConsole(Terminal& t, const char* bytes, std::size_t n) {
    const bool line_end = n == 1 ? bytes[0] == '\n' : std::memchr(bytes, '\n', n) != nullptr;
    if (!t.stdout_is_terminal && line_end) {
        std::fflush(stdout);  // the log's row as far as stdout has written it
        EndLogRowWithConsoleLine(t);
    }
    if (t.console_fd >= 0) {
        ShowOnTerminal(t, t.console_fd, ConsoleColumn(t), bytes, n);
    }
}

bool OwnsTerminal(const Terminal& t) {
    return t.tty >= 0 && tcgetpgrp(t.tty) == getpgrp();
}

// Writes what is pending, takes back colour and title and ends a row begun, so that whoever gets
// the terminal next finds it as it was. Only async-signal-safe calls.
void GiveBackScreen(Terminal& t) {
    WriteUnclaimed(t.screen);
    WriteUnclaimed(t.log);
    const int fd = t.console_fd;
    if (fd >= 0) {
        if (t.attribute >= 0) {
            WriteText(fd, "\033[0m");
        }
        if (ConsoleColumn(t).column != 0) {
            WriteText(fd, "\r\n");
        }
        if (t.title_pushed) {
            WriteText(fd, "\033[23;0t");
        }
    }
}

// Writes what is pending for the screen while the terminal is given back (the program runs in
// the background, or ends there): the shell's colours come back after it. Only async-signal-safe
// calls.
void WriteUnclaimedGivenBack(Terminal& t) {
    if (WriteUnclaimed(t.screen) && t.attribute >= 0) {
        WriteText(STDOUT_FILENO, "\033[0m");
        t.colour_dropped = 1;
    }
}

// Puts the terminal back as it was found, and ends the log's last row. Once, whichever way out
// comes first (a hang-up, then the exit handler; a signal during the exit): the title is popped
// once. A terminal that is given back already, or that another process group owns, is left as it
// is. Only async-signal-safe calls.
void RestoreTerminal() {
    Terminal& t = TheTerminal();
    t.ending = 1;
    if (!t.given_back && OwnsTerminal(t)) {
        GiveBackScreen(t);
        ConsoleColumn(t).column = 0;
        if (t.has_original_mode) {
            tcsetattr(t.tty, TCSANOW, &t.original_mode);
        }
    } else {
        WriteUnclaimedGivenBack(t);
        WriteUnclaimed(t.log);
    }
    t.given_back = 1;
    char last_row[win::kLogRowBound];
    WriteAll(STDOUT_FILENO, last_row, win::EndLogRow(t.log_row, last_row));
}

void EndBySignal(int signal_number) {
    RestoreTerminal();
    // The default action, now restored, ends the process once this handler returns.
    raise(signal_number);
}

// Takes the terminal again after a stop: the program's mode (key mode while a key is awaited),
// and the title and colour it had. Only async-signal-safe calls; nothing to do while the job runs
// in the background, or once the program is ending.
void TakeTerminalBack() {
    Terminal& t = TheTerminal();
    if (t.ending || !OwnsTerminal(t)) {
        return;
    }
    if (t.has_original_mode) {
        tcsetattr(t.tty, TCSANOW, t.reading_keys ? &t.key_mode : &t.run_mode);
    }
    if (t.given_back) {
        t.given_back = 0;
        if (t.title_pushed) {
            WriteText(t.console_fd, "\033[22;0t");
            WriteAll(t.console_fd, t.title_sequence, t.title_length);
        }
        if (t.attribute >= 0) {
            WriteAll(STDOUT_FILENO, t.colour_sequence, t.colour_length);
            t.colour_dropped = 0;
        }
    }
}

void ContinueAfterStop(int /*signal_number*/) {
    const int saved_errno = errno;
    TakeTerminalBack();
    errno = saved_errno;
}

void StopBySignal(int signal_number);

void HandleStopSignal(int signal_number) {
    struct sigaction action {};
    action.sa_handler = StopBySignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

// Ctrl+Z and the other stop signals: the shell gets the terminal as it was before the program
// started, the process stops, and once continued it takes the terminal again. A background job
// stopped for touching the terminal leaves it alone.
void StopBySignal(int signal_number) {
    const int saved_errno = errno;
    Terminal& t = TheTerminal();
    if (OwnsTerminal(t) && !t.given_back) {
        GiveBackScreen(t);
        ConsoleColumn(t).column = 0;
        if (t.has_original_mode) {
            tcsetattr(t.tty, TCSANOW, &t.original_mode);
        }
        t.given_back = 1;
    }
    signal(signal_number, SIG_DFL);
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    // The handler's mask holds the signal back; it stops the process as it is let through, until
    // SIGCONT.
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
    HandleStopSignal(signal_number);
    // SIGCONT has taken the terminal back already; an orphaned process group is not stopped at
    // all, and takes it back here.
    TakeTerminalBack();
    errno = saved_errno;
}

// The signals whose handlers restore, give back or take the terminal.
sigset_t TerminalSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) {
        sigaddset(&signals, signal_number);
    }
    return signals;
}

void RestoreAtExit() {
    // A signal that comes meanwhile finds the terminal restored and only ends the process.
    const sigset_t held = TerminalSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    win::FlushConsoleOutput();  // a log that fails only now still gets its line on the console
    RestoreTerminal();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

ssize_t WriteStandardOutput(void* /*cookie*/, const char* bytes, std::size_t n) {
    Terminal& t = TheTerminal();
    ShowOnTerminal(t, STDOUT_FILENO, t.stdout_column, bytes, n);
    return static_cast<ssize_t>(n);
}

ssize_t WriteLog(void* /*cookie*/, const char* bytes, std::size_t n) {
    AddToLog(TheTerminal(), bytes, n);
    return static_cast<ssize_t>(n);
}

// Whether standard output is this process's controlling terminal, the one /dev/tty opens.
bool IsControllingTerminal(int fd) {
    const pid_t session = tcgetsid(fd);
    return session != -1 && session == getsid(0);
}

// NO_COLOR with a value asks for no colour (by its convention an empty NO_COLOR asks for nothing);
// a dumb terminal understands no escape sequence at all.
void ReadTerminalConventions(Terminal& t) {
    const char* no_colour = std::getenv("NO_COLOR");
    const char* terminal_type = std::getenv("TERM");
    const bool dumb = terminal_type != nullptr && std::strcmp(terminal_type, "dumb") == 0;
    t.shows_colour = !dumb && (no_colour == nullptr || no_colour[0] == '\0');
    t.shows_title = !dumb;
}

void StartTerminal() {
    Terminal& t = TheTerminal();
    if (t.started) {
        return;
    }
    t.started = true;
    ReadTerminalConventions(t);
    t.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    t.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
    if (t.tty >= 0) {
        t.console_fd =
            (t.stdout_is_terminal && IsControllingTerminal(STDOUT_FILENO)) ? STDOUT_FILENO : t.tty;
        if (tcgetattr(t.tty, &t.original_mode) == 0) {
            t.has_original_mode = true;
            t.run_mode = t.original_mode;
            t.run_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
            t.run_mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
            if (t.console_fd == STDOUT_FILENO) {
                // The renderer ends rows with CR LF itself; without the terminal's own output
                // processing a whole exchange passes through the terminal driver in one piece.
                // Whatever else may write to the terminal while standard output goes elsewhere
                // (a pipe to tee, another program's messages) brings LF alone, which needs it.
                t.run_mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            }
            t.run_mode.c_cc[VMIN] = 1;
            t.run_mode.c_cc[VTIME] = 0;
            t.key_mode = t.run_mode;
            t.key_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
            tcsetattr(t.tty, TCSANOW, &t.run_mode);
        }
    }
    std::atexit(RestoreAtExit);
    // A log whose reader has gone (| head, | less quit early) or whose file has grown to the size
    // limit (ulimit -f) must not end the server: the write fails instead, and the console says so
    // once.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = EndBySignal;
    action.sa_flags = SA_RESETHAND;
    action.sa_mask = TerminalSignals();  // one restores; another one only waits for the end
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // A signal ignored from the start stays ignored: under nohup the server serves on, with
        // its log, after the terminal has gone.
        struct sigaction found {};
        if (sigaction(signal_number, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal_number, &action, nullptr);
    }
    if (t.tty >= 0) {
        for (const int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
            HandleStopSignal(signal_number);
        }
        struct sigaction resume {};
        resume.sa_handler = ContinueAfterStop;
        resume.sa_flags = SA_RESTART;
        sigemptyset(&resume.sa_mask);
        sigaction(SIGCONT, &resume, nullptr);
    }
    cookie_io_functions_t functions{};
    functions.write = t.stdout_is_terminal ? WriteStandardOutput : WriteLog;
    if (FILE* stream = fopencookie(nullptr, "w", functions)) {
        std::fflush(stdout);
        // On the terminal, stdout's text joins the pending output at once, in order with the
        // other channel's; a log gathers it in the stream's buffer until the next wait.
        if (t.stdout_is_terminal) {
            setvbuf(stream, nullptr, _IONBF, 0);
        } else {
            setvbuf(stream, nullptr, _IOFBF, 4096);
        }
        stdout = stream;
    }
}

HANDLE StandardOutputHandle() {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(STDOUT_FILENO + 1));
}

// No key can ever come: there is no terminal, or it can no longer be read (it hung up, or the
// program's process group was orphaned in the background, which the system neither stops nor lets
// read).
[[noreturn]] void RefuseWithoutTerminal(bool opened) {
    static const char cannot_open[] =
        "serwer-echo: potrzebny jest terminal (nie mo\xC5\xBCna otworzy\xC4\x87 /dev/tty)\n";
    static const char cannot_read[] =
        "serwer-echo: potrzebny jest terminal (nie mo\xC5\xBCna odczyta\xC4\x87 /dev/tty)\n";
    win::FlushConsoleOutput();
    if (opened) {
        WriteAll(STDERR_FILENO, cannot_read, sizeof cannot_read - 1);
    } else {
        WriteAll(STDERR_FILENO, cannot_open, sizeof cannot_open - 1);
    }
    std::exit(1);
}

// The first failed write to standard output gets one line on the console, on a row of its own,
// once it is known; when standard output is the console itself, there is nowhere to show it.
void ShowStandardOutputFailure(Terminal& t) {
    if (t.stdout_error == 0 || t.stdout_error_shown) {
        return;
    }
    t.stdout_error_shown = true;
    if (t.console_fd < 0 || t.console_fd == STDOUT_FILENO) {
        return;
    }
    win::ColumnModel& column = ConsoleColumn(t);
    char line[160];
    std::size_t length = 0;
    if (column.column != 0) {
        line[length++] = '\n';
    }
    const int formatted = FormatStandardOutputFailure(line + length, sizeof line - length,
                                                      static_cast<int>(t.stdout_error));
    if (formatted > 0) {
        length += static_cast<std::size_t>(formatted) < sizeof line - length
                      ? static_cast<std::size_t>(formatted)
                      : sizeof line - length - 1;
    }
    ShowOnTerminal(t, t.console_fd, column, line, length);
    WritePending(t.screen);
}

// The terminal can no longer be read: it is put back (once; the exit handler finds it done), the
// log's last row ended, and the program ends with one line.
[[noreturn]] void EndWithTerminalLost() {
    const sigset_t held = TerminalSignals();
    sigprocmask(SIG_BLOCK, &held, nullptr);  // a signal now would only restore it again
    std::fflush(stdout);
    RestoreTerminal();
    RefuseWithoutTerminal(true);
}

// Takes the terminal back if the program owns it again without having been told: a shell's `fg`
// sends no SIGCONT to a job that runs already. Checked only while the terminal is given back, so
// that nothing is spent on it while nothing changed.
void TakeTerminalBackIfGiven(Terminal& t) {
    if (!t.given_back) {
        return;
    }
    const sigset_t held = TerminalSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    TakeTerminalBack();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Reads at least one byte into the pending keys; waits at most timeout_ms (-1: without end).
// Returns false when nothing came in time.
bool ReadMoreKeys(Terminal& t, int timeout_ms) {
    if (t.pending_count == sizeof t.pending_keys) {
        return false;
    }
    // While the terminal is given back (stopped, then continued in the background) the wait reads
    // nothing: the keys typed are the shell's, and a read would stop the program (SIGTTIN). It
    // looks four times a second whether a shell's `fg`, which continues no running job, has made
    // the terminal the program's again, and ends if the terminal hangs up meanwhile.
    constexpr int kGivenBackCheckMs = 250;
    pollfd wait_for{t.tty, POLLIN, 0};
    for (;;) {
        TakeTerminalBackIfGiven(t);
        if (t.given_back) {
            pollfd hang_up{t.tty, 0, 0};
            if (poll(&hang_up, 1, kGivenBackCheckMs) > 0 &&
                (hang_up.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                EndWithTerminalLost();
            }
            continue;
        }
        const int ready = poll(&wait_for, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t got =
            read(t.tty, t.pending_keys + t.pending_count, sizeof t.pending_keys - t.pending_count);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            EndWithTerminalLost();  // the terminal hung up: no key can ever come
        }
        t.pending_count += static_cast<std::size_t>(got);
        return true;
    }
}

int DecodePendingKey(Terminal& t) {
    for (;;) {
        if (t.pending_count == 0) {
            ReadMoreKeys(t, -1);
            continue;
        }
        win::DecodedKey key = win::DecodeKey(t.pending_keys, t.pending_count, false);
        if (key.consumed == 0 && !ReadMoreKeys(t, kEscapeWaitMs)) {
            key = win::DecodeKey(t.pending_keys, t.pending_count, true);
        }
        if (key.consumed == 0) {
            continue;  // more bytes came: decode again
        }
        t.pending_count -= key.consumed;
        std::memmove(t.pending_keys, t.pending_keys + key.consumed, t.pending_count);
        if (key.count == 2) {
            t.held_key = key.codes[1];
        }
        return key.codes[0];  // whatever bytes are taken give a key
    }
}

// Writes an SGR colour code (30 to 107) in decimal; returns the end of it.
char* WriteSgrCode(char* out, int code) {
    if (code >= 100) {
        *out++ = '1';
        code -= 100;
    }
    *out++ = static_cast<char>('0' + code / 10);
    *out++ = static_cast<char>('0' + code % 10);
    return out;
}

}  // namespace

namespace win {

void FlushConsoleOutput() {
    Terminal& t = TheTerminal();
    if (!t.started) {
        return;
    }
    TakeTerminalBackIfGiven(t);
    std::fflush(stdout);
    // The log first: a pipe that shows it on this same terminal (| tee) then tends to keep the
    // order in which the two channels were written.
    WritePending(t.log);
    if (t.given_back) {
        WriteUnclaimedGivenBack(t);
    }
    WritePending(t.screen);
    ShowStandardOutputFailure(t);
}

HANDLE GetStdHandle(DWORD which) {
    StartTerminal();
    return which == STD_OUTPUT_HANDLE ? StandardOutputHandle() : nullptr;
}

BOOL SetConsoleTextAttribute(HANDLE console, WORD attribute) {
    Terminal& t = TheTerminal();
    StartTerminal();
    if (console != StandardOutputHandle() || !t.stdout_is_terminal) {
        return 0;
    }
    if (!t.shows_colour || (t.attribute == attribute && !t.colour_dropped)) {
        return 1;
    }
    t.colour_dropped = 0;
    // Console colour bits are blue 1, green 2, red 4; ANSI's are red 1, green 2, blue 4.
    static constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int foreground = attribute & 0xF;
    const int background = (attribute >> 4) & 0xF;
    // "ESC[0;F;Bm", written out by hand: the colour changes with every stamp and rule line.
    char* sequence = t.colour_sequence;
    std::memcpy(sequence, "\033[0;", 4);
    sequence = WriteSgrCode(sequence + 4, (foreground & 8 ? 90 : 30) + kAnsiColour[foreground & 7]);
    *sequence++ = ';';
    sequence = WriteSgrCode(sequence, (background & 8 ? 100 : 40) + kAnsiColour[background & 7]);
    *sequence++ = 'm';
    t.colour_length = static_cast<std::size_t>(sequence - t.colour_sequence);
    QueueText(t.screen, STDOUT_FILENO, t.colour_sequence, t.colour_length);
    t.attribute = attribute;
    return 1;
}

BOOL SetConsoleTitleA(const char* title) {
    Terminal& t = TheTerminal();
    StartTerminal();
    if (t.console_fd < 0) {
        return 0;
    }
    if (!t.shows_title) {
        return 1;
    }
    constexpr std::size_t kLongestTitle = 255;  // characters; a longer title is cut
    static_assert(sizeof t.title_sequence >= 8 + kLongestTitle * kRenderBound);
    // The title from before is pushed once, so that the last pop at exit brings it back.
    if (!t.title_pushed) {
        QueueText(t.screen, t.console_fd, "\033[22;0t", 7);
    }
    std::size_t length = 0;
    char* const sequence = t.title_sequence;
    std::memcpy(sequence, "\033]0;", 4);
    length += 4;
    // The title shows its glyphs only: a control byte in it could end the sequence early.
    for (std::size_t i = 0; title[i] != '\0' && i < kLongestTitle; ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        if (byte >= 0x20 && byte != 0x7F) {
            ColumnModel unused;
            length += RenderBytes(unused, title + i, 1, sequence + length);
        }
    }
    sequence[length++] = '\a';
    t.title_length = length;
    t.title_pushed = true;
    QueueText(t.screen, t.console_fd, sequence, length);
    return 1;
}

}  // namespace win

// Standard output, when it is this terminal, has no buffer of its own and its text joins the same
// pending output as this channel's, so the two channels keep their order without flushing.
int ConsolePrint(const char* format, ...) {
    Terminal& t = TheTerminal();
    StartTerminal();
    va_list arguments;
    va_start(arguments, format);
    if (format[0] == '%' && format[1] == 'c' && format[2] == '\0') {
        // One character, as rule lines are drawn: no need for the formatter.
        const char character = static_cast<char>(va_arg(arguments, int));
        va_end(arguments);
        ShowOnConsole(t, &character, 1);
        return 1;
    }
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return length;
    }
    if (static_cast<std::size_t>(length) < sizeof text) {
        ShowOnConsole(t, text, static_cast<std::size_t>(length));
        return length;
    }
    char* long_text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (long_text == nullptr) {
        return -1;
    }
    va_start(arguments, format);
    std::vsnprintf(long_text, static_cast<std::size_t>(length) + 1, format, arguments);
    va_end(arguments);
    ShowOnConsole(t, long_text, static_cast<std::size_t>(length));
    std::free(long_text);
    return length;
}

int ReadKey() {
    Terminal& t = TheTerminal();
    StartTerminal();
    if (t.held_key >= 0) {
        const int key = t.held_key;
        t.held_key = -1;
        return key;
    }
    if (t.tty < 0) {
        RefuseWithoutTerminal(false);
    }
    // In the background what led to the prompt shows before the program stops there.
    if (t.given_back) {
        win::FlushConsoleOutput();
    }
    // Key mode first: once the prompt is on the screen, Ctrl+C is already a key. In the
    // background this stops the program (SIGTTOU) until `fg`, which gives it key mode. A terminal
    // that hung up, or an orphaned process group, gets EIO: no key can ever be read.
    t.reading_keys = 1;
    if (t.has_original_mode && tcsetattr(t.tty, TCSANOW, &t.key_mode) != 0 && errno == EIO) {
        EndWithTerminalLost();
    }
    win::FlushConsoleOutput();
    const int key = DecodePendingKey(t);
    if (t.has_original_mode) {
        tcsetattr(t.tty, TCSANOW, &t.run_mode);
    }
    t.reading_keys = 0;
    return key;
}
