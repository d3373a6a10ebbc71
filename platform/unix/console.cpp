// The console on a Linux terminal.
//
// Both channels reach the terminal through one renderer, so the screen shows code page 852 text
// laid out on an 80-column console, whatever bytes a message or a client brings. Standard output
// is a terminal stream of our own when it is a terminal, and stays a plain buffered stream when it
// is redirected. What either channel shows is gathered and reaches the terminal in one write
// before the program next waits (for a key, a client, a lookup or the network), so a whole
// exchange costs one write however many calls drew it. Echo is off for the whole run, so keys typed
// while the server is busy wait unseen for the next key read; the terminal's mode, colours and
// title come back at exit, also when a signal ends the process.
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

// How long a key read waits for the rest of an escape sequence before it takes ESC alone.
constexpr int kEscapeWaitMs = 40;

struct Terminal {
    bool started = false;
    int tty = -1;  // the controlling terminal: ConsolePrint and keys
    bool stdout_is_terminal = false;
    int console_fd = -1;  // where ConsolePrint's text goes
    bool has_original_mode = false;
    termios original_mode{};
    termios run_mode{};              // no echo, keys queue unprocessed, signals on
    termios key_mode{};              // the same with no signals: Ctrl+C is a key
    win::ColumnModel stdout_column;  // the screen's cursor when stdout is this same terminal
    win::ColumnModel tty_column;     // used only when stdout is some other terminal
    int attribute = -1;              // the colour last sent, -1 before any
    bool title_pushed = false;
    int held_key = -1;
    unsigned char pending_keys[64]{};
    std::size_t pending_count = 0;
    // Terminal output not yet written: bytes [0, pending_length) for pending_fd. The length grows
    // only after the bytes are in place, so a signal handler can write what it covers.
    int pending_fd = -1;
    std::size_t pending_length = 0;
    char pending[64 * 1024]{};
};

// The console is one per process, as on Windows; a signal handler restores it.
Terminal& TheTerminal() {
    static Terminal terminal;
    return terminal;
}

void WriteAll(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t written = write(fd, bytes, n);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // the terminal has gone: nothing more can be shown
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
}

void WriteText(int fd, const char* text) {
    WriteAll(fd, text, std::strlen(text));
}

// Empties the pending output before writing it, so that a signal handler that comes during the
// write does not write the same bytes a second time.
void WritePending(Terminal& t) {
    const std::size_t length = t.pending_length;
    if (length > 0) {
        t.pending_length = 0;
        WriteAll(t.pending_fd, t.pending, length);
    }
}

// Makes room for `room` more bytes to `fd`, writing out what is pending when it must.
char* ReservePending(Terminal& t, int fd, std::size_t room) {
    if (fd != t.pending_fd || sizeof t.pending - t.pending_length < room) {
        WritePending(t);
        t.pending_fd = fd;
    }
    return t.pending + t.pending_length;
}

// Counts bytes just placed after the pending ones, once they are all in place.
void CommitPending(Terminal& t, std::size_t n) {
    std::atomic_signal_fence(std::memory_order_release);
    t.pending_length += n;
}

void QueueText(Terminal& t, int fd, const char* text, std::size_t n) {
    std::memcpy(ReservePending(t, fd, n), text, n);
    CommitPending(t, n);
}

void ShowOnTerminal(Terminal& t, int fd, win::ColumnModel& column, const char* bytes,
                    std::size_t n) {
    constexpr std::size_t kPiece = 1024;
    while (n > 0) {
        const std::size_t piece = n < kPiece ? n : kPiece;
        char* out = ReservePending(t, fd, piece * win::kRenderBound);
        CommitPending(t, win::RenderBytes(column, bytes, piece, out));
        bytes += piece;
        n -= piece;
    }
}

win::ColumnModel& ConsoleColumn(Terminal& t) {
    return t.console_fd == STDOUT_FILENO ? t.stdout_column : t.tty_column;
}

// Puts the terminal back as it was found. Only async-signal-safe calls.
void RestoreTerminal() {
    Terminal& t = TheTerminal();
    WritePending(t);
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
    if (t.has_original_mode) {
        tcsetattr(t.tty, TCSANOW, &t.original_mode);
    }
}

void EndBySignal(int signal_number) {
    RestoreTerminal();
    // The default action, now restored, ends the process once this handler returns.
    raise(signal_number);
}

void RestoreAtExit() {
    std::fflush(stdout);
    RestoreTerminal();
}

ssize_t WriteStandardOutput(void* /*cookie*/, const char* bytes, std::size_t n) {
    Terminal& t = TheTerminal();
    ShowOnTerminal(t, STDOUT_FILENO, t.stdout_column, bytes, n);
    return static_cast<ssize_t>(n);
}

// Whether standard output is this process's controlling terminal, the one /dev/tty opens.
bool IsControllingTerminal(int fd) {
    const pid_t session = tcgetsid(fd);
    return session != -1 && session == getsid(0);
}

void StartTerminal() {
    Terminal& t = TheTerminal();
    if (t.started) {
        return;
    }
    t.started = true;
    t.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    t.stdout_is_terminal = isatty(STDOUT_FILENO) == 1;
    if (t.tty >= 0) {
        t.console_fd =
            (t.stdout_is_terminal && IsControllingTerminal(STDOUT_FILENO)) ? STDOUT_FILENO : t.tty;
        if (tcgetattr(t.tty, &t.original_mode) == 0) {
            t.has_original_mode = true;
            t.run_mode = t.original_mode;
            t.run_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
            t.run_mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
            // The renderer ends rows with CR LF itself; without the terminal's own output
            // processing a whole exchange passes through the terminal driver in one piece.
            t.run_mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            t.run_mode.c_cc[VMIN] = 1;
            t.run_mode.c_cc[VTIME] = 0;
            t.key_mode = t.run_mode;
            t.key_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
            t.key_mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
            tcsetattr(t.tty, TCSANOW, &t.run_mode);
        }
    }
    std::atexit(RestoreAtExit);
    struct sigaction action {};
    action.sa_handler = EndBySignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaction(signal_number, &action, nullptr);
    }
    if (t.stdout_is_terminal) {
        cookie_io_functions_t functions{};
        functions.write = WriteStandardOutput;
        if (FILE* stream = fopencookie(nullptr, "w", functions)) {
            std::fflush(stdout);
            setvbuf(stream, nullptr, _IONBF, 0);
            stdout = stream;
        }
    } else {
        setvbuf(stdout, nullptr, _IOFBF, 4096);
    }
}

HANDLE StandardOutputHandle() {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(STDOUT_FILENO + 1));
}

[[noreturn]] void RefuseWithoutTerminal() {
    static const char message[] =
        "serwer-echo: potrzebny jest terminal (nie mo\xC5\xBCna otworzy\xC4\x87 /dev/tty)\n";
    win::FlushConsoleOutput();
    WriteAll(STDERR_FILENO, message, sizeof message - 1);
    std::exit(1);
}

// Reads at least one byte into the pending keys; waits at most timeout_ms (-1: without end).
// Returns false when nothing came in time.
bool ReadMoreKeys(Terminal& t, int timeout_ms) {
    if (t.pending_count == sizeof t.pending_keys) {
        return false;
    }
    pollfd wait_for{t.tty, POLLIN, 0};
    for (;;) {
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
            RestoreTerminal();
            RefuseWithoutTerminal();  // the terminal hung up: no key can ever come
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
        if (key.count > 0) {
            return key.codes[0];
        }
    }
}

}  // namespace

namespace win {

void FlushConsoleOutput() {
    Terminal& t = TheTerminal();
    if (t.started) {
        std::fflush(stdout);
        WritePending(t);
    }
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
    if (t.attribute == attribute) {
        return 1;
    }
    // Console colour bits are blue 1, green 2, red 4; ANSI's are red 1, green 2, blue 4.
    static constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    const int foreground = attribute & 0xF;
    const int background = (attribute >> 4) & 0xF;
    char sequence[32];
    const int length = std::snprintf(sequence, sizeof sequence, "\033[0;%d;%dm",
                                     (foreground & 8 ? 90 : 30) + kAnsiColour[foreground & 7],
                                     (background & 8 ? 100 : 40) + kAnsiColour[background & 7]);
    QueueText(t, STDOUT_FILENO, sequence, static_cast<std::size_t>(length));
    t.attribute = attribute;
    return 1;
}

BOOL SetConsoleTitleA(const char* title) {
    Terminal& t = TheTerminal();
    StartTerminal();
    if (t.console_fd < 0) {
        return 0;
    }
    constexpr std::size_t kLongestTitle = 255;  // characters; a longer title is cut
    char sequence[16 + kLongestTitle * kRenderBound];
    std::size_t length = 0;
    for (const char* text : {t.title_pushed ? "" : "\033[22;0t", "\033]0;"}) {
        std::memcpy(sequence + length, text, std::strlen(text));
        length += std::strlen(text);
    }
    // The title shows its glyphs only: a control byte in it could end the sequence early.
    for (std::size_t i = 0; title[i] != '\0' && i < kLongestTitle; ++i) {
        const auto byte = static_cast<unsigned char>(title[i]);
        if (byte >= 0x20 && byte != 0x7F) {
            ColumnModel unused;
            length += RenderBytes(unused, title + i, 1, sequence + length);
        }
    }
    sequence[length++] = '\a';
    t.title_pushed = true;
    QueueText(t, t.console_fd, sequence, length);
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
        if (t.console_fd >= 0) {
            ShowOnTerminal(t, t.console_fd, ConsoleColumn(t), &character, 1);
        }
        return 1;
    }
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0 || t.console_fd < 0) {
        return length;
    }
    if (static_cast<std::size_t>(length) < sizeof text) {
        ShowOnTerminal(t, t.console_fd, ConsoleColumn(t), text, static_cast<std::size_t>(length));
        return length;
    }
    char* long_text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (long_text == nullptr) {
        return -1;
    }
    va_start(arguments, format);
    std::vsnprintf(long_text, static_cast<std::size_t>(length) + 1, format, arguments);
    va_end(arguments);
    ShowOnTerminal(t, t.console_fd, ConsoleColumn(t), long_text, static_cast<std::size_t>(length));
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
        RefuseWithoutTerminal();
    }
    // Key mode first: once the prompt is on the screen, Ctrl+C is already a key.
    if (t.has_original_mode) {
        tcsetattr(t.tty, TCSANOW, &t.key_mode);
    }
    win::FlushConsoleOutput();
    const int key = DecodePendingKey(t);
    if (t.has_original_mode) {
        tcsetattr(t.tty, TCSANOW, &t.run_mode);
    }
    return key;
}
